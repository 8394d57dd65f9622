#include "lexer.hpp"

#include "../error.hpp"

namespace graphdb::aql {

namespace {

bool ident_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }
bool ident_char(unsigned char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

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
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      uint32_t cp = c & (0xFF >> (len + 1));
      for (int k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
      static const uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= min_cp[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::vector<Token> tokenize(const std::string& text) {
  std::vector<Token> out;
  size_t i = 0, n = text.size();
  int line = 1;
  size_t line_start = 0;
  auto fail = [&](const std::string& what, size_t at) -> ArangoError {
    int col = static_cast<int>(at - line_start) + 1;
    return make_error(1501, "AQL: syntax error, " + what + " near '" + valid_utf8(text.substr(at, 30)) +
                                "' at position " + std::to_string(line) + ":" + std::to_string(col) +
                                " (while parsing)");
  };
  while (i < n) {
    unsigned char c = text[i];
    if (c == '\n') {
      ++line;
      line_start = ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      size_t end = text.find("*/", i + 2);
      if (end == std::string::npos) throw fail("unterminated comment", i);
      for (size_t k = i; k < end; ++k)
        if (text[k] == '\n') ++line, line_start = k + 1;
      i = end + 2;
      continue;
    }
    Token t;
    t.offset = i;
    t.line = line;
    t.column = static_cast<int>(i - line_start) + 1;
    if (ident_start(c)) {
      size_t s = i;
      while (i < n && ident_char(text[i])) ++i;
      t.type = Tok::kIdent;
      t.text = text.substr(s, i - s);
    } else if (c >= '0' && c <= '9') {
      size_t s = i;
      while (i < n && isdigit(static_cast<unsigned char>(text[i]))) ++i;
      if (i + 1 < n && text[i] == '.' && isdigit(static_cast<unsigned char>(text[i + 1]))) {
        ++i;
        while (i < n && isdigit(static_cast<unsigned char>(text[i]))) ++i;
      }
      if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        size_t k = i + 1;
        if (k < n && (text[k] == '+' || text[k] == '-')) ++k;
        if (k < n && isdigit(static_cast<unsigned char>(text[k]))) {
          i = k;
          while (i < n && isdigit(static_cast<unsigned char>(text[i]))) ++i;
        }
      }
      t.type = Tok::kNumber;
      t.text = text.substr(s, i - s);
    } else if (c == '"' || c == '\'' || c == '`') {
      char quote = c;
      ++i;
      std::string s;
      bool closed = false;
      while (i < n) {
        char d = text[i];
        if (d == quote) {
          closed = true;
          ++i;
          break;
        }
        if (d == '\n') ++line, line_start = i + 1;
        if (d == '\\' && i + 1 < n) {
          char e = text[i + 1];
          i += 2;
          switch (e) {
            case 'n': s += '\n'; break;
            case 't': s += '\t'; break;
            case 'r': s += '\r'; break;
            case 'b': s += '\b'; break;
            case 'f': s += '\f'; break;
            case 'u': {
              uint32_t cp = 0;
              int k = 0;
              for (; k < 4 && i < n && isxdigit(static_cast<unsigned char>(text[i])); ++k, ++i)
                cp = cp * 16 + (isdigit(static_cast<unsigned char>(text[i])) ? text[i] - '0' : (tolower(text[i]) - 'a' + 10));
              if (k != 4) throw fail("invalid unicode escape", i);
              if (cp >= 0xD800 && cp <= 0xDBFF && i + 5 < n && text[i] == '\\' && text[i + 1] == 'u') {
                uint32_t lo = 0;
                bool ok = true;
                for (int m = 0; m < 4; ++m) {
                  unsigned char h = text[i + 2 + m];
                  if (!isxdigit(h)) { ok = false; break; }
                  lo = lo * 16 + (isdigit(h) ? h - '0' : (tolower(h) - 'a' + 10));
                }
                if (ok && lo >= 0xDC00 && lo <= 0xDFFF) {
                  cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                  i += 6;
                }
              }
              if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
              append_utf8(s, cp);
              break;
            }
            default: s += e; break;
          }
          continue;
        }
        s += d;
        ++i;
      }
      if (!closed) throw fail("unterminated string", t.offset);
      t.type = quote == '`' ? Tok::kQuotedIdent : Tok::kString;
      t.text = valid_utf8(s);
    } else if (c == '@') {
      size_t s = ++i;
      bool collection = false;
      if (i < n && text[i] == '@') {
        collection = true;
        s = ++i;
      }
      while (i < n && ident_char(text[i])) ++i;
      if (i == s) throw fail("invalid bind parameter", t.offset);
      t.type = collection ? Tok::kCollectionBind : Tok::kBind;
      t.text = text.substr(s, i - s);
    } else {
      auto two = [&](char a, char b) { return c == static_cast<unsigned char>(a) && i + 1 < n && text[i + 1] == b; };
      size_t len = 2;
      if (two('=', '=')) t.type = Tok::kEq;
      else if (two('!', '=')) t.type = Tok::kNe;
      else if (two('<', '=')) t.type = Tok::kLe;
      else if (two('>', '=')) t.type = Tok::kGe;
      else if (two('&', '&')) t.type = Tok::kAnd;
      else if (two('|', '|')) t.type = Tok::kOr;
      else if (two('=', '~')) t.type = Tok::kRegex;
      else if (two('!', '~')) t.type = Tok::kNotRegex;
      else if (two('.', '.')) t.type = Tok::kRange;
      else if (two(':', ':')) t.type = Tok::kScope;
      else {
        len = 1;
        switch (c) {
          case '(': t.type = Tok::kLParen; break;
          case ')': t.type = Tok::kRParen; break;
          case '[': t.type = Tok::kLBracket; break;
          case ']': t.type = Tok::kRBracket; break;
          case '{': t.type = Tok::kLBrace; break;
          case '}': t.type = Tok::kRBrace; break;
          case ',': t.type = Tok::kComma; break;
          case '.': t.type = Tok::kDot; break;
          case ':': t.type = Tok::kColon; break;
          case '?': t.type = Tok::kQuestion; break;
          case '<': t.type = Tok::kLt; break;
          case '>': t.type = Tok::kGt; break;
          case '=': t.type = Tok::kAssign; break;
          case '!': t.type = Tok::kNot; break;
          case '+': t.type = Tok::kPlus; break;
          case '-': t.type = Tok::kMinus; break;
          case '*': t.type = Tok::kStar; break;
          case '/': t.type = Tok::kSlash; break;
          case '%': t.type = Tok::kPercent; break;
          default: throw fail("unexpected character", i);
        }
      }
      t.text = text.substr(i, len);
      i += len;
    }
    out.push_back(std::move(t));
  }
  Token end;
  end.type = Tok::kEnd;
  end.offset = n;
  end.line = line;
  end.column = static_cast<int>(n - line_start) + 1;
  out.push_back(end);
  return out;
}

}  // namespace graphdb::aql
