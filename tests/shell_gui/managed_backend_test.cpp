// The real shell with the real front end over a managed install of the studio stand-in in a
// temporary HOME: nobody clicks anything, yet the front end's preflight finds the install ready,
// starts the managed backend on its fixed port and signs in; quitting from the tray stops that
// backend. The test runs in a network namespace of its own (the backend's port is fixed), with the
// X server, the session bus and the shell started inside it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "app/backend/backend_client.h"
#include "app/backend/desktop_backend_owner.h"
#include "platform/process_table.h"
#include "shell_gui/desktop_session.h"
#include "support/netns.h"
#include "support/process_helpers.h"
#include "support/studio_standin.h"
#include "support/temp_home.h"

namespace rorer_edazuri::shellgui {
namespace {

namespace fs = std::filesystem;
using testkit::eventually;

constexpr std::uint16_t kManagedPort = 8888;
// A start of the stand-in's interpreter, its port validation and the front end's own retries
// while set-up's launch probes hold the managed environment, on a loaded machine.
constexpr auto kStartDeadline = std::chrono::minutes(3);

std::optional<std::uint32_t> recorded_backend_pid() {
  auto record = recorded_backend();
  if (!record) return std::nullopt;
  return record->backend_pid;
}

std::optional<TrayItem> server_item(const DesktopSession& session, pid_t pid) {
  auto items = tray_menu(session.bus_address(), pid);
  std::vector<TrayItem> visible;
  for (auto& item : items) {
    if (item.visible) visible.push_back(item);
  }
  if (visible.size() < 3) return std::nullopt;
  return visible[1];
}

TEST(ShellManagedBackend, AStandinInstallIsStartedAndSignedInByItselfAndItsBackendStopsAtQuit) {
#ifndef BRIX_REAL_FRONTEND
  GTEST_SKIP() << "frontend/dist is not built: only the real front end runs the preflight";
#endif
  std::string why;
  if (!testkit::enter_private_network_namespace(why)) GTEST_SKIP() << why;
  StandinHome home;
  DesktopSession session;
  ASSERT_TRUE(session.ready()) << "no private X server or session bus could be started";

  ShellProcess shell({}, home.home() / "shell.out");
  // The tray mirrors the front end's status: "Stop Server" once it is running.
  std::optional<TrayItem> item;
  ASSERT_TRUE(eventually(
      [&] {
        item = server_item(session, shell.pid());
        return (item && item->label == "Stop Server") || !shell.running();
      },
      kStartDeadline))
      << (item ? item->label : "no tray") << "\n"
      << shell.output();
  ASSERT_EQ(item->label, "Stop Server") << shell.output();
  EXPECT_TRUE(backend_client::port_accepts_connections(kManagedPort));
  auto backend_pid = recorded_backend_pid();
  ASSERT_TRUE(backend_pid.has_value()) << "the started backend has its ownership record";
  EXPECT_TRUE(platform::pid_alive(static_cast<platform::ProcessId>(*backend_pid)));

  // Sign-in follows the start: the backend took the desktop secret the shell provisioned.
  const std::string signed_in = R"("path": "/api/auth/desktop-login", "status_code": 200)";
  EXPECT_TRUE(eventually([&] { return backend_session_logs(home.studio_home()).find(signed_in) != std::string::npos; },
                         kDeadline))
      << backend_session_logs(home.studio_home());

  // Quit from the tray: nothing asks for a confirmation, the backend is stopped before the exit.
  auto items = tray_menu(session.bus_address(), shell.pid());
  auto quit = std::find_if(items.begin(), items.end(), [](const TrayItem& i) { return i.label == "Quit"; });
  ASSERT_NE(quit, items.end());
  ASSERT_TRUE(click_tray_item(session.bus_address(), shell.pid(), quit->id));
  EXPECT_EQ(shell.wait_exit(), 0) << shell.output();
  EXPECT_FALSE(platform::pid_alive(static_cast<platform::ProcessId>(*backend_pid))) << "the backend outlived the shell";
  EXPECT_FALSE(backend_client::port_accepts_connections(kManagedPort));
  EXPECT_FALSE(recorded_backend_pid().has_value()) << "its ownership record is removed with it";
}

}  // namespace
}  // namespace rorer_edazuri::shellgui
