#pragma once
// A running headless application with the backend's managed states, in a temporary HOME whose
// studio home holds a real venv with the studio stand-in.

#include <gtest/gtest.h>

#include <memory>

#include "app/backend/backend_state.h"
#include "app/backend/backend_stop.h"
#include "app/backend/backend_watchdog.h"
#include "app/backend/desktop_backend_owner.h"
#include "app/backend/process.h"
#include "app/diagnostics/state.h"
#include "app/native/native_path_lease.h"
#include "app/backend/shutdown_flag.h"
#include "app/commands/command_table.h"
#include "host/app.h"
#include "host/headless/test_driver.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "support/process_helpers.h"
#include "support/studio_standin.h"
#include "support/temp_home.h"

namespace rorer_edazuri::testkit {

class BackendApp {
 public:
  explicit BackendApp(bool with_intake = true, bool with_standin = true) {
    if (with_standin) install_standin(home.studio_home());
    write_desktop_secret(home.studio_home(), "the-desktop-secret");
    host::Builder builder;
    host::WindowConfig window;
    window.label = "main";
    window.visible = false;
    host::WebviewConfig webview;
    webview.label = "main";
    webview.url = "/index.html";
    builder.main_window(window, webview);
    builder.manage(state).manage(shutdown).manage(diagnostics).manage(watchdogs);
    commands::register_commands(builder);
    if (with_intake) builder.manage(intake);
    auto started = host::headless::HeadlessDriver::start(std::move(builder));
    if (!started) throw std::runtime_error(started.error());
    driver = std::move(started).value();
    context = process::BackendContext{&driver->app(), state, shutdown, diagnostics};
  }
  // The watchdogs end before the application they report to. A test that failed half-way may
  // leave its backend running: it is stopped here, and its output readers are given the time to
  // end, before the temporary home and the application go; whatever still runs is cut off from
  // the application as on its way out.
  ~BackendApp() {
    watchdogs->stop_all();
    if (backend_pid()) (void)process::stop_backend(*state, *shutdown, diagnostics.get(), true);
    (void)readers_done();
    state->app_reach.application_gone();
  }

  std::vector<host::headless::DeliveredEvent> events(const std::string& name) const {
    std::vector<host::headless::DeliveredEvent> found;
    for (auto& e : driver->events()) {
      if (e.event == name && e.webview_label == "main") found.push_back(e);
    }
    return found;
  }
  bool has_log_line(const std::string& line) const {
    for (auto& e : events("server-log")) {
      if (e.payload == line) return true;
    }
    return false;
  }
  // The backend's output reaches the log from its own reader threads, so a line may still be on
  // its way when another event (the port announcement) has already arrived.
  bool wait_for_log_line(const std::string& line) const {
    return driver->backend().wait_for_events(
        [&](const std::vector<host::headless::DeliveredEvent>& delivered) {
          for (const auto& e : delivered) {
            if (e.event == "server-log" && e.webview_label == "main" && e.payload == line) return true;
          }
          return false;
        },
        host::headless::kDriverWaitLimit.get());
  }
  bool has_log_line_containing(const std::string& fragment) const {
    for (auto& e : events("server-log")) {
      if (e.payload.is_string() && e.payload.get<std::string>().find(fragment) != std::string::npos) return true;
    }
    return false;
  }
  // Waits until the backend's output readers have ended and what they sent has reached the pages,
  // so that a test that expects nothing from them looks only once they can say no more.
  bool readers_done() {
    bool ended = eventually([] { return threads_named("backend-stdout") == 0 && threads_named("backend-stderr") == 0; },
                            std::chrono::seconds(60));
    driver->on_main([] {});
    return ended;
  }
  std::optional<std::uint32_t> backend_pid() {
    auto guard = state->data.lock();
    if (auto* s = std::get_if<process::SpawnedBackend>(&guard->child)) return s->pid;
    return std::nullopt;
  }

  TempHome home;
  std::shared_ptr<BackendProcess> state = std::make_shared<BackendProcess>();
  std::shared_ptr<ShutdownFlag> shutdown = std::make_shared<ShutdownFlag>();
  std::shared_ptr<DiagnosticsSnapshot> diagnostics = std::make_shared<DiagnosticsSnapshot>();
  std::shared_ptr<NativeIntakeState> intake = std::make_shared<NativeIntakeState>();
  std::shared_ptr<backend_watchdog::BackendWatchdogs> watchdogs =
      std::make_shared<backend_watchdog::BackendWatchdogs>();
  std::unique_ptr<host::headless::HeadlessDriver> driver;
  process::BackendContext context;
};

// A backend of an earlier run of the application: a stand-in started by hand with this install's
// owner variables and an ownership record naming it, as the earlier run left them.
struct PreviousBackend {
  platform::Child child;
  desktop_backend_owner::DesktopBackendOwnership ownership;
  std::uint16_t port = 0;
};
PreviousBackend start_previous_backend(BackendApp& app, const std::string& faults);

}  // namespace rorer_edazuri::testkit
