/*
 * Checks the shared backend state: adopting a running backend, letting it go again, recording a
 * spawned child's port, and the gate through which output readers reach the application.
 * Generation and port say which backend a call means, and a call that means another one must
 * change nothing. The tests set and read the fields under state.data's lock, which the functions
 * under test take as well, so a guard has to be released before the next such call.
 */
#include "app/backend/backend_state.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "backend/backend_fixture.h"
#include "support/capture_log.h"
#include "support/process_helpers.h"
#include "support/temp_home.h"

namespace rorer_edazuri::process {
namespace {

// Only port and record file vary, so two candidates with the same port describe the same backend.
// The default path need not exist, as adoption does not read the file.
AdoptionCandidate candidate(std::uint16_t port, const std::filesystem::path& record = "/nonexistent/record.json") {
  AdoptionCandidate c;
  c.ownership.path = record;
  c.note = "native_path_leases_unsupported";
  c.identity = 4;
  c.pid = 4242;
  c.port = port;
  return c;
}

TEST(BackendState, AdoptionRaisesTheGenerationOnceAndAcceptsTheSameBackendAgain) {
  BackendProcess state;
  {
    // Leftovers of an earlier backend, which adoption must clear; the generation goes from 6 to 7.
    auto d = state.data.lock();
    d->recent_output = {"old"};
    d->intentional_stop = true;
    d->start_timed_out = true;
    d->generation = 6;
  }
  auto first = adopt_owned_backend(state, candidate(8890));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->generation, 7u);
  EXPECT_TRUE(first->newly_adopted);
  {
    auto d = state.data.lock();
    EXPECT_TRUE(d->recent_output.empty());
    EXPECT_FALSE(d->intentional_stop);
    EXPECT_FALSE(d->start_timed_out);
    EXPECT_EQ(d->validated_port, 8890);
  }
  // Adopting the same backend again succeeds but starts no new generation, so whoever holds
  // generation 7 stays valid.
  auto again = adopt_owned_backend(state, candidate(8890));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->generation, 7u);
  EXPECT_FALSE(again->newly_adopted);
  // Another port means another backend, which is refused while one is held; the snapshot below
  // still shows 8890.
  auto other = adopt_owned_backend(state, candidate(8891));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "Backend is already running.");

  auto snapshot = backend_state_snapshot(state);
  ASSERT_TRUE(snapshot.ok() && snapshot->has_value());
  EXPECT_TRUE((*snapshot)->adopted);
  EXPECT_EQ((*snapshot)->port, 8890);
}

TEST(BackendState, ClearingAnAdoptionNeedsItsGenerationAndPortAndKeepsTheRecordFile) {
  testkit::TempDir dir;
  auto record = dir.path() / "desktop_backend.json";
  testkit::write_file(record, "{}");
  BackendProcess state;
  ASSERT_TRUE(adopt_owned_backend(state, candidate(8890, record)).ok());
  testkit::CapturedLog log;
  // Adoption on a fresh state gave generation 1, so 0 is out of date. The next call has the right
  // generation but the wrong port. Both return without a log line.
  clear_adopted_backend(state, 0, std::nullopt, "old generation");
  clear_adopted_backend(state, 1, 8891, "other port");
  EXPECT_TRUE(log.records().empty());
  EXPECT_TRUE(std::holds_alternative<AdoptedBackend>(state.data.lock()->child));
  // Without a port only the generation is compared.
  clear_adopted_backend(state, 1, std::nullopt, "adopted port disappeared during stop");
  EXPECT_TRUE(log.contains(log::Level::Warn, "Clearing adopted backend state after adopted port disappeared during stop"));
  EXPECT_TRUE(std::holds_alternative<NoBackend>(state.data.lock()->child));
  // Clearing forgets the backend in memory only; the file goes when remove_owner_metadata is given
  // the child.
  EXPECT_TRUE(std::filesystem::exists(record));
  auto empty = backend_state_snapshot(state);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());

  BackendChild taken = AdoptedBackend{{record, {}}, 1, 2, 3};
  remove_owner_metadata(std::move(taken));
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST(BackendState, RecordedPortRewritesTheSpawnedChildsRecord) {
  testkit::TempDir dir;
  BackendProcess state;
  {
    auto d = state.data.lock();
    d->generation = 3;
    SpawnedBackend spawned;
    // The run folder does not exist yet, so finding the file later proves that the record was
    // written.
    spawned.ownership.path = dir.path() / "run" / "desktop_backend.json";
    // An old time stamp, so that the rewrite shows as a greater one.
    spawned.ownership.metadata.updated_at_ms = 1;
    spawned.generation = 3;
    d->child = std::move(spawned);
  }
  record_validated_port(state, 2, 9000);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "run" / "desktop_backend.json")) << "an old generation changes nothing";
  record_validated_port(state, 3, 9000);
  auto written = desktop_backend_owner::parse_metadata(dir.path() / "run" / "desktop_backend.json");
  ASSERT_TRUE(written.ok() && written->has_value());
  EXPECT_EQ((*written)->port, 9000);
  EXPECT_GT((*written)->updated_at_ms, 1u);
  auto d = state.data.lock();
  // The port has to agree in three places: the record file, validated_port and the spawned child.
  EXPECT_EQ(d->validated_port, 9000);
  EXPECT_EQ(std::get<SpawnedBackend>(d->child).port, 9000);
}

TEST(BackendState, PoisonedLockIsReportedByAdoptionAndSnapshot) {
  BackendProcess state;
  try {
    auto guard = state.data.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(backend_state_snapshot(state).error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(adopt_owned_backend(state, candidate(8890)).error(), "poisoned lock: another task failed inside");
  // The lock can still be taken after the failure; generation 0 shows that the refused adoption
  // changed nothing.
  EXPECT_EQ(state.data.lock()->generation, 0u);
}

// The backend's output readers may outlive the application: its way out waits for a delivery in
// flight, and nothing reaches it afterwards.
TEST(AppReach, TheWayOutWaitsForADeliveryInFlightAndRefusesEveryLaterOne) {
  testkit::BackendApp app;
  host::AppHandle* handle = &app.driver->app();
  AppReach& reach = app.state->app_reach;
  // These promises fix the order: entered says that the reader is inside the delivery, release
  // keeps it there until the test lets go.
  std::promise<void> entered;
  std::promise<void> release;
  std::thread reader([&] {
    reach.use(handle, [&](host::AppHandle& target) {
      entered.set_value();
      release.get_future().wait();
      target.emit("server-log", base::Json("a late line"));
    });
  });
  entered.get_future().wait();
  // Needs a thread of its own, since application_gone blocks until the delivery has ended; a
  // deferred call would not run before the wait.
  auto gone = std::async(std::launch::async, [&] { reach.application_gone(); });
  EXPECT_EQ(gone.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the way out returned while a delivery was still in flight";
  release.set_value();
  gone.wait();
  reader.join();
  EXPECT_TRUE(testkit::eventually([&] { return app.events("server-log").size() == 1; }));

  // After the way out, use returns false without running the callback, so the count stays at one.
  bool ran = reach.use(handle, [](host::AppHandle& target) { target.emit("server-log", base::Json("too late")); });
  EXPECT_FALSE(ran);
  EXPECT_EQ(app.events("server-log").size(), 1u);
}

}  // namespace
}  // namespace rorer_edazuri::process
