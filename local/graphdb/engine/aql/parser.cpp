// Statements of AQL: the operation sequence, scopes and bind parameters.
#include "parser.hpp"

#include "aql.hpp"

namespace graphdb::aql {

// Makes keyword checks independent of case. The cast to unsigned char is needed because toupper()
// is undefined for negative values.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Words that cannot serve as unquoted variable or collection names; callers pass them through
// upper() first. COUNT, KEEP and OPTIONS are not in the set and so stay usable as names.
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
  e->value = make_freeing_shared<const Json>(std::move(v));
  return e;
}


// ---- statements ----
Query Parser::parse_query(bool subquery) {
  // Subqueries come back into this method, so their nesting counts towards kMaxDepth.
  DepthGuard guard(*this);
  Query q;
  bool done = false;
  while (!done) {
    const Token& t = peek();
    // A token that starts no statement ends the loop without being consumed, which leaves a
    // subquery's closing parenthesis to its caller.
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
      // Nothing may follow RETURN within the same query.
      done = true;
    } else if (kw == "INSERT" || kw == "UPDATE" || kw == "REPLACE" || kw == "REMOVE" || kw == "UPSERT") {
      parse_modification(q, kw);
    } else {
      break;
    }
  }
  if (q.nodes.empty()) unexpected();
  // The last statement must return or write: FOR d IN c FILTER d.x alone is rejected, and so is a
  // LET after a final INSERT.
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
void Parser::fold_filters(Query& q) {
  // With FOR, FILTER, FILTER, SORT, FILTER the first two filters are folded; the last stays in
  // place because SORT ends the run.
  for (size_t i = 0; i < q.nodes.size(); ++i) {
    if (q.nodes[i].kind != NodeKind::kFor || q.nodes[i].collection.empty()) continue;
    for (size_t j = i + 1; j < q.nodes.size() && q.nodes[j].kind == NodeKind::kFilter; ++j) {
      // The loop node borrows a raw pointer and the FILTER node goes on owning the expression.
      // That is why the node is marked as consumed and must not be erased.
      q.nodes[i].filters.push_back(q.nodes[j].expr.get());
      q.nodes[j].consumed = true;
    }
  }
}

void Parser::parse_for(Query& q) {
  next();
  std::string var = variable_name();
  expect_kw("IN");
  Node n{NodeKind::kFor};
  // The source is parsed before the variable is declared, so it cannot refer to the loop variable
  // itself.
  ExprPtr source = parse_expr();
  if (source->kind == ExprKind::kCollection) {
    // Either collection or expr is set, and fold_filters() tells the two kinds of loop apart by
    // the collection name.
    n.collection = source->name;
  } else {
    n.expr = std::move(source);
  }
  if (accept_kw("OPTIONS")) parse_expr();
  auto& level = levels_.back();
  // Recorded once per level and before declare(), so it is the index of the first loop variable:
  // after LET a, FOR b, LET c it is 1.
  if (level.first_for == std::string::npos) level.first_for = level.vars.size();
  n.slot = declare(var);
  q.nodes.push_back(std::move(n));
}

void Parser::parse_let(Query& q) {
  next();
  std::string var = variable_name();
  expect(Tok::kAssign);
  Node n{NodeKind::kLet};
  // Parsed before declare(), so a LET cannot refer to its own variable.
  n.expr = parse_expr();
  n.slot = declare(var);
  q.nodes.push_back(std::move(n));
}

void Parser::parse_sort(Query& q) {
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

void Parser::parse_limit(Query& q) {
  next();
  Node n{NodeKind::kLimit};
  ExprPtr first = parse_expr();
  // LIMIT 5, 10 skips 5 and takes 10, while LIMIT 10 has only a count and leaves offset empty.
  if (accept(Tok::kComma)) {
    n.offset = std::move(first);
    n.count = parse_expr();
  } else {
    n.count = std::move(first);
  }
  q.nodes.push_back(std::move(n));
}

void Parser::parse_collect(Query& q) {
  next();
  Node n{NodeKind::kCollect};
  std::vector<std::pair<std::string, ExprPtr>> groups;
  std::vector<std::tuple<std::string, const Function*, ExprPtr>> aggregates;
  // Only parses and does not declare. Group, aggregate and INTO expressions still see the
  // variables that COLLECT drops, so the new names must wait until the level has been cut back.
  auto collect_assignment = [&]() {
    std::string name = variable_name();
    expect(Tok::kAssign);
    return std::make_pair(name, parse_expr());
  };
  // COLLECT WITH COUNT INTO n has no groups, so two tokens are checked before a group assignment
  // is expected.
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
      // Maps alternative names to the one that is looked up: PUSH to APPEND, COUNT to LENGTH,
      // COUNT_UNIQUE to COUNT_DISTINCT and AVG to AVERAGE.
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
  // After LET a, FOR b, LET c this is 1: b and c go to into_vars and leave the scope, while a
  // stays. Without a FOR nothing is dropped.
  size_t from = level.first_for == std::string::npos ? level.vars.size() : level.first_for;
  for (size_t i = from; i < level.vars.size(); ++i) n.into_vars.push_back(level.vars[i]);
  level.vars.resize(from);
  // The names declared next start at this index, so a second COLLECT on the same level drops them
  // in turn.
  level.first_for = level.vars.size();
  // Since the old variables are gone by now, COLLECT x = x.a may reuse the name of a loop variable
  // x.
  for (auto& [name, e] : groups) n.groups.emplace_back(declare(name), std::move(e));
  for (auto& [name, fn, e] : aggregates) n.aggregates.push_back({declare(name), fn, std::move(e)});
  if (!into_name.empty()) n.into_slot = declare(into_name);
  n.into_expr = std::move(into_expr);
  if (!count_name.empty()) n.count_slot = declare(count_name);
  q.nodes.push_back(std::move(n));
}

void Parser::parse_options(Node& n) {
  if (!accept_kw("OPTIONS")) return;
  ExprPtr e = parse_expr();
  if (e->kind != ExprKind::kObject) unexpected();
  Json opts = Json::object();
  // args alternates between names and values: {keepNull: false} gives two entries. Both must be
  // constants, because options are read here without any row; a repeated name keeps its last
  // value.
  for (size_t i = 0; i + 1 < e->args.size(); i += 2) {
    if (e->args[i]->kind != ExprKind::kValue || e->args[i + 1]->kind != ExprKind::kValue)
      throw make_error(1575, "AQL: query options must be readable at query compile time (while parsing)");
    opts[e->args[i]->value->get<std::string>()] = *e->args[i + 1]->value;
  }
  n.options = std::move(opts);
}

void Parser::parse_modification(Query& q, const std::string& kw) {
  next();
  // Set on the shared program, so a write inside a subquery marks the whole query as writing.
  program_->writes = true;
  Node n{NodeKind::kInsert};
  if (kw == "INSERT") {
    // The argument is no_in: an IN after the document introduces the collection and must not be
    // read as an operator.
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
    // UPSERT spreads over three fields: expr is the search object, with the document to insert and
    // update the change.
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
    // OLD is put back under the slot already allotted. Calling declare() here would hand out a new
    // slot, and the executor would fill one that later statements do not read.
    std::erase_if(vars, [](const auto& v) { return v.first == "OLD"; });
    vars.emplace_back("OLD", n.old_slot);
  } else if (n.kind != NodeKind::kInsert) {
    // Shadowing lets a later write in the same query declare OLD and NEW again. INSERT gets no
    // OLD, and REMOVE gets no NEW.
    n.old_slot = declare("OLD", true);
  }
  if (n.kind != NodeKind::kRemove) n.new_slot = declare("NEW", true);
  q.nodes.push_back(std::move(n));
}

std::shared_ptr<Program> parse(const std::string& text, const Json& bind_vars, bool check_binds) {
  if (!bind_vars.is_object() && !bind_vars.is_null())
    throw make_error(err::kQueryBindParametersInvalid, "AQL: invalid structure of bind parameters (while parsing)");
  // Static because the parser keeps a reference to the binds it is given.
  static const Json empty = Json::object();
  Parser p(text, bind_vars.is_null() ? empty : bind_vars, check_binds);
  return p.run();
}

std::shared_ptr<Program> parse(const std::string& text, std::shared_ptr<const Json> bind_vars) {
  if (!bind_vars || bind_vars->is_null()) return parse(text, Json::object());
  if (!bind_vars->is_object())
    throw make_error(err::kQueryBindParametersInvalid, "AQL: invalid structure of bind parameters (while parsing)");
  // The binds are passed twice: as the object to read and as the owner that keeps shared values
  // alive in the program after parsing.
  Parser p(text, *bind_vars, true, bind_vars);
  return p.run();
}

bool writes(const Program& program) { return program.writes; }

std::vector<std::string> collections(const Program& program) {
  std::vector<std::string> out(program.collections.begin(), program.collections.end());
  // Sorting gives callers an order that does not depend on the container.
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<std::string>& bind_names(const Program& program) { return program.bind_names; }

}  // namespace graphdb::aql
