/*
 * Decides whether a change to the managed environment must wait for a running backend.
 * local_backend_blocks_mutation() takes the findings of the port scan and passes them to
 * blocking_sentence(), which turns the first one that blocks into a sentence for the user. A port
 * whose install cannot be told blocks only when recorded_live_backend() finds a live process in
 * the studio folder's pid records, which judge_recorded_process() weighs through the probes. Apart
 * from that, two small queries read the held backend and its port under the state's lock.
 */
#include "app/backend/backend_activity.h"

#include <fmt/format.h>

#include "app/diagnostics/studio_dir.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/process_table.h"

namespace rorer_edazuri::backend_activity {

namespace fs = std::filesystem;
using preflight::backend::BackendPortVerdict;
using preflight::backend::BackendVerdictKind;

namespace {

constexpr std::string_view kAmbiguousCode = "ambiguous_root_external_backend_active";
constexpr std::string_view kDesktopOwnedCode = "desktop_owned_backend_active";
constexpr std::string_view kTerminalCode = "same_root_external_backend_active";

// The names of the studio folder's entries that are valid text; nothing when it cannot be listed.
std::optional<std::vector<std::string>> entry_names(const fs::path& studio) {
  std::error_code ec;
  fs::directory_iterator it(studio, ec);
  // Only a folder that cannot be opened gives nothing; an error partway ends the listing and keeps
  // the names gathered so far.
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (base::is_valid_utf8(name)) names.push_back(std::move(name));
  }
  return names;
}

bool counts_as_live(RecordedProcessVerdict verdict) {
  return verdict == RecordedProcessVerdict::inside_studio || verdict == RecordedProcessVerdict::managed_interpreter;
}

std::optional<std::uint32_t> live_port_record(const fs::path& studio, const std::vector<std::string>& names,
                                              std::uint16_t port, const ProcessProbes& probes) {
  const std::string prefix = fmt::format("studio-{}-", port);
  for (const auto& name : names) {
    // The 4 is the length of ".pid". For port 8000 the prefix "studio-8000-" has 12 characters, so
    // "studio-8000-4321.pid" with its 20 leaves 20 - 12 - 4 = 4 characters, the "4321".
    if (name.size() < prefix.size() + 4 || !name.starts_with(prefix) || !name.ends_with(".pid")) continue;
    auto pid = process_identity::parse_pid_text(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4));
    if (!pid) continue;
    auto verdict = judge_recorded_process(*pid, process_identity::read_process_record(studio / name), probes);
    // A port record whose image cannot be read still names a backend of this install: it blocks.
    if (counts_as_live(verdict) || verdict == RecordedProcessVerdict::image_unknown) return pid;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> live_studio_pid(const fs::path& studio, const std::optional<std::vector<std::string>>& names,
                                             const ProcessProbes& probes) {
  auto pid = process_identity::read_studio_pid(studio);
  if (!pid || *pid <= 1) return std::nullopt;
  if (names) {
    // A process that has a port record was judged by it already.
    const std::string suffix = fmt::format("-{}.pid", *pid);
    for (const auto& name : *names) {
      // The port in the name is not compared: with studio.pid holding 4321, a record such as
      // "studio-8001-4321.pid" takes the process out of this test even when port 8000 is being
      // asked about.
      if (name.size() >= 7 && name.starts_with("studio-") && name.ends_with(suffix)) return std::nullopt;
    }
  }
  // No start time or identity is handed over for this id, so the image has to speak for it: one
  // that cannot be read does not count here, while it does for a port record.
  if (counts_as_live(judge_recorded_process(*pid, process_identity::NoIdentity{}, probes))) return pid;
  return std::nullopt;
}

std::string sentence_for(std::string_view code, std::uint16_t port) {
  if (code == kAmbiguousCode) {
    return fmt::format(
        "A BRIX Bot server is already running on port {}, and this app cannot confirm which install it belongs to. "
        "Stop that server, then try again.",
        port);
  }
  if (code == preflight::backend::kOtherUserBackendCode) {
    return fmt::format(
        "A BRIX Bot server of another user of this computer is running on port {}. It cannot be stopped from here: "
        "ask that user to quit BRIX Bot, then try again.",
        port);
  }
  if (code == kDesktopOwnedCode) {
    return fmt::format(
        "A desktop-owned BRIX Bot server for this install is already running on port {}. Quit the other desktop app "
        "instance, then try again.",
        port);
  }
  // Reached by kTerminalCode and by every code not matched above, an empty one included.
  return fmt::format(
      "A BRIX Bot server for this install is already running from a terminal on port {}. Stop that server, or run "
      "`vozev studio update` from that terminal before using desktop repair/update.",
      port);
}

}  // namespace

ProcessProbes system_probes(const fs::path& studio) {
  // The interpreter paths are looked up once, here; the shared pointer lets copies of the probe
  // use the same list, and the studio path is captured by value so that the probes can outlive the
  // argument.
  auto interpreters = std::make_shared<process_identity::ManagedInterpreters>(
      process_identity::managed_interpreter_paths(studio));
  ProcessProbes probes;
  probes.is_running = [](std::uint32_t pid) { return platform::pid_alive(static_cast<platform::ProcessId>(pid)); };
  probes.start_time = [](std::uint32_t pid) { return platform::process_start_time(static_cast<platform::ProcessId>(pid)); };
  probes.identity_text = [](std::uint32_t pid) {
    return process_identity::live_linux_identity(static_cast<platform::ProcessId>(pid));
  };
  probes.runs_managed_interpreter = [studio, interpreters](std::uint32_t pid) {
    return process_identity::process_runs_managed_interpreter(static_cast<platform::ProcessId>(pid), studio, *interpreters);
  };
  return probes;
}

RecordedProcessVerdict judge_recorded_process(std::uint32_t pid, const process_identity::ProcessIdentity& record,
                                              const ProcessProbes& probes) {
  if (!probes.is_running(pid)) return RecordedProcessVerdict::not_live;
  // A process id can be reused: the record's start time or identity tells whether it is the same.
  auto start = probes.start_time(pid);
  if (!process_identity::identity_matches(record, start.has_value(), start.value_or(0), probes.identity_text(pid))) {
    return RecordedProcessVerdict::not_live;
  }
  // Reached only by a running process that fits its record; what remains is whose program it runs.
  // An image that cannot be inspected gets its own verdict, because the callers treat it
  // differently.
  switch (probes.runs_managed_interpreter(pid)) {
    case process_identity::InterpreterCheck::InsideStudio:
      return RecordedProcessVerdict::inside_studio;
    case process_identity::InterpreterCheck::ManagedInterpreter:
      return RecordedProcessVerdict::managed_interpreter;
    case process_identity::InterpreterCheck::Foreign:
      return RecordedProcessVerdict::elsewhere;
    case process_identity::InterpreterCheck::Uninspectable:
      break;
  }
  return RecordedProcessVerdict::image_unknown;
}

std::optional<std::uint32_t> recorded_live_backend(const fs::path& studio, std::uint16_t port,
                                                   const ProcessProbes& probes) {
  auto names = entry_names(studio);
  if (names) {
    if (auto pid = live_port_record(studio, *names, port, probes)) return pid;
  }
  // Also tried when the folder could not be listed; live_studio_pid() then has no names to compare
  // and judges the process directly.
  return live_studio_pid(studio, names, probes);
}

std::optional<std::string> blocking_sentence(const std::vector<BackendPortVerdict>& findings,
                                             const RecordedLive& recorded_live) {
  for (const auto& finding : findings) {
    switch (finding.kind) {
      case BackendVerdictKind::attachable:
        // Attachable means: this install's backend, not ours, serving the desktop: a terminal's.
        return sentence_for(kTerminalCode, finding.port);
      case BackendVerdictKind::blocking:
        // A blocking finding without a code has no sentence to give, so the loop moves on to the
        // next one.
        if (finding.code) return sentence_for(*finding.code, finding.port);
        break;
      case BackendVerdictKind::ambiguous: {
        std::string code = finding.code.value_or(std::string());
        // The pid records are consulted only for this kind, one lookup per ambiguous port, and the
        // answer alone decides between stopping and going on.
        if (auto pid = recorded_live(finding.port)) {
          log::info(kLogTarget, "Desktop preflight: mutation blocked by local backend {} on port {}", *pid,
                    finding.port);
          return sentence_for(code, finding.port);
        }
        log::info(kLogTarget,
                  "Desktop preflight: mutation may proceed past port {} ({}): no live backend of this install is "
                  "recorded there",
                  finding.port, code);
        break;
      }
      default:
        break;
    }
  }
  return std::nullopt;
}

std::optional<std::string> local_backend_blocks_mutation(const std::vector<std::uint16_t>& skipped_ports) {
  auto findings = preflight::backend::check_backend_capabilities(skipped_ports);
  // With no findings to judge, the pid records are not looked at here.
  if (findings.empty()) return std::nullopt;
  fs::path studio = diagnostics::studio_dir();
  ProcessProbes probes = system_probes(studio);
  return blocking_sentence(findings, [&](std::uint16_t port) { return recorded_live_backend(studio, port, probes); });
}

base::Result<bool> backend_is_held(BackendProcess& state) {
  auto guard = state.data.lock();
  // The child is read only after this test: a poisoned lock gives an error rather than an answer
  // from state that may be half changed.
  if (guard.was_poisoned()) return base::err(std::string(process::kPoisonText));
  return !std::holds_alternative<process::NoBackend>(guard->child);
}

base::Result<std::optional<std::uint16_t>> backend_known_port(BackendProcess& state) {
  auto guard = state.data.lock();
  if (guard.was_poisoned()) return base::err(std::string(process::kPoisonText));
  if (auto* adopted = std::get_if<process::AdoptedBackend>(&guard->child)) {
    return std::optional<std::uint16_t>(adopted->port);
  }
  if (std::holds_alternative<process::SpawnedBackend>(guard->child)) return guard->validated_port;
  // Holding no backend is a success without a port, so callers can tell it from the poisoned lock.
  return std::optional<std::uint16_t>();
}

}  // namespace rorer_edazuri::backend_activity
