/*
 * Runs a fixed series of tests over a capability document and answers with the reason of the first
 * one that fails, or with nothing when they all pass. These tests look only at the document. An
 * outdated backend version alone gets a second look, in which the recorded ceiling is read from
 * disk, parsed and compared with the installed version, and may turn that reason into a pass.
 * capability_stale_reason is where the two stages meet.
 */
#include "app/studio/capability_gate.h"

#include "app/backend/preflight_version.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/file_facts.h"

namespace rorer_edazuri::preflight::managed {

namespace fs = std::filesystem;

namespace {

// A ceiling file is two short texts; anything larger is not one.
constexpr std::size_t kMaxFeedCeilingBytes = 64 * 1024;

// Not reported counts the same as false; only a reported true passes.
bool is_true(const std::optional<bool>& value) { return value == std::optional<bool>(true); }

// The order decides which reason is given when several tests fail. With api-only unreported and an
// old version, the answer is desktop_api_only_unsupported and the ceiling is not consulted.
std::optional<std::string> first_failing_test(const DesktopCapability& c) {
  // An exact match: version 2 fails here just as an unreported one does.
  if (c.desktop_protocol_version != std::optional<std::uint16_t>(1)) return std::string("desktop_protocol_incompatible");
  if (!is_true(c.supports_api_only)) return std::string("desktop_api_only_unsupported");
  if (!is_true(c.supports_provision_desktop_auth)) {
    // value_or replaces only an absent reason, so a reported empty text is returned as it is.
    return c.desktop_auth_stale_reason.value_or("desktop_auth_unsupported");
  }
  // A minimum rather than an exact match: 2 and 3 pass, 1 and unreported fail.
  if (!c.desktop_manageability_version || *c.desktop_manageability_version < 2) {
    return std::string("desktop_manageability_unsupported");
  }
  if (!is_true(c.supports_desktop_backend_ownership)) return std::string("desktop_backend_ownership_unsupported");
  if (!is_true(c.studio_install_ok)) return c.studio_install_reason.value_or("studio_install_incomplete");
  // Only a reported false fails, so a document that says nothing about the runtime passes this
  // test. An empty reason falls back to the fixed code here.
  if (c.llama_runtime_ok == std::optional<bool>(false)) {
    if (c.llama_runtime_reason && !c.llama_runtime_reason->empty()) return *c.llama_runtime_reason;
    return std::string("llama_runtime_incomplete");
  }
  return version::expected_backend_version_reason(c.version);
}

// Whether the managed environment recorded that the package index has nothing newer than the
// installed version of the build this shell asks for.
bool ceiling_lifts_outdated(const fs::path& bin, const DesktopCapability& capability) {
  // Two levels up from the executable: /a/env/bin/tool gives /a/env.
  fs::path folder = bin.parent_path().parent_path();
  // Refuses paths without two real folders above the file: "tool" and "bin/tool" run out of
  // parents, and for "/tool" the root is its own parent.
  if (bin.parent_path().empty() || folder.empty() || folder == bin.parent_path()) return false;
  auto text = platform::read_small_file(folder / kFeedCeilingFile, kMaxFeedCeilingBytes);
  if (!text) return false;
  auto ceiling = parse_feed_ceiling(*text);
  if (!ceiling || !capability.version) return false;
  auto installed = version::parse_backend_version(*capability.version);
  auto available = version::parse_backend_version(ceiling->available);
  if (!installed || !available) return false;
  // A ceiling recorded for another build says nothing about the one this shell asks for.
  if (ceiling->requested != version::EXPECTED_BACKEND_BUILD) return false;
  // An installed version equal to the available one lifts the reason; an older one does not, since
  // a repair could still gain something.
  if (version::compare_backend_versions(*installed, *available) < 0) return false;
  log::info(kLogTarget, "Managed preflight: backend {} is the newest the package index has; not repairing",
            *capability.version);
  return true;
}

}  // namespace

// The two texts are not checked to be versions here; ceiling_lifts_outdated parses the available
// one and compares the other as text.
std::optional<FeedCeiling> parse_feed_ceiling(std::string_view text) {
  auto document = base::parse_json_strict(text);
  if (!document || !document->is_object()) return std::nullopt;
  auto requested = base::require_string(*document, "requested");
  auto available = base::require_string(*document, "available");
  if (!requested || !available) return std::nullopt;
  return FeedCeiling{std::move(*requested), std::move(*available)};
}

std::optional<std::string> capability_stale_reason(const fs::path& bin, const DesktopCapability& capability) {
  auto reason = first_failing_test(capability);
  // An empty reason compares unequal to the text, so the ceiling file is read for this one code
  // only.
  if (reason == "desktop_backend_version_outdated" && ceiling_lifts_outdated(bin, capability)) return std::nullopt;
  return reason;
}

bool is_capability_current(const fs::path& bin, const DesktopCapability& capability) {
  return !capability_stale_reason(bin, capability);
}

}  // namespace rorer_edazuri::preflight::managed
