/*
 * Counts requests under one mutex, so the total in a report equals the sum of its routes.
 */
#include "request_stats.hpp"

#include <nlohmann/json.hpp>

namespace graphdb::server {

void RequestStats::count(const std::string& route) {
  std::lock_guard lk(mu_);
  ++total_;
  ++routes_[route];
}

void RequestStats::reset() {
  std::lock_guard lk(mu_);
  total_ = 0;
  routes_.clear();
}

std::string RequestStats::to_json() const {
  std::lock_guard lk(mu_);
  // Starts as an object so that having no routes gives {} rather than null.
  nlohmann::json routes = nlohmann::json::object();
  for (const auto& [k, v] : routes_) routes[k] = v;
  return nlohmann::json{{"total", total_}, {"routes", routes}}.dump();
}

}  // namespace graphdb::server
