#pragma once
// Is the studio backend on a port up, and is it the studio's own service? One or two plain GETs
// (/api/liveness, and /api/health where the first is not there), one JSON document, a handful of
// its keys. Never retries, never sleeps, keeps nothing between calls.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json.h"

namespace rorer_edazuri::health_probe {

inline constexpr std::string_view kLogTarget = "rorer_edazuri::health_probe";

// What one probe saw. `warming` and `generating` are never set without `healthy`; `answered` is
// set whenever an HTTP answer came back. `timed_out` is set only in an outcome that stands for a
// failed probe whose failure was a time-out.
struct HealthProbeOutcome {
  bool healthy = false;
  bool warming = false;
  bool generating = false;
  bool timed_out = false;
  bool answered = false;

  bool operator==(const HealthProbeOutcome&) const = default;
};

// The outcome a caller treats a failed probe as: nothing but whether it ran out of time.
HealthProbeOutcome failed_probe_outcome(bool timed_out);

// The flags of a health document that came with a 2xx status.
HealthProbeOutcome evaluate_health_document(const base::Json& document);

struct ProbeResult {
  std::optional<HealthProbeOutcome> outcome;  // set when an HTTP answer came back
  std::string error;                          // else the client's error
  bool timed_out = false;                     // the failure was a time-out

  bool ok() const { return outcome.has_value(); }
  // The outcome, or the one the failure stands for.
  HealthProbeOutcome folded() const { return outcome ? *outcome : failed_probe_outcome(timed_out); }
};

// Probes 127.0.0.1:<port>; `limit` bounds each of the (at most two) requests. A stop request cuts
// a request in flight short; it then counts as a failure that is no time-out.
ProbeResult probe_backend_health(std::chrono::milliseconds limit, std::uint16_t port, std::stop_token stop = {});

}  // namespace rorer_edazuri::health_probe
