// The driver's client: the hosts of one deployment and the connection pool
// that every database handle made from it shares.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kestrune/core/api.hpp"
#include "kestrune/storage/arango/driver/database.hpp"
#include "kestrune/storage/arango/driver/transport.hpp"

namespace kestrune::arango::driver {

class KESTRUNE_API Client {
 public:
  // `hosts`: one base URL, several separated by ",", as a list by the caller.
  Client(std::vector<std::string> hosts, double timeout);

  const std::vector<std::string>& hosts() const { return transport_->hosts(); }

  // A handle of the named database; nothing is sent.
  std::shared_ptr<Database> db(const std::string& name, const std::string& username,
                               const std::string& password) const;

  // Drops pooled connections; handles stay usable and reconnect on demand.
  void close();

 private:
  std::shared_ptr<Transport> transport_;
};

// Splits a hosts value given as text: "a,b" gives two hosts.
KESTRUNE_API std::vector<std::string> split_hosts(const std::string& text);

}  // namespace kestrune::arango::driver
