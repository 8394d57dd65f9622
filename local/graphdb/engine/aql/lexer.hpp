// Tokens of AQL text.
#pragma once

#include <string>
#include <vector>

namespace graphdb::aql {

enum class Tok {
  kEnd, kIdent, kQuotedIdent, kString, kNumber, kBind, kCollectionBind,
  kLParen, kRParen, kLBracket, kRBracket, kLBrace, kRBrace,
  kComma, kDot, kRange, kColon, kScope, kQuestion,
  kEq, kNe, kLt, kLe, kGt, kGe, kAssign, kNot, kAnd, kOr,
  kPlus, kMinus, kStar, kSlash, kPercent, kRegex, kNotRegex,
};

struct Token {
  Tok type = Tok::kEnd;
  std::string text;  // identifier, string contents, number text, bind name
  size_t offset = 0;
  int line = 1, column = 1;
};

// Throws ArangoError 1501 on a malformed token.
std::vector<Token> tokenize(const std::string& text);

}  // namespace graphdb::aql
