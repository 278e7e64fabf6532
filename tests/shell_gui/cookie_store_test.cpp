// Cookies of the shared webview data live in the webview data folder on disk (beside local
// storage, out of reach of the cache clean-up), so a signed-in page stays signed in across runs.

#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <thread>

#include "host/app.h"
#include "host/gtk/gtk_backend.h"
#include "host/gtk/gtk_webview.h"
#include "shell_gui/desktop_session.h"
#include "support/process_helpers.h"
#include "support/temp_home.h"

namespace rorer_edazuri::shellgui {
namespace {

std::string file_or_empty(const std::filesystem::path& path) {
  return std::filesystem::exists(path) ? testkit::read_file(path) : std::string();
}

TEST(CookieStore, ACookieOfTheSharedDataIsWrittenToTheDataFolder) {
  testkit::TempHome home;
  ASSERT_TRUE(in_process_session().ready());
  const auto data_dir = home.home() / "webkit";
  auto backend = host::gtk::GtkBackend::create({.data_dir = data_dir});
  ASSERT_TRUE(backend) << backend.error();
  auto& gtk = **backend;
  host::Builder builder;
  builder.main_window(host::WindowConfig{.label = "main", .visible = false},
                      host::WebviewConfig{.label = "main", .url = "about:blank"});
  auto app = builder.build(std::move(*backend));
  ASSERT_TRUE(app) << app.error();

  std::atomic<bool> stored{false};
  gtk.post([&] {
    auto view = std::static_pointer_cast<host::gtk::GtkHostWebview>((*app)->get_webview("main"));
    WebKitCookieManager* cookies =
        webkit_web_context_get_cookie_manager(webkit_web_view_get_context(view->view()));
    SoupCookie* cookie = soup_cookie_new("brix-session-probe", "kept-across-runs", "127.0.0.1", "/", 3600);
    webkit_cookie_manager_add_cookie(
        cookies, cookie, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer done) {
          *static_cast<std::atomic<bool>*>(done) =
              webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
        },
        &stored);
    soup_cookie_free(cookie);
  });
  // The loop runs until the cookie is stored and on disk (the store may keep it in its log first).
  bool on_disk = false;
  std::thread watcher([&] {
    on_disk = testkit::eventually(
        [&] {
          auto text = file_or_empty(data_dir / "data" / "cookies.sqlite") +
                      file_or_empty(data_dir / "data" / "cookies.sqlite-wal");
          return stored && text.find("kept-across-runs") != std::string::npos;
        },
        kDeadline);
    (*app)->exit(0);
  });
  (*app)->run();
  watcher.join();
  EXPECT_TRUE(stored);
  EXPECT_TRUE(on_disk);
}

}  // namespace
}  // namespace rorer_edazuri::shellgui
