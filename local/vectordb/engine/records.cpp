/*
 * Writes and splits two forms of record: a one-line JSON object with op, collection and body, and
 * a length-prefixed binary form, starting with '#', for batches of points. record_extent tells the
 * forms apart by the first byte and measures the record at the front of a text; split_record and
 * split_points_record then take one apart. The splitters check the framing but leave the body and
 * the encoded points undecoded. stored_points collects existing points into the batch type that
 * points_record encodes.
 */
#include "records.hpp"

#include <charconv>
#include <cstring>

#include "kestrune/core/json/reader.hpp"

namespace vectordb {

// "body" must stay the last key: split_record stops reading there and takes everything up to the
// closing brace.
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
  // record_extent ends a JSON record at the first line feed, so the body may hold none. JSON
  // allows raw line breaks only between tokens, where a space means the same; in op and
  // collection, dump() has already escaped them.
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
    // A false return stops the reader. Only strings directly in the outer object, under the two
    // known keys, let it go on.
    if (depth != 1) return false;
    if (key == "op") out.op.assign(v);
    else if (key == "collection") out.collection.assign(v);
    else return false;
    return true;
  }
  bool on_key(std::string_view k, bool) {
    key.assign(k);
    at_body = key == "body";
    // Stops on purpose at "body", so a large body is never parsed just to find out what the record
    // is.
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

}  // namespace

bool split_record(std::string_view text, RecordView& out) {
  RecordHead head(out);
  kestrune::json::ReadError error;
  kestrune::json::read(text, head, error);
  // A handler stop counts as success only at the key "body"; a syntax error or a stop at an
  // unexpected value fails.
  if (!head.at_body || error.message != kestrune::json::kStoppedByHandler) return false;
  std::string_view rest = text.substr(error.offset);
  size_t start = 0;
  while (start < rest.size() && is_space(rest[start])) ++start;
  if (start == rest.size() || rest[start] != ':') return false;
  ++start;
  size_t end = rest.size();
  while (end > start && is_space(rest[end - 1])) --end;
  if (end == start || rest[end - 1] != '}') return false;
  // Drops the record's own closing brace: from :{"a":1}} the body is {"a":1}. Whether that is
  // valid JSON is not checked here.
  out.body = rest.substr(start, end - 1 - start);
  return true;
}

std::string points_record(const std::string& collection, std::string_view rest, const PointBatch& points) {
  std::string body;
  auto put_text = [&body](std::string_view text) {
    // The length goes out in the machine's own byte order, and split_points_record reads it back
    // the same way.
    auto n = static_cast<uint32_t>(text.size());
    body.append(reinterpret_cast<const char*>(&n), sizeof n).append(text);
  };
  put_text(collection);
  put_text(rest);
  encode_batch(points, body);
  std::string out;
  out.reserve(body.size() + 24);
  out += '#';
  out += std::to_string(body.size());
  out += ':';
  out += body;
  return out;
}

namespace {

// The declared length of a points record and where its bytes start.
bool points_head(std::string_view text, size_t& length, size_t& start) {
  if (text.empty() || text[0] != '#') return false;
  size_t colon = text.find(':');
  // Allows 1 to 20 digits between '#' and ':', enough for the largest 64-bit number; from_chars
  // rejects values that do not fit.
  if (colon == std::string_view::npos || colon < 2 || colon > 21) return false;
  auto [end, ec] = std::from_chars(text.data() + 1, text.data() + colon, length);
  if (ec != std::errc() || end != text.data() + colon) return false;
  start = colon + 1;
  return true;
}

}  // namespace

size_t record_extent(std::string_view text) {
  size_t length = 0, start = 0;
  if (!text.empty() && text[0] == '#') {
    // Returns 0 for a bad head or a record cut short. Comparing with the bytes left, rather than
    // adding start to length, keeps a huge declared length from wrapping around.
    if (!points_head(text, length, start) || length > text.size() - start) return 0;
    return start + length;
  }
  size_t brk = text.find('\n');
  return brk == std::string_view::npos ? text.size() : brk;
}

bool split_points_record(std::string_view record, PointsRecordView& out) {
  size_t length = 0, start = 0;
  if (!points_head(record, length, start) || length != record.size() - start) return false;
  std::string_view body = record.substr(start);
  auto take_text = [&body](std::string_view& text) {
    uint32_t n;
    if (body.size() < sizeof n) return false;
    std::memcpy(&n, body.data(), sizeof n);
    // Subtracting cannot wrap, because the line above has made sure that the length field itself
    // is present.
    if (n > body.size() - sizeof n) return false;
    text = body.substr(sizeof n, n);
    body.remove_prefix(sizeof n + n);
    return true;
  };
  std::string_view collection;
  if (!take_text(collection) || !take_text(out.rest)) return false;
  out.collection.assign(collection);
  // Both texts have been removed from the front, so what remains is the encoded batch.
  out.points = body;
  return true;
}

PointBatch stored_points(const Collection& c, const std::vector<uint32_t>& slots) {
  const CollectionConfig& config = c.config();
  PointBatch out(config);
  for (uint32_t slot : slots) {
    out.ids.push_back(c.id(slot));
    for (size_t v = 0; v < config.dense.size(); ++v) {
      auto& col = out.dense[v];
      const float* row = c.dense(v, slot);
      col.present.push_back(row != nullptr);
      // Missing rows are padded with zeros so that the row of point i still starts at i times the
      // vector size; `present` tells padding from data.
      if (row) col.rows.insert(col.rows.end(), row, row + config.dense[v].size);
      else col.rows.resize(col.rows.size() + config.dense[v].size, 0.0f);
    }
    for (size_t v = 0; v < config.sparse.size(); ++v) {
      auto& col = out.sparse[v];
      bool present = c.sparse_row(v, slot, col.indices, col.values);
      col.present.push_back(present);
      // A running total: point i owns the entries from the previous end up to this one, none if
      // the vector is absent. This relies on sparse_row appending to the columns. payload_ends
      // works alike, with texts of 5 and 7 bytes giving 5 and 12.
      col.ends.push_back(static_cast<uint32_t>(col.indices.size()));
    }
    out.payloads += c.payload_text(slot);
    out.payload_ends.push_back(out.payloads.size());
  }
  return out;
}

}  // namespace vectordb
