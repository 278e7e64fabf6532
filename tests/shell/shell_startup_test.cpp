// Start-up of the real shell in a temporary HOME on the headless back end: the log's first lines,
// the GPU setting before any window, the registration and setup (hidden window, tray), the shell
// commands, the webview-cache clean-up and the staged-update step of setup.

#include <gtest/gtest.h>

#include "app/backend/runtime_lock.h"
#include "app/native/native_intents.h"
#include "app/main/gpu_rendering.h"
#include "app/main/log_file.h"
#include "app/main/quit_flow.h"
#include "app/shell/setup.h"
#include "app/shell/startup.h"
#include "app/studio_home/studio_home.h"
#include "app/main/tray.h"
#include "app/main/webview_cache.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "host/task_pool.h"
#include "shell_test_support.h"
#include "support/capture_log.h"
#include "support/process_helpers.h"
#include "support/temp_home.h"

namespace rorer_edazuri {
namespace {

namespace fs = std::filesystem;
using host::IpcAnswer;

// The tests run the start-up steps on files in a temporary folder and check what is left behind:
// log lines, marker files, the window, the tray and the answers of commands. A file that start-up
// reads has to be written before the shell is started, so the tests prepare the folder first. The
// log test builds the context, applies the GPU setting and starts the driver step by step, because
// that order is what it checks. The cache and staged-update steps are also called directly, with
// the test holding their lock in place of a second process.
fs::path app_config(const testkit::TempHome& home) { return home.config_dir() / "dev.pelmo.vozev"; }

// "--print-log-path" names the file this start would log to, which follows the studio home: the
// profile's studio folder before any install, the recorded studio home once it exists.
TEST(ShellStartup, ThePrintedLogPathIsTheFileTheShellWrites) {
  testkit::TempHome home;
  // Captures standard output around a single question. A result of 0 means the question was
  // answered and the process may exit with that code; an empty result means there was no question
  // and a normal start follows.
  auto printed = [] {
    testing::internal::CaptureStdout();
    auto code = shell::answer_question({"brix-bot", "--print-log-path"});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, std::optional<int>(0));
    return out;
  };
  EXPECT_EQ(printed(), (home.home() / ".vozev-ai" / "studio" / "tauri.log").string() + "\n");
  const fs::path chosen = home.home() / ".brix-bot" / "studio";
  // Recording the home is not enough to move the log: the path changes only once the folder has
  // been created below.
  ASSERT_TRUE(studio_home::record_studio_home(home.home(), chosen));
  EXPECT_EQ(printed(), (home.home() / ".vozev-ai" / "studio" / "tauri.log").string() + "\n")
      << "a recorded home that does not exist yet holds no log";
  fs::create_directories(chosen);
  EXPECT_EQ(printed(), (chosen / "tauri.log").string() + "\n");
  // The printed path and the folder resolver must agree, or the option would name a file that the
  // shell does not write.
  EXPECT_EQ(main::resolve_log_folder(home.home()) / main::kLogFileName, chosen / "tauri.log");

  EXPECT_FALSE(shell::answer_question({"brix-bot"}));
  EXPECT_FALSE(shell::answer_question({"brix-bot", "--print-log-path", "vozev://x"})) << "only the question alone";
}

TEST(ShellStartup, LogsInOrderStartsHiddenAndCreatesTheTray) {
  testkit::TempHome home;
  // Logging belongs to the process, not to one shell. Without the reset, an earlier test's log
  // file could stay in use and the lines read below would be missing from this home.
  main::reset_logging_for_tests();
  // The stored value is read with its spaces and line ending trimmed and its case ignored, so this
  // text counts as off. The command that sets the value is stricter and refuses "Off".
  ASSERT_TRUE(base::atomic_write(app_config(home) / "gpu-rendering-v1", " Off \r\n").ok());

  auto context = shell::build_context_on_thread([] { return context::build_context(); });
  ASSERT_TRUE(context.has_value());
  // This must come before the builder is prepared, because the switch is carried in the window's
  // configuration and has to be there when the web view is created.
  auto setting = shell::apply_gpu_setting(*context);
  EXPECT_EQ(setting, gpu_rendering::GpuRenderingSetting::Off);
  EXPECT_EQ(context->config.windows.front().additional_browser_args,
            "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --disable-gpu");

  auto started = host::headless::HeadlessDriver::start(shell::prepare_builder(*context, setting, {}));
  ASSERT_TRUE(started.ok()) << started.error();
  auto& driver = **started;
  EXPECT_EQ(driver.app().state<LaunchState>().setting_at_launch, gpu_rendering::GpuRenderingSetting::Off);
  // Flushed before the file is read, so that lines still on their way are not missed.
  log::flush();

  auto text = base::read_file(home.studio_home() / "tauri.log");
  ASSERT_TRUE(text.ok());
  std::vector<std::string> lines;
  for (auto line : base::split(*text, '\n')) {
    // The text after the last line break is an empty piece; dropping empty pieces keeps the count
    // and the indexes to real lines.
    if (!line.empty()) lines.emplace_back(line);
  }
  // Ends the test if there are too few lines, since the four checks below index the list directly.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_NE(lines[0].find("[INFO] Vozev desktop app starting"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("GPU rendering: setting=off; the web view starts with hardware acceleration off (--disable-gpu)"), std::string::npos);
  EXPECT_NE(lines[2].find("Child-process supervisor started"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("Native saved app layout restore enabled: false"), std::string::npos) << lines[3];

  auto window = driver.backend().window("main");
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(window->is_visible());
  auto tray = driver.backend().tray();
  ASSERT_NE(tray, nullptr);
  auto config = tray->config();
  EXPECT_EQ(config.tooltip, "BRIX Bot");
  ASSERT_EQ(config.items.size(), 3u);
  EXPECT_EQ(config.items[0].id, "open");
  EXPECT_EQ(config.items[0].text, "Open BRIX Bot");
  EXPECT_EQ(config.items[1].text, "Start/Stop Server");
  EXPECT_EQ(config.items[2].text, "Quit");
  EXPECT_NE(driver.app().try_state<TrayToggleItem>(), nullptr);

  // The status of a run started with "off", its keys in their fixed order.
  auto status = driver.invoke("get_gpu_rendering");
  ASSERT_EQ(status.kind, IpcAnswer::Kind::json) << status.error;
  // No restart is required because the stored setting and the one in force at launch are both off.
  // The text is compared as a whole, so a change in the order of the keys fails as well.
  EXPECT_EQ(status.json_text(),
            R"({"setting":"off","configurable":true,"restartRequired":false,"fallbackActive":false,)"
            R"("envOverride":null,"oldWebkitWarning":null,"oldDriverWarning":null})");
}

TEST(ShellStartup, TrayServerItemFollowsTheReportedStatusAndToggleOnlyEmits) {
  testkit::TempHome home;
  auto driver = testkit::start_shell();
  struct Case {
    const char* status;
    const char* text;
    bool enabled;
  };
  // The status is matched exactly. "Running" with a capital and the empty text fall to the
  // default, "Start Server" and disabled, while "error" keeps the item enabled so that the server
  // can be started again.
  const Case cases[] = {{"running", "Stop Server", true},  {"stopped", "Start Server", true},
                        {"error", "Start Server", true},   {"starting", "Starting\u2026", false},
                        {"Running", "Start Server", false}, {"", "Start Server", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto answer = driver->invoke("set_tray_server_status", base::Json{{"status", c.status}});
    // The command answers null for unknown statuses too, so the menu item is the only place where
    // the outcome shows.
    EXPECT_TRUE(answer.value.is_null());
    auto item = driver->backend().tray()->config().items[1];
    EXPECT_EQ(item.text, c.text);
    EXPECT_EQ(item.enabled, c.enabled);
  }
  // The last case left the item disabled, yet the driver's click still reaches the handler. The
  // handler only emits the event, and starting or stopping is left to whoever listens.
  driver->click_tray_item("toggle");
  auto event = driver->wait_for_event("tray-toggle-server");
  ASSERT_TRUE(event.has_value());
  EXPECT_TRUE(event->payload.is_null());
  EXPECT_EQ(driver->invoke("set_tray_icon_visible", base::Json{{"enabled", true}}).error,
            "The menu bar icon is only configurable on macOS");
}

TEST(ShellStartup, GpuSettingIsStoredAtomicallyAndRefusedWhenNotExact) {
  testkit::TempHome home;
  auto driver = testkit::start_shell();
  auto answer = driver->invoke("set_gpu_rendering", base::Json{{"value", "off"}});
  ASSERT_EQ(answer.kind, IpcAnswer::Kind::json) << answer.error;
  EXPECT_EQ(base::read_file(app_config(home) / "gpu-rendering-v1").value(), "off\n");
  EXPECT_EQ(answer.value["setting"], "off");
  // The shell was not launched with off, so storing off now differs from what is in force and asks
  // for a restart.
  EXPECT_EQ(answer.value["restartRequired"], true);
  EXPECT_EQ(answer.value["configurable"], true);
  EXPECT_EQ(answer.value["fallbackActive"], false);
  EXPECT_TRUE(answer.value["envOverride"].is_null());
  // The page receives the record with its keys in their fixed order.
  EXPECT_EQ(answer.json_text(),
            R"({"setting":"off","configurable":true,"restartRequired":true,"fallbackActive":false,)"
            R"("envOverride":null,"oldWebkitWarning":null,"oldDriverWarning":null})");

  auto refused = driver->invoke("set_gpu_rendering", base::Json{{"value", "Off"}});
  EXPECT_EQ(refused.kind, IpcAnswer::Kind::error);
  // Finding the text at position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(refused.error.rfind("invalid args `value` for command `set_gpu_rendering`: ", 0), 0u) << refused.error;
  // The refused value was turned down before anything was written, so the earlier setting is still
  // in the file.
  EXPECT_EQ(base::read_file(app_config(home) / "gpu-rendering-v1").value(), "off\n");
}

TEST(ShellStartup, LayoutMarkersAndTheRelaunchMarker) {
  testkit::TempHome home;
  auto driver = testkit::start_shell({gpu_rendering::GpuRenderingSetting::Auto, true});
  // The mark is handed out once: the first call takes it and the second finds it gone, so a page
  // that reloads does not see the restored layout again.
  EXPECT_EQ(driver->invoke("take_native_layout_restored").value, true);
  EXPECT_EQ(driver->invoke("take_native_layout_restored").value, false);
  EXPECT_EQ(driver->invoke("has_saved_window_state").value, false);
  EXPECT_TRUE(driver->invoke("mark_app_window_layout_initialized").value.is_null());
  EXPECT_EQ(base::read_file(app_config(home) / "app-layout-initialized-v1").value(), "initialized\n");
  EXPECT_TRUE(driver->invoke("reset_app_window_layout_initialized").value.is_null());
  // A reset overwrites the marker with another word and does not delete the file.
  EXPECT_EQ(base::read_file(app_config(home) / "app-layout-initialized-v1").value(), "reset\n");
  auto ops = driver->backend().window("main")->operations();
  // Joining with semicolons makes neighbours visible: "unmaximize;set_resizable" is found only
  // when the second operation directly follows the first.
  std::string joined;
  for (const auto& op : ops) joined += op + ";";
  EXPECT_NE(joined.find("unmaximize;set_resizable"), std::string::npos) << joined;
  EXPECT_NE(joined.find("center"), std::string::npos) << joined;
  auto refused = driver->invoke("mark_app_window_layout_initialized", base::Json::object(),
                                host::headless::caller("vozev-browser-1"));
  EXPECT_EQ(refused.error, "Vozev commands are only available to the main webview");

  // Started without "--hidden": the marker command writes nothing.
  EXPECT_TRUE(driver->invoke("mark_in_app_relaunch").value.is_null());
  EXPECT_FALSE(fs::exists(app_config(home) / "in-app-relaunch-v1"));
  // Clearing a marker that does not exist is not an error.
  EXPECT_TRUE(driver->invoke("clear_in_app_relaunch").value.is_null());
}

TEST(ShellStartup, FilesDroppedOnTheMainWebviewAreRecordedForTwoMinutes) {
  testkit::TempHome home;
  auto driver = testkit::start_shell();
  auto& intake = driver->app().state<NativeIntakeState>();
  const auto kept = home.home() / "kept.gguf";
  const auto gone = home.home() / "gone.gguf";
  testkit::write_file(kept, "x");
  fs::create_symlink(kept, home.home() / "link.gguf");
  // An entry that expired long ago: the next drop sweeps it away.
  intake.data.lock()->dropped[home.home() / "stale.gguf"] = 1;

  driver->drop_files("vozev-browser-1", {kept.string()});
  // The barrier lets the drop be handled first; without it the negative check below could pass
  // just because it came too early.
  driver->on_main([] {});
  EXPECT_FALSE(*native_intents::was_dropped_recently(intake, fs::canonical(kept), base::unix_millis_now()))
      << "a drop on a browser view is not recorded";

  // Taken before the drops, so that with the time taken afterwards it brackets the moment of
  // recording.
  const auto before = base::unix_millis_now();
  // The link resolves to the kept file, and the other path was never created, so this drop can add
  // one entry at most.
  driver->drop_files("main", {(home.home() / "link.gguf").string(), gone.string()});
  driver->drop_files("main", {kept.string()});
  driver->on_main([] {});
  // Recorded from the blocking pool; asking waits for the drops still pending.
  EXPECT_TRUE(*native_intents::was_dropped_recently(intake, fs::canonical(kept), base::unix_millis_now()));
  // The lock is taken afresh for each poll and released in between, which lets the pool's tasks
  // record their drops and lower the count.
  ASSERT_TRUE(testkit::eventually([&] { return intake.data.lock()->drops_pending == 0; }));
  const auto after = base::unix_millis_now();
  auto data = intake.data.lock();
  // The stale entry has been swept away too; otherwise there would be two.
  ASSERT_EQ(data->dropped.size(), 1u) << "the link and the file are one entry; a missing path none";
  EXPECT_EQ(data->dropped.begin()->first, fs::canonical(kept));
  // The stored value is the time of expiry, not of the drop. A drop at 1000 is stored as 1000 plus
  // the lifetime, so both bounds are shifted by the same amount.
  EXPECT_GE(data->dropped.begin()->second, before + native_intents::kDropLifetimeMs);
  EXPECT_LE(data->dropped.begin()->second, after + native_intents::kDropLifetimeMs);
}

TEST(ShellStartup, HiddenStartAfterAnInAppRelaunchDoesNotCountAsHidden) {
  testkit::TempHome home;
  ASSERT_TRUE(base::atomic_write(app_config(home) / "in-app-relaunch-v1", "relaunching\n").ok());
  shell::StartupDecisions hidden;
  hidden.command_line = {"brix-bot", "--hidden"};
  auto driver = testkit::start_shell(hidden);
  EXPECT_EQ(driver->invoke("was_launched_hidden").value, false);
  // The marker is used up by the start that reads it, so a later hidden start without a relaunch
  // counts as hidden again.
  EXPECT_FALSE(fs::exists(app_config(home) / "in-app-relaunch-v1"));
  // This process was started with "--hidden": its own relaunch writes the marker.
  EXPECT_TRUE(driver->invoke("mark_in_app_relaunch").value.is_null());
  EXPECT_EQ(base::read_file(app_config(home) / "in-app-relaunch-v1").value(), "relaunching\n");
}

TEST(ShellStartup, CloseToTrayPreferenceIsReadAtSetup) {
  // Each case holds the file's content, the expected answer and whether a warning is logged.
  // Spaces around the word are accepted but capitals are not, and an empty file is invalid, while
  // a missing one quietly means false.
  const std::vector<std::tuple<std::optional<std::string>, bool, bool>> cases = {
      {" true\n", true, false}, {"TRUE\n", false, true}, {"", false, true}, {std::nullopt, false, false}};
  for (const auto& [content, expected, warned] : cases) {
    SCOPED_TRACE(content.value_or("<missing>"));
    // Made anew for each case so that no preference carries over. The driver is declared later and
    // so is destroyed first, which ends one shell before the next one starts.
    testkit::TempHome home;
    if (content) {
      ASSERT_TRUE(base::atomic_write(app_config(home) / "close-to-tray-v1", *content).ok());
    }
    // The capture has to begin before the shell starts, because the preference is read, and the
    // warning logged, during setup.
    testkit::CapturedLog log;
    auto driver = testkit::start_shell();
    EXPECT_EQ(driver->invoke("get_close_to_tray").value, expected);
    EXPECT_EQ(log.contains(log::Level::Warn, "Ignoring invalid close-to-tray preference"), warned);
  }
}

TEST(WebviewCache, ClearsOncePerVersionUnderTheLock) {
  testkit::TempDir local;
  const auto base_dir = main::webkit_data_dir(local.path());
  // Fills the cache folders and also one file of page storage, which is not cache and must survive
  // the clean-up.
  auto make_caches = [&] {
    for (auto name : main::kWebviewCacheFolders) {
      ASSERT_TRUE(base::atomic_write(base_dir / name / "entry", "x").ok());
    }
    ASSERT_TRUE(base::atomic_write(base_dir / "data" / "storage" / "keep", "x").ok());
  };
  make_caches();
  fs::remove_all(base_dir / "cache" / "CacheStorage");  // a missing folder is no failure
  // The returned value owns the lock, so it is kept in a variable; as a temporary it would release
  // the lock at the end of the statement.
  auto held = main::clear_webview_cache_once(local.path(), "2.0.0");
  ASSERT_TRUE(held.has_value());
  for (auto name : main::kWebviewCacheFolders) EXPECT_FALSE(fs::exists(base_dir / name)) << name;
  EXPECT_TRUE(fs::exists(base_dir / "data" / "storage" / "keep"));
  EXPECT_EQ(base::read_file(local.path() / ".webview-cache-cleared").value(), "2.0.0");

  // While the lock is held another opener (as a second process would) skips.
  make_caches();
  EXPECT_FALSE(main::clear_webview_cache_once(local.path(), "3.0.0").has_value());
  EXPECT_TRUE(fs::exists(base_dir / "cache" / "WebKitCache" / "entry"));

  held.reset();
  // This also shows that the skipped call recorded nothing: had it written 3.0.0, the version
  // would match here and the caches would stay.
  EXPECT_TRUE(main::clear_webview_cache_once(local.path(), "3.0.0").has_value());
  EXPECT_FALSE(fs::exists(base_dir / "cache" / "WebKitCache" / "entry"));
}

TEST(WebviewCache, ARunningShellHoldsTheLockUntilItEnds) {
  testkit::TempHome home;
  auto driver = testkit::start_shell();
  auto local = driver->app().paths().app_local_data_dir();
  ASSERT_TRUE(local.ok()) << local.error();
  const fs::path folder = *local;
  EXPECT_EQ(base::read_file(folder / ".webview-cache-cleared").value(), driver->app().version());
  EXPECT_FALSE(main::clear_webview_cache_once(folder, "another version").has_value()) << "the running shell holds it";
  // Destroying the driver ends the shell and with it the lock. The version given before and after
  // is the same, so only the lock can explain the different results.
  driver.reset();
  EXPECT_TRUE(main::clear_webview_cache_once(folder, "another version").has_value()) << "released when the shell ended";
}

TEST(WebviewCache, SameVersionWithSpacesClearsNothing) {
  testkit::TempDir local;
  const auto base_dir = main::webkit_data_dir(local.path());
  ASSERT_TRUE(base::atomic_write(base_dir / "cache" / "WebKitCache" / "entry", "x").ok());
  ASSERT_TRUE(base::atomic_write(local.path() / ".webview-cache-cleared", " 2.0.0\n").ok());
  // A value here means only that the lock was obtained, not that anything was cleared, so the
  // cache entry is checked separately.
  ASSERT_TRUE(main::clear_webview_cache_once(local.path(), "2.0.0").has_value());
  EXPECT_TRUE(fs::exists(base_dir / "cache" / "WebKitCache" / "entry"));
}

TEST(StagedUpdateAtSetup, CleansLeftoversUnderTheLockAndDefersWhileItIsHeld) {
  testkit::TempHome home;
  // Declared after the home, the pool is destroyed before the folder in which its tasks delete
  // files.
  host::WorkerPool pool("cleanup", 0, 2);
  auto on_pool = [&pool](std::function<void()> task) { pool.spawn(std::move(task)); };
  const auto studio = home.studio_home();
  ASSERT_TRUE(base::atomic_write(studio / ".update-rollback-" / "x", "x").ok());
  // One rollback folder has nothing after the common prefix and the other has a longer name; both
  // must be recognised by the prefix alone.
  ASSERT_TRUE(base::atomic_write(studio / ".update-rollback-stage-1-2-3" / "x", "x").ok());
  ASSERT_TRUE(base::atomic_write(studio / ".update-failed.json", "{}").ok());
  ASSERT_TRUE(base::atomic_write(studio / ".update-stage" / "x", "x").ok());
  ASSERT_TRUE(base::atomic_write(studio / ".update-prev" / "ROLLED_BACK.json", "{}").ok());

  {
    auto held = process::acquire_runtime_lock();
    ASSERT_TRUE(held.ok()) << held.error();
    // Starts a capture just for the call made under the lock, so the deferral message cannot come
    // from elsewhere in the test.
    testkit::CapturedLog log;
    shell::recover_staged_runtime_update(on_pool);
    EXPECT_TRUE(log.contains(log::Level::Warn,
                             "Legacy staged update cleanup deferred: BRIX Bot installation is modifying the managed "
                             "environment. Wait for it to finish, then start the backend again."));
    EXPECT_TRUE(fs::exists(studio / ".update-failed.json"));
    EXPECT_TRUE(fs::exists(studio / ".update-stage"));
  }

  // The scope has released the runtime lock, so the same call that was deferred now does its work,
  // which shows that the deferral lost nothing.
  shell::recover_staged_runtime_update(on_pool);
  EXPECT_FALSE(fs::exists(studio / ".update-failed.json"));
  EXPECT_FALSE(fs::exists(studio / ".update-stage"));
  EXPECT_FALSE(fs::exists(studio / ".update-prev"));
  // The rollback folders are removed by tasks on the pool and may outlast the call, so they are
  // polled for, while the leftovers above must be gone as soon as it returns.
  EXPECT_TRUE(testkit::eventually([&] {
    for (const auto& entry : fs::directory_iterator(studio)) {
      if (entry.path().filename().string().starts_with(".update-rollback-")) return false;
    }
    return true;
  }));
}

}  // namespace
}  // namespace rorer_edazuri
