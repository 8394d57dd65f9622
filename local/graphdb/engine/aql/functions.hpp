// AQL functions: a registry by upper-case name.
#pragma once

#include <string>
#include <vector>

#include "ast.hpp"

namespace graphdb::aql {

class Context;

struct Function {
  const char* name;
  int min_args;
  int max_args;  // -1: unbounded
  Val (*call)(Context& ctx, const Function& self, std::vector<Val>& args);
  bool reads_documents = false;  // DOCUMENT: subject to the access-after-modification rule
};

// nullptr when unknown.
const Function* find_function(const std::string& upper_name);

}  // namespace graphdb::aql
