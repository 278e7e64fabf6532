#pragma once
// Creating a browser tab's view: a child webview of the main window named after the tab, with the
// shared browser profile behind the shared proxy, or, for a granted local page, a private profile
// in a folder of its own behind a proxy listener of its own. Its hooks are installed and it is
// placed before it is sent to its address (it starts on about:blank).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/browser/browser_views.h"
#include "base/result.h"
#include "base/url.h"
#include "host/app_handle.h"

namespace rorer_edazuri::browser_webview {

// The shared profile's folder, in the application's local data folder.
inline constexpr std::string_view kBrowserProfileFolder = "browser-profile";
// What every view runs at the start of each document: the page guard's release, where the page
// guard defined it (after the plugins' scripts, before the page's own).
inline constexpr std::string_view kPageGuardRelease = "window.__vozevPageGuard?.();";
// Private profiles of granted local pages are folders named this and six characters in the
// system's temporary folder.
inline constexpr std::string_view kPrivateProfilePrefix = ".tmp";

// Where a new view's network and data go: the proxy it is given (the shared one, or a granted
// local page's own), and for a granted local page the private profile folder it gets instead of
// the shared profile.
struct ViewProfile {
  std::string proxy_address;
  std::optional<std::filesystem::path> private_dir;
};

// The profile part of a new view's settings: its proxy, its folder and private mode.
void configure_browser_profile(host::WebviewConfig& config, host::AppHandle& app, const ViewProfile& profile);

// The front end's rectangle (its page's pixels) as a rectangle of the main window: offset by the
// main webview's position and scaled by its width over the page's viewport width (1 when either
// is not positive). Sizes are at least 1; positions may be negative (a parked view).
host::LogicalRect view_rect_in_main_window(host::Webview& main_webview, const ViewBounds& bounds);
// Where a parked view goes: left of the window, keeping its size and y.
host::LogicalRect parked_rect(const host::LogicalRect& rect);

base::Status set_view_bounds(host::Webview& view, const host::LogicalRect& rect);
base::Status set_view_muted(host::Webview& view, bool muted);

// Creates the tab's view for `target` (already approved by the address policy) at `bounds`, and
// sends it there. On success the registry holds its rectangle and the address watcher runs.
// `asked_at` is the arrival of the call asking for the view: a close of the tab that arrived after
// it closes the view as soon as it is made. Without a call, closes from the start of the making on
// count.
base::Result<std::shared_ptr<host::Webview>> create_browser_view(host::AppHandle& app, const base::Url& target,
                                                                 host::Webview& main_webview, const std::string& tab_id,
                                                                 const ViewBounds& bounds,
                                                                 std::optional<std::uint64_t> asked_at = std::nullopt);

}  // namespace rorer_edazuri::browser_webview
