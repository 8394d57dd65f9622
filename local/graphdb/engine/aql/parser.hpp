// Recursive-descent parser of AQL statements (internal): statements in
// parser.cpp, expressions in expression_parser.cpp.
#pragma once

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "../memory_account.hpp"
#include "../value.hpp"
#include "ast.hpp"
#include "functions.hpp"
#include "lexer.hpp"

namespace graphdb::aql {

constexpr int kMaxDepth = 1000;   // nested parse calls
constexpr int kMaxHeight = 1000;  // expression tree height
// Tokens of one statement. A value built by a statement nests at most one
// level per token deeper than its inputs, so this also bounds how deep the
// values of a statement can become.
constexpr size_t kMaxTokens = 50'000;

std::string upper(std::string s);
const std::unordered_set<std::string>& reserved();
bool starts_operation(const std::string& upper_word);
ExprPtr make(ExprKind k);
ExprPtr make_value(Json v);

// Serves one statement: the constructor reads all tokens and run() builds the program from them.
// Methods look at the current token through peek() and advance through next(); text and binds are
// held by reference and must outlive the parser.
class Parser {
 public:
  // With check_binds false, bind parameters need no values (a syntax check).
  // With `owner` (holding `binds`), bound values are shared, not copied.
  Parser(const std::string& text, const Json& binds, bool check_binds = true,
         std::shared_ptr<const Json> owner = nullptr)
      : text_(text), binds_(binds), owner_(std::move(owner)), check_binds_(check_binds) {
    tokens_ = tokenize(text);
    if (tokens_.size() > kMaxTokens)
      throw make_error(err::kQueryTooMuchNesting, "AQL: too much nesting or too many objects (while parsing)");
  }

  std::shared_ptr<Program> run() {
    program_ = std::make_shared<Program>();
    // A single token is just kEnd, so the text was empty or held only blanks and comments.
    if (tokens_.size() == 1) throw make_error(err::kQueryEmpty, "AQL: query is empty (while parsing)");
    // The outermost scope has to exist before parsing, because declare() writes to levels_.back().
    levels_.emplace_back();
    program_->root = parse_query(false);
    if (peek().type != Tok::kEnd) unexpected();
    program_->bind_names.assign(used_.begin(), used_.end());
    std::sort(program_->bind_names.begin(), program_->bind_names.end());
    // Set before the early return, so a program from a syntax check also knows how many slots its
    // rows need.
    program_->slot_count = next_slot_;
    if (!check_binds_) return program_;
    // Reported only after the whole text has parsed, so a syntax error takes precedence over a
    // missing value.
    if (!missing_.empty())
      throw make_error(err::kQueryBindMissing,
                       "AQL: no value specified for declared bind parameter '" + missing_ + "' (while parsing)");
    // A value that the query does not use is an error as well. Collection binds are compared with
    // their @, so "@@c" in the text uses the key "@c".
    for (auto it = binds_.begin(); it != binds_.end(); ++it)
      if (!used_.count(it.key()))
        throw make_error(err::kQueryBindUndeclared,
                         "AQL: bind parameter '" + it.key() + "' was not declared in the query (while parsing)");
    program_->slot_count = next_slot_;
    return program_;
  }

 private:
  // One scope: names and their slots in order of declaration. COLLECT cuts this list back, so the
  // order matters.
  struct Level {
    std::vector<std::pair<std::string, int>> vars;
    size_t first_for = std::string::npos;  // index in vars where the first FOR began
  };

  // ---- tokens ----
  const Token& peek(size_t ahead = 0) const {
    // Clamped to the last token, so looking past the end yields kEnd and callers need no bounds
    // check.
    size_t i = std::min(pos_ + ahead, tokens_.size() - 1);
    return tokens_[i];
  }
  const Token& next() {
    const Token& t = peek();
    // The position stops at kEnd. The returned reference stays valid because the token vector does
    // not change during parsing.
    if (pos_ < tokens_.size() - 1) ++pos_;
    return t;
  }
  bool is_kw(const char* kw, size_t ahead = 0) const {
    const Token& t = peek(ahead);
    // Only unquoted identifiers count, so a keyword in backticks is a plain name. kw must be given
    // in upper case.
    return t.type == Tok::kIdent && upper(t.text) == kw;
  }
  bool accept_kw(const char* kw) {
    if (!is_kw(kw)) return false;
    next();
    return true;
  }
  void expect_kw(const char* kw) {
    if (!accept_kw(kw)) unexpected();
  }
  // On a mismatch nothing is consumed, so callers can try alternatives in turn; expect() throws
  // instead.
  bool accept(Tok t) {
    if (peek().type != t) return false;
    next();
    return true;
  }
  void expect(Tok t) {
    if (!accept(t)) unexpected();
  }
  [[noreturn]] void unexpected() {
    const Token& t = peek();
    std::string what = t.type == Tok::kEnd ? "unexpected end of query" : "unexpected '" + t.text + "'";
    if (t.type == Tok::kString) what = "unexpected quoted string";
    if (t.type == Tok::kNumber) what = "unexpected number";
    // For kEnd the offset equals the text size, which substr() accepts and answers with an empty
    // string.
    std::string near = text_.substr(std::min(t.offset, text_.size()), 30);
    Json n = near;  // keep the message valid UTF-8
    // The JSON form escapes control characters and quotes; substr() then strips the surrounding
    // quotes.
    throw make_error(err::kQueryParse, "AQL: syntax error, " + what + " near '" +
                                           dump_compact(n).substr(1, dump_compact(n).size() - 2) +
                                           "' at position " + std::to_string(t.line) + ":" +
                                           std::to_string(t.column) + " (while parsing)");
  }

  // Counts nesting for as long as it lives, so the count also drops when an exception unwinds.
  // Level 1000 still passes and level 1001 throws.
  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& parser) : p(parser) {
      if (++p.depth_ > kMaxDepth) p.unexpected();
    }
    ~DepthGuard() { --p.depth_; }
  };

  // ---- variables ----
  int lookup(const std::string& name) const {
    for (auto l = levels_.rbegin(); l != levels_.rend(); ++l)
      for (auto v = l->vars.rbegin(); v != l->vars.rend(); ++v)
        if (v->first == name) return v->second;
    return -1;
  }
  // Without shadow, a name visible in any enclosing scope is an error. With it, only an entry of
  // the current level is replaced, and outer ones are merely hidden.
  int declare(const std::string& name, bool shadow = false) {
    if (shadow) {
      auto& vars = levels_.back().vars;
      std::erase_if(vars, [&](const auto& v) { return v.first == name; });
    } else if (lookup(name) >= 0) {
      throw make_error(err::kQueryVariableRedeclared,
                       "AQL: variable '" + name + "' is assigned multiple times (while parsing)");
    }
    // Slots are not reused when a scope ends, so variables of a subquery cannot overwrite those
    // around it.
    int slot = next_slot_++;
    levels_.back().vars.emplace_back(name, slot);
    return slot;
  }
  std::string variable_name() {
    const Token& t = peek();
    // Backticks bypass the reserved word check, so `FILTER` can name a variable.
    if (t.type == Tok::kQuotedIdent) return next().text;
    if (t.type != Tok::kIdent || reserved().count(upper(t.text))) unexpected();
    return next().text;
  }

  // ---- bind parameters ----
  Val bind_value(const std::string& name) {
    // Noted before the lookup, so the name appears in bind_names even without a value. A missing
    // value becomes null, which lets parsing go on until run() reports it.
    used_.insert(name);
    if (!binds_.is_object()) throw make_error(err::kQueryBindParametersInvalid, "AQL: invalid structure of bind parameters (while parsing)");
    auto it = binds_.find(name);
    if (it == binds_.end()) {
      if (missing_.empty()) missing_ = name;
      return std::make_shared<const Json>();
    }
    // Points into the bind object and shares its ownership, so a large bound value is not copied.
    if (owner_) return Val(owner_, &*it);
    return make_freeing_shared<const Json>(*it);
  }
  std::string collection_bind(const std::string& name) {
    // "@@c" arrives here as "c" and is looked up under "@c". Without a value the result is an
    // empty name.
    Val v = bind_value("@" + name);
    if (binds_.contains("@" + name) && (!v->is_string() || v->get<std::string>().empty()))
      throw make_error(err::kQueryBindType,
                       "AQL: bind parameter '@" + name + "' has an invalid value or type (while parsing)");
    return v->is_string() ? v->get<std::string>() : std::string();
  }
  std::string collection_name() {
    const Token& t = peek();
    std::string name;
    if (t.type == Tok::kCollectionBind) {
      name = collection_bind(next().text);
    } else if (t.type == Tok::kQuotedIdent || t.type == Tok::kString) {
      name = next().text;
    } else if (t.type == Tok::kIdent && !reserved().count(upper(t.text))) {
      name = next().text;
    } else {
      unexpected();
    }
    // An empty name comes from a collection bind without a value, as in a syntax check, and is not
    // recorded as a collection.
    if (!name.empty()) program_->collections.insert(name);
    return name;
  }

  // ---- statements (parser.cpp) ----
  // ---- statements ----
  Query parse_query(bool subquery);
  // A FOR over a collection evaluates the FILTERs that follow it directly
  // per document, which also lets it pick an index.
  static void fold_filters(Query& q);
  // The statement methods are called with their keyword as the current token and consume it.
  // parse_options() differs: it returns at once if OPTIONS does not follow.
  void parse_for(Query& q);
  void parse_let(Query& q);
  void parse_sort(Query& q);
  void parse_limit(Query& q);
  void parse_collect(Query& q);
  void parse_options(Node& n);
  void parse_modification(Query& q, const std::string& kw);

  // ---- expressions (expression_parser.cpp) ----
  // ---- expressions ----
  ExprPtr parse_expr(bool no_in = false);
  // Left-associative chains (a + b + c ..., a.b.c ...) are built in loops,
  // not recursion: bound their height here.
  ExprPtr bounded(ExprPtr e);
  ExprPtr binary(Op op, ExprPtr a, ExprPtr b);
  ExprPtr ternary();
  ExprPtr logical_or();
  ExprPtr logical_and();
  // Comparison operator at the current token (for array quantifiers), or kNone.
  Op comparison_at(size_t ahead) const;
  ExprPtr equality();
  ExprPtr in_level();
  ExprPtr relational();
  ExprPtr range();
  ExprPtr additive();
  ExprPtr multiplicative();
  ExprPtr unary();
  std::string attribute_name();
  ExprPtr postfix(ExprPtr base);
  ExprPtr subquery();
  ExprPtr identifier(const std::string& name);
  ExprPtr call(std::string name);
  ExprPtr primary();
  ExprPtr object();

  const std::string& text_;
  const Json& binds_;
  // Empty when the caller gave no owner; bind_value() then copies values instead of sharing them.
  std::shared_ptr<const Json> owner_;
  std::vector<Token> tokens_;
  size_t pos_ = 0;
  int depth_ = 0;
  // One counter for all levels and subqueries, so slots run from 0 to slot_count - 1.
  int next_slot_ = 0;
  bool no_in_ = false;
  std::vector<Level> levels_;
  std::unordered_set<std::string> used_;
  // Holds the first bind name found without a value; later ones do not replace it.
  std::string missing_;
  bool check_binds_;
  std::shared_ptr<Program> program_;
};

}  // namespace graphdb::aql
