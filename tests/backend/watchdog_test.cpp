// The backend watchdog against the real stand-in, with its limits shortened. The stand-in's
// control file switches a running backend to stalled or generating; each request it answers is
// logged with the mode it was answered in, which tells the test when the watchdog has seen it.

#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/backend/backend_client.h"
#include "app/backend/backend_stop.h"
#include "app/backend/backend_watchdog.h"
#include "app/backend/owned_backend_verification.h"
#include "backend/backend_fixture.h"
#include "base/text.h"
#include "support/capture_log.h"
#include "support/process_helpers.h"

namespace rorer_edazuri::backend_watchdog {
namespace {

using namespace std::chrono_literals;
using base::ScopedTimeLimit;
using testkit::BackendApp;

// Ticks come fast; a stop of a backend that does not answer gives up quickly. Probes of a backend
// that answers get a limit no loaded machine misses; a test shortens it once the backend stalls.
struct QuickLimits {
  ScopedTimeLimit tick{kTick, 50ms};
  ScopedTimeLimit probe{kProbeLimit, 5s};
  ScopedTimeLimit last_chance{kLastChanceLimit, 1s};
  ScopedTimeLimit stop_connect{backend_client::kStopConnectLimit, 300ms};
  ScopedTimeLimit stop_io{backend_client::kStopIoLimit, 300ms};
  ScopedTimeLimit exit_wait{process::kBackendExitWait, 500ms};
};

bool heard(BackendApp& app, const std::string& event, std::chrono::milliseconds limit);

// A spawned stand-in whose mode the test sets through its control file.
struct Controlled {
  explicit Controlled(BackendApp& app, const std::string& extra_faults = "")
      : app(app), control(app.home.home() / "control") {
    // A mode of its own while the port is validated, so that an answer in the mode the test sets
    // later can only have gone to the watchdog.
    set("starting");
    std::string faults = "control=" + control.string();
    if (!extra_faults.empty()) faults += "," + extra_faults;
    app.home.env().set("STUDIO_STANDIN_FAULTS", faults);
  }
  void set(const std::string& mode) {
    // Written beside and renamed over, so the stand-in never reads half a word.
    auto next = control;
    next += ".next";
    std::ofstream(next) << mode;
    std::filesystem::rename(next, control);
  }
  // Spawns the backend, starts its watchdog as a start command does and waits for the port.
  std::uint64_t start() {
    auto generation = process::spawn_backend(app.context, testkit::free_loopback_port());
    EXPECT_TRUE(generation.ok()) << generation.error();
    EXPECT_TRUE(app.watchdogs->start(app.context, *generation, WatchedBackend::spawned));
    EXPECT_TRUE(heard(app, "server-port", 60s));
    return *generation;
  }
  // Switches the backend to `mode` and waits until it has answered the watchdog in it (the port
  // validation is over once the port is announced, so after that only the watchdog asks).
  bool answers_in(const std::string& mode) {
    set(mode);
    std::string wanted = R"("path": "/api/liveness", "status_code": 200, "mode": ")" + mode + "\"";
    return testkit::eventually([&] { return app.has_log_line_containing(wanted); }, 60s);
  }

  // The same, and then the grace is over and the probes get short limits, for a backend about to
  // stop answering.
  bool answers_then_short_limits(const std::string& mode) {
    if (!answers_in(mode)) return false;
    grace.emplace(kStartupGrace, 1ms);
    probe.emplace(kProbeLimit, 300ms);
    return true;
  }

  BackendApp& app;
  std::filesystem::path control;
  std::optional<ScopedTimeLimit> grace;
  std::optional<ScopedTimeLimit> probe;
};

bool heard(BackendApp& app, const std::string& event, std::chrono::milliseconds limit) {
  return testkit::eventually([&] { return !app.events(event).empty(); }, limit);
}

std::size_t count_lines(const testkit::CapturedLog& log, const std::string& fragment) {
  std::size_t n = 0;
  for (const auto& m : log.messages()) n += m.find(fragment) != std::string::npos ? 1 : 0;
  return n;
}

// What the watchdog said, for a failed wait's message.
std::string watchdog_lines(const testkit::CapturedLog& log) {
  std::string out;
  for (const auto& m : log.messages()) {
    if (m.find("watchdog") != std::string::npos || m.find("Watchdog") != std::string::npos) out += m + "\n";
  }
  return out;
}

std::optional<std::string> terminal_reason(BackendApp& app) {
  auto guard = app.diagnostics->data.lock();
  return guard->backend ? guard->backend->terminal_reason : std::nullopt;
}

// Waits for the watchdog to end and for a late reporter (the output reader) to have spoken.
void settle(BackendApp& app) {
  EXPECT_TRUE(testkit::eventually([&] { return app.watchdogs->running() == 0; }, 60s));
  EXPECT_TRUE(app.readers_done());
}

TEST(BackendWatchdog, AStoppedBackendIsKilledWithItsTreeAfterThreeFailedTicksAndReportedOnce) {
  QuickLimits limits;
  ScopedTimeLimit last_chance(kLastChanceLimit, 300ms);
  BackendApp app;
  testkit::CapturedLog log;
  Controlled backend(app, "grandchild");
  std::uint64_t generation = backend.start();
  ASSERT_TRUE(backend.answers_then_short_limits("normal"));
  auto pid = app.backend_pid();
  ASSERT_TRUE(pid.has_value());
  std::optional<platform::ProcessId> grandchild;
  ASSERT_TRUE(testkit::eventually([&] {
    for (const auto& line : app.state->data.lock()->recent_output) {
      if (line.starts_with("GRANDCHILD_PID=")) grandchild = std::stoi(line.substr(15));
    }
    return grandchild.has_value();
  }));

  ASSERT_EQ(::kill(static_cast<platform::ProcessId>(*pid), SIGSTOP), 0);
  ASSERT_TRUE(heard(app, "server-crashed", 120s));
  settle(app);

  for (int n = 1; n <= 3; ++n) {
    EXPECT_TRUE(log.contains(log::Level::Warn, fmt::format("Health watchdog: failure {}/3 on port", n))) << n;
  }
  EXPECT_FALSE(log.contains("failure 4/"));
  EXPECT_TRUE(log.contains(log::Level::Error, "Health watchdog: backend unresponsive, killing and declaring dead"));
  EXPECT_EQ(terminal_reason(app), "unresponsive_health_check");
  EXPECT_EQ(app.diagnostics->data.lock()->backend->generation, std::optional<std::uint64_t>(generation));
  EXPECT_FALSE(platform::pid_alive(static_cast<platform::ProcessId>(*pid)));
  EXPECT_FALSE(platform::pid_alive(*grandchild)) << "the backend's whole tree is ended";
  EXPECT_TRUE(std::holds_alternative<process::NoBackend>(app.state->data.lock()->child));
  ASSERT_EQ(app.events("server-crashed").size(), 1u) << "the output reader leaves a stopped backend to the stop";
  EXPECT_EQ(app.events("server-crashed")[0].payload,
            base::Json("The backend stopped answering its health checks, so it was stopped."));
}

TEST(BackendWatchdog, ABackendLastSeenGeneratingGetsTwelveTimeOutsAndIsKeptByItsLastChanceAnswer) {
  QuickLimits limits;
  // The last-chance probe waits for the test to release the stalled backend.
  ScopedTimeLimit last_chance(kLastChanceLimit, 120s);
  BackendApp app;
  testkit::CapturedLog log;
  Controlled backend(app);
  backend.start();
  ASSERT_TRUE(backend.answers_then_short_limits("generating"));

  backend.set("stalled");
  ASSERT_TRUE(testkit::eventually([&] { return log.contains("Health watchdog: failure 12/12 on port"); }, 120s))
      << watchdog_lines(log);
  backend.set("generating");
  ASSERT_TRUE(testkit::eventually(
      [&] { return log.contains(log::Level::Warn, "answered the last-chance probe and is still generating"); }, 120s));

  for (int n = 1; n <= 12; ++n) {
    EXPECT_TRUE(log.contains(fmt::format("failure {}/12 on port {} (backend last seen generating, probe timed out)", n,
                                         *app.state->data.lock()->validated_port)))
        << n;
  }
  EXPECT_FALSE(log.contains("/3 on port"));
  EXPECT_TRUE(app.events("server-crashed").empty());
  EXPECT_EQ(app.watchdogs->running(), 1u);
  EXPECT_FALSE(terminal_reason(app).has_value());

  // Failures count from zero again: a fresh stall is not declared at the next time-out.
  ASSERT_TRUE(backend.answers_in("normal"));
  ASSERT_TRUE(process::stop_backend(*app.state, *app.shutdown, app.diagnostics.get(), true).ok());
  settle(app);
  EXPECT_TRUE(app.events("server-crashed").empty());
}

TEST(BackendWatchdog, AKilledBackendIsReportedOnlyByItsOutputReader) {
  QuickLimits limits;
  BackendApp app;
  testkit::CapturedLog log;
  Controlled backend(app);
  backend.start();
  ASSERT_TRUE(backend.answers_in("normal"));
  auto pid = app.backend_pid();
  ASSERT_EQ(::kill(static_cast<platform::ProcessId>(*pid), SIGKILL), 0);
  ASSERT_TRUE(heard(app, "server-crashed", 60s));
  settle(app);
  EXPECT_EQ(app.events("server-crashed").size(), 1u);
  EXPECT_TRUE(log.contains(log::Level::Error, "Backend process stdout closed unexpectedly (crash detected)"));
  EXPECT_FALSE(log.contains("declaring dead"));
  EXPECT_FALSE(terminal_reason(app) == std::optional<std::string>("unresponsive_health_check"));
}

TEST(BackendWatchdog, AStopDuringAFailingStreakEndsTheWatchWithoutDeclaringAnything) {
  QuickLimits limits;
  // Long enough that the last-chance probe is surely still waiting when the stop comes.
  ScopedTimeLimit last_chance(kLastChanceLimit, 120s);
  BackendApp app;
  testkit::CapturedLog log;
  Controlled backend(app);
  backend.start();
  ASSERT_TRUE(backend.answers_then_short_limits("normal"));
  backend.set("stalled");
  ASSERT_TRUE(testkit::eventually([&] { return log.contains("Health watchdog: failure 3/3 on port"); }, 120s));

  ASSERT_TRUE(process::stop_backend(*app.state, *app.shutdown, app.diagnostics.get(), true).ok());
  settle(app);
  EXPECT_TRUE(log.contains(log::Level::Info,
                           "Health watchdog: backend changed while the health probe was in flight, exiting without "
                           "declaring it dead"));
  EXPECT_TRUE(app.events("server-crashed").empty());
  EXPECT_EQ(terminal_reason(app), "intentional_stop");
}

TEST(BackendWatchdog, ASpawnedBackendThatNeverReportsItsPortIsStoppedAfterTheGraceAndThreeLooks) {
  QuickLimits limits;
  std::optional<ScopedTimeLimit> grace;
  grace.emplace(kStartupGrace, 120s);
  BackendApp app;
  testkit::CapturedLog log;
  app.home.env().set("STUDIO_STANDIN_FAULTS", "no_port");
  auto generation = process::spawn_backend(app.context, testkit::free_loopback_port());
  ASSERT_TRUE(generation.ok());
  ASSERT_TRUE(app.watchdogs->start(app.context, *generation, WatchedBackend::spawned));
  ASSERT_TRUE(testkit::eventually(
      [&] { return count_lines(log, "Health watchdog: backend has not reported a validated port yet") >= 2; }));
  EXPECT_FALSE(log.contains("missing validated port failure")) << "nothing counts during the grace";
  grace.emplace(kStartupGrace, 1ms);

  ASSERT_TRUE(heard(app, "server-crashed", 60s));
  settle(app);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_TRUE(log.contains(log::Level::Warn, fmt::format("Health watchdog: missing validated port failure {}/3", n)));
  }
  EXPECT_TRUE(log.contains(log::Level::Error, "backend never reported a validated port, killing and declaring dead"));
  EXPECT_EQ(terminal_reason(app), "missing_validated_port");
  EXPECT_TRUE(std::holds_alternative<process::NoBackend>(app.state->data.lock()->child));
  ASSERT_EQ(app.events("server-crashed").size(), 1u);
  EXPECT_EQ(app.events("server-crashed")[0].payload,
            base::Json("The backend never said which port it listens on, so it was stopped."));
}

// Adopts a backend of an earlier run, with the given process id in its record.
std::uint64_t adopt(BackendApp& app, const testkit::PreviousBackend& previous, std::uint32_t recorded_pid) {
  auto check = desktop_backend_owner::verify_owned_backend(previous.ownership, 10s, previous.port, false);
  EXPECT_TRUE(std::holds_alternative<desktop_backend_owner::Adoptable>(check));
  auto candidate = std::get<desktop_backend_owner::Adoptable>(check).candidate;
  candidate.pid = recorded_pid;
  auto adopted = process::adopt_owned_backend(*app.state, candidate);
  EXPECT_TRUE(adopted.ok());
  return adopted->generation;
}

TEST(BackendWatchdog, AnAdoptedBackendThatVanishesIsForgottenAfterThreeTicksAndItsProcessIdNeverSignalled) {
  QuickLimits limits;
  BackendApp app;
  testkit::CapturedLog log;
  testkit::PreviousBackend previous = testkit::start_previous_backend(app, "");
  // The recorded process id now names an unrelated process, which must be left alone.
  platform::Command sleeper("/bin/sleep");
  sleeper.arg("600");
  auto decoy = platform::spawn(sleeper);
  ASSERT_TRUE(decoy.ok());
  std::uint64_t generation = adopt(app, previous, decoy->pid());
  ASSERT_TRUE(app.watchdogs->start(app.context, generation, WatchedBackend::adopted));
  EXPECT_EQ(app.state->data.lock()->health_watchdog_generation, generation);

  platform::kill_process_tree(previous.child.pid());
  ASSERT_TRUE(previous.child.wait().ok());
  ASSERT_TRUE(heard(app, "server-crashed", 60s));
  settle(app);

  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(log.contains(fmt::format("Health watchdog: failure {}/3 on port", n)));
  EXPECT_TRUE(log.contains(log::Level::Error, "adopted backend unresponsive, clearing state and declaring dead"));
  EXPECT_TRUE(log.contains(log::Level::Warn, "Clearing adopted backend state after watchdog health check failures"));
  {
    auto guard = app.state->data.lock();
    EXPECT_TRUE(std::holds_alternative<process::NoBackend>(guard->child));
    EXPECT_FALSE(guard->validated_port.has_value());
    EXPECT_FALSE(guard->health_watchdog_generation.has_value());
  }
  ASSERT_EQ(app.events("server-crashed").size(), 1u);
  EXPECT_EQ(app.events("server-crashed")[0].payload, base::Json("The backend stopped answering its health checks."));
  auto still = decoy->wait_for(0ms);
  ASSERT_TRUE(still.ok());
  EXPECT_FALSE(still->has_value()) << "the recorded process id is never signalled";
  std::string stat = testkit::read_file("/proc/" + std::to_string(decoy->pid()) + "/stat");
  EXPECT_NE(stat.find(") S "), std::string::npos) << "nor stopped: " << stat;
  platform::kill_process_tree(decoy->pid());
  (void)decoy->wait();
}

TEST(BackendWatchdog, AnAdoptedBackendThatLosesItsPortIsDeclaredAtOnceEvenWithinTheGrace) {
  QuickLimits limits;
  BackendApp app;
  testkit::CapturedLog log;
  process::AdoptionCandidate candidate;
  candidate.ownership.path = app.home.home() / "no-record.json";
  candidate.pid = 4242;
  candidate.port = testkit::free_loopback_port();
  auto adopted = process::adopt_owned_backend(*app.state, candidate);
  ASSERT_TRUE(adopted.ok());
  app.state->data.lock()->validated_port.reset();
  ASSERT_TRUE(app.watchdogs->start(app.context, adopted->generation, WatchedBackend::adopted));
  ASSERT_TRUE(heard(app, "server-crashed", 60s));
  settle(app);
  EXPECT_TRUE(log.contains(log::Level::Error, "Health watchdog: adopted backend lost its port, declaring dead"));
  EXPECT_TRUE(std::holds_alternative<process::NoBackend>(app.state->data.lock()->child));
  EXPECT_EQ(app.events("server-crashed").size(), 1u);
}

TEST(BackendWatchdog, OneWatchdogPerAdoptedGenerationAndTheTeardownWakesASleepingOne) {
  // An hour-long tick: the teardown below returns only because it wakes the sleeper.
  ScopedTimeLimit tick(kTick, std::chrono::hours(1));
  BackendApp app;
  process::AdoptionCandidate candidate;
  candidate.ownership.path = app.home.home() / "no-record.json";
  candidate.port = testkit::free_loopback_port();
  auto adopted = process::adopt_owned_backend(*app.state, candidate);
  ASSERT_TRUE(adopted.ok());
  EXPECT_FALSE(app.watchdogs->start(app.context, adopted->generation + 1, WatchedBackend::adopted))
      << "not the current generation";
  EXPECT_TRUE(app.watchdogs->start(app.context, adopted->generation, WatchedBackend::adopted));
  EXPECT_FALSE(app.watchdogs->start(app.context, adopted->generation, WatchedBackend::adopted)) << "already watched";
  EXPECT_EQ(app.watchdogs->running(), 1u);
  EXPECT_EQ(app.state->data.lock()->health_watchdog_generation, adopted->generation);

  app.watchdogs->stop_all();
  EXPECT_EQ(app.watchdogs->running(), 0u);
  EXPECT_FALSE(app.state->data.lock()->health_watchdog_generation.has_value()) << "an ended watch gives up its claim";
  EXPECT_FALSE(app.watchdogs->start(app.context, adopted->generation, WatchedBackend::adopted));
  EXPECT_TRUE(app.events("server-crashed").empty());
}

}  // namespace
}  // namespace rorer_edazuri::backend_watchdog
