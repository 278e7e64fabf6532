#pragma once
// A name server on a loopback UDP port for the proxy's own resolver (or, on port 53 of a private
// network namespace, for every program in it): names given addresses are answered (A records; no
// IPv6 ones), names given answers in turn answer each A query with the next, as a name that
// rebinds does, names marked silent (one by one, or every name under a domain) never are, and
// every other name does not exist. Nothing it answers may be kept: a name that does not exist
// says so with a negative time to live of 0. It counts the queries it received for each name.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/ip_address.h"

namespace rorer_edazuri::testkit {

class DnsStandIn {
 public:
  // On 127.0.0.1:`port`, one the system chooses by default (the system resolver's port 53 needs a
  // network namespace of the caller's own).
  explicit DnsStandIn(std::uint16_t port = 0);
  ~DnsStandIn();
  DnsStandIn(const DnsStandIn&) = delete;
  DnsStandIn& operator=(const DnsStandIn&) = delete;

  // "127.0.0.1:<port>", as the proxy's resolver takes a server.
  std::string server() const;
  void answer(const std::string& name, std::vector<base::IpAddress> ipv4_addresses);
  // Each A query for `name` gets the next of `turns` (nothing: no such name), the last one from
  // then on, with a time to live of 0; AAAA queries find the name without IPv6 addresses.
  void answer_in_turn(const std::string& name, std::vector<std::optional<std::vector<base::IpAddress>>> turns);
  void stay_silent_for(const std::string& name);
  // Every name that ends in "." + `domain` goes unanswered.
  void stay_silent_under(const std::string& domain);
  // Queries received for `name` so far (both address families).
  int queries_for(const std::string& name) const;
  // Queries received so far for names under `domain`.
  int queries_under(const std::string& domain) const;

 private:
  void serve();
  std::string reply_to(const std::string& query);

  int fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<base::IpAddress>> answers_;
  std::map<std::string, std::vector<std::optional<std::vector<base::IpAddress>>>> turns_;
  std::set<std::string> silent_;
  std::set<std::string> silent_domains_;
  std::map<std::string, int> queries_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace rorer_edazuri::testkit
