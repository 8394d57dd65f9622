// Executes a parsed statement. Each operation turns the list of rows of
// the previous one into its own list (rows hold the variable slots), so
// subqueries run once per outer row with that row as their only input.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "../value.hpp"
#include "aql.hpp"
#include "ast.hpp"
#include "context.hpp"
#include "functions.hpp"

namespace graphdb::aql {

namespace {

using Row = std::vector<Val>;

Val V(Json j) { return std::make_shared<const Json>(std::move(j)); }
const Val& null_val() {
  static const Val n = std::make_shared<const Json>();
  return n;
}
const Val& true_val() {
  static const Val v = std::make_shared<const Json>(true);
  return v;
}
const Val& false_val() {
  static const Val v = std::make_shared<const Json>(false);
  return v;
}
const Val& boolean(bool b) { return b ? true_val() : false_val(); }

ArangoError runtime_error(int code, const std::string& message) {
  return make_error(code, "AQL: " + message + " (while executing)");
}

// ---- access-after-modification and collection checks -----------------------

struct AccessState {
  std::unordered_set<std::string> modified;
  bool any_modified = false;
};

void check_query(const Query& q, AccessState& st);

void check_expr(const Expr* e, AccessState& st) {
  if (!e) return;
  if (e->kind == ExprKind::kCollection && st.modified.count(e->name))
    throw make_error(err::kQueryAccessAfterModification,
                     "AQL: access after data-modification by collection '" + e->name + "' (while optimizing ast)");
  if (e->kind == ExprKind::kCall && e->fn && e->fn->reads_documents && st.any_modified)
    throw make_error(err::kQueryAccessAfterModification,
                     "AQL: access after data-modification by function '" + e->name + "' (while optimizing ast)");
  for (const auto& a : e->args) check_expr(a.get(), st);
  if (e->subquery) check_query(*e->subquery, st);
}

void check_query(const Query& q, AccessState& st) {
  for (const Node& n : q.nodes) {
    check_expr(n.expr.get(), st);
    check_expr(n.with.get(), st);
    check_expr(n.update.get(), st);
    for (const auto& k : n.sort) check_expr(k.expr.get(), st);
    check_expr(n.offset.get(), st);
    check_expr(n.count.get(), st);
    for (const auto& g : n.groups) check_expr(g.second.get(), st);
    for (const auto& a : n.aggregates) check_expr(a.expr.get(), st);
    check_expr(n.into_expr.get(), st);
    if (n.kind == NodeKind::kFor && !n.collection.empty() && st.modified.count(n.collection))
      throw make_error(err::kQueryAccessAfterModification,
                       "AQL: access after data-modification by collection '" + n.collection +
                           "' (while optimizing ast)");
    bool modifies = n.kind == NodeKind::kInsert || n.kind == NodeKind::kUpdate || n.kind == NodeKind::kReplace ||
                    n.kind == NodeKind::kRemove || n.kind == NodeKind::kUpsert;
    if (modifies) {
      if (st.modified.count(n.collection))
        throw make_error(err::kQueryAccessAfterModification,
                         "AQL: access after data-modification by collection '" + n.collection +
                             "' (while optimizing ast)");
      st.modified.insert(n.collection);
      st.any_modified = true;
    }
  }
}

// ---- expression helpers ----------------------------------------------------------

bool attribute_path(const Expr* e, int slot, std::string& path) {
  std::vector<const std::string*> parts;
  while (e->kind == ExprKind::kAttribute) {
    parts.push_back(&e->name);
    e = e->args[0].get();
  }
  if (e->kind != ExprKind::kVar || e->slot != slot || parts.empty()) return false;
  path.clear();
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!path.empty()) path += '.';
    path += **it;
  }
  return true;
}

// True when `e` can be evaluated once before iterating the loop of `slot`
// without side effects.
bool independent(const Expr* e, int slot) {
  if (!e) return true;
  if (e->kind == ExprKind::kVar && e->slot == slot) return false;
  if (e->kind == ExprKind::kSubquery || e->kind == ExprKind::kCollection) return false;
  for (const auto& a : e->args)
    if (!independent(a.get(), slot)) return false;
  return true;
}

double arithmetic(Op op, double a, double b, Context& ctx) {
  switch (op) {
    case Op::kAdd: return a + b;
    case Op::kSub: return a - b;
    case Op::kMul: return a * b;
    case Op::kDiv:
      if (b == 0) {
        ctx.warn(err::kQueryDivisionByZero, "division by zero");
        return NAN;
      }
      return a / b;
    default:
      if (b == 0) {
        ctx.warn(err::kQueryDivisionByZero, "division by zero");
        return NAN;
      }
      return std::fmod(a, b);
  }
}

bool compare_op(Op op, const Json& a, const Json& b) {
  switch (op) {
    case Op::kEq: return values_equal(a, b);
    case Op::kNe: return !values_equal(a, b);
    case Op::kLt: return compare_values(a, b) < 0;
    case Op::kLe: return compare_values(a, b) <= 0;
    case Op::kGt: return compare_values(a, b) > 0;
    case Op::kGe: return compare_values(a, b) >= 0;
    case Op::kIn:
    case Op::kNotIn: {
      bool found = false;
      if (b.is_array())
        for (const auto& x : b)
          if (values_equal(a, x)) {
            found = true;
            break;
          }
      return op == Op::kIn ? found : !found;
    }
    default: return false;
  }
}

class Executor {
 public:
  Executor(const Program& program, Context& ctx) : program_(program), ctx_(ctx) {}

  Json run(const Query& q, std::vector<Row> rows);
  Val eval(const Expr& e, Row& row);

 private:
  void run_for(const Node& n, std::vector<Row>& rows);
  void run_collect(const Node& n, std::vector<Row>& rows, const Row& carry);
  void run_limit(const Node& n, std::vector<Row>& rows, const Row& carry);
  void run_modification(const Node& n, std::vector<Row>& rows);

  // Index selection for a FOR over a collection.
  struct Atoms {
    std::vector<std::pair<std::string, Val>> eqs;
    std::vector<std::vector<DocPtr>> sets;
  };
  bool derive(const Expr* c, Atoms& atoms, Row& row, Collection& coll, int slot);
  bool resolve(const Expr* c, std::vector<DocPtr>& out, Row& row, Collection& coll, int slot);
  bool best(Atoms& atoms, std::vector<DocPtr>& out, Collection& coll);
  bool lookup(Collection& coll, const std::string& path, const Json& value, std::vector<DocPtr>& out);

  Collection& collection(const std::string& name) { return ctx_.txn.db().get(name); }

  const Program& program_;
  Context& ctx_;
};

Val Executor::eval(const Expr& e, Row& row) {
  switch (e.kind) {
    case ExprKind::kValue: return e.value;
    case ExprKind::kVar: {
      const Val& v = row[e.slot];
      return v ? v : null_val();
    }
    case ExprKind::kCollection: {
      Collection& c = collection(e.name);
      ctx_.charge(c.docs.size());
      Json out = Json::array();
      for (const auto& [key, doc] : c.docs) out.push_back(*doc);
      ctx_.scanned_full += c.docs.size();
      return V(std::move(out));
    }
    case ExprKind::kAttribute: {
      Val base = eval(*e.args[0], row);
      if (!base->is_object()) return null_val();
      auto it = base->find(e.name);
      if (it == base->end()) return null_val();
      return Val(base, &*it);
    }
    case ExprKind::kIndex: {
      Val base = eval(*e.args[0], row);
      Val idx = eval(*e.args[1], row);
      if (base->is_array() && idx->is_number()) {
        double d = idx->get<double>();
        if (!std::isfinite(d)) return null_val();
        int64_t i = static_cast<int64_t>(d);
        int64_t n = static_cast<int64_t>(base->size());
        if (i < 0) i += n;
        if (i < 0 || i >= n) return null_val();
        return Val(base, &(*base)[static_cast<size_t>(i)]);
      }
      if (base->is_object() && idx->is_string()) {
        auto it = base->find(idx->get<std::string>());
        if (it == base->end()) return null_val();
        return Val(base, &*it);
      }
      return null_val();
    }
    case ExprKind::kExpansion: {
      Val base = eval(*e.args[0], row);
      Json out = Json::array();
      if (base->is_array()) {
        Val saved = row[e.slot];
        for (size_t i = 0; i < base->size(); ++i) {
          row[e.slot] = Val(base, &(*base)[i]);
          out.push_back(*eval(*e.args[1], row));
        }
        row[e.slot] = saved;
      }
      return V(std::move(out));
    }
    case ExprKind::kArray: {
      Json out = Json::array();
      for (const auto& a : e.args) out.push_back(*eval(*a, row));
      return V(std::move(out));
    }
    case ExprKind::kObject: {
      Json out = Json::object();
      for (size_t i = 0; i + 1 < e.args.size(); i += 2) {
        Val k = eval(*e.args[i], row);
        Val v = eval(*e.args[i + 1], row);
        out[k->is_string() ? k->get<std::string>() : to_text(*k)] = *v;
      }
      return V(std::move(out));
    }
    case ExprKind::kUnary: {
      Val v = eval(*e.args[0], row);
      if (e.op == Op::kNot) return boolean(!truthy(*v));
      double d = to_number(*v);
      return V(number_value(e.op == Op::kNeg ? -d : d));
    }
    case ExprKind::kBinary: {
      if (e.op == Op::kAnd || e.op == Op::kOr) {
        Val a = eval(*e.args[0], row);
        bool t = truthy(*a);
        if (e.op == Op::kAnd ? !t : t) return a;
        return eval(*e.args[1], row);
      }
      Val a = eval(*e.args[0], row);
      Val b = eval(*e.args[1], row);
      switch (e.op) {
        case Op::kAdd:
        case Op::kSub:
        case Op::kMul:
        case Op::kDiv:
        case Op::kMod: return V(number_value(arithmetic(e.op, to_number(*a), to_number(*b), ctx_)));
        case Op::kLike:
        case Op::kNotLike: {
          const re2::RE2* re = ctx_.like_pattern(to_text(*b));
          bool m = re && re2::RE2::FullMatch(to_text(*a), *re);
          return boolean(e.op == Op::kLike ? m : !m);
        }
        case Op::kRegex:
        case Op::kNotRegex: {
          const re2::RE2* re = ctx_.regex(to_text(*b), false);
          if (!re) {
            ctx_.warn(err::kQueryInvalidRegex, "invalid regex value");
            return null_val();
          }
          bool m = re2::RE2::PartialMatch(to_text(*a), *re);
          return boolean(e.op == Op::kRegex ? m : !m);
        }
        default: return boolean(compare_op(e.op, *a, *b));
      }
    }
    case ExprKind::kQuantified: {
      Val a = eval(*e.args[0], row);
      Val b = eval(*e.args[1], row);
      if (!a->is_array()) return false_val();
      size_t hits = 0;
      for (const auto& x : *a) hits += compare_op(e.op, x, *b);
      switch (e.quantifier) {
        case Quantifier::kAny: return boolean(hits > 0);
        case Quantifier::kAll: return boolean(hits == a->size());
        default: return boolean(hits == 0);
      }
    }
    case ExprKind::kTernary: {
      Val c = eval(*e.args[0], row);
      if (!e.args[1]) return truthy(*c) ? c : eval(*e.args[2], row);
      return truthy(*c) ? eval(*e.args[1], row) : eval(*e.args[2], row);
    }
    case ExprKind::kCall: {
      std::vector<Val> args;
      args.reserve(e.args.size());
      for (const auto& a : e.args) args.push_back(eval(*a, row));
      return e.fn->call(ctx_, *e.fn, args);
    }
    case ExprKind::kSubquery: {
      std::vector<Row> rows;
      rows.push_back(row);
      return V(run(*e.subquery, std::move(rows)));
    }
    case ExprKind::kRange: {
      double from = std::trunc(to_number(*eval(*e.args[0], row)));
      double to = std::trunc(to_number(*eval(*e.args[1], row)));
      double n = std::fabs(to - from) + 1;
      if (n > 10'000'000) throw runtime_error(32, "resource limit exceeded");
      ctx_.charge(static_cast<uint64_t>(n));
      Json out = Json::array();
      int64_t a = static_cast<int64_t>(from), b = static_cast<int64_t>(to);
      if (a <= b)
        for (int64_t i = a; i <= b; ++i) out.push_back(i);
      else
        for (int64_t i = a; i >= b; --i) out.push_back(i);
      return V(std::move(out));
    }
  }
  return null_val();
}

// ---- index selection ----------------------------------------------------------------

bool Executor::lookup(Collection& coll, const std::string& path, const Json& value, std::vector<DocPtr>& out) {
  if (path == "_key" || path == "_id") {
    if (!value.is_string()) return true;
    std::string key = value.get<std::string>();
    if (path == "_id") {
      std::string prefix = coll.info.name + "/";
      if (key.compare(0, prefix.size(), prefix) != 0) return true;
      key = key.substr(prefix.size());
    }
    if (DocPtr d = coll.find(key)) out.push_back(d);
    return true;
  }
  const SecondaryIndex* idx = nullptr;
  if (coll.is_edge() && path == "_from") idx = coll.from_index.get();
  else if (coll.is_edge() && path == "_to") idx = coll.to_index.get();
  else {
    for (const auto& i : coll.indexes) {
      if (i->info().fields.front() != path || (i->info().sparse && value.is_null())) continue;
      if (!idx || i->info().fields.size() < idx->info().fields.size()) idx = i.get();
    }
  }
  if (!idx) return false;
  std::string prefix;
  SecondaryIndex::append_field(value, prefix);
  std::vector<std::string> keys;
  idx->lookup_prefix(prefix, keys);
  for (const auto& k : keys)
    if (DocPtr d = coll.find(k)) out.push_back(d);
  return true;
}

bool Executor::derive(const Expr* c, Atoms& atoms, Row& row, Collection& coll, int slot) {
  if (c->kind != ExprKind::kBinary) return false;
  const Expr* l = c->args[0].get();
  const Expr* r = c->args[1].get();
  std::string path;
  switch (c->op) {
    case Op::kAnd: {
      bool a = derive(l, atoms, row, coll, slot);
      bool b = derive(r, atoms, row, coll, slot);
      return a || b;
    }
    case Op::kOr: {
      if (independent(l, slot)) {
        if (truthy(*eval(*l, row))) return false;
        return derive(r, atoms, row, coll, slot);
      }
      if (independent(r, slot)) {
        if (truthy(*eval(*r, row))) return false;
        return derive(l, atoms, row, coll, slot);
      }
      std::vector<DocPtr> a, b;
      if (!resolve(l, a, row, coll, slot) || !resolve(r, b, row, coll, slot)) return false;
      std::unordered_set<const Json*> seen;
      std::vector<DocPtr> both;
      for (auto* s : {&a, &b})
        for (auto& d : *s)
          if (seen.insert(d.get()).second) both.push_back(d);
      atoms.sets.push_back(std::move(both));
      return true;
    }
    case Op::kEq: {
      if (attribute_path(l, slot, path) && independent(r, slot)) {
        atoms.eqs.emplace_back(path, eval(*r, row));
        return true;
      }
      if (attribute_path(r, slot, path) && independent(l, slot)) {
        atoms.eqs.emplace_back(path, eval(*l, row));
        return true;
      }
      return false;
    }
    case Op::kIn: {
      if (!attribute_path(l, slot, path) || !independent(r, slot)) return false;
      Val list = eval(*r, row);
      std::vector<DocPtr> found;
      if (list->is_array()) {
        std::unordered_set<std::string> values;
        for (const auto& v : *list) {
          if (!values.insert(canonical(v)).second) continue;
          if (!lookup(coll, path, v, found)) return false;
        }
      }
      std::unordered_set<const Json*> seen;
      std::vector<DocPtr> unique;
      for (auto& d : found)
        if (seen.insert(d.get()).second) unique.push_back(d);
      atoms.sets.push_back(std::move(unique));
      return true;
    }
    default: return false;
  }
}

bool Executor::resolve(const Expr* c, std::vector<DocPtr>& out, Row& row, Collection& coll, int slot) {
  Atoms atoms;
  if (!derive(c, atoms, row, coll, slot)) return false;
  return best(atoms, out, coll);
}

bool Executor::best(Atoms& atoms, std::vector<DocPtr>& out, Collection& coll) {
  const std::vector<DocPtr>* chosen = nullptr;
  for (const auto& s : atoms.sets)
    if (!chosen || s.size() < chosen->size()) chosen = &s;
  std::vector<DocPtr> candidate;
  auto consider = [&](std::vector<DocPtr>&& found) {
    if (!chosen || found.size() < chosen->size()) {
      candidate = std::move(found);
      chosen = &candidate;
    }
  };
  std::unordered_map<std::string, const Json*> eq;
  for (const auto& [path, v] : atoms.eqs) eq.emplace(path, v.get());
  for (const char* sys : {"_key", "_id", "_from", "_to"}) {
    auto it = eq.find(sys);
    if (it == eq.end()) continue;
    std::vector<DocPtr> found;
    if (lookup(coll, sys, *it->second, found)) consider(std::move(found));
  }
  for (const auto& idx : coll.indexes) {
    std::string prefix;
    size_t used = 0;
    for (const auto& f : idx->info().fields) {
      auto it = eq.find(f);
      if (it == eq.end() || (idx->info().sparse && it->second->is_null())) break;
      SecondaryIndex::append_field(*it->second, prefix);
      ++used;
    }
    if (used == 0) continue;
    std::vector<std::string> keys;
    idx->lookup_prefix(prefix, keys);
    std::vector<DocPtr> found;
    for (const auto& k : keys)
      if (DocPtr d = coll.find(k)) found.push_back(d);
    consider(std::move(found));
  }
  if (!chosen) return false;
  if (chosen != &candidate) candidate = *chosen;
  out = std::move(candidate);
  return true;
}

// ---- operations --------------------------------------------------------------------------

void Executor::run_for(const Node& n, std::vector<Row>& rows) {
  std::vector<Row> out;
  if (n.collection.empty()) {
    for (auto& row : rows) {
      Val list = eval(*n.expr, row);
      if (!list->is_array())
        throw runtime_error(err::kQueryArrayExpected,
                            std::string("collection or array expected as operand to FOR loop; you provided a "
                                        "value of type '") + type_name(*list) + "'");
      ctx_.charge(list->size());
      for (size_t i = 0; i < list->size(); ++i) {
        out.push_back(row);
        out.back()[n.slot] = Val(list, &(*list)[i]);
      }
    }
    rows = std::move(out);
    return;
  }
  Collection& coll = collection(n.collection);
  auto visit = [&](Row& row, const DocPtr& doc) {
    row[n.slot] = doc;
    for (const Expr* f : n.filters) {
      if (!truthy(*eval(*f, row))) {
        ++ctx_.filtered;
        return;
      }
    }
    ctx_.charge(1);
    out.push_back(row);
  };
  for (auto& row : rows) {
    Atoms atoms;
    bool restricted = false;
    for (const Expr* f : n.filters) restricted |= derive(f, atoms, row, coll, n.slot);
    std::vector<DocPtr> candidates;
    if (restricted && best(atoms, candidates, coll)) {
      std::sort(candidates.begin(), candidates.end(), [](const DocPtr& a, const DocPtr& b) {
        return (*a)["_key"].get_ref<const std::string&>() < (*b)["_key"].get_ref<const std::string&>();
      });
      ctx_.scanned_index += candidates.size();
      for (const auto& d : candidates) visit(row, d);
    } else if (program_.writes) {
      // Writes in filter subqueries may change the collection: iterate a copy.
      candidates.reserve(coll.docs.size());
      for (const auto& [key, doc] : coll.docs) candidates.push_back(doc);
      ctx_.scanned_full += candidates.size();
      for (const auto& d : candidates) visit(row, d);
    } else {
      ctx_.scanned_full += coll.docs.size();
      for (const auto& [key, doc] : coll.docs) visit(row, doc);
    }
  }
  rows = std::move(out);
}

void Executor::run_limit(const Node& n, std::vector<Row>& rows, const Row& carry) {
  Row scratch = carry;
  auto number = [&](const Expr* e, bool allow_null, int64_t fallback) -> int64_t {
    if (!e) return fallback;
    Val v = eval(*e, scratch);
    if (allow_null && v->is_null()) return fallback;
    if (!v->is_number() || v->get<double>() < 0)
      throw runtime_error(err::kQueryNumberOutOfRange, "number out of range");
    double d = v->get<double>();
    return d > 9e18 ? INT64_MAX : static_cast<int64_t>(d);
  };
  int64_t offset = number(n.offset.get(), false, 0);
  int64_t count = number(n.count.get(), true, INT64_MAX);
  int64_t size = static_cast<int64_t>(rows.size());
  int64_t from = std::min(offset, size);
  int64_t to = count > size - from ? size : from + count;
  std::vector<Row> out(std::make_move_iterator(rows.begin() + from), std::make_move_iterator(rows.begin() + to));
  rows = std::move(out);
}

void Executor::run_collect(const Node& n, std::vector<Row>& rows, const Row& carry) {
  struct Group {
    Row first;
    Json keys = Json::array();
    int64_t count = 0;
    std::vector<Json> aggregate_inputs;
    Json into = Json::array();
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> index;
  if (n.groups.empty()) {
    groups.push_back({carry});
    groups.back().aggregate_inputs.assign(n.aggregates.size(), Json::array());
  }
  for (auto& row : rows) {
    size_t gi = 0;
    if (!n.groups.empty()) {
      Json keys = Json::array();
      for (const auto& g : n.groups) keys.push_back(*eval(*g.second, row));
      auto [it, inserted] = index.emplace(canonical(keys), groups.size());
      if (inserted) {
        groups.push_back({row, std::move(keys)});
        groups.back().aggregate_inputs.assign(n.aggregates.size(), Json::array());
      }
      gi = it->second;
    }
    Group& g = groups[gi];
    ++g.count;
    for (size_t i = 0; i < n.aggregates.size(); ++i) g.aggregate_inputs[i].push_back(*eval(*n.aggregates[i].expr, row));
    if (n.into_slot >= 0) {
      if (n.into_expr) {
        g.into.push_back(*eval(*n.into_expr, row));
      } else {
        Json o = Json::object();
        for (const auto& [name, slot] : n.into_vars) o[name] = row[slot] ? *row[slot] : Json();
        g.into.push_back(std::move(o));
      }
    }
  }
  if (!n.groups.empty())
    std::stable_sort(groups.begin(), groups.end(),
                     [](const Group& a, const Group& b) { return compare_values(a.keys, b.keys) < 0; });
  std::vector<Row> out;
  out.reserve(groups.size());
  for (auto& g : groups) {
    Row row = std::move(g.first);
    for (size_t i = 0; i < n.groups.size(); ++i) row[n.groups[i].first] = V(g.keys[i]);
    if (n.count_slot >= 0) row[n.count_slot] = V(g.count);
    for (size_t i = 0; i < n.aggregates.size(); ++i) {
      std::vector<Val> args{V(std::move(g.aggregate_inputs[i]))};
      row[n.aggregates[i].slot] = n.aggregates[i].fn->call(ctx_, *n.aggregates[i].fn, args);
    }
    if (n.into_slot >= 0) row[n.into_slot] = V(std::move(g.into));
    out.push_back(std::move(row));
  }
  rows = std::move(out);
}

namespace {

std::string document_key(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) {
    auto it = v.find("_key");
    if (it != v.end() && it->is_string()) return it->get<std::string>();
    throw runtime_error(err::kKeyMissing, "missing document key");
  }
  throw runtime_error(err::kDocumentTypeInvalid, "invalid document type");
}

bool option(const Json& options, const char* name, bool fallback) {
  auto it = options.find(name);
  return it == options.end() ? fallback : truthy(*it);
}

}  // namespace

void Executor::run_modification(const Node& n, std::vector<Row>& rows) {
  Collection& coll = collection(n.collection);
  bool ignore_errors = option(n.options, "ignoreErrors", false);
  WriteOptions wopts;
  wopts.keep_null = option(n.options, "keepNull", true);
  wopts.merge_objects = option(n.options, "mergeObjects", true);
  InsertOptions iopts;
  iopts.keep_null = wopts.keep_null;
  iopts.merge_objects = wopts.merge_objects;
  if (n.options.contains("overwriteMode") && n.options["overwriteMode"].is_string()) {
    std::string m = n.options["overwriteMode"].get<std::string>();
    if (m == "ignore") iopts.overwrite_mode = OverwriteMode::kIgnore;
    else if (m == "replace") iopts.overwrite_mode = OverwriteMode::kReplace;
    else if (m == "update") iopts.overwrite_mode = OverwriteMode::kUpdate;
  } else if (option(n.options, "overwrite", false)) {
    iopts.overwrite_mode = OverwriteMode::kReplace;
  }
  Transaction& txn = ctx_.txn;
  for (auto& row : rows) {
    try {
      Written r;
      switch (n.kind) {
        case NodeKind::kInsert: {
          Val doc = eval(*n.expr, row);
          r = txn.insert(coll, *doc, iopts);
          break;
        }
        case NodeKind::kUpdate:
        case NodeKind::kReplace: {
          Val target = eval(*n.expr, row);
          Val body = n.with ? eval(*n.with, row) : target;
          std::string key = document_key(*target);
          r = n.kind == NodeKind::kUpdate ? txn.update(coll, key, *body, wopts) : txn.replace(coll, key, *body, wopts);
          break;
        }
        case NodeKind::kRemove: {
          Val target = eval(*n.expr, row);
          r = txn.remove(coll, document_key(*target), wopts);
          break;
        }
        default: {  // UPSERT
          Val search = eval(*n.expr, row);
          if (!search->is_object()) throw runtime_error(err::kDocumentTypeInvalid, "invalid document type");
          DocPtr found;
          Atoms atoms;
          for (auto it = search->begin(); it != search->end(); ++it) atoms.eqs.emplace_back(it.key(), V(*it));
          std::vector<DocPtr> candidates;
          auto matches = [&](const Json& doc) {
            for (auto it = search->begin(); it != search->end(); ++it) {
              auto f = doc.find(it.key());
              if (!values_equal(f == doc.end() ? Json() : *f, *it)) return false;
            }
            return true;
          };
          if (!atoms.eqs.empty() && best(atoms, candidates, coll)) {
            for (const auto& d : candidates)
              if (matches(*d)) {
                found = d;
                break;
              }
            ctx_.scanned_index += candidates.size();
          } else {
            ctx_.scanned_full += coll.docs.size();
            for (const auto& [key, d] : coll.docs)
              if (matches(*d)) {
                found = d;
                break;
              }
          }
          if (!found) {
            row[n.old_slot] = null_val();
            Val doc = eval(*n.with, row);
            r = txn.insert(coll, *doc, InsertOptions{});
          } else {
            row[n.old_slot] = found;
            Val body = eval(*n.update, row);
            const std::string& key = (*found)["_key"].get_ref<const std::string&>();
            r = n.upsert_replace ? txn.replace(coll, key, *body, wopts) : txn.update(coll, key, *body, wopts);
          }
          break;
        }
      }
      if (r.ignored) {
        ++ctx_.writes_ignored;
      } else {
        ++ctx_.writes_executed;
      }
      if (n.kind != NodeKind::kUpsert && n.old_slot >= 0) row[n.old_slot] = r.old_doc ? r.old_doc : null_val();
      if (n.new_slot >= 0) row[n.new_slot] = r.new_doc ? r.new_doc : null_val();
    } catch (const ArangoError& e) {
      if (!ignore_errors || e.code() < 1200 || e.code() >= 1300) {
        if (e.code() >= 1200 && e.code() < 1300 && std::string(e.what()).rfind("AQL: ", 0) != 0)
          throw ArangoError(e.code(), e.http_status(), std::string("AQL: ") + e.what() + " (while executing)");
        throw;
      }
      ++ctx_.writes_ignored;
      if (n.old_slot >= 0) row[n.old_slot] = null_val();
      if (n.new_slot >= 0) row[n.new_slot] = null_val();
    }
  }
}

Json Executor::run(const Query& q, std::vector<Row> rows) {
  Row carry = rows.empty() ? Row(program_.slot_count) : rows.front();
  for (const Node& n : q.nodes) {
    if (n.consumed) continue;
    if (!rows.empty()) carry = rows.front();
    switch (n.kind) {
      case NodeKind::kFor: run_for(n, rows); break;
      case NodeKind::kLet:
        for (auto& row : rows) row[n.slot] = eval(*n.expr, row);
        break;
      case NodeKind::kFilter: {
        size_t before = rows.size();
        std::erase_if(rows, [&](Row& row) { return !truthy(*eval(*n.expr, row)); });
        ctx_.filtered += before - rows.size();
        break;
      }
      case NodeKind::kSort: {
        std::vector<std::pair<std::vector<Val>, size_t>> keys;
        keys.reserve(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
          std::vector<Val> k;
          for (const auto& s : n.sort) k.push_back(eval(*s.expr, rows[i]));
          keys.emplace_back(std::move(k), i);
        }
        std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
          for (size_t i = 0; i < n.sort.size(); ++i) {
            int c = compare_values(*a.first[i], *b.first[i]);
            if (c != 0) return n.sort[i].ascending ? c < 0 : c > 0;
          }
          return false;
        });
        std::vector<Row> sorted;
        sorted.reserve(rows.size());
        for (auto& k : keys) sorted.push_back(std::move(rows[k.second]));
        rows = std::move(sorted);
        break;
      }
      case NodeKind::kLimit: run_limit(n, rows, carry); break;
      case NodeKind::kCollect: run_collect(n, rows, carry); break;
      case NodeKind::kReturn: {
        Json out = Json::array();
        std::unordered_set<std::string> seen;
        for (auto& row : rows) {
          Val v = eval(*n.expr, row);
          if (n.distinct && !seen.insert(canonical(*v)).second) continue;
          out.push_back(*v);
        }
        return out;
      }
      default: run_modification(n, rows); break;
    }
  }
  return Json::array();
}

}  // namespace

QueryResult run(const Program& program, Transaction& txn, TickSource& ticks, const QueryOptions& options) {
  auto started = std::chrono::steady_clock::now();
  for (const auto& name : program.collections)
    if (!txn.db().find(name))
      throw make_error(err::kCollectionNotFound, "AQL: collection or view not found: " + name + " (while parsing)");
  AccessState access;
  check_query(program.root, access);
  Context ctx(txn, ticks, options);
  Executor exec(program, ctx);
  std::vector<Row> rows;
  rows.emplace_back(program.slot_count);
  QueryResult r;
  r.result = exec.run(program.root, std::move(rows));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  r.extra = Json{{"warnings", ctx.warnings},
                 {"stats", Json{{"writesExecuted", ctx.writes_executed},
                                {"writesIgnored", ctx.writes_ignored},
                                {"scannedFull", ctx.scanned_full},
                                {"scannedIndex", ctx.scanned_index},
                                {"filtered", ctx.filtered},
                                {"executionTime", seconds}}}};
  return r;
}

}  // namespace graphdb::aql
