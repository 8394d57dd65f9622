/*
 * Masks credentials in a working copy of the text and returns that copy. A hand-written scan
 * handles authorization headers first, then RE2 patterns, compiled once on first use, cover URLs,
 * query parameters, bare schemes and API key headers. The overload with a known secret runs all of
 * this before it replaces exact matches of the secret.
 */
#include "kestrune/core/net/redact.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

namespace kestrune::net {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_token_char(char c) {
  return !std::isspace(static_cast<unsigned char>(c)) && c != ',' && c != ';' && c != '"' &&
         c != '\'';
}

// "Authorization: <scheme> <credentials>" or "Authorization: <credentials>":
// the credentials become "***", the scheme word stays readable.
void mask_authorization(std::string& s) {
  static const std::string_view kName = "authorization";
  for (size_t pos = 0; pos + kName.size() <= s.size(); ++pos) {
    if (!iequals(std::string_view(s).substr(pos, kName.size()), kName)) continue;
    // Quotes are skipped on both sides of the separator, so "authorization": "Bearer abc" matches
    // as well.
    size_t i = pos + kName.size();
    while (i < s.size() && (s[i] == ' ' || s[i] == '"' || s[i] == '\'')) ++i;
    if (i >= s.size() || (s[i] != ':' && s[i] != '=')) continue;
    ++i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '"' || s[i] == '\'')) ++i;
    size_t end = i;
    while (end < s.size() && is_token_char(s[end])) ++end;
    // A view into s, so it must not be used after the replace below.
    std::string_view word = std::string_view(s).substr(i, end - i);
    // In "Authorization: Bearer abc" the word is the scheme, so i and end move on to abc; in
    // "Authorization: abc" the word itself is masked.
    if (iequals(word, "bearer") || iequals(word, "basic") || iequals(word, "token")) {
      i = end;
      while (i < s.size() && s[i] == ' ') ++i;
      end = i;
      while (end < s.size() && is_token_char(s[end])) ++end;
    }
    if (end > i) s.replace(i, end - i, "***");
    pos = i;
  }
}

}  // namespace

std::string redact(std::string_view text) {
  static const RE2 userinfo(R"(([A-Za-z][A-Za-z0-9+.\-]*://[^/@\s:]*):[^/@\s]*@)");
  // The name must directly follow ?, & or ;, so ?monkey=1 is left alone while &key=1 becomes
  // &key=***.
  static const RE2 query(
      R"((?i)([?&;](?:api[_-]?key|key|access[_-]?token|token|password|passwd|secret)=)[^&\s#"']*)");
  static const RE2 scheme_auth(R"((?i)\b(bearer|basic)(\s+)[A-Za-z0-9._~+/=\-]+)");
  static const RE2 key_header(R"((?i)\b((?:x-)?api-key\s*[:=]\s*)[^\s,;"']+)");
  std::string out(text);
  mask_authorization(out);
  RE2::GlobalReplace(&out, userinfo, R"(\1:***@)");
  RE2::GlobalReplace(&out, query, R"(\1***)");
  RE2::GlobalReplace(&out, scheme_auth, R"(\1\2***)");
  RE2::GlobalReplace(&out, key_header, R"(\1***)");
  return out;
}

std::string redact(std::string_view text, std::string_view secret) {
  std::string out = redact(text);
  if (secret.size() < 4) return out;  // too short to mask without mangling text
  // Resumes past the three stars just written, so a mask is never searched again.
  for (size_t pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, pos + 3))
    out.replace(pos, secret.size(), "***");
  return out;
}

}  // namespace kestrune::net
