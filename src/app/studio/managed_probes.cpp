/*
 * Starts the managed tool for two probes and turns what comes of each run into an outcome. Each
 * probe has a start half and a finish half: the first yields either a running child or an outcome
 * already reached, and the second hands such an outcome on unchanged, so the halves can be chained
 * without a check between them. A run that was never tried because the environment is busy or
 * unusable is reported as not asked, while a tool that fails to start or overruns counts as
 * failed. Running both probes together starts both children before waiting for either.
 */
#include "app/studio/managed_probes.h"

#include <chrono>
#include <future>
#include <memory>
#include <variant>

#include "app/backend/child_environment.h"
#include "app/backend/runtime_lock.h"
#include "app/studio_home/studio_home.h"
#include "base/log.h"
#include "platform/known_folders.h"
#include "platform/pipe_reader.h"
#include "platform/process.h"

namespace rorer_edazuri::preflight::managed {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

long long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// The tool's command with its environment: the managed child environment, and VOZEV_STUDIO_HOME
// exactly when a custom studio home is configured (never STUDIO_HOME).
struct NoInterpreter {
  // No command could be formed for the tool. Both probes report this as a failure, not as a
  // question left unasked.
  std::string error;
};
// The managed environment could not be applied. The text travels on as the reason of a not-asked
// outcome, so it must stay a reason code that callers can compare.
struct NoContext {
  std::string error;
};
using Prepared = std::variant<platform::Command, NoInterpreter, NoContext>;

// Builds the command without starting it. The caller picks where standard output goes: nowhere for
// a probe judged by exit code, a pipe for one whose text is read. Standard error is discarded, so
// it can never fill up and block the child.
Prepared prepare_tool(const fs::path& bin, const std::vector<std::string>& args, platform::Stdio out) {
  auto command = process::managed_cli_command(bin, args);
  if (!command) return NoInterpreter{command.error()};
  command->stdout_mode(out).stderr_mode(platform::Stdio::Null);
  if (auto env = process::apply_managed_cli_env(*command); !env) return NoContext{env.error()};
  // The removals come after the managed environment is applied, so they also drop a value it set,
  // and before the custom home is set, which they would otherwise erase again.
  command->env_remove("VOZEV_STUDIO_HOME");
  command->env_remove("STUDIO_HOME");
  if (auto profile = platform::profile_dir()) {
    if (auto custom = studio_home::read_custom_studio_home(*profile)) command->env("VOZEV_STUDIO_HOME", custom->string());
  }
  // A group of its own, so an overrunning tool is ended with whatever it started.
  command->new_process_group();
  return std::move(*command);
}

struct Busy {};
struct SpawnFailed {};
using Started = std::variant<platform::Child, Busy, SpawnFailed>;

// The runtime lock covers the start of the child only: it is released as soon as the start has
// been tried, so the lock is never held while the child runs.
Started start_under_runtime_lock(const platform::Command& command) {
  auto lock = process::acquire_runtime_lock();
  // Only a lock held by someone else leaves the question open. Any other lock error ends as a
  // failed start, and so as a failed probe.
  if (!lock) return lock.error() == process::kRuntimeLockBusy ? Started{Busy{}} : Started{SpawnFailed{}};
  auto child = platform::spawn(command);
  lock->release();
  if (!child) return SpawnFailed{};
  return std::move(*child);
}

// Ends an overrunning child and everything in its group, then collects it.
void end_child(platform::Child& child) {
  // The group is killed before the child is collected: after wait() its pid may belong to another
  // process. The results below are ignored because the child may have ended by itself meanwhile.
  platform::kill_process_tree(child.pid());
  (void)child.kill();
  (void)child.wait();
}

}  // namespace

// Quotes each argument and puts a backslash before quotes and backslashes. Two arguments, studio
// and --json, give ["studio", "--json"], and an empty list gives [].
std::string debug_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : args[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

namespace {

// A probe whose child runs, or the outcome it already came to.
struct RunningCli {
  platform::Child child;
  Clock::time_point start;
  // The argument list as text, kept for the closing log line, since the finish half is not given
  // the arguments.
  std::string shown;
};
using CliStart = std::variant<CliProbeOutcome, RunningCli>;

// The start time does more than feed the log here: the deadline for reading and waiting is counted
// from it.
struct RunningCapabilities {
  platform::Child child;
  Clock::time_point start;
};
using CapabilityStart = std::variant<DesktopCapabilityProbe, RunningCapabilities>;

CliStart start_cli_probe(const fs::path& bin, const std::vector<std::string>& args) {
  const auto start = Clock::now();
  std::string shown = debug_list(args);
  Prepared prepared = prepare_tool(bin, args, platform::Stdio::Null);
  if (std::holds_alternative<NoInterpreter>(prepared)) {
    log::info(kLogTarget, "Managed preflight probe {} has no managed interpreter to run", shown);
    return CliProbeOutcome::completed(false);
  }
  if (auto* missing = std::get_if<NoContext>(&prepared)) {
    log::info(kLogTarget, "Managed preflight probe {} has no usable working directory: {}", shown, missing->error);
    return CliProbeOutcome::not_asked(missing->error);
  }
  // The two other alternatives have returned above, so this std::get cannot throw.
  Started started = start_under_runtime_lock(std::get<platform::Command>(prepared));
  if (std::holds_alternative<Busy>(started)) {
    log::info(kLogTarget, "Managed preflight probe {} skipped: managed environment is busy", shown);
    return CliProbeOutcome::not_asked(std::string(kBusyReason));
  }
  if (std::holds_alternative<SpawnFailed>(started)) {
    log::info(kLogTarget, "Managed preflight probe {} failed to spawn in {}ms", shown, elapsed_ms(start));
    return CliProbeOutcome::completed(false);
  }
  return RunningCli{std::move(std::get<platform::Child>(started)), start, std::move(shown)};
}

CliProbeOutcome finish_cli_probe(CliStart started) {
  if (auto* outcome = std::get_if<CliProbeOutcome>(&started)) return *outcome;
  RunningCli& run = std::get<RunningCli>(started);
  // The limit counts from this call, not from the child's start, so time spent between the two
  // halves is not taken from the child.
  auto status = run.child.wait_for(kProbeChildLimit.get());
  bool passed = false;
  // An error means the wait itself failed, an empty value that the child still runs at the limit.
  // Either way the child is ended and the probe stays not passed.
  if (!status || !status->has_value()) {
    end_child(run.child);
  } else {
    passed = (*status)->success();
  }
  log::info(kLogTarget, "Managed preflight probe {} finished ok={} in {}ms", run.shown, passed, elapsed_ms(run.start));
  return CliProbeOutcome::completed(passed);
}

CapabilityStart start_capability_probe(const fs::path& bin) {
  const auto start = Clock::now();
  Prepared prepared = prepare_tool(bin, {"studio", "desktop-capabilities", "--json"}, platform::Stdio::Pipe);
  if (std::holds_alternative<NoInterpreter>(prepared)) {
    log::info(kLogTarget, "Managed desktop-capabilities probe has no managed interpreter to run");
    return DesktopCapabilityProbe::failed();
  }
  if (auto* missing = std::get_if<NoContext>(&prepared)) {
    log::info(kLogTarget, "Managed desktop-capabilities probe has no usable working directory: {}", missing->error);
    return DesktopCapabilityProbe::not_asked(missing->error);
  }
  Started started = start_under_runtime_lock(std::get<platform::Command>(prepared));
  if (std::holds_alternative<Busy>(started)) {
    log::info(kLogTarget, "Managed desktop-capabilities probe skipped: managed environment is busy");
    return DesktopCapabilityProbe::not_asked(std::string(kBusyReason));
  }
  if (std::holds_alternative<SpawnFailed>(started)) {
    log::info(kLogTarget, "Managed desktop-capabilities probe failed to spawn in {}ms", elapsed_ms(start));
    return DesktopCapabilityProbe::failed();
  }
  return RunningCapabilities{std::move(std::get<platform::Child>(started)), start};
}

DesktopCapabilityProbe finish_capability_probe(CapabilityStart started) {
  if (auto* outcome = std::get_if<DesktopCapabilityProbe>(&started)) return *outcome;
  RunningCapabilities& run = std::get<RunningCapabilities>(started);
  platform::Child& child = run.child;
  base::UniqueFd out_pipe = child.take_stdout();
  // Without the pipe there is no document to read, and the child must still be ended and collected
  // before returning.
  if (!out_pipe) {
    end_child(child);
    return DesktopCapabilityProbe::failed();
  }
  // The output is drained while the child runs, so a child that prints more than a pipe holds
  // never blocks on it; one byte past the bound is kept to tell an overlong output.
  const auto deadline = run.start + kProbeChildLimit.get();
  std::string output;
  platform::PipeReader out(std::move(out_pipe));
  bool ended = out.read_until(deadline, output, kMaxCapabilityOutput + 1);
  std::optional<platform::ExitStatus> exit;
  bool wait_failed = false;
  if (ended) {
    // Reading and waiting share one deadline. Rounding up keeps a last fraction usable: 0.4 ms
    // left becomes 1 ms, not 0. A deadline already past gives a negative rest, which is raised to
    // 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    auto status = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (!status) {
      wait_failed = true;
    } else if (status->has_value()) {
      exit = **status;
    }
  }
  // Reached when reading did not end in time, or when it ended but the child was still running at
  // the deadline.
  if (!wait_failed && !exit) {
    end_child(child);
    log::info(kLogTarget, "Managed desktop-capabilities probe timed out in {}ms", elapsed_ms(run.start));
    return DesktopCapabilityProbe::failed();
  }
  if (wait_failed) end_child(child);
  // The exit status may be read here because the branch above has returned whenever it is empty
  // without a failed wait.
  if (wait_failed || !exit->success()) {
    log::info(kLogTarget, "Managed desktop-capabilities probe exited unsuccessfully in {}ms", elapsed_ms(run.start));
    return DesktopCapabilityProbe::failed();
  }
  // The error stands unless the output fits: 1048576 bytes are still parsed, 1048577 are refused
  // unparsed.
  base::Result<DesktopCapability> document = base::err("The desktop capability output is too large.");
  if (output.size() <= kMaxCapabilityOutput) document = parse_desktop_capability(output);
  log::info(kLogTarget, "Managed desktop-capabilities probe finished ok={} in {}ms", document.ok(),
            elapsed_ms(run.start));
  if (!document) return DesktopCapabilityProbe::failed();
  return DesktopCapabilityProbe::of(std::move(*document));
}

}  // namespace

CliProbeOutcome run_cli_probe(const fs::path& bin, const std::vector<std::string>& args) {
  return finish_cli_probe(start_cli_probe(bin, args));
}

DesktopCapabilityProbe probe_desktop_capabilities(const fs::path& bin) {
  return finish_capability_probe(start_capability_probe(bin));
}

std::pair<CliProbeOutcome, DesktopCapabilityProbe> run_probe_pair(const fs::path& bin) {
  CliStart cli = start_cli_probe(bin, {"-h"});
  CapabilityStart capabilities = start_capability_probe(bin);
  // The capability child's output is drained on a thread of its own while the "-h" child is
  // waited for here.
  auto document = std::async(std::launch::async, [run = std::make_shared<CapabilityStart>(std::move(capabilities))] {
    // The lambda's captures are const, but the shared pointer still leads to an object that can be
    // moved from.
    return finish_capability_probe(std::move(*run));
  });
  // Should this throw, the future's destructor still waits for the reading thread, so that thread
  // does not outlive the call.
  CliProbeOutcome outcome = finish_cli_probe(std::move(cli));
  return {outcome, document.get()};
}

}  // namespace rorer_edazuri::preflight::managed
