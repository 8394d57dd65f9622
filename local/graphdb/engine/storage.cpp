/*
 * Keeps a database's documents in ordered maps with their secondary indexes beside them, and lets
 * a statement change both as one unit. A write enters through a Transaction method, which finds
 * the current version, builds and encodes the new one, checks unique entries and then either
 * stores it at once with an undo record or sets it aside. Writes set aside reach the collections
 * through apply_deferred, which has to run before commit, since commit itself applies nothing.
 * Index entries are derived from document contents, so removing an entry needs the version that
 * made it.
 */
#include "storage.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "memory_account.hpp"
#include "parallel.hpp"
#include "value.hpp"

namespace graphdb {

namespace {

bool key_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating zero of the set, so a zero byte has to be ruled out
  // separately.
  return std::strchr("_-.@()+,=;$!*'%:", c) != nullptr && c != 0;
}

bool name_chars(const std::string& s, size_t from) {
  for (size_t i = from; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  }
  return true;
}

std::string join_fields(const std::vector<std::string>& f) {
  std::string s;
  for (size_t i = 0; i < f.size(); ++i) s += (i ? ", " : "") + f[i];
  return s;
}

}  // namespace

bool is_valid_key(const std::string& key) {
  if (key.empty() || key.size() > 254) return false;
  for (unsigned char c : key)
    if (!key_char(c)) return false;
  return true;
}

bool is_valid_collection_name(const std::string& name, bool allow_system) {
  if (name.empty() || name.size() > 256) return false;
  unsigned char c = name[0];
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // The flag only widens the first character: "_x" passes with allow_system alone, "1x" is refused
  // either way.
  if (!letter && !(allow_system && c == '_')) return false;
  return name_chars(name, 1);
}

bool is_valid_database_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  unsigned char c = name[0];
  if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return name_chars(name, 1);
}

// Splits at the first slash. For "users/a/b" the key part is "a/b", which is_valid_key refuses
// because a slash is no key character.
bool is_valid_document_id(const std::string& id) {
  auto slash = id.find('/');
  if (slash == std::string::npos) return false;
  return is_valid_collection_name(id.substr(0, slash), true) && is_valid_key(id.substr(slash + 1));
}

// The result has at least one part: "a.b" gives "a" and "b", "a." gives "a" and an empty part, and
// an empty string gives one empty part.
std::vector<std::string> split_path(const std::string& field) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    auto dot = field.find('.', start);
    parts.push_back(field.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// The reference points into `doc` or at a shared static null, so it must not outlive `doc`. A step
// into anything but an object, arrays included, ends in null.
const Json& path_value(const Json& doc, const std::vector<std::string>& path) {
  static const Json null_value;
  const Json* cur = &doc;
  for (const auto& p : path) {
    if (!cur->is_object()) return null_value;
    auto it = cur->find(p);
    if (it == cur->end()) return null_value;
    cur = &*it;
  }
  return *cur;
}

// ---- SecondaryIndex ---------------------------------------------------

SecondaryIndex::SecondaryIndex(IndexInfo info) : info_(std::move(info)) {
  for (const auto& f : info_.fields) paths_.push_back(split_path(f));
}

// The length goes in front of the encoding; it is filled in once the
// encoding has been written in place.
void SecondaryIndex::append_field(const Json& value, std::string& out) {
  // The start is kept as an offset, since appending may move the string's buffer.
  size_t at = out.size();
  out.append(4, '\0');
  append_canonical(value, out);
  // Stored high byte first, so entries compare by size before content, and first_field_size reads
  // it back the same way. A size of 258 becomes the bytes 0, 0, 1, 2.
  uint32_t n = static_cast<uint32_t>(out.size() - at - 4);
  out[at] = char(n >> 24);
  out[at + 1] = char(n >> 16);
  out[at + 2] = char(n >> 8);
  out[at + 3] = char(n);
}

namespace {

// A field of a document: in place for a tree, decoded for a stored document.
const Json& field(const Json& doc, const std::vector<std::string>& path) { return path_value(doc, path); }
Json field(const StoredDoc& doc, const std::vector<std::string>& path) { return doc.path_value(path); }

// Encoded size of a string field holding `n` bytes ('s', digits, ':', bytes).
size_t text_field_size(size_t n) { return 2 + std::to_string(n).size() + n; }

// Start of the field (and of the entry key, when it is the first field) of
// a string of `n` bytes, as append_field encodes it.
std::string text_field_head(size_t n) {
  // For a text of 3 bytes such as "abc" the encoding "s3:abc" takes 6 bytes, so the head is 0, 0,
  // 0, 6 and then "s3:". It must agree with append_field byte for byte, or lookups by text would
  // miss entries.
  std::string head;
  uint32_t size = static_cast<uint32_t>(text_field_size(n));
  for (int shift : {24, 16, 8, 0}) head += char((size >> shift) & 0xff);
  head += 's';
  head += std::to_string(n);
  head += ':';
  return head;
}

// A stored string field is encoded from its bytes in place, as
// append_field encodes a string.
bool append_text_field(const Json&, const std::vector<std::string>&, std::string&) { return false; }
// On false `out` is untouched, and entry_key falls back to the general encoding of the field.
bool append_text_field(const StoredDoc& doc, const std::vector<std::string>& path, std::string& out) {
  std::optional<std::string_view> text = doc.path_text(path);
  if (!text) return false;
  out += text_field_head(text->size());
  out += *text;
  return true;
}

}  // namespace

// Encodes the fields in index order. After false, `out` may still hold some leading fields, so it
// is meaningful only when the result is true.
template <class Doc>
bool SecondaryIndex::entry_key(const Doc& doc, std::string& out) const {
  out.clear();
  for (const auto& p : paths_) {
    if (append_text_field(doc, p, out)) continue;
    // Keeps the reference for a tree and holds the decoded value for a stored document; plain auto
    // would copy the tree's value.
    decltype(auto) v = field(doc, p);
    // A single null field keeps the document out of a sparse index. Otherwise null is encoded like
    // any value, so in a unique index two documents with null there conflict.
    if (info_.sparse && v.is_null()) return false;
    append_field(v, out);
  }
  return true;
}

// The document's own key is passed over, so rewriting it with an unchanged unique value is no
// conflict. The returned pointer refers to a key held inside the index and must not be used after
// that entry changes.
template <class Doc>
const std::string* SecondaryIndex::conflict(const Doc& doc, const std::string& key) const {
  if (!info_.unique) return nullptr;
  std::string k;
  if (!entry_key(doc, k)) return nullptr;
  auto found = by_key_.find(k);
  if (found == by_key_.end()) return nullptr;
  auto it = found->second;
  for (const auto& other : it->second)
    if (other != key) return &other;
  return nullptr;
}

// The templates are defined here and not in the header, so both document forms need explicit
// instantiation for other source files to link.
template bool SecondaryIndex::entry_key(const Json&, std::string&) const;
template bool SecondaryIndex::entry_key(const StoredDoc&, std::string&) const;
template const std::string* SecondaryIndex::conflict(const Json&, const std::string&) const;
template const std::string* SecondaryIndex::conflict(const StoredDoc&, const std::string&) const;


// Matching entries stand together in the ordered map, so the scan ends at the first mismatch. Keys
// are appended to what `keys` already holds, and an empty prefix takes every entry.
void SecondaryIndex::lookup_prefix(const std::string& prefix, std::vector<std::string>& keys) const {
  for (auto it = entries_.lower_bound(prefix); it != entries_.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    keys.insert(keys.end(), it->second.begin(), it->second.end());
  }
}

const std::unordered_set<std::string>* SecondaryIndex::entry_keys(const std::string& entry) const {
  auto found = by_key_.find(entry);
  return found == by_key_.end() ? nullptr : &found->second->second;
}

size_t SecondaryIndex::count_prefix(const std::string& prefix) const {
  size_t n = 0;
  for (auto it = entries_.lower_bound(prefix); it != entries_.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    n += it->second.size();
  }
  return n;
}

namespace {

uint32_t first_field_size(const std::string& entry) {
  uint32_t n = 0;
  for (size_t i = 0; i < 4 && i < entry.size(); ++i) n = (n << 8) | static_cast<unsigned char>(entry[i]);
  return n;
}

// The bytes of an entry's first field when it is a string.
std::optional<std::string_view> first_text(const std::string& entry) {
  // Skips the four length bytes and takes one field only. From "s3:abc" the result is "abc", a
  // view into `entry`; the first colon ends the digits, so colons within the text are kept.
  std::string_view field = std::string_view(entry).substr(4, first_field_size(entry));
  if (field.empty() || field.front() != 's') return std::nullopt;
  return field.substr(field.find(':') + 1);
}

}  // namespace

void SecondaryIndex::add(const StoredDoc& doc, const std::string& key) {
  std::string k;
  if (!entry_key(doc, k)) return;
  if (auto found = by_key_.find(k); found != by_key_.end()) {
    found->second->second.insert(key);
    return;
  }
  // `k` is moved into the map, so by_key_ must be built from the node's own key. Map nodes do not
  // move, which keeps that view and the iterator valid until the entry is erased.
  auto it = entries_.try_emplace(std::move(k)).first;
  by_key_.emplace(it->first, it);
  it->second.insert(key);
  // Counts entries, not documents, so only a newly made entry raises the number. While texts_ is
  // not built there is nothing to update: ensure_texts will count this entry later.
  if (texts_ready_.load(std::memory_order_relaxed))
    if (auto text = first_text(it->first)) ++texts_[std::string(*text)];
}

// `doc` must be the version that was added, since its contents lead to the entry. The entry itself
// stays as long as another document holds it.
void SecondaryIndex::erase(const StoredDoc& doc, const std::string& key) {
  std::string k;
  if (!entry_key(doc, k)) return;
  auto found = by_key_.find(k);
  if (found == by_key_.end()) return;
  auto it = found->second;
  it->second.erase(key);
  if (!it->second.empty()) return;
  // The order of the removals matters: the text and the key in by_key_ are both views of the
  // entry's string, which is freed with the entry, so entries_ comes last.
  if (texts_ready_.load(std::memory_order_relaxed))
    if (auto text = first_text(it->first)) {
      auto t = texts_.find(*text);
      if (t != texts_.end() && --t->second == 0) texts_.erase(t);
    }
  by_key_.erase(found);
  entries_.erase(it);
}

// by_key_ is emptied first because its keys are views into entries_. Resetting the flag makes the
// next text-prefix lookup count the texts afresh.
void SecondaryIndex::clear() {
  by_key_.clear();
  entries_.clear();
  texts_.clear();
  texts_ready_.store(false);
}

void SecondaryIndex::ensure_texts() const {
  // The acquire pairs with the release store below: a reader that sees true also sees the finished
  // map and needs no lock. The second test, under the lock, stops a reader that waited from
  // counting everything twice.
  if (texts_ready_.load(std::memory_order_acquire)) return;
  std::lock_guard g(texts_mu_);
  if (texts_ready_.load(std::memory_order_relaxed)) return;
  for (const auto& [entry, docs] : entries_)
    if (auto text = first_text(entry)) ++texts_[std::string(*text)];
  texts_ready_.store(true, std::memory_order_release);
}

void SecondaryIndex::lookup_text_prefix(const std::string& text, std::vector<std::string>& keys) const {
  ensure_texts();
  // Entries of texts sharing a prefix lie apart when their sizes differ: "ab" and "abc" have first
  // fields of 5 and 6 bytes. So each text found gets its own exact lookup, which also covers any
  // further fields.
  for (auto it = texts_.lower_bound(text); it != texts_.end() && it->first.starts_with(text); ++it)
    lookup_prefix(text_field_head(it->first.size()) + it->first, keys);
}

size_t SecondaryIndex::count_text_prefix(const std::string& text) const {
  ensure_texts();
  size_t n = 0;
  for (auto it = texts_.lower_bound(text); it != texts_.end() && it->first.starts_with(text); ++it)
    n += count_prefix(text_field_head(it->first.size()) + it->first);
  return n;
}

void SecondaryIndex::lookup_text_suffix(const std::string& text, std::vector<std::string>& keys) const {
  // The order of entries says nothing about how a text ends, so there is no place to seek to and
  // every entry is visited.
  for (const auto& [entry, docs] : entries_) {
    if (auto bytes = first_text(entry); bytes && !bytes->ends_with(text)) continue;
    keys.insert(keys.end(), docs.begin(), docs.end());
  }
}

// ---- Collection -------------------------------------------------------

DocPtr Collection::find(const std::string& key) const {
  auto it = docs.find(key);
  return it == docs.end() ? nullptr : it->second;
}

namespace {

ArangoError unique_violation(const SecondaryIndex& idx, const std::string& other) {
  return make_error(err::kUniqueConstraint, "unique constraint violated - in index " + idx.info().name +
                                                " of type " + idx.info().type + " over '" +
                                                join_fields(idx.info().fields) + "'; conflicting key: " + other);
}

}  // namespace

// Asks the user indexes in order and throws at the first conflict. It changes nothing, so a caller
// can run it before touching the collection.
void Collection::check_unique(const StoredDoc& doc, const std::string& key) const {
  for (const auto& idx : indexes)
    if (const std::string* other = idx->conflict(doc, key)) throw unique_violation(*idx, *other);
}

void Collection::raw_put(const std::string& key, DocPtr doc) {
  auto it = docs.find(key);
  if (it != docs.end()) {
    // Old entries must go before the new ones enter: an unchanged field yields the same entry, and
    // erasing afterwards would remove the key just added. They are also computed from the old
    // version, which the map gives up below.
    for (auto& idx : indexes) idx->erase(*it->second, key);
    if (from_index) from_index->erase(*it->second, key), to_index->erase(*it->second, key);
    it->second = doc;
  } else {
    docs.emplace(key, doc);
  }
  for (auto& idx : indexes) idx->add(*doc, key);
  if (from_index) from_index->add(*doc, key), to_index->add(*doc, key);
}

void Collection::raw_apply(const std::vector<Change>& changes) {
  std::vector<SecondaryIndex*> all;
  for (auto& idx : indexes) all.push_back(idx.get());
  if (from_index) all.push_back(from_index.get()), all.push_back(to_index.get());
  auto primary = [&] {
    // Index tasks may still be reading an old version while it is replaced here; the reference in
    // Change::old keeps it alive.
    for (const Change& ch : changes) {
      if (ch.doc) docs.insert_or_assign(*ch.key, ch.doc);
      else docs.erase(*ch.key);
    }
  };
  // The entries of each document leave an index before its new ones enter,
  // as in raw_put; keys are distinct, so the order among changes is free.
  auto secondary = [&](SecondaryIndex& idx) {
    for (const Change& ch : changes) {
      if (ch.old) idx.erase(*ch.old, *ch.key);
      if (ch.doc) idx.add(*ch.doc, *ch.key);
    }
  };
  // Below this many index writes a thread costs more than it saves.
  constexpr size_t kParallelWrites = 1 << 14;
  // Work is counted as changes times indexes. With three indexes, 5461 changes make 16383 writes
  // and stay on this thread, while 5462 make 16386 and are shared out.
  if (all.empty() || changes.size() * all.size() < kParallelWrites) {
    primary();
    for (SecondaryIndex* idx : all) secondary(*idx);
    return;
  }
  // The primary map and each index are separate structures: one task each,
  // shared among a few threads.
  unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the number is unknown, which the clamp turns into 2.
  // Task 0 is the primary map and task t the index t - 1. run_tasks returns or throws only after
  // all tasks ended, so the captured locals outlive their use.
  run_tasks(all.size() + 1, std::clamp(cores, 2u, 8u), [&](size_t t) {
    if (t == 0) primary();
    else secondary(*all[t - 1]);
  });
}

// An absent key is left alone. Rollback depends on this when an insert logged its undo record but
// failed before the document reached `docs`.
void Collection::raw_erase(const std::string& key) {
  auto it = docs.find(key);
  if (it == docs.end()) return;
  for (auto& idx : indexes) idx->erase(*it->second, key);
  if (from_index) from_index->erase(*it->second, key), to_index->erase(*it->second, key);
  docs.erase(it);
}

// All indexes are emptied first, so no entry survives from a document that `docs` no longer holds.
void Collection::rebuild_indexes() {
  for (auto& idx : indexes) idx->clear();
  if (from_index) from_index->clear(), to_index->clear();
  for (const auto& [key, doc] : docs) {
    for (auto& idx : indexes) idx->add(*doc, key);
    if (from_index) from_index->add(*doc, key), to_index->add(*doc, key);
  }
}

Collection* DatabaseState::find(const std::string& name) const {
  auto it = collections.find(name);
  return it == collections.end() ? nullptr : it->second.get();
}

Collection& DatabaseState::get(const std::string& name) const {
  if (Collection* c = find(name)) return *c;
  throw make_error(err::kCollectionNotFound, "collection or view not found: " + name);
}

// ---- ticks and revisions ---------------------------------------------

uint64_t TickSource::next() {
  uint64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard<std::mutex> g(mu_);
  // Covers a clock that stands still or steps back, and a reading overtaken while waiting for the
  // lock. With last_ at 1000, readings of 990 or 1000 give 1001, and 1005 gives 1005.
  last_ = now > last_ ? now : last_ + 1;
  return last_;
}

// Raises the floor, so that next() returns only larger ticks from here on; a smaller tick has no
// effect.
void TickSource::observe(uint64_t tick) {
  std::lock_guard<std::mutex> g(mu_);
  if (tick > last_) last_ = tick;
}

std::string encode_rev(uint64_t tick) {
  static const char alphabet[] = "-_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(11, '-');
  // Each character takes six bits, the lowest at the end. Tick 65 is 1 * 64 + 1, so the last two
  // characters are both alphabet[1], and the result is "_--------__".
  for (int i = 10; i >= 0; --i) {
    out[i] = alphabet[tick & 63];
    tick >>= 6;
  }
  // Position 0 is a fixed marker; the other ten characters carry 60 bits, ample for a clock count
  // in microseconds.
  out[0] = '_';
  return out;
}

// ---- patching ----------------------------------------------------------

namespace {

bool is_system_attr(const std::string& k) { return k == "_key" || k == "_id" || k == "_rev"; }

// Descends through objects only: nulls inside arrays stay, since dropping them would shift the
// other elements.
void strip_nulls(Json& v) {
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end();) {
    if (it->is_null()) {
      it = v.erase(it);
    } else {
      strip_nulls(*it);
      ++it;
    }
  }
}

}  // namespace

// Changes `target` in place. With {"a": {"x": 2}} and the patch {"a": {"x": null, "y": 1}},
// merging without keep_null removes x and adds y, giving {"a": {"y": 1}}. Without merge_objects
// the whole of a is replaced instead.
void apply_patch(Json& target, const Json& patch, bool keep_null, bool merge_objects, bool top) {
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const std::string& k = it.key();
    // System attributes are skipped at the outermost level only; in a nested object "_key" is an
    // ordinary member.
    if (top && is_system_attr(k)) continue;
    const Json& v = *it;
    if (v.is_null() && !keep_null) {
      target.erase(k);
      continue;
    }
    auto cur = target.find(k);
    if (merge_objects && v.is_object() && cur != target.end() && cur->is_object()) {
      apply_patch(*cur, v, keep_null, merge_objects, false);
      continue;
    }
    // The patch is const, so nulls are stripped from a copy. Without this step, nulls nested in a
    // new object would be stored although keep_null is off.
    Json value = v;
    if (!keep_null) strip_nulls(value);
    target[k] = std::move(value);
  }
}

// ---- Transaction -------------------------------------------------------

namespace {

// The stored form of a version of a document: the system attributes first,
// in ArangoDB's order, then the body's other members, encoded from their
// places without building the document's tree.
DocPtr new_version(const Collection& c, const std::string& key, const std::string& rev, const Json& body) {
  // `members` holds only views and pointers, into these locals and into `body`, so they must all
  // live until make_object has encoded them.
  const Json key_value(key), id_value(c.info.name + "/" + key), rev_value(rev);
  std::vector<std::pair<std::string_view, const Json*>> members;
  members.reserve(body.size() + 5);
  members.emplace_back("_key", &key_value);
  members.emplace_back("_id", &id_value);
  if (c.is_edge()) {
    // Checks only the form of the two ids, not whether the documents they name exist.
    for (const char* attr : {"_from", "_to"}) {
      auto it = body.find(attr);
      if (it == body.end() || !it->is_string() || !is_valid_document_id(it->get_ref<const std::string&>()))
        throw make_error(err::kInvalidEdgeAttribute, "edge attribute missing or invalid");
      members.emplace_back(attr, &*it);
    }
  }
  members.emplace_back("_rev", &rev_value);
  // System attributes in the body are dropped in favour of the values above. After an update the
  // body still carries the old _rev, which would otherwise appear a second time.
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& k = it.key();
    if (is_system_attr(k) || (c.is_edge() && (k == "_from" || k == "_to"))) continue;
    members.emplace_back(k, &*it);
  }
  return StoredDoc::make_object(members);
}

void require_object(const Json& doc) {
  if (!doc.is_object()) throw make_error(err::kDocumentTypeInvalid, "invalid document type");
}

}  // namespace

// Leaving the scope without commit, by an exception for instance, undoes the statement.
Transaction::~Transaction() {
  if (!committed_) rollback();
}

void Transaction::rollback() {
  // Putting documents back may allocate; a statement's memory limit must
  // not stop it halfway.
  HeapBudget::Unlimited unlimited;
  // Writes still set aside never reached a collection, so forgetting them is enough.
  deferred_.clear();
  // Newest first, because a key may be logged more than once. After an insert and an update of one
  // key, the inserted version is put back first and then erased, leaving the key absent as before.
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
    if (it->old_doc)
      it->collection->raw_put(it->key, it->old_doc);
    else
      it->collection->raw_erase(it->key);
  }
  undo_.clear();
  mutations_.clear();
}

WriteResult Written::to_result(const Collection& c) const {
  WriteResult r;
  r.id = c.info.name + "/" + key;
  r.key = key;
  r.ignored = ignored;
  if (old_doc) {
    r.old_rev = old_doc->text_attribute("_rev");
    r.old_doc = old_doc->decode();
  }
  if (new_doc) {
    r.rev = new_doc->text_attribute("_rev");
    r.new_doc = new_doc->decode();  // for an ignored insert: the existing document
  } else {
    // A removal has no new version, so the revision reported is that of the removed document.
    r.rev = r.old_rev;
  }
  return r;
}

DocPtr Transaction::find(Collection& c, const std::string& key) const {
  if (const auto* aside = set_aside(c)) {
    auto it = aside->find(key);
    // A null entry counts as found: it marks a document this statement removed and must hide the
    // version still in the collection.
    if (it != aside->end()) return it->second;
  }
  return c.find(key);
}

const std::unordered_map<std::string, DocPtr>* Transaction::set_aside(Collection& c) const {
  auto it = deferred_.find(&c);
  return it == deferred_.end() ? nullptr : &it->second.docs;
}

// A unique entry conflicts with another document of the statement holding
// it now, or with a document of the collection the statement has not
// rewritten (a rewritten one holds the entries of its new version only).
void Transaction::check_unique_deferred(Collection& c, const StoredDoc& doc, const std::string& key) {
  auto d = deferred_.find(&c);
  std::string entry;
  for (const auto& idx : c.indexes) {
    if (!idx->info().unique || !idx->entry_key(doc, entry)) continue;
    // First the entries claimed by this statement's own writes, then those in the collection. If A
    // wants the value 2 that B holds, it is refused, unless the statement has already moved B to
    // 3: B is then among the documents set aside and its old entry no longer counts.
    if (d != deferred_.end()) {
      auto& held = d->second.unique[idx.get()];
      auto it = held.find(entry);
      if (it != held.end() && it->second != key) throw unique_violation(*idx, it->second);
    }
    if (const std::string* other = idx->conflict(doc, key))
      if (d == deferred_.end() || !d->second.docs.count(*other)) throw unique_violation(*idx, *other);
  }
}

// Expects check_unique_deferred to have passed, since the claims written below replace any earlier
// holder without asking.
void Transaction::set_deferred(Collection& c, const std::string& key, DocPtr doc) {
  Deferred& d = deferred_[&c];
  std::string entry;
  auto it = d.docs.find(key);
  // An earlier version written by the same statement gives up its unique entries, so that another
  // document may take them.
  if (it != d.docs.end() && it->second) {
    for (const auto& idx : c.indexes) {
      if (!idx->info().unique || !idx->entry_key(*it->second, entry)) continue;
      auto& held = d.unique[idx.get()];
      auto e = held.find(entry);
      if (e != held.end() && e->second == key) held.erase(e);
    }
  }
  if (doc)
    for (const auto& idx : c.indexes)
      if (idx->info().unique && idx->entry_key(*doc, entry)) d.unique[idx.get()][entry] = key;
  // A null is stored as well, not erased, so that find() and apply_deferred() learn of the
  // removal.
  d.docs[key] = std::move(doc);
}

void Transaction::apply_deferred() {
  for (auto& [c, d] : deferred_) {
    std::vector<Collection::Change> changes;
    changes.reserve(d.docs.size());
    for (auto& [key, doc] : d.docs) {
      // The collection still holds the version from before the statement, however often the key
      // was written meanwhile, so one undo record per key is enough.
      DocPtr old = c->find(key);
      if (!doc && !old) continue;  // written and removed again
      undo_.push_back({c, key, old});
      changes.push_back({&key, std::move(old), doc});
    }
    // Undo records are logged before this call, so a failure partway can be rolled back. The
    // changes point at keys inside deferred_, which may be cleared only afterwards.
    c->raw_apply(changes);
  }
  deferred_.clear();
  deferring_ = false;
}

Written Transaction::store(Collection& c, const std::string& key, const std::string& rev, const Json& body,
                           DocPtr old) {
  // The body's depth is the document's (its system attributes are texts),
  // and it bounds the encoder's recursion: checked first.
  if (nesting_exceeds(body, max_nesting())) throw nesting_error();
  DocPtr ptr = new_version(c, key, rev, body);
  // Nothing has been changed up to here, so a bad edge attribute or excessive nesting leaves no
  // trace. In both branches the unique check comes before the write.
  if (deferring_) {
    check_unique_deferred(c, *ptr, key);
    set_deferred(c, key, ptr);
  } else {
    c.check_unique(*ptr, key);
    // Logged before the write: if raw_put fails halfway, rollback still restores the old version
    // and its index entries.
    undo_.push_back({&c, key, old});
    c.raw_put(key, ptr);
  }
  if (record_) mutations_.push_back({Mutation::Kind::kPut, db_.name, c.info.name, Json(), ptr});
  return Written{key, ptr, old, false};
}

Written Transaction::insert(Collection& c, const Json& doc, const InsertOptions& options) {
  require_object(doc);
  std::string key;
  auto kit = doc.find("_key");
  // One tick serves as both the revision and, when the document names no key, the key itself.
  uint64_t tick = ticks_.next();
  if (kit != doc.end()) {
    if (!kit->is_string() || !is_valid_key(kit->get<std::string>()))
      throw make_error(err::kIllegalKey, "illegal document key");
    key = kit->get<std::string>();
  } else {
    key = std::to_string(tick);
  }
  // Also sees documents this statement wrote earlier, so inserting the same key twice meets the
  // overwrite mode too.
  if (DocPtr old = find(c, key)) {
    switch (options.overwrite_mode) {
      case OverwriteMode::kConflict:
        throw make_error(err::kUniqueConstraint,
                         "unique constraint violated - in index primary of type primary over '_key'; "
                         "conflicting key: " + key);
      case OverwriteMode::kIgnore:
        // Nothing is written, so there is neither an undo record nor a mutation; the existing
        // document is returned as the new one.
        return Written{key, old, nullptr, true};
      case OverwriteMode::kReplace:
        return replace(c, key, doc, WriteOptions{});
      case OverwriteMode::kUpdate: {
        WriteOptions w;
        w.keep_null = options.keep_null;
        w.merge_objects = options.merge_objects;
        return update(c, key, doc, w);
      }
    }
  }
  return store(c, key, encode_rev(tick), doc, nullptr);
}

// Looks through the statement's own writes first, so an expected revision is compared with the
// latest version the statement sees.
DocPtr Transaction::existing(Collection& c, const std::string& key, const WriteOptions& options) {
  DocPtr old = find(c, key);
  if (!old) throw make_error(err::kDocumentNotFound, "document not found");
  if (options.expected_rev && old->text_attribute("_rev") != *options.expected_rev)
    throw ArangoError(err::kConflict, 412, "conflict, _rev values do not match");
  return old;
}

Written Transaction::update(Collection& c, const std::string& key, const Json& patch,
                                const WriteOptions& options) {
  require_object(patch);
  DocPtr old = existing(c, key, options);
  // Decodes into a separate tree and patches that. The stored version stays as it is and serves as
  // the undo record; an edge keeps its _from and _to unless the patch changes them.
  Json merged = old->decode();
  apply_patch(merged, patch, options.keep_null, options.merge_objects, true);
  return store(c, key, encode_rev(ticks_.next()), merged, old);
}

// Takes nothing over from the old version's body, so a replaced edge must bring its own valid
// _from and _to.
Written Transaction::replace(Collection& c, const std::string& key, const Json& doc,
                                 const WriteOptions& options) {
  require_object(doc);
  DocPtr old = existing(c, key, options);
  return store(c, key, encode_rev(ticks_.next()), doc, old);
}

Written Transaction::remove(Collection& c, const std::string& key, const WriteOptions& options) {
  DocPtr old = existing(c, key, options);
  if (deferring_) {
    // The collection keeps the document until apply_deferred; the null hides it from this
    // statement and frees the unique entries of a version written earlier.
    set_deferred(c, key, nullptr);
  } else {
    undo_.push_back({&c, key, old});
    c.raw_erase(key);
  }
  if (record_) mutations_.push_back({Mutation::Kind::kRemove, db_.name, c.info.name, Json{{"_key", key}}});
  return Written{key, nullptr, old, false};
}

}  // namespace graphdb
