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

#include "app/browser/address_watcher.h"
#include "app/browser/browser_capture.h"
#include "app/browser/browser_views.h"
#include "app/browser/view_creation.h"
#include "app/browser/webview_permissions.h"
#include "app/main/quit_flow.h"
#include "app/main/webview_cache.h"
#include "app/shell/setup.h"
#include "app/shell/startup.h"
#include "base/fs.h"
#include "base/time_limit.h"
#include "gui/gui_harness.h"
#include "host/gtk/main_thread.h"
#include "platform/termination_signals.h"
#include "shell_gui/real_shell.h"
#include "support/loopback_server.h"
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

// The home's runtime folder for the single-instance claim, and for Ctrl+C the shell's own watcher
// of the signal, installed before the application exists as start-up installs it.
void prepare_quit(const testkit::TempHome& home, Road road, std::unique_ptr<platform::TerminationSignalWatcher>& signals) {
  fs::create_directories(home.home() / "run");
  fs::permissions(home.home() / "run", fs::perms::owner_all);
  if (road == Road::interrupt) {
    auto installed = platform::TerminationSignalWatcher::install();
    ASSERT_TRUE(installed) << installed.error();
    signals = std::move(installed).value();
  }
}

void open_dialog_then_quit(const DialogCase& dialog, Road road) {
  testkit::TempHome home;
  std::unique_ptr<platform::TerminationSignalWatcher> signals;
  ASSERT_NO_FATAL_FAILURE(prepare_quit(home, road, signals));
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

// The browser's Print dialog is the toolkit's modal dialog, which runs a loop of its own inside the
// shell's: the quit reaches the shell from within that loop, as the tray's Quit or Ctrl+C does
// while the dialog is up. Its tab stays shown, so the browser's address watcher keeps asking the
// tab for its address (here without a pause between two questions); the exit ends the watcher and
// must never wait for an answer the main thread cannot give while it does so.
void print_then_quit(Road road) {
  testkit::TempHome home;
  std::unique_ptr<platform::TerminationSignalWatcher> signals;
  ASSERT_NO_FATAL_FAILURE(prepare_quit(home, road, signals));
  base::ScopedTimeLimit asking(browser_webview::kAddressPollInterval, std::chrono::milliseconds(1));
  // A wait on the main thread that nothing answers lasts past the run's limit instead of ending
  // the exit late: the guard below then fails the test.
  base::ScopedTimeLimit unanswered(host::gtk::kMainThreadWaitLimit, 2 * kRunLimit);
  EndsWithin guard("the Print dialog", std::chrono::duration_cast<std::chrono::seconds>(kRunLimit));
  run_app({}, real_shell, [&](GuiContext& gui) {
    ASSERT_TRUE(shell::setup(gui.app).ok());
    if (signals) shell::exit_on_termination_signals(*signals, gui.app);
    ASSERT_TRUE(wait_loaded(*gui.main_view()));
    auto views = gui.app.try_state<BrowserViews>();
    ASSERT_TRUE(views);
    testkit::LoopbackServer site(
        [](const testkit::SeenRequest&) {
          return testkit::LoopbackServer::answer(200, "OK", "<!doctype html><h1>A page to print</h1>",
                                                 "Content-Type: text/html\r\n");
        },
        testkit::kBrowserPagePorts);
    const auto page = base::Url::parse(site.url("/")).value();
    views->grant("p", page.origin());
    auto tab = browser_webview::create_browser_view(gui.app, page, *gui.app.get_webview("main"), "p",
                                                    browser_webview::ViewBounds{0, 0, 400, 300, 760});
    ASSERT_TRUE(tab) << tab.error();
    ASSERT_TRUE(wait_loaded(*gui.backend.webview("vozev-browser-p"), 2));
    views->set_shown_tab("p");

    // The quit is asked for from the dialog's own loop, once the dialog shows.
    struct Quit {
      host::AppHandle& app;
      Road road;
      bool asked = false;
    } quit{gui.app, road};
    g_timeout_add(20, [](gpointer data) -> gboolean {
      auto& quit = *static_cast<Quit*>(data);
      if (shown_dialogs() == 0) return G_SOURCE_CONTINUE;
      quit.asked = true;
      if (quit.road == Road::tray_quit) {
        main::request_quit(quit.app);
      } else {
        ::kill(::getpid(), SIGINT);
      }
      return G_SOURCE_REMOVE;
    }, &quit);
    std::optional<host::IpcAnswer> opened;
    browser_capture::print(*views, **tab,
                           host::Responder("browser_view_print", [&](host::IpcAnswer answer) { opened = std::move(answer); }));
    ASSERT_TRUE(spin_until([&] { return quit.asked && shown_dialogs() == 0; })) << "the dialog never showed or stayed";
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->kind, host::IpcAnswer::Kind::json) << opened->error;
  });
}

TEST(DialogsAtExit, TheTraysQuitEndsWhileTheBrowsersPrintDialogIsOpen) { print_then_quit(Road::tray_quit); }

TEST(DialogsAtExit, CtrlCEndsWhileTheBrowsersPrintDialogIsOpen) { print_then_quit(Road::interrupt); }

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
