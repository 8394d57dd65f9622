// The statement executor (internal). Each operation turns the list of
// rows of the previous one into its own list (rows hold the variable
// slots), so subqueries run once per outer row with that row as input.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../storage.hpp"
#include "ast.hpp"
#include "context.hpp"

namespace graphdb::aql {

// A row's variable slots. A slot bound to a stored document keeps it
// undecoded: its attributes are read in place, and the whole document is
// decoded (once per slot) only when something needs its JSON.
using Row = std::vector<SharedValue>;

inline Val make_val(Json j) { return make_freeing_shared<const Json>(std::move(j)); }
const Val& null_val();
// A JSON array holding copies of `values`.
Json values_array(const std::vector<SharedValue>& values);
ArangoError runtime_error(int code, const std::string& message);

// Rejects access after data-modification (1579) before anything runs.
void check_access(const Query& root);

class Executor {
 public:
  Executor(const Program& program, Context& ctx) : program_(program), ctx_(ctx) {}

  // The values the query returns (none for a query without RETURN); a
  // returned variable bound to a stored document stays that document.
  std::vector<SharedValue> run(const Query& q, std::vector<Row> rows);
  Val eval(const Expr& e, Row& row);

 private:
  Val eval_access(const Expr& e, Row& row);
  Val eval_binary(const Expr& e, Row& row);
  Val range(double from, double to);
  // `wanted`: the loop may stop after that many rows (a LIMIT follows).
  void run_for(const Node& n, std::vector<Row>& rows, size_t wanted = SIZE_MAX);
  void visit_in_key_order(std::vector<DocPtr>& docs, const std::function<bool(const DocPtr&)>& visit);
  void visit_in_key_order(Collection& coll, std::vector<std::string>& keys,
                          const std::function<bool(const DocPtr&)>& visit);
  std::pair<int64_t, int64_t> limit_bounds(const Node& n, const Row& carry);
  size_t rows_wanted(std::vector<Node>::const_iterator at, std::vector<Node>::const_iterator end,
                     const Node* counted_limit, const Row& carry);
  static std::vector<Node>::const_iterator next_node(std::vector<Node>::const_iterator at,
                                                     std::vector<Node>::const_iterator end);
  static bool in_key_order(const Node& loop, std::vector<Node>::const_iterator sort,
                           std::vector<Node>::const_iterator end);
  void run_collect(const Node& n, std::vector<Row>& rows, const Row& carry);
  void run_limit(const Node& n, std::vector<Row>& rows, const Row& carry);
  void run_modification(const Node& n, std::vector<Row>& rows);

  // Index selection for a FOR over a collection.
  struct Atoms {
    std::vector<std::pair<std::string, Val>> eqs;
    std::vector<std::vector<DocPtr>> sets;
    // Tails to look up (index, text): left for last, as each costs a pass
    // over the index's entries.
    std::vector<std::pair<const SecondaryIndex*, std::string>> suffixes;
    // ORs and INs whose candidates the indexes can count: looked up only
    // when their count beats the other atoms' (see best).
    struct Deferred {
      const Expr* expr;
      Row* row;
      int slot;
      size_t count;
    };
    std::vector<Deferred> deferred;
  };
  bool derive(const Expr* c, Atoms& atoms, Row& row, Collection& coll, int slot);
  // `outer`: equalities that hold beside `c` (it is a conjunct with them);
  // candidates outside their index entries are left out.
  using Equalities = std::vector<std::pair<std::string, Val>>;
  bool resolve(const Expr* c, std::vector<DocPtr>& out, Row& row, Collection& coll, int slot,
               const Equalities* outer = nullptr);
  bool resolve_either(const Expr* c, std::vector<DocPtr>& out, Row& row, Collection& coll, int slot,
                      const Equalities* outer = nullptr);
  bool resolve_in(const Expr* c, std::vector<DocPtr>& out, Row& row, Collection& coll, int slot);
  // The candidates of the most selective index (true), or false when no
  // atom restricts the loop. With `keys_out`, candidates that come from a
  // secondary index are left there as keys, not looked up.
  bool best(Atoms& atoms, std::vector<DocPtr>& out, Collection& coll, std::vector<std::string>* keys_out = nullptr,
            const Equalities* outer = nullptr);
  bool lookup(Collection& coll, const std::string& path, const Json& value, std::vector<DocPtr>& out);
  bool derive_prefix(const Expr* c, Atoms& atoms, Row& row, Collection& coll, int slot);
  bool derive_key_prefix(const Expr* c, Atoms& atoms, Row& row, Collection& coll, int slot);
  // The index and text of a STARTS_WITH that an index answers.
  std::optional<std::pair<const SecondaryIndex*, std::string>> prefix_lookup(const Expr* c, Row& row,
                                                                             Collection& coll, int slot);
  bool derive_suffix(const Expr* call, const Expr* other, Atoms& atoms, Row& row, Collection& coll, int slot);
  // An upper bound of the candidates resolve() gives for `c`, from index
  // counts alone; nullopt when the indexes cannot tell it without a lookup.
  std::optional<size_t> estimate(const Expr* c, Row& row, Collection& coll, int slot);
  std::optional<size_t> count_equal(Collection& coll, const std::string& path, const Json& value);

  Collection& collection(const std::string& name) { return ctx_.txn.db().get(name); }

  // The strings of the constant list `list` (the value of expression `e`), made
  // once per statement: `x IN list` for a string x is then one lookup instead
  // of a walk of the list per document. A string equals only a string of the
  // same bytes, so the list's other members never matter for it.
  const std::unordered_set<std::string_view>& strings_of(const Expr& e, const Json& list);

  const Program& program_;
  Context& ctx_;
  std::unordered_map<const Expr*, std::unique_ptr<std::unordered_set<std::string_view>>> in_sets_;
};

}  // namespace graphdb::aql
