// Removing credentials from text before it is logged or raised.
#pragma once

#include "kestrune/core/api.hpp"

#include <string>
#include <string_view>

namespace kestrune::net {

// Masks, wherever they occur in `text`: the password of user:password@ in
// URLs, the values of key/token/password-like query parameters, and bearer or
// basic credentials. What is masked reads "***".
KESTRUNE_API std::string redact(std::string_view text);

// Removes one known secret (for example the configured API key) everywhere in
// `text`, on top of redact().
KESTRUNE_API std::string redact(std::string_view text, std::string_view secret);

}  // namespace kestrune::net
