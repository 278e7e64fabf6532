#pragma once
// The main webview's microphone permission. The engine remembers no decision across runs, so the
// shell keeps them: per origin, granted or denied, in a small file beside the main view's engine
// data. A page's request is answered from it; with no decision the user is asked once (on the
// blocking pool, never the main thread) and the answer kept. Questions about the state answer
// from it too ("prompt" when nothing is kept), and resetting forgets the origin's decision, so
// the next request asks again.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/browser/browser_views.h"
#include "base/result.h"
#include "base/time_limit.h"
#include "host/app_handle.h"
#include "host/ipc.h"
#include "host/permissions.h"

namespace rorer_edazuri::webview_permissions {

// The decisions' file, in the main view's engine data folder.
inline constexpr std::string_view kDecisionsFile = "microphone-decisions.json";
inline constexpr std::string_view kNoOrigin = "no origin to reset in window URL ";
inline base::TimeLimit kResetLimit{"microphone permission reset", std::chrono::seconds(10)};
inline constexpr std::string_view kResetDidNotAnswer = "the WebView did not answer the microphone permission reset";

// The origin of the main webview's address: scheme "://" host, with the port when it is not the
// scheme's default. Only http, https and the app's own scheme have one; any other address (or one
// without a host) fails with "no origin to reset in window URL " and the address.
base::Result<std::string> permission_origin(std::string_view url);

// Managed state: the kept decisions and the questions being asked.
class MicrophoneDecisions {
 public:
  MicrophoneDecisions() = default;
  // Keeps the decisions in `file` from now on, reading what it holds. A damaged file is set aside
  // and the decisions start empty. Without a file they live as long as the run.
  void use_file(std::filesystem::path file);

  std::optional<bool> decision(const std::string& origin) const;
  base::Status record(const std::string& origin, bool granted);
  // Forgets the origin's decision (nothing kept is no error).
  base::Status forget(const std::string& origin);

  // Joins the origin's open question: true when the caller is the first and must ask; `answer`
  // then hears the outcome through settle().
  bool join_question(const std::string& origin, host::MediaAccessAnswer answer);
  // Records the user's answer and hands it to everyone who waited for it. Without `remember` the
  // answer goes to those who waited and nothing is kept: nobody answered the question.
  void settle(const std::string& origin, bool granted, bool remember = true);

 private:
  base::Status save_locked();

  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> file_;
  std::map<std::string, bool> decisions_;
  std::map<std::string, std::vector<host::MediaAccessAnswer>> waiting_;
};

// Forgets the microphone decision of the origin that the webview `caller_label` shows, on the
// blocking pool (the file is written there), withdraws the access of the document it shows, and
// answers `responder`: null, an error text, or
// "the WebView did not answer the microphone permission reset" after the limit.
void reset_microphone(host::AppHandle& app, BrowserViews& views, std::shared_ptr<MicrophoneDecisions> decisions,
                      const std::string& caller_label, host::Responder responder);

// What the user is asked.
host::MessageDialog microphone_question(const std::string& app_name, const std::string& origin);

// The handler of the main webview's permissions: microphone requests answered from the decisions
// (the camera is never given), and the microphone's state.
host::PermissionHandler permission_handler(host::AppHandle& app, std::shared_ptr<MicrophoneDecisions> decisions);

}  // namespace rorer_edazuri::webview_permissions
