#include <signal.h>

#include <gtest/gtest.h>

#include "app/backend/backend_stop.h"
#include "app/backend/desktop_backend_owner.h"
#include "app/backend/backend_client.h"
#include "app/backend/owned_backend_verification.h"
#include "app/backend/windows_job.h"
#include "backend/backend_fixture.h"
#include "support/capture_log.h"
#include "support/process_helpers.h"

namespace rorer_edazuri::process {
namespace {

using namespace std::chrono_literals;
using testkit::BackendApp;

// Waiting for the port event matters: without a validated port the stop has nowhere to send its
// HTTP request and would take the kill path instead. The helper returns void because the ASSERT
// macros leave a function with a plain return.
void spawn_and_validate(BackendApp& app) {
  ASSERT_TRUE(spawn_backend(app.context, testkit::free_loopback_port()).ok());
  ASSERT_TRUE(app.driver->wait_for_event("server-port").has_value());
}

TEST(BackendStop, OwnedValidatedBackendStopsOverHttp) {
  for (std::string faults : {"", "multi_login"}) {
    SCOPED_TRACE(faults);
    BackendApp app;
    testkit::CapturedLog log;
    app.home.env().set("STUDIO_STANDIN_FAULTS", faults);
    spawn_and_validate(app);
    // Read before the stop, since afterwards the state holds NoBackend and has no process id to
    // give.
    auto pid = *app.backend_pid();
    ASSERT_TRUE(stop_backend(*app.state, *app.shutdown, app.diagnostics.get(), false).ok());
    EXPECT_TRUE(log.contains(log::Level::Info, "Spawned backend exact-port HTTP shutdown requested on port "));
    EXPECT_TRUE(log.contains(log::Level::Info, "Backend exited with status: exit code: 0"));
    EXPECT_FALSE(log.contains("force killing"));
    EXPECT_FALSE(platform::pid_alive(static_cast<pid_t>(pid)));
    EXPECT_FALSE(std::filesystem::exists(*desktop_backend_owner::metadata_path()));
    EXPECT_TRUE(app.shutdown->load());
    {
      // The inner scope gives the state lock back before the diagnostics lock is taken and the
      // readers are waited for.
      auto guard = app.state->data.lock();
      EXPECT_TRUE(std::holds_alternative<NoBackend>(guard->child));
      EXPECT_TRUE(guard->intentional_stop);
    }
    auto record = app.diagnostics->data.lock()->backend;
    EXPECT_EQ(record->terminal_reason, "intentional_stop");
    EXPECT_TRUE(record->intentional_stop);
    // The output reader is what reports a crash, so the absence of the event proves something only
    // once the readers have finished.
    ASSERT_TRUE(app.readers_done());
    EXPECT_TRUE(app.events("server-crashed").empty()) << "a requested stop is no crash";
  }
}

TEST(BackendStop, BackendIgnoringTheBreakIsTreeKilledWithItsGrandchild) {
  base::ScopedTimeLimit wait(kBackendExitWait, 400ms);
  // As subreaper this process inherits the grandchild once its own parent is dead, instead of init
  // taking it.
  ASSERT_TRUE(platform::become_child_subreaper().ok());
  BackendApp app;
  testkit::CapturedLog log;
  app.home.env().set("STUDIO_STANDIN_FAULTS", "ignore_sigint,grandchild,no_port");
  // Spawned directly and not through spawn_and_validate, because with no_port the server-port
  // event would never come.
  ASSERT_TRUE(spawn_backend(app.context, testkit::free_loopback_port()).ok());
  pid_t pid = static_cast<pid_t>(*app.backend_pid());
  // Two members are the backend and its grandchild. Stopping earlier could catch the group with
  // one member and prove nothing about the tree.
  ASSERT_TRUE(testkit::eventually([&] { return platform::process_group_members(pid).size() == 2; }, 5s));
  // Kept from before the kill, because the group is empty afterwards and could no longer name the
  // processes to check.
  auto members = platform::process_group_members(pid);

  ASSERT_TRUE(stop_backend(*app.state, *app.shutdown, app.diagnostics.get(), true).ok());
  EXPECT_TRUE(log.contains(log::Level::Warn, "Backend did not exit gracefully, force killing process tree (pid "));
  EXPECT_TRUE(log.contains(log::Level::Info, "Backend process tree force stopped"));
  EXPECT_FALSE(log.contains("exact-port HTTP shutdown")) << "no validated port: no HTTP request";
  for (pid_t member : members) EXPECT_FALSE(platform::pid_alive(member)) << member;
  EXPECT_TRUE(platform::process_group_members(pid).empty());
  EXPECT_FALSE(std::filesystem::exists(*desktop_backend_owner::metadata_path()));
}

TEST(BackendStop, NothingToStopStillMarksTheStop) {
  BackendApp app(true, false);
  // An empty record gives the stop something to label although no backend was started.
  app.diagnostics->data.lock()->backend = diagnostics::BackendSessionRecord{};
  ASSERT_TRUE(stop_backend(*app.state, *app.shutdown, app.diagnostics.get(), false).ok());
  EXPECT_TRUE(app.shutdown->load());
  EXPECT_TRUE(app.state->data.lock()->intentional_stop);
  EXPECT_EQ(app.diagnostics->data.lock()->backend->terminal_reason, "intentional_stop");

  // A reason already recorded survives a later stop. The two watchdog verdicts also keep
  // intentional_stop false, so a backend declared dead is not relabelled as stopped on request;
  // with "other" the text stays but the flag becomes true.
  for (std::string reason : {"unresponsive_health_check", "missing_validated_port", "other"}) {
    diagnostics::BackendSessionRecord record;
    record.terminal_reason = reason;
    app.diagnostics->data.lock()->backend = record;
    ASSERT_TRUE(stop_backend(*app.state, *app.shutdown, app.diagnostics.get(), false).ok());
    auto after = app.diagnostics->data.lock()->backend;
    EXPECT_EQ(after->terminal_reason, reason);
    EXPECT_EQ(after->intentional_stop, reason == "other") << reason;
  }
}

TEST(BackendStop, AdoptedBackendIsOnlyAskedOverHttp) {
  BackendApp app;
  testkit::CapturedLog log;
  testkit::PreviousBackend previous = start_previous_backend(app, "multi_login");
  auto check = desktop_backend_owner::verify_owned_backend(previous.ownership, 2s, previous.port, true);
  // Checked first because std::get throws when the variant holds another alternative.
  ASSERT_TRUE(std::holds_alternative<desktop_backend_owner::Adoptable>(check));
  auto adopted = adopt_owned_backend(*app.state, std::get<desktop_backend_owner::Adoptable>(check).candidate);
  ASSERT_TRUE(adopted.ok());
  EXPECT_TRUE(adopted->newly_adopted);

  ASSERT_TRUE(stop_backend(*app.state, *app.shutdown, app.diagnostics.get(), true).ok());
  EXPECT_TRUE(log.contains("Stopping adopted desktop-owned backend on exact port " + std::to_string(previous.port)));
  EXPECT_TRUE(log.contains("Adopted backend exact-port HTTP shutdown requested on port "));
  // The previous backend is a child of the test itself, so its exit status can be collected here.
  // An ok result without a value would mean it was still running after 5 s.
  auto status = previous.child.wait_for(5s);
  ASSERT_TRUE(status.ok() && status->has_value());
  EXPECT_EQ((*status)->code, 0) << "it shut down by itself, not by a signal";
  EXPECT_TRUE(std::holds_alternative<NoBackend>(app.state->data.lock()->child));
  EXPECT_FALSE(std::filesystem::exists(previous.ownership.path));
}

TEST(BackendStop, AdoptedBackendThatRefusesIsLeftAloneAndTheFlagRestored) {
  BackendApp app;
  testkit::PreviousBackend previous = start_previous_backend(app, "");
  auto check = desktop_backend_owner::verify_owned_backend(previous.ownership, 2s, previous.port, false);
  ASSERT_TRUE(std::holds_alternative<desktop_backend_owner::Adoptable>(check));
  ASSERT_TRUE(adopt_owned_backend(*app.state, std::get<desktop_backend_owner::Adoptable>(check).candidate).ok());
  // Without the desktop secret the HTTP shutdown cannot sign in, and no other way is tried.
  std::filesystem::remove(app.home.studio_home() / "auth" / ".desktop_secret");
  // Starts from a known false, so the check after the refusal shows the value was restored.
  app.shutdown->store(false);
  auto refused = stop_backend(*app.state, *app.shutdown, app.diagnostics.get(), true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "Adopted backend did not stop via exact-port HTTP shutdown; refusing PID fallback without verified "
            "port-to-PID binding");
  EXPECT_FALSE(app.shutdown->load()) << "a failed stop puts the flag back";
  // The adoption is kept after a refusal, which is what lets the second stop below find the same
  // backend and try again.
  EXPECT_TRUE(std::holds_alternative<AdoptedBackend>(app.state->data.lock()->child));
  EXPECT_TRUE(platform::pid_alive(previous.child.pid()));
  EXPECT_TRUE(std::filesystem::exists(previous.ownership.path));

  // Once its port has gone, the adoption is forgotten and the stop succeeds.
  platform::kill_process_tree(previous.child.pid());
  // Reaps the killed process, so it is certainly gone, and its port with it, before the stop is
  // tried again.
  ASSERT_TRUE(previous.child.wait().ok());
  ASSERT_TRUE(stop_backend(*app.state, *app.shutdown, app.diagnostics.get(), true).ok());
  EXPECT_TRUE(std::holds_alternative<NoBackend>(app.state->data.lock()->child));
  EXPECT_TRUE(std::filesystem::exists(previous.ownership.path)) << "the record stays for a backend that vanished";
}

TEST(BackendStop, HundredStartStopCyclesLeaveNothingBehind) {
  base::ScopedTimeLimit wait(kBackendExitWait, 2s);
  BackendApp app;
  // Done before the first spawn, so that orphans of each cycle come to this process.
  ASSERT_TRUE(platform::become_child_subreaper().ok());
  // Watchdog threads notice the end of their backend at a tick, so a short one lets them finish
  // soon after each stop.
  base::ScopedTimeLimit tick(kWatchdogTick, 20ms);
  // One warm-up cycle, so lazily created pools and clients exist before counting.
  spawn_and_validate(app);
  ASSERT_TRUE(stop_backend(*app.state, *app.shutdown, app.diagnostics.get(), true).ok());
  // Reader and watchdog threads of a stopped backend end on their own, at their next tick: a count
  // taken before they have is too high to show a leak.
  ASSERT_TRUE(testkit::eventually(
      [] {
        return testkit::threads_named("backend-watchdog") == 0 && testkit::threads_named("backend-stdout") == 0 &&
               testkit::threads_named("backend-stderr") == 0;
      },
      60s));
  // Both baselines are taken after the warm-up has settled; counted earlier, its leftover threads
  // would raise the limit and hide a leak.
  std::size_t fds = platform::open_fd_count();
  std::size_t threads = platform::thread_count();
  std::vector<pid_t> pids;
  for (int cycle = 0; cycle < 100; ++cycle) {
    // The cycle does not wait for the port event, so a stop may arrive while the backend is still
    // starting.
    auto generation = spawn_backend(app.context, testkit::free_loopback_port());
    ASSERT_TRUE(generation.ok()) << generation.error();
    pids.push_back(static_cast<pid_t>(*app.backend_pid()));
    ASSERT_TRUE(stop_backend(*app.state, *app.shutdown, app.diagnostics.get(), true).ok());
  }
  // Polled, as threads end a little after the stop returns. At most the baseline is asked for, not
  // equality, because the count may also fall below it; one thread leaked per cycle would show as
  // 100 too many.
  EXPECT_TRUE(testkit::eventually([&] { return platform::thread_count() <= threads; }, 10s))
      << platform::thread_count() << " threads, " << threads << " before";
  EXPECT_TRUE(testkit::eventually([&] { return platform::open_fd_count() <= fds; }, 5s))
      << platform::open_fd_count() << " descriptors, " << fds << " before";
  for (pid_t pid : pids) EXPECT_FALSE(platform::pid_alive(pid)) << pid;
}

}  // namespace
}  // namespace rorer_edazuri::process
