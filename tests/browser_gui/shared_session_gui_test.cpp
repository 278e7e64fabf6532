// Public tabs of one site as real WebKitGTK views behind the real proxy share one session: a log-in
// in one tab is the other's before any reload, and so is a log-out; storage written in one tab
// reaches the other as it is written. Two tabs writing at once (cookies from the page and from
// the server, local storage, IndexedDB) keep every write, in the tabs and after the application
// starts again on the same profile, and no helper process of the engine reports a locked
// database. The site is a loopback server that the proxy reaches under a public name.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "app/browser/browser_views.h"
#include "app/browser/view_creation.h"
#include "app/browser_net/proxy/browser_proxy.h"
#include "gui/gui_harness.h"
#include "platform/standard_error_capture.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace rorer_edazuri {
namespace {

using guitest::GuiContext;
namespace bw = browser_webview;

constexpr std::string_view kSite = "http://site.test";

// The value of the request header `name`, empty when absent.
std::string header_of(const testkit::SeenRequest& request, std::string_view name) {
  const std::string marker = "\r\n" + std::string(name) + ": ";
  auto at = request.head.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  return request.head.substr(at, request.head.find("\r\n", at) - at);
}

// The site: its page, a log-in and a log-out (a session cookie set and removed by the server),
// a page that answers the cookies it was sent, and a cookie the server sets on request.
testkit::LoopbackServer site_server() {
  return testkit::LoopbackServer([](const testkit::SeenRequest& request) {
    const std::string& target = request.target;
    auto answer = [](const std::string& body, const std::string& headers = {}) {
      return testkit::LoopbackServer::answer(200, "OK", body, "Cache-Control: no-store\r\n" + headers);
    };
    if (target == "/login") return answer("in", "Set-Cookie: session=s3cret; Path=/; Max-Age=3600\r\n");
    if (target == "/logout") return answer("out", "Set-Cookie: session=; Path=/; Max-Age=0\r\n");
    if (target == "/whoami") return answer(header_of(request, "Cookie"));
    if (target.starts_with("/set?")) {
      // "/set?<name>=<value>": a lasting cookie set by the server.
      return answer("set", "Set-Cookie: " + target.substr(5) + "; Path=/; Max-Age=3600\r\n");
    }
    return answer("<!doctype html><title>site</title><p>site", "Content-Type: text/html\r\n");
  });
}

// The proxy: every name is the site's public address, which is dialled on loopback.
browser_proxy::ProxyOptions proxy_to(const testkit::LoopbackServer& site) {
  const auto public_address = base::IpAddress::v4(93, 184, 216, 34);
  browser_proxy::ProxyOptions options;
  options.resolve = [public_address](const std::string&, std::uint16_t) {
    return base::Result<std::vector<base::IpAddress>>(std::vector<base::IpAddress>{public_address});
  };
  options.dial = [public_address, port = site.port()](const browser_proxy::SocketAddress& target)
      -> std::optional<browser_proxy::SocketAddress> {
    if (!(target.ip == public_address)) return std::nullopt;
    return browser_proxy::SocketAddress{base::IpAddress::v4(127, 0, 0, 1), port};
  };
  return options;
}

// Runs `body` in an application with the browser's states, in the profile of `home`.
void run_browser(const testkit::LoopbackServer& site, const std::function<void(GuiContext&)>& body) {
  guitest::run_app(
      guitest::standard_bundle(),
      [&](host::Builder& builder) {
        auto proxy = std::make_shared<BrowserProxy>(proxy_to(site));
        builder.manage(std::make_shared<BrowserViews>()).manage(std::shared_ptr<bw::BrowserNetwork>(proxy));
      },
      [&](GuiContext& gui) {
        ASSERT_TRUE(guitest::wait_loaded(*gui.main_view()));
        body(gui);
        gui.app.state<BrowserViews>().stop_watcher();
      });
}

// A public tab on the site's page, once the page is there.
std::shared_ptr<host::gtk::GtkHostWebview> open_site_tab(GuiContext& gui, const std::string& tab) {
  auto created = bw::create_browser_view(gui.app, base::Url::parse(std::string(kSite) + "/").value(),
                                         *gui.app.get_webview("main"), tab, bw::ViewBounds{0, 0, 300, 300, 760});
  EXPECT_TRUE(created) << created.error();
  auto view = gui.backend.webview(std::string(bw::kLabelPrefix) + tab);
  if (!created || !view) return nullptr;
  const bool shown = guitest::spin_until([&] {
    auto title = guitest::eval(*view, "document.readyState === 'complete' ? document.title : ''");
    return title && *title == "site";
  });
  return shown ? view : nullptr;
}

std::string fetched(host::Webview& view, const std::string& path) {
  auto answer = guitest::eval_async(view, "fetch('" + path + "', {cache: 'no-store'}).then(r => r.text())");
  EXPECT_TRUE(answer && answer->is_string()) << (answer ? answer->dump() : answer.error());
  return answer && answer->is_string() ? answer->get<std::string>() : std::string();
}

TEST(SharedSession, TwoPublicTabsOfOneSiteShareALogInALogOutAndStorageLive) {
  testkit::TempHome home;
  auto site = site_server();
  run_browser(site, [&](GuiContext& gui) {
    auto a = open_site_tab(gui, "a");
    auto b = open_site_tab(gui, "b");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(guitest::eval(*b, "window.heard = ''; addEventListener('storage', e => { window.heard = e.key + '=' + e.newValue; }); true"));

    // Logged in in A: B sends the session with its next request, without a reload.
    EXPECT_EQ(fetched(*a, "/login"), "in");
    EXPECT_EQ(fetched(*b, "/whoami"), "session=s3cret");
    // Storage written in A reaches B as an event, and B reads it.
    ASSERT_TRUE(guitest::eval(*a, "localStorage.setItem('theme', 'dark'); true"));
    EXPECT_TRUE(guitest::spin_until([&] {
      auto heard = guitest::eval(*b, "window.heard");
      return heard && *heard == "theme=dark";
    }));
    auto read = guitest::eval(*b, "localStorage.getItem('theme')");
    EXPECT_TRUE(read && *read == "dark") << (read ? read->dump() : read.error());
    // Logged out in A: B is logged out too.
    EXPECT_EQ(fetched(*a, "/logout"), "out");
    EXPECT_EQ(fetched(*b, "/whoami"), "");
  });
}

// What a tab writes in each of its rounds, all under names of its own (`T`): a cookie from the
// page and one from the server (ten of each, each written ten times, the last value the round's),
// a storage key and an IndexedDB record of the round. Sets window.wrote when done.
std::string writer_script(const std::string& tab) {
  return fmt::format(R"js(
window.wrote = null;
(async () => {{
  const db = await new Promise((ok, fail) => {{
    const open = indexedDB.open('notes', 1);
    open.onupgradeneeded = () => open.result.createObjectStore('records');
    open.onsuccess = () => ok(open.result);
    open.onerror = () => fail(open.error);
  }});
  for (let i = 0; i < 100; ++i) {{
    document.cookie = 'page{0}' + (i % 10) + '=' + i + '; Max-Age=3600; Path=/';
    await fetch('/set?server{0}' + (i % 10) + '=' + i, {{cache: 'no-store'}});
    localStorage.setItem('key{0}' + i, String(i));
    await new Promise((ok, fail) => {{
      const write = db.transaction('records', 'readwrite');
      write.objectStore('records').put(i, 'record{0}' + i);
      write.oncomplete = ok;
      write.onerror = () => fail(write.error);
    }});
  }}
  db.close();
  return 'done';
}})().then(done => {{ window.wrote = done; }}, error => {{ window.wrote = String(error); }});
true
)js",
                     tab);
}

// What the view's page reads of every write: its cookies, its storage keys and values, and the
// keys of its IndexedDB records.
constexpr std::string_view kReadBack = R"js(
(async () => {
  const db = await new Promise((ok, fail) => {
    const open = indexedDB.open('notes', 1);
    open.onupgradeneeded = () => open.result.createObjectStore('records');
    open.onsuccess = () => ok(open.result);
    open.onerror = () => fail(open.error);
  });
  const records = await new Promise(ok => {
    const all = db.transaction('records').objectStore('records').getAllKeys();
    all.onsuccess = () => ok(all.result);
  });
  db.close();
  const storage = {};
  for (let i = 0; i < localStorage.length; ++i) storage[localStorage.key(i)] = localStorage.getItem(localStorage.key(i));
  return {cookies: document.cookie, storage, records};
})()
)js";

// Every write of the tabs `tabs` is in what `view` reads back.
void expect_every_write(host::Webview& view, const std::vector<std::string>& tabs, const std::string& when) {
  SCOPED_TRACE(when);
  auto seen = guitest::eval_async(view, std::string(kReadBack));
  ASSERT_TRUE(seen && seen->is_object()) << (seen ? seen->dump() : seen.error());
  const std::string cookies = "; " + (*seen)["cookies"].get<std::string>() + ";";
  const auto& storage = (*seen)["storage"];
  const auto& records = (*seen)["records"];
  for (const auto& tab : tabs) {
    for (int i = 0; i < 10; ++i) {
      for (const char* source : {"page", "server"}) {
        const std::string cookie = fmt::format("; {}{}{}={};", source, tab, i, 90 + i);
        EXPECT_NE(cookies.find(cookie), std::string::npos) << cookie << " in " << cookies;
      }
    }
    for (int i = 0; i < 100; ++i) {
      const std::string key = fmt::format("key{}{}", tab, i);
      EXPECT_TRUE(storage.contains(key) && storage[key] == std::to_string(i)) << key;
      const std::string record = fmt::format("record{}{}", tab, i);
      EXPECT_NE(std::find(records.begin(), records.end(), record), records.end()) << record;
    }
  }
}

TEST(SharedSession, TwoTabsWritingAtOnceKeepEveryWriteInTheTabsAndAfterARestart) {
  // The engine's helper processes print to this process's standard error: a locked database is
  // reported there.
  std::mutex mutex;
  std::vector<std::string> complaints;
  auto capture = platform::StandardErrorCapture::start([&](std::string_view line) {
    if (line.find("database is locked") == std::string_view::npos) return;
    std::lock_guard lock(mutex);
    complaints.emplace_back(line);
  });
  ASSERT_TRUE(capture) << capture.error();

  testkit::TempHome home;
  auto site = site_server();
  const std::vector<std::string> tabs{"A", "B"};
  run_browser(site, [&](GuiContext& gui) {
    auto a = open_site_tab(gui, "a");
    auto b = open_site_tab(gui, "b");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(guitest::eval(*a, writer_script("A")));
    ASSERT_TRUE(guitest::eval(*b, writer_script("B")));
    for (auto* view : {a.get(), b.get()}) {
      EXPECT_TRUE(guitest::spin_until([&] {
        auto wrote = guitest::eval(*view, "window.wrote");
        return wrote && !wrote->is_null();
      }, std::chrono::seconds(120)));
      auto wrote = guitest::eval(*view, "window.wrote");
      EXPECT_TRUE(wrote && *wrote == "done") << (wrote ? wrote->dump() : wrote.error());
    }
    expect_every_write(*a, tabs, "in the first tab");
    expect_every_write(*b, tabs, "in the second tab");
  });
  // The same profile, in an application started afresh.
  run_browser(site, [&](GuiContext& gui) {
    auto c = open_site_tab(gui, "c");
    ASSERT_TRUE(c);
    expect_every_write(*c, tabs, "after a restart");
  });
  capture->reset();
  std::lock_guard lock(mutex);
  EXPECT_TRUE(complaints.empty()) << complaints.front();
}

}  // namespace
}  // namespace rorer_edazuri
