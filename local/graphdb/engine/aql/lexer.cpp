/*
 * Turns AQL text into a flat vector of tokens in one pass from left to right. The loop in run()
 * skips white space and comments, notes where a token starts and picks a reader by the first
 * character. The reader sets type and text and moves the shared position past the token, while a
 * shared line number and line start give the positions for tokens and errors. Malformed input
 * throws error 1501; otherwise the vector ends with one kEnd token, which the parser uses as its
 * stop.
 */
#include "lexer.hpp"

#include <string_view>

#include "../error.hpp"

namespace graphdb::aql {

namespace {

// Compares against ASCII ranges, so the locale has no say and bytes from 0x80 up do not match. A
// name with such characters has to be written in backticks.
bool ident_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }
bool ident_char(unsigned char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

// Writes one to four bytes by the size of the code point: 0x20AC becomes E2 82 AC. Surrogates are
// not checked here, so callers must replace them first.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Replaces invalid UTF-8 sequences with U+FFFD so every string value can
// be serialised.
std::string valid_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // The high bits of the lead byte give the sequence length; 0 marks a stray continuation byte
    // or a byte from 0xF8 up.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length check must come first, since the loop below reads up to len - 1 bytes ahead.
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Keeps the payload bits of the lead byte: mask 0x1F for length 2, 0x0F for 3 and 0x07 for
      // 4.
      uint32_t cp = c & (0xFF >> (len + 1));
      for (int k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
      // Smallest code point for a length, which rejects overlong forms: C0 AF would decode to
      // 0x2F, below the 0x80 that two bytes need.
      static const uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= min_cp[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken sequence survives.
      ++i;
    }
  }
  return out;
}

// The caller must have checked isxdigit(); 'F' gives 102 - 97 + 10 = 15.
int hex_digit(unsigned char h) { return isdigit(h) ? h - '0' : tolower(h) - 'a' + 10; }

// One pass over the text; each token kind has its reader, which starts at
// the token's first character and leaves `i_` after its last.
class Lexer {
 public:
  explicit Lexer(const std::string& text) : text_(text), n_(text.size()) {}

  std::vector<Token> run() {
    std::vector<Token> out;
    while (skip_blanks()) {
      Token t;
      t.offset = i_;
      t.line = line_;
      // Columns count bytes from 1, so a two-byte character takes up two columns.
      t.column = static_cast<int>(i_ - line_start_) + 1;
      unsigned char c = text_[i_];
      if (ident_start(c)) identifier(t);
      else if (c >= '0' && c <= '9') number(t);
      else if (c == '"' || c == '\'' || c == '`') quoted(t);
      else if (c == '@') bind_parameter(t);
      else punctuation(t);
      out.push_back(std::move(t));
    }
    // Empty text still yields this one token.
    Token end;
    end.type = Tok::kEnd;
    end.offset = n_;
    end.line = line_;
    end.column = static_cast<int>(n_ - line_start_) + 1;
    out.push_back(end);
    return out;
  }

 private:
  // Returns the error instead of throwing, so call sites read as a throw. Cutting the excerpt at
  // 30 bytes can split a character, which valid_utf8() repairs.
  ArangoError fail(const std::string& what, size_t at) const {
    int col = static_cast<int>(at - line_start_) + 1;
    return make_error(1501, "AQL: syntax error, " + what + " near '" + valid_utf8(text_.substr(at, 30)) +
                                "' at position " + std::to_string(line_) + ":" + std::to_string(col) +
                                " (while parsing)");
  }

  // Skips white space and comments; false at the end of the text.
  bool skip_blanks() {
    while (i_ < n_) {
      unsigned char c = text_[i_];
      if (c == '\n') {
        ++line_;
        line_start_ = ++i_;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++i_;
      } else if (c == '/' && i_ + 1 < n_ && text_[i_ + 1] == '/') {
        while (i_ < n_ && text_[i_] != '\n') ++i_;
      } else if (c == '/' && i_ + 1 < n_ && text_[i_ + 1] == '*') {
        size_t end = text_.find("*/", i_ + 2);
        if (end == std::string::npos) throw fail("unterminated comment", i_);
        for (size_t k = i_; k < end; ++k)
          if (text_[k] == '\n') ++line_, line_start_ = k + 1;
        i_ = end + 2;
      } else {
        return true;
      }
    }
    return false;
  }

  void digits() {
    while (i_ < n_ && isdigit(static_cast<unsigned char>(text_[i_]))) ++i_;
  }

  void identifier(Token& t) {
    size_t s = i_;
    while (i_ < n_ && ident_char(text_[i_])) ++i_;
    t.type = Tok::kIdent;
    t.text = text_.substr(s, i_ - s);
  }

  void number(Token& t) {
    size_t s = i_;
    digits();
    // A dot belongs to the number only if a digit follows, so "1..3" reads as 1, kRange, 3.
    if (i_ + 1 < n_ && text_[i_] == '.' && isdigit(static_cast<unsigned char>(text_[i_ + 1]))) {
      ++i_;
      digits();
    }
    if (i_ < n_ && (text_[i_] == 'e' || text_[i_] == 'E')) {
      // Looks ahead with k and moves i_ only once a digit is found: "2e" gives the number 2 and
      // the identifier e.
      size_t k = i_ + 1;
      if (k < n_ && (text_[k] == '+' || text_[k] == '-')) ++k;
      if (k < n_ && isdigit(static_cast<unsigned char>(text_[k]))) {
        i_ = k;
        digits();
      }
    }
    t.type = Tok::kNumber;
    t.text = text_.substr(s, i_ - s);
  }

  // After "\u": four hex digits, and a second escape completing a
  // surrogate pair; a lone surrogate becomes U+FFFD.
  void unicode_escape(std::string& out) {
    uint32_t cp = 0;
    int k = 0;
    for (; k < 4 && i_ < n_ && isxdigit(static_cast<unsigned char>(text_[i_])); ++k, ++i_)
      cp = cp * 16 + hex_digit(text_[i_]);
    if (k != 4) throw fail("invalid unicode escape", i_);
    // The bound i_ + 5 < n_ guarantees that all six characters of the second escape exist.
    if (cp >= 0xD800 && cp <= 0xDBFF && i_ + 5 < n_ && text_[i_] == '\\' && text_[i_ + 1] == 'u') {
      uint32_t lo = 0;
      bool ok = true;
      for (int m = 0; m < 4 && ok; ++m) {
        unsigned char h = text_[i_ + 2 + m];
        ok = isxdigit(h);
        if (ok) lo = lo * 16 + hex_digit(h);
      }
      if (ok && lo >= 0xDC00 && lo <= 0xDFFF) {
        // Example: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. If the second half
        // does not fit, i_ stays put and quoted() reads that escape on its own.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        i_ += 6;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    append_utf8(out, cp);
  }

  // A string in quotes or an identifier in backticks, escapes resolved.
  void quoted(Token& t) {
    char quote = text_[i_++];
    std::string s;
    bool closed = false;
    while (i_ < n_) {
      char d = text_[i_];
      if (d == quote) {
        closed = true;
        ++i_;
        break;
      }
      if (d == '\n') ++line_, line_start_ = i_ + 1;
      // A backslash that is the last character of the text is kept as it is; the loop then ends
      // with the string unclosed.
      if (d != '\\' || i_ + 1 >= n_) {
        s += d;
        ++i_;
        continue;
      }
      char e = text_[i_ + 1];
      i_ += 2;
      switch (e) {
        case 'n': s += '\n'; break;
        case 't': s += '\t'; break;
        case 'r': s += '\r'; break;
        case 'b': s += '\b'; break;
        case 'f': s += '\f'; break;
        case 'u': unicode_escape(s); break;
        // An unknown escape yields the character itself, which also covers escaped quotes and
        // backslashes.
        default: s += e; break;
      }
    }
    if (!closed) throw fail("unterminated string", t.offset);
    t.type = quote == '`' ? Tok::kQuotedIdent : Tok::kString;
    t.text = valid_utf8(s);
  }

  void bind_parameter(Token& t) {
    // The name is stored without its @ signs: "@@c" gives kCollectionBind with text "c". It may
    // start with a digit, since ident_char() tests every position.
    size_t s = ++i_;
    bool collection = false;
    if (i_ < n_ && text_[i_] == '@') {
      collection = true;
      s = ++i_;
    }
    while (i_ < n_ && ident_char(text_[i_])) ++i_;
    if (i_ == s) throw fail("invalid bind parameter", t.offset);
    t.type = collection ? Tok::kCollectionBind : Tok::kBind;
    t.text = text_.substr(s, i_ - s);
  }

  void punctuation(Token& t) {
    // Pairs are tried before single characters; otherwise "<=" would split into kLt and kAssign.
    static constexpr struct {
      char a, b;
      Tok type;
    } kPairs[] = {{'=', '=', Tok::kEq},  {'!', '=', Tok::kNe},    {'<', '=', Tok::kLe},
                  {'>', '=', Tok::kGe},  {'&', '&', Tok::kAnd},   {'|', '|', Tok::kOr},
                  {'=', '~', Tok::kRegex}, {'!', '~', Tok::kNotRegex}, {'.', '.', Tok::kRange},
                  {':', ':', Tok::kScope}};
    // The position in this string is the index into kSingleTypes, so both lists must keep the same
    // order and length.
    static constexpr std::string_view kSingles = "()[]{},.:?<>=!+-*/%";
    static constexpr Tok kSingleTypes[] = {
        Tok::kLParen, Tok::kRParen, Tok::kLBracket, Tok::kRBracket, Tok::kLBrace, Tok::kRBrace,
        Tok::kComma,  Tok::kDot,    Tok::kColon,    Tok::kQuestion, Tok::kLt,     Tok::kGt,
        Tok::kAssign, Tok::kNot,    Tok::kPlus,     Tok::kMinus,    Tok::kStar,   Tok::kSlash,
        Tok::kPercent};
    char c = text_[i_];
    size_t len = 0;
    for (const auto& p : kPairs)
      if (c == p.a && i_ + 1 < n_ && text_[i_ + 1] == p.b) {
        t.type = p.type;
        len = 2;
        break;
      }
    if (len == 0) {
      size_t at = kSingles.find(c);
      // A lone '&', '|' or '~' also ends here, as these exist only in pairs.
      if (at == std::string_view::npos) throw fail("unexpected character", i_);
      t.type = kSingleTypes[at];
      len = 1;
    }
    t.text = text_.substr(i_, len);
    i_ += len;
  }

  // Held by reference, so the text must outlive the lexer; tokenize() ensures this by finishing
  // within one expression.
  const std::string& text_;
  size_t i_ = 0, n_;
  int line_ = 1;
  size_t line_start_ = 0;
};

}  // namespace

std::vector<Token> tokenize(const std::string& text) { return Lexer(text).run(); }

}  // namespace graphdb::aql
