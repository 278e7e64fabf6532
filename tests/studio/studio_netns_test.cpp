// The studio's jobs and other backends on the usual ports, in a private network namespace.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/backend/backend_activity.h"
#include "app/backend/backend_client.h"
#include "app/backend/backend_stop.h"
#include "app/backend/process.h"
#include "app/commands/studio_job_commands.h"
#include "studio/install_fixture.h"
#include "support/netns.h"
#include "support/process_helpers.h"

namespace rorer_edazuri::testkit {
namespace {

using host::IpcAnswer;
using namespace std::chrono_literals;

TEST_F(StudioJobs, ABackendOfThisInstallElsewhereRefusesTheUpdateAndOursKeepsRunning) {
  std::string why;
  if (!enter_private_network_namespace(why)) GTEST_SKIP() << why;
  start();
  auto backend = app().try_state<BackendProcess>();
  auto shutdown = app().try_state<ShutdownFlag>();
  process::BackendContext context{&app(), backend, shutdown, diagnostics()};
  ASSERT_TRUE(process::spawn_backend(context, 8890).ok());
  ASSERT_TRUE(driver->wait_for_event("server-port").has_value());

  // The same install started from a terminal on 8891.
  platform::Command terminal(standin_python(studio()));
  terminal.arg("-c").arg("import sys; from vozev import app; sys.exit(app())").args(process::backend_arguments(8891));
  terminal.env_remove("VOZEV_STUDIO_DESKTOP_OWNER_TOKEN").env("VOZEV_STUDIO_HOME", studio().string());
  terminal.stdout_mode(platform::Stdio::Null).stderr_mode(platform::Stdio::Null).new_process_group();
  auto other = platform::spawn(terminal);
  ASSERT_TRUE(other.ok()) << other.error();
  ASSERT_TRUE(eventually([] { return backend_client::port_accepts_connections(8891); }, 20s));

  IpcAnswer refused = call("start_backend_update");
  EXPECT_EQ(refused.error,
            "A BRIX Bot server for this install is already running from a terminal on port 8891. Stop that server, or "
            "run `vozev studio update` from that terminal before using desktop repair/update.");
  EXPECT_TRUE(backend_client::port_accepts_connections(8890)) << "our own backend was left running";
  EXPECT_TRUE(*backend_activity::backend_is_held(*backend));
  EXPECT_TRUE(payloads("update-progress").empty());

  platform::kill_process_tree(other->pid());
  (void)other->wait();
  ASSERT_TRUE(process::stop_backend(*backend, *shutdown, nullptr, true).ok());
}

// A backend whose install cannot be told (it reports no install id) blocks a change of the install
// only while the studio folder records a live backend of this install for its port.
TEST_F(StudioJobs, ABackendOfNoKnownInstallBlocksTheUpdateOnlyWhenALiveBackendIsRecordedForItsPort) {
  std::string why;
  if (!enter_private_network_namespace(why)) GTEST_SKIP() << why;
  start();
  TempDir elsewhere;
  platform::Command unknown(standin_python(studio()));
  unknown.arg("-c").arg("import sys; from vozev import app; sys.exit(app())").args(process::backend_arguments(8893));
  unknown.env_remove("VOZEV_STUDIO_DESKTOP_OWNER_TOKEN").env("VOZEV_STUDIO_HOME", elsewhere.path().string());
  unknown.stdout_mode(platform::Stdio::Null).stderr_mode(platform::Stdio::Null).new_process_group();
  auto other = platform::spawn(unknown);
  ASSERT_TRUE(other.ok()) << other.error();
  ASSERT_TRUE(eventually([] { return backend_client::port_accepts_connections(8893); }, 20s));

  EXPECT_EQ(backend_activity::local_backend_blocks_mutation({}), std::nullopt) << "nothing is recorded for 8893";
  auto started = platform::process_start_time(other->pid());
  ASSERT_TRUE(started.has_value());
  write_file(studio() / fmt::format("studio-8893-{}.pid", other->pid()),
             fmt::format("{}\n{:.3f}\n", other->pid(), *started));
  IpcAnswer refused = call("start_backend_update");
  EXPECT_EQ(refused.error,
            "A BRIX Bot server is already running on port 8893, and this app cannot confirm which install it belongs "
            "to. Stop that server, then try again.");
  EXPECT_TRUE(payloads("update-progress").empty());

  platform::kill_process_tree(other->pid());
  (void)other->wait();
}

}  // namespace
}  // namespace rorer_edazuri::testkit
