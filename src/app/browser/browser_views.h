#pragma once
// The in-app browser's state, as far as the shell's window handling needs it: whether the main
// window can be seen (visible and not minimised), watched by the browser views so that they
// follow the main window. Tabs are added to this record by the browser views themselves.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "host/app_handle.h"

namespace rorer_edazuri {

namespace browser_webview {

struct ViewWatchState {
  bool main_window_visible = false;
  std::uint64_t version = 0;
};

}  // namespace browser_webview

struct BrowserViews {
  std::mutex mutex;
  std::condition_variable changed;
  browser_webview::ViewWatchState watch;

  browser_webview::ViewWatchState snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return watch;
  }
};

namespace browser_webview {

// Reads whether the main window is visible and not minimised and stores it in the watched state;
// bumps the version and wakes the watchers only when the value changed. Does nothing without
// BrowserViews or without a main window; never fails.
void sync_main_window_visibility(host::AppHandle& app);

}  // namespace browser_webview
}  // namespace rorer_edazuri
