#include "kestrune/embeddings/reply.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "kestrune/core/json/ordered_parse.hpp"
#include "kestrune/core/json/reader.hpp"
#include "kestrune/core/json/text.hpp"

namespace kestrune::embeddings {
namespace {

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

// Follows the reader's events down to data[*].embedding and data[*].index;
// everything else is only checked to be JSON. Depths: 1 is the reply object,
// 2 the "data" array, 3 an item, 4 an embedding list.
class ReplyHandler {
 public:
  using P = EmbeddingReply::Problem;

  std::vector<Item> items;
  std::vector<double> scratch;
  bool saw_data = false;
  P problem = P::kNotJson;  // why the handler stopped the read
  size_t problem_item = 0;

  bool on_null() { return other_scalar(); }
  bool on_bool(bool) { return other_scalar(); }
  bool on_int(std::int64_t v) {
    if (skipping_) return true;
    if (depth_ == 4) {
      scratch.push_back(static_cast<double>(v));
      return true;
    }
    if (depth_ == 3 && member_ == Member::kIndex) {
      item_.index = v >= 0 ? v : -1;
      return true;
    }
    return other_scalar();
  }
  bool on_big_int(std::string_view text) {
    double v = std::strtod(std::string(text).c_str(), nullptr);
    if (!skipping_ && std::isfinite(v) && depth_ == 3 && member_ == Member::kIndex) {
      item_.index = -1;  // not an index any list can have
      return true;
    }
    return on_double(v, text);
  }
  bool on_double(double v, std::string_view) {
    if (!std::isfinite(v)) return stop(P::kNotJson);  // beyond double's range, skipped or not
    if (skipping_) return true;
    if (depth_ == 4) {
      scratch.push_back(v);
      return true;
    }
    if (depth_ == 3 && member_ == Member::kIndex) {
      item_.index = (v >= 0 && v < 9.2e18 && v == static_cast<double>(static_cast<long long>(v)))
                        ? static_cast<long long>(v)
                        : -1;
      return true;
    }
    return other_scalar();
  }
  bool on_string(std::string_view text, bool) {
    if (skipping_) return true;
    if (depth_ == 3 && member_ == Member::kEmbedding) {
      if (!decode_base64_floats(text, scratch)) return stop(P::kBadEmbedding, items.size());
      return true;
    }
    return other_scalar();
  }
  bool on_key(std::string_view key, bool) {
    if (skipping_) return true;
    if (depth_ == 1) {
      member_ = key == "data" ? Member::kData : Member::kOther;
    } else if (depth_ == 3) {
      member_ = key == "embedding" ? Member::kEmbedding : key == "index" ? Member::kIndex : Member::kOther;
      if (member_ == Member::kEmbedding) {
        scratch.resize(item_.begin);  // a repeated key: the last one wins
        item_.has_embedding = true;
      }
    }
    return true;
  }

  bool begin_object() {
    if (skipping_) return skip();
    if (depth_ == 0 || depth_ == 2) {
      ++depth_;
      if (depth_ == 3) item_ = Item{scratch.size()};
      return true;
    }
    if ((depth_ == 3 && member_ == Member::kEmbedding) || depth_ == 4) bad_after_skip_ = true;
    return skip();
  }
  bool begin_array() {
    if (skipping_) return skip();
    if (depth_ == 0) return stop(P::kNotJson);  // the reply must be an object
    if ((depth_ == 1 && member_ == Member::kData) || (depth_ == 3 && member_ == Member::kEmbedding)) {
      if (++depth_ == 2) {
        saw_data = true;
        items.clear();
        scratch.clear();
      }
      return true;
    }
    if (depth_ == 2) items.push_back(Item{scratch.size(), scratch.size()});  // no "embedding"
    if (depth_ == 4) bad_after_skip_ = true;
    return skip();
  }
  bool end_object(size_t) {
    if (skipping_) return unskip();
    if (--depth_ == 2) {
      item_.end = scratch.size();
      items.push_back(item_);
    }
    return true;
  }
  bool end_array(size_t) {
    if (skipping_) return unskip();
    --depth_;
    return true;
  }

 private:
  enum class Member { kData, kEmbedding, kIndex, kOther };

  // A value where only an embedding element or item may stand, or any value
  // elsewhere (checked, then ignored).
  bool other_scalar() {
    if (skipping_) return true;
    if (depth_ == 0) return stop(P::kNotJson);
    if (depth_ == 4 || (depth_ == 3 && member_ == Member::kEmbedding))
      return stop(P::kBadEmbedding, items.size());
    if (depth_ == 2) items.push_back(Item{scratch.size(), scratch.size()});  // no "embedding"
    return true;
  }

  bool skip() {
    ++skipping_;
    return true;
  }
  bool unskip() {
    if (--skipping_ == 0 && bad_after_skip_) return stop(P::kBadEmbedding, items.size());
    return true;
  }

  bool stop(P p, size_t item = 0) {
    problem = p;
    problem_item = item;
    return false;
  }

  int depth_ = 0;
  int skipping_ = 0;  // containers open inside a value being skipped
  bool bad_after_skip_ = false;
  Member member_ = Member::kOther;
  Item item_;
};

}  // namespace

EmbeddingReply parse_embedding_reply(std::string_view body) {
  using P = EmbeddingReply::Problem;
  EmbeddingReply reply;
  auto fail = [&](P p, size_t item = 0) {
    reply.values.clear();
    reply.offsets.assign(1, 0);
    reply.problem = p;
    reply.problem_item = item;
    return reply;
  };
  ReplyHandler h;
  json::ReadError error;
  if (!json::read(body, h, error))
    return error.message == json::kStoppedByHandler ? fail(h.problem, h.problem_item) : fail(P::kNotJson);
  if (!h.saw_data) return fail(P::kNoData);
  for (size_t i = 0; i < h.items.size(); ++i)
    if (!h.items[i].has_embedding) return fail(P::kMissingEmbedding, i);
  order_by_index(h.items, std::move(h.scratch), reply);
  return reply;
}

std::string error_message_of(std::string_view body) {
  // Read in order like every reply, then looked at as a plain (sorted) value:
  // a message that is not a string is shown as that value's JSON text.
  using Json = nlohmann::json;
  nlohmann::ordered_json parsed;
  Json doc = json::parse_ordered(body, parsed) ? Json(parsed) : Json();
  if (doc.is_object()) {
    auto text = [](const Json& v) -> std::string {
      return v.is_string() ? v.get<std::string>() : json::dump(nlohmann::ordered_json(v));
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
