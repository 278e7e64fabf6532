// Tests on the backend's fixed ports 8888-8908, each in a network namespace of its own.

#include <gtest/gtest.h>

#include "app/backend/backend_stop.h"
#include "app/backend/backend_client.h"
#include "app/backend/owned_backend_verification.h"
#include "backend/backend_fixture.h"
#include "support/capture_log.h"
#include "support/netns.h"
#include "support/process_helpers.h"

namespace rorer_edazuri::desktop_backend_owner {
namespace {

using namespace std::chrono_literals;

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave only the helper and the test would run on. Use it as the first statement of a test, since
// a socket stays in the network namespace it was created in.
#define ENTER_PRIVATE_NETWORK()                                          \
  do {                                                                   \
    std::string why;                                                     \
    if (!testkit::enter_private_network_namespace(why)) GTEST_SKIP() << why; \
  } while (false)

// Spawns the stand-in on `port`, waits for its validation and answers its ownership record.
DesktopBackendOwnership spawn_validated(testkit::BackendApp& app, std::uint16_t port) {
  // EXPECT is used because the ASSERT macros need a function that returns void. After a failure
  // the function goes on and may answer an empty record, so callers check requested_port before
  // they rely on it.
  EXPECT_TRUE(process::spawn_backend(app.context, port).ok());
  EXPECT_TRUE(app.driver->wait_for_event("server-port").has_value());
  auto guard = app.state->data.lock();
  auto* spawned = std::get_if<process::SpawnedBackend>(&guard->child);
  return spawned ? spawned->ownership : DesktopBackendOwnership{};
}

TEST(FixedPorts, ScanWithoutAPortFindsTheOwnedBackendAmongTheTwentyOnePorts) {
  ENTER_PRIVATE_NETWORK();
  testkit::BackendApp app;
  testkit::CapturedLog log;
  auto ownership = spawn_validated(app, 8890);
  ASSERT_EQ(ownership.metadata.requested_port, 8890);
  // With std::nullopt for the port, the check gets no hint and has to scan the whole range.
  auto check = verify_owned_backend(ownership, 2s, std::nullopt, false);
  ASSERT_TRUE(std::holds_alternative<Adoptable>(check));
  EXPECT_EQ(std::get<Adoptable>(check).candidate.port, 8890);
  // Tests both directions over 8888 to 8908: the 20 ports without the backend must each be logged
  // as skipped, and 8890 must not be.
  for (std::uint16_t port = kFirstBackendPort; port <= kLastBackendPort; ++port) {
    EXPECT_EQ(log.contains("Desktop-owned backend probe skipped port " + std::to_string(port) + " "), port != 8890)
        << port;
  }
  ASSERT_TRUE(process::stop_backend(*app.state, *app.shutdown, nullptr, true).ok());
}

TEST(FixedPorts, TwoOwnedBackendsAreAmbiguous) {
  ENTER_PRIVATE_NETWORK();
  testkit::BackendApp app;
  auto ownership = spawn_validated(app, 8888);
  ASSERT_EQ(ownership.metadata.requested_port, 8888);
  // A second stand-in with the same owner token: the same owner answering on two ports.
  platform::Command twin(testkit::standin_python(app.home.studio_home()));
  auto backend_pid = std::get<process::SpawnedBackend>(app.state->data.lock()->child).handle.pid();
  // The token is taken from the running child's environment, where entries have the form KEY=value
  // and are separated by NUL bytes. The fixed length of 64 characters ends the copy before the
  // separator.
  std::string all = testkit::read_file("/proc/" + std::to_string(backend_pid) + "/environ");
  std::string key = "VOZEV_STUDIO_DESKTOP_OWNER_TOKEN=";
  auto at = all.find(key);
  ASSERT_NE(at, std::string::npos);
  std::string token = all.substr(at + key.size(), 64);
  // Port 8908 is the last of the range and 8888 the first, so the scan has to cover both ends to
  // see the two backends.
  twin.arg("-c").arg("import sys; from vozev import app; sys.exit(app())").args(process::backend_arguments(8908));
  apply_owner_env(twin, token);
  twin.stdout_mode(platform::Stdio::Null).new_process_group();
  auto child = platform::spawn(twin);
  ASSERT_TRUE(child.ok());
  // Until the twin listens, a scan would find one owned backend only and the result would not be
  // ambiguous.
  ASSERT_TRUE(testkit::eventually([] { return backend_client::port_accepts_connections(8908); }, 10s));
  // With two matches the check picks neither: it answers NotFound, and only the reason tells this
  // from finding nothing.
  auto check = verify_owned_backend(ownership, 2s, std::nullopt, false);
  ASSERT_TRUE(std::holds_alternative<NotFound>(check));
  EXPECT_EQ(std::get<NotFound>(check).reason, "owned_backend_ambiguous");
  // The application does not know the twin, so stop_backend would leave it running; the test kills
  // and collects it itself.
  platform::kill_process_tree(child->pid());
  ASSERT_TRUE(child->wait().ok());
  ASSERT_TRUE(process::stop_backend(*app.state, *app.shutdown, nullptr, true).ok());
}

}  // namespace
}  // namespace rorer_edazuri::desktop_backend_owner
