#include "kestrune/embeddings/reply.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "kestrune/core/py/json_text.hpp"

namespace kestrune::embeddings {
namespace {

constexpr int kMaxDepth = 64;

// A forward-only JSON scanner. Every method returns false on malformed input
// and leaves `pos` wherever it stopped.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  void ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++pos_;
    }
  }

  bool at_end() {
    ws();
    return pos_ == s_.size();
  }

  // Consumes `c` (after white space) when it is next.
  bool eat(char c) {
    ws();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  char peek() {
    ws();
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }

  // Reads a string; `out` gets its decoded text.
  bool string(std::string& out) {
    out.clear();
    if (!eat('"')) return false;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              pos_ += 2;
              if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              return false;
            }
          }
          py::append_code_point_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  bool number(double& out) {
    ws();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c != '-' && (c < '0' || c > '9')) return false;  // no "+", "inf" or "nan"
    const char* first = s_.data() + pos_;
    auto [end, ec] = std::from_chars(first, s_.data() + s_.size(), out);
    if (ec != std::errc()) return false;
    pos_ += static_cast<size_t>(end - first);
    return true;
  }

  bool skip_value(int depth = 0) {
    if (depth > kMaxDepth) return false;
    switch (peek()) {
      case '"': {
        std::string ignored;
        return string(ignored);
      }
      case '{': {
        ++pos_;
        if (eat('}')) return true;
        std::string key;
        do {
          if (!string(key) || !eat(':') || !skip_value(depth + 1)) return false;
        } while (eat(','));
        return eat('}');
      }
      case '[': {
        ++pos_;
        if (eat(']')) return true;
        do {
          if (!skip_value(depth + 1)) return false;
        } while (eat(','));
        return eat(']');
      }
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: {
        double ignored;
        return number(ignored);
      }
    }
  }

 private:
  bool word(const char* w) {
    size_t n = std::strlen(w);
    if (s_.substr(pos_, n) != w) return false;
    pos_ += n;
    return true;
  }

  bool hex4(uint32_t& out) {
    if (pos_ + 4 > s_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') out |= c - '0';
      else if (c >= 'a' && c <= 'f') out |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') out |= c - 'A' + 10;
      else return false;
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Decodes base64 text of little-endian float32 values (the "base64" encoding
// format), appending them to `out`.
bool decode_base64_floats(std::string_view text, std::vector<double>& out) {
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  std::string bytes;
  bytes.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (bytes.size() % 4 != 0) return false;
  for (size_t i = 0; i < bytes.size(); i += 4) {
    uint32_t u = static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                 (static_cast<uint8_t>(bytes[i + 2]) << 16) |
                 (static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 3])) << 24);
    float f;
    std::memcpy(&f, &u, sizeof f);
    out.push_back(f);
  }
  return true;
}

struct Item {
  size_t begin = 0, end = 0;  // into the scratch values
  long long index = -1;
  bool has_embedding = false;
};

// Puts items in "index" order when the indices are exactly 0..n-1. The
// scratch values hold the items back to back in array order, so when that is
// the order they are taken over as they are.
void order_by_index(const std::vector<Item>& items, std::vector<double>&& scratch,
                    EmbeddingReply& reply) {
  size_t n = items.size();
  std::vector<const Item*> order(n, nullptr);
  bool by_index = true;
  for (const Item& it : items) {
    if (it.index < 0 || static_cast<size_t>(it.index) >= n || order[it.index]) {
      by_index = false;
      break;
    }
    order[it.index] = &it;
  }
  bool array_order = true;
  if (by_index)
    for (size_t i = 0; i < n && array_order; ++i) array_order = order[i] == &items[i];
  if (array_order) {
    reply.values = std::move(scratch);
    for (const Item& it : items) reply.offsets.push_back(it.end);
    return;
  }
  reply.values.reserve(scratch.size());
  for (const Item* it : order) {
    reply.values.insert(reply.values.end(), scratch.begin() + static_cast<long>(it->begin),
                        scratch.begin() + static_cast<long>(it->end));
    reply.offsets.push_back(reply.values.size());
  }
}

}  // namespace

EmbeddingReply parse_embedding_reply(std::string_view body) {
  using P = EmbeddingReply::Problem;
  EmbeddingReply reply;
  Scanner sc(body);
  auto fail = [&](P p, size_t item = 0) {
    reply.values.clear();
    reply.offsets.assign(1, 0);
    reply.problem = p;
    reply.problem_item = item;
    return reply;
  };

  std::vector<Item> items;
  std::vector<double> scratch;
  bool saw_data = false;
  std::string key;

  if (!sc.eat('{')) return fail(P::kNotJson);
  if (!sc.eat('}')) {
    do {
      if (!sc.string(key) || !sc.eat(':')) return fail(P::kNotJson);
      if (key != "data" || sc.peek() != '[') {
        if (!sc.skip_value()) return fail(P::kNotJson);
        continue;
      }
      saw_data = true;
      items.clear();
      scratch.clear();
      sc.eat('[');
      if (sc.eat(']')) continue;
      do {
        Item item;
        item.begin = scratch.size();
        if (!sc.eat('{')) {
          // Not an object: it has no "embedding".
          if (!sc.skip_value()) return fail(P::kNotJson);
          items.push_back(item);
          continue;
        }
        if (!sc.eat('}')) {
          do {
            if (!sc.string(key) || !sc.eat(':')) return fail(P::kNotJson);
            if (key == "embedding") {
              scratch.resize(item.begin);  // a repeated key: the last one wins
              item.has_embedding = true;
              char c = sc.peek();
              if (c == '[') {
                sc.eat('[');
                if (!sc.eat(']')) {
                  do {
                    double v;
                    if (!sc.number(v)) {
                      if (!sc.skip_value()) return fail(P::kNotJson);
                      return fail(P::kBadEmbedding, items.size());
                    }
                    scratch.push_back(v);
                  } while (sc.eat(','));
                  if (!sc.eat(']')) return fail(P::kNotJson);
                }
              } else if (c == '"') {
                std::string text;
                if (!sc.string(text)) return fail(P::kNotJson);
                if (!decode_base64_floats(text, scratch)) return fail(P::kBadEmbedding, items.size());
              } else {
                if (!sc.skip_value()) return fail(P::kNotJson);
                return fail(P::kBadEmbedding, items.size());
              }
            } else if (key == "index" && sc.peek() != '"') {
              double v;
              if (sc.number(v)) {
                item.index = (v >= 0 && v == static_cast<double>(static_cast<long long>(v)))
                                 ? static_cast<long long>(v)
                                 : -1;
              } else if (!sc.skip_value()) {
                return fail(P::kNotJson);
              }
            } else if (!sc.skip_value()) {
              return fail(P::kNotJson);
            }
          } while (sc.eat(','));
          if (!sc.eat('}')) return fail(P::kNotJson);
        }
        item.end = scratch.size();
        items.push_back(item);
      } while (sc.eat(','));
      if (!sc.eat(']')) return fail(P::kNotJson);
    } while (sc.eat(','));
    if (!sc.eat('}')) return fail(P::kNotJson);
  }
  if (!sc.at_end()) return fail(P::kNotJson);
  if (!saw_data) return fail(P::kNoData);
  for (size_t i = 0; i < items.size(); ++i)
    if (!items[i].has_embedding) return fail(P::kMissingEmbedding, i);
  order_by_index(items, std::move(scratch), reply);
  return reply;
}

std::string error_message_of(std::string_view body) {
  using Json = nlohmann::json;
  Json doc = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) {
    auto text = [](const Json& v) -> std::string {
      return v.is_string() ? v.get<std::string>() : v.dump();
    };
    auto err = doc.find("error");
    if (err != doc.end()) {
      if (err->is_object()) {
        auto msg = err->find("message");
        if (msg != err->end() && !msg->is_null()) return text(*msg);
      } else if (err->is_string()) {
        return err->get<std::string>();
      }
    }
    for (const char* k : {"message", "detail"}) {
      auto it = doc.find(k);
      if (it != doc.end() && !it->is_null()) return text(*it);
    }
  }
  std::string raw(body.substr(0, 500));
  return raw;
}

}  // namespace kestrune::embeddings
