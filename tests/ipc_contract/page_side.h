#pragma once
// What the IPC contract suite sees of a running application, the same on every back end: calls as
// a page makes them (from the main page through its bridge, or from elsewhere around it), events
// as the main page hears them, and scripts run in the main page.

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "host/app.h"

namespace rorer_edazuri::ipccontract {

// Bytes made by a rule, sent as a view into the middle of a larger buffer (so only the viewed
// bytes may travel): byte j of the view is ((j + offset) * 31 + 7) mod 256.
struct Pattern {
  std::size_t size = 0;
  std::size_t offset = 0;
};
std::string pattern_bytes(const Pattern& pattern);

struct RawBytes {
  std::string bytes;
};

using Body = std::variant<base::Json, RawBytes, Pattern>;

struct PageCall {
  std::string name;
  Body body = base::Json::object();
  std::vector<std::pair<std::string, std::string>> headers;
};

struct PageAnswer {
  enum class Kind { json, bytes, error };
  Kind kind = Kind::error;
  // json: the answer's JSON text as the page reads it; bytes: the bytes; error: the rejection.
  std::string text;
};

// Where a call comes from.
enum class From {
  main_page,     // the main webview's top frame, through the bridge
  iframe,        // a frame of the app origin inside the main page, around the bridge
  child_view,    // another webview showing a page of the app origin
  foreign_page,  // another webview showing a page of another origin
};

class PageSide {
 public:
  virtual ~PageSide() = default;
  virtual host::App& app() = 0;
  virtual PageAnswer call(const PageCall& call, From from = From::main_page) = 0;
  // Issues every call from the main page before waiting for any; the answers in the calls' order.
  virtual std::vector<PageAnswer> call_together(const std::vector<PageCall>& calls) = 0;
  // The main page starts listening to `event`.
  virtual void listen(const std::string& event) = 0;
  // The payload texts the main page heard for `event`, once it heard `count` of them (or the
  // time limit passed).
  virtual std::vector<std::string> heard(const std::string& event, std::size_t count) = 0;
  // Runs `script` in the main page.
  virtual base::Result<base::Json> eval(const std::string& script) = 0;
  // Whether a webview other than the main one can show a page of the app origin at all.
  virtual bool other_views_show_app_pages() const { return true; }
};

using Configure = std::function<void(host::Builder&)>;
using Scenario = std::function<void(PageSide&)>;

struct BackEnd {
  std::string name;
  // Runs an application whose main window "main" shows "/index.html" of the test pages, with what
  // `configure` adds, and plays `scenario` against it.
  std::function<void(const Configure& configure, const Scenario& scenario)> run;
};

// How gtest names a back end in its messages.
inline void PrintTo(const BackEnd& back_end, std::ostream* out) { *out << back_end.name; }

BackEnd headless_back_end();
// Every back end this build has (the build picks the file that defines it).
std::vector<BackEnd> all_back_ends();

}  // namespace rorer_edazuri::ipccontract
