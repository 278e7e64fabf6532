// The desktop preflight against the studio stand-in: a real venv in a temporary HOME, stand-in
// backends on the fixed ports of a private network namespace, real lock files and children.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "app/backend/desktop_backend_owner.h"
#include "app/backend/managed_executable.h"
#include "app/backend/backend_stop.h"
#include "app/backend/backend_watchdog.h"
#include "app/backend/process.h"
#include "app/backend/runtime_lock.h"
#include "app/commands/desktop_preflight.h"
#include "app/studio/preflight_outcomes.h"
#include "app/main/owned_processes.h"
#include "auth/auth_fixture.h"
#include "shell/shell_test_support.h"
#include "support/capture_log.h"
#include "support/process_helpers.h"
#include "platform/process.h"
#include "support/netns.h"
#include "support/studio_standin.h"
#include "support/tool_invocations.h"

namespace rorer_edazuri {
namespace {

namespace fs = std::filesystem;
using preflight::DesktopPreflightReport;
using preflight::PreflightDisposition;
using D = PreflightDisposition;

// Checks both what the preflight reports and what it changes on the way: the slot of the held
// backend, the shutdown flag, the watchdogs and the diagnostics. Each test enters a private
// network first, so that the fixed ports are its own, then builds a Rig, arranges an install,
// backends or children, and only then asks. The first group calls the preflight on the Rig's own
// states. The second starts the shell, which has its own states, and uses the Rig for HOME and the
// invocation log. The macro skips by returning, so it has to stand in the test body itself.
#define ENTER_PRIVATE_NETWORK()                                              \
  do {                                                                       \
    std::string why;                                                         \
    if (!testkit::enter_private_network_namespace(why)) GTEST_SKIP() << why; \
  } while (0)

platform::Child start_sleeper() {
  platform::Command command("/bin/sleep");
  // Ten minutes is longer than any wait in these tests, so the child does not end by itself while
  // it is being looked at.
  command.arg("600").stdin_mode(platform::Stdio::Null);
  auto started = platform::spawn(command);
  // Thrown because gtest's ASSERT macros need a function that returns void; gtest reports the
  // exception as a failure of the test.
  if (!started) throw std::runtime_error(started.error());
  return std::move(*started);
}

// The child ends by itself right after its start, but perhaps not before this returns, so a caller
// that needs it gone has to wait.
platform::Child start_quitter() {
  auto started = platform::spawn(platform::Command("/bin/true").stdin_mode(platform::Stdio::Null));
  if (!started) throw std::runtime_error(started.error());
  return std::move(*started);
}

// The preflight's states in a temporary HOME, with real backend watchdogs (reporting to no
// application) for what it adopts.
struct Rig {
  // First member, because the log's path below is made from it, and so also the last to be
  // destroyed.
  testkit::TempHome home;
  testkit::ToolInvocations calls{home.home() / "invocations.jsonl"};
  commands::PreflightStates states;
  backend_watchdog::BackendWatchdogs watchdogs;

  Rig() {
    // Shared pointers, because each watchdog context made below keeps its own hold on the same
    // states.
    states.state = std::make_shared<BackendProcess>();
    states.shutdown = std::make_shared<ShutdownFlag>();
    states.update = std::make_shared<UpdateProcess>();
    states.install = std::make_shared<InstallProcess>();
    states.diagnostics = std::make_shared<DiagnosticsSnapshot>();
    // The lambda keeps this Rig's address, so a Rig must stay where it was built.
    states.start_watchdog = [this](std::uint64_t generation) {
      process::BackendContext context{nullptr, states.state, states.shutdown, states.diagnostics};
      return watchdogs.start(context, generation, backend_watchdog::WatchedBackend::adopted);
    };
    // Set before any install, so that tools are logged even in tests that ask for no further
    // faults.
    home.env().set("STUDIO_STANDIN_FAULTS", calls.fault());
  }
  // The watchdogs end before the states they watch; a child the test put in the slot ends too.
  ~Rig() {
    watchdogs.stop_all();
    auto data = states.state->data.lock();
    if (auto* spawned = std::get_if<process::SpawnedBackend>(&data->child)) {
      (void)spawned->handle.kill();
      (void)spawned->handle.wait();
    }
  }
  // Puts `child` in the slot as this run's own start would have, with its port once validated and
  // its ownership record, if any.
  std::uint64_t hold_spawned(platform::Child child, std::optional<std::uint16_t> port,
                             desktop_backend_owner::DesktopBackendOwnership ownership = {}) {
    // One generation number goes to the slot, the watchdog mark and the caller, which lets a test
    // tell later whether the preflight left this very backend in place.
    auto data = states.state->data.lock();
    process::SpawnedBackend spawned;
    spawned.ownership = std::move(ownership);
    // The pid has to be read before the child is moved into the handle below.
    spawned.pid = static_cast<std::uint32_t>(child.pid());
    spawned.generation = ++data->generation;
    spawned.port = port;
    spawned.handle = std::move(child);
    data->child = std::move(spawned);
    data->validated_port = port;
    // Marks a watchdog as present although none is started, so a test can see whether the
    // preflight clears the mark.
    data->health_watchdog_generation = data->generation;
    return data->generation;
  }
  void install(const std::string& tool_faults = "") {
    testkit::install_standin(home.studio_home());
    testkit::own_install_id(home);
    // This replaces the variable set in the constructor, so the logging fault has to be repeated
    // or calls would record nothing. For "tool_protocol=2" the value is the logging fault, a comma
    // and then that text.
    if (!tool_faults.empty()) home.env().set("STUDIO_STANDIN_FAULTS", calls.fault() + "," + tool_faults);
  }
  DesktopPreflightReport run() {
    auto report = commands::run_desktop_preflight(states);
    if (!report) throw std::runtime_error(report.error());
    return *report;
  }
  // The star unwraps the result; the optional inside it is empty when no backend is held.
  std::optional<process::BackendStateSnapshot> held() { return *process::backend_state_snapshot(*states.state); }
};

// An encoding error is returned as text instead of thrown, so a test can compare it and failure
// messages can print it.
std::string wire(const DesktopPreflightReport& report) {
  auto encoded = preflight::encode_report(report);
  return encoded ? encoded->dump() : "error: " + encoded.error();
}

// A backend of this install that an earlier run started and recorded, then left running.
struct EarlierRunsBackend {
  // Declared before the backend, whose options use it. The same token goes to the running process
  // and into the record, which ties the two together.
  std::string token = desktop_backend_owner::new_owner_token();
  testkit::RunningStandin backend;
  EarlierRunsBackend(Rig& rig, std::uint16_t port)
      : backend(rig.home, {.port = port, .faults = rig.calls.fault(), .owner_token = token}) {
    testkit::write_desktop_secret(rig.home.studio_home(), "earlier-runs-secret");
    // Written after the backend has started, because the record needs its pid.
    testkit::write_owner_record(rig.home, token, static_cast<std::uint32_t>(backend.pid()), port);
  }
};

TEST(DesktopPreflight, DispositionsAgainstTheStandin) {
  ENTER_PRIVATE_NETWORK();
  struct Case {
    const char* name;
    // Sets the machine up; what it returns lives until the case's preflight has answered.
    std::function<std::shared_ptr<void>(Rig&)> arrange;
    D disposition;
    std::optional<std::string> reason;
    std::optional<std::uint16_t> port;
    bool can_auto_repair;
    bool managed_bin;
  };
  // The last three rows differ in who owns the backend: without a token it can be attached to,
  // with a token that no record here names it is a conflict, and with a token that matches the
  // record it is this install's own.
  const Case cases[] = {
      {"ready install", [](Rig& r) { r.install(); return nullptr; }, D::managed_ready, std::nullopt, std::nullopt,
       false, true},
      {"protocol 2",
       [](Rig& r) {
         r.install("tool_protocol=2");
         return nullptr;
       },
       D::managed_stale, "desktop_protocol_incompatible", std::nullopt, true, true},
      {"runtime lock held",
       [](Rig& r) -> std::shared_ptr<void> {
         r.install();
         // The test itself takes the lock. Moving the guard into the returned pointer keeps it
         // held until the report has been made.
         auto held = process::acquire_runtime_lock();
         if (!held) throw std::runtime_error(held.error());
         return std::make_shared<process::RuntimeLockGuard>(std::move(*held));
       },
       D::managed_stale, "managed_environment_busy", std::nullopt, false, true},
      {"installer at work",
       [](Rig& r) {
         r.install();
         // A child in the install slot is enough to count as an installer at work; what the
         // process does is not looked at.
         r.states.install->data.lock()->child.emplace(start_sleeper());
         return nullptr;
       },
       D::managed_stale, "managed_environment_updating", std::nullopt, false, true},
      {"unowned backend of this install",
       [](Rig& r) {
         r.install();
         return std::make_shared<testkit::RunningStandin>(r.home, testkit::StandinOptions{.port = 8890});
       },
       D::attached_ready, std::nullopt, 8890, false, true},
      {"backend owned by another application",
       [](Rig& r) {
         r.install();
         return std::make_shared<testkit::RunningStandin>(
             r.home, testkit::StandinOptions{.port = 8892, .owner_token = desktop_backend_owner::new_owner_token()});
       },
       D::external_conflict, "desktop_owned_backend_active", 8892, false, true},
      {"earlier run's backend",
       [](Rig& r) {
         r.install();
         return std::make_shared<EarlierRunsBackend>(r, 8894);
       },
       D::owned_ready, std::nullopt, 8894, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto kept = c.arrange(rig);
    auto report = rig.run();
    EXPECT_EQ(report.disposition, c.disposition) << wire(report);
    EXPECT_EQ(report.reason, c.reason);
    EXPECT_EQ(report.port, c.port);
    EXPECT_EQ(report.can_auto_repair, c.can_auto_repair);
    EXPECT_EQ(report.managed_bin.has_value(), c.managed_bin);
    if (c.managed_bin) {
      EXPECT_EQ(report.managed_bin, process::resolve_backend_binary());
    }
    // The busy answer has to come without running the tool, as the lock guards the environment the
    // tool lives in.
    if (std::string(c.name) == "runtime lock held") {
      EXPECT_EQ(rig.calls.count(), 0u) << "no tool starts";
    }
    // Every run leaves its result in the diagnostics.
    auto last = rig.states.diagnostics->data.lock()->last_preflight;
    ASSERT_TRUE(last);
    EXPECT_EQ(last->disposition, preflight::disposition_name(c.disposition));
    EXPECT_EQ(last->port, c.port);
    // Only the installer case has a child here; the Rig's destructor looks after the backend slot
    // and not this one.
    if (auto child = std::move(rig.states.install->data.lock()->child)) (void)child->kill();
  }
}

TEST(DesktopPreflight, NothingInstalledAnswersExactlyTheEmptyReport) {
  ENTER_PRIVATE_NETWORK();
  Rig rig;
  // The whole text is compared, so the order of the fields and the explicit nulls are part of the
  // check.
  EXPECT_EQ(wire(rig.run()),
            R"({"disposition":"not_installed","reason":null,"port":null,"can_auto_repair":false,"managed_bin":null})");
  EXPECT_EQ(rig.calls.count(), 0u);
}

TEST(DesktopPreflight, AHomeWhosePathIsNotUtf8CannotBeAnswered) {
  ENTER_PRIVATE_NETWORK();
  Rig rig;
  // The byte 0xe9 with nothing after it is not valid UTF-8, yet Linux accepts it in a file name.
  const fs::path home = rig.home.home() / "caf\xe9";
  fs::create_directories(home);
  // HOME moves after the Rig is built, so the install goes straight into the new folder and not
  // through rig.install().
  rig.home.env().set("HOME", home.string());
  testkit::install_standin(home / ".vozev-ai" / "studio");
  auto report = rig.run();
  // The preflight itself succeeds with such a path; only turning managed_bin into JSON fails.
  ASSERT_EQ(report.disposition, D::managed_ready) << report.reason.value_or("");
  EXPECT_EQ(wire(report), "error: path contains invalid UTF-8 characters");
}

TEST(DesktopPreflight, AnEarlierRunsBackendIsAdoptedOnceWithOneWatchdog) {
  ENTER_PRIVATE_NETWORK();
  Rig rig;
  rig.install();
  // Started after the install, since it writes its secret and record into that HOME.
  EarlierRunsBackend earlier(rig, 8896);
  rig.states.shutdown->store(true);  // the previous stop of this run left it raised

  auto first = rig.run();
  ASSERT_EQ(first.disposition, D::owned_ready) << wire(first);
  auto held = rig.held();
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->adopted);
  EXPECT_EQ(held->port, std::optional<std::uint16_t>(8896));
  EXPECT_EQ(rig.watchdogs.running(), 1u);
  EXPECT_EQ(rig.states.state->data.lock()->health_watchdog_generation, held->generation);
  EXPECT_FALSE(rig.states.shutdown->load()) << "lowered before the watchdog starts";
  {
    // The inner block releases the diagnostics lock before the second run, which has to write its
    // own result there.
    auto diagnostics = rig.states.diagnostics->data.lock();
    ASSERT_TRUE(diagnostics->backend && diagnostics->backend->session_id);
    EXPECT_EQ(diagnostics->backend->backend_kind, "adopted");
    EXPECT_TRUE(diagnostics->backend->session_id->starts_with("adopted-backend-")) << *diagnostics->backend->session_id;
  }

  // Found again, verified again, left as it is: no new generation, no second watchdog.
  auto second = rig.run();
  EXPECT_EQ(second.disposition, D::owned_ready);
  // A new generation would mean that the backend had been adopted afresh and its watchdog
  // replaced.
  EXPECT_EQ(rig.held()->generation, held->generation);
  EXPECT_EQ(rig.watchdogs.running(), 1u);
  EXPECT_TRUE(platform::pid_alive(earlier.backend.pid()));
}

TEST(DesktopPreflight, DuringTheStopOfOwnedProcessesNothingIsAdopted) {
  ENTER_PRIVATE_NETWORK();
  Rig rig;
  rig.install();
  EarlierRunsBackend earlier(rig, 8898);
  // What the stop of owned processes raises before it stops anything, and what it leaves set.
  rig.states.shutdown->owned_stop.store(true);
  // The previous test raises only this flag and the adoption lowers it again. With owned_stop set
  // as well it has to stay raised, which is checked below.
  rig.states.shutdown->store(true);

  // It finds the backend and verifies it as this install's, but takes nothing over.
  EXPECT_EQ(rig.run().disposition, D::owned_ready);
  EXPECT_FALSE(rig.held()) << "the slot stays empty";
  EXPECT_EQ(rig.watchdogs.running(), 0u);
  EXPECT_TRUE(rig.states.shutdown->load());
  // No backend entry in the diagnostics either, so the preflight does not claim a session it never
  // took over.
  EXPECT_FALSE(rig.states.diagnostics->data.lock()->backend);
  EXPECT_TRUE(platform::pid_alive(earlier.backend.pid())) << "never touched";
}

// A child of this run whose record no longer verifies (nothing answers on its port) is cleared with
// its record once it has exited; while it still runs it is reported as starting.
TEST(DesktopPreflight, ASpawnedChildThatNoLongerVerifiesIsClearedOnlyOnceItHasExited) {
  ENTER_PRIVATE_NETWORK();
  for (bool exited : {true, false}) {
    SCOPED_TRACE(exited ? "exited" : "still running");
    Rig rig;
    rig.install();
    platform::Child child = exited ? start_quitter() : start_sleeper();
    // Kept aside because the child is moved into the slot before the pid is used for the last
    // time.
    const auto pid = child.pid();
    if (exited) {
      // Without this wait the preflight could still find the child running and report it as
      // starting.
      ASSERT_TRUE(testkit::eventually([&] { return !platform::pid_alive(pid); }, std::chrono::seconds(30)));
    }
    // The record names port 8895, where nothing listens in this private network, so the check of
    // the owner cannot succeed.
    auto ownership = testkit::write_owner_record(rig.home, desktop_backend_owner::new_owner_token(),
                                                 static_cast<std::uint32_t>(pid), 8895);
    const std::uint64_t generation = rig.hold_spawned(std::move(child), 8895, ownership);
    testkit::CapturedLog log;

    auto report = rig.run();
    // Declared after rig, so the lock is released before the Rig's destructor takes it again. It
    // is taken after the run because the preflight needs it too.
    auto data = rig.states.state->data.lock();
    if (exited) {
      // With the slot cleared the preflight goes on to judge the install, which is ready.
      EXPECT_EQ(report.disposition, D::managed_ready) << wire(report);
      EXPECT_TRUE(std::holds_alternative<process::NoBackend>(data->child));
      EXPECT_FALSE(data->validated_port);
      EXPECT_FALSE(data->health_watchdog_generation);
      EXPECT_FALSE(fs::exists(ownership.path)) << "its record goes with it";
      EXPECT_TRUE(log.contains(log::Level::Warn,
                               "Clearing spawned backend state after state owner probe no longer verifies; the child "
                               "had exited"));
    } else {
      // The path goes through the JSON writer so that it is escaped just as in the report.
      EXPECT_EQ(wire(report), R"({"disposition":"external_conflict","reason":"desktop_owned_backend_starting",)"
                              R"("port":8895,"can_auto_repair":false,"managed_bin":)" +
                                  base::Json(process::resolve_backend_binary()->string()).dump() + "}");
      EXPECT_TRUE(std::holds_alternative<process::SpawnedBackend>(data->child));
      // The watchdog mark keeps the generation returned by hold_spawned, so the entry is the same
      // one and not a new one.
      EXPECT_EQ(data->health_watchdog_generation, generation);
      EXPECT_TRUE(fs::exists(ownership.path));
    }
  }
}

// A backend held without an ownership record is judged on its port like one of unknown origin:
// identity, capabilities, native path leases and the login with a wrong secret.
TEST(DesktopPreflight, ABackendHeldWithoutARecordIsJudgedOnItsPort) {
  ENTER_PRIVATE_NETWORK();
  struct Case {
    const char* name;
    std::optional<testkit::StandinOptions> backend;
    bool runtime_busy;
    D disposition;
    std::optional<std::string> reason;
    bool can_auto_repair;
  };
  const std::uint16_t port = 8897;
  // The two rows without a desktop sign-in differ only in the runtime lock. Free, the fault itself
  // is the reason and repair is offered; held, the reason becomes the busy environment and repair
  // is not offered, while the disposition stays owned_stale.
  const Case cases[] = {
      {"a capable backend", testkit::StandinOptions{.port = port}, false, D::owned_ready, std::nullopt, false},
      {"no desktop sign-in", testkit::StandinOptions{.port = port, .faults = "login_404"}, false, D::owned_stale,
       "desktop_login_not_found", true},
      {"no desktop sign-in while the install is busy", testkit::StandinOptions{.port = port, .faults = "login_404"},
       true, D::owned_stale, "managed_environment_busy", false},
      {"a wrong secret accepted", testkit::StandinOptions{.port = port, .faults = "accept_any_secret"}, false,
       D::owned_stale, "desktop_login_probe_failed", true},
      {"an old desktop protocol", testkit::StandinOptions{.port = port, .faults = "protocol=2"}, false, D::owned_stale,
       "desktop_protocol_incompatible", true},
      {"no native path leases", testkit::StandinOptions{.port = port, .lease_secret = false}, false, D::owned_stale,
       "native_path_leases_unsupported", true},
      {"no port yet", std::nullopt, false, D::external_conflict, "desktop_owned_backend_starting", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.install();
    std::optional<testkit::RunningStandin> backend;
    if (c.backend) backend.emplace(rig.home, *c.backend);
    // Lives outside the if so that the lock stays held until the end of the loop body, past the
    // preflight.
    std::optional<process::RuntimeLockGuard> busy;
    if (c.runtime_busy) {
      auto held = process::acquire_runtime_lock();
      ASSERT_TRUE(held.ok()) << held.error();
      busy.emplace(std::move(*held));
    }
    // The slot's process is not looked at here, only the port.
    rig.hold_spawned(start_sleeper(), c.backend ? std::optional<std::uint16_t>(port) : std::nullopt);

    auto report = rig.run();
    EXPECT_EQ(report.disposition, c.disposition) << wire(report);
    EXPECT_EQ(report.reason, c.reason);
    // The port is reported for stale backends too; only the row without a port reports none.
    EXPECT_EQ(report.port, c.backend ? std::optional<std::uint16_t>(port) : std::nullopt);
    EXPECT_EQ(report.can_auto_repair, c.can_auto_repair);
    EXPECT_EQ(report.managed_bin, process::resolve_backend_binary());
  }
}

// ---- through the real shell: its set-up's launch probes, its stop, its sign-in ----

base::Json answer_of(const host::IpcAnswer& answer) {
  // An answer of another kind ends the test with its error text instead of failing later on an
  // empty value.
  if (answer.kind != host::IpcAnswer::Kind::json) throw std::runtime_error("no JSON answer: " + answer.error);
  return answer.value;
}

// Every tool the invocation log names has ended, so its result is on its way to the hand-over.
bool tools_ended(const testkit::ToolInvocations& calls) {
  return testkit::eventually(
      [&] {
        // The log is read again on each try, so calls added in the meantime are waited for as
        // well. An empty log counts as ended at once, which is why the callers wait for two calls
        // first.
        for (const auto& call : calls.read()) {
          if (platform::pid_alive(call.pid)) return false;
        }
        return true;
      },
      std::chrono::seconds(30));
}

TEST(DesktopPreflightInTheShell, TheFirstPreflightReusesTheLaunchProbes) {
  ENTER_PRIVATE_NETWORK();
  Rig rig;
  rig.install();
  auto driver = testkit::start_shell();
  // The count has to reach two before the wait below means anything, and the later checks build on
  // exactly these two calls.
  ASSERT_TRUE(rig.calls.wait_for(2, std::chrono::seconds(60))) << "set-up starts both launch probes";
  ASSERT_TRUE(tools_ended(rig.calls));
  auto first = answer_of(driver->invoke("desktop_preflight"));
  EXPECT_EQ(first["disposition"], "managed_ready");
  EXPECT_EQ(first["managed_bin"], process::resolve_backend_binary()->string());
  EXPECT_EQ(rig.calls.count(), 2u) << "the first preflight starts no tool";
  // The launch document was cached: the next one asks only "-h".
  EXPECT_EQ(answer_of(driver->invoke("desktop_preflight"))["disposition"], "managed_ready");
  auto commands = rig.calls.commands();
  ASSERT_EQ(commands.size(), 3u);
  // Index 2 is the third call, the only one made by the two preflights together.
  EXPECT_EQ(commands[2], "-h");
  auto last = driver->app().state<DiagnosticsSnapshot>().data.lock()->last_preflight;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->disposition, "managed_ready");
}

TEST(DesktopPreflightInTheShell, AfterTheStopOfOwnedProcessesNothingIsAdopted) {
  ENTER_PRIVATE_NETWORK();
  Rig rig;
  rig.install();
  // Running and recorded before the shell starts, so it could be adopted if the stop did not
  // forbid it.
  EarlierRunsBackend earlier(rig, 8900);
  auto driver = testkit::start_shell();
  auto& app = driver->app();
  main::shutdown_owned_processes(app);
  ASSERT_TRUE(app.state<ShutdownFlag>().load());
  // The backend is still recognised as this install's own; the checks below show that being
  // recognised does not lead to adoption.
  EXPECT_EQ(answer_of(driver->invoke("desktop_preflight"))["disposition"], "owned_ready");
  EXPECT_FALSE(*process::backend_state_snapshot(app.state<BackendProcess>()));
  EXPECT_TRUE(app.state<ShutdownFlag>().load());
  EXPECT_TRUE(platform::pid_alive(earlier.backend.pid()));
}

TEST(DesktopPreflightInTheShell, AnAdoptedBackendGetsOneWatchdogThatReportsItsEndOnce) {
  ENTER_PRIVATE_NETWORK();
  // Shortens the watchdog's tick to 100 ms so that the backend's end is noticed quickly. Declared
  // before the driver, so it is still in force while the shell is taken down.
  base::ScopedTimeLimit tick(backend_watchdog::kTick, std::chrono::milliseconds(100));
  Rig rig;
  rig.install();
  EarlierRunsBackend earlier(rig, 8906);
  auto driver = testkit::start_shell();
  ASSERT_TRUE(rig.calls.wait_for(2, std::chrono::seconds(60)));
  ASSERT_TRUE(tools_ended(rig.calls));
  auto& app = driver->app();
  auto& watchdogs = app.state<backend_watchdog::BackendWatchdogs>();
  auto& state = app.state<BackendProcess>();

  EXPECT_EQ(answer_of(driver->invoke("desktop_preflight"))["disposition"], "owned_ready");
  // Copied before the second preflight, to have a generation to compare with.
  auto held = *process::backend_state_snapshot(state);
  ASSERT_TRUE(held && held->adopted);
  EXPECT_EQ(watchdogs.running(), 1u);
  // Found again and verified again: the same generation keeps its one watchdog.
  EXPECT_EQ(answer_of(driver->invoke("desktop_preflight"))["disposition"], "owned_ready");
  EXPECT_EQ((*process::backend_state_snapshot(state))->generation, held->generation);
  EXPECT_EQ(watchdogs.running(), 1u);

  // The backend is ended from outside and not through the application's own stop, so the watchdog
  // has to find out by itself.
  platform::kill_process_tree(earlier.backend.pid());
  // Every watchdog has ended, so each report one made has been sent; what the loop still holds of
  // them is delivered before the count.
  ASSERT_TRUE(testkit::eventually([&] { return watchdogs.running() == 0; }, std::chrono::seconds(60)));
  driver->on_main([] {});
  std::size_t crashes = 0;
  // Only events sent to the main window count, so the same event sent to another window would not
  // look like a second report.
  for (const auto& e : driver->events()) crashes += e.event == "server-crashed" && e.webview_label == "main" ? 1 : 0;
  EXPECT_EQ(crashes, 1u);
  EXPECT_FALSE(*process::backend_state_snapshot(state)) << "the adopted backend is forgotten";
  auto diagnostics = app.state<DiagnosticsSnapshot>().data.lock();
  ASSERT_TRUE(diagnostics->backend);
  EXPECT_EQ(diagnostics->backend->terminal_reason, std::optional<std::string>("unresponsive_health_check"));
}

TEST(DesktopPreflightInTheShell, ABackendThisRunStartedIsVerifiedAndLeftToItsOwnWatchdog) {
  ENTER_PRIVATE_NETWORK();
  Rig rig;
  rig.install();
  testkit::write_desktop_secret(rig.home.studio_home(), "this-runs-secret");
  auto driver = testkit::start_shell();
  // Set-up's launch probes hold the runtime lock while they run; a start waits for them to end.
  ASSERT_TRUE(rig.calls.wait_for(2, std::chrono::seconds(60)));
  ASSERT_TRUE(tools_ended(rig.calls));
  auto& app = driver->app();
  // The context shares the shell's own states, so the start below fills the very slot that the
  // preflight will look at.
  process::BackendContext context{&app, app.try_state<BackendProcess>(), app.try_state<ShutdownFlag>(),
                                  app.try_state<DiagnosticsSnapshot>()};
  // Begins as an error, so the check after the retries has a message to print even if no attempt
  // succeeds.
  base::Result<std::uint64_t> generation = base::err(std::string("not started"));
  // The lock may be released a moment after the last probe's child has ended.
  testkit::eventually([&] { return (generation = process::spawn_backend(context, 8904)).ok(); }, std::chrono::seconds(30));
  ASSERT_TRUE(generation) << generation.error();
  // Until the port is validated the backend is still starting, and the preflight could not yet be
  // expected to find it ready.
  ASSERT_TRUE(testkit::eventually([&] { return context.state->data.lock()->validated_port.has_value(); },
                                  std::chrono::seconds(60)));
  auto report = answer_of(driver->invoke("desktop_preflight"));
  EXPECT_EQ(report["disposition"], "owned_ready") << report.dump();
  EXPECT_EQ(report["port"], 8904);
  auto held = *process::backend_state_snapshot(*context.state);
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->adopted);
  // The same generation as the start returned, so the preflight neither restarted the backend nor
  // replaced it.
  EXPECT_EQ(held->generation, *generation);
  EXPECT_NE(context.diagnostics->data.lock()->backend->backend_kind, "adopted");
  (void)process::stop_backend(*context.state, *context.shutdown, nullptr, true);
}

TEST(DesktopPreflightInTheShell, SignInDiscoversThroughTheManagedPreflight) {
  ENTER_PRIVATE_NETWORK();
  Rig rig;
  rig.install();
  // Has no owner token, so it is a backend to attach to and not one to adopt.
  testkit::RunningStandin standin(rig.home, {.port = 8902});
  testkit::write_desktop_secret(rig.home.studio_home(), "discovered-secret");
  auto driver = testkit::start_shell();
  // Capturing begins once the shell is up, so the message checked below comes from the sign-in and
  // not from the start.
  testkit::CapturedLog log;
  auto answer = answer_of(driver->invoke("desktop_auth"));
  EXPECT_TRUE(answer.contains("access_token")) << answer.dump();
  EXPECT_TRUE(log.contains("Managed preflight: install probe result Ready"));
  // The sign-in was given no port; it found 8902 by itself and left it in the backend state for
  // later use.
  EXPECT_EQ(driver->app().state<BackendProcess>().data.lock()->validated_port, std::optional<std::uint16_t>(8902));
}

}  // namespace
}  // namespace rorer_edazuri
