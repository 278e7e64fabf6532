// Quitting while a dialog is open: the real shell and front end on a real GTK loop, each kind of
// dialog the page can open (the studio folder chooser, the save dialogs of "Save output…", Capture
// and a page's file, a file picker, a message box) left open, and the application ended by the
// tray's Quit or by Ctrl+C. The dialog is answered as cancelled and the application's way out
// returns. (The real process ending with nothing left behind: title_bar_test.cpp.)

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "app/browser/webview_permissions.h"
#include "app/main/quit_flow.h"
#include "app/main/webview_cache.h"
#include "app/shell/setup.h"
#include "app/shell/startup.h"
#include "base/fs.h"
#include "gui/gui_harness.h"
#include "platform/termination_signals.h"
#include "shell_gui/real_shell.h"
#include "support/process_helpers.h"
#include "support/temp_home.h"

namespace rorer_edazuri::guitest {
namespace {

namespace fs = std::filesystem;

// The longest the whole run may take, dialog and exit included; past it the exit is taken to hang
// and the test process ends with a sentence rather than at ctest's limit.
constexpr auto kRunLimit = std::chrono::minutes(3);

class EndsWithin {
 public:
  EndsWithin(std::string what, std::chrono::seconds limit) {
    watch_ = std::thread([this, what = std::move(what), limit] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
        std::fprintf(stderr, "%s did not end within %lld s: its exit waits on something\n", what.c_str(),
                     static_cast<long long>(limit.count()));
        std::_Exit(1);
      }
    });
  }
  ~EndsWithin() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    watch_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread watch_;
};

// The visible dialog windows of this process.
int shown_dialogs() {
  int count = 0;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it; it = it->next) {
    if (GTK_IS_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) ++count;
  }
  g_list_free(toplevels);
  return count;
}

enum class Road { tray_quit, interrupt };

struct DialogCase {
  const char* name;
  // Starts the page's call that opens the dialog; its outcome lands in window.__answer.
  const char* script;
  // What the call answers once the dialog is cancelled.
  const char* cancelled;
};

#define OUTCOME ".then(v => window.__answer = JSON.stringify(v ?? null), e => window.__answer = 'refused: ' + (e?.name ?? e))"
const DialogCase kCases[] = {
    {"the studio folder chooser", "window.__BRIX_HOST__.invoke('choose_studio_install_location')" OUTCOME, "null"},
    {"Save output…", "window.__BRIX_HOST__.invoke('begin_native_file_save', {fileName: 'vozev-backend-output.txt'})" OUTCOME,
     "null"},
    {"Capture", "window.__BRIX_HOST__.invoke('save_native_file', new Uint8Array([137, 80, 78, 71]), {headers: "
                "{'x-vozev-default-name': btoa('vozev-capture.png')}})" OUTCOME,
     "null"},
    {"a page's file", "window.__BRIX_HOST__.invoke('browser_download_save', new Uint8Array([37, 80, 68, 70]), {headers: "
                      "{'x-vozev-default-name': btoa('report.pdf'), 'x-vozev-ask': '1'}})" OUTCOME,
     "null"},
    {"the model picker", "window.__BRIX_HOST__.invoke('pick_native_model')" OUTCOME, "null"},
    {"the microphone question", "navigator.mediaDevices.getUserMedia({audio: true})" OUTCOME, "refused: NotAllowedError"},
};
#undef OUTCOME

void open_dialog_then_quit(const DialogCase& dialog, Road road) {
  testkit::TempHome home;
  fs::create_directories(home.home() / "run");
  fs::permissions(home.home() / "run", fs::perms::owner_all);
  std::unique_ptr<platform::TerminationSignalWatcher> signals;
  if (road == Road::interrupt) {
    auto installed = platform::TerminationSignalWatcher::install();
    ASSERT_TRUE(installed) << installed.error();
    signals = std::move(installed).value();
  }
  {
    EndsWithin guard(dialog.name, std::chrono::duration_cast<std::chrono::seconds>(kRunLimit));
    run_app({}, real_shell, [&](GuiContext& gui) {
      ASSERT_TRUE(shell::setup(gui.app).ok());
      if (signals) shell::exit_on_termination_signals(*signals, gui.app);
      gui.backend.use_mock_capture_devices();
      auto view = gui.main_view();
      ASSERT_TRUE(wait_loaded(*view));
      ASSERT_TRUE(spin_until([&] {
        auto ready = eval(*view, "!!window.__BRIX_HOST__ && !!document.querySelector('main')");
        return ready && *ready == true;
      }));
      ASSERT_TRUE(eval(*view, std::string("window.__answer = undefined; ") + dialog.script + "; true"));
      ASSERT_TRUE(spin_until([] { return shown_dialogs() > 0; })) << "the dialog never showed";

      if (road == Road::tray_quit) {
        main::request_quit(gui.app);  // what the tray's Quit does
      } else {
        ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
      }
      base::Json answer;
      ASSERT_TRUE(spin_until([&] {
        auto read = eval(*view, "window.__answer ?? null");
        if (read) answer = *read;
        return answer.is_string();
      })) << "the page's call was never answered";
      EXPECT_EQ(answer, dialog.cancelled);
      EXPECT_EQ(shown_dialogs(), 0);
    });
  }
  // A question taken away by the exit was not answered: nothing of it is kept.
  EXPECT_FALSE(fs::exists(main::webkit_data_dir(home.data_dir() / "dev.pelmo.vozev") /
                          std::string(webview_permissions::kDecisionsFile)));
}

TEST(DialogsAtExit, TheTraysQuitAnswersEachKindOfOpenDialogAsCancelledAndEnds) {
#ifndef BRIX_REAL_FRONTEND
  GTEST_SKIP() << "frontend/dist is not built: the embedded test bundle has no page bridge to open dialogs with";
#endif
  for (const auto& dialog : kCases) {
    SCOPED_TRACE(dialog.name);
    open_dialog_then_quit(dialog, Road::tray_quit);
  }
}

TEST(DialogsAtExit, CtrlCAnswersEachKindOfOpenDialogAsCancelledAndEnds) {
#ifndef BRIX_REAL_FRONTEND
  GTEST_SKIP() << "frontend/dist is not built: the embedded test bundle has no page bridge to open dialogs with";
#endif
  for (const auto& dialog : kCases) {
    SCOPED_TRACE(dialog.name);
    open_dialog_then_quit(dialog, Road::interrupt);
  }
}

// The quit flow's own question: Ctrl+C while it waits takes it as "keep", and the exit goes on.
TEST(DialogsAtExit, CtrlCWhileAQuitConfirmationIsOpenEnds) {
  testkit::TempHome home;
  fs::create_directories(home.home() / "run");
  fs::permissions(home.home() / "run", fs::perms::owner_all);
  auto signals = platform::TerminationSignalWatcher::install();
  ASSERT_TRUE(signals) << signals.error();
  EndsWithin guard("the quit confirmation", std::chrono::duration_cast<std::chrono::seconds>(kRunLimit));
  run_app({}, real_shell, [&](GuiContext& gui) {
    ASSERT_TRUE(shell::setup(gui.app).ok());
    shell::exit_on_termination_signals(**signals, gui.app);
    main::set_renderer_activity(gui.app, "downloads", true);
    main::request_quit(gui.app);
    ASSERT_TRUE(spin_until([] { return shown_dialogs() > 0; })) << "no confirmation showed";
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(spin_until([&] { return shown_dialogs() == 0 && !main::quit_confirmation_pending(gui.app); }))
        << "the confirmation stayed";
  });
}

}  // namespace
}  // namespace rorer_edazuri::guitest
