/*
 * Holds what one running statement shares between the executor and the functions: its limits, its
 * warnings and its compiled patterns. The constructor turns the maximum runtime into a deadline,
 * which check_limits compares with a steady clock. Row charges pass through tick, so they also
 * drive that check. LIKE patterns are translated to regular expressions and then go through the
 * same cache as ordinary ones.
 */
#include "context.hpp"

#include "../memory_account.hpp"
#include "../value.hpp"

namespace graphdb::aql {

Context::Context(Transaction& txn, TickSource& ticks, const QueryOptions& options)
    : txn(txn), ticks(ticks), options(options), budget_(options.memory_limit) {
  // Zero or less means no deadline. The cap of 1e9 seconds keeps the conversion to clock ticks in
  // range: in nanoseconds it is 1e18, which still fits 64 bits.
  if (options.max_runtime > 0)
    deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(std::min(options.max_runtime, 1e9)));
}

void Context::check_limits() {
  if (deadline_ && Clock::now() > *deadline_)
    throw make_error(err::kQueryKilled, "AQL: query killed (while executing)");
}

void Context::warn(int code, const std::string& message) {
  if (options.fail_on_warning) throw make_error(code, "AQL: " + message + " (while executing)");
  // Warnings after the tenth are dropped silently, so a loop that warns per row cannot grow the
  // result without bound.
  if (warnings.size() < 10) warnings.push_back(Json{{"code", code}, {"message", message}});
}

void Context::invalid_argument(const char* function) {
  warn(err::kQueryFunctionArgType, std::string("invalid argument type in call to function '") + function + "()'");
}

const re2::RE2* Context::regex(const std::string& pattern, bool case_insensitive) {
  // The prefix keeps the two case modes of one pattern apart in the cache.
  std::string cache_key = (case_insensitive ? "i:" : "s:") + pattern;
  auto it = regexes_.find(cache_key);
  if (it != regexes_.end()) return it->second.get();
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_case_sensitive(!case_insensitive);
  opts.set_max_mem(8 << 20);
  auto re = std::make_unique<re2::RE2>(pattern, opts);
  // An invalid pattern is cached as a null pointer, so it is not compiled again for each row.
  if (!re->ok()) re.reset();
  if (regexes_.size() > 256) regexes_.clear();
  auto* ptr = re.get();
  regexes_[cache_key] = std::move(re);
  return ptr;
}

const re2::RE2* Context::like_pattern(const std::string& pattern) {
  // % matches any run, _ one character, backslash escapes the next one.
  std::string re = "(?s)^";
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // A backslash at the very end has nothing to escape and falls to the last branch as a literal.
    if (c == '\\' && i + 1 < pattern.size()) {
      ++i;
      size_t len = 1;
      while (i + len < pattern.size() && (static_cast<unsigned char>(pattern[i + len]) & 0xC0) == 0x80) ++len;
      re += re2::RE2::QuoteMeta(pattern.substr(i, len));
      i += len - 1;
    } else if (c == '%') {
      re += ".*";
    } else if (c == '_') {
      re += ".";
    } else {
      size_t len = 1;
      while (i + len < pattern.size() && (static_cast<unsigned char>(pattern[i + len]) & 0xC0) == 0x80) ++len;
      re += re2::RE2::QuoteMeta(pattern.substr(i, len));
      i += len - 1;
    }
  }
  re += "$";
  return regex(re, false);
}

DocPtr Context::document(const std::string& id) {
  auto slash = id.find('/');
  if (slash == std::string::npos) return nullptr;
  return document(id.substr(0, slash), id.substr(slash + 1));
}

DocPtr Context::document(const std::string& collection, const std::string& key) {
  Collection* c = txn.db().find(collection);
  if (!c) return nullptr;
  return txn.find(*c, key);
}

void Context::charge(uint64_t rows) {
  tick();
  if (rows > rows_budget) throw make_error(32, "AQL: resource limit exceeded (while executing)");
  rows_budget -= rows;
}

}  // namespace graphdb::aql
