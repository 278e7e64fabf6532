/*
 * Calls the host's plugin services as the main page would, with the application's real permission
 * table in front and a headless backend behind. The table is asked first and refuses with "not
 * allowed by ACL"; a granted call goes on to its plugin, which may still refuse it with a text of
 * its own. The backend records what would have reached the desktop, so the tests check the effect
 * as well as the answer.
 */
#include "host/plugin_services.h"

#include <gtest/gtest.h>

#include "app/context/permissions.h"
#include "host/headless/test_driver.h"

namespace rorer_edazuri::host {
namespace {

using base::Json;
using headless::HeadlessDriver;

// Plugins and permissions are both needed: a plugin without a grant is refused by the table. They
// have to be added before the builder is moved into start.
std::unique_ptr<HeadlessDriver> start_with_services() {
  Builder builder;
  builder.main_window(WindowConfig{.label = "main", .visible = false}, WebviewConfig{.label = "main"});
  builder.plugin(make_event_plugin()).plugin(make_process_plugin()).plugin(make_opener_plugin());
  builder.plugin(make_clipboard_plugin()).plugin(make_notification_plugin()).plugin(make_window_plugin());
  builder.permissions(context::main_webview_permissions());
  return std::move(HeadlessDriver::start(std::move(builder))).value();
}

std::string error_of(const IpcAnswer& answer) { return answer.kind == IpcAnswer::Kind::error ? answer.error : ""; }

TEST(Opener, OpensOnlyHttpHttpsAndMailtoWithTheDefaultHandler) {
  auto driver = start_with_services();
  struct Case {
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {{{"url", "https://example.com/a/b?c=d&e=f"}}, ""},
      {{{"url", "http://example.com"}}, ""},
      {{{"url", "mailto:help@example.com"}}, ""},
      {{{"url", "tel:+4912345"}}, "Not allowed to open url tel:+4912345"},
      {{{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
      {{{"url", "HTTPS://example.com"}}, "Not allowed to open url HTTPS://example.com"},
      {{{"url", "https://example.com"}, {"with", "firefox"}}, "Not allowed to open url https://example.com with firefox"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(driver->invoke("plugin:opener|open_url", c.args)), c.error) << c.args;
  // Three of the seven calls were accepted, and just those were recorded, in call order: a refused
  // URL never gets as far as the opener.
  EXPECT_EQ(driver->backend().recorded_opener().requests(),
            (std::vector<std::string>{"url https://example.com/a/b?c=d&e=f", "url http://example.com",
                                      "url mailto:help@example.com"}));
  // Here the command itself is not granted, so the table answers and the text differs from the
  // scope refusals above.
  EXPECT_EQ(error_of(driver->invoke("plugin:opener|reveal_item_in_dir", Json{{"path", "/tmp"}})),
            "Command plugin:opener|reveal_item_in_dir not allowed by ACL");
}

// No window is named in the calls; they act on the window of the calling webview, here "main".
TEST(WindowService, ActsOnTheCallersWindowWithinTheGrant) {
  auto driver = start_with_services();
  EXPECT_EQ(error_of(driver->invoke("plugin:window|toggle_maximize")), "");
  EXPECT_EQ(driver->invoke("plugin:window|is_maximized").value, true);
  EXPECT_EQ(error_of(driver->invoke("plugin:window|maximize")), "Command plugin:window|maximize not allowed by ACL");
  EXPECT_EQ(error_of(driver->invoke("plugin:window|show")), "");
  EXPECT_EQ(driver->invoke("plugin:window|is_visible").value, true);
  // The two queries and the refused maximize leave no entry, so the list holds just the calls that
  // changed the window.
  EXPECT_EQ(driver->backend().window("main")->operations(), (std::vector<std::string>{"toggle_maximize", "show"}));
}

TEST(EventService, PageEmitsReachListenersAndPages) {
  auto driver = start_with_services();
  // The promise carries the payload out of the listener and lets the test wait for it, whichever
  // thread the listener runs on. A second delivery would throw, because a promise can be set once.
  std::promise<Json> heard;
  driver->app().listen("vozev:ping", [&](const std::string&, const Json& payload) { heard.set_value(payload); });
  EXPECT_EQ(error_of(driver->invoke("plugin:event|emit", Json{{"event", "vozev:ping"}, {"payload", {{"n", 1}}}})), "");
  EXPECT_EQ(heard.get_future().get(), (Json{{"n", 1}}));
  auto first = driver->invoke("plugin:event|listen", Json{{"event", "server-port"}});
  auto second = driver->invoke("plugin:event|listen", Json{{"event", "server-port"}});
  // Each listen call gets its own id, even for the same event, so one listener can be told from
  // the other.
  EXPECT_NE(first.value, second.value);
}

TEST(ClipboardAndNotifications, WriteTextAndNotifyAreServedReadTextIsNot) {
  auto driver = start_with_services();
  EXPECT_EQ(error_of(driver->invoke("plugin:clipboard-manager|write_text", Json{{"text", "report"}})), "");
  // The page may write text but not read it back, so the test looks into the backend's clipboard
  // directly.
  EXPECT_EQ(*driver->backend().memory_clipboard().read_text().value(), "report");
  EXPECT_EQ(error_of(driver->invoke("plugin:clipboard-manager|read_text")),
            "Command plugin:clipboard-manager|read_text not allowed by ACL");
  // Reading an image is granted, so this error comes from the plugin: the clipboard holds text at
  // this point.
  EXPECT_EQ(error_of(driver->invoke("plugin:clipboard-manager|read_image")), "The clipboard holds no image.");
  driver->backend().memory_clipboard().put_png("\x89PNG");
  auto image = driver->invoke("plugin:clipboard-manager|read_image");
  // An image is answered as raw bytes, not as a JSON value. The four bytes put in are no complete
  // PNG and still come back unchanged, so they are not decoded on the way.
  EXPECT_EQ(image.kind, IpcAnswer::Kind::bytes);
  EXPECT_EQ(image.bytes, "\x89PNG");
  EXPECT_EQ(error_of(driver->invoke("plugin:notification|notify", Json{{"options", {{"title", "T"}, {"body", "B"}}}})), "");
  EXPECT_EQ(driver->backend().recorded_notifications().shown(), (std::vector<std::pair<std::string, std::string>>{{"T", "B"}}));
}

// The exit call is itself answered without an error; the run then ends, and wait_for_exit hands
// back the code that the page gave.
TEST(ProcessService, ExitEndsTheRunWithTheCode) {
  auto driver = start_with_services();
  EXPECT_EQ(error_of(driver->invoke("plugin:process|exit", Json{{"code", 7}})), "");
  EXPECT_EQ(driver->wait_for_exit(), 7);
}

}  // namespace
}  // namespace rorer_edazuri::host
