#pragma once
// Name lookups that hold no thread while they wait and can be let go at any moment. One thread of
// the resolver's own drives every lookup at once over non-blocking sockets (c-ares, reading the
// system's resolver configuration and hosts file), so a name whose server never answers costs a
// few bytes until its retries run out, not a thread, and nobody waits behind it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ip_address.h"
#include "base/result.h"

namespace rorer_edazuri::platform {

class DnsResolver {
 public:
  struct Options {
    // Servers as "address" or "address:port" ("[v6]:port" for IPv6); empty: the system's.
    std::vector<std::string> servers;
  };
  // The addresses of a name in the order they should be tried, or why there are none.
  using Answer = base::Result<std::vector<base::IpAddress>>;
  using Callback = std::function<void(Answer)>;

  // A lookup under way. Dropping it (or `let_go`) lets it go: its callback is not called after
  // that returns. The query itself ends on its own when its retries run out.
  class Lookup {
   public:
    virtual ~Lookup() = default;
    virtual void let_go() = 0;
  };

  virtual ~DnsResolver() = default;

  // Looks `host` up for both address families. `done` is called once, on the resolver's thread,
  // unless the lookup is let go first. It must not block.
  virtual std::unique_ptr<Lookup> resolve(std::string host, Callback done) = 0;
};

// A resolver with its thread started; an error when the system's configuration cannot be read
// or the thread cannot start.
base::Result<std::shared_ptr<DnsResolver>> start_dns_resolver(DnsResolver::Options options = {});

}  // namespace rorer_edazuri::platform
