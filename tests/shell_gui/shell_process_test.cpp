// The real shell, as a user meets it: started under an X server, its window shown by the front
// end, its tray menu read and clicked over the session bus as a tray host does, a second launch
// handing over to the first, and its exits. Every wait has a deadline; nothing sleeps for a fixed time.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <set>

#include "app/context/window_icon.h"
#include "base/fs.h"
#include "host/plugin_image.h"
#include "platform/desktop_integration.h"
#include "shell_gui/desktop_session.h"
#include "support/process_helpers.h"
#include "support/temp_home.h"

namespace rorer_edazuri::shellgui {
namespace {

using testkit::eventually;

class ShellProcessTest : public testing::Test {
 protected:
  ShellProcessTest() {
    std::filesystem::create_directories(home_.home() / "run");
    std::filesystem::permissions(home_.home() / "run", std::filesystem::perms::owner_all);
  }

  std::unique_ptr<ShellProcess> launch(std::vector<std::string> args, const std::string& name,
                                       bool whole_command_line = false) {
    return std::make_unique<ShellProcess>(std::move(args), home_.home() / (name + ".out"), whole_command_line);
  }

  // Quit from the tray, as the user does; the shell ends with 0.
  void quit(ShellProcess& shell) {
    auto items = visible_tray_items(shell);
    ASSERT_EQ(items.size(), 3u) << shell.output();
    ASSERT_TRUE(click_tray_item(session_.bus_address(), shell.pid(), items[2].id));
    EXPECT_EQ(shell.wait_exit(), 0) << shell.output();
  }

  void SetUp() override { ASSERT_TRUE(session_.ready()) << "no private X server or session bus could be started"; }

  bool window_viewable(const ShellProcess& shell) {
    auto window = main_x_window(shell.pid());
    return window && window->viewable;
  }

  // The tray's visible items, once the setup hook has created them.
  std::vector<TrayItem> visible_tray_items(ShellProcess& shell) {
    std::vector<TrayItem> visible;
    eventually([&] {
      visible.clear();
      for (auto& item : tray_menu(session_.bus_address(), shell.pid())) {
        if (item.visible) visible.push_back(item);
      }
      return visible.size() >= 3 || !shell.running();
    }, kDeadline);
    return visible;
  }

  std::string log_text() { return testkit::read_file(home_.studio_home() / "tauri.log"); }

  testkit::TempHome home_;
  DesktopSession session_;
};

TEST_F(ShellProcessTest, TheFrontEndShowsTheWindowAndQuitFromTheTrayEndsWithExitZero) {
#ifndef BRIX_REAL_FRONTEND
  GTEST_SKIP() << "frontend/dist is not built: the embedded test bundle never asks for the window";
#endif
  auto shell = launch({}, "first");
  // The window is created hidden; only the front end's layout shows it.
  ASSERT_TRUE(eventually([&] { return window_viewable(*shell) || !shell->running(); }, kDeadline));
  ASSERT_TRUE(window_viewable(*shell)) << shell->output();
  auto window = main_x_window(shell->pid());
  EXPECT_GE(window->width, 700);
  EXPECT_GE(window->height, 500);

  auto items = visible_tray_items(*shell);
  ASSERT_EQ(items.size(), 3u) << shell->output();
  EXPECT_EQ(items[0].label, "Open BRIX Bot");
  const std::set<std::string> server_texts = {"Start/Stop Server", "Start Server", "Stop Server", "Starting…"};
  EXPECT_TRUE(server_texts.count(items[1].label)) << items[1].label;
  EXPECT_EQ(items[2].label, "Quit");

  // Nothing is running that would ask for a confirmation: quit goes straight to the exit.
  ASSERT_TRUE(click_tray_item(session_.bus_address(), shell->pid(), items[2].id));
  EXPECT_EQ(shell->wait_exit(), 0) << shell->output();
  auto log = log_text();
  EXPECT_NE(log.substr(0, log.find('\n')).find("Vozev desktop app starting"), std::string::npos) << log;
  EXPECT_NE(log.find("Window system: GTK"), std::string::npos) << log;
}

TEST_F(ShellProcessTest, HiddenStartStaysHiddenUntilASecondLaunchHandsOverAndShowsIt) {
  auto first = launch({"--hidden"}, "first");
  // The tray exists once the setup hook ran; the window must still be hidden then.
  ASSERT_EQ(visible_tray_items(*first).size(), 3u) << first->output();
  EXPECT_FALSE(window_viewable(*first));

  auto second = launch({}, "second");
  EXPECT_EQ(second->wait_exit(), 0) << second->output();
  ASSERT_TRUE(eventually([&] { return window_viewable(*first) || !first->running(); }, kDeadline));
  ASSERT_TRUE(window_viewable(*first)) << first->output();
  EXPECT_TRUE(first->running());

  // Ctrl+C in a terminal ends the shell through its exit, not on the spot.
  first->signal(SIGINT);
  EXPECT_EQ(first->wait_exit(), 0) << first->output();
  EXPECT_NE(log_text().find("Received Interrupt; the app is shutting down"), std::string::npos) << log_text();
}

TEST_F(ShellProcessTest, WithoutADisplayItSaysSoAndExitsWithTheStartFailureCode) {
  home_.env().unset("DISPLAY");
  home_.env().unset("WAYLAND_DISPLAY");
  auto shell = launch({}, "no-display");
  EXPECT_EQ(shell->wait_exit(), 101);
  EXPECT_NE(shell->output().find("no display is available"), std::string::npos) << shell->output();
}

TEST_F(ShellProcessTest, TheHeadlessChoiceRunsWithoutAWindowUntilItIsTerminated) {
  home_.env().unset("DISPLAY");
  home_.env().set("BRIX_HOST_BACKEND", "headless");
  auto shell = launch({}, "headless");
  ASSERT_TRUE(eventually([&] { return log_text().find("Window system: headless") != std::string::npos; }, kDeadline))
      << shell->output();
  EXPECT_TRUE(shell->running());
  shell->signal(SIGTERM);
  EXPECT_EQ(shell->wait_exit(), 0) << shell->output();
}

TEST_F(ShellProcessTest, TheTrayAndTheWindowShowTheBundledIcon) {
  const auto bundled = context::rgba_image_of(context::load_window_icon(32).value());
  auto first = launch({"--hidden"}, "first");
  ASSERT_EQ(visible_tray_items(*first).size(), 3u) << first->output();

  // A tray host looks the icon up by name in the item's icon-theme folder.
  auto icon = tray_icon(session_.bus_address(), first->pid());
  ASSERT_TRUE(icon.has_value()) << "the tray item is not on the session bus";
  EXPECT_TRUE(icon->name.starts_with("dev.pelmo.vozev-tray")) << icon->name;
  auto png = base::read_file(std::filesystem::path(icon->theme_path) / (icon->name + ".png"));
  ASSERT_TRUE(png.ok()) << png.error();
  auto shown = host::decode_png(*png);
  ASSERT_TRUE(shown.ok()) << shown.error();
  EXPECT_EQ(*shown, bundled);

  // A second launch shows the window, whose icon the window manager reads from _NET_WM_ICON.
  auto second = launch({}, "second");
  EXPECT_EQ(second->wait_exit(), 0) << second->output();
  ASSERT_TRUE(eventually([&] { return window_viewable(*first) || !first->running(); }, kDeadline));
  auto window = main_x_window(first->pid());
  ASSERT_TRUE(window.has_value()) << first->output();
  auto icons = window_icons(window->id);
  ASSERT_FALSE(icons.empty()) << "the window offers no icon";
  EXPECT_EQ(icons.front().width, 32);
  EXPECT_EQ(icons.front().height, 32);
  EXPECT_EQ(icons.front().rgba, bundled.rgba);
  quit(*first);
}

TEST_F(ShellProcessTest, TheLoginStartEntryStartsTheShellHidden) {
  // Last set to on with no entry: the start restores the registration and its autostart entry.
  testkit::write_file(home_.config_dir() / "dev.pelmo.vozev" / "launch-at-login-v1", "true\n");
  auto first = launch({}, "first");
  const platform::LoginStartEntry entry("dev.pelmo.vozev");
  std::optional<platform::LaunchCommand> command;
  ASSERT_TRUE(eventually([&] {
    auto read = entry.read();
    if (read.ok() && read->has_value()) command = **read;
    return command.has_value() || !first->running();
  }, kDeadline)) << first->output();
  ASSERT_TRUE(command.has_value()) << first->output();
  EXPECT_EQ(command->program, std::filesystem::canonical(BRIX_BOT_EXE));
  EXPECT_EQ(command->args, (std::vector<std::string>{"--hidden"}));
  quit(*first);

  // Started as the session starts it at login: its tray comes up, its window stays hidden.
  std::vector<std::string> line = {command->program.string()};
  line.insert(line.end(), command->args.begin(), command->args.end());
  auto at_login = launch(line, "at-login", true);
  ASSERT_EQ(visible_tray_items(*at_login).size(), 3u) << at_login->output();
  EXPECT_FALSE(window_viewable(*at_login));
  quit(*at_login);
}

}  // namespace
}  // namespace rorer_edazuri::shellgui
