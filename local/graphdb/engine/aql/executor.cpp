// Evaluation of expressions and the read operations of a statement.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "../value.hpp"
#include "aql.hpp"
#include "ast.hpp"
#include "context.hpp"
#include "executor.hpp"
#include "functions.hpp"

namespace graphdb::aql {

namespace {

// The constants are shared, so a comparison allocates nothing for its result. Sharing works
// because a Val points to const data.
const Val& true_val() {
  static const Val v = std::make_shared<const Json>(true);
  return v;
}
const Val& false_val() {
  static const Val v = std::make_shared<const Json>(false);
  return v;
}
const Val& boolean(bool b) { return b ? true_val() : false_val(); }

// The default branch is the modulo. Division and modulo by zero warn, which throws when warnings
// are fatal, and otherwise hand NAN to the caller, which passes the result through number_value.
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

// Lists at least this long are looked up through a set (see strings_of).
constexpr size_t kInSetSize = 16;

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
      // A right operand that is not an array contains nothing, so IN gives false and NOT IN gives
      // true.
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

// Whether `e` has one value for the whole statement (literals, bind
// parameters and arithmetic on them).
bool constant_bound(const Expr& e) {
  // Variables, function calls and subqueries are among the kinds that count as not constant.
  // rows_wanted relies on this to evaluate a LIMIT's bounds before the loop has run.
  switch (e.kind) {
    case ExprKind::kValue: return true;
    case ExprKind::kUnary:
    case ExprKind::kBinary:
      for (const auto& a : e.args)
        if (!a || !constant_bound(*a)) return false;
      return true;
    default: return false;
  }
}

}  // namespace

// Builds the set on the first lookup and keeps it under the address of the expression. The views
// point into the list, so the list must live as long as this executor and must not differ between
// calls for one expression. The caller ensures that by using it just for literal lists, which the
// syntax tree owns. Values that are not strings are left out, since the caller looks up strings
// alone.
const std::unordered_set<std::string_view>& Executor::strings_of(const Expr& e, const Json& list) {
  auto& set = in_sets_[&e];
  if (!set) {
    set = std::make_unique<std::unordered_set<std::string_view>>();
    set->reserve(list.size());
    for (const Json& x : list)
      if (x.is_string()) set->insert(x.get_ref<const std::string&>());
  }
  return *set;
}

const Val& null_val() {
  static const Val n = std::make_shared<const Json>();
  return n;
}

ArangoError runtime_error(int code, const std::string& message) {
  return make_error(code, "AQL: " + message + " (while executing)");
}

// Evaluates one expression for one row. The result may be a shared constant, a literal of the
// syntax tree or a pointer into a larger value, which is why it is const. The row is mutable
// because an expansion borrows a slot of it while it runs.
Val Executor::eval(const Expr& e, Row& row) {
  ctx_.tick();
  switch (e.kind) {
    case ExprKind::kValue: return e.value;
    case ExprKind::kVar: {
      const SharedValue& v = row[e.slot];
      return v ? v.json() : null_val();
    }
    case ExprKind::kCollection: {
      Collection& c = collection(e.name);
      // The charge comes before the documents are decoded, so a collection too large for the row
      // budget fails before its array is built.
      ctx_.charge(c.docs.size());
      Json out = Json::array();
      for (const auto& [key, doc] : c.docs) out.push_back(doc->decode());
      ctx_.scanned_full += c.docs.size();
      return make_val(std::move(out));
    }
    case ExprKind::kAttribute:
    case ExprKind::kIndex: return eval_access(e, row);
    case ExprKind::kExpansion: {
      Val base = eval(*e.args[0], row);
      Json out = Json::array();
      if (base->is_array()) {
        // The slot holds the current element while the second operand is evaluated, and its former
        // content is put back afterwards. An operand that is not an array gives an empty array.
        SharedValue saved = row[e.slot];
        for (size_t i = 0; i < base->size(); ++i) {
          // This shared pointer points at the element but owns the whole array, so nothing is
          // copied and the array lives as long as the element is in use.
          row[e.slot] = Val(base, &(*base)[i]);
          out.push_back(*eval(*e.args[1], row));
        }
        row[e.slot] = saved;
      }
      return make_val(std::move(out));
    }
    case ExprKind::kArray: {
      Json out = Json::array();
      for (const auto& a : e.args) out.push_back(*eval(*a, row));
      return make_val(std::move(out));
    }
    case ExprKind::kObject: {
      Json out = Json::object();
      for (size_t i = 0; i + 1 < e.args.size(); i += 2) {
        Val k = eval(*e.args[i], row);
        Val v = eval(*e.args[i + 1], row);
        // A key that is not a string is turned into text, and when a key occurs twice the later
        // value wins.
        out[k->is_string() ? k->get<std::string>() : to_text(*k)] = *v;
      }
      return make_val(std::move(out));
    }
    case ExprKind::kUnary: {
      Val v = eval(*e.args[0], row);
      if (e.op == Op::kNot) return boolean(!truthy(*v));
      double d = to_number(*v);
      return make_val(number_value(e.op == Op::kNeg ? -d : d));
    }
    case ExprKind::kBinary: return eval_binary(e, row);
    case ExprKind::kQuantified: {
      Val a = eval(*e.args[0], row);
      Val b = eval(*e.args[1], row);
      if (!a->is_array()) return false_val();
      size_t hits = 0;
      // Counts the matching elements and lets the quantifier judge the count. For an empty array
      // ANY is false, while ALL and NONE are true, since 0 hits equals both the size and zero. A
      // left operand that is no array gave false above for all three.
      for (const auto& x : *a) hits += compare_op(e.op, x, *b);
      switch (e.quantifier) {
        case Quantifier::kAny: return boolean(hits > 0);
        case Quantifier::kAll: return boolean(hits == a->size());
        default: return boolean(hits == 0);
      }
    }
    case ExprKind::kTernary: {
      Val c = eval(*e.args[0], row);
      // In the short form the condition is also the result, so it is evaluated once and returned
      // as it is.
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
      // The subquery starts from a copy of the current row: it sees the outer variables, and the
      // slots it sets do not reach the outer row.
      rows.push_back(row);
      return make_val(values_array(run(*e.subquery, std::move(rows))));
    }
    case ExprKind::kRange: return range(to_number(*eval(*e.args[0], row)), to_number(*eval(*e.args[1], row)));
  }
  return null_val();
}

// a.b (read in place from a stored document when it can be) and a[i].
Val Executor::eval_access(const Expr& e, Row& row) {
  if (e.kind == ExprKind::kAttribute) {
    const Expr& of = *e.args[0];
    if (of.kind == ExprKind::kVar && row[of.slot].undecoded()) {  // read in place
      // Reading in place skips the eval call for the variable, which would have ticked, so the
      // tick is made here. Just the one attribute is taken, and the document stays undecoded.
      ctx_.tick();
      std::optional<Json> v = row[of.slot].stored()->attribute(e.name);
      return v ? make_val(std::move(*v)) : null_val();
    }
    Val base = eval(of, row);
    if (!base->is_object()) return null_val();
    auto it = base->find(e.name);
    if (it == base->end()) return null_val();
    return Val(base, &*it);
  }
  Val base = eval(*e.args[0], row);
  Val idx = eval(*e.args[1], row);
  if (base->is_array() && idx->is_number()) {
    double d = idx->get<double>();
    if (!std::isfinite(d)) return null_val();
    int64_t n = static_cast<int64_t>(base->size());
    // Clamping to one step beyond either end makes the index fit an integer and keeps a bad index
    // bad. With 3 elements, -1 becomes 2, while -5 is clamped to -4 and then becomes -1, and 1e300
    // is clamped to 3; both of these give null.
    int64_t i = clamp_to_int(d, -n - 1, n);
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

Val Executor::eval_binary(const Expr& e, Row& row) {
  // The result is the deciding operand itself, not a boolean, and the right side is evaluated only
  // if the left does not decide. With null on the left, AND returns that null and OR returns the
  // right operand.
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
    case Op::kMod: return make_val(number_value(arithmetic(e.op, to_number(*a), to_number(*b), ctx_)));
    case Op::kLike:
    case Op::kNotLike: {
      const re2::RE2* re = ctx_.like_pattern(to_text(*b));
      // A pattern that does not compile counts as no match, without a warning: LIKE gives false
      // and NOT LIKE true. A regex operator instead warns below and gives null in both forms.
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
      // A regular expression may match anywhere in the text, whereas a LIKE pattern must cover all
      // of it.
      bool m = re2::RE2::PartialMatch(to_text(*a), *re);
      return boolean(e.op == Op::kRegex ? m : !m);
    }
    case Op::kIn:
    case Op::kNotIn:
      // The set is used only for a literal list, because it is cached per expression and a
      // computed list could change from row to row. Short lists and left operands that are not
      // strings take the linear comparison below.
      if (e.args[1]->kind == ExprKind::kValue && a->is_string() && b->is_array() && b->size() >= kInSetSize) {
        bool found = strings_of(*e.args[1], *b).count(a->get_ref<const std::string&>()) > 0;
        return boolean(e.op == Op::kIn ? found : !found);
      }
      return boolean(compare_op(e.op, *a, *b));
    default: return boolean(compare_op(e.op, *a, *b));
  }
}

// Bounds are truncated; the steps are taken in double arithmetic, so bounds
// beyond the integer range (1e300..1e300) give their own value instead of
// wrapping, and number_value keeps each element exact where it can be.
Val Executor::range(double from, double to) {
  from = std::trunc(from);
  to = std::trunc(to);
  // Both ends are included: 1.9..3.2 truncates to 1..3 and gives 3 elements, and 5..3 gives 5, 4,
  // 3 with a step of -1. The size is checked before the array is reserved, and the charge then
  // counts the elements against the row budget.
  double n = std::fabs(to - from) + 1;
  if (n > 10'000'000) throw runtime_error(err::kResourceLimit, "resource limit exceeded");
  ctx_.charge(static_cast<uint64_t>(n));
  Json out = Json::array();
  auto& arr = out.get_ref<Json::array_t&>();
  arr.reserve(static_cast<size_t>(n));
  double step = from <= to ? 1 : -1;
  for (uint64_t i = 0; i < static_cast<uint64_t>(n); ++i) {
    ctx_.tick();
    arr.push_back(number_value(from + step * static_cast<double>(i)));
  }
  return make_val(std::move(out));
}

// ---- operations --------------------------------------------------------------------------

void Executor::run_for(const Node& n, std::vector<Row>& rows, size_t wanted) {
  std::vector<Row> out;
  if (n.collection.empty()) {
    for (auto& row : rows) {
      // The wanted count is tested between input rows here, so a list loop may produce more than
      // that. This is harmless to the result because the LIMIT that follows still cuts the rows.
      if (out.size() >= wanted) break;
      Val list = eval(*n.expr, row);
      if (!list->is_array())
        throw runtime_error(err::kQueryArrayExpected,
                            std::string("collection or array expected as operand to FOR loop; you provided a "
                                        "value of type '") + type_name(*list) + "'");
      ctx_.charge(list->size());
      for (size_t i = 0; i < list->size(); ++i) {
        ctx_.tick();
        out.push_back(row);
        // The element is shared with its list, not copied, and the row keeps the list alive.
        out.back()[n.slot] = Val(list, &(*list)[i]);
      }
    }
    rows = std::move(out);
    return;
  }
  Collection& coll = collection(n.collection);
  auto visit = [&](Row& row, const DocPtr& doc) {
    // The slot is set before the filters run because they read the document through it. The input
    // row is reused for one document after another, so a row that passes is copied to the output,
    // and only such rows are charged.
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
    if (out.size() >= wanted) break;
    Atoms atoms;
    bool restricted = false;
    // The non-short-circuit form matters: derive must run for each filter so that all of them can
    // add to atoms, even after one has already restricted the loop.
    for (const Expr* f : n.filters) restricted |= derive(f, atoms, row, coll, n.slot);
    std::vector<DocPtr> candidates;
    std::vector<std::string> keys;
    auto read = [&](const DocPtr& d) {
      // Index candidates still go through all the filters in visit, so a lookup may offer more
      // documents than match. Returning false ends the visit once enough rows are collected.
      ++ctx_.scanned_index;
      visit(row, d);
      return out.size() < wanted;
    };
    if (restricted && best(atoms, candidates, coll, &keys)) {
      // An index lookup reports its hits either as documents or as keys. When both lists are
      // empty, the first call simply has nothing to visit.
      if (keys.empty()) visit_in_key_order(candidates, read);
      else visit_in_key_order(coll, keys, read);
    } else if (program_.writes) {
      // Writes in filter subqueries may change the collection: iterate a copy.
      candidates.reserve(coll.docs.size());
      for (const auto& [key, doc] : coll.docs) candidates.push_back(doc);
      for (const auto& d : candidates) {
        if (out.size() >= wanted) break;
        ++ctx_.scanned_full;
        visit(row, d);
      }
    } else {
      for (const auto& [key, doc] : coll.docs) {
        if (out.size() >= wanted) break;
        ++ctx_.scanned_full;
        visit(row, doc);
      }
    }
  }
  rows = std::move(out);
}

namespace {

constexpr size_t kFirstOrderedRun = 64;

// Looks up ascending keys in the primary index, each from the position of
// the one before.
class PrimaryCursor {
 public:
  explicit PrimaryCursor(const std::map<std::string, DocPtr>& docs) : docs_(docs), at_(docs.end()) {}

  // The keys must come in ascending order, because the cursor moves only forward from the previous
  // position. It tries a few steps and falls back to a full search when the wanted key is further
  // away. For a key that is absent it rests on the next larger one and returns null, which is
  // still a valid start for the following key.
  DocPtr seek(const std::string& key) {
    if (started_) {
      // Everything before at_ is below the previous key, hence below `key`.
      for (int step = 0; step < kSteps && at_ != docs_.end() && at_->first < key; ++step) ++at_;
      // Reaching the end or a key not below the wanted one settles the lookup. Otherwise the steps
      // ran out and the search starts from the root.
      if (at_ == docs_.end() || !(at_->first < key)) return here(key);
    }
    started_ = true;
    at_ = docs_.lower_bound(key);
    return here(key);
  }

 private:
  static constexpr int kSteps = 16;  // about the depth of a search in a large index

  DocPtr here(const std::string& key) const {
    return at_ != docs_.end() && at_->first == key ? at_->second : nullptr;
  }

  const std::map<std::string, DocPtr>& docs_;
  std::map<std::string, DocPtr>::const_iterator at_;
  bool started_ = false;
};

// Calls visit(items[i]) in ascending order of key(items[i]) until it
// returns false. Only as many items are put in order as are visited: a
// small run first, all the rest once the visit went past it.
template <class Item, class Key, class Visit>
void in_order(std::vector<Item>& items, Key key, Visit visit) {
  auto by_key = [&](const Item& a, const Item& b) { return key(a) < key(b); };
  size_t sorted = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i == sorted) {
      // With 1000 items the first 64 are ordered up front, and the other 936 only when item 64 is
      // reached. The partial sort puts the 64 smallest in front, so sorting the rest by themselves
      // leaves the whole sequence ascending.
      size_t run = sorted == 0 ? kFirstOrderedRun : items.size() - sorted;
      size_t end = sorted + std::min(run, items.size() - sorted);
      auto first = items.begin() + static_cast<std::ptrdiff_t>(sorted);
      auto middle = items.begin() + static_cast<std::ptrdiff_t>(end);
      // All the rest at once: a plain sort, which beats partial_sort's heap.
      if (middle == items.end()) std::sort(first, middle, by_key);
      else std::partial_sort(first, middle, items.end(), by_key);
      sorted = end;
    }
    if (!visit(items[i])) return;
  }
}

}  // namespace

// Index candidates come in no particular order; a scan of the collection
// reads them by _key, and so do these. With a LIMIT right after the loop,
// only as many are put in order (and, given as keys, looked up) as are
// read before it is reached.
void Executor::visit_in_key_order(std::vector<DocPtr>& docs, const std::function<bool(const DocPtr&)>& visit) {
  std::vector<std::pair<std::string_view, const DocPtr*>> order;
  order.reserve(docs.size());
  // The pairs hold pointers into docs, so that vector must not change while the visit runs.
  for (const auto& d : docs) order.emplace_back(d->text_attribute("_key"), &d);
  in_order(order, [](const auto& o) { return o.first; }, [&](const auto& o) { return visit(*o.second); });
}

void Executor::visit_in_key_order(Collection& coll, std::vector<std::string>& keys,
                                  const std::function<bool(const DocPtr&)>& visit) {
  // The keys come in ascending order, so each is sought from where the one
  // before was: a few steps along the primary index, most often, instead of
  // a search from its root. A statement that writes may change the index
  // under the visit; it searches every key.
  std::optional<PrimaryCursor> cursor;
  if (!program_.writes) cursor.emplace(coll.docs);
  in_order(keys, [](const std::string& k) -> const std::string& { return k; }, [&](const std::string& k) {
    DocPtr d = cursor ? cursor->seek(k) : coll.find(k);
    // A key with no document behind it is skipped, and the true result keeps the visit going.
    return !d || visit(d);
  });
}

std::pair<int64_t, int64_t> Executor::limit_bounds(const Node& n, const Row& carry) {
  // Evaluation needs a row it may write to, and carry is const, so it works on a copy.
  Row scratch = carry;
  auto number = [&](const Expr* e, bool allow_null, int64_t fallback) -> int64_t {
    if (!e) return fallback;
    Val v = eval(*e, scratch);
    // A null count means no limit, while a null offset is not a number and raises the error below.
    if (allow_null && v->is_null()) return fallback;
    if (!v->is_number() || v->get<double>() < 0)
      throw runtime_error(err::kQueryNumberOutOfRange, "number out of range");
    double d = v->get<double>();
    // Fractions are cut off, so 2.7 counts as 2. Huge values become INT64_MAX, as the cast would
    // overflow; for the count that equals no limit.
    return d > 9e18 ? INT64_MAX : static_cast<int64_t>(d);
  };
  return {number(n.offset.get(), false, 0), number(n.count.get(), true, INT64_MAX)};
}

// A LIMIT right after a loop (its FILTERs folded into the loop) takes the
// loop's first offset + count rows: the loop can stop there. Not when the
// LIMIT must report how many rows reached it (fullCount), nor when its
// bounds depend on the loop's rows.
std::vector<Node>::const_iterator Executor::next_node(std::vector<Node>::const_iterator at,
                                                      std::vector<Node>::const_iterator end) {
  auto next = std::next(at);
  while (next != end && next->consumed) ++next;
  return next;
}

// A loop over a collection yields its documents by ascending _key (a scan
// follows the primary index, index candidates are put in that order), so
// for one input row a SORT on the loop variable's _key right after it
// leaves the rows as they are: it need not run, and a LIMIT after it can
// stop the loop.
bool Executor::in_key_order(const Node& loop, std::vector<Node>::const_iterator sort,
                            std::vector<Node>::const_iterator end) {
  if (loop.collection.empty() || sort == end || sort->kind != NodeKind::kSort || sort->sort.size() != 1) return false;
  const SortKey& key = sort->sort.front();
  const Expr& e = *key.expr;
  return key.ascending && e.kind == ExprKind::kAttribute && e.name == "_key" &&
         e.args[0]->kind == ExprKind::kVar && e.args[0]->slot == loop.slot;
}

// Tells a loop how many rows are enough for the LIMIT after it, or SIZE_MAX when it must run to
// its end. LIMIT 10, 5 needs 15 rows: 10 to skip and 5 to return. The argument at is the loop
// itself, or the SORT after it when the loop already yields that order.
size_t Executor::rows_wanted(std::vector<Node>::const_iterator at, std::vector<Node>::const_iterator end,
                             const Node* counted_limit, const Row& carry) {
  auto next = next_node(at, end);
  if (next == end || next->kind != NodeKind::kLimit || &*next == counted_limit) return SIZE_MAX;
  for (const Expr* e : {next->offset.get(), next->count.get()})
    if (e && !constant_bound(*e)) return SIZE_MAX;
  int64_t offset, count;
  try {
    std::tie(offset, count) = limit_bounds(*next, carry);
  } catch (const ArangoError&) {
    return SIZE_MAX;  // reported by the LIMIT itself, after the loop
  }
  // Without a count there is nothing to stop at, and the second test keeps the sum from
  // overflowing.
  if (count == INT64_MAX || offset > INT64_MAX - count) return SIZE_MAX;
  return static_cast<size_t>(offset + count);
}

void Executor::run_limit(const Node& n, std::vector<Row>& rows, const Row& carry) {
  auto [offset, count] = limit_bounds(n, carry);
  int64_t size = static_cast<int64_t>(rows.size());
  int64_t from = std::min(offset, size);
  // Comparing the count with the rows left avoids adding to a count that may be INT64_MAX. With 7
  // rows, offset 5 and count 4, from is 5, only 2 rows are left, and to becomes 7.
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
  // Without grouping expressions there is one group from the start, so a count over no rows still
  // yields one row with 0. That row takes its other variables from carry.
  if (n.groups.empty()) {
    groups.push_back({carry});
    groups.back().aggregate_inputs.assign(n.aggregates.size(), Json::array());
  }
  for (auto& row : rows) {
    size_t gi = 0;
    if (!n.groups.empty()) {
      Json keys = Json::array();
      for (const auto& g : n.groups) keys.push_back(*eval(*g.second, row));
      // Groups are found by the canonical text of their keys, and the map holds positions in the
      // vector because references would break as it grows. The keys are moved into a group only
      // when it is new.
      auto [it, inserted] = index.emplace(canonical(keys), groups.size());
      if (inserted) {
        groups.push_back({row, std::move(keys)});
        groups.back().aggregate_inputs.assign(n.aggregates.size(), Json::array());
      }
      gi = it->second;
    }
    Group& g = groups[gi];
    ++g.count;
    // Aggregate arguments are gathered per group into an array, and the function is called once at
    // the end with that array as its one argument.
    for (size_t i = 0; i < n.aggregates.size(); ++i) g.aggregate_inputs[i].push_back(*eval(*n.aggregates[i].expr, row));
    if (n.into_slot >= 0) {
      if (n.into_expr) {
        g.into.push_back(*eval(*n.into_expr, row));
      } else {
        Json o = Json::object();
        // A variable that has no value yet is listed as null.
        for (const auto& [name, slot] : n.into_vars) o[name] = row[slot] ? *row[slot] : Json();
        g.into.push_back(std::move(o));
      }
    }
  }
  // The groups come out in ascending order of their keys, not in the order in which they were
  // first met.
  if (!n.groups.empty())
    std::stable_sort(groups.begin(), groups.end(),
                     [](const Group& a, const Group& b) { return compare_values(a.keys, b.keys) < 0; });
  std::vector<Row> out;
  out.reserve(groups.size());
  for (auto& g : groups) {
    // The output row starts from the first row of its group, so slots that COLLECT does not set
    // keep the values of that row.
    Row row = std::move(g.first);
    for (size_t i = 0; i < n.groups.size(); ++i) row[n.groups[i].first] = make_val(g.keys[i]);
    if (n.count_slot >= 0) row[n.count_slot] = make_val(g.count);
    for (size_t i = 0; i < n.aggregates.size(); ++i) {
      std::vector<Val> args{make_val(std::move(g.aggregate_inputs[i]))};
      row[n.aggregates[i].slot] = n.aggregates[i].fn->call(ctx_, *n.aggregates[i].fn, args);
    }
    if (n.into_slot >= 0) row[n.into_slot] = make_val(std::move(g.into));
    out.push_back(std::move(row));
  }
  rows = std::move(out);
}

std::vector<SharedValue> Executor::run(const Query& q, std::vector<Row> rows) {
  // Remembers a row for operations that need variables when no rows are left, such as the bounds
  // of a LIMIT or a COLLECT without groups. It is refreshed before each operation while there are
  // rows, and thus keeps the last first row once they run out.
  Row carry = rows.empty() ? Row(program_.slot_count) : rows.front();
  const Node* counted_limit = nullptr;  // the last top-level LIMIT, for fullCount
  if (&q == &program_.root && ctx_.options.full_count)
    for (const Node& n : q.nodes)
      if (n.kind == NodeKind::kLimit && !n.consumed) counted_limit = &n;
  const Node* sorted_already = nullptr;  // a SORT the loop before it made in its own order
  for (auto it = q.nodes.begin(); it != q.nodes.end(); ++it) {
    const Node& n = *it;
    if (n.consumed || &n == sorted_already) continue;
    if (!rows.empty()) carry = rows.front();
    switch (n.kind) {
      case NodeKind::kFor: {
        auto last = it;  // the node whose rows a LIMIT may cut
        // This holds for a single input row only: with several, the keys would start again for
        // each of them and the SORT would be needed. Pointing last at the SORT lets rows_wanted
        // look past it to a LIMIT.
        if (rows.size() == 1 && in_key_order(n, next_node(it, q.nodes.end()), q.nodes.end())) {
          last = next_node(it, q.nodes.end());
          sorted_already = &*last;
        }
        run_for(n, rows, rows_wanted(last, q.nodes.end(), counted_limit, carry));
        break;
      }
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
        // The keys are evaluated once per row and sorted together with the row's position; the
        // rows themselves are moved afterwards. The stable sort leaves rows with equal keys in
        // their former order.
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
      case NodeKind::kLimit:
        // The count must be taken before the cut, and rows_wanted does not shorten the loop for
        // this LIMIT, so it covers all rows that reached it.
        if (&n == counted_limit) ctx_.full_count = rows.size();
        run_limit(n, rows, carry);
        break;
      case NodeKind::kCollect: run_collect(n, rows, carry); break;
      case NodeKind::kReturn: {
        std::vector<SharedValue> out;
        out.reserve(rows.size());
        std::unordered_set<std::string> seen;
        const bool variable = n.expr->kind == ExprKind::kVar;
        for (auto& row : rows) {
          // A plain variable is returned as its slot holds it, so a stored document can stay
          // undecoded in the result. An empty slot goes through eval, which gives null.
          SharedValue v = variable && row[n.expr->slot] ? row[n.expr->slot] : SharedValue(eval(*n.expr, row));
          // Values count as equal when their canonical text is, and the first of them is kept.
          if (n.distinct && !seen.insert(canonical(*v)).second) continue;
          out.push_back(std::move(v));
        }
        return out;
      }
      default: run_modification(n, rows); break;
    }
  }
  // A query that ends without RETURN yields no values; its effect lies in the modifications.
  return {};
}

Json values_array(const std::vector<SharedValue>& values) {
  Json out = Json::array();
  for (const SharedValue& v : values) out.push_back(v.undecoded() ? v.stored()->decode() : *v);
  return out;
}

void check(const Program& program, DatabaseState& db) {
  // Missing collections are reported before access errors. The names are in an unordered set, so
  // when several are missing, which one is named is not fixed.
  for (const auto& name : program.collections)
    if (!db.find(name))
      throw make_error(err::kCollectionNotFound, "AQL: collection or view not found: " + name + " (while parsing)");
  check_access(program.root);
}

QueryResult run(const Program& program, Transaction& txn, TickSource& ticks, const QueryOptions& options) {
  auto started = std::chrono::steady_clock::now();
  check(program, txn.db());
  Context ctx(txn, ticks, options);
  Executor exec(program, ctx);
  std::vector<Row> rows;
  // Execution starts from one row with all slots empty, not from no rows: a loop multiplies its
  // input rows, and a bare RETURN gives one result.
  rows.emplace_back(program.slot_count);
  QueryResult r;
  std::vector<SharedValue> values = exec.run(program.root, std::move(rows));
  size_t result_size = values.size();
  // With shared rows the caller gets the values as they are; otherwise they are decoded into one
  // array here, and the execution time below includes that work.
  if (options.shared_rows) r.rows = std::move(values);
  else r.result = values_array(values);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  r.extra = Json{{"warnings", ctx.warnings},
                 {"stats", Json{{"writesExecuted", ctx.writes_executed},
                                {"writesIgnored", ctx.writes_ignored},
                                {"scannedFull", ctx.scanned_full},
                                {"scannedIndex", ctx.scanned_index},
                                {"filtered", ctx.filtered},
                                {"executionTime", seconds}}}};
  // Without a top-level LIMIT nothing was cut, so the number of results stands in for the full
  // count.
  if (options.full_count) r.extra["stats"]["fullCount"] = ctx.full_count.value_or(result_size);
  return r;
}

}  // namespace graphdb::aql
