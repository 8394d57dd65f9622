/*
 * Hands out database handles that share one transport, so closing it affects the connections of
 * them all. A separate helper turns comma-separated text into the host list the constructor takes.
 */
#include "kestrune/storage/arango/driver/client.hpp"

namespace kestrune::arango::driver {

Client::Client(std::vector<std::string> hosts, double timeout)
    : transport_(std::make_shared<Transport>(std::move(hosts), timeout)) {}

std::shared_ptr<Database> Client::db(const std::string& name, const std::string& username,
                                     const std::string& password) const {
  return std::make_shared<Database>(transport_, name, Credentials{username, password});
}

void Client::close() { transport_->close(); }

std::vector<std::string> split_hosts(const std::string& text) {
  std::vector<std::string> hosts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    // The end of the text acts as a final comma, so the last host needs no special case.
    if (comma == std::string::npos) comma = text.size();
    std::string part = text.substr(start, comma - start);
    size_t b = part.find_first_not_of(" \t");
    size_t e = part.find_last_not_of(" \t");
    // Blank parts vanish: "a, ,b" gives two hosts.
    if (b != std::string::npos) hosts.push_back(part.substr(b, e - b + 1));
    start = comma + 1;
  }
  return hosts;
}

}  // namespace kestrune::arango::driver
