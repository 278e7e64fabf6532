// The backend's first port taken by a program that is not ours: a plain web server, or the studio
// backend of another user's install. The real shell and front end over a stand-in install start our
// backend on the next free port, sign the window in to it, and leave the other program alone. The
// test runs in a network namespace of its own, with the X server, the session bus and the shell
// started inside it.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/backend/backend_client.h"
#include "app/backend/process.h"
#include "platform/process.h"
#include "shell_gui/desktop_session.h"
#include "support/loopback_server.h"
#include "support/netns.h"
#include "support/process_helpers.h"
#include "support/studio_standin.h"
#include "support/temp_home.h"

namespace rorer_edazuri::shellgui {
namespace {

namespace fs = std::filesystem;
using testkit::eventually;

constexpr std::uint16_t kTakenPort = 8888;
constexpr std::uint16_t kNextPort = 8889;
// A start of the stand-in's interpreter, its port validation and the sign-in, on a loaded machine.
constexpr auto kStartDeadline = std::chrono::minutes(3);

// Starts the shell over a stand-in install while `taken` holds 8888, and checks that our backend
// runs and is signed in on 8889 while the other program still answers on 8888.
void starts_beside(const std::function<bool()>& other_still_answers) {
  StandinHome home;
  DesktopSession session;
  ASSERT_TRUE(session.ready()) << "no private X server or session bus could be started";

  ShellProcess shell({}, home.home() / "shell.out");
  const std::string signed_in = R"("path": "/api/auth/desktop-login", "status_code": 200)";
  auto recorded_port = [] {
    auto record = recorded_backend();
    return record ? record->port.value_or(0) : 0;
  };
  ASSERT_TRUE(eventually(
      [&] {
        return (recorded_port() == kNextPort &&
                backend_session_logs(home.studio_home()).find(signed_in) != std::string::npos) ||
               !shell.running();
      },
      kStartDeadline))
      << "recorded port " << recorded_port() << "\n"
      << shell.output() << "\n"
      << backend_session_logs(home.studio_home());
  EXPECT_TRUE(backend_client::port_accepts_connections(kNextPort));
  EXPECT_TRUE(other_still_answers()) << "the program on " << kTakenPort << " was disturbed";

  shell.signal(SIGINT);
  EXPECT_TRUE(shell.wait_exit().has_value()) << shell.output();
  EXPECT_TRUE(eventually([] { return !backend_client::port_accepts_connections(kNextPort); }, kDeadline))
      << "our backend outlived the shell";
}

TEST(ShellTakenPort, APlainWebServerOnTheFirstPortLeavesOurBackendTheNextOne) {
#ifndef BRIX_REAL_FRONTEND
  GTEST_SKIP() << "frontend/dist is not built: only the real front end picks the port";
#endif
  std::string why;
  if (!testkit::enter_private_network_namespace(why)) GTEST_SKIP() << why;
  testkit::LoopbackServer web([](const testkit::SeenRequest&) { return testkit::LoopbackServer::answer(200, "OK", "a notebook"); },
                              {kTakenPort, kTakenPort});
  ASSERT_EQ(web.port(), kTakenPort);
  starts_beside([&] { return testkit::accepts_connections("127.0.0.1:8888"); });
}

TEST(ShellTakenPort, TheBackendOfAnotherUsersInstallOnTheFirstPortLeavesOurBackendTheNextOne) {
#ifndef BRIX_REAL_FRONTEND
  GTEST_SKIP() << "frontend/dist is not built: only the real front end picks the port";
#endif
  std::string why;
  if (!testkit::enter_private_network_namespace(why)) GTEST_SKIP() << why;
  testkit::TempDir other_home;
  const fs::path other_studio = other_home.path() / ".vozev-ai" / "studio";
  testkit::install_standin(other_studio);
  platform::Command backend(testkit::standin_python(other_studio));
  backend.arg("-c").arg("import sys; from vozev import app; sys.exit(app())").args(process::backend_arguments(kTakenPort));
  backend.env_remove("VOZEV_STUDIO_DESKTOP_OWNER_TOKEN")
      .env("HOME", other_home.path().string())
      .env("VOZEV_STUDIO_HOME", other_studio.string());
  backend.stdout_mode(platform::Stdio::Null).stderr_mode(platform::Stdio::Null).new_process_group();
  auto other = platform::spawn(backend);
  ASSERT_TRUE(other.ok()) << other.error();
  ASSERT_TRUE(eventually([] { return backend_client::port_accepts_connections(kTakenPort); }, kDeadline));

  starts_beside([&] {
    auto health = backend_client::exchange(kTakenPort, "GET", "/api/health", {}, {}, backend_client::stop_path_limits());
    return health.ok() && health.answer->status == 200;
  });
  platform::kill_process_tree(other->pid());
  (void)other->wait();
}

}  // namespace
}  // namespace rorer_edazuri::shellgui
