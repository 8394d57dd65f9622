#include "records.hpp"

#include <charconv>
#include <cstring>

#include "kestrune/core/json/reader.hpp"

namespace vectordb {

std::string record_text(std::string_view op, const std::string& collection, std::string_view body) {
  std::string out;
  out.reserve(body.size() + collection.size() + 64);
  out += R"({"op":)";
  out += Json(std::string(op)).dump();
  out += R"(,"collection":)";
  out += Json(collection).dump();
  out += R"(,"body":)";
  size_t from = out.size();
  out += body.empty() ? std::string_view("null") : body;
  for (char brk : {'\n', '\r'})
    for (char* p = out.data() + from; (p = static_cast<char*>(std::memchr(p, brk, out.data() + out.size() - p)));)
      *p = ' ';
  out += '}';
  return out;
}

namespace {

// Reads "op" and "collection" and stops at the key "body".
struct RecordHead {
  explicit RecordHead(RecordView& view) : out(view) {}
  RecordView& out;
  int depth = 0;
  std::string key;
  bool at_body = false;

  bool on_string(std::string_view v, bool) {
    if (depth != 1) return false;
    if (key == "op") out.op.assign(v);
    else if (key == "collection") out.collection.assign(v);
    else return false;
    return true;
  }
  bool on_key(std::string_view k, bool) {
    key.assign(k);
    at_body = key == "body";
    return !at_body;
  }
  bool begin_object() { return ++depth == 1; }
  bool end_object(std::size_t) { return false; }
  bool on_null() { return false; }
  bool on_bool(bool) { return false; }
  bool on_int(std::int64_t) { return false; }
  bool on_big_int(std::string_view) { return false; }
  bool on_double(double, std::string_view) { return false; }
  bool begin_array() { return false; }
  bool end_array(std::size_t) { return false; }
};

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

void append_float(std::string& out, float v) {
  char buf[32];
  auto done = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 9);
  out.append(buf, done.ptr);
}

void append_floats(std::string& out, const float* data, size_t n) {
  out += '[';
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    append_float(out, data[i]);
  }
  out += ']';
}

}  // namespace

bool split_record(std::string_view text, RecordView& out) {
  RecordHead head(out);
  kestrune::json::ReadError error;
  kestrune::json::read(text, head, error);
  if (!head.at_body || error.message != kestrune::json::kStoppedByHandler) return false;
  std::string_view rest = text.substr(error.offset);
  size_t start = 0;
  while (start < rest.size() && is_space(rest[start])) ++start;
  if (start == rest.size() || rest[start] != ':') return false;
  ++start;
  size_t end = rest.size();
  while (end > start && is_space(rest[end - 1])) --end;
  if (end == start || rest[end - 1] != '}') return false;
  out.body = rest.substr(start, end - 1 - start);
  return true;
}

std::string points_body(const Collection& c, const std::vector<uint32_t>& slots) {
  const CollectionConfig& config = c.config();
  std::string out = R"({"points":[)";
  for (size_t i = 0; i < slots.size(); ++i) {
    uint32_t slot = slots[i];
    if (i) out += ',';
    out += R"({"id":)";
    out += c.id(slot).to_json().dump();
    out += R"(,"vector":)";
    if (config.unnamed && config.sparse.empty()) {
      const float* row = c.dense(0, slot);
      if (row) append_floats(out, row, config.dense[0].size);
      else out += "{}";
    } else {
      out += '{';
      bool first = true;
      auto name = [&](const std::string& n) {
        if (!first) out += ',';
        first = false;
        out += Json(n).dump();
        out += ':';
      };
      for (size_t v = 0; v < config.dense.size(); ++v)
        if (const float* row = c.dense(v, slot)) {
          name(config.dense[v].name);
          append_floats(out, row, config.dense[v].size);
        }
      for (size_t v = 0; v < config.sparse.size(); ++v)
        if (const SparseVec* row = c.sparse(v, slot)) {
          name(config.sparse[v].name);
          out += R"({"indices":[)";
          for (size_t k = 0; k < row->indices.size(); ++k) {
            if (k) out += ',';
            out += std::to_string(row->indices[k]);
          }
          out += R"(],"values":)";
          append_floats(out, row->values.data(), row->values.size());
          out += '}';
        }
      out += '}';
    }
    out += R"(,"payload":)";
    out += c.payload_text(slot);
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace vectordb
