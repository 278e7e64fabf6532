#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "app/backend/backend_stop.h"
#include "app/backend/desktop_backend_owner.h"
#include "app/backend/runtime_lock.h"
#include "app/backend/windows_job.h"
#include "backend/backend_fixture.h"
#include "base/crypto.h"
#include "base/text.h"
#include "support/capture_log.h"
#include "support/loopback_server.h"
#include "support/process_helpers.h"

namespace rorer_edazuri::process {
namespace {

using namespace std::chrono_literals;
using testkit::BackendApp;

// Reads from /proc the environment the process was really started with: NAME=value entries
// separated by NUL bytes. Each is split at its first equals sign, because a value may contain more
// of them. Entries without one, such as the empty piece after the last NUL, are dropped. A process
// that is gone gives an empty map.
std::map<std::string, std::string> environment_of(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::map<std::string, std::string> env;
  for (std::string_view entry : base::split(all, '\0')) {
    auto eq = entry.find('=');
    if (eq != std::string_view::npos) env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  return env;
}

TEST(BackendSpawn, AnnouncesLogsAndValidatesThePortWithTheChildEnvironmentAsAsked) {
  BackendApp app;
  testkit::CapturedLog log;
  // Set in the parent first, so that their absence in the child proves removal and not just that
  // nobody had set them.
  for (const char* name : {"VOZEV_HOME", "STUDIO_HOME", "VOZEV_PORTABLE", "VOZEV_STUDIO_HOME",
                           "_VOZEV_STUDIO_RUNTIME_GATE_HANDOFF"}) {
    app.home.env().set(name, "/inherited");
  }
  app.home.env().set("STUDIO_STANDIN_FAULTS", "stderr_line,cr_redraw");
  std::uint16_t port = testkit::free_loopback_port();

  auto generation = spawn_backend(app.context, port);
  ASSERT_TRUE(generation.ok()) << generation.error();
  EXPECT_EQ(*generation, 1u);
  EXPECT_TRUE(acquire_runtime_lock().ok()) << "the runtime lock is free again after the spawn";

  // Has to come before the checks below: several of them look just once, at the log, the record or
  // the diagnostics, and rely on the validation having finished.
  auto announced = app.driver->wait_for_event("server-port");
  ASSERT_TRUE(announced.has_value());
  EXPECT_EQ(announced->payload, base::Json(port));
  EXPECT_TRUE(log.contains(log::Level::Info, "Validated backend port: " + std::to_string(port)));
  EXPECT_TRUE(log.contains(log::Level::Info, "Starting backend: "));
  EXPECT_TRUE(app.wait_for_log_line("[stderr] a warning on stderr"));
  EXPECT_TRUE(app.wait_for_log_line("100%"));

  auto pid = app.backend_pid();
  ASSERT_TRUE(pid.has_value());
  auto record = desktop_backend_owner::parse_metadata(*desktop_backend_owner::metadata_path());
  ASSERT_TRUE(record.ok() && record->has_value());
  EXPECT_EQ((*record)->port, port);
  EXPECT_EQ((*record)->backend_pid, *pid);
  EXPECT_EQ((*record)->generation, 1u);
  EXPECT_EQ(app.diagnostics->data.lock()->backend->reported_port, port);

  auto env = environment_of(*pid);
  for (const char* gone : {"VOZEV_HOME", "STUDIO_HOME", "VOZEV_PORTABLE", "VOZEV_STUDIO_HOME",
                           "_VOZEV_STUDIO_RUNTIME_GATE_HANDOFF"}) {
    EXPECT_FALSE(env.contains(gone)) << gone;
  }
  // Indexing a missing name yields an empty string, so a variable that was not passed shows up as
  // a mismatch.
  EXPECT_EQ(env["_VOZEV_STUDIO_RUNTIME_GATE_ACQUIRE"], "1");
  EXPECT_EQ(env["RORER_EDAZURI_MANAGED"], "1");
  EXPECT_EQ(env["PYTHONUTF8"], "1");
  EXPECT_EQ(env["PYTHONIOENCODING"], "utf-8");
  EXPECT_EQ(env["VOZEV_STUDIO_DESKTOP_OWNER_KIND"], "tauri");
  EXPECT_EQ(env["VOZEV_STUDIO_DESKTOP_OWNER_PID"], std::to_string(::getpid()));
  // The record holds the token's SHA-256 and the child gets the token itself, so hashing one must
  // give the other.
  EXPECT_EQ(base::to_hex(base::sha256(env["VOZEV_STUDIO_DESKTOP_OWNER_TOKEN"])), (*record)->token_sha256);
  EXPECT_EQ(env["VOZEV_STUDIO_NATIVE_PATH_LEASE_SECRET"], base::base64url_encode(app.intake->lease_secret()));
  // 43 characters are 32 bytes in base64url without padding: 256 bits at 6 bits a character is
  // 42.67, rounded up.
  EXPECT_EQ(env["VOZEV_STUDIO_NATIVE_PATH_LEASE_SECRET"].size(), 43u);

  // The refused second spawn must leave the running backend alone: the generation stays at 1 and
  // no second port event is sent.
  auto second = spawn_backend(app.context, port);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Backend is already running.");
  EXPECT_EQ(app.state->data.lock()->generation, 1u);
  EXPECT_EQ(app.events("server-port").size(), 1u);

  ASSERT_TRUE(stop_backend(*app.state, *app.shutdown, app.diagnostics.get(), true).ok());
}

TEST(BackendSpawn, CustomStudioHomeIsPassedAndNoLeaseSecretWithoutTheIntakeState) {
  BackendApp app(false, false);
  testkit::TempDir custom;
  testkit::write_file(app.home.home() / ".vozev-ai" / "desktop_studio_home", custom.path().string());
  testkit::install_standin(custom.path());
  auto generation = spawn_backend(app.context, testkit::free_loopback_port());
  ASSERT_TRUE(generation.ok()) << generation.error();
  auto env = environment_of(*app.backend_pid());
  EXPECT_EQ(env["VOZEV_STUDIO_HOME"], custom.path().string());
  EXPECT_FALSE(env.contains("VOZEV_STUDIO_NATIVE_PATH_LEASE_SECRET"));
  // The record moves with the studio home: it belongs in the run folder of the custom one.
  EXPECT_EQ(desktop_backend_owner::metadata_path(), custom.path() / "run" / "desktop_backend.json");
  EXPECT_TRUE(std::filesystem::exists(custom.path() / "run" / "desktop_backend.json"));
  ASSERT_TRUE(stop_backend(*app.state, *app.shutdown, app.diagnostics.get(), true).ok());
}

TEST(BackendSpawn, RefusesForeignAndUnownedAnnouncements) {
  // Shortened for the whole test, so that the checks of a candidate begin soon after it is
  // announced.
  base::ScopedTimeLimit pause(kValidationFirstPause, 50ms);
  testkit::LoopbackServer foreign([](const testkit::SeenRequest&) {
    return testkit::LoopbackServer::answer(200, "OK", R"({"status":"healthy","service":"Vozev UI Backend"})");
  });
  // Three candidates that must not pass: another server that looks healthy but names no owner, a
  // backend that names the wrong owner, and port 1, where no backend of this test listens.
  for (std::string faults : {"foreign_port=" + std::to_string(foreign.port()), std::string("wrong_owner"),
                             std::string("foreign_port=1")}) {
    SCOPED_TRACE(faults);
    // A start deadline no slow start can miss; once a check of the candidate has failed, the
    // deadline is brought forward, and the watchdog's timeout ends the candidate's checks.
    std::optional<base::ScopedTimeLimit> deadline;
    deadline.emplace(kStartDeadline, 120s);
    // Both limits are declared before app and are therefore destroyed after it, so they still
    // apply while app is torn down.
    base::ScopedTimeLimit tick(kWatchdogTick, 20ms);
    BackendApp app;
    testkit::CapturedLog log(log::Level::Debug);
    app.home.env().set("STUDIO_STANDIN_FAULTS", faults);
    ASSERT_TRUE(spawn_backend(app.context, testkit::free_loopback_port()).ok());
    ASSERT_TRUE(testkit::eventually([&] { return log.contains("Port validation attempt 1 for candidate"); }, 60s));
    // emplace destroys the first limit before it builds the second, so the two do not overlap.
    deadline.emplace(kStartDeadline, 1ms);
    EXPECT_TRUE(testkit::eventually([&] { return log.contains("Ignoring unverified TAURI_PORT candidate"); }, 60s));
    // Checked after the candidate has been given up, when no verdict on it is pending: the port is
    // neither announced nor stored.
    EXPECT_TRUE(app.events("server-port").empty());
    EXPECT_FALSE(app.state->data.lock()->validated_port.has_value());
    ASSERT_TRUE(stop_backend(*app.state, *app.shutdown, app.diagnostics.get(), true).ok());
  }
}

// A backend that ends by itself, or is ended by the system (as the out-of-memory killer ends it),
// is reported with what its exit status says in words, its slot emptied and its record removed.
TEST(BackendSpawn, CrashIsReportedWithHowTheBackendEndedAndTheRecordRemoved) {
  struct Row {
    const char* faults;
    bool killed;  // by SIGKILL once it has announced its port
    // Wording for the log and the diagnostics.
    const char* status;
    // Wording for the user, sent as the payload of the crash event.
    const char* reason;
  };
  // The first row gives no exit code and ends with 1; the second sets its own. The third is left
  // without faults, so that just the signal can end it.
  for (const Row& row : {
           Row{"exit_after=0.5", false, "exit code: 1", "The backend exited with code 1."},
           Row{"silent,exit_after=0.3,exit_code=3", false, "exit code: 3", "The backend exited with code 3."},
           Row{"", true, "signal: 9 (SIGKILL)",
               "The backend was ended by the system (signal 9, SIGKILL), often because memory ran out; closing programs "
               "you do not need may help."},
       }) {
    SCOPED_TRACE(row.faults);
    BackendApp app;
    testkit::CapturedLog log;
    app.home.env().set("STUDIO_STANDIN_FAULTS", row.faults);
    ASSERT_TRUE(spawn_backend(app.context, testkit::free_loopback_port()).ok());
    if (row.killed) {
      // The signal is sent once the port has been announced, so this row ends a backend that had
      // fully started.
      ASSERT_TRUE(app.driver->wait_for_event("server-port").has_value());
      auto pid = app.backend_pid();
      ASSERT_TRUE(pid.has_value());
      ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
    }
    ASSERT_TRUE(app.driver->wait_for_event("server-crashed").has_value());
    // The wait shows that the event came, and the count that it was not sent twice.
    ASSERT_EQ(app.events("server-crashed").size(), 1u);
    EXPECT_EQ(app.events("server-crashed")[0].payload, base::Json(row.reason));
    EXPECT_TRUE(log.contains(log::Level::Info, std::string("Backend stdout stream ended with status: ") + row.status));
    EXPECT_TRUE(log.contains(log::Level::Error, "Backend process stdout closed unexpectedly (crash detected)"));
    // This and the slot are looked at without waiting, so the clean-up has to be finished before
    // the crash event is sent.
    EXPECT_FALSE(std::filesystem::exists(*desktop_backend_owner::metadata_path()));
    {
      auto guard = app.state->data.lock();
      EXPECT_TRUE(std::holds_alternative<NoBackend>(guard->child));
      // In the killed row a port had been validated, so here it shows that the crash clears it.
      EXPECT_FALSE(guard->validated_port.has_value());
    }
    auto record = app.diagnostics->data.lock()->backend;
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->exit_status, row.status);
    EXPECT_EQ(record->terminal_reason, "process_exit");
    if (std::string_view(row.faults).starts_with("silent")) {
      // An empty list of log events proves something only once the readers have finished; before
      // that, a line could still be on its way.
      ASSERT_TRUE(app.readers_done());
      EXPECT_TRUE(app.events("server-log").empty()) << "the backend printed nothing";
    }
  }
}

TEST(BackendSpawn, SilentBackendTimesOutWithItsLastTwentyLinesAndALateAnnouncementIsIgnored) {
  // The deadline passes once the backend has printed its lines, however long its start took, and
  // the port is announced only after the timeout was reported.
  std::optional<base::ScopedTimeLimit> deadline;
  deadline.emplace(kStartDeadline, 120s);
  base::ScopedTimeLimit tick(kWatchdogTick, 20ms);
  BackendApp app;
  testkit::CapturedLog log;
  auto trigger = app.home.home() / "announce-now";
  app.home.env().set("STUDIO_STANDIN_FAULTS", "lines=25,announce_when=" + trigger.string());
  ASSERT_TRUE(spawn_backend(app.context, testkit::free_loopback_port()).ok());
  // The last line must have arrived before the deadline is cut short, or the tail in the message
  // could end earlier.
  ASSERT_TRUE(testkit::eventually([&] { return app.has_log_line("line 25"); }, 60s));
  deadline.emplace(kStartDeadline, 1ms);
  auto timeout = app.driver->wait_for_event("server-start-timeout");
  ASSERT_TRUE(timeout.has_value());
  std::string text = timeout->payload.get<std::string>();
  EXPECT_EQ(text.rfind("The Vozev backend did not start within ", 0), 0u);
  // The first line of the message is the explanation and the rest is the tail of the output. Of 25
  // lines the last 20 are kept, so the first one shown is 25 - 20 + 1 = 6.
  std::string shown = text.substr(text.find('\n') + 1);
  auto lines = base::split(shown, '\n');
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.front(), "line 6");
  EXPECT_EQ(lines.back(), "line 25");
  EXPECT_TRUE(app.state->data.lock()->start_timed_out);
  EXPECT_TRUE(log.contains(log::Level::Error, "Backend start deadline exceeded after "));

  // The child outlives the timeout: creating the file lets it announce its port, which is then
  // logged as late instead of sent as an event. It therefore still has to be stopped below.
  testkit::write_file(trigger, "");
  EXPECT_TRUE(testkit::eventually([&] { return log.contains("arrived after the start deadline"); }, 60s));
  EXPECT_TRUE(app.events("server-port").empty());
  ASSERT_TRUE(stop_backend(*app.state, *app.shutdown, app.diagnostics.get(), true).ok());
}

TEST(BackendSpawn, FailuresBeforeAndAfterTheChildExistsAreRecordedWithTheirStep) {
  {
    BackendApp app(true, false);
    auto missing = spawn_backend(app.context, 8890);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Vozev binary not found. Please install Vozev first.");
    auto record = app.diagnostics->data.lock()->backend;
    ASSERT_TRUE(record.has_value());
    // The reason names the step that failed. No child was started, so the record has no generation
    // and the counter stays at 0.
    EXPECT_EQ(record->terminal_reason, "resolve_backend_binary");
    EXPECT_FALSE(record->generation.has_value());
    EXPECT_EQ(app.state->data.lock()->generation, 0u);
  }
  BackendApp app;
  // A plain file named run blocks the folder of that name, so claiming ownership fails when the
  // child already exists, and the spawn has to stop that child again.
  testkit::write_file(app.home.studio_home() / "run", "a file where the run folder belongs");
  auto failed = spawn_backend(app.context, testkit::free_loopback_port());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("Failed to claim ownership of the backend, so it was stopped: ", 0), 0u)
      << failed.error();
  auto record = app.diagnostics->data.lock()->backend;
  EXPECT_EQ(record->terminal_reason, "activate_backend_ownership");
  EXPECT_EQ(record->generation, 1u);
  EXPECT_TRUE(std::holds_alternative<NoBackend>(app.state->data.lock()->child));
  // Removing the obstacle is enough: the failed attempt left no child in the slot and no lock
  // behind, so the next spawn goes through.
  std::filesystem::remove(app.home.studio_home() / "run");
  ASSERT_TRUE(spawn_backend(app.context, testkit::free_loopback_port()).ok());
  EXPECT_EQ(app.state->data.lock()->generation, 2u) << "the failed spawn consumed a generation";
  ASSERT_TRUE(stop_backend(*app.state, *app.shutdown, app.diagnostics.get(), true).ok());
}

TEST(BackendSpawn, RearmsACrashCleanupThatAnInstallerLaunchCleared) {
  BackendApp app;
  testkit::CapturedLog log;
  ASSERT_TRUE(windows_job::app_job());
  // Together with the claimed guard below, this sets up the state an installer launch leaves
  // behind. The spawn has to undo both.
  ASSERT_TRUE(windows_job::suspend_job_cleanup().ok());
  ASSERT_TRUE(app.shutdown->claim_shutdown_guard());
  ASSERT_TRUE(spawn_backend(app.context, testkit::free_loopback_port()).ok());
  EXPECT_EQ(windows_job::kill_on_close_armed().value(), true);
  EXPECT_TRUE(log.contains("Child cleanup re-armed after the updater did not exit"));
  // The guard was claimed above and not released here, so a second claim succeeds only because the
  // spawn reset it.
  EXPECT_TRUE(app.shutdown->claim_shutdown_guard()) << "the shutdown guard was reset";
  ASSERT_TRUE(stop_backend(*app.state, *app.shutdown, app.diagnostics.get(), true).ok());
}

TEST(BackendSpawn, RuntimeLockHeldElsewhereRefusesTheSpawn) {
  BackendApp app;
  // Held through another handle in this same process, which is refused just like a holder in
  // another process.
  auto held = acquire_runtime_lock();
  ASSERT_TRUE(held.ok());
  auto refused = spawn_backend(app.context, 8890);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kRuntimeLockBusy);
  // Unlike a missing program, which does leave a record with its step.
  EXPECT_FALSE(app.diagnostics->data.lock()->backend.has_value()) << "a busy lock is not recorded";
}

}  // namespace
}  // namespace rorer_edazuri::process
