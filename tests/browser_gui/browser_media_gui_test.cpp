// Screenshots, printing, clearing the browsing data and the microphone on real WebKitGTK views:
// a parked tab's picture has its view's size and the tab is hidden again, a clip of the main page
// has the clip's size, a print run to a file writes a PDF, clearing the tabs' profile removes a
// page's cookie and storage but not the main webview's, and the main webview's getUserMedia asks
// the user once, is remembered, and asks again after a reset.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>

#include "app/browser/browser_capture.h"
#include "app/browser/browser_views.h"
#include "app/browser/browsing_data.h"
#include "app/browser/view_creation.h"
#include "app/browser/webview_permissions.h"
#include "app/browser_net/proxy/browser_proxy.h"
#include "gui/gui_harness.h"
#include "host/plugin_image.h"
#include "support/loopback_server.h"

namespace rorer_edazuri {
namespace {

using guitest::GuiContext;
namespace bw = browser_webview;
namespace wp = webview_permissions;


// An answer of a command body called directly, read on the GTK loop.
struct Answer {
  // The slot is shared, not a plain member: the responder's closure holds its own reference, so an
  // answer that comes after this object is gone still writes to live memory.
  std::shared_ptr<std::optional<host::IpcAnswer>> value = std::make_shared<std::optional<host::IpcAnswer>>();
  host::Responder responder(const char* name) {
    return host::Responder(name, [value = value](host::IpcAnswer answer) { *value = std::move(answer); });
  }
  host::IpcAnswer wait() {
    // When no answer comes in time, this fails the test without stopping it, and the next line
    // hands back a failure answer. The caller's check of the kind then fails too, instead of an
    // empty optional being read.
    EXPECT_TRUE(guitest::spin_until([&] { return value->has_value(); }));
    return value->value_or(host::IpcAnswer::failure("no answer"));
  }
};

// Runs the body inside a started app with the browser state in place. An ASSERT leaves only the
// lambda it stands in: one that fails in the body still returns here and the watcher is stopped,
// while a main page that does not load skips the body altogether.
void run_browser(const std::function<void(GuiContext&, BrowserViews&)>& body) {
  // Declared before the app runs, so the temporary home outlives everything that writes into it.
  testkit::TempHome home;
  home.env().set("TMPDIR", home.home().string());
  guitest::run_app(
      guitest::standard_bundle(),
      [&](host::Builder& builder) {
        // One proxy object is managed under two types, its own and the network interface, so
        // lookups by either type reach the same instance.
        auto proxy = std::make_shared<BrowserProxy>();
        builder.manage(std::make_shared<BrowserViews>())
            .manage(proxy)
            .manage(std::shared_ptr<bw::BrowserNetwork>(proxy));
      },
      [&](GuiContext& gui) {
        ASSERT_TRUE(guitest::wait_loaded(*gui.main_view()));
        body(gui, gui.app.state<BrowserViews>());
        gui.app.state<BrowserViews>().stop_watcher();
      });
}

// Answers every path with the same page. The handler keeps its own copy of the text, because it
// serves requests after the caller's argument is gone.
testkit::LoopbackServer page_server(const std::string& html) {
  return testkit::LoopbackServer(
      [html](const testkit::SeenRequest&) {
        return testkit::LoopbackServer::answer(200, "OK", html, "Content-Type: text/html\r\n");
      },
      testkit::kBrowserPagePorts);
}

TEST(BrowserMedia, AParkedTabsPictureHasItsViewsSizeAndTheTabIsHiddenAgain) {
  run_browser([](GuiContext& gui, BrowserViews& views) {
    auto local = page_server("<!doctype html><body style='background:#0a0'>tab</body>");
    views.grant("p", base::Url::parse(local.url()).value().origin());
    auto tab = bw::create_browser_view(gui.app, base::Url::parse(local.url("/")).value(), *gui.app.get_webview("main"),
                                       "p", bw::ViewBounds{0, 0, 400, 300, 760});
    ASSERT_TRUE(tab) << tab.error();
    auto page = gui.backend.webview("vozev-browser-p");
    ASSERT_TRUE(guitest::wait_loaded(*page, 2));
    // Hiding parks the tab. The capture below must show it to get a picture and then put it back.
    ASSERT_TRUE((*tab)->hide());
    const double density = gui.app.get_window("main")->scale_factor();
    // The expected size comes from where the view was really placed, not from the 400 by 300 asked
    // for above.
    const auto placed = views.bounds_of("p");
    ASSERT_TRUE(placed);
    const host::LogicalRect rect = *placed;

    Answer answer;
    browser_capture::capture(gui.app, gui.app.try_state<BrowserViews>(),
                             browser_capture::choose_target(gui.app, "main", std::string("p"), std::nullopt).value(),
                             answer.responder("browser_capture"));
    auto picture = answer.wait();
    ASSERT_EQ(picture.kind, host::IpcAnswer::Kind::bytes) << picture.error;
    auto image = host::decode_png(picture.bytes);
    ASSERT_TRUE(image) << image.error();
    // Bounds are logical and the picture is in device pixels, so the density scales them: a width
    // of 400 at density 2 gives 800. A fractional product is rounded to the nearest pixel.
    EXPECT_EQ(image->width, static_cast<std::uint32_t>(std::lround(rect.width * density)));
    EXPECT_EQ(image->height, static_cast<std::uint32_t>(std::lround(rect.height * density)));
    // The page's green, not a blank: the parked view rendered before it was taken.
    const auto middle = (std::size_t{image->height / 2} * image->width + image->width / 2) * 4;
    // The length is given because the colour begins with a zero byte, where a plain C string would
    // end and compare as empty. Alpha is left out.
    EXPECT_EQ(image->rgba.substr(middle, 3), std::string("\x00\xaa\x00", 3));
    // Polled, since the tab may be hidden only after the answer has arrived.
    EXPECT_TRUE(guitest::spin_until([&] { return !(*tab)->is_visible(); }));
  });
}

TEST(BrowserMedia, AClipOfTheMainPageHasTheClipsSize) {
  run_browser([](GuiContext& gui, BrowserViews&) {
    const double density = gui.app.get_window("main")->scale_factor();
    Answer answer;
    // With no tab named, the clip is taken from the main page itself.
    auto target = browser_capture::choose_target(gui.app, "main", std::nullopt, host::ViewBounds{10, 10, 300, 200, 760});
    ASSERT_TRUE(target) << target.error();
    browser_capture::capture(gui.app, gui.app.try_state<BrowserViews>(), std::move(*target),
                             answer.responder("browser_capture"));
    auto picture = answer.wait();
    ASSERT_EQ(picture.kind, host::IpcAnswer::Kind::bytes) << picture.error;
    auto image = host::decode_png(picture.bytes);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, static_cast<std::uint32_t>(300 * density));
    EXPECT_EQ(image->height, static_cast<std::uint32_t>(200 * density));
  });
}

TEST(BrowserMedia, APrintRunToAFileWritesAPdf) {
  run_browser([](GuiContext& gui, BrowserViews& views) {
    testkit::TempDir out;
    const auto pdf = out.path() / "page.pdf";
    // The dialog's double chooses the file printer, as a user picking "Print to File" would.
    gui.backend.replace_print_dialog([pdf](WebKitPrintOperation* operation, GtkWindow*, const std::string&) {
      GtkPrintSettings* settings = gtk_print_settings_new();
      gtk_print_settings_set_printer(settings, "Print to File");
      gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
      // The output setting takes a URI, not a path. GLib allocates the string and the settings
      // copy it, so it can be freed straight after.
      gchar* uri = g_filename_to_uri(pdf.c_str(), nullptr, nullptr);
      gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
      g_free(uri);
      // The operation takes its own reference to the settings, which lets ours go before printing
      // starts. They must be set first, as printing uses whatever the operation holds then.
      webkit_print_operation_set_print_settings(operation, settings);
      g_object_unref(settings);
      webkit_print_operation_print(operation);
      return true;
    });
    Answer answer;
    browser_capture::print(views, *gui.app.get_webview("main"), answer.responder("browser_view_print"));
    auto opened = answer.wait();
    ASSERT_EQ(opened.kind, host::IpcAnswer::Kind::json) << opened.error;
    // Printing goes on asynchronously, so the file is polled. Checking the header and the end
    // marker keeps a half-written file from passing.
    EXPECT_TRUE(guitest::spin_until([&] {
      auto text = testkit::read_file(pdf);
      return text.starts_with("%PDF-") && text.find("%%EOF") != std::string::npos;
    }));
  });
}

TEST(BrowserMedia, ClearingRemovesATabPagesCookieAndStorageButNotTheMainWebviews) {
  run_browser([](GuiContext& gui, BrowserViews& views) {
    auto local = page_server("<!doctype html><body>stored</body>");
    // A view in the tabs' shared profile, reaching the loopback page directly.
    host::WebviewConfig config;
    config.label = "vozev-browser-stored";
    config.url = local.url("/");
    config.bounds = {0, 0, 300, 200};
    // The folder decides which store the page's cookie and storage land in. With another one, the
    // clearing below would have nothing of this page to remove.
    config.data_dir = (gui.app.paths().app_local_data_dir().value() / bw::kBrowserProfileFolder).string();
    ASSERT_TRUE(gui.app.create_webview("main", config));
    auto page = gui.backend.webview("vozev-browser-stored");
    ASSERT_TRUE(guitest::wait_loaded(*page));
    // Reads both stores in one string: "k=v|v" when filled and "|" when empty. The fallback turns
    // a missing key into an empty text instead of null.
    const std::string read = "document.cookie + '|' + (localStorage.getItem('k') ?? '')";
    ASSERT_TRUE(guitest::eval(*page, "document.cookie = 'k=v; max-age=3600'; localStorage.setItem('k', 'v'); true"));
    ASSERT_EQ(guitest::eval(*page, read).value(), "k=v|v");
    auto main = gui.main_view();
    // The control value: it lives in the main webview's own store and must survive.
    ASSERT_TRUE(guitest::eval(*main, "localStorage.setItem('main', 'kept'); true"));

    Answer answer;
    bw::clear_browsing_data(gui.app, gui.app.try_state<BrowserViews>(), false, answer.responder("browser_view_clear_data"));
    auto cleared = answer.wait();
    ASSERT_EQ(cleared.kind, host::IpcAnswer::Kind::json) << cleared.error;
    // The reload makes a new document read the stores afresh, so values held by the old one cannot
    // decide the result.
    ASSERT_TRUE(page->reload());
    // The first load counts too, so waiting for two keeps the page from before the reload from
    // satisfying this.
    ASSERT_TRUE(guitest::wait_loaded(*page, 2));
    EXPECT_EQ(guitest::eval(*page, read).value(), "|");
    EXPECT_EQ(guitest::eval(*main, "localStorage.getItem('main')").value(), "kept");
    (void)views;
  });
}

// Answers the next microphone question with `allow`, as the user would click.
bool answer_question(bool allow) {
  // Polls the GTK loop until a visible message dialog turns up, and returns false if none does.
  // The response is sent through the dialog's own signal, so the waiting code sees what a click
  // would give.
  return guitest::spin_until([&] {
    GList* toplevels = gtk_window_list_toplevels();
    GtkWidget* dialog = nullptr;
    for (GList* item = toplevels; item; item = item->next) {
      if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) dialog = GTK_WIDGET(item->data);
    }
    // Only the list belongs to the caller, not the windows in it. It is freed before either return
    // below.
    g_list_free(toplevels);
    if (!dialog) return false;
    gtk_dialog_response(GTK_DIALOG(dialog), allow ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
    return true;
  });
}

TEST(BrowserMedia, TheMainWebviewsMicrophoneIsAskedOnceRememberedAndAskedAgainAfterAReset) {
  run_browser([](GuiContext& gui, BrowserViews& views) {
    auto decisions = std::make_shared<wp::MicrophoneDecisions>();
    gui.app.set_permission_handler(wp::permission_handler(gui.app, decisions));
    // Mock devices let the recording work on a machine without a microphone.
    gui.backend.use_mock_capture_devices();
    auto main = gui.main_view();
    // The promise never rejects: it gives 'granted' or the error's name. The tracks are stopped at
    // once, so no recording is left over between the steps.
    const std::string ask =
        "navigator.mediaDevices.getUserMedia({audio: true}).then(s => { s.getTracks().forEach(t => t.stop());"
        " return 'granted'; }, e => e.name)";
    // The question comes while the page waits for its answer.
    auto started = guitest::eval(*main, "window.__asked = (" + ask + "); true");
    ASSERT_TRUE(started);
    ASSERT_TRUE(answer_question(true));
    EXPECT_EQ(guitest::eval_async(*main, "window.__asked").value(), "granted");
    EXPECT_EQ(decisions->decision("brix://localhost"), true);

    // Remembered: after a reload no question comes.
    ASSERT_TRUE(main->reload());
    ASSERT_TRUE(guitest::wait_loaded(*main, 2));
    // Nobody answers a dialog at this point, so 'granted' can only come from the remembered
    // decision.
    EXPECT_EQ(guitest::eval_async(*main, ask).value(), "granted");
    EXPECT_EQ(guitest::eval_async(*main, "navigator.permissions.query({name: 'microphone'}).then(s => s.state)").value(),
              "granted");

    // A reset while the page records stops the recording, and the same document's next request
    // asks again instead of being answered from the engine's memory of the document.
    ASSERT_EQ(guitest::eval_async(*main, "navigator.mediaDevices.getUserMedia({audio: true})"
                                         ".then(s => { window.__kept = s; return 'recording'; })").value(),
              "recording");
    Answer reset;
    wp::reset_microphone(gui.app, views, decisions, "main", reset.responder("reset_microphone_permission"));
    ASSERT_EQ(reset.wait().kind, host::IpcAnswer::Kind::json);
    // The kept stream was never stopped by the page, so its track can end only through the reset.
    EXPECT_TRUE(guitest::spin_until(
        [&] { return guitest::eval(*main, "window.__kept.getTracks()[0].readyState").value() == "ended"; }));
    EXPECT_EQ(guitest::eval_async(*main, "navigator.permissions.query({name: 'microphone'}).then(s => s.state)").value(),
              "prompt");
    ASSERT_TRUE(guitest::eval(*main, "window.__asked = (" + ask + "); true"));
    // Refused this time, so that the two outcomes differ: a grant still remembered would give
    // 'granted', not the error's name.
    ASSERT_TRUE(answer_question(false));
    EXPECT_EQ(guitest::eval_async(*main, "window.__asked").value(), "NotAllowedError");
  });
}

}  // namespace
}  // namespace rorer_edazuri
