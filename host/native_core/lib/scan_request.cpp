#include "lib/scan_request.hpp"

#include "lib/stat_text.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "kestrune/core/json/ordered_parse.hpp"
#include "kestrune/core/json/reader.hpp"

namespace kcore {
namespace {

constexpr std::string_view kCacheKey = "previous_stat_cache";
constexpr std::string_view kTrieKey = "previous_trie";
constexpr int64_t kListVersion = 1;  // "files": [[path, size, mtime, ctime, inode, hash], ...]
constexpr int64_t kTextVersion = 2;  // "files": one text (lib/stat_text.hpp)
constexpr size_t kMinEntryText = 128;

// Reads a request with the core's JSON reader. The stat cache's entries (its
// text, or in version 1 its lists) go straight into the StatMap, the
// previous trie (not needed to diff) is skipped, and every other top-level
// member is built as Json.
//
// Depths: 1 is the request object, 2 the stat cache object, 3 its "files"
// array, 4 one entry.
class RequestHandler {
 public:
  RequestHandler(ScanRequest* out, size_t text_size) : out_(out), text_size_(text_size), field_(field_value_) {}

  // Why the handler stopped the read.
  const char* error() const { return error_; }

  bool on_null() {
    if (building_) return field_.on_null() && finish_field();
    return not_entry_field() && scalar();
  }
  bool on_bool(bool v) {
    if (building_) return field_.on_bool(v) && finish_field();
    return not_entry_field() && scalar();
  }
  bool on_int(std::int64_t v) {
    if (building_) return field_.on_int(v) && finish_field();
    if (at_root()) return fail("the request is not an object");
    if (skipping_) return true;
    if (depth_ == 2 && member_ == Member::kVersion) version_ = v;
    if (depth_ == 4) entry_number(v, static_cast<uint64_t>(v));
    return scalar();
  }
  bool on_big_int(std::string_view text) {
    if (building_) return field_.on_big_int(text) && finish_field();
    if (at_root()) return fail("the request is not an object");
    if (skipping_) return true;
    std::string digits(text);
    errno = 0;
    unsigned long long u = digits[0] == '-' ? 0 : std::strtoull(digits.c_str(), nullptr, 10);
    bool unsigned_fits = digits[0] != '-' && errno == 0;
    if (depth_ == 2 && member_ == Member::kVersion && unsigned_fits) version_ = -1;  // never the current one
    if (depth_ == 4) {
      if (unsigned_fits) entry_number(static_cast<int64_t>(u), u);
      else entry_ok_ = false;
    }
    return scalar();
  }
  bool on_double(double d, std::string_view text) {
    if (building_) return field_.on_double(d, text) && finish_field();
    return not_entry_field() && scalar();
  }
  bool on_string(std::string_view s, bool ascii) {
    if (building_) return field_.on_string(s, ascii) && finish_field();
    if (at_root()) return fail("the request is not an object");
    if (depth_ == 2 && member_ == Member::kFiles && !skipping_) {
      files_ = Files::kText;
      text_ok_ = read_stat_text(s, out_->previous);
    }
    if (depth_ == 4 && !skipping_) {
      if (field_index_ == 0) path_.assign(s);
      else if (field_index_ == 5) entry_.hash.assign(s);
      else entry_ok_ = false;
    }
    return scalar();
  }
  bool on_key(std::string_view k, bool ascii) {
    if (building_) return field_.on_key(k, ascii);
    if (skipping_) return true;
    if (depth_ == 1) {
      key_.assign(k);
      member_ = k == kCacheKey ? Member::kCache : k == kTrieKey ? Member::kTrie : Member::kField;
      if (member_ == Member::kField) {
        field_value_ = Json();
        field_.reset(field_value_);
        building_ = true;
      }
    } else if (depth_ == 2) {
      cache_has_members_ = true;
      member_ = k == "version" ? Member::kVersion : k == "files" ? Member::kFiles : Member::kOther;
    }
    return true;
  }

  bool begin_object() {
    if (building_) return field_.begin_object();
    if (depth_ == 4 && !skipping_) entry_ok_ = false;  // a container inside an entry
    if (!open(depth_ == 0 || (depth_ == 1 && member_ == Member::kCache))) return true;
    if (depth_ == 2) {  // the stat cache opened
      cache_has_members_ = false;
      files_ = Files::kNone;
      version_ = -1;
    }
    return true;
  }
  bool begin_array() {
    if (building_) return field_.begin_array();
    if (at_root()) return fail("the request is not an object");
    bool files = depth_ == 2 && member_ == Member::kFiles;
    bool entry = depth_ == 3;
    if (depth_ == 4 && !skipping_) entry_ok_ = false;  // a container inside an entry
    if (!open(files || entry)) return true;
    if (files) {
      files_ = Files::kList;
      // An entry takes well over 100 bytes of text: size the table once.
      out_->previous.reserve(out_->previous.size() + text_size_ / kMinEntryText);
    } else {
      path_.clear();
      entry_ = FileEntry();
      field_index_ = 0;
      entry_ok_ = true;
    }
    return true;
  }
  bool end_object(std::size_t members) {
    if (building_) return field_.end_object(members) && finish_field();
    if (close()) return true;
    if (depth_ == 1) {  // the stat cache closed
      if (cache_has_members_)
        out_->have_previous = (version_ == kListVersion && files_ == Files::kList) ||
                              (version_ == kTextVersion && files_ == Files::kText && text_ok_);
    }
    return scalar();
  }
  bool end_array(std::size_t items) {
    if (building_) return field_.end_array(items) && finish_field();
    if (close()) return true;
    if (depth_ == 3 && entry_ok_ && field_index_ == 6)
      out_->previous.insert_or_assign(std::move(path_), std::move(entry_));
    return scalar();
  }

 private:
  enum class Member { kCache, kTrie, kField, kVersion, kFiles, kOther };
  enum class Files { kNone, kList, kText };

  // Enters a container: one this reader follows, or else one it skips whole.
  // False when skipping.
  bool open(bool followed) {
    if (skipping_ || !followed) {
      ++skipping_;
      return false;
    }
    ++depth_;
    return true;
  }
  // Leaves a container; true when it was a skipped one.
  bool close() {
    if (skipping_) {
      --skipping_;
      if (!skipping_) scalar();
      return true;
    }
    --depth_;
    return false;
  }

  // After a value (a scalar, or a container just closed) at the current depth.
  bool scalar() {
    if (depth_ == 4 && !skipping_) ++field_index_;
    return true;
  }

  bool at_root() const { return depth_ == 0 && !skipping_; }

  // A value that no entry field can be: the entry is not of the current shape.
  bool not_entry_field() {
    if (at_root()) return fail("the request is not an object");
    if (depth_ == 4 && !skipping_) entry_ok_ = false;
    return true;
  }

  bool fail(const char* why) {
    error_ = why;
    return false;
  }

  void entry_number(int64_t v, uint64_t ino) {
    switch (field_index_) {
      case 1: entry_.size = v; break;
      case 2: entry_.mtime_ns = v; break;
      case 3: entry_.ctime_ns = v; break;
      case 4: entry_.ino = ino; break;
      default: entry_ok_ = false;
    }
  }

  bool finish_field() {
    if (!field_.done()) return true;
    building_ = false;
    out_->fields[key_] = std::move(field_value_);
    return true;
  }

  ScanRequest* out_;
  size_t text_size_;
  int depth_ = 0;
  int skipping_ = 0;  // containers open inside a skipped value
  Member member_ = Member::kOther;
  std::string key_;
  // A top-level field being built.
  bool building_ = false;
  Json field_value_;
  kestrune::json::OrderedBuilder field_;
  const char* error_ = "number out of range";  // what the field builder refuses
  // The stat cache.
  bool cache_has_members_ = false;
  Files files_ = Files::kNone;
  bool text_ok_ = false;
  int64_t version_ = -1;
  // The entry being read.
  std::string path_;
  FileEntry entry_;
  int field_index_ = 0;
  bool entry_ok_ = true;
};

}  // namespace

ScanRequest parse_scan_request(std::string_view text) {
  ScanRequest out;
  RequestHandler handler(&out, text.size());
  kestrune::json::ReadError error;
  if (!kestrune::json::read(text, handler, error)) {
    const char* what =
        error.message == kestrune::json::kStoppedByHandler ? handler.error() : error.message;
    throw ValueError(std::string("Invalid detect_changes_from_repo request JSON: ") + what + " at offset " +
                     std::to_string(error.offset));
  }
  if (!out.have_previous) out.previous.clear();
  return out;
}

}  // namespace kcore
