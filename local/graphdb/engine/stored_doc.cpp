/*
 * Packs JSON trees into tagged bytes and reads them back in place. encode() appends a tag and
 * payload per value, and from_bytes() copies the finished string into one shared block behind the
 * StoredDoc object. Readers move a cursor through that block: decode() and write_json() leave it
 * just past the value they consumed, while member() and skip() use stored lengths to pass over
 * unwanted values. The cursor functions get no end pointer, so they rely on the bytes being
 * exactly what encode() or make_object() wrote.
 */
#include "stored_doc.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <new>
#include <stdexcept>

#include "memory_account.hpp"
#include "value.hpp"

namespace graphdb {

namespace {

enum Tag : unsigned char { kNull, kFalse, kTrue, kInt, kUnsigned, kDouble, kString, kArray, kObject };

using Bytes = const unsigned char*;

// ---- encoding ---------------------------------------------------------------

void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
}

// Overwrites four bytes that must already be in `out`; it fills in a header reserved before the
// size was known. A count or length that needs more than 32 bits throws instead of being cut off.
void put_u32_at(std::string& out, size_t at, size_t v) {
  if (v > UINT32_MAX) throw std::length_error("stored document too large");
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}

// Low seven bits first, with the high bit set on each byte but the last: 300 becomes 0xac 0x02.
// Zero still takes one byte, and a full 64-bit value takes ten.
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void put_text(std::string& out, std::string_view s) {
  put_varint(out, s.size());
  out += s;
}

void encode(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::boolean: out += static_cast<char>(v.get<bool>() ? kTrue : kFalse); return;
    case Json::value_t::number_integer: {
      int64_t i = v.get<int64_t>();
      out += static_cast<char>(kInt);
      // i >> 63 is all ones for a negative number and zero otherwise, so the sign ends up in the
      // lowest bit: 3 becomes 6 and -3 becomes 5. Small negative numbers thus stay one byte long.
      put_varint(out, (static_cast<uint64_t>(i) << 1) ^ static_cast<uint64_t>(i >> 63));  // zigzag
      return;
    }
    case Json::value_t::number_unsigned:
      out += static_cast<char>(kUnsigned);
      put_varint(out, v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      out += static_cast<char>(kDouble);
      put_u64(out, std::bit_cast<uint64_t>(v.get<double>()));
      return;
    case Json::value_t::string:
      out += static_cast<char>(kString);
      put_text(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array:
    case Json::value_t::object: {
      bool object = v.is_object();
      out += static_cast<char>(object ? kObject : kArray);
      // Kept as an offset, not a pointer, because the appends below can reallocate `out`. The
      // eight reserved bytes take the count and length once the children are written.
      size_t head = out.size();
      out.append(8, '\0');
      if (object) {
        // Walks the member container itself, so repeated keys are written one by one and agree
        // with the count from v.size().
        for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
          put_text(out, key);
          encode(member, out);
        }
      } else {
        for (const Json& element : v) encode(element, out);
      }
      put_u32_at(out, head, v.size());
      // The length leaves out the eight header bytes. For [1,2], each element is a tag and a
      // one-byte varint, giving count 2 and length 4.
      put_u32_at(out, head + 4, out.size() - head - 8);
      return;
    }
    default: out += static_cast<char>(kNull); return;  // null (no reader makes binary values)
  }
}

// ---- reading ----------------------------------------------------------------

uint64_t get_u64(Bytes& p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(p[i]) << (8 * i);
  p += 8;
  return v;
}

uint32_t get_u32(Bytes& p) {
  uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  p += 4;
  return v;
}

// `p` must stand on a varint from put_varint(): the loop ends at the first byte below 0x80 and has
// no other stop.
uint64_t get_varint(Bytes& p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    unsigned char b = *p++;
    v |= uint64_t(b & 0x7f) << shift;
    if (b < 0x80) return v;
  }
}

int64_t get_int(Bytes& p) {
  uint64_t z = get_varint(p);
  // Undoes the zigzag step: for z = 5, z >> 1 is 2 and 0 - 1 is all ones, so the xor gives -3.
  return static_cast<int64_t>((z >> 1) ^ (0 - (z & 1)));
}

// The view points into the encoded bytes and copies nothing, so it must not outlive them.
std::string_view get_text(Bytes& p) {
  size_t n = get_varint(p);
  std::string_view s(reinterpret_cast<const char*>(p), n);
  p += n;
  return s;
}

// Past the value at `p`.
Bytes skip(Bytes p) {
  switch (*p++) {
    case kInt:
    case kUnsigned:
      while (*p++ >= 0x80) {
      }
      return p;
    case kDouble: return p + 8;
    case kString: {
      size_t n = get_varint(p);
      return p + n;
    }
    case kArray:
    case kObject: {
      // Steps over the count; the length alone is enough to jump past a whole subtree without
      // visiting its children.
      p += 4;
      uint32_t length = get_u32(p);
      return p + length;
    }
    default: return p;
  }
}

// The value of the first member named `name` of the object at `p`, or nullptr.
Bytes member(Bytes p, std::string_view name) {
  // A value that is not an object gives nullptr, which lets the path lookups below step through
  // scalars and arrays without a check of their own.
  if (*p++ != kObject) return nullptr;
  uint32_t count = get_u32(p);
  p += 4;
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view key = get_text(p);
    // The cursor has already passed the key, so the result points at the value's tag.
    if (key == name) return p;
    p = skip(p);
  }
  return nullptr;
}

Json decode(Bytes& p) {
  switch (*p++) {
    case kFalse: return false;
    case kTrue: return true;
    case kInt: return get_int(p);
    case kUnsigned: return get_varint(p);
    case kDouble: return std::bit_cast<double>(get_u64(p));
    case kString: return std::string(get_text(p));
    case kArray: {
      uint32_t count = get_u32(p);
      p += 4;
      Json out = Json::array();
      auto& elements = out.get_ref<Json::array_t&>();
      elements.reserve(count);
      for (uint32_t i = 0; i < count; ++i) elements.push_back(decode(p));
      return out;
    }
    case kObject: {
      uint32_t count = get_u32(p);
      p += 4;
      Json out = Json::object();
      // The members as they were, appended without the map's duplicate check.
      auto& members = out.get_ref<Json::object_t&>();
      members.reserve(count);
      for (uint32_t i = 0; i < count; ++i) {
        // Read in its own statement because the key and the value both advance `p`, and the
        // evaluation order of function arguments is not fixed.
        std::string key(get_text(p));
        members.emplace_back(std::move(key), decode(p));
      }
      return out;
    }
    default: return Json();
  }
}

// ---- writing JSON text --------------------------------------------------------

// Well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF), the form the JSON writer copies unchanged.
bool valid_utf8(std::string_view s) {
  auto* p = reinterpret_cast<Bytes>(s.data());
  auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    // Bounds for the second byte, narrowed for four lead bytes below: 0xe0 and 0xf0 would
    // otherwise admit overlong forms, 0xed surrogates, and 0xf4 code points past U+10FFFF. Later
    // bytes use the full continuation range.
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) n = 1;
    else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    // Catches a sequence cut off by the end of the text: a three-byte lead with one byte after it
    // has end - p = 2 and n = 2, so it is refused before p[2] is read.
    if (static_cast<size_t>(end - p) <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i <= n; ++i)
      if (p[i] < 0x80 || p[i] > 0xbf) return false;
    p += n + 1;
  }
  return true;
}

void write_string(std::string_view s, std::string& out) {
  // The dump supplies its own quotes, so this branch returns before an opening quote is written.
  if (!valid_utf8(s)) {
    out += dump_compact(Json(std::string(s)));  // the writer's replacement of bad bytes
    return;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  // Bytes that need no escape are copied in runs. For a"b the quote at index 1 flushes the a,
  // writes the escape and sets run to 2; the append after the loop then copies the b.
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(s, run);
  out += '"';
}

template <class Int>
void write_integer(Int v, std::string& out) {
  // The longest 64-bit integer text is 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_json(Bytes& p, std::string& out) {
  switch (*p++) {
    case kFalse: out += "false"; return;
    case kTrue: out += "true"; return;
    case kInt: write_integer(get_int(p), out); return;
    case kUnsigned: write_integer(get_varint(p), out); return;
    // Goes through the JSON library so that the digits match those of a dumped tree; it writes NaN
    // and infinities as null.
    case kDouble: out += Json(std::bit_cast<double>(get_u64(p))).dump(); return;
    case kString: write_string(get_text(p), out); return;
    case kArray: {
      uint32_t count = get_u32(p);
      p += 4;
      out += '[';
      for (uint32_t i = 0; i < count; ++i) {
        if (i) out += ',';
        write_json(p, out);
      }
      out += ']';
      return;
    }
    case kObject: {
      uint32_t count = get_u32(p);
      p += 4;
      out += '{';
      for (uint32_t i = 0; i < count; ++i) {
        if (i) out += ',';
        write_string(get_text(p), out);
        out += ':';
        write_json(p, out);
      }
      out += '}';
      return;
    }
    default: out += "null"; return;
  }
}

}  // namespace

void append_json_string(std::string_view text, std::string& out) { write_string(text, out); }

std::shared_ptr<const StoredDoc> StoredDoc::make(const Json& doc) {
  std::string bytes;
  encode(doc, bytes);
  return from_bytes(bytes);
}

std::shared_ptr<const StoredDoc> StoredDoc::make_object(
    const std::vector<std::pair<std::string_view, const Json*>>& members) {
  // The tag is at offset 0, the count at 1 and the length at 5, so the members start at 9; the two
  // patches below depend on these offsets.
  std::string bytes(1, static_cast<char>(kObject));
  bytes.append(8, '\0');
  for (const auto& [name, value] : members) {
    put_text(bytes, name);
    encode(*value, bytes);
  }
  put_u32_at(bytes, 1, members.size());
  put_u32_at(bytes, 5, bytes.size() - 9);
  return from_bytes(bytes);
}

std::shared_ptr<const StoredDoc> StoredDoc::from_bytes(const std::string& bytes) {
  // One block: the reference counts, this object and the encoding after it.
  size_t words = (sizeof(StoredDoc) + bytes.size() + 7) / 8;
  std::shared_ptr<uint64_t[]> block = std::make_shared_for_overwrite<uint64_t[]>(words);
  auto* stored = new (block.get()) StoredDoc(bytes.size());
  std::memcpy(const_cast<unsigned char*>(stored->data()), bytes.data(), bytes.size());
  // Shares ownership of the array but points at the object inside it, so the last reference frees
  // the whole block. StoredDoc's destructor is not run, which is fine while its members stay
  // trivial.
  return std::shared_ptr<const StoredDoc>(std::move(block), stored);
}

Json StoredDoc::decode() const {
  Bytes p = data();
  // Qualified because the member function of the same name hides the free one here.
  return graphdb::decode(p);
}

void StoredDoc::append_json(std::string& out) const {
  Bytes p = data();
  write_json(p, out);
}

std::optional<Json> StoredDoc::attribute(std::string_view name) const {
  Bytes p = member(data(), name);
  if (!p) return std::nullopt;
  return graphdb::decode(p);
}

// An empty path yields the whole document. A missing step and a stored null both come back as
// null.
Json StoredDoc::path_value(const std::vector<std::string>& path) const {
  Bytes p = data();
  for (const auto& name : path)
    if (!(p = member(p, name))) return Json();
  return graphdb::decode(p);
}

// The view reaches into this document's block, so the caller must keep the document alive while
// using it.
std::optional<std::string_view> StoredDoc::path_text(const std::vector<std::string>& path) const {
  Bytes p = data();
  for (const auto& name : path)
    if (!(p = member(p, name))) return std::nullopt;
  if (*p != kString) return std::nullopt;
  // get_text() expects the length, so the tag has to be passed first.
  ++p;
  return get_text(p);
}

std::string_view StoredDoc::text_attribute(std::string_view name) const {
  Bytes p = member(data(), name);
  if (!p || *p != kString) return {};
  ++p;
  return get_text(p);
}

// ---- SharedValue ----------------------------------------------------------------

const std::shared_ptr<const Json>& SharedValue::json() const {
  // Decodes on first use and keeps the tree, so later calls return the same one. With neither a
  // tree nor a document, the returned pointer is null.
  if (!json_ && doc_) json_ = make_freeing_shared<const Json>(doc_->decode());
  return json_;
}

void SharedValue::append_json(std::string& out) const {
  // Prefers the stored bytes, which avoids building a tree; without a document, json_ must be set,
  // as it is dereferenced.
  if (doc_) doc_->append_json(out);
  else out += dump_compact(*json_);
}

}  // namespace graphdb
