// The installer's and the update's output readers are not joined once the job has stopped waiting
// for them, so they may still be delivering a line when the application goes. Its way out waits
// for a line in delivery and cuts the readers off: what they read afterwards is dropped instead of
// reaching an application that no longer exists (AddressSanitizer shows the difference).

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "studio/install_fixture.h"

namespace rorer_edazuri::testkit {
namespace {

using namespace std::chrono_literals;

TEST_F(StudioJobs, TheWayOutWaitsForEachReaderMidDeliveryAndCutsItOff) {
  // The job stops waiting for a held reader at once, so it ends while the reader still delivers.
  base::ScopedTimeLimit drain(studio::kDrainLimit, 200ms);
  struct Case {
    const char* reader;
    bool update;
    std::string installer_faults;
    std::string held_payload;
  };
  const std::vector<Case> cases = {
      {"installer stdout", false, "trickle=5", "trickle out 0"},
      {"installer stderr", false, "trickle=5", "trickle err 0"},
      {"update stdout", true, "", "[TAURI:STEP] Checking for studio updates"},
      {"update stderr", true, "", "update: using the offline package source"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reader);
    faults(c.installer_faults);
    start();
    const std::string event = c.update ? "update-progress" : "install-progress";
    auto entered = std::make_shared<std::promise<void>>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto holding = std::make_shared<std::atomic<bool>>(false);
    app().listen(event, [=, held = c.held_payload](const std::string&, const base::Json& payload) {
      if (payload != held || holding->exchange(true)) return;
      entered->set_value();
      released.wait();
    });
    // Whatever a reader holds of its job keeps the job's state: it goes with the last reader.
    std::weak_ptr<void> job_state = c.update ? std::weak_ptr<void>(update_state()) : std::weak_ptr<void>(install_state());

    auto answer = driver->invoke_async(c.update ? "start_backend_update" : "start_install");
    ASSERT_EQ(entered->get_future().wait_for(kJobWait), std::future_status::ready) << "the line never came";
    ASSERT_EQ(answer.wait_for(kJobWait), std::future_status::ready) << "the job waited for its held reader";

    auto gone = std::async(std::launch::async, [this] { driver.reset(); });
    EXPECT_EQ(gone.wait_for(300ms), std::future_status::timeout)
        << "the application went while a line was being delivered to it";
    release.set_value();
    gone.wait();
    EXPECT_TRUE(wait_for([&] { return job_state.expired(); })) << "a reader never ended";
  }
}

}  // namespace
}  // namespace rorer_edazuri::testkit
