// The quit and relaunch flow on the real shell (headless back end): the confirmations in their
// order with scripted answers, one stop of the owned processes, exit code 0, one flow at a time,
// and a flow whose thread cannot start.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>

#include "app/browser/browser_views.h"
#include "app/diagnostics/state.h"
#include "app/main/main_window.h"
#include "app/main/owned_processes.h"
#include "app/backend/shutdown_flag.h"
#include "app/main/quit_flow.h"
#include "app/studio/install.h"
#include "app/studio/update.h"
#include "base/clock.h"
#include "base/fs.h"
#include "platform/process.h"
#include "shell_test_support.h"
#include "support/capture_log.h"
#include "support/process_helpers.h"
#include "support/temp_home.h"

namespace rorer_edazuri {
namespace {

using host::headless::HeadlessDriver;

// The tests start the shell in a temporary home, put real child processes and activity flags into
// the state that the quit flow reads, queue the dialog answers, and then ask to quit by tray,
// window close, command or direct call. The flow runs on a thread of its own, so a test waits for
// its end, through the pending mark or the exit code, before it reads the boxes shown. Answers
// must be queued before the request that uses them. Locks on shared state are kept in inner
// scopes, because the flow and the stop take the same locks.
platform::Child start_sleeper() {
  // The sleep lasts a minute, so a pid found dead shortly after a stop was ended by that stop and
  // did not simply finish.
  auto child = platform::spawn(platform::Command("/bin/sleep").arg("60").new_process_group());
  if (!child) throw std::runtime_error(child.error());
  return std::move(child).value();
}

// Counts messages, not occurrences: the comparison adds 1 or 0 for each message, so one that holds
// the fragment twice still counts once. An exact count can show that a step ran once, where a
// plain search would also pass if it had run twice.
std::size_t count(const testkit::CapturedLog& log, const std::string& fragment) {
  std::size_t n = 0;
  for (const auto& message : log.messages()) n += message.find(fragment) != std::string::npos;
  return n;
}

// The back end keeps the boxes of the whole run, so the titles of a second quit follow those of a
// first one that was refused.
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
    // The pid is read before the child is moved into the state, since the local object no longer
    // owns the process afterwards.
    installer_pid = child.pid();
    auto data = app.state<InstallProcess>().data.lock();
    data->child.emplace(std::move(child));
  }
  ASSERT_EQ(driver->invoke("set_renderer_activity", base::Json{{"kind", "downloads"}, {"active", true}}).kind,
            host::IpcAnswer::Kind::json);
  // The shell starts with its window hidden. Showing it here gives the later checks a meaning: a
  // refused quit leaves it visible, a confirmed one hides it.
  driver->on_main([&] { EXPECT_TRUE(app.get_window("main")->show().ok()); });

  // "Keep installing": nothing else is asked and everything stays as it was.
  driver->backend().scripted_dialogs().answer_message(false);
  driver->click_tray_item("quit");
  // Both conditions are needed. The title appears while the flow may still be handling the answer,
  // and the pending mark alone could also be clear before the flow has begun.
  ASSERT_TRUE(testkit::eventually([&] { return titles(*driver).size() == 1 && !main::quit_confirmation_pending(driver->app()); }));
  const auto first = driver->backend().scripted_dialogs().messages_shown().front();
  EXPECT_EQ(first.title, "Installation in progress");
  EXPECT_EQ(first.ok_label, "Quit anyway");
  EXPECT_EQ(first.cancel_label, "Keep installing");
  EXPECT_EQ(first.level, host::MessageDialog::Level::warning);
  EXPECT_TRUE(platform::pid_alive(installer_pid));
  EXPECT_TRUE(app.get_window("main")->is_visible());
  EXPECT_FALSE(main::owned_processes_stopped(app));

  // "Quit anyway" twice: installation, then downloads; one stop, exit code 0.
  driver->backend().scripted_dialogs().answer_message(true);
  driver->backend().scripted_dialogs().answer_message(true);
  driver->click_tray_item("quit");
  auto code = driver->wait_for_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  // The list holds one box from the refused attempt and two from the confirmed one. The installer
  // is asked about again because the refusal left it running.
  EXPECT_EQ(titles(*driver),
            (std::vector<std::string>{"Installation in progress", "Installation in progress", "Downloads in progress"}));
  EXPECT_FALSE(platform::pid_alive(installer_pid));
  EXPECT_TRUE(main::owned_processes_stopped(app));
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
    // This thread holds the installer lock, so the first flow cannot get past that question and
    // the second request must find it pending. Without the lock a flow with nothing to ask could
    // finish in between. The scope has to end before the wait for the exit, or the flow would stay
    // blocked.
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
  // The shift is done on a size_t because 2 to the power of 50 does not fit in an int.
  driver->app().state<main::QuitFlowState>().thread_stack_size = std::size_t{1} << 50;  // no system gives a thread this stack
  driver->on_main([&] { main::request_quit(driver->app()); });
  // The log is read without polling: the failed start is reported within request_quit itself, on
  // the thread that called it.
  EXPECT_TRUE(log.contains(log::Level::Warn, "Could not spawn the quit thread: "));
  EXPECT_FALSE(main::quit_confirmation_pending(driver->app()));
  // The mark was found clear just above, so this false is not the refusal given while a quit is
  // pending. The relaunch must leave the mark clear as well, or later requests would be ignored as
  // repeats.
  auto relaunch = driver->invoke("relaunch_to_apply_gpu_rendering");
  EXPECT_EQ(relaunch.value, false);
  EXPECT_FALSE(main::quit_confirmation_pending(driver->app()));

  driver->app().state<main::QuitFlowState>().thread_stack_size = 0;
  driver->request_window_close("main");  // close-to-tray is off: the quit flow
  auto code = driver->wait_for_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

// Whether the thread named `name` of this process is asleep (blocked on a lock, say).
bool thread_asleep(const std::string& name) {
  // Linux lists each thread of the process as a folder here. The kernel cuts a thread name to 15
  // characters, so a longer name would never match its comm file.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = testkit::read_file(task.path() / "comm");
    if (comm != name + "\n") continue;
    std::string stat = testkit::read_file(task.path() / "stat");
    // The stat line reads like "12 (ab) S 1". The name may itself contain brackets or spaces, so
    // the last closing bracket is taken: here it is at index 6, and the state letter at index 8.
    auto close = stat.rfind(')');
    // The bounds check comes before the index, so an empty or cut text gives false and the
    // caller's polling tries again.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
  }
  return false;
}

// The quit flow's thread is not joined: the application's way out waits for the step it is in the
// middle of and refuses it every later one, so the flow ends where it is instead of reaching an
// application that has gone (AddressSanitizer shows the difference).
TEST(QuitFlow, TheWayOutWaitsForAStepInFlightAndTheFlowEndsThere) {
  testkit::TempHome home;
  auto driver = testkit::start_shell();
  // A weak pointer lets the test watch the state without keeping it alive. It expires only when
  // the application and the flow's thread have both let go of their shares.
  std::weak_ptr<main::QuitFlowState> flow = driver->app().try_state<main::QuitFlowState>();
  // This share is a strong one, so the lock taken on it below stays valid while the application is
  // being destroyed.
  auto activity = driver->app().try_state<RendererActivity>();
  std::future<void> gone;
  {
    // The flow's third question reads what the page reported of its work: it waits here.
    auto flags = activity->flags.lock();
    driver->on_main([&] { main::request_quit(driver->app()); });
    ASSERT_TRUE(testkit::eventually([] { return thread_asleep(std::string(main::kQuitThreadName)); }));
    // The reset runs on another thread because it waits for the flow's current step, and that step
    // waits for the lock held here. Called directly, it would never return.
    gone = std::async(std::launch::async, [&driver] { driver.reset(); });
    // A timeout is the wanted result: a future that is ready would mean the application was
    // destroyed with the step still in flight.
    EXPECT_EQ(gone.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the application went while the quit flow was using it";
  }
  // The scope has released the lock by now, so the blocked step can finish and the destruction can
  // go on.
  gone.wait();
  EXPECT_TRUE(testkit::eventually([&] { return flow.expired(); })) << "the quit flow never ended";
}

TEST(QuitFlow, RelaunchWhileAQuitIsPendingAnswersFalse) {
  testkit::TempHome home;
  testkit::CapturedLog log;
  auto driver = testkit::start_shell();
  // Only the mark is set, with no flow thread behind it, so nothing clears it during the test and
  // the relaunch has to answer from the mark alone.
  ASSERT_TRUE(main::begin_quit_confirmation(driver->app()));  // a quit box is open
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
  // An empty task on the main thread works as a barrier: the close request has been handled by the
  // time it returns.
  driver->on_main([] {});
  EXPECT_FALSE(app.get_window("main")->is_visible());
  EXPECT_FALSE(app.state<BrowserViews>().snapshot().main_window_visible);
  // With the preference on, the close request only hides the window. With it off, the same request
  // starts the quit flow.
  EXPECT_FALSE(main::quit_confirmation_pending(driver->app()));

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
  // The kind is matched exactly, so "Downloads" with a capital sets nothing and the downloads flag
  // reads false below.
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
  ASSERT_TRUE(testkit::eventually([&] { return titles(*driver).size() == 2 && !main::quit_confirmation_pending(driver->app()); }));
  EXPECT_EQ(titles(*driver), (std::vector<std::string>{"Training in progress", "Unsaved transcript"}));
  // The yes to the training box stopped nothing by itself: the stop comes only after the last
  // question has been accepted.
  EXPECT_FALSE(main::owned_processes_stopped(app));
}

TEST(QuitFlow, TheStopRunsOnceUntilReArmed) {
  testkit::TempHome home;
  testkit::CapturedLog log;
  auto driver = testkit::start_shell();
  auto& app = driver->app();
  // Replaces whatever child the state held and returns the new pid. The lock is released on
  // return, which the stop needs in order to take the child.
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
  app.state<ShutdownFlag>().reset_shutdown_guard();
  main::shutdown_owned_processes(app);
  EXPECT_FALSE(platform::pid_alive(second));
  // Of the three calls, the first and the third stopped a process; the second found the guard set
  // and logged nothing.
  EXPECT_EQ(count(log, "Stopping installer process group"), 2u);
}

TEST(QuitFlow, TheStopClosesTheRunningAttemptsAsStoppedOnPurpose) {
  testkit::TempHome home;
  // Taken before the shell starts, because the session's start time is set during registration and
  // must not be earlier than this.
  const auto before = base::unix_millis_now();
  auto driver = testkit::start_shell();
  auto& app = driver->app();
  auto& diagnostics = app.state<DiagnosticsSnapshot>();
  {
    auto data = diagnostics.data.lock();
    // "app-<ms>-<sequence>", made when the state was registered.
    EXPECT_TRUE(data->app_session_id.starts_with("app-")) << data->app_session_id;
    EXPECT_EQ(std::count(data->app_session_id.begin(), data->app_session_id.end(), '-'), 2);
    EXPECT_GE(data->app_started_at_ms, before);
    EXPECT_LE(data->app_started_at_ms, base::unix_millis_now());
  }
  auto install_attempt = diagnostics::state::begin_attempt(diagnostics, "install");
  auto update_attempt = diagnostics::state::begin_attempt(diagnostics, "update");
  pid_t installer = 0, updater = 0;
  {
    auto data = app.state<InstallProcess>().data.lock();
    data->child.emplace(start_sleeper());
    // The attempt is stored beside the child, which links the process being stopped to the
    // diagnostics record that has to be closed.
    data->attempt = install_attempt;
    installer = data->child->pid();
  }
  {
    auto data = app.state<UpdateProcess>().data.lock();
    data->child.emplace(start_sleeper());
    data->attempt = update_attempt;
    updater = data->child->pid();
  }
  main::shutdown_owned_processes(app);
  EXPECT_FALSE(platform::pid_alive(installer));
  EXPECT_FALSE(platform::pid_alive(updater));
  // Declared after the driver, this lock is released before the driver is destroyed at the end of
  // the test.
  auto data = diagnostics.data.lock();
  for (const auto* attempt : {&data->install, &data->update}) {
    ASSERT_TRUE(attempt->has_value());
    EXPECT_TRUE((*attempt)->ended_at_ms.has_value()) << (*attempt)->flow;
    EXPECT_TRUE((*attempt)->intentional_stop) << (*attempt)->flow;
    EXPECT_EQ((*attempt)->last_error, "intentional_stop") << (*attempt)->flow;
    // A stop on purpose leaves the exit status empty, so the record cannot be mistaken for a
    // process that ended by itself.
    EXPECT_EQ((*attempt)->exit_status, std::nullopt) << (*attempt)->flow;
  }
  EXPECT_EQ(data->install->attempt_id, install_attempt.attempt_id);
}

TEST(QuitFlow, EveryConfirmationWithItsTextsInItsOrder) {
  testkit::TempHome home;
  auto driver = testkit::start_shell();
  auto& app = driver->app();
  app.state<InstallProcess>().data.lock()->child.emplace(start_sleeper());
  app.state<UpdateProcess>().data.lock()->child.emplace(start_sleeper());
  // The flags are reported in another order than the one expected below, with training last, so
  // the order of the boxes must come from the flow and not from the reports.
  for (const char* kind : {"shell_update", "unsaved_transcript", "downloads"}) {
    ASSERT_EQ(driver->invoke("set_renderer_activity", base::Json{{"kind", kind}, {"active", true}}).kind,
              host::IpcAnswer::Kind::json);
  }
  ASSERT_EQ(driver->invoke("set_training_active", base::Json{{"active", true}}).kind, host::IpcAnswer::Kind::json);
  for (int i = 0; i < 6; ++i) driver->backend().scripted_dialogs().answer_message(true);
  driver->click_tray_item("quit");
  // An empty optional is not equal to 0, so a run that never exits fails here too.
  ASSERT_EQ(driver->wait_for_exit(), 0);

  struct Box {
    std::string title, message, keep;
  };
  // The second and third boxes share a title: one comes from the update process, the other from
  // the page's "shell_update" report. Only the message tells them apart.
  const std::vector<Box> expected = {
      {"Installation in progress",
       "BRIX Bot is still installing. Quitting now stops it part-way and leaves the installation incomplete, so it "
       "will need to be repaired before it can start.",
       "Keep installing"},
      {"Update in progress",
       "BRIX Bot is still updating. Quitting now stops it part-way and leaves the installation incomplete, so it "
       "will need to be repaired before it can start.",
       "Keep updating"},
      {"Update in progress",
       "The app update is still installing. Quitting now interrupts the installer part-way and can leave the app "
       "half-updated.",
       "Keep updating"},
      {"Training in progress",
       "Training is starting or still running. Quitting now can stop the run and lose progress since the last "
       "checkpoint.",
       "Keep training"},
      {"Unsaved transcript", "A transcript could not be saved. Download a copy before quitting to keep it.",
       "Keep open"},
      {"Downloads in progress",
       "Downloads are still running. Quitting now stops the backend and cancels the downloads in progress.",
       "Keep downloading"},
  };
  const auto shown = driver->backend().scripted_dialogs().messages_shown();
  // This must end the test on a mismatch, since the loop indexes the shown boxes by the expected
  // count.
  ASSERT_EQ(shown.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(shown[i].title, expected[i].title);
    EXPECT_EQ(shown[i].message, expected[i].message);
    EXPECT_EQ(shown[i].ok_label, "Quit anyway");
    EXPECT_EQ(shown[i].cancel_label, expected[i].keep);
    EXPECT_EQ(shown[i].level, host::MessageDialog::Level::warning);
  }
}

TEST(QuitFlow, TheGpuRelaunchMarksAHiddenStartAndRestarts) {
  testkit::TempHome home;
  testkit::CapturedLog log;
  shell::StartupDecisions hidden;
  hidden.command_line = {"brix-bot", "--hidden"};
  auto driver = testkit::start_shell(hidden);
  EXPECT_EQ(driver->invoke("relaunch_to_apply_gpu_rendering").value, true);
  // Only the fact of an exit is checked here; that it is a restart is read from the application on
  // the next line.
  ASSERT_TRUE(driver->wait_for_exit().has_value());
  EXPECT_TRUE(driver->app().restart_requested());
  EXPECT_TRUE(main::owned_processes_stopped(driver->app()));
  EXPECT_TRUE(log.contains(log::Level::Info, "Relaunching to apply the GPU rendering setting"));
  // The restarted process, started with the same "--hidden", must not count as launched hidden.
  EXPECT_EQ(base::read_file(home.config_dir() / "dev.pelmo.vozev" / "in-app-relaunch-v1").value(), "relaunching\n");
}

}  // namespace
}  // namespace rorer_edazuri
