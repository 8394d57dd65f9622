// Entry points of the AQL implementation used by the engine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "database.hpp"
#include "storage.hpp"

namespace graphdb::aql {

struct Program;

// Parses `text` and binds `bind_vars` (1501, 1502, 1551, 1552, 1553, ...).
// Needs no lock: the catalogue is consulted later by `run`. Without
// check_binds, missing and unused bind parameters are no error.
std::shared_ptr<Program> parse(const std::string& text, const Json& bind_vars, bool check_binds = true);
// The same with bind values the program shares instead of copying: a batch
// bound as one large array is not copied for its statement.
std::shared_ptr<Program> parse(const std::string& text, std::shared_ptr<const Json> bind_vars);

// True when the statement writes (it then needs the exclusive lock).
bool writes(const Program& program);

// Collections named (sorted) and bind parameters declared (sorted).
std::vector<std::string> collections(const Program& program);
const std::vector<std::string>& bind_names(const Program& program);

// What `run` checks before executing: collections exist (1203), no access
// after modification (1579). Needs the database lock.
void check(const Program& program, DatabaseState& db);

// Resolves collections (1203), checks access after modification (1579)
// and executes. Writes go through `txn`; the caller commits or rolls back.
QueryResult run(const Program& program, Transaction& txn, TickSource& ticks,
                const QueryOptions& options);

}  // namespace graphdb::aql
