// Recursive-descent parser of AQL statements.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "../value.hpp"
#include "aql.hpp"
#include "ast.hpp"
#include "functions.hpp"
#include "lexer.hpp"

namespace graphdb::aql {

namespace {

constexpr int kMaxDepth = 300;

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const std::unordered_set<std::string>& reserved() {
  static const std::unordered_set<std::string> words = {
      "AGGREGATE", "ALL", "AND", "ANY", "ASC", "COLLECT", "DESC", "DISTINCT", "FALSE", "FILTER",
      "FOR", "GRAPH", "IN", "INBOUND", "INSERT", "INTO", "LET", "LIKE", "LIMIT", "NONE", "NOT",
      "NULL", "OR", "OUTBOUND", "REMOVE", "REPLACE", "RETURN", "SORT", "TRUE", "UPDATE", "UPSERT",
      "WITH", "WINDOW", "SHORTEST_PATH", "K_SHORTEST_PATHS", "K_PATHS", "ALL_SHORTEST_PATHS"};
  return words;
}

bool starts_operation(const std::string& u) {
  return u == "FOR" || u == "LET" || u == "RETURN" || u == "INSERT" || u == "UPDATE" ||
         u == "REPLACE" || u == "REMOVE" || u == "UPSERT" || u == "FILTER" || u == "SORT" ||
         u == "LIMIT" || u == "COLLECT";
}

ExprPtr make(ExprKind k) {
  auto e = std::make_unique<Expr>();
  e->kind = k;
  return e;
}

ExprPtr make_value(Json v) {
  auto e = make(ExprKind::kValue);
  e->value = std::make_shared<const Json>(std::move(v));
  return e;
}

class Parser {
 public:
  Parser(const std::string& text, const Json& binds) : text_(text), binds_(binds) {
    tokens_ = tokenize(text);
  }

  std::shared_ptr<Program> run() {
    program_ = std::make_shared<Program>();
    if (tokens_.size() == 1) throw make_error(err::kQueryEmpty, "AQL: query is empty (while parsing)");
    levels_.emplace_back();
    program_->root = parse_query(false);
    if (peek().type != Tok::kEnd) unexpected();
    if (!missing_.empty())
      throw make_error(err::kQueryBindMissing,
                       "AQL: no value specified for declared bind parameter '" + missing_ + "' (while parsing)");
    for (auto it = binds_.begin(); it != binds_.end(); ++it)
      if (!used_.count(it.key()))
        throw make_error(err::kQueryBindUndeclared,
                         "AQL: bind parameter '" + it.key() + "' was not declared in the query (while parsing)");
    program_->slot_count = next_slot_;
    return program_;
  }

 private:
  struct Level {
    std::vector<std::pair<std::string, int>> vars;
    size_t first_for = std::string::npos;  // index in vars where the first FOR began
  };

  // ---- tokens ----
  const Token& peek(size_t ahead = 0) const {
    size_t i = std::min(pos_ + ahead, tokens_.size() - 1);
    return tokens_[i];
  }
  const Token& next() {
    const Token& t = peek();
    if (pos_ < tokens_.size() - 1) ++pos_;
    return t;
  }
  bool is_kw(const char* kw, size_t ahead = 0) const {
    const Token& t = peek(ahead);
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
    std::string near = text_.substr(std::min(t.offset, text_.size()), 30);
    Json n = near;  // keep the message valid UTF-8
    throw make_error(err::kQueryParse, "AQL: syntax error, " + what + " near '" +
                                           dump_compact(n).substr(1, dump_compact(n).size() - 2) +
                                           "' at position " + std::to_string(t.line) + ":" +
                                           std::to_string(t.column) + " (while parsing)");
  }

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
  int declare(const std::string& name, bool shadow = false) {
    if (shadow) {
      auto& vars = levels_.back().vars;
      std::erase_if(vars, [&](const auto& v) { return v.first == name; });
    } else if (lookup(name) >= 0) {
      throw make_error(err::kQueryVariableRedeclared,
                       "AQL: variable '" + name + "' is assigned multiple times (while parsing)");
    }
    int slot = next_slot_++;
    levels_.back().vars.emplace_back(name, slot);
    return slot;
  }
  std::string variable_name() {
    const Token& t = peek();
    if (t.type == Tok::kQuotedIdent) return next().text;
    if (t.type != Tok::kIdent || reserved().count(upper(t.text))) unexpected();
    return next().text;
  }

  // ---- bind parameters ----
  Val bind_value(const std::string& name) {
    used_.insert(name);
    if (!binds_.is_object()) throw make_error(err::kQueryBindParametersInvalid, "AQL: invalid structure of bind parameters (while parsing)");
    auto it = binds_.find(name);
    if (it == binds_.end()) {
      if (missing_.empty()) missing_ = name;
      return std::make_shared<const Json>();
    }
    return std::make_shared<const Json>(*it);
  }
  std::string collection_bind(const std::string& name) {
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
    if (!name.empty()) program_->collections.insert(name);
    return name;
  }

  // ---- statements ----
  Query parse_query(bool subquery) {
    DepthGuard guard(*this);
    Query q;
    bool done = false;
    while (!done) {
      const Token& t = peek();
      if (t.type != Tok::kIdent) break;
      std::string kw = upper(t.text);
      if (kw == "FOR") parse_for(q);
      else if (kw == "LET") parse_let(q);
      else if (kw == "FILTER") {
        next();
        Node n{NodeKind::kFilter};
        n.expr = parse_expr();
        q.nodes.push_back(std::move(n));
      } else if (kw == "SORT") parse_sort(q);
      else if (kw == "LIMIT") parse_limit(q);
      else if (kw == "COLLECT") parse_collect(q);
      else if (kw == "RETURN") {
        next();
        Node n{NodeKind::kReturn};
        n.distinct = accept_kw("DISTINCT");
        n.expr = parse_expr();
        q.nodes.push_back(std::move(n));
        done = true;
      } else if (kw == "INSERT" || kw == "UPDATE" || kw == "REPLACE" || kw == "REMOVE" || kw == "UPSERT") {
        parse_modification(q, kw);
      } else {
        break;
      }
    }
    if (q.nodes.empty()) unexpected();
    NodeKind last = q.nodes.back().kind;
    bool terminal = last == NodeKind::kReturn || last == NodeKind::kInsert || last == NodeKind::kUpdate ||
                    last == NodeKind::kReplace || last == NodeKind::kRemove || last == NodeKind::kUpsert;
    if (!terminal) unexpected();
    if (!subquery && peek().type != Tok::kEnd) unexpected();
    fold_filters(q);
    return q;
  }

  // A FOR over a collection evaluates the FILTERs that follow it directly
  // per document, which also lets it pick an index.
  static void fold_filters(Query& q) {
    for (size_t i = 0; i < q.nodes.size(); ++i) {
      if (q.nodes[i].kind != NodeKind::kFor || q.nodes[i].collection.empty()) continue;
      for (size_t j = i + 1; j < q.nodes.size() && q.nodes[j].kind == NodeKind::kFilter; ++j) {
        q.nodes[i].filters.push_back(q.nodes[j].expr.get());
        q.nodes[j].consumed = true;
      }
    }
  }

  void parse_for(Query& q) {
    next();
    std::string var = variable_name();
    expect_kw("IN");
    Node n{NodeKind::kFor};
    ExprPtr source = parse_expr();
    if (source->kind == ExprKind::kCollection) {
      n.collection = source->name;
    } else {
      n.expr = std::move(source);
    }
    if (accept_kw("OPTIONS")) parse_expr();
    auto& level = levels_.back();
    if (level.first_for == std::string::npos) level.first_for = level.vars.size();
    n.slot = declare(var);
    q.nodes.push_back(std::move(n));
  }

  void parse_let(Query& q) {
    next();
    std::string var = variable_name();
    expect(Tok::kAssign);
    Node n{NodeKind::kLet};
    n.expr = parse_expr();
    n.slot = declare(var);
    q.nodes.push_back(std::move(n));
  }

  void parse_sort(Query& q) {
    next();
    Node n{NodeKind::kSort};
    do {
      SortKey k;
      k.expr = parse_expr();
      if (accept_kw("DESC")) k.ascending = false;
      else accept_kw("ASC");
      n.sort.push_back(std::move(k));
    } while (accept(Tok::kComma));
    q.nodes.push_back(std::move(n));
  }

  void parse_limit(Query& q) {
    next();
    Node n{NodeKind::kLimit};
    ExprPtr first = parse_expr();
    if (accept(Tok::kComma)) {
      n.offset = std::move(first);
      n.count = parse_expr();
    } else {
      n.count = std::move(first);
    }
    q.nodes.push_back(std::move(n));
  }

  void parse_collect(Query& q) {
    next();
    Node n{NodeKind::kCollect};
    std::vector<std::pair<std::string, ExprPtr>> groups;
    std::vector<std::tuple<std::string, const Function*, ExprPtr>> aggregates;
    auto collect_assignment = [&]() {
      std::string name = variable_name();
      expect(Tok::kAssign);
      return std::make_pair(name, parse_expr());
    };
    bool with_count = is_kw("WITH") && is_kw("COUNT", 1);
    if (!with_count && !is_kw("AGGREGATE") && !is_kw("INTO")) {
      do groups.push_back(collect_assignment());
      while (accept(Tok::kComma));
    }
    if (accept_kw("AGGREGATE")) {
      do {
        std::string name = variable_name();
        expect(Tok::kAssign);
        if (peek().type != Tok::kIdent || peek(1).type != Tok::kLParen) unexpected();
        std::string fname = upper(next().text);
        static const std::unordered_set<std::string> allowed = {
            "MIN", "MAX", "SUM", "LENGTH", "COUNT", "AVERAGE", "AVG", "UNIQUE", "SORTED_UNIQUE",
            "COUNT_DISTINCT", "COUNT_UNIQUE", "PUSH"};
        if (!allowed.count(fname))
          throw make_error(1574, "AQL: invalid aggregate expression (while parsing)");
        std::string target = fname == "PUSH" ? "APPEND" : (fname == "COUNT" ? "LENGTH" : fname);
        if (fname == "COUNT_UNIQUE") target = "COUNT_DISTINCT";
        if (fname == "AVG") target = "AVERAGE";
        expect(Tok::kLParen);
        ExprPtr e = parse_expr();
        expect(Tok::kRParen);
        aggregates.emplace_back(name, find_function(target), std::move(e));
      } while (accept(Tok::kComma));
    }
    std::string into_name, count_name;
    ExprPtr into_expr;
    if (accept_kw("INTO")) {
      into_name = variable_name();
      if (accept(Tok::kAssign)) into_expr = parse_expr();
    } else if (is_kw("WITH")) {
      next();
      expect_kw("COUNT");
      expect_kw("INTO");
      count_name = variable_name();
    }
    if (accept_kw("KEEP")) {
      do variable_name();
      while (accept(Tok::kComma));
    }
    if (accept_kw("OPTIONS")) parse_expr();
    // Variables of this level introduced since its first FOR go out of scope.
    auto& level = levels_.back();
    size_t from = level.first_for == std::string::npos ? level.vars.size() : level.first_for;
    for (size_t i = from; i < level.vars.size(); ++i) n.into_vars.push_back(level.vars[i]);
    level.vars.resize(from);
    level.first_for = level.vars.size();
    for (auto& [name, e] : groups) n.groups.emplace_back(declare(name), std::move(e));
    for (auto& [name, fn, e] : aggregates) n.aggregates.push_back({declare(name), fn, std::move(e)});
    if (!into_name.empty()) n.into_slot = declare(into_name);
    n.into_expr = std::move(into_expr);
    if (!count_name.empty()) n.count_slot = declare(count_name);
    q.nodes.push_back(std::move(n));
  }

  void parse_options(Node& n) {
    if (!accept_kw("OPTIONS")) return;
    ExprPtr e = parse_expr();
    if (e->kind != ExprKind::kObject) unexpected();
    Json opts = Json::object();
    for (size_t i = 0; i + 1 < e->args.size(); i += 2) {
      if (e->args[i]->kind != ExprKind::kValue || e->args[i + 1]->kind != ExprKind::kValue)
        throw make_error(1575, "AQL: query options must be readable at query compile time (while parsing)");
      opts[e->args[i]->value->get<std::string>()] = *e->args[i + 1]->value;
    }
    n.options = std::move(opts);
  }

  void parse_modification(Query& q, const std::string& kw) {
    next();
    program_->writes = true;
    Node n{NodeKind::kInsert};
    if (kw == "INSERT") {
      n.expr = parse_expr(true);
      if (!accept_kw("INTO")) expect_kw("IN");
    } else if (kw == "UPDATE" || kw == "REPLACE") {
      n.kind = kw == "UPDATE" ? NodeKind::kUpdate : NodeKind::kReplace;
      n.expr = parse_expr(true);
      if (accept_kw("WITH")) n.with = parse_expr(true);
      if (!accept_kw("IN")) expect_kw("INTO");
    } else if (kw == "REMOVE") {
      n.kind = NodeKind::kRemove;
      n.expr = parse_expr(true);
      if (!accept_kw("IN")) expect_kw("INTO");
    } else {
      n.kind = NodeKind::kUpsert;
      n.expr = parse_expr();
      expect_kw("INSERT");
      n.with = parse_expr();
      if (accept_kw("REPLACE")) n.upsert_replace = true;
      else expect_kw("UPDATE");
      // OLD is the found document inside the update expression.
      levels_.emplace_back();
      n.old_slot = declare("OLD", true);
      n.update = parse_expr(true);
      levels_.pop_back();
      if (!accept_kw("IN")) expect_kw("INTO");
    }
    n.collection = collection_name();
    parse_options(n);
    if (n.kind == NodeKind::kUpsert) {
      auto& vars = levels_.back().vars;
      std::erase_if(vars, [](const auto& v) { return v.first == "OLD"; });
      vars.emplace_back("OLD", n.old_slot);
    } else if (n.kind != NodeKind::kInsert) {
      n.old_slot = declare("OLD", true);
    }
    if (n.kind != NodeKind::kRemove) n.new_slot = declare("NEW", true);
    q.nodes.push_back(std::move(n));
  }

  // ---- expressions ----
  ExprPtr parse_expr(bool no_in = false) {
    DepthGuard guard(*this);
    bool saved = no_in_;
    no_in_ = no_in;
    ExprPtr e = ternary();
    no_in_ = saved;
    return e;
  }

  ExprPtr binary(Op op, ExprPtr a, ExprPtr b) {
    auto e = make(ExprKind::kBinary);
    e->op = op;
    e->args.push_back(std::move(a));
    e->args.push_back(std::move(b));
    return e;
  }

  ExprPtr ternary() {
    ExprPtr cond = logical_or();
    if (!accept(Tok::kQuestion)) return cond;
    DepthGuard guard(*this);
    auto e = make(ExprKind::kTernary);
    e->args.push_back(std::move(cond));
    if (accept(Tok::kColon)) {
      e->args.push_back(nullptr);
      e->args.push_back(ternary());
      return e;
    }
    e->args.push_back(ternary());
    expect(Tok::kColon);
    e->args.push_back(ternary());
    return e;
  }

  ExprPtr logical_or() {
    ExprPtr left = logical_and();
    while (peek().type == Tok::kOr || is_kw("OR")) {
      next();
      left = binary(Op::kOr, std::move(left), logical_and());
    }
    return left;
  }

  ExprPtr logical_and() {
    ExprPtr left = equality();
    while (peek().type == Tok::kAnd || is_kw("AND")) {
      next();
      left = binary(Op::kAnd, std::move(left), equality());
    }
    return left;
  }

  // Comparison operator at the current token (for array quantifiers), or kNone.
  Op comparison_at(size_t ahead) const {
    switch (peek(ahead).type) {
      case Tok::kEq: return Op::kEq;
      case Tok::kNe: return Op::kNe;
      case Tok::kLt: return Op::kLt;
      case Tok::kLe: return Op::kLe;
      case Tok::kGt: return Op::kGt;
      case Tok::kGe: return Op::kGe;
      default: break;
    }
    if (is_kw("IN", ahead)) return Op::kIn;
    if (is_kw("NOT", ahead) && is_kw("IN", ahead + 1)) return Op::kNotIn;
    return Op::kNone;
  }

  ExprPtr equality() {
    ExprPtr left = in_level();
    while (true) {
      if ((is_kw("ANY") || is_kw("ALL") || is_kw("NONE")) && comparison_at(1) != Op::kNone) {
        std::string q = upper(next().text);
        Op op = comparison_at(0);
        next();
        if (op == Op::kNotIn) next();
        auto e = make(ExprKind::kQuantified);
        e->quantifier = q == "ANY" ? Quantifier::kAny : (q == "ALL" ? Quantifier::kAll : Quantifier::kNone);
        e->op = op;
        e->args.push_back(std::move(left));
        e->args.push_back(in_level());
        left = std::move(e);
        continue;
      }
      Op op = Op::kNone;
      if (peek().type == Tok::kEq) op = Op::kEq;
      else if (peek().type == Tok::kNe) op = Op::kNe;
      else if (peek().type == Tok::kRegex) op = Op::kRegex;
      else if (peek().type == Tok::kNotRegex) op = Op::kNotRegex;
      else if (is_kw("LIKE")) op = Op::kLike;
      else if (is_kw("NOT") && is_kw("LIKE", 1)) op = Op::kNotLike, next();
      if (op == Op::kNone) return left;
      next();
      left = binary(op, std::move(left), in_level());
    }
  }

  ExprPtr in_level() {
    ExprPtr left = relational();
    while (true) {
      if (!no_in_ && is_kw("IN")) {
        next();
        left = binary(Op::kIn, std::move(left), relational());
      } else if (is_kw("NOT") && is_kw("IN", 1)) {
        next();
        next();
        left = binary(Op::kNotIn, std::move(left), relational());
      } else {
        return left;
      }
    }
  }

  ExprPtr relational() {
    ExprPtr left = range();
    while (true) {
      Op op = Op::kNone;
      switch (peek().type) {
        case Tok::kLt: op = Op::kLt; break;
        case Tok::kLe: op = Op::kLe; break;
        case Tok::kGt: op = Op::kGt; break;
        case Tok::kGe: op = Op::kGe; break;
        default: return left;
      }
      next();
      left = binary(op, std::move(left), range());
    }
  }

  ExprPtr range() {
    ExprPtr left = additive();
    if (!accept(Tok::kRange)) return left;
    auto e = make(ExprKind::kRange);
    e->args.push_back(std::move(left));
    e->args.push_back(additive());
    return e;
  }

  ExprPtr additive() {
    ExprPtr left = multiplicative();
    while (peek().type == Tok::kPlus || peek().type == Tok::kMinus) {
      Op op = next().type == Tok::kPlus ? Op::kAdd : Op::kSub;
      left = binary(op, std::move(left), multiplicative());
    }
    return left;
  }

  ExprPtr multiplicative() {
    ExprPtr left = unary();
    while (peek().type == Tok::kStar || peek().type == Tok::kSlash || peek().type == Tok::kPercent) {
      Tok t = next().type;
      Op op = t == Tok::kStar ? Op::kMul : (t == Tok::kSlash ? Op::kDiv : Op::kMod);
      left = binary(op, std::move(left), unary());
    }
    return left;
  }

  ExprPtr unary() {
    DepthGuard guard(*this);
    Op op = Op::kNone;
    if (peek().type == Tok::kNot || is_kw("NOT")) op = Op::kNot;
    else if (peek().type == Tok::kMinus) op = Op::kNeg;
    else if (peek().type == Tok::kPlus) op = Op::kPos;
    if (op == Op::kNone) return postfix(primary());
    next();
    ExprPtr operand = unary();
    if (op == Op::kNeg && operand->kind == ExprKind::kValue && operand->value->is_number())
      return make_value(number_value(-operand->value->get<double>()));
    auto e = make(ExprKind::kUnary);
    e->op = op;
    e->args.push_back(std::move(operand));
    return e;
  }

  std::string attribute_name() {
    const Token& t = peek();
    if (t.type == Tok::kIdent || t.type == Tok::kQuotedIdent || t.type == Tok::kString) return next().text;
    if (t.type == Tok::kBind) {
      Val v = bind_value(next().text);
      if (!v->is_string()) return std::string();
      return v->get<std::string>();
    }
    unexpected();
  }

  ExprPtr postfix(ExprPtr base) {
    while (true) {
      if (accept(Tok::kDot)) {
        auto e = make(ExprKind::kAttribute);
        e->name = attribute_name();
        e->args.push_back(std::move(base));
        base = std::move(e);
      } else if (peek().type == Tok::kLBracket && peek(1).type == Tok::kStar && peek(2).type == Tok::kRBracket) {
        next(), next(), next();
        auto e = make(ExprKind::kExpansion);
        e->slot = next_slot_++;
        auto current = make(ExprKind::kVar);
        current->slot = e->slot;
        ExprPtr projection = postfix(std::move(current));
        e->args.push_back(std::move(base));
        e->args.push_back(std::move(projection));
        return e;
      } else if (accept(Tok::kLBracket)) {
        auto e = make(ExprKind::kIndex);
        e->args.push_back(std::move(base));
        e->args.push_back(parse_expr());
        expect(Tok::kRBracket);
        base = std::move(e);
      } else {
        return base;
      }
    }
  }

  ExprPtr subquery() {
    levels_.emplace_back();
    auto e = make(ExprKind::kSubquery);
    e->subquery = std::make_unique<Query>(parse_query(true));
    levels_.pop_back();
    return e;
  }

  ExprPtr identifier(const std::string& name) {
    int slot = lookup(name);
    if (slot >= 0) {
      auto e = make(ExprKind::kVar);
      e->slot = slot;
      return e;
    }
    auto e = make(ExprKind::kCollection);
    e->name = name;
    program_->collections.insert(name);
    return e;
  }

  ExprPtr call(std::string name) {
    while (accept(Tok::kScope)) name += "::" + attribute_name();
    std::string uname = upper(name);
    const Function* fn = find_function(uname);
    if (!fn)
      throw make_error(err::kQueryFunctionUnknown, "AQL: usage of unknown function '" + uname + "()' (while parsing)");
    expect(Tok::kLParen);
    auto e = make(ExprKind::kCall);
    e->fn = fn;
    e->name = uname;
    if (peek().type == Tok::kIdent && starts_operation(upper(peek().text))) {
      e->args.push_back(subquery());
    } else if (peek().type != Tok::kRParen) {
      do e->args.push_back(parse_expr());
      while (accept(Tok::kComma));
    }
    expect(Tok::kRParen);
    int n = static_cast<int>(e->args.size());
    if (n < fn->min_args || (fn->max_args >= 0 && n > fn->max_args))
      throw make_error(err::kQueryFunctionArgCount,
                       "AQL: invalid number of arguments for function '" + uname +
                           "()', expected number of arguments: minimum: " + std::to_string(fn->min_args) +
                           ", maximum: " + std::to_string(fn->max_args < 0 ? 65536 : fn->max_args) +
                           " (while parsing)");
    if (fn->reads_documents && n == 2 && e->args[0]->kind == ExprKind::kCollection)
      e->args[0] = make_value(Json(e->args[0]->name));
    return e;
  }

  ExprPtr primary() {
    DepthGuard guard(*this);
    const Token& t = peek();
    switch (t.type) {
      case Tok::kNumber: {
        std::string s = next().text;
        if (s.find_first_of(".eE") == std::string::npos) {
          int64_t v = 0;
          auto r = std::from_chars(s.data(), s.data() + s.size(), v);
          if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return make_value(Json(v));
        }
        double d = 0;
        std::from_chars(s.data(), s.data() + s.size(), d);
        return make_value(number_value(d));
      }
      case Tok::kString: return make_value(Json(next().text));
      case Tok::kBind: {
        auto e = make(ExprKind::kValue);
        e->value = bind_value(next().text);
        return e;
      }
      case Tok::kCollectionBind: {
        auto e = make(ExprKind::kCollection);
        e->name = collection_bind(next().text);
        program_->collections.insert(e->name);
        return e;
      }
      case Tok::kLBracket: {
        next();
        auto e = make(ExprKind::kArray);
        while (peek().type != Tok::kRBracket) {
          e->args.push_back(parse_expr());
          if (!accept(Tok::kComma)) break;
        }
        expect(Tok::kRBracket);
        return e;
      }
      case Tok::kLBrace: return object();
      case Tok::kLParen: {
        next();
        ExprPtr e;
        if (peek().type == Tok::kIdent && starts_operation(upper(peek().text))) e = subquery();
        else e = parse_expr();
        expect(Tok::kRParen);
        return e;
      }
      case Tok::kQuotedIdent: return identifier(next().text);
      case Tok::kIdent: {
        std::string u = upper(t.text);
        if (u == "NULL") return next(), make_value(Json());
        if (u == "TRUE") return next(), make_value(Json(true));
        if (u == "FALSE") return next(), make_value(Json(false));
        if (peek(1).type == Tok::kLParen || peek(1).type == Tok::kScope) {
          std::string name = next().text;
          return call(name);
        }
        if (reserved().count(u)) unexpected();
        return identifier(next().text);
      }
      default: unexpected();
    }
  }

  ExprPtr object() {
    expect(Tok::kLBrace);
    auto e = make(ExprKind::kObject);
    while (peek().type != Tok::kRBrace) {
      const Token& t = peek();
      ExprPtr key, value;
      if (t.type == Tok::kLBracket) {
        next();
        key = parse_expr();
        expect(Tok::kRBracket);
        expect(Tok::kColon);
        value = parse_expr();
      } else if ((t.type == Tok::kIdent || t.type == Tok::kQuotedIdent) && peek(1).type != Tok::kColon) {
        std::string name = next().text;  // shorthand {a} == {a: a}
        if (t.type == Tok::kIdent && reserved().count(upper(name))) unexpected();
        key = make_value(Json(name));
        value = identifier(name);
      } else {
        key = make_value(Json(attribute_name()));
        expect(Tok::kColon);
        value = parse_expr();
      }
      e->args.push_back(std::move(key));
      e->args.push_back(std::move(value));
      if (!accept(Tok::kComma)) break;
    }
    expect(Tok::kRBrace);
    return e;
  }

  const std::string& text_;
  const Json& binds_;
  std::vector<Token> tokens_;
  size_t pos_ = 0;
  int depth_ = 0;
  int next_slot_ = 0;
  bool no_in_ = false;
  std::vector<Level> levels_;
  std::unordered_set<std::string> used_;
  std::string missing_;
  std::shared_ptr<Program> program_;
};

}  // namespace

std::shared_ptr<Program> parse(const std::string& text, const Json& bind_vars) {
  if (!bind_vars.is_object() && !bind_vars.is_null())
    throw make_error(err::kQueryBindParametersInvalid, "AQL: invalid structure of bind parameters (while parsing)");
  static const Json empty = Json::object();
  Parser p(text, bind_vars.is_null() ? empty : bind_vars);
  return p.run();
}

bool writes(const Program& program) { return program.writes; }

}  // namespace graphdb::aql
