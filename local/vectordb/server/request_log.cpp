#include "request_log.hpp"

#include "kestrune/core/json/ordered_parse.hpp"

namespace vectordb::server {

void RequestLog::record(Json entry, std::string body, const std::string& route) {
  // The path is as long as the client makes it: it counts as body bytes.
  size_t bytes = body.size() + entry["path"].get_ref<const std::string&>().size();
  std::lock_guard lk(mu_);
  ++requests_;
  ++by_route_[route];
  body_bytes_ += bytes;
  log_.push_back(Entry{std::move(entry), std::move(body), bytes});
  while (log_.size() > kMaxEntries || (body_bytes_ > kMaxBodyBytes && log_.size() > 1)) {
    body_bytes_ -= log_.front().bytes;
    log_.pop_front();
  }
}

void RequestLog::reset() {
  std::lock_guard lk(mu_);
  requests_ = 0;
  by_route_.clear();
  log_.clear();
  body_bytes_ = 0;
}

Json RequestLog::stats() const {
  std::lock_guard lk(mu_);
  Json routes = Json::object();
  for (const auto& [route, n] : by_route_) routes[route] = n;
  return Json{{"requests", requests_}, {"by_route", std::move(routes)}};
}

Json RequestLog::entries() const {
  std::lock_guard lk(mu_);
  Json out = Json::array();
  for (const auto& [entry, body, bytes] : log_) {
    Json e = entry;
    // The text parsed once already when the request came in.
    Json parsed;
    if (!body.empty()) kestrune::json::parse_ordered(body, parsed, nullptr, size_t(1) << 20);
    e["body"] = std::move(parsed);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vectordb::server
