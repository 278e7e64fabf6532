#pragma once
// The main window's events: bringing it to the front, close to tray, and the files dropped on the
// main webview.

#include <atomic>

#include "base/result.h"
#include "host/app_handle.h"
#include "host/window.h"

namespace rorer_edazuri {

// Managed state: when true, closing the main window hides it to the tray instead of quitting.
struct CloseToTrayState {
  std::atomic<bool> enabled{false};
};

namespace main {

// Shows, unminimises and focuses the main window (each failure ignored, nothing without one),
// then refreshes the browser views' record of its visibility.
void show_main_window(host::AppHandle& app);

// The window-event handler: resize and focus of "main" refresh the browser views' visibility; a
// close request is prevented and either hides the window (close to tray) or starts the quit flow.
void on_window_event(host::AppHandle& app, host::WindowEvent& event);

// The webview-event handler: files dropped on the main webview are remembered for 120 s.
void on_main_webview_drop(host::AppHandle& app, const host::DragDropEvent& event);

// The close-to-tray preference in "close-to-tray-v1", read at setup.
bool read_close_to_tray_preference(host::AppHandle& app);
// Persists the preference, then makes it current; answers `enabled`.
base::Result<bool> set_close_to_tray(host::AppHandle& app, bool enabled);

}  // namespace main
}  // namespace rorer_edazuri
