#pragma once
// What the webview contract suite sees of a running application, the same on every back end: a
// child view's page driven as its user or its own scripts would drive it (following a link,
// asking for a window, setting its title), scripts run in a script world or the page's own, and
// waiting until something the view reported holds.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "host/app.h"

namespace rorer_edazuri::viewcontract {

// The pages every back end serves at the app origin.
inline constexpr const char* kPages[] = {"/a.html", "/b.html", "/c.html", "/refused.html"};
// The bytes of the file every back end serves for downloading.
inline constexpr const char* kDownloadBytes = "downloaded bytes";

class ViewSide {
 public:
  virtual ~ViewSide() = default;
  virtual host::App& app() = 0;
  // The page follows a link to `url` (a navigation of its top document).
  virtual void follow_link(host::Webview& view, const std::string& url) = 0;
  // The user clicks in the page, which asks for a new window at `url`: by script (window.open,
  // `times` times in the one click) or by a link with a target.
  virtual void open_window(host::Webview& view, const std::string& url, bool by_link, int times = 1) = 0;
  virtual void set_title(host::Webview& view, const std::string& title) = 0;
  // Where the file to download is served (kDownloadBytes), and the page downloading it.
  virtual std::string download_url() = 0;
  virtual void download(host::Webview& view, const std::string& url) = 0;
  // The transfers of downloads given a destination run to their end (a real view's do by themselves).
  virtual void complete_downloads() = 0;
  // How the engine saw the downloads this side started end, in order: "cancelled" for one
  // cancelled before it had anywhere to write, "placed <path>" for one given a file, "failed
  // <text>" otherwise. One still waiting is not listed.
  virtual std::vector<std::string> engine_download_ends() = 0;
  // Runs `script` in the page's main frame, in `world` when one is named, and waits for the answer.
  virtual base::Result<base::Json> eval(host::Webview& view, const std::string& script,
                                        const std::optional<std::string>& world) = 0;
  // The print dialog is replaced by a double that reports the label of the view it runs for.
  virtual void replace_print_dialog(std::function<void(const std::string& label)> ran) = 0;
  // The page of `view` asks for the microphone (getUserMedia): whether it got it.
  virtual base::Result<bool> ask_for_microphone(host::Webview& view) = 0;
  // The page of `view` asks the state of the permission `name` ("granted", "denied", "prompt").
  virtual base::Result<std::string> permission_state(host::Webview& view, const std::string& name) = 0;
  // Waits (letting the views work) until `condition` holds; false when the time limit passed.
  virtual bool wait_until(const std::function<bool()>& condition) = 0;
};

using Scenario = std::function<void(ViewSide&)>;

struct BackEnd {
  std::string name;
  // Runs an application whose window "main" shows "/index.html", and plays `scenario` against it.
  std::function<void(const Scenario& scenario)> run;
};

inline void PrintTo(const BackEnd& back_end, std::ostream* out) { *out << back_end.name; }

BackEnd headless_back_end();
std::vector<BackEnd> all_back_ends();

}  // namespace rorer_edazuri::viewcontract
