#pragma once
// The time limits and sizes of the automatic proxy configuration, in one place. Tests shorten the
// limits with base::ScopedTimeLimit.

#include <chrono>
#include <cstddef>

#include "base/time_limit.h"

namespace rorer_edazuri::browser_proxy::pac {

using namespace std::chrono_literals;

// How long a connection waits for the configuration's answer before the rule sets decide.
inline base::TimeLimit kPacWaitLimit{"proxy configuration wait", 10s};
// A configuration that could not be downloaded or discovered is not asked again for this long.
inline base::TimeLimit kPacSkipPeriod{"proxy configuration skip", 300s};
// Downloading a script, redirects included.
inline base::TimeLimit kPacFetchLimit{"proxy configuration download", 5s};
// A downloaded script is used again, without a new download, for this long.
inline base::TimeLimit kPacScriptReuse{"proxy configuration script reuse", 30s};
// One run of a script: loading it, or one call of FindProxyForURL. Well under the wait above.
inline base::TimeLimit kPacScriptRunLimit{"proxy configuration script run", 2s};
// The name lookups a script may ask for, each on its own.
inline base::TimeLimit kPacDnsResolveLimit{"proxy configuration dnsResolve", 2s};
inline base::TimeLimit kPacIsResolvableLimit{"proxy configuration isResolvable", 2s};
inline base::TimeLimit kPacMyIpAddressLimit{"proxy configuration myIpAddress", 1s};
// Finding the "wpad" name for automatic detection.
inline base::TimeLimit kPacDetectionLookupLimit{"proxy configuration detection lookup", 2s};

// A script larger than this is not a proxy configuration.
inline constexpr std::size_t kPacScriptMaxBytes = 1024 * 1024;
// The heap a script may fill.
inline constexpr std::size_t kPacHeapBytes = 16 * 1024 * 1024;
// Redirects followed for one download.
inline constexpr int kPacMaxRedirects = 3;

}  // namespace rorer_edazuri::browser_proxy::pac
