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
// One run of a script: loading it, or one call of FindProxyForURL, with the time of the name
// lookups it asks for. Room for two lookups that get no answer, and well under the wait above.
inline base::TimeLimit kPacScriptRunLimit{"proxy configuration script run", 5s};
// Past a run's limit, how long its engine has to report that it stopped before its process is
// killed (the engine cannot stop inside its own built-in functions).
inline base::TimeLimit kPacScriptStopGrace{"proxy configuration script stop", 1s};
// A script that ran past a limit is not downloaded or run again for this long, unless its URL
// changes.
inline base::TimeLimit kPacOverrunPause{"proxy configuration overrun pause", 300s};
// The name lookups a script may ask for, each on its own.
inline base::TimeLimit kPacDnsResolveLimit{"proxy configuration dnsResolve", 2s};
inline base::TimeLimit kPacIsResolvableLimit{"proxy configuration isResolvable", 2s};
inline base::TimeLimit kPacMyIpAddressLimit{"proxy configuration myIpAddress", 1s};
// A name's addresses serve the runs of one script for this long.
inline base::TimeLimit kPacLookupReuse{"proxy configuration lookup reuse", 60s};
// A lookup that gave no addresses (the name has none, or no answer came in time, or the lookup
// found no place beside the proxy's others) serves them for this long only: a script that routes
// by an answer must not route by its lack for long, and a lack can be brought about by whoever
// keeps the lookups busy.
inline base::TimeLimit kPacMissingAnswerReuse{"proxy configuration missing answer reuse", 5s};
// Finding the "wpad" name for automatic detection.
inline base::TimeLimit kPacDetectionLookupLimit{"proxy configuration detection lookup", 2s};
// A script's engine process ends after this long without a run: each holds a process and two
// pipes, and a script nobody asks any more must not keep them.
inline base::TimeLimit kPacIdleEngine{"proxy configuration idle engine", 60s};
// A thread that runs scripts ends after this long without work.
inline base::TimeLimit kPacIdleThread{"proxy configuration idle thread", 30s};

// A script larger than this is not a proxy configuration.
inline constexpr std::size_t kPacScriptMaxBytes = 1024 * 1024;
// The heap a script may fill.
inline constexpr std::size_t kPacHeapBytes = 16 * 1024 * 1024;
// A script's engine process: its CPU time over its whole life (a backstop behind the run limit)
// and its address space (the heap above and the program itself, with room to spare).
inline constexpr std::chrono::seconds kPacEngineCpuTime{600};
inline constexpr std::size_t kPacEngineAddressSpace = 256 * 1024 * 1024;
// Redirects followed for one download.
inline constexpr int kPacMaxRedirects = 3;
// Runs of scripts at once in the whole shell, over every configuration: each holds a thread of the
// configuration's own and an engine process, never a thread of the application's blocking pool.
// Runs of one script go side by side, each in an engine of its own, so one that waits for a slow
// lookup holds up no other; and a script has at most this many engines however many tabs ask it.
inline constexpr std::size_t kPacParallelRuns = 8;
// Of those, the runs for hosts of one registrable domain at once. A page that keeps requesting
// names under its own domain whose server never answers holds this many runs, each for a lookup's
// whole wait; the other places stay free for every other site's requests, which so wait for no
// lookup of that page's.
inline constexpr std::size_t kPacRunsPerDomain = kPacParallelRuns / 2;
// The names one script's lookup cache keeps at most; it starts afresh beyond.
inline constexpr std::size_t kPacLookupCacheNames = 1024;
// Routes tried for one request: a list of thousands of unreachable proxies would otherwise keep a
// request trying for minutes.
inline constexpr std::size_t kPacMaxRoutes = 32;

}  // namespace rorer_edazuri::browser_proxy::pac
