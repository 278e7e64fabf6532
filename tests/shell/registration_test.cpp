// What the real registration gives pages on the headless back end: every granted framework
// command reaches a handler, the page scripts in their order, the bundled icons, the window's
// minimise and restore followed by the visibility record, and commands that wait kept off the
// runtime's threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "app/backend/backend_state.h"
#include "app/browser/browser_views.h"
#include "app/context/permissions.h"
#include "app/context/window_icon.h"
#include "app/main/page_guard.h"
#include "host/plugin_scripts.h"
#include "shell_test_support.h"
#include "support/process_helpers.h"
#include "support/temp_home.h"

namespace rorer_edazuri {
namespace {

using base::Json;
using host::IpcAnswer;

bool not_found(const IpcAnswer& answer, const std::string& name) {
  return answer.kind == IpcAnswer::Kind::error && answer.error == "Command " + name + " not found";
}

TEST(Registration, EveryGrantedCommandReachesAHandler) {
  testkit::TempHome home;
  const auto granted = context::main_webview_permissions().allowed;
  ASSERT_EQ(granted.size(), 126u);
  // These end the run; each is tried in a run of its own below.
  const std::set<std::string> ending = {"plugin:process|exit", "plugin:process|restart"};

  {
    auto driver = testkit::start_shell();
    // Closing the window from a page hides it instead of starting the quit flow.
    ASSERT_EQ(driver->invoke("set_close_to_tray", Json{{"enabled", true}}).value, true);
    std::vector<std::string> unreachable;
    for (const auto& [name, entries] : granted) {
      if (ending.count(name)) continue;
      // Empty arguments: most commands refuse them, which is an answer of their own.
      auto answer = driver->invoke(name, Json::object());
      if (not_found(answer, name) || answer.error.ends_with("no answer within the time limit")) {
        unreachable.push_back(name);
      }
    }
    EXPECT_TRUE(unreachable.empty()) << testing::PrintToString(unreachable);
  }
  // One run at a time: a second one in this process would hand over to the first and end it.
  {
    auto exiting = testkit::start_shell();
    EXPECT_EQ(exiting->invoke("plugin:process|exit", Json{{"code", 3}}).kind, IpcAnswer::Kind::json);
    EXPECT_EQ(exiting->wait_for_exit(), 3);
  }
  auto restarting = testkit::start_shell();
  EXPECT_EQ(restarting->invoke("plugin:process|restart").kind, IpcAnswer::Kind::json);
  ASSERT_TRUE(restarting->wait_for_exit().has_value());
  EXPECT_TRUE(restarting->app().restart_requested());
}

TEST(RegistrationDeathTest, ASecondShellInOneTestProcessFailsLoudly) {
  // Ending with code 0 partway through would have counted the whole test binary as passed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::TempHome home;
  EXPECT_DEATH(
      {
        auto first = testkit::start_shell();
        auto second = testkit::start_shell();
      },
      "A second shell started in this test process while another one runs");
}

TEST(Registration, PluginsInTheirOrderWithTheWindowStateLast) {
  testkit::TempHome home;
  auto driver = testkit::start_shell();
  std::vector<std::string> names;
  for (const auto& plugin : driver->app().plugins()) names.push_back(plugin.name);
  const std::vector<std::string> ordered = {"single-instance", "vozev-webview-cache", "vozev-page-guard", "deep-link",
                                            "autostart",       "process",             "opener",           "notification",
                                            "dialog",          "updater",             "clipboard-manager"};
  auto at = names.begin();
  for (const auto& name : ordered) {
    at = std::find(at, names.end(), name);
    ASSERT_NE(at, names.end()) << name << " is missing or out of order in " << testing::PrintToString(names);
  }
  EXPECT_EQ(names.back(), "window-state");
}

TEST(Registration, PageScriptsFollowThePageGuardInOrder) {
  testkit::TempHome home;
  auto driver = testkit::start_shell();
  const auto& scripts = driver->backend().webview("main")->config().init_scripts;
  auto index_of = [&](std::string_view script) {
    auto it = std::find(scripts.begin(), scripts.end(), host::UserScript{std::string(script), {}});
    return it == scripts.end() ? -1 : static_cast<int>(it - scripts.begin());
  };
  std::vector<int> order = {index_of(main::page_guard_script()), index_of(host::opener_page_script()),
                            index_of(host::notification_page_script()), index_of(host::dialog_page_script())};
  for (auto name : context::kGlobalApiScripts) order.push_back(index_of(*host::global_api_script(name)));
  ASSERT_EQ(order.size(), 14u);
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_GE(order[i], 0) << "script " << i << " is not installed";
    if (i > 0) {
      EXPECT_GT(order[i], order[i - 1]) << "script " << i << " comes too early";
    }
  }
}

TEST(Registration, TheWindowAndTheTrayCarryTheBundledIcon) {
  testkit::TempHome home;
  auto driver = testkit::start_shell();
  auto bundled = context::load_window_icon(32);
  ASSERT_TRUE(bundled.has_value());
  const auto expected = context::rgba_image_of(*bundled);
  EXPECT_EQ(expected.width, 32u);
  EXPECT_EQ(driver->backend().window("main")->icon(), expected);
  EXPECT_EQ(driver->backend().tray()->icon(), expected);
}

TEST(Registration, MinimiseAndRestoreReachTheVisibilityRecord) {
  testkit::TempHome home;
  auto driver = testkit::start_shell();
  auto& views = driver->app().state<BrowserViews>();
  ASSERT_EQ(driver->invoke("reveal_main_window").kind, IpcAnswer::Kind::json);
  ASSERT_TRUE(views.snapshot().main_window_visible);

  // The page minimises the window; nothing but the window's own event tells the record.
  ASSERT_EQ(driver->invoke("plugin:window|minimize", Json{{"label", "main"}}).kind, IpcAnswer::Kind::json);
  EXPECT_TRUE(testkit::eventually([&] { return !views.snapshot().main_window_visible; }));
  ASSERT_EQ(driver->invoke("plugin:window|unminimize", Json{{"label", "main"}}).kind, IpcAnswer::Kind::json);
  EXPECT_TRUE(testkit::eventually([&] { return views.snapshot().main_window_visible; }));
}

TEST(Registration, SignInCallsHeldAtTheirLockLeaveTheRuntimeFree) {
  testkit::TempHome home;
  auto driver = testkit::start_shell();
  // Released, each held call finds the user signed out and answers at once.
  ASSERT_EQ(driver->invoke("desktop_mark_signed_out").kind, IpcAnswer::Kind::json);

  std::vector<std::future<IpcAnswer>> held;
  {
    auto lock = driver->app().state<BackendProcess>().auth_lock.acquire();
    ASSERT_TRUE(lock.ok());
    for (int i = 0; i < 8; ++i) held.push_back(driver->invoke_async("desktop_auth"));
    // A quick asynchronous command is answered while all eight wait.
    auto quick = driver->invoke_async("check_backend_present", Json{{"port", 0}});
    ASSERT_EQ(quick.wait_for(std::chrono::seconds(15)), std::future_status::ready)
        << "the quick command waited behind the sign-in calls";
    auto answer = quick.get();
    EXPECT_EQ(answer.error, "");
    EXPECT_EQ(answer.value, false) << "nothing answers on port 0";
    for (auto& call : held) EXPECT_NE(call.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  }
  for (auto& call : held) {
    auto answer = call.get();
    ASSERT_EQ(answer.kind, IpcAnswer::Kind::json) << answer.error;
    EXPECT_TRUE(answer.value.contains("signed_out")) << answer.value.dump();
  }
}

}  // namespace
}  // namespace rorer_edazuri
