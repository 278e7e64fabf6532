// The backend-control commands through the application's command door, against the real
// stand-in, small loopback servers and a listener that never answers.

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "app/backend/backend_stop.h"
#include "app/backend/backend_watchdog.h"
#include "app/commands/backend_commands.h"
#include "backend/backend_fixture.h"
#include "base/unique_fd.h"
#include "host/headless/headless_backend.h"
#include "support/capture_log.h"
#include "support/loopback_server.h"
#include "support/process_helpers.h"

namespace rorer_edazuri::backend_commands {
namespace {

using namespace std::chrono_literals;
using base::ScopedTimeLimit;
using testkit::BackendApp;

base::Json with_path(const std::string& path) { return base::Json{{"path", path}}; }
// This is the shape call() gives a refused command, so an expected error is written as its text
// alone.
base::Json failed(const std::string& error) { return base::Json{{"error", error}}; }

// Runs one command and folds both outcomes into one JSON value: the command's own value on
// success, an object with the single key "error" on failure. One EXPECT_EQ can then check either
// outcome, and a command that has nothing to report compares equal to base::Json(nullptr).
base::Json call(BackendApp& app, const std::string& name, base::Json args = base::Json::object()) {
  auto answer = app.driver->invoke(name, std::move(args));
  if (answer.kind == host::IpcAnswer::Kind::error) return failed(answer.error);
  return answer.value;
}
base::Json on_port(std::uint16_t port) { return base::Json{{"port", port}}; }

// A socket that listens but never takes a connection: the connect succeeds, nothing answers.
struct SilentListener {
  SilentListener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The zeroed address leaves sin_port at 0, which makes bind choose a free port; getsockname
    // below reads back the one chosen.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd.get(), 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  // Owns the socket, so the port keeps completing connects for as long as this struct lives.
  // Closing it would turn the time-out cases into refusals.
  base::UniqueFd fd;
  std::uint16_t port = 0;
};

void spawn_validated(BackendApp& app, const std::string& faults = "") {
  app.home.env().set("STUDIO_STANDIN_FAULTS", faults);
  ASSERT_EQ(call(app, "start_server", on_port(testkit::free_loopback_port())), base::Json(nullptr));
  ASSERT_TRUE(testkit::eventually([&] { return app.state->data.lock()->validated_port.has_value(); }, 60s));
}

TEST(BackendControlCommands, HealthAndPresenceByWhatAnswersAndWhatTheApplicationHolds) {
  // Requests to the silent listener end only by running into this limit, so it is cut to one
  // second to keep those rows short.
  ScopedTimeLimit limit(kHealthCheckLimit, 1s);
  BackendApp app;
  testkit::CapturedLog log;
  spawn_validated(app);
  // Kept aside because the loop below overwrites validated_port; the stop at the end needs the
  // real one again.
  const std::uint16_t own_port = *app.state->data.lock()->validated_port;

  // Liveness is answered with 404 and every other path with a healthy document, so a healthy
  // result here proves that the check went on to a second path.
  testkit::LoopbackServer healthy([](const testkit::SeenRequest& request) {
    if (request.target == "/api/liveness") return testkit::LoopbackServer::answer(404, "Not Found", "{}");
    return testkit::LoopbackServer::answer(200, "OK", R"({"status":"healthy","service":"Vozev UI Backend"})");
  });
  testkit::LoopbackServer unavailable(
      [](const testkit::SeenRequest&) { return testkit::LoopbackServer::answer(503, "Unavailable", "{}"); });
  SilentListener silent;
  const std::uint16_t refused = testkit::free_loopback_port();

  // How the port recorded for the held child relates to the port a row asks about.
  enum class Held { none, this_port, other_port };
  struct Case {
    const char* name;
    std::uint16_t port;
    Held held;
    bool health;
    bool present;
  };
  // Health depends on the answer alone. Presence is also true for a 503 or a time-out, but only if
  // the held child is recorded on the asked port: silent.port with this_port gives health false
  // and present true, with other_port both are false. A refusal means absent even when the held
  // child is recorded there.
  const std::vector<Case> cases = {
      {"healthy after a liveness 404, nothing held", healthy.port(), Held::none, true, true},
      {"503, the held child on that port", unavailable.port(), Held::this_port, false, true},
      {"503, nothing held", unavailable.port(), Held::none, false, false},
      {"503, the held child on another port", unavailable.port(), Held::other_port, false, false},
      {"time-out, the held child on that port", silent.port, Held::this_port, false, true},
      {"time-out, the held child on another port", silent.port, Held::other_port, false, false},
      {"refused, the held child on that port", refused, Held::this_port, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The held child stays the running stand-in; only the port it is known by changes.
      auto guard = app.state->data.lock();
      if (c.held == Held::none) {
        guard->validated_port.reset();
      } else {
        guard->validated_port = c.held == Held::this_port ? c.port : own_port;
      }
    }
    // The guard's block has ended by now, which leaves the lock free for the commands to read the
    // state just set.
    EXPECT_EQ(call(app, "check_health", on_port(c.port)), base::Json(c.health));
    EXPECT_EQ(call(app, "check_backend_present", on_port(c.port)), base::Json(c.present));
  }
  // The two commands log a failed request with different texts, each naming the port: here a
  // refusal seen by the health check and a time-out seen by the presence check.
  EXPECT_TRUE(log.contains(log::Level::Info, "Health check on port " + std::to_string(refused) + " failed: "));
  EXPECT_TRUE(log.contains(log::Level::Info, "Backend presence check on port " + std::to_string(silent.port) +
                                                 " failed: "));
  // The last row left the refused port recorded. The real one goes back before the stop, which
  // uses the validated port to ask the backend over HTTP to shut down.
  app.state->data.lock()->validated_port = own_port;
  EXPECT_EQ(call(app, "check_health", on_port(own_port)), base::Json(true));
  EXPECT_EQ(call(app, "stop_server"), base::Json(nullptr));
}

TEST(BackendControlCommands, GoneOnlyWhenThePortRefusesAndTheHeldProcessHasEnded) {
  BackendApp app;
  // Port 0 cannot be probed, so it never counts as proof that a backend is gone, even with nothing
  // held.
  EXPECT_EQ(call(app, "check_backend_is_gone", on_port(0)), base::Json(false));
  EXPECT_EQ(call(app, "check_backend_is_gone", on_port(testkit::free_loopback_port())), base::Json(true));
  testkit::LoopbackServer listening(
      [](const testkit::SeenRequest&) { return testkit::LoopbackServer::answer(200, "OK", "{}"); });
  EXPECT_EQ(call(app, "check_backend_is_gone", on_port(listening.port())), base::Json(false));

  // A spawned child that has not validated its port yet may be on any port.
  app.home.env().set("STUDIO_STANDIN_FAULTS", "no_port");
  ASSERT_EQ(call(app, "start_server", on_port(testkit::free_loopback_port())), base::Json(nullptr));
  // This port refuses just like the free one asked about above, yet the answer is now false: the
  // held child has no validated port, so a refusal on one port says nothing about it.
  EXPECT_EQ(call(app, "check_backend_is_gone", on_port(testkit::free_loopback_port())), base::Json(false));
  // Copied now because the application drops the id once the child has ended, and the adoption
  // below needs the id of an ended process.
  auto pid = app.backend_pid();
  ASSERT_TRUE(pid.has_value());
  platform::kill_process_tree(static_cast<platform::ProcessId>(*pid));
  // The kill does not update the application's state at once. The next check needs the child to be
  // released, so wait until its process id is no longer held.
  ASSERT_TRUE(testkit::eventually([&] { return !app.backend_pid().has_value(); }, 60s));
  EXPECT_EQ(call(app, "check_backend_is_gone", on_port(testkit::free_loopback_port())), base::Json(true));

  // An adopted backend whose process id is gone and whose port refuses.
  process::AdoptionCandidate candidate;
  // No file is ever created at this path; adoption goes by the candidate's fields here and
  // succeeds without a record on disk.
  candidate.ownership.path = app.home.home() / "no-record.json";
  candidate.port = testkit::free_loopback_port();
  candidate.pid = static_cast<std::uint32_t>(*pid);
  ASSERT_TRUE(process::adopt_owned_backend(*app.state, candidate).ok());
  EXPECT_EQ(call(app, "check_backend_is_gone", on_port(candidate.port)), base::Json(true));
  EXPECT_EQ(call(app, "native_path_leases_usable"), base::Json(false)) << "an adopted backend has no lease secret";
}

TEST(BackendControlCommands, StartStopAndTheOneWatchdogOfAStart) {
  // The watchdog notices the stop at its next tick.
  ScopedTimeLimit tick(backend_watchdog::kTick, 200ms);
  BackendApp app;
  testkit::CapturedLog log;
  EXPECT_EQ(call(app, "native_path_leases_usable"), base::Json(false));
  EXPECT_EQ(call(app, "get_server_logs"), base::Json::array());
  EXPECT_EQ(call(app, "stop_server"), base::Json(nullptr)) << "nothing held is a stopped backend";

  app.home.env().set("STUDIO_STANDIN_FAULTS", "lines=1005");
  std::uint16_t port = testkit::free_loopback_port();
  ASSERT_EQ(call(app, "start_managed_server", on_port(port)), base::Json(nullptr));
  EXPECT_TRUE(log.contains(log::Level::Info, "start_managed_server command called with port " + std::to_string(port)));
  EXPECT_TRUE(log.contains(log::Level::Info, "start_managed_server spawned generation=1 in "));
  EXPECT_EQ(app.watchdogs->running(), 1u);
  // The same port is asked for again, but the refusal comes from the child already held. The call
  // is still logged before it fails, and the watchdog count stays at one.
  EXPECT_EQ(call(app, "start_server", on_port(port)), failed("Backend is already running."));
  EXPECT_TRUE(log.contains(log::Level::Info, "start_server command called with port "));
  EXPECT_EQ(app.watchdogs->running(), 1u) << "a failed start starts no watchdog";
  EXPECT_EQ(call(app, "native_path_leases_usable"), base::Json(true));

  ASSERT_TRUE(testkit::eventually([&] { return app.state->data.lock()->validated_port.has_value(); }, 60s));
  auto logs = call(app, "get_server_logs");
  // The 1005 numbered lines and the start-up line make at least 1006, so at least six must have
  // been dropped to end at exactly 1000.
  ASSERT_EQ(logs.size(), 1000u);
  // The oldest lines went first: what is left starts after the first of the 1005 numbered ones
  // and the start-up line, and runs in the order printed.
  std::vector<std::string> numbered;
  for (const auto& line : logs) {
    if (line.get<std::string>().starts_with("line ")) numbered.push_back(line.get<std::string>());
  }
  ASSERT_FALSE(numbered.empty());
  EXPECT_NE(numbered.front(), "line 1");
  EXPECT_EQ(numbered.back(), "line 1005");

  EXPECT_EQ(call(app, "stop_server"), base::Json(nullptr));
  // A finished stop leaves three traces: no child in the state, the shutdown flag raised, and a
  // terminal reason that tells this end from a crash.
  EXPECT_TRUE(std::holds_alternative<process::NoBackend>(app.state->data.lock()->child));
  EXPECT_TRUE(app.shutdown->load());
  EXPECT_EQ(app.diagnostics->data.lock()->backend->terminal_reason, std::optional<std::string>("intentional_stop"));
  EXPECT_TRUE(testkit::eventually([&] { return app.watchdogs->running() == 0; }, 60s))
      << "the stopped backend's watchdog ends at its next tick";
}

TEST(BackendControlCommands, FoldersOpenOnlyWhenTheyExistAndByTheirAbsolutePath) {
  BackendApp app;
  auto& opener = app.driver->backend().recorded_opener();
  testkit::TempDir models;
  testkit::write_file(models.path() / "weights.bin", "w");
  std::filesystem::create_directory(models.path() / "real");
  // The link gives one directory two paths, which shows below that the opener receives the
  // resolved target and not the path that was asked for.
  std::filesystem::create_directory_symlink(models.path() / "real", models.path() / "link");

  const std::string file = (models.path() / "weights.bin").string();
  const std::string missing = (models.path() / "missing").string();
  // The file exists but is no directory, and it gets the same message as a path that is missing
  // altogether.
  EXPECT_EQ(call(app, "open_models_dir", with_path(file)), failed("Directory does not exist: " + file));
  EXPECT_EQ(call(app, "open_models_dir", with_path(missing)),
            failed("Directory does not exist: " + missing));
  EXPECT_FALSE(std::filesystem::exists(missing)) << "nothing is created";
  EXPECT_EQ(call(app, "open_models_dir", with_path("models")),
            failed("Directory path must be absolute: models"));
  // A name with leading dashes could be taken for an option by the program that opens folders;
  // demanding an absolute path keeps it from getting that far.
  EXPECT_EQ(call(app, "open_models_dir", with_path("--help")),
            failed("Directory path must be absolute: --help"));
  // The four refusals above must have ended before the opener was called, not merely reported an
  // error afterwards.
  EXPECT_TRUE(opener.requests().empty());
  EXPECT_EQ(call(app, "open_models_dir", with_path((models.path() / "link").string())), base::Json(nullptr));

  std::filesystem::path logs = app.home.studio_home() / "logs";
  // A new home has no logs folder, and the command reports that instead of creating one. It
  // succeeds once the test has made the folder.
  EXPECT_EQ(call(app, "open_logs_dir"), failed("Directory does not exist: " + logs.string()));
  std::filesystem::create_directories(logs);
  EXPECT_EQ(call(app, "open_logs_dir"), base::Json(nullptr));
  // Exactly two requests, in call order. The expected paths go through canonical() because the
  // temporary directory may itself lie behind a symbolic link.
  EXPECT_EQ(opener.requests(), (std::vector<std::string>{
                                   "path " + std::filesystem::canonical(models.path() / "real").string(),
                                   "path " + std::filesystem::canonical(logs).string()}));
}

}  // namespace
}  // namespace rorer_edazuri::backend_commands
