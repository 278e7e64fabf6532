#pragma once
// Screenshots of a tab or of a part of the main webview's page, and the print dialog of a tab.
//
// A tab that is not the shown one is hidden and renders nothing, so a capture parks it first: it
// is moved left of the window at its own size, shown, given a moment to render, captured, and then
// hidden again (or put back at its last bounds when the front end showed it meanwhile). The
// restore follows whichever answer came first: the picture, an error or the time limit. Two
// captures of one hidden tab park it once: the second finds it parked and leaves it alone.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/browser/browser_views.h"
#include "base/result.h"
#include "base/time_limit.h"
#include "host/app_handle.h"
#include "host/command_router.h"

namespace rorer_edazuri::browser_capture {

inline base::TimeLimit kCaptureLimit{"screenshot capture", std::chrono::seconds(10)};
inline base::TimeLimit kParkedRenderWait{"parked tab render wait", std::chrono::milliseconds(150)};
inline base::TimeLimit kPrintDialogLimit{"print dialog opening", std::chrono::seconds(5)};
inline constexpr std::size_t kMaxImageBytes = 64 * 1024 * 1024;
// The size a parked tab gets when neither its last bounds nor its view tell one.
inline constexpr host::LogicalRect kFallbackSize{0, 0, 1024, 768};

inline constexpr std::string_view kNothingToCapture = "nothing to capture";
inline constexpr std::string_view kCameBackEmpty = "The screenshot came back empty";
inline constexpr std::string_view kDidNotFinish = "The screenshot didn't finish";
inline constexpr std::string_view kPrintDidNotOpen = "The print dialog didn't open";

// What to capture: a tab's view whole, or the calling (main) webview within a clip of its page.
struct CaptureTarget {
  std::shared_ptr<host::Webview> view;
  std::optional<std::string> tab_id;
  std::optional<host::LogicalRect> clip;
};

// With a tab id, that tab's view ("invalid tab id", "no such tab"); otherwise bounds of at least 1
// in width, height and viewport width clip the caller's page (x and y below 0 become 0); else
// "nothing to capture".
base::Result<CaptureTarget> choose_target(host::AppHandle& app, const std::string& caller_label,
                                          const std::optional<std::string>& tab_id,
                                          const std::optional<host::ViewBounds>& bounds);

// Where a capture parks a tab: left of the window at y 0, at the tab's last bounds' size, else its
// view's current size; 1024 x 768 when neither is known or its window cannot be found.
host::LogicalRect capture_parking(host::AppHandle& app, host::Webview& view,
                                  const std::optional<host::LogicalRect>& last_bounds);

// The picture as the command's answer: the bytes when there are 1 to 64 MiB of them.
host::CommandResult judge_picture(base::Result<std::string> picture);

// Takes the capture and answers `responder` with the PNG bytes or an error text; nothing waits.
void capture(host::AppHandle& app, const std::shared_ptr<BrowserViews>& views, CaptureTarget target,
             host::Responder responder);

// Opens the tab view's print dialog and answers once it opened (null), failed (its error text) or
// did not report within the limit.
void print(BrowserViews& views, host::Webview& view, host::Responder responder);

}  // namespace rorer_edazuri::browser_capture
