// Access after data-modification: a collection may not be read (FOR,
// collection operand) or modified again after a modification of it, and
// document-reading functions may not follow any modification. Checked in
// text order, subqueries included, before the statement runs.
#include <unordered_set>

#include "executor.hpp"
#include "functions.hpp"

namespace graphdb::aql {

namespace {


// One instance is passed by reference through the whole walk, so a modification inside a subquery
// also counts against the nodes that come after that subquery in the outer query.
struct AccessState {
  std::unordered_set<std::string> modified;
  bool any_modified = false;
};

void check_query(const Query& q, AccessState& st);

// Walks an expression tree depth first, operands before the subquery. A null pointer is accepted
// because many parts are optional, such as a LIMIT without an offset or the missing middle operand
// of "x ?: y".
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
  // Nodes folded into a loop (consumed) are visited as well. The loop's filters are plain pointers
  // that this walk does not follow, so their expressions are checked here, at their own nodes.
  for (const Node& n : q.nodes) {
    // The node's operands are checked before its own modification is recorded below. A statement
    // that reads collection a and then modifies a therefore passes, while a read of a in a later
    // node is refused.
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
      // A second modification of one collection is refused too: inserting into a and then into b
      // passes, inserting into a twice does not.
      if (st.modified.count(n.collection))
        throw make_error(err::kQueryAccessAfterModification,
                         "AQL: access after data-modification by collection '" + n.collection +
                             "' (while optimizing ast)");
      st.modified.insert(n.collection);
      st.any_modified = true;
    }
  }
}

}  // namespace

void check_access(const Query& root) {
  AccessState st;
  check_query(root, st);
}

}  // namespace graphdb::aql
