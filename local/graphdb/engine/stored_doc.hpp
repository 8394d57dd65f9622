// Documents as the storage keeps them: one immutable block per document in
// a packed binary form, read in place. Statements read single attributes
// without building the document's JSON tree, and replies are written
// straight from the block; the whole tree is decoded only when something
// needs all of it (functions over the document, update, the document API).
//
// The form keeps everything a JSON value distinguishes here: member order
// (duplicates included), signed, unsigned and floating-point numbers (and
// the bits of -0 and big values), and string bytes as they are. Decoding
// gives back an equal tree, and writing gives exactly the text the tree's
// compact dump gives.
//
//   value   = tag, payload
//   null 0, false 1, true 2
//   int 3: zigzag varint; unsigned 4: varint; double 5: 8 bytes, little-endian
//   string 6: varint length, bytes
//   array 7: u32 count, u32 length of the elements, elements
//   object 8: u32 count, u32 length of the members, members
//   member  = varint key length, key bytes, value
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database.hpp"

namespace graphdb {

class StoredDoc {
 public:
  // Encodes `doc` (any JSON value; documents are objects). The caller has
  // bounded its nesting (see max_nesting), which bounds the recursion.
  static std::shared_ptr<const StoredDoc> make(const Json& doc);
  // The object of `members` (name, value), in order, encoded as make()
  // encodes that object: a document made of parts, without its tree.
  static std::shared_ptr<const StoredDoc> make_object(
      const std::vector<std::pair<std::string_view, const Json*>>& members);

  Json decode() const;
  // Appends the compact JSON text of the document (as dump_compact).
  void append_json(std::string& out) const;

  // A top-level attribute of an object, decoded; nullopt when missing (or
  // when the document is not an object).
  std::optional<Json> attribute(std::string_view name) const;
  // The value at an attribute path ("a.b" as {"a","b"}); null when missing.
  Json path_value(const std::vector<std::string>& path) const;
  // The string at an attribute path in place; nullopt when missing or not a
  // string.
  std::optional<std::string_view> path_text(const std::vector<std::string>& path) const;
  // A top-level string attribute in place (for "_key", "_rev"); empty when
  // missing or not a string.
  std::string_view text_attribute(std::string_view name) const;

  // Bytes of the encoding.
  size_t size() const { return size_; }

  StoredDoc(const StoredDoc&) = delete;
  StoredDoc& operator=(const StoredDoc&) = delete;

 private:
  explicit StoredDoc(size_t size) : size_(size) {}
  static std::shared_ptr<const StoredDoc> from_bytes(const std::string& bytes);
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(this + 1); }

  size_t size_;  // bytes of the encoding, which follows the object in its block
};

// Appends `text` as a JSON string literal, as dump_compact writes it.
void append_json_string(std::string_view text, std::string& out);

}  // namespace graphdb
