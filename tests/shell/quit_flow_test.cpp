// The quit and relaunch flow on the real shell (headless back end): the confirmations in their
// order with scripted answers, one stop of the owned processes, exit code 0, one flow at a time,
// and a flow whose thread cannot start.

#include <gtest/gtest.h>
#include <signal.h>

#include "app/browser/browser_views.h"
#include "app/shell/main_window.h"
#include "app/shell/owned_processes.h"
#include "app/shell/shutdown_guard.h"
#include "app/shell/quit_flow.h"
#include "app/studio/install.h"
#include "base/fs.h"
#include "platform/process.h"
#include "shell_test_support.h"
#include "support/capture_log.h"
#include "support/process_helpers.h"
#include "support/temp_home.h"

namespace rorer_edazuri {
namespace {

using host::headless::HeadlessDriver;

platform::Child start_sleeper() {
  auto child = platform::spawn(platform::Command("/bin/sleep").arg("60").new_process_group());
  if (!child) throw std::runtime_error(child.error());
  return std::move(child).value();
}

std::size_t count(const testkit::CapturedLog& log, const std::string& fragment) {
  std::size_t n = 0;
  for (const auto& message : log.messages()) n += message.find(fragment) != std::string::npos;
  return n;
}

std::vector<std::string> titles(HeadlessDriver& driver) {
  std::vector<std::string> out;
  for (const auto& dialog : driver.backend().scripted_dialogs().messages_shown()) out.push_back(dialog.title);
  return out;
}

TEST(QuitFlow, AsksInOrderKeepStopsAndQuitAnywayStopsOnceAndExitsZero) {
  testkit::TempHome home;
  testkit::CapturedLog log;
  auto driver = testkit::start_shell();
  auto& app = driver->app();
  pid_t installer_pid = 0;
  {
    auto child = start_sleeper();
    installer_pid = child.pid();
    auto data = app.state<InstallProcess>().data.lock();
    data->child.emplace(std::move(child));
  }
  ASSERT_EQ(driver->invoke("set_renderer_activity", base::Json{{"kind", "downloads"}, {"active", true}}).kind,
            host::IpcAnswer::Kind::json);
  driver->on_main([&] { app.get_window("main")->show(); });

  // "Keep installing": nothing else is asked and everything stays as it was.
  driver->backend().scripted_dialogs().answer_message(false);
  driver->click_tray_item("quit");
  ASSERT_TRUE(testkit::eventually([&] { return titles(*driver).size() == 1 && !main::quit_confirmation_pending(); }));
  const auto first = driver->backend().scripted_dialogs().messages_shown().front();
  EXPECT_EQ(first.title, "Installation in progress");
  EXPECT_EQ(first.ok_label, "Quit anyway");
  EXPECT_EQ(first.cancel_label, "Keep installing");
  EXPECT_EQ(first.level, host::MessageDialog::Level::warning);
  EXPECT_TRUE(platform::pid_alive(installer_pid));
  EXPECT_TRUE(app.get_window("main")->is_visible());
  EXPECT_FALSE(main::owned_processes_stopped());

  // "Quit anyway" twice: installation, then downloads; one stop, exit code 0.
  driver->backend().scripted_dialogs().answer_message(true);
  driver->backend().scripted_dialogs().answer_message(true);
  driver->click_tray_item("quit");
  auto code = driver->wait_for_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(titles(*driver),
            (std::vector<std::string>{"Installation in progress", "Installation in progress", "Downloads in progress"}));
  EXPECT_FALSE(platform::pid_alive(installer_pid));
  EXPECT_TRUE(main::owned_processes_stopped());
  // The exit event ran the stop again and found it done.
  EXPECT_EQ(count(log, "Stopping installer process group (pid " + std::to_string(installer_pid) + ")"), 1u);
  EXPECT_FALSE(driver->backend().window("main")->is_visible());
}

TEST(QuitFlow, NothingRunningAsksNothingAndASecondRequestIsOnlyLogged) {
  testkit::TempHome home;
  testkit::CapturedLog log;
  auto driver = testkit::start_shell();
  {
    // While the first flow waits for the installer's state, a second request comes.
    auto installer = driver->app().state<InstallProcess>().data.lock();
    driver->on_main([&] {
      main::request_quit(driver->app());
      main::request_quit(driver->app());
    });
  }
  auto code = driver->wait_for_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(driver->backend().scripted_dialogs().messages_shown().empty());
  EXPECT_EQ(count(log, "Quit already awaiting confirmation, ignoring the repeat request"), 1u);
}

TEST(QuitFlow, AThreadThatCannotStartClearsTheMarkSoQuitStillWorks) {
  testkit::TempHome home;
  testkit::CapturedLog log;
  auto driver = testkit::start_shell();
  main::quit_thread_stack_size = std::size_t{1} << 50;  // no system gives a thread this stack
  driver->on_main([&] { main::request_quit(driver->app()); });
  EXPECT_TRUE(log.contains(log::Level::Warn, "Could not spawn the quit thread: "));
  EXPECT_FALSE(main::quit_confirmation_pending());
  auto relaunch = driver->invoke("relaunch_to_apply_gpu_rendering");
  EXPECT_EQ(relaunch.value, false);
  EXPECT_FALSE(main::quit_confirmation_pending());

  main::quit_thread_stack_size = 0;
  driver->request_window_close("main");  // close-to-tray is off: the quit flow
  auto code = driver->wait_for_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

TEST(QuitFlow, RelaunchWhileAQuitIsPendingAnswersFalse) {
  testkit::TempHome home;
  testkit::CapturedLog log;
  auto driver = testkit::start_shell();
  ASSERT_TRUE(main::begin_quit_confirmation());  // a quit box is open
  auto answer = driver->invoke("relaunch_to_apply_gpu_rendering");
  EXPECT_EQ(answer.value, false);
  EXPECT_TRUE(log.contains(log::Level::Info, "Quit already awaiting confirmation, ignoring the repeat request"));
  EXPECT_TRUE(driver->backend().scripted_dialogs().messages_shown().empty());
}

TEST(QuitFlow, CloseToTrayHidesAndTheTrayBringsTheWindowBack) {
  testkit::TempHome home;
  auto driver = testkit::start_shell();
  auto& app = driver->app();
  auto set = driver->invoke("set_close_to_tray", base::Json{{"enabled", true}});
  ASSERT_EQ(set.kind, host::IpcAnswer::Kind::json) << set.error;
  EXPECT_EQ(set.value, true);
  EXPECT_EQ(base::read_file(home.config_dir() / "dev.pelmo.vozev" / "close-to-tray-v1").value(), "true\n");
  driver->on_main([&] { main::show_main_window(app); });
  EXPECT_TRUE(app.state<BrowserViews>().snapshot().main_window_visible);

  driver->request_window_close("main");
  driver->on_main([] {});
  EXPECT_FALSE(app.get_window("main")->is_visible());
  EXPECT_FALSE(app.state<BrowserViews>().snapshot().main_window_visible);
  EXPECT_FALSE(main::quit_confirmation_pending());

  driver->click_tray_item("open");
  driver->on_main([] {});
  EXPECT_TRUE(app.get_window("main")->is_visible());
  EXPECT_TRUE(app.state<BrowserViews>().snapshot().main_window_visible);
  EXPECT_EQ(driver->invoke("get_close_to_tray").value, true);
}

TEST(QuitFlow, ReportsAreExactAndTrainingIsAsked) {
  testkit::TempHome home;
  auto driver = testkit::start_shell();
  auto& app = driver->app();
  driver->invoke("set_renderer_activity", base::Json{{"kind", "Downloads"}, {"active", true}});
  driver->invoke("set_renderer_activity", base::Json{{"kind", "unsaved_transcript"}, {"active", true}});
  driver->invoke("set_training_active", base::Json{{"active", true}});
  auto flags = main::renderer_activity(app);
  EXPECT_FALSE(flags.downloads);
  EXPECT_TRUE(flags.unsaved_transcript);
  EXPECT_TRUE(main::is_training_active(app));

  // Training first, then the transcript; keeping the transcript ends the flow.
  driver->backend().scripted_dialogs().answer_message(true);
  driver->backend().scripted_dialogs().answer_message(false);
  driver->click_tray_item("quit");
  ASSERT_TRUE(testkit::eventually([&] { return titles(*driver).size() == 2 && !main::quit_confirmation_pending(); }));
  EXPECT_EQ(titles(*driver), (std::vector<std::string>{"Training in progress", "Unsaved transcript"}));
  EXPECT_FALSE(main::owned_processes_stopped());
}

TEST(QuitFlow, TheStopRunsOnceUntilReArmed) {
  testkit::TempHome home;
  testkit::CapturedLog log;
  auto driver = testkit::start_shell();
  auto& app = driver->app();
  auto put_installer = [&] {
    auto data = app.state<InstallProcess>().data.lock();
    data->child.emplace(start_sleeper());
    return data->child->pid();
  };
  pid_t first = put_installer();
  main::shutdown_owned_processes(app);
  EXPECT_FALSE(platform::pid_alive(first));
  pid_t second = put_installer();
  main::shutdown_owned_processes(app);
  EXPECT_TRUE(platform::pid_alive(second));  // done: the second call changes nothing
  main::reset_shutdown_guard();
  main::shutdown_owned_processes(app);
  EXPECT_FALSE(platform::pid_alive(second));
  EXPECT_EQ(count(log, "Stopping installer process group"), 2u);
}

}  // namespace
}  // namespace rorer_edazuri
