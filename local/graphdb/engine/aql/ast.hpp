// Syntax tree of a parsed AQL statement. Variables are resolved to slots
// of a row at parse time; bind parameters are substituted.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "../database.hpp"

namespace graphdb::aql {

using Val = std::shared_ptr<const Json>;

struct Query;
struct Function;

enum class ExprKind {
  kValue,       // value
  kVar,         // slot
  kCollection,  // name: all documents of a collection
  kAttribute,   // args[0].name
  kIndex,       // args[0][args[1]]
  kExpansion,   // args[0][*] then args[1] evaluated per element (slot = element)
  kArray,       // args
  kObject,      // args: key, value, key, value, ...
  kUnary,       // op args[0]
  kBinary,      // args[0] op args[1]
  kQuantified,  // args[0] quantifier op args[1]
  kTernary,     // args[0] ? args[1] : args[2]   (args[1] null for "x ?: y")
  kCall,        // fn(args)
  kSubquery,    // subquery
  kRange,       // args[0] .. args[1]
};

enum class Op {
  kNone, kNot, kNeg, kPos,
  kAnd, kOr, kEq, kNe, kLt, kLe, kGt, kGe, kIn, kNotIn,
  kAdd, kSub, kMul, kDiv, kMod, kLike, kNotLike, kRegex, kNotRegex,
};

enum class Quantifier { kAny, kAll, kNone };

struct Expr {
  ExprKind kind = ExprKind::kValue;
  Op op = Op::kNone;
  Quantifier quantifier = Quantifier::kAny;
  Val value;
  int slot = -1;
  int height = 1;  // of the tree below (bounded, so evaluation cannot exhaust the stack)
  std::string name;
  std::vector<std::unique_ptr<Expr>> args;
  std::unique_ptr<Query> subquery;
  const Function* fn = nullptr;
};
using ExprPtr = std::unique_ptr<Expr>;

enum class NodeKind {
  kFor, kLet, kFilter, kSort, kLimit, kCollect, kReturn,
  kInsert, kUpdate, kReplace, kRemove, kUpsert,
};

struct SortKey {
  ExprPtr expr;
  bool ascending = true;
};

struct Aggregate {
  int slot = -1;
  const Function* fn = nullptr;
  ExprPtr expr;
};

struct Node {
  explicit Node(NodeKind k) : kind(k) {}
  NodeKind kind;
  int slot = -1;         // FOR / LET variable
  ExprPtr expr;          // FOR source, LET/FILTER/RETURN value, document or key
  std::string collection;  // FOR over a collection, modification target
  // FOR over a collection: the FILTERs right after it (evaluated per document).
  std::vector<const Expr*> filters;
  bool consumed = false;  // a FILTER folded into the FOR before it
  // SORT
  std::vector<SortKey> sort;
  // LIMIT
  ExprPtr offset, count;
  // COLLECT
  std::vector<std::pair<int, ExprPtr>> groups;
  std::vector<Aggregate> aggregates;
  int into_slot = -1, count_slot = -1;
  ExprPtr into_expr;
  std::vector<std::pair<std::string, int>> into_vars;
  // RETURN
  bool distinct = false;
  // modifications
  ExprPtr with;     // UPDATE/REPLACE ... WITH; UPSERT insert document
  ExprPtr update;   // UPSERT update/replace document
  bool upsert_replace = false;
  Json options = Json::object();
  int old_slot = -1, new_slot = -1;
};

struct Query {
  std::vector<Node> nodes;
};

struct Program {
  Query root;
  int slot_count = 0;
  bool writes = false;
  std::unordered_set<std::string> collections;  // referenced by name (must exist)
  std::vector<std::string> bind_names;  // bind parameters the text declares, sorted
};

}  // namespace graphdb::aql
