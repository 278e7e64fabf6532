/*
 * Asks a port for a health document and reduces it to a few flags. Only a 404 from the liveness
 * route leads to a second request; every other result ends the probe. A service that answers
 * without the expected status and name is marked answered but not healthy, which keeps a stranger
 * on the port apart from the studio's own backend.
 */
#include "app/backend/health_probe.h"

#include "app/backend/backend_client.h"
#include "base/log.h"

namespace rorer_edazuri::health_probe {

namespace {

// The type is checked before the value is read, so a missing key, the number 1 or the string
// "true" all count as false.
bool is_true(const base::Json& document, const char* key) {
  auto found = document.find(key);
  return found != document.end() && found->is_boolean() && found->get<bool>();
}

bool is_one_of(const base::Json& document, const char* key, std::string_view first, std::string_view second) {
  auto found = document.find(key);
  if (found == document.end() || !found->is_string()) return false;
  const auto& text = found->get_ref<const std::string&>();
  return text == first || text == second;
}

HealthProbeOutcome answered_only() {
  HealthProbeOutcome outcome;
  outcome.answered = true;
  return outcome;
}

}  // namespace

HealthProbeOutcome failed_probe_outcome(bool timed_out) {
  HealthProbeOutcome outcome;
  outcome.timed_out = timed_out;
  return outcome;
}

HealthProbeOutcome evaluate_health_document(const base::Json& document) {
  HealthProbeOutcome outcome = answered_only();
  // An array or a bare value is valid JSON but has no keys to look up, so it stays at answered
  // only.
  if (!document.is_object()) return outcome;
  // Both the current and the former name of the service count as the studio's own.
  outcome.healthy = is_one_of(document, "status", "healthy", "alive") &&
                    is_one_of(document, "service", "Vozev UI Backend", "Quorvel UI Backend");
  // Deferred detection does not count as warming: with both keys true, `detecting` is false.
  bool detecting = is_true(document, "hardware_detecting") && !is_true(document, "hardware_detection_deferred");
  outcome.warming = outcome.healthy && (is_true(document, "torch_warm_in_progress") || detecting);
  outcome.generating = outcome.healthy && is_true(document, "inference_active");
  return outcome;
}

ProbeResult probe_backend_health(std::chrono::milliseconds limit, std::uint16_t port, std::stop_token stop) {
  auto limits = backend_client::ExchangeLimits::within(limit);
  for (std::string_view path : {"/api/liveness", "/api/health"}) {
    auto answer = backend_client::exchange(port, "GET", path, {}, {}, limits, stop);
    // A failed request ends the probe at once, without trying the second path. The outcome stays
    // empty, and folded() later builds one from the time-out flag.
    if (!answer.ok()) return ProbeResult{std::nullopt, answer.error, answer.timed_out};
    // An older backend has no liveness route; its health document says the same.
    if (answer.answer->status == 404 && path == "/api/liveness") continue;
    // A 503 from either route, or a 404 from the health route, still proves that something listens
    // on the port.
    if (answer.answer->status < 200 || answer.answer->status > 299) return ProbeResult{answered_only(), {}, false};
    auto document = base::parse_json(answer.answer->body);
    if (!document) {
      log::info(kLogTarget, "Backend on port {} answered unparseable JSON: {}", port, document.error());
      return ProbeResult{answered_only(), {}, false};
    }
    return ProbeResult{evaluate_health_document(*document), {}, false};
  }
  return ProbeResult{answered_only(), {}, false};
}

}  // namespace rorer_edazuri::health_probe
