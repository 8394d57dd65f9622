#include "lib/scan_request.hpp"

#include <charconv>
#include <cstring>

namespace kcore {
namespace {

constexpr const char* kCacheKey = "previous_stat_cache";
constexpr const char* kTrieKey = "previous_trie";
constexpr int64_t kCacheVersion = 1;
constexpr int kMaxDepth = 256;
constexpr size_t kMinEntryText = 128;

// A strict JSON reader over the request text, with a fast path for the stat
// cache's entries ([path, size, mtime, ctime, inode, hash]).
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()), begin_(text.data()) {}

  void read(ScanRequest* out) {
    ws();
    members([&](std::string& key) {
      if (key == kCacheKey) {
        cache(out);
      } else if (key == kTrieKey) {
        skip(0);
      } else {
        Json v;
        value(&v, 0);
        out->fields[key] = std::move(v);
      }
    });
    ws();
    if (p_ != end_) fail("trailing characters");
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    throw ValueError(std::string("Invalid detect_changes_from_repo request JSON: ") + what + " at offset " +
                     std::to_string(p_ - begin_));
  }
  char peek() const { return p_ < end_ ? *p_ : '\0'; }
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  void expect(char c) {
    if (peek() != c) fail("unexpected character");
    ++p_;
  }
  // An object: on_member(key) reads each member's value, which starts at p_.
  // False for an empty object.
  template <class F>
  bool members(F&& on_member) {
    expect('{');
    ws();
    if (peek() == '}') {
      ++p_;
      return false;
    }
    while (true) {
      ws();
      std::string key = string();
      ws();
      expect(':');
      ws();
      on_member(key);
      ws();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      expect('}');
      return true;
    }
  }

  // An array: on_element() reads each element, which starts at p_.
  template <class F>
  void elements(F&& on_element) {
    expect('[');
    ws();
    if (peek() == ']') {
      ++p_;
      return;
    }
    while (true) {
      ws();
      on_element();
      ws();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      expect(']');
      return;
    }
  }

  void literal(const char* word) {
    size_t n = std::strlen(word);
    if (size_t(end_ - p_) < n || std::memcmp(p_, word, n) != 0) fail("unexpected literal");
    p_ += n;
  }

  static void put_utf8(std::string& s, uint32_t cp) {
    if (cp < 0x80) {
      s += char(cp);
    } else if (cp < 0x800) {
      s += char(0xC0 | (cp >> 6));
      s += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += char(0xE0 | (cp >> 12));
      s += char(0x80 | ((cp >> 6) & 0x3F));
      s += char(0x80 | (cp & 0x3F));
    } else {
      s += char(0xF0 | (cp >> 18));
      s += char(0x80 | ((cp >> 12) & 0x3F));
      s += char(0x80 | ((cp >> 6) & 0x3F));
      s += char(0x80 | (cp & 0x3F));
    }
  }

  uint32_t hex4() {
    if (end_ - p_ < 4) fail("short unicode escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= uint32_t(c - 'A' + 10);
      else fail("bad unicode escape");
    }
    return v;
  }

  std::string string() {
    expect('"');
    std::string s;
    while (true) {
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      s.append(run, p_);
      if (p_ >= end_) fail("unterminated string");
      char c = *p_++;
      if (c == '"') return s;
      if (c != '\\') fail("control character in string");
      if (p_ >= end_) fail("unterminated escape");
      char e = *p_++;
      switch (e) {
        case '"': s += '"'; break;
        case '\\': s += '\\'; break;
        case '/': s += '/'; break;
        case 'b': s += '\b'; break;
        case 'f': s += '\f'; break;
        case 'n': s += '\n'; break;
        case 'r': s += '\r'; break;
        case 't': s += '\t'; break;
        case 'u': {
          uint32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') fail("lone surrogate");
            p_ += 2;
            uint32_t lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("bad surrogate pair");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail("lone surrogate");
          }
          put_utf8(s, cp);
          break;
        }
        default:
          fail("bad escape");
      }
    }
  }

  // Scans a number; stores an integer when it is one that fits.
  bool number(Json* out) {
    const char* start = p_;
    if (peek() == '-') ++p_;
    if (peek() == '0') {
      ++p_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      fail("bad number");
    }
    bool integral = true;
    if (peek() == '.') {
      integral = false;
      ++p_;
      if (!(peek() >= '0' && peek() <= '9')) fail("bad number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (peek() == 'e' || peek() == 'E') {
      integral = false;
      ++p_;
      if (peek() == '+' || peek() == '-') ++p_;
      if (!(peek() >= '0' && peek() <= '9')) fail("bad number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (integral) {
      int64_t i;
      if (std::from_chars(start, p_, i).ec == std::errc()) {
        if (out) *out = i;
        return true;
      }
      uint64_t u;
      if (*start != '-' && std::from_chars(start, p_, u).ec == std::errc()) {
        if (out) *out = u;
        return true;
      }
    }
    if (out) {
      double d = 0;
      std::from_chars(start, p_, d);
      *out = d;
    }
    return false;
  }

  void value(Json* out, int depth) {
    if (depth > kMaxDepth) fail("nesting too deep");
    switch (peek()) {
      case '{':
        *out = Json::object();
        members([&](std::string& key) {
          Json v;
          value(&v, depth + 1);
          (*out)[key] = std::move(v);
        });
        return;
      case '[':
        *out = Json::array();
        elements([&] {
          Json v;
          value(&v, depth + 1);
          out->push_back(std::move(v));
        });
        return;
      case '"': *out = string(); return;
      case 't': literal("true"); *out = true; return;
      case 'f': literal("false"); *out = false; return;
      case 'n': literal("null"); *out = nullptr; return;
      default: number(out);
    }
  }

  void skip(int depth) {
    if (depth > kMaxDepth) fail("nesting too deep");
    char c = peek();
    if (c == '{') {
      members([&](std::string&) { skip(depth + 1); });
      return;
    }
    if (c == '[') {
      elements([&] { skip(depth + 1); });
      return;
    }
    if (c == '"') {
      string();
      return;
    }
    Json ignored;
    value(&ignored, depth);
  }

  // One entry; false (after consuming it) when it is not of the current shape.
  bool entry(std::string* path, FileEntry* e) {
    if (peek() != '[') {
      skip(1);
      return false;
    }
    bool ok = true;
    int field = 0;
    elements([&] {
      if (field == 0 || field == 5) {
        if (peek() == '"') {
          std::string s = string();
          if (field == 0) *path = std::move(s);
          else e->hash = std::move(s);
        } else {
          skip(2);
          ok = false;
        }
      } else if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
        Json n;
        if (!number(&n) || field > 5) {
          ok = false;
        } else {
          int64_t v = n.is_number_unsigned() ? int64_t(n.get<uint64_t>()) : n.get<int64_t>();
          if (field == 1) e->size = v;
          else if (field == 2) e->mtime_ns = v;
          else if (field == 3) e->ctime_ns = v;
          else e->ino = n.is_number_unsigned() ? n.get<uint64_t>() : uint64_t(v);
        }
      } else {
        skip(2);
        ok = false;
      }
      ++field;
    });
    return ok && field == 6;
  }

  void cache(ScanRequest* out) {
    if (peek() != '{') {
      skip(0);
      return;
    }
    int64_t version = -1;
    bool files_seen = false;
    const bool any = members([&](std::string& key) {
      if (key == "version") {
        Json v;
        value(&v, 1);
        if (v.is_number_integer() || v.is_number_unsigned()) version = v.get<int64_t>();
      } else if (key == "files" && peek() == '[') {
        files_seen = true;
        // An entry takes well over 100 bytes of text: size the table once.
        out->previous.reserve(out->previous.size() + size_t(end_ - p_) / kMinEntryText);
        elements([&] {
          std::string path;
          FileEntry e;
          if (entry(&path, &e)) out->previous.insert_or_assign(std::move(path), std::move(e));
        });
      } else {
        skip(1);
      }
    });
    if (any) out->have_previous = files_seen && version == kCacheVersion;
  }

  const char* p_;
  const char* end_;
  const char* begin_;
};

}  // namespace

ScanRequest parse_scan_request(std::string_view text) {
  ScanRequest out;
  Reader(text).read(&out);
  if (!out.have_previous) out.previous.clear();
  return out;
}

}  // namespace kcore
