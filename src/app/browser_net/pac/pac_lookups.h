#pragma once
// The name lookups of proxy configuration scripts (dnsResolve, isResolvable, myIpAddress) and of
// the script download. They go to the proxy's own resolver, which answers through a callback, so
// a lookup that never gets an answer holds no thread beyond the wait of the run that asked; and
// each script keeps the answers its runs had, so that one name that gets no answer costs one wait
// every few seconds, not one per request.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ip_address.h"

namespace rorer_edazuri::browser_proxy::pac {

using SteadyClock = std::chrono::steady_clock;
// The addresses of a name; nothing when it did not resolve, or not in time.
using LookupAnswer = std::optional<std::vector<base::IpAddress>>;
// Starts looking `host` up and calls `done` once with its answer, nothing when `deadline` passed
// first. `done` may run on any thread, and may never run when the resolver shuts down.
using AsyncLookup =
    std::function<void(const std::string& host, SteadyClock::time_point deadline, std::function<void(LookupAnswer)> done)>;

// Looks `host` up and waits for the answer until `deadline`.
LookupAnswer lookup_until(const AsyncLookup& lookup, const std::string& host, SteadyClock::time_point deadline);

// One script's lookups: a name's addresses are used again for kPacLookupReuse, their lack for
// kPacMissingAnswerReuse, and a lookup of a name already under way is waited for, not asked again.
class PacLookups {
 public:
  explicit PacLookups(AsyncLookup lookup);
  ~PacLookups();
  PacLookups(const PacLookups&) = delete;
  PacLookups& operator=(const PacLookups&) = delete;

  LookupAnswer lookup(const std::string& host, SteadyClock::time_point deadline);

  struct Shared;

 private:
  AsyncLookup lookup_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace rorer_edazuri::browser_proxy::pac
