// The managed tool's two probes and the managed preflight, against the studio stand-in installed in
// a real venv of a temporary studio home.

#include <gtest/gtest.h>

#include <thread>

#include "app/backend/managed_executable.h"
#include "app/backend/runtime_lock.h"
#include "app/studio/capability_cache.h"
#include "app/studio/capability_gate.h"
#include "app/studio/managed_preflight.h"
#include "app/studio/managed_probes.h"
#include "platform/process.h"
#include "support/capture_log.h"
#include "support/studio_standin.h"
#include "support/temp_home.h"
#include "support/tool_invocations.h"

namespace rorer_edazuri::preflight::managed {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

}  // namespace

// Googletest finds PrintTo by argument-dependent lookup, which does not see functions in an
// unnamed namespace. That is why the unnamed namespace is closed before this function and opened
// again after it.
void PrintTo(const ManagedCliStatus& status, std::ostream* out) { *out << status.debug_text(); }

namespace {

// A temporary home with the stand-in installed, its faults set for the tools the test starts.
struct StandinHome {
  testkit::TempHome home;
  // Built from the path of `home`, so `home` has to stay declared above it.
  testkit::ToolInvocations calls{home.home() / "invocations.jsonl"};
  fs::path bin;

  // With `installed` false no tool is set up and `bin` stays empty; such tests either expect a
  // missing install or lay one out themselves.
  explicit StandinHome(bool installed = true) {
    if (installed) {
      testkit::install_standin(home.studio_home());
      bin = *process::resolve_backend_binary();
    }
    faults("");
  }
  // Replaces the whole fault list instead of adding to it. The recorder's own item always comes
  // first, so starts are still recorded: "tool_help=hang" becomes that item, a comma and
  // "tool_help=hang", and an empty argument leaves the item alone.
  void faults(const std::string& items) {
    home.env().set("STUDIO_STANDIN_FAULTS", calls.fault() + (items.empty() ? "" : "," + items));
  }
};

// The process started for the tool has gone.
void expect_gone(const testkit::ToolInvocations& calls) {
  // Called after all cases of a test have run, so it also covers the tool that hung until its time
  // limit.
  for (const auto& call : calls.read()) EXPECT_FALSE(platform::pid_alive(call.pid)) << "pid " << call.pid;
}

bool hangs(std::string_view faults) { return faults.ends_with("=hang"); }

// A large output with a good exit code passes, while exit code 2 and a hang both give
// completed(false). Running out of time is thus a negative verdict, not the "not asked" answer
// given for a busy environment.
TEST(CliProbe, JudgesOnlyTheExitCode) {
  StandinHome s;
  const struct {
    const char* faults;
    bool passed;
  } cases[] = {{"", true}, {"tool_help=exit2", false}, {"tool_help=big", true}, {"tool_help=hang", false}};
  for (const auto& c : cases) {
    s.faults(c.faults);
    // Only the hanging tool meets a shortened limit; the others get the whole one, since a loaded
    // machine may take seconds to start an interpreter.
    base::ScopedTimeLimit limit(kProbeChildLimit, hangs(c.faults) ? milliseconds(1500) : kProbeChildLimit.get());
    testkit::CapturedLog log;
    EXPECT_EQ(run_cli_probe(s.bin, {"-h"}), CliProbeOutcome::completed(c.passed)) << c.faults;
    EXPECT_TRUE(log.contains(std::string("Managed preflight probe [\"-h\"] finished ok=") + (c.passed ? "true" : "false")))
        << c.faults;
  }
  // Four cases, four starts: a failed or timed-out probe is not tried again.
  EXPECT_EQ(s.calls.commands(), std::vector<std::string>(4, "-h"));
  expect_gone(s.calls);
}

TEST(CliProbe, BusyMissingInterpreterAndTheChildsStudioHome) {
  StandinHome s;
  {
    // The lock is held until the end of this block. The block is needed, since the probes further
    // down would otherwise be answered as busy too.
    auto held = process::acquire_runtime_lock();
    ASSERT_TRUE(held);
    testkit::CapturedLog log;
    EXPECT_EQ(run_cli_probe(s.bin, {"-h"}), CliProbeOutcome::not_asked("managed_environment_busy"));
    EXPECT_TRUE(log.contains("Managed preflight probe [\"-h\"] skipped: managed environment is busy"));
    EXPECT_EQ(probe_desktop_capabilities(s.bin).reason, "managed_environment_busy");
    EXPECT_EQ(s.calls.count(), 0u) << "nothing starts while the lock is held";
  }
  {
    testkit::CapturedLog log;
    // No environment exists at this path, so nothing can be started, yet the result is a completed
    // negative verdict and not "not asked".
    EXPECT_EQ(run_cli_probe(s.home.home() / "nowhere" / "bin" / "vozev", {"-h"}), CliProbeOutcome::completed(false));
    EXPECT_TRUE(log.contains("Managed preflight probe [\"-h\"] has no managed interpreter to run"));
  }
  // The child sees VOZEV_STUDIO_HOME only for a custom studio home, and never STUDIO_HOME.
  s.home.env().set("STUDIO_HOME", "/somewhere");
  // Both variables are set in the parent, so their absence from the first recorded call shows that
  // they are removed for the child and not merely unset.
  s.home.env().set("VOZEV_STUDIO_HOME", "/elsewhere");
  ASSERT_EQ(run_cli_probe(s.bin, {"-h"}).passed, true);
  const fs::path custom = s.home.home() / "custom-studio";
  fs::create_directories(custom);
  // This file names the custom studio home. It must be written before the binary is resolved
  // below, so that the lookup goes to the custom install.
  testkit::write_file(s.home.home() / ".vozev-ai" / "desktop_studio_home", custom.string());
  testkit::install_standin(custom);
  auto custom_bin = *process::resolve_backend_binary();
  ASSERT_EQ(probe_desktop_capabilities(custom_bin).kind, DesktopCapabilityProbe::Kind::Document);
  auto calls = s.calls.read();
  // The busy probes and the missing interpreter started nothing, which leaves the "-h" run and the
  // capabilities probe. Asserted, because both entries are indexed next.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].vozev_studio_home);
  EXPECT_FALSE(calls[0].studio_home);
  // The child gets the custom home's path, not the "/elsewhere" inherited from the parent.
  EXPECT_EQ(calls[1].vozev_studio_home, std::optional<std::string>(custom.string()));
  EXPECT_FALSE(calls[1].studio_home);
}

TEST(CapabilityProbe, ReadsOneDocumentFromTheTool) {
  StandinHome s;
  using K = DesktopCapabilityProbe::Kind;
  // All failures share the kind Failed and differ only in the log: output that is not exactly one
  // usable document ends as "finished ok=false", while a bad exit and a timeout have lines of
  // their own.
  const struct {
    const char* faults;
    K kind;
    const char* line;
  } cases[] = {
      {"", K::Document, "finished ok=true"},
      {"tool_caps=big", K::Document, "finished ok=true"},
      {"tool_caps=junk", K::Failed, "finished ok=false"},
      {"tool_caps=two", K::Failed, "finished ok=false"},
      {"tool_caps=raw", K::Failed, "finished ok=false"},
      {"tool_caps=exit1", K::Failed, "exited unsuccessfully"},
      {"tool_caps=hang", K::Failed, "timed out"},
  };
  for (const auto& c : cases) {
    s.faults(c.faults);
    base::ScopedTimeLimit limit(kProbeChildLimit, hangs(c.faults) ? milliseconds(1500) : kProbeChildLimit.get());
    testkit::CapturedLog log;
    auto probe = probe_desktop_capabilities(s.bin);
    EXPECT_EQ(probe.kind, c.kind) << c.faults;
    EXPECT_TRUE(log.contains(std::string("Managed desktop-capabilities probe ") + c.line)) << c.faults;
    if (c.kind == K::Document) {
      // The document is read only for the kind Document. It must also count as current for this
      // very binary, which the cache relies on later.
      EXPECT_TRUE(is_capability_current(s.bin, *probe.document)) << c.faults;
    }
  }
  expect_gone(s.calls);
}

// Without a launch slot the preflight has to run its own probes. Each block uses a new home, so no
// cached document carries over from one status to the next.
TEST(ManagedPreflight, StatusesOfTheInstall) {
  {
    StandinHome empty(false);
    EXPECT_EQ(run_managed_preflight(nullptr), ManagedCliStatus::missing());
  }
  {
    StandinHome s;
    testkit::CapturedLog log;
    EXPECT_EQ(run_managed_preflight(nullptr), ManagedCliStatus::ready(s.bin));
    EXPECT_TRUE(log.contains("Managed preflight: cli ready for " + s.bin.string() + " in "));
    EXPECT_TRUE(log.contains("Managed preflight: install probe result Ready { bin: \"" + s.bin.string() + "\" } in "));
    // The document was cached: the next preflight starts only "-h".
    EXPECT_EQ(s.calls.count(), 2u);
    EXPECT_EQ(run_managed_preflight(nullptr), ManagedCliStatus::ready(s.bin));
    EXPECT_TRUE(log.contains("Managed preflight: using cached desktop capability for "));
    // Checked before it is read: after a tool that ran out of time the log may hold nothing.
    auto commands = s.calls.commands();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands.back(), "-h");
  }
  // One fault per row, so each reason is tied to a single cause. With "tool_help=exit2" the
  // capabilities answer is still good, and the install is nevertheless stale.
  const struct {
    const char* faults;
    const char* reason;
  } stale[] = {
      {"tool_protocol=2", "desktop_protocol_incompatible"},
      {"tool_version=2026.10.10", "desktop_backend_version_outdated"},
      {"tool_help=exit2", "cli_unusable"},
      {"tool_caps=raw", "desktop_capability_probe_failed"},
  };
  for (const auto& c : stale) {
    StandinHome s;
    s.faults(c.faults);
    EXPECT_EQ(run_managed_preflight(nullptr), ManagedCliStatus::stale(s.bin, c.reason)) << c.faults;
  }
  {
    StandinHome s;
    auto held = process::acquire_runtime_lock();
    EXPECT_EQ(run_managed_preflight(nullptr), ManagedCliStatus::stale(s.bin, "managed_environment_busy"));
    // The lock is respected before any tool starts, and the status still names the binary.
    EXPECT_EQ(s.calls.count(), 0u);
  }
  {
    StandinHome s(false);
    // Nothing is installed here either, yet the result is "unavailable" and not "missing": an
    // unusable working directory is reported ahead of the absent install.
    s.home.env().set("HOME", "/proc/self");
    testkit::CapturedLog log;
    EXPECT_EQ(run_managed_preflight(nullptr), ManagedCliStatus::unavailable("working_directory_unavailable"));
    EXPECT_TRUE(log.contains("Managed preflight: Home directory /proc/self is inside the Windows directory"));
  }
}

// ---- reuse of the launch-time probes ----

TaskSpawner detached_threads() {
  return [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
}

TEST(LaunchProbeReuse, TheFirstPreflightTakesTheLaunchResultsAndLaterOnesUseTheCache) {
  StandinHome s;
  LaunchProbeSlot slot;
  start_launch_cli_probe(slot, detached_threads());
  // Cache empty at launch: both probes start.
  ASSERT_TRUE(s.calls.wait_for(2, std::chrono::seconds(60)));
  testkit::CapturedLog log;
  EXPECT_EQ(run_managed_preflight(&slot), ManagedCliStatus::ready(s.bin));
  EXPECT_EQ(s.calls.count(), 2u) << "the first preflight starts no tool";
  EXPECT_TRUE(log.contains("Managed preflight: launch desktop-capabilities probe reused=true"));
  // The launch document was cached: a cache hit needs only "-h".
  EXPECT_EQ(run_managed_preflight(&slot), ManagedCliStatus::ready(s.bin));
  auto commands = s.calls.commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[2], "-h");
  // A new package changes the fingerprint: the next preflight starts both.
  fs::create_directories(platform::venv_site_packages(s.bin.parent_path().parent_path()).front() / "new-1.0.dist-info");
  EXPECT_EQ(run_managed_preflight(&slot), ManagedCliStatus::ready(s.bin));
  EXPECT_EQ(s.calls.count(), 5u);
}

TEST(LaunchProbeReuse, AStaleOrForeignLaunchResultIsNotReused) {
  {
    StandinHome s;
    base::ScopedTimeLimit fresh(kLaunchProbeFreshness, milliseconds(0));
    LaunchProbeSlot slot;
    start_launch_cli_probe(slot, detached_threads());
    ASSERT_TRUE(s.calls.wait_for(2, std::chrono::seconds(60)));
    // With the freshness set to zero, the pause makes sure that the launch result is older than
    // allowed when the preflight looks at it.
    std::this_thread::sleep_for(milliseconds(5));
    testkit::CapturedLog log;
    EXPECT_EQ(run_managed_preflight(&slot), ManagedCliStatus::ready(s.bin));
    EXPECT_TRUE(log.contains("reused=false"));
    EXPECT_EQ(s.calls.count(), 4u) << "past the freshness the preflight probes by itself";
  }
  {
    // The launch probed the .venv environment; by the preflight a vozev_studio one is there.
    StandinHome s(false);
    testkit::install_standin(s.home.home() / "tmp-studio");
    fs::create_directories(s.home.studio_home());
    fs::rename(s.home.home() / "tmp-studio" / "vozev_studio", s.home.studio_home() / ".venv");
    LaunchProbeSlot slot;
    start_launch_cli_probe(slot, detached_threads());
    ASSERT_TRUE(s.calls.wait_for(2, std::chrono::seconds(60)));
    // Must come after the wait above: the launch probes have started from .venv by then, and the
    // new environment cannot be what they examined.
    testkit::install_standin(s.home.studio_home());
    auto bin = *process::resolve_backend_binary();
    // Confirms the premise of the case: with both environments present the lookup prefers
    // vozev_studio, so the launch result belongs to another binary.
    ASSERT_EQ(bin.parent_path().parent_path().filename(), "vozev_studio");
    testkit::CapturedLog log;
    EXPECT_EQ(run_managed_preflight(&slot), ManagedCliStatus::ready(bin));
    EXPECT_TRUE(log.contains("; not reused"));
    // Two starts for the launch and two for the preflight, which had to probe the new binary in
    // full.
    EXPECT_EQ(s.calls.count(), 4u);
  }
}

TEST(LaunchProbeReuse, NoInstallHandsOverNothing) {
  StandinHome s(false);
  LaunchProbeSlot slot;
  start_launch_cli_probe(slot, detached_threads());
  EXPECT_EQ(run_managed_preflight(&slot), ManagedCliStatus::missing());
  // A preflight that finds no install leaves the receiver in the slot, so the test can still take
  // it here. Taking it empties the slot, and a second take gets nothing.
  auto receiver = take_launch_receiver(slot);
  ASSERT_TRUE(receiver);
  EXPECT_FALSE(receiver->get()) << "the hand-over carries nothing";
  EXPECT_FALSE(take_launch_receiver(slot)) << "taken once";
  EXPECT_EQ(s.calls.count(), 0u);
}

}  // namespace
}  // namespace rorer_edazuri::preflight::managed
