// A new user's first install under a window manager (Openbox), as the user makes it: the real
// shell opens the set-up screen, Install is chosen with the keyboard, and once the studio runs the
// window has grown to the application's size. The whole window lies on the screen, centred for
// that size, read back from the X server; dragged elsewhere, closed to the tray and opened from
// it, the window is back where the user left it. The backend's fixed ports need a network
// namespace of the test's own, with the X server, the session bus and the shell started inside
// it.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "app/backend/backend_client.h"
#include "shell_gui/desktop_session.h"
#include "shell_gui/new_user.h"
#include "shell_gui/x_windows.h"
#include "support/process_helpers.h"

namespace rorer_edazuri::shellgui {
namespace {

using testkit::eventually;

// A real Python environment and a backend start on a loaded machine.
constexpr auto kInstallToRunning = std::chrono::minutes(5);
// The test server's screen; the application's size on it (four fifths of it, within the
// application's smallest size).
constexpr int kScreenWidth = 1280, kScreenHeight = 800;
constexpr int kAppWidth = 1024, kAppHeight = 640;

std::string shown(const Geometry& g) {
  return std::to_string(g.width) + "x" + std::to_string(g.height) + " at " + std::to_string(g.x) + "," +
         std::to_string(g.y);
}

TEST(FirstScreen, AfterTheFirstInstallTheWholeWindowLiesOnTheScreen) {
  if (auto why = first_run_unavailable(); !why.empty()) GTEST_SKIP() << why;
  NewUserHome home;
  DesktopSession session;
  ASSERT_TRUE(session.ready()) << "no private X server or session bus could be started";
  WindowManager manager;
  ASSERT_TRUE(manager.ready()) << "the window manager did not start";

  // Close keeps it running in the tray.
  testkit::write_file(home.config_dir() / "dev.pelmo.vozev" / "close-to-tray-v1", "true\n");
  ShellProcess shell({}, home.home() / "shell.out");
  unsigned long window = 0;
  ASSERT_TRUE(eventually(
      [&] {
        window = client_window(shell.pid());
        return (window != 0 && geometry(window).viewable && geometry(window).width == 760) || !shell.running();
      },
      kDeadline))
      << shell.output();
  ASSERT_TRUE(shell.running()) << shell.output();

  // The set-up screen's first button is Install. A press before the page has drawn the screen
  // reaches nothing: the press is made again until the install has begun.
  const auto studio = home.home() / ".brix-bot" / "studio";
  ASSERT_TRUE(eventually(
      [&] {
        if (!xdotool({"windowactivate", "--sync", std::to_string(window)}) || !xdotool({"key", "Tab", "Return"})) {
          return false;
        }
        return eventually([&] { return std::filesystem::exists(studio); }, std::chrono::seconds(10));
      },
      kDeadline))
      << "the install never started\n" << shell.output();

  Geometry now;
  // Running: the backend answers, and the window has its application size.
  ASSERT_TRUE(eventually(
      [&] {
        now = geometry(window);
        return (now.width == kAppWidth && now.height == kAppHeight && backend_client::port_accepts_connections(8888)) ||
               !shell.running();
      },
      kInstallToRunning))
      << "the window is " << shown(now) << "\n" << shell.output();
  // Where the manager leaves it once the front end is done with it.
  const Geometry centred{(kScreenWidth - kAppWidth) / 2, (kScreenHeight - kAppHeight) / 2, kAppWidth, kAppHeight, true};
  EXPECT_TRUE(eventually(
      [&] {
        now = geometry(window);
        return now.x == centred.x && now.y == centred.y;
      },
      kDeadline))
      << "the window is " << shown(now) << ", centred it is " << shown(centred);
  EXPECT_TRUE(now.x >= 0 && now.y >= 0 && now.x + now.width <= kScreenWidth && now.y + now.height <= kScreenHeight)
      << "the window runs off the screen: " << shown(now);


  // Dragged by its title bar, closed to the tray, and opened from the tray's menu: back where the
  // user left it.
  constexpr int kBarMiddle = 18, kCloseFromRight = 18;
  const int grab_x = now.x + 200, grab_y = now.y + kBarMiddle;
  ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(grab_x), std::to_string(grab_y)}) && xdotool({"mousedown", "1"}));
  for (int step = 1; step <= 40; ++step) {
    ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(grab_x - 2 * step), std::to_string(grab_y - step)}));
  }
  ASSERT_TRUE(xdotool({"mouseup", "1"}));
  Geometry left;
  ASSERT_TRUE(eventually(
      [&] {
        Geometry before = geometry(window);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        left = geometry(window);
        return left.x != centred.x && left.x == before.x && left.y == before.y;
      },
      kDeadline))
      << "the drag did not move the window";
  ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(left.x + left.width - kCloseFromRight),
                       std::to_string(left.y + kBarMiddle)}) &&
              xdotool({"click", "1"}));
  ASSERT_TRUE(eventually([&] { return !geometry(window).viewable; }, kDeadline)) << "Close did not hide the window";
  std::vector<TrayItem> items;
  auto open = [&] {
    items = tray_menu(session.bus_address(), shell.pid());
    return std::find_if(items.begin(), items.end(), [](const TrayItem& i) { return i.label == "Open BRIX Bot"; });
  };
  ASSERT_TRUE(eventually([&] { return open() != items.end(); }, kDeadline));
  ASSERT_TRUE(click_tray_item(session.bus_address(), shell.pid(), open()->id));
  Geometry back;
  EXPECT_TRUE(eventually(
      [&] {
        back = geometry(window);
        return back.viewable && back.x == left.x && back.y == left.y;
      },
      kDeadline))
      << "the window came back " << shown(back) << ", it was left " << shown(left);

  shell.signal(SIGINT);
  EXPECT_EQ(shell.wait_exit(), 0) << shell.output();
}

}  // namespace
}  // namespace rorer_edazuri::shellgui
