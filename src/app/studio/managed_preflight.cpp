/*
 * Decides whether the managed install can be used and says why when it cannot.
 * run_managed_preflight() resolves the executable and passes it to run_for_executable(), which
 * checks the child environment, takes a fingerprint and gathers two outcomes, the "-h" probe and
 * the desktop capabilities, from the cache, the launch probe or fresh runs. decide() turns them
 * into a status and may refill the cache. The launch slot is the shared state: its receiver can be
 * taken once, so later runs rely on the cache and their own probes.
 */
#include "app/studio/managed_preflight.h"

#include <chrono>
#include <future>

#include "app/backend/managed_executable.h"
#include "app/studio/capability_cache.h"
#include "app/studio/capability_gate.h"
#include "app/studio/managed_probes.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/known_folders.h"

namespace rorer_edazuri::preflight::managed {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> kHelpArgs = {"-h"};

long long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

std::string display(const fs::path& path) { return base::utf8_lossy(path.string()); }

// Escapes only quotes and backslashes, so C:\a is shown as "C:\\a"; line breaks and other control
// characters go through unchanged.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool is_name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// The first white-space-separated word of a message when it is a variable's name (upper-case
// letters, digits and "_"); nothing when the word is anything else.
std::optional<std::string_view> leading_variable_name(std::string_view message) {
  std::string_view text = base::trim_start(message);
  std::size_t end = 0;
  while (end < text.size() && is_name_char(text[end])) ++end;
  // A message starting "APP_DIR is" gives APP_DIR. One starting "Path is" stops after the "P", and
  // the word running on with "ath" makes the next test refuse it.
  if (end == 0) return std::nullopt;
  std::string_view after = text.substr(end);
  // The word must end at white space (or the end), not run on with other characters.
  if (!after.empty() && base::trim_start(after).size() == after.size()) return std::nullopt;
  return text.substr(0, end);
}

// The capability outcome of step 6, with "not run" for a cache hit.
struct CapabilityOutcome {
  bool not_run = false;
  DesktopCapabilityProbe probe;
};

// The "-h" outcome is judged first, because the capability answer means little when the tool does
// not even start. The capability document is read only past the switch, where its kind is known to
// be Document.
ManagedCliStatus decide(const fs::path& bin, const CliProbeOutcome& cli, const CapabilityOutcome& capability,
                        const std::optional<ManagedInstallFingerprint>& fingerprint, Clock::time_point t1) {
  const std::string shown = display(bin);
  if (cli.kind == CliProbeOutcome::Kind::NotAsked) {
    log::info(kLogTarget, "Managed preflight: cli not asked for {} in {}ms", shown, elapsed_ms(t1));
    return ManagedCliStatus::stale(bin, not_asked_reason(cli.reason));
  }
  if (!cli.passed) {
    log::info(kLogTarget, "Managed preflight: cli unusable for {} in {}ms", shown, elapsed_ms(t1));
    // The context is looked at again: if it has broken since the start, that is the reason given,
    // and "cli_unusable" is left for a context that is still fine.
    return ManagedCliStatus::stale(bin, current_context_reason().value_or("cli_unusable"));
  }
  if (capability.not_run) {
    log::info(kLogTarget, "Managed preflight: using cached desktop capability for {} in {}ms", shown, elapsed_ms(t1));
    return ManagedCliStatus::ready(bin);
  }
  switch (capability.probe.kind) {
    case DesktopCapabilityProbe::Kind::Failed:
      log::info(kLogTarget, "Managed preflight: desktop capability probe failed for {} in {}ms", shown, elapsed_ms(t1));
      return ManagedCliStatus::stale(bin, current_context_reason().value_or("desktop_capability_probe_failed"));
    case DesktopCapabilityProbe::Kind::NotAsked:
      log::info(kLogTarget, "Managed preflight: cli not asked for {} in {}ms", shown, elapsed_ms(t1));
      return ManagedCliStatus::stale(bin, not_asked_reason(capability.probe.reason));
    case DesktopCapabilityProbe::Kind::Document:
      break;
  }
  const DesktopCapability& document = *capability.probe.document;
  // Cached only when the install did not change while the probe ran.
  auto after = inspect_managed_install(bin);
  // The document is stored even if it turns out to be stale below; the cache records what the
  // install answered, not the verdict.
  if (fingerprint && after && *fingerprint == *after) write_capability_cache(*fingerprint, document);
  if (is_capability_current(bin, document)) {
    log::info(kLogTarget, "Managed preflight: cli ready for {} in {}ms", shown, elapsed_ms(t1));
    return ManagedCliStatus::ready(bin);
  }
  log::info(kLogTarget, "Managed preflight: cli stale for {} in {}ms", shown, elapsed_ms(t1));
  return ManagedCliStatus::stale(bin, capability_stale_reason(bin, document).value_or("desktop_capability_incompatible"));
}

// The context is checked before anything else, so a run that stops there leaves the launch results
// in the slot for a later one.
ManagedCliStatus run_for_executable(LaunchProbeSlot* slot, const fs::path& bin) {
  const auto t1 = Clock::now();
  auto context = process::managed_child_env();
  if (!std::holds_alternative<process::ManagedChildEnvReady>(context)) {
    std::string error = std::holds_alternative<process::WorkingDirectoryProblem>(context)
                            ? std::get<process::WorkingDirectoryProblem>(context).text
                            : std::get<process::PathSettingProblem>(context).text;
    log::info(kLogTarget, "Managed preflight: no usable managed context for {}: {}", display(bin), error);
    return ManagedCliStatus::stale(bin, managed_context_reason(context));
  }
  // Taken before any probe starts, so that decide() can compare it with a second one and notice an
  // install changed in between.
  auto fingerprint = inspect_managed_install(bin);
  bool cache_hit = fingerprint && load_capability_cache(*fingerprint).has_value();
  auto [launch_capability, launch_passed] = take_launch_probe(slot, bin, fingerprint);

  // Starts as passed, which stands for the launch probe's success in the branches that do not run
  // "-h" again.
  CliProbeOutcome cli = CliProbeOutcome::completed(true);
  CapabilityOutcome capability;
  if (cache_hit) {
    capability.not_run = true;
    // A cache hit covers the capabilities only; whether the tool starts still has to be shown by
    // this run or by the launch probe.
    if (!launch_passed) cli = run_cli_probe(bin, kHelpArgs);
  } else if (launch_capability) {
    capability.probe = DesktopCapabilityProbe::of(std::move(*launch_capability));
  } else if (launch_passed) {
    // The launch "-h" result holds but its capability document is absent or belongs to another
    // install, so only that half is asked again.
    capability.probe = probe_desktop_capabilities(bin);
  } else {
    auto [help, document] = run_probe_pair(bin);
    cli = std::move(help);
    capability.probe = std::move(document);
  }
  return decide(bin, cli, capability, fingerprint, t1);
}

template <class T>
std::optional<T> wait_bounded(std::shared_future<T>& future) {
  // An invalid future is tested first, because waiting on one is undefined. A result that is late
  // counts as none, and the caller falls back to its own probe.
  if (!future.valid() || future.wait_for(kLaunchHandOverLimit.get()) != std::future_status::ready) return std::nullopt;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the work never ran
  }
}

}  // namespace

std::string ManagedCliStatus::debug_text() const {
  switch (kind) {
    case Kind::Missing: return "Missing";
    case Kind::Ready: return "Ready { bin: " + debug_quoted(display(bin)) + " }";
    case Kind::Stale: return "Stale { bin: " + debug_quoted(display(bin)) + ", reason: " + debug_quoted(reason) + " }";
    case Kind::Unavailable: return "Unavailable { reason: " + debug_quoted(reason) + " }";
  }
  return "Missing";
}

std::string ManagedCliStatus::pretty_text() const {
  switch (kind) {
    case Kind::Missing: return "Missing";
    case Kind::Ready: return "Ready {\n    bin: " + debug_quoted(display(bin)) + ",\n}";
    case Kind::Stale:
      return "Stale {\n    bin: " + debug_quoted(display(bin)) + ",\n    reason: " + debug_quoted(reason) + ",\n}";
    case Kind::Unavailable: return "Unavailable {\n    reason: " + debug_quoted(reason) + ",\n}";
  }
  return "Missing";
}

// A stale install still has an executable to name; for the other kinds `bin` is not meaningful.
std::optional<fs::path> ManagedCliStatus::managed_bin() const {
  if (kind == Kind::Ready || kind == Kind::Stale) return bin;
  return std::nullopt;
}

bool is_unusable_context_reason(std::string_view reason) {
  // Only the part before the colon is compared, so "path_setting_unresolvable:APP_DIR" matches;
  // without a colon find() gives npos and the whole text is used.
  std::string_view head = reason.substr(0, reason.find(':'));
  return head == "working_directory_unavailable" || head == "path_setting_unresolvable";
}

// Callers must have ruled out a ready context: whatever is not a path setting problem, ready
// included, answers "working_directory_unavailable".
std::string managed_context_reason(const process::ManagedChildEnv& problem) {
  if (auto* setting = std::get_if<process::PathSettingProblem>(&problem)) {
    if (auto name = leading_variable_name(setting->text)) return "path_setting_unresolvable:" + std::string(*name);
    return "path_setting_unresolvable";
  }
  return "working_directory_unavailable";
}

// Evaluates the context anew on each call, so the answer can differ from the one a preflight
// started with.
std::optional<std::string> current_context_reason() {
  auto context = process::managed_child_env();
  if (std::holds_alternative<process::ManagedChildEnvReady>(context)) return std::nullopt;
  std::string error = std::holds_alternative<process::WorkingDirectoryProblem>(context)
                          ? std::get<process::WorkingDirectoryProblem>(context).text
                          : std::get<process::PathSettingProblem>(context).text;
  log::info(kLogTarget, "Managed preflight: managed context unavailable: {}", error);
  return managed_context_reason(context);
}

std::string not_asked_reason(std::string_view reason) {
  // A busy install says nothing about the context, so this reason is passed on as it is.
  if (reason == kBusyReason) return std::string(reason);
  return current_context_reason().value_or("working_directory_unavailable");
}

// The flag says whether the launch "-h" run can stand in for a new one; the document is set only
// if it can be reused as well. Up to three waits happen here, each with its own limit.
std::pair<std::optional<DesktopCapability>, bool> take_launch_probe(
    LaunchProbeSlot* slot, const fs::path& bin, const std::optional<ManagedInstallFingerprint>& fingerprint) {
  const std::pair<std::optional<DesktopCapability>, bool> nothing{std::nullopt, false};
  if (slot == nullptr) return nothing;
  auto receiver = take_launch_receiver(*slot);
  if (!receiver) return nothing;
  auto handed = receiver->share();
  auto launch = wait_bounded(handed);
  // The outer layer is empty when nothing arrived in time or the sender was dropped, the inner one
  // when the launch found nothing to probe.
  if (!launch || !launch->has_value()) return nothing;
  LaunchProbe& probe = **launch;
  auto cli = wait_bounded(probe.cli_task);
  bool passed = cli && cli->kind == CliProbeOutcome::Kind::Completed && cli->passed;
  if (probe.bin != bin) {
    log::info(kLogTarget, "Managed preflight: launch -h probe was for {}, not {}; not reused", display(probe.bin),
              display(bin));
    return nothing;
  }
  auto age = Clock::now() - probe.started;
  // An age of exactly the limit still counts as fresh.
  bool fresh = age <= kLaunchProbeFreshness.get();
  log::info(kLogTarget, "Managed preflight: launch -h probe passed={} age={}ms reused={}", passed,
            std::chrono::duration_cast<std::chrono::milliseconds>(age).count(), passed && fresh);
  if (!passed || !fresh) return nothing;
  // Without a fingerprint the launch started no capability probe, so only the "-h" result is
  // handed on.
  if (!probe.fingerprint) return {std::nullopt, true};
  // A document is tied to the install it was read from; if the fingerprint has changed since
  // launch, or cannot be taken now, it is dropped while the "-h" result is kept.
  bool same_install = fingerprint && *fingerprint == *probe.fingerprint;
  std::optional<DesktopCapability> kept;
  if (probe.capabilities) {
    auto outcome = wait_bounded(*probe.capabilities);
    if (outcome && outcome->kind == DesktopCapabilityProbe::Kind::Document && same_install) kept = outcome->document;
  }
  log::info(kLogTarget, "Managed preflight: launch desktop-capabilities probe reused={}", kept.has_value());
  return {std::move(kept), true};
}

ManagedCliStatus run_managed_preflight(LaunchProbeSlot* slot) {
  const auto t0 = Clock::now();
  ManagedCliStatus status;
  if (auto bin = process::resolve_backend_binary()) {
    status = run_for_executable(slot, *bin);
  } else {
    // No executable can mean no install or a home folder that cannot be reached. Only a reachable
    // home allows the answer "missing"; otherwise an existing install might be reported as absent.
    auto checked = process::check_home_reachable(platform::profile_dir(), process::system_folders(), true);
    if (checked) {
      status = ManagedCliStatus::missing();
    } else {
      log::info(kLogTarget, "Managed preflight: {}", checked.error());
      status = ManagedCliStatus::unavailable("working_directory_unavailable");
    }
  }
  log::info(kLogTarget, "Managed preflight: install probe result {} in {}ms", status.debug_text(), elapsed_ms(t0));
  return status;
}

}  // namespace rorer_edazuri::preflight::managed
