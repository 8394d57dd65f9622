// State of one running statement, shared by the executor and functions.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <re2/re2.h>

#include "../memory_account.hpp"
#include "../storage.hpp"
#include "ast.hpp"

namespace graphdb::aql {

class Context {
 public:
  Context(Transaction& txn, TickSource& ticks, const QueryOptions& options);

  Transaction& txn;
  TickSource& ticks;
  const QueryOptions& options;

  Json warnings = Json::array();
  uint64_t writes_executed = 0, writes_ignored = 0;
  uint64_t scanned_full = 0, scanned_index = 0, filtered = 0;
  uint64_t rows_budget = 10'000'000;  // rows materialised by one statement

  // Records a warning; with failOnWarning it aborts the statement.
  void warn(int code, const std::string& message);
  void invalid_argument(const char* function);

  // Compiled pattern (cached), or nullptr when the pattern is invalid.
  const re2::RE2* regex(const std::string& pattern, bool case_insensitive);
  const re2::RE2* like_pattern(const std::string& pattern);

  // The document with id "collection/key", or nullptr (also for malformed
  // ids and unknown collections).
  DocPtr document(const std::string& id);
  DocPtr document(const std::string& collection, const std::string& key);

  // Charges `rows` against the budget (error 32 when exhausted).
  void charge(uint64_t rows);

  // Called for every unit of work (evaluations, rows, merged attributes);
  // checks the time limit every few hundred calls.
  void tick() {
    if ((++ticks_since_check_ & 255) == 0) check_limits();
  }
  void check_limits();

  std::optional<uint64_t> full_count;  // rows that reached the last top-level LIMIT

 private:
  using Clock = std::chrono::steady_clock;
  uint32_t ticks_since_check_ = 0;
  std::optional<Clock::time_point> deadline_;
  HeapBudget budget_;  // the memory limit, enforced by the allocator
  std::unordered_map<std::string, std::unique_ptr<re2::RE2>> regexes_;
};

}  // namespace graphdb::aql
