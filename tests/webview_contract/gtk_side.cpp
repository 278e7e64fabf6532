// The GTK back end's side of the suite: real WebKitGTK views showing pages of the app origin, a
// page's own scripts and a user's clicks driving them.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "gui/gui_harness.h"
#include "support/loopback_server.h"
#include "webview_contract/view_side.h"

namespace rorer_edazuri::viewcontract {

namespace {

using guitest::GuiContext;

// Turns text into a JSON string literal that can be pasted into a script. A quote or backslash in
// a URL or title is escaped and so cannot end the literal early.
std::string js(const std::string& text) { return base::dump_json(base::Json(text)); }

// The engine's own account of the downloads its pages start, heard beside the back end's
// handle: how each ended, and whether it ever had a file to write. Main thread only.
class EngineDownloads {
 public:
  EngineDownloads() = default;
  EngineDownloads(const EngineDownloads&) = delete;
  EngineDownloads& operator=(const EngineDownloads&) = delete;
  // The references taken when the contexts and downloads were stored keep these pointers valid
  // until here. Handlers go before the reference does: they carry `this`, and a context or
  // download living longer than this object would otherwise call into freed memory.
  ~EngineDownloads() {
    for (auto [context, id] : contexts_) {
      g_signal_handler_disconnect(context, id);
      g_object_unref(context);
    }
    for (auto* download : downloads_) {
      // The ids of the download handlers are not kept, so they are found by their data pointer,
      // which removes both the "failed" and the "finished" one.
      g_signal_handlers_disconnect_by_data(download, this);
      g_object_unref(download);
    }
  }

  // Hooks a context once, however many downloads its pages start, since a second handler would
  // record the same download twice. It has to run before the page starts a download, as one
  // already started is not heard.
  void watch(WebKitWebContext* context) {
    for (auto [watched, id] : contexts_) {
      if (watched == context) return;
    }
    gulong id = g_signal_connect(context, "download-started", G_CALLBACK(on_started), this);
    contexts_.emplace_back(WEBKIT_WEB_CONTEXT(g_object_ref(context)), id);
  }
  const std::vector<std::string>& ends() const { return ends_; }

 private:
  static void on_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<EngineDownloads*>(data);
    // The reference also keeps the address from being reused: `failures_` is keyed by pointer, and
    // a later download at a freed one's address would inherit its failure.
    self->downloads_.push_back(WEBKIT_DOWNLOAD(g_object_ref(download)));
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), self);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), self);
  }
  static void on_failed(WebKitDownload* download, GError* error, gpointer data) {
    auto* self = static_cast<EngineDownloads*>(data);
    // Cancellation by itself is not enough for "cancelled": the download must also have had no
    // destination. One cancelled after it was given a file is noted as "failed" with the engine's
    // message.
    const bool cancelled = g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
    self->failures_[download] = cancelled && !webkit_download_get_destination(download)
                                    ? std::string("cancelled")
                                    : fmt::format("failed {}", error ? error->message : "");
  }
  // The engine reports the end of a failed download too, after its failure.
  static void on_finished(WebKitDownload* download, gpointer data) {
    auto* self = static_cast<EngineDownloads*>(data);
    // A failure noted earlier decides the entry, and returning here keeps the same download from
    // being listed as "placed" too. Entries are added in this handler alone, so the list follows
    // the order in which downloads finished.
    if (auto failure = self->failures_.find(download); failure != self->failures_.end()) {
      self->ends_.push_back(failure->second);
      return;
    }
    const char* destination = webkit_download_get_destination(download);
    gchar* file = destination ? g_filename_from_uri(destination, nullptr, nullptr) : nullptr;
    self->ends_.push_back(fmt::format("placed {}", file ? file : (destination ? destination : "")));
    g_free(file);
  }

  std::vector<std::pair<WebKitWebContext*, gulong>> contexts_;
  std::vector<WebKitDownload*> downloads_;
  // Holds the text of a failure between the "failed" signal and the "finished" one that follows
  // it.
  std::map<WebKitDownload*, std::string> failures_;
  std::vector<std::string> ends_;
};

class GtkSide final : public ViewSide {
 public:
  explicit GtkSide(GuiContext& gui) : gui_(gui) {}

  host::App& app() override { return gui_.app; }

  void follow_link(host::Webview& view, const std::string& url) override {
    // The closing `true` gives the script a plain value to answer with. Setting location.href
    // merely starts the navigation, so callers still have to wait for the load or the navigation
    // hook themselves.
    auto ran = eval(view, fmt::format("location.href = {}; true", js(url)), std::nullopt);
    EXPECT_TRUE(ran) << ran.error();
  }

  // `times` counts for the script case alone; a link makes one request per click. The doubled
  // braces are fmt's escape for single ones: with `times` 3 the button's handler reads `for (let i
  // = 0; i < 3; ++i) window.open("...")`.
  void open_window(host::Webview& view, const std::string& url, bool by_link, int times) override {
    // A user's click, so that no pop-up rule stands between the page and its request.
    const std::string make =
        by_link ? fmt::format("const e = document.createElement('a'); e.href = {}; e.target = '_blank';", js(url))
                : fmt::format("const e = document.createElement('button');"
                              " e.onclick = () => {{ for (let i = 0; i < {}; ++i) window.open({}); }};",
                              times, js(url));
    // An opener left by an earlier call is removed first, so that "#opener" finds the new element.
    // The outer braces keep `e` local to this run, and the fixed size gives the click something to
    // land on.
    auto made = eval(view,
                     "{ document.getElementById('opener')?.remove(); " + make +
                         " e.id = 'opener'; e.textContent = 'open'; e.style.cssText = 'display:block;width:80px;height:30px';"
                         " document.body.appendChild(e); } true",
                     std::nullopt);
    ASSERT_TRUE(made) << made.error();
    auto page = gui_.backend.webview(view.label());
    ASSERT_TRUE(page);
    // The click is tried again until it reports success, since the element was added just now and
    // may not be ready to be hit.
    EXPECT_TRUE(guitest::spin_until([&] { return guitest::click_element(*page, "#opener"); }));
  }

  void set_title(host::Webview& view, const std::string& title) override {
    auto ran = eval(view, fmt::format("document.title = {}; true", js(title)), std::nullopt);
    EXPECT_TRUE(ran) << ran.error();
  }

  std::string download_url() override { return files_.url("/file.bin"); }
  void download(host::Webview& view, const std::string& url) override {
    auto page = gui_.backend.webview(view.label());
    ASSERT_TRUE(page);
    // Watching comes before the link is followed, or the engine could announce the download with
    // nobody listening.
    engine_downloads_.watch(webkit_web_view_get_context(page->view()));
    // A file the view cannot show: following a link to it downloads it.
    follow_link(view, url);
  }
  void complete_downloads() override {}
  std::vector<std::string> engine_download_ends() override { return engine_downloads_.ends(); }

  base::Result<base::Json> eval(host::Webview& view, const std::string& script,
                                const std::optional<std::string>& world) override {
    // The slot is shared with the callback: if the wait below gives up, the view may still answer
    // later, and it then writes to memory that is still alive.
    auto answer = std::make_shared<std::optional<base::Result<base::Json>>>();
    auto done = [answer](base::Result<base::Json> result) { *answer = std::move(result); };
    if (world) {
      view.eval_in_world(script, *world, done);
    } else {
      view.eval(script, done);
    }
    // WebKitGTK delivers its answers on the main loop, so the wait has to keep that loop turning,
    // where blocking on a future would hold the answer back.
    if (!guitest::spin_until([&] { return answer->has_value(); })) return base::err("no answer");
    return std::move(**answer);
  }

  void replace_print_dialog(std::function<void(const std::string&)> ran) override {
    gui_.backend.replace_print_dialog([ran = std::move(ran)](WebKitPrintOperation*, GtkWindow*, const std::string& label) {
      ran(label);
      return false;  // nothing printed: the dialog was cancelled
    });
  }

  base::Result<bool> ask_for_microphone(host::Webview& view) override {
    // This machine has no microphone: the engine's mock devices stand in.
    gui_.backend.use_mock_capture_devices();
    auto page = gui_.backend.webview(view.label());
    if (!page) return base::err("no such view");
    // Both outcomes are turned into a string, so a refusal arrives as an ordinary answer and not
    // as a failed script. The tracks are stopped at once so that the capture does not go on into
    // later steps.
    auto answer = guitest::eval_async(*page,
                                      "navigator.mediaDevices.getUserMedia({audio: true}).then("
                                      "s => { s.getTracks().forEach(t => t.stop()); return 'granted'; }, e => e.name)");
    if (!answer) return std::move(answer).take_error();
    if (*answer == "granted") return true;
    // NotAllowedError is the one name read as a refusal. Another, such as NotFoundError for a
    // missing device, becomes an error and is not mistaken for a denial.
    if (*answer == "NotAllowedError") return false;
    return base::err("unexpected answer " + answer->dump());
  }

  base::Result<std::string> permission_state(host::Webview& view, const std::string& name) override {
    auto page = gui_.backend.webview(view.label());
    if (!page) return base::err("no such view");
    // For "microphone" the script is `navigator.permissions.query({name: "microphone"}).then(s =>
    // s.state)`.
    auto answer = guitest::eval_async(*page, fmt::format("navigator.permissions.query({{name: {}}}).then(s => s.state)", js(name)));
    if (!answer) return std::move(answer).take_error();
    if (!answer->is_string()) return base::err("unexpected answer " + answer->dump());
    return answer->get<std::string>();
  }

  bool wait_until(const std::function<bool()>& condition) override { return guitest::spin_until(condition); }

 private:
  GuiContext& gui_;
  EngineDownloads engine_downloads_;
  // Downloads come over http, as a browser tab's do.
  testkit::LoopbackServer files_{[](const testkit::SeenRequest&) {
    // The path asked for plays no part: the same bytes come back for each request. The content
    // type is what makes the view download the file and not show it.
    return testkit::LoopbackServer::answer(200, "OK", kDownloadBytes, "Content-Type: application/octet-stream\r\n");
  }};
};

}  // namespace

BackEnd gtk_back_end() {
  return BackEnd{"Gtk", [](const Scenario& scenario) {
                   auto bundle = guitest::standard_bundle();
                   for (const char* page : kPages) {
                     bundle.files[page] = {"text/html", "<!doctype html><html><body>page</body></html>"};
                   }
                   guitest::run_app(bundle, nullptr, [&](GuiContext& gui) {
                     // Scenarios may run scripts in the main view straight away, so its page has
                     // to be loaded first. A failed assertion leaves this callback and the
                     // scenario is not played.
                     ASSERT_TRUE(guitest::wait_loaded(*gui.main_view()));
                     GtkSide side(gui);
                     scenario(side);
                   });
                 }};
}

}  // namespace rorer_edazuri::viewcontract
