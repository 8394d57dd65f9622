/*
 * Decides whether an Authorization header carries the one configured user and password. accepts
 * strips the scheme, has base64_decode turn the rest into bytes and compares them with expected_,
 * which the constructor joins into one string. Malformed base64 gives the same plain false as a
 * wrong password, and without configured credentials the header is not looked at.
 */
#include "auth.hpp"

namespace graphdb::server {

BasicAuth::BasicAuth(std::string user, std::string password)
    : enabled_(true), expected_(std::move(user) + ":" + std::move(password)) {}

std::optional<std::string> base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    // A byte is emitted as soon as eight bits are there. "TWE=" loses its padding, W completes 77
    // ('M') with 4 bits left, and E completes 97 ('a') with 2 left over.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xff));
    }
  }
  if (bits >= 6) return std::nullopt;  // a lone trailing character
  return out;
}

bool BasicAuth::accepts(const std::string* authorization) const {
  if (!enabled_) return true;
  if (!authorization) return false;
  std::string_view h(*authorization);
  if (h.size() < 6 || (h.substr(0, 6) != "Basic " && h.substr(0, 6) != "basic ")) return false;
  h.remove_prefix(6);
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  auto decoded = base64_decode(h);
  if (!decoded) return false;
  // Compare in time independent of where the first difference is.
  unsigned diff = decoded->size() != expected_.size();
  for (size_t i = 0; i < expected_.size(); ++i)
    diff |= static_cast<unsigned char>(expected_[i]) ^
            static_cast<unsigned char>(i < decoded->size() ? (*decoded)[i] : 0);
  return diff == 0;
}

}  // namespace graphdb::server
