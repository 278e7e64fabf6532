// The browser views on the headless back end with the real proxy: the registry and its checks,
// the address policy with grants, the events as the front end receives them, the hooks, the page
// script runner, the address watcher, view creation and the tab commands.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/browser/address_watcher.h"
#include "app/browser/browser_events.h"
#include "app/browser/browser_views.h"
#include "app/browser/navigation_target.h"
#include "app/browser/page_script.h"
#include "app/browser/view_creation.h"
#include "app/browser/view_hooks.h"
#include "app/browser_net/proxy/browser_proxy.h"
#include "app/commands/command_table.h"
#include "browser/answer_probe.h"
#include "browser/browser_fixture.h"
#include "app/context/permissions.h"
#include "host/headless/test_driver.h"
#include "support/capture_log.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace rorer_edazuri {
namespace {

using base::Json;
using host::IpcAnswer;
using host::headless::HeadlessDriver;
using host::headless::HeadlessWebview;
namespace bw = browser_webview;

using testkit::error_of;
using testkit::eventually;

class BrowserViewsTest : public testkit::BrowserFixture {};

TEST(BrowserRegistry, TabIdsAndBounds) {
  EXPECT_EQ(bw::browser_view_label(std::string(64, 'a')).value(), "vozev-browser-" + std::string(64, 'a'));
  EXPECT_EQ(bw::browser_view_label("Tab_1-x").value(), "vozev-browser-Tab_1-x");
  for (std::string bad : {std::string(65, 'a'), std::string(), std::string("a b"), std::string("a.b"),
                          std::string("t\xc3\xa9")}) {
    EXPECT_EQ(bw::browser_view_label(bad).error(), "invalid tab id") << bad;
  }

  auto object = bw::parse_view_bounds(Json::parse(R"({"x":1,"y":2,"width":3,"height":4,"viewportWidth":800,"extra":true})"));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->viewport_width, 800);
  auto array = bw::parse_view_bounds(Json::parse("[1,2.5,3,4,800]"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->y, 2.5);
  const std::pair<const char*, const char*> refused[] = {
      {R"({"x":1,"y":2,"width":3,"height":4})", "missing field `viewportWidth`"},
      {"[1,2,3,4]", "invalid length 4, expected struct ViewBounds with 5 elements"},
      {"[1,2,3,4,5,6]", "invalid length 6, expected fewer elements in array"},
      {R"({"x":"1","y":2,"width":3,"height":4,"viewportWidth":800})", "invalid type: string \"1\", expected f64"},
      {"7", "invalid type: integer `7`, expected struct ViewBounds"},
  };
  for (const auto& [text, error] : refused) EXPECT_EQ(bw::parse_view_bounds(Json::parse(text)).error(), error) << text;
}

TEST(BrowserEvents, EveryKindInItsKeyOrder) {
  const std::string url8192 = "https://a.example/" + std::string(8192 - 18, 'x');
  const std::string data_url = "data:text/plain," + std::string(9000, 'y');
  const std::pair<bw::BrowserEvent, std::string> cases[] = {
      {bw::event::Load{"t", "https://a.example/", true}, R"({"kind":"load","tabId":"t","url":"https://a.example/","loading":true})"},
      {bw::event::Title{"t", "T"}, R"({"kind":"title","tabId":"t","title":"T"})"},
      {bw::event::Url{"t", "https://a.example/#x"}, R"({"kind":"url","tabId":"t","url":"https://a.example/#x"})"},
      {bw::event::History{"t", true, false, std::nullopt},
       R"({"kind":"history","tabId":"t","canGoBack":true,"canGoForward":false,"icon":null})"},
      {bw::event::NewTab{"t", "https://b.example/"}, R"({"kind":"newTab","tabId":"t","url":"https://b.example/"})"},
      {bw::event::Refused{"t", "http://127.0.0.1:5174/"}, R"({"kind":"refused","tabId":"t","url":"http://127.0.0.1:5174/"})"},
      {bw::event::External{"t", "mailto:a@b.example"}, R"({"kind":"external","tabId":"t","url":"mailto:a@b.example"})"},
      {bw::event::NewTabsRefused{"t", 59}, R"({"kind":"newTabsRefused","tabId":"t","count":59})"},
      {bw::event::Unanswered{"t", "https://a.example/", 20},
       R"({"kind":"unanswered","tabId":"t","url":"https://a.example/","seconds":20})"},
      {bw::event::Download{"t", "https://a.example/f", "f.zip", std::nullopt, std::nullopt, true, false},
       R"({"kind":"download","tabId":"t","url":"https://a.example/f","name":"f.zip","path":null,"size":null,"done":true,"success":false,"downloadId":null,"marked":null,"promptId":null})"},
      {bw::event::Download{"t", "https://a.example/f", "f.zip", std::nullopt, 12, true, true, "ab", true, "cd"},
       R"({"kind":"download","tabId":"t","url":"https://a.example/f","name":"f.zip","path":null,"size":12,"done":true,"success":true,"downloadId":"ab","marked":true,"promptId":"cd"})"},
      {bw::event::DownloadCancelled{"t", "https://a.example/f", "cd"},
       R"({"kind":"downloadCancelled","tabId":"t","url":"https://a.example/f","promptId":"cd"})"},
      {bw::event::DownloadPrompt{"t", "https://a.example/f", "https://a.example/", "f.zip", "cd", false},
       R"({"kind":"downloadPrompt","tabId":"t","url":"https://a.example/f","site":"https://a.example/","name":"f.zip","id":"cd","saveAs":false,"size":null})"},
      {bw::event::DownloadPrompt{"t", "https://a.example/f", "", "f.zip", "cd", true, 5'000'000'000},
       R"({"kind":"downloadPrompt","tabId":"t","url":"https://a.example/f","site":"","name":"f.zip","id":"cd","saveAs":true,"size":5000000000})"},
      {bw::event::Url{"t", url8192}, R"({"kind":"url","tabId":"t","url":")" + url8192 + R"("})"},
      // A data: download carries the first 8192 bytes of its address, not megabytes.
      {bw::event::DownloadCancelled{"t", data_url, "cd"},
       R"({"kind":"downloadCancelled","tabId":"t","url":")" + data_url.substr(0, 8192) + R"(","promptId":"cd"})"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(base::dump_json(bw::browser_event_record(event)), text);
}

TEST_F(BrowserViewsTest, AddressPolicyWithGrants) {
  const std::uint16_t backend[] = {5000};
  struct Case {
    const char* url;
    const char* error;  // empty: opens
  };
  const Case cases[] = {
      {"https://example.com/", ""},
      {"https://example.com./", ""},
      {"http://[2606:4700::1111]/", ""},
      {"http://localhost:8890/", "this address is Vozev's own"},
      {"http://127.0.0.1:32768/", "this address is Vozev's own"},
      {"http://[::1]:8888/", "this address is Vozev's own"},
      {"http://127.0.0.1:5000/", "this address is Vozev's own"},
      {"http://localhost/", "local addresses open only when typed in the address bar"},
      {"http://127.0.0.1:32767/", "local addresses open only when typed in the address bar"},
      {"http://localhost.:5173/", "only public web addresses open in the browser"},
      {"http://0.0.0.0/", "only public web addresses open in the browser"},
      {"http://printer/", "only public web addresses open in the browser"},
      {"http://nas.local/", "only public web addresses open in the browser"},
      {"http://10.1.2.3/", "only public web addresses open in the browser"},
      {"http://[fd00::1]/", "only public web addresses open in the browser"},
      {"http://[::ffff:10.0.0.1]/", "only public web addresses open in the browser"},
      {"http://[3ff5::1]/", "only public web addresses open in the browser"},
      {"about:blank", "only public web addresses open in the browser"},
      {"data:text/html,x", "only public web addresses open in the browser"},
      {"ftp://example.com/", "only public web addresses open in the browser"},
      {"not a url", "not a URL"},
  };
  for (const auto& c : cases) {
    auto checked = bw::check_navigation_target(views(), "t", c.url, backend);
    EXPECT_EQ(checked ? "" : checked.error(), c.error) << c.url;
  }

  // A grant is one exact origin; a refused check keeps it; a public page drops it.
  auto grant = driver_->invoke("browser_view_grant", Json{{"tabId", "t"}, {"url", "http://localhost:5173/app"}});
  ASSERT_EQ(error_of(grant), "");
  EXPECT_TRUE(bw::check_navigation_target(views(), "t", "http://localhost:5173/other?q=1", backend));
  for (const char* other : {"http://localhost:5174/", "https://localhost:5173/", "http://127.0.0.1:5173/"}) {
    EXPECT_EQ(bw::check_navigation_target(views(), "t", other, backend).error(), bw::kLocalNeedsGrant) << other;
  }
  EXPECT_FALSE(bw::check_navigation_target(views(), "other-tab", "http://localhost:5173/", backend));
  EXPECT_EQ(bw::check_navigation_target(views(), "t", "::", backend).error(), "not a URL");
  EXPECT_TRUE(bw::check_navigation_target(views(), "t", "http://localhost:5173/", backend));
  EXPECT_TRUE(bw::check_navigation_target(views(), "t", "https://example.com/", backend));
  EXPECT_EQ(bw::check_navigation_target(views(), "t", "http://localhost:5173/", backend).error(), bw::kLocalNeedsGrant);

  // A second grant replaces the first.
  ASSERT_EQ(error_of(driver_->invoke("browser_view_grant", Json{{"tabId", "t"}, {"url", "http://127.0.0.1:3000/"}})), "");
  ASSERT_EQ(error_of(driver_->invoke("browser_view_grant", Json{{"tabId", "t"}, {"url", "http://127.0.0.1:3001/"}})), "");
  EXPECT_FALSE(bw::check_navigation_target(views(), "t", "http://127.0.0.1:3000/", backend));
  EXPECT_TRUE(bw::check_navigation_target(views(), "t", "http://127.0.0.1:3001/", backend));
}

TEST_F(BrowserViewsTest, GrantZoomActionAndInputAnswerFromTheirBodies) {
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  const Case before_any_view[] = {
      {"browser_view_grant", {{"tabId", "t"}, {"url", "https://example.com/"}}, "not a local address"},
      {"browser_view_grant", {{"tabId", "t"}, {"url", "http://127.0.0.1:8900/"}}, "this address is Vozev's own"},
      {"browser_view_grant", {{"tabId", "t"}, {"url", "nope"}}, "not a URL"},
      {"browser_view_grant", {{"tabId", "a b"}, {"url", "http://127.0.0.1:3000/"}}, "invalid tab id"},
      {"browser_view_zoom", {{"tabId", "t"}, {"zoom", 0.2499}}, "zoom out of range"},
      {"browser_view_zoom", {{"tabId", "t"}, {"zoom", 5.0001}}, "zoom out of range"},
      {"browser_view_zoom", {{"tabId", "t"}, {"zoom", 1.0}}, "no such tab"},
      {"browser_view_action", {{"tabId", "t"}, {"action", "Back"}}, "no such tab"},
      {"browser_view_input", {{"blocked", true}, {"exclude", Json::array()}}, ""},
      {"browser_view_input", {{"blocked", true}, {"exclude", Json::parse(R"([{"x":1,"y":2,"width":3,"height":4}])")}},
       "invalid args `exclude` for command `browser_view_input`: missing field `viewportWidth`"},
      {"browser_view_close", {{"tabId", "never-opened"}}, ""},
      {"browser_view_close", {{"tabId", "bad id"}}, ""},
  };
  for (const auto& c : before_any_view) {
    EXPECT_EQ(error_of(driver_->invoke(c.command, c.args)), c.error) << c.command << " " << c.args.dump();
  }

  auto view = create("t", "https://example.com/");
  ASSERT_TRUE(view);
  EXPECT_EQ(error_of(driver_->invoke("browser_view_action", Json{{"tabId", "t"}, {"action", "Back"}})), "unknown action");
  // On its first page a tab has nothing to go back to (the blank page it began on is none): Back
  // does nothing. Once it moved on, Back runs.
  const auto before_back = headless("t")->operations().size();
  EXPECT_EQ(error_of(driver_->invoke("browser_view_action", Json{{"tabId", "t"}, {"action", "back"}})), "");
  EXPECT_EQ(headless("t")->operations().size(), before_back);
  driver_->on_main([&] { ASSERT_TRUE(headless("t")->page_navigates("https://example.com/next")); });
  for (const char* action : {"back", "forward", "stop", "reload", "focus", "blur"}) {
    EXPECT_EQ(error_of(driver_->invoke("browser_view_action", Json{{"tabId", "t"}, {"action", action}})), "") << action;
  }
  EXPECT_EQ(error_of(driver_->invoke("browser_view_zoom", Json{{"tabId", "t"}, {"zoom", 0.25}})), "");
  EXPECT_EQ(error_of(driver_->invoke("browser_view_zoom", Json{{"tabId", "t"}, {"zoom", 5}})), "");
  EXPECT_EQ(view->zoom(), 5);
  auto ops = headless("t")->operations();
  const std::vector<std::string> expected_tail = {
      "eval_in_world brix-shell history.back()", "eval_in_world brix-shell history.forward()",
      "eval_in_world brix-shell window.stop()", "reload", "set_focus", "set_zoom 0.25", "set_zoom 5"};
  ASSERT_GE(ops.size(), expected_tail.size());
  EXPECT_EQ(std::vector<std::string>(ops.end() - static_cast<long>(expected_tail.size()), ops.end()), expected_tail);
  EXPECT_EQ(driver_->backend().webview("main")->operations().back(), "set_focus");  // blur
}

TEST_F(BrowserViewsTest, CreationPlacesAPublicTabInTheSharedProfileBehindTheSharedProxy) {
  views().set_muted("t", true);
  auto view = create("t", "https://example.com/page", {10, 20, 0.2, 200, 500});
  ASSERT_TRUE(view);
  auto record = headless("t");
  const auto& config = record->config();
  EXPECT_EQ(config.url, "about:blank");
  EXPECT_EQ(config.data_dir, (home_.data_dir() / "dev.pelmo.vozev" / "browser-profile").string());
  EXPECT_FALSE(config.private_mode);
  auto shared = app().state<BrowserProxy>().shared_proxy_address();
  ASSERT_TRUE(shared);
  EXPECT_EQ(config.proxy_url, "http://" + *shared);
  // The guard's release works on the page's own globals: it runs in the page's world.
  EXPECT_EQ(config.init_scripts.back(), (host::UserScript{"window.__vozevPageGuard?.();", {}}));
  // The main webview is 1000 wide at (0, 40); the page measured 500: everything doubles.
  EXPECT_EQ(view->bounds(), (host::LogicalRect{20, 80, 1, 400}));
  EXPECT_TRUE(record->muted());
  auto ops = record->operations();
  EXPECT_NE(std::find(ops.begin(), ops.end(), "navigate https://example.com/page"), ops.end());
  EXPECT_EQ(view->url(), "https://example.com/page");
  EXPECT_EQ(views().bounds_of("t"), (host::LogicalRect{20, 80, 1, 400}));
  EXPECT_EQ(views().local_page_of("t"), std::nullopt);
  EXPECT_TRUE(views().watcher_running());

  // Another public tab shares the profile and the proxy, which outlives the tabs' closing.
  ASSERT_TRUE(create("u", "https://example.org/"));
  EXPECT_EQ(headless("u")->config().proxy_url, config.proxy_url);
  EXPECT_EQ(headless("u")->config().data_dir, config.data_dir);
  ASSERT_EQ(error_of(driver_->invoke("browser_view_close", Json{{"tabId", "t"}, {"forgetLocal", false}})), "");
  ASSERT_EQ(error_of(driver_->invoke("browser_view_close", Json{{"tabId", "u"}, {"forgetLocal", false}})), "");
  EXPECT_TRUE(testkit::accepts_connections(*shared));
}

TEST_F(BrowserViewsTest, AGrantedLocalPageGetsItsOwnListenerAndFolderUntilItsTabCloses) {
  ASSERT_EQ(error_of(driver_->invoke("browser_view_grant", Json{{"tabId", "t"}, {"url", "http://127.0.0.1:8000/"}})), "");
  auto view = create("t", "http://127.0.0.1:8000/");
  ASSERT_TRUE(view);
  const auto& config = headless("t")->config();
  EXPECT_TRUE(config.private_mode);
  std::string listener;
  std::filesystem::path folder;
  {
    auto page = views().local_page_of("t");
    ASSERT_TRUE(page);
    listener = page->proxy_address;
    folder = page->profile_dir;
  }
  EXPECT_EQ(config.proxy_url, "http://" + listener);
  EXPECT_EQ(std::filesystem::path(config.data_dir), folder);
  EXPECT_EQ(folder.parent_path(), home_.home());
  EXPECT_TRUE(folder.filename().string().starts_with(".tmp"));
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  EXPECT_TRUE(testkit::accepts_connections(listener));
  driver_->on_main([&] { headless("t")->page_loads("http://127.0.0.1:8000/", host::LoadEvent::started); });
  views().set_shown_tab("t");

  ASSERT_EQ(error_of(driver_->invoke("browser_view_close", Json{{"tabId", "t"}, {"forgetLocal", false}})), "");
  EXPECT_FALSE(std::filesystem::exists(folder));
  // Nothing the tab had open stays with its id.
  EXPECT_EQ(views().local_page_of("t"), std::nullopt);
  EXPECT_EQ(views().bounds_of("t"), std::nullopt);
  EXPECT_EQ(views().last_url("t"), "");
  EXPECT_FALSE(views().is_loading("t"));
  EXPECT_EQ(views().shown_tab(), std::nullopt);
  // The listener closes on the proxy's own threads, right after.
  EXPECT_TRUE(eventually([&] { return !testkit::accepts_connections(listener); }));
  EXPECT_TRUE(headless("t")->closed());
  EXPECT_TRUE(views().granted_origin("t"));  // kept: forgetLocal was false
  // The label is free at once: the same tab opens again, and closing it twice is fine.
  auto again = create("t", "http://127.0.0.1:8000/");
  ASSERT_TRUE(again);
  EXPECT_FALSE(headless("t")->closed());
  EXPECT_EQ(error_of(driver_->invoke("browser_view_close", Json{{"tabId", "t"}, {"forgetLocal", nullptr}})), "");
  EXPECT_EQ(error_of(driver_->invoke("browser_view_close", Json{{"tabId", "t"}})), "");
  EXPECT_EQ(views().granted_origin("t"), std::nullopt);
}

TEST_F(BrowserViewsTest, ClosingTheShownTabWakesTheWatcherOnce) {
  views().set_shown_tab("t");
  views().set_shown_tab("t");  // the same tab again changes nothing
  views().set_shown_tab(std::nullopt);
  views().set_shown_tab(std::nullopt);
  views().set_shown_tab("t");
  auto before = views().view_state.read();
  EXPECT_EQ(before.state.shown_changes, 3u);
  EXPECT_TRUE(before.state.tab_shown);
  ASSERT_EQ(error_of(driver_->invoke("browser_view_close", Json{{"tabId", "t"}})), "");
  auto after = views().view_state.read();
  EXPECT_EQ(after.version, before.version + 1);
  EXPECT_FALSE(after.state.tab_shown);

  // The main window: minimised reads as not visible, restored as visible; each change once.
  auto window = app().get_window("main");
  ASSERT_TRUE(window->minimize());
  bw::sync_main_window_visibility(app());
  bw::sync_main_window_visibility(app());
  EXPECT_FALSE(views().snapshot().main_window_visible);
  EXPECT_EQ(views().view_state.read().version, after.version + 1);
  ASSERT_TRUE(window->unminimize());
  bw::sync_main_window_visibility(app());
  EXPECT_TRUE(views().snapshot().main_window_visible);
}

TEST_F(BrowserViewsTest, HooksKeepATabInsideThePolicy) {
  ASSERT_EQ(error_of(driver_->invoke("browser_view_grant", Json{{"tabId", "g"}, {"url", "http://localhost:5173/"}})), "");
  ASSERT_TRUE(create("p", "https://example.com/"));
  ASSERT_TRUE(create("g", "http://localhost:5173/"));
  auto pub = headless("p");
  auto granted = headless("g");
  const std::string long_url = "https://example.com/" + std::string(8192 - 20, 'a');
  struct Case {
    HeadlessWebview* view;
    std::string url;
    bool allowed;
    std::string event;  // the event it raises, if any
  };
  const Case cases[] = {
      {pub.get(), "https://example.org/x", true, ""},
      {pub.get(), long_url, true, ""},
      {pub.get(), long_url + "b", false, ""},
      {pub.get(), "http://localhost/", false, ""},
      {pub.get(), "http://192.168.1.1/", false, ""},
      {pub.get(), "http://printer/", false, ""},
      {pub.get(), "mailto:a@b.example", false, R"({"kind":"external","tabId":"p","url":"mailto:a@b.example"})"},
      {granted.get(), "http://localhost:5173/deep?x=1", true, ""},
      {granted.get(), "data:text/html,hi", true, ""},
      {granted.get(), "about:blank", true, ""},
      {granted.get(), "https://example.org/", false, R"({"kind":"refused","tabId":"g","url":"https://example.org/"})"},
      {granted.get(), "http://localhost:5174/", false, R"({"kind":"refused","tabId":"g","url":"http://localhost:5174/"})"},
      {granted.get(), "http://10.0.0.1/", false, ""},
      {granted.get(), "http://localhost:5173/" + std::string(8192, 'a'), false, ""},
      {granted.get(), "mailto:a@b.example", false, R"({"kind":"external","tabId":"g","url":"mailto:a@b.example"})"},
  };
  std::size_t seen = browser_events().size();
  for (const auto& c : cases) {
    bool allowed = false;
    driver_->on_main([&] { allowed = c.view->page_navigates(c.url); });
    EXPECT_EQ(allowed, c.allowed) << c.url.substr(0, 80);
    auto events = new_events(seen);
    EXPECT_EQ(events, c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event}) << c.url.substr(0, 80);
  }

  // New windows: never opened; only web addresses (loopback ones in a granted view) raise newTab.
  const std::tuple<HeadlessWebview*, std::string, std::string> windows[] = {
      {pub.get(), "https://example.org/", R"({"kind":"newTab","tabId":"p","url":"https://example.org/"})"},
      {pub.get(), "http://localhost:5173/", ""},
      {granted.get(), "http://localhost:5173/", R"({"kind":"newTab","tabId":"g","url":"http://localhost:5173/"})"},
      {pub.get(), "ftp://example.org/", ""},
      {pub.get(), "file:///etc/passwd", ""},
      {pub.get(), "mailto:x@y.example", R"({"kind":"external","tabId":"p","url":"mailto:x@y.example"})"},
      {pub.get(), long_url + "b", ""},
  };
  for (const auto& [view, url, event] : windows) {
    driver_->on_main([&] {
      view->user_acts();
      view->page_opens_window(url);
    });
    EXPECT_EQ(new_events(seen), event.empty() ? std::vector<std::string>{} : std::vector<std::string>{event}) << url;
  }
}

// A page opens one tab for each click or key press of its user; the rest of what it asked for in
// that action, and what it asks for on its own, is refused and told once it stops asking.
TEST_F(BrowserViewsTest, APageOpensOneNewTabForEachActionOfItsUser) {
  base::ScopedTimeLimit gathering(bw::kRefusedTabsGathering, std::chrono::milliseconds(20));
  testkit::CapturedLog log;
  ASSERT_TRUE(create("p", "https://example.com/"));
  auto view = headless("p");
  std::size_t seen = browser_events().size();
  auto opens = [&](int times, bool in_action = true) {
    driver_->on_main([&] {
      for (int i = 0; i < times; ++i) view->page_opens_window("https://example.org/" + std::to_string(i), in_action);
    });
  };
  auto refused_told = [&](std::size_t count) {
    return R"({"kind":"newTabsRefused","tabId":"p","count":)" + std::to_string(count) + "}";
  };
  const std::string first = R"({"kind":"newTab","tabId":"p","url":"https://example.org/0"})";

  // The page asks on its own: nothing opens.
  opens(1, false);
  EXPECT_TRUE(eventually([&] { return new_events(seen) == std::vector<std::string>{refused_told(1)}; }));

  // One click, sixty requests: the first opens, the other 59 are told of once.
  driver_->on_main([&] { view->user_acts(); });
  opens(60);
  std::vector<std::string> events;
  ASSERT_TRUE(eventually([&] {
    auto more = new_events(seen);
    events.insert(events.end(), more.begin(), more.end());
    return events.size() >= 2;
  }));
  EXPECT_EQ(events, (std::vector<std::string>{first, refused_told(59)}));
  EXPECT_TRUE(log.contains("The page in tab p asked for 59 more new tabs than one per click or key press"));

  // Each later click opens one again; a request of an earlier click does not.
  driver_->on_main([&] { view->user_acts(); });
  opens(1);
  EXPECT_EQ(new_events(seen), std::vector<std::string>{first});
  driver_->on_main([&] { view->user_acts(); });
  opens(1);
  EXPECT_EQ(new_events(seen), std::vector<std::string>{first});
  // A mail address opens no tab and takes nothing from the allowance.
  driver_->on_main([&] {
    view->user_acts();
    view->page_opens_window("mailto:a@b.example");
  });
  opens(1);
  EXPECT_EQ(new_events(seen), (std::vector<std::string>{R"({"kind":"external","tabId":"p","url":"mailto:a@b.example"})", first}));
}

TEST_F(BrowserViewsTest, LoadsTitlesAndHistoryReachTheFrontEnd) {
  ASSERT_TRUE(create("t", "https://example.com/"));
  auto view = headless("t");
  std::size_t seen = browser_events().size();
  // The page's answers to the navigation-state script, in order. Back and Forward are the view's
  // own: a page cannot claim them.
  std::vector<std::optional<base::Result<Json>>> answers = {
      Json(R"({"back":true,"forward":true,"icon":"https://example.com/i.png"})"),
      Json(R"({"icon":"http://10.0.0.1/i.png"})"),
      Json(R"({"icon":null})"),
      Json(""),  // not the script's answer: the page broke it
  };
  std::size_t next = 0;
  view->script_page([&](const std::string& script, const std::string& world) -> std::optional<base::Result<Json>> {
    EXPECT_EQ(script, bw::kNavigationStateScript);
    EXPECT_EQ(world, "brix-shell");
    return next < answers.size() ? answers[next++] : std::nullopt;
  });

  driver_->on_main([&] { view->page_loads("about:blank", host::LoadEvent::started); });
  EXPECT_TRUE(new_events(seen).empty());
  // A first load that ended without a page (a download, an empty answer): its end names the blank
  // page the view stays on.
  driver_->on_main([&] { view->page_loads("about:blank", host::LoadEvent::ended_without_page); });
  EXPECT_EQ(new_events(seen), (std::vector<std::string>{R"({"kind":"load","tabId":"t","url":"about:blank","loading":false})"}));
  driver_->on_main([&] { view->page_loads("https://example.com/", host::LoadEvent::started); });
  EXPECT_EQ(new_events(seen), (std::vector<std::string>{R"({"kind":"load","tabId":"t","url":"https://example.com/","loading":true})"}));
  EXPECT_EQ(views().last_url("t"), "https://example.com/");
  EXPECT_TRUE(views().is_loading("t"));
  driver_->on_main([&] { view->page_loads("https://example.com/", host::LoadEvent::finished); });
  // The first page: the blank page the view began on is nothing to go back to.
  EXPECT_EQ(new_events(seen),
            (std::vector<std::string>{
                R"({"kind":"load","tabId":"t","url":"https://example.com/","loading":false})",
                R"({"kind":"history","tabId":"t","canGoBack":false,"canGoForward":false,"icon":"https://example.com/i.png"})"}));
  // Once the tab has a page, a load that ends without one ends on that page, its history unchanged.
  driver_->on_main([&] { view->page_loads("https://example.com/", host::LoadEvent::ended_without_page); });
  EXPECT_EQ(new_events(seen),
            (std::vector<std::string>{R"({"kind":"load","tabId":"t","url":"https://example.com/","loading":false})"}));

  // 1025 characters of three bytes each: the first 1024 arrive, no character split. The page has
  // moved on meanwhile, so Back is possible.
  driver_->on_main([&] { ASSERT_TRUE(view->page_navigates("https://example.com/next")); });
  std::string title;
  for (int i = 0; i < 1025; ++i) title += "\xe2\x82\xac";
  driver_->on_main([&] { view->page_titles(title); });
  auto events = new_events(seen);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Json::parse(events[0])["title"], title.substr(0, 3 * 1024));
  EXPECT_EQ(events[1], R"({"kind":"history","tabId":"t","canGoBack":true,"canGoForward":false,"icon":null})");
  // Back: the view's history changed, and Forward is possible.
  driver_->on_main([&] { ASSERT_TRUE(view->go_back()); });
  EXPECT_EQ(new_events(seen),
            (std::vector<std::string>{R"({"kind":"history","tabId":"t","canGoBack":false,"canGoForward":true,"icon":null})"}));
  // A page that broke the script loses only its icon: the flags still go out.
  driver_->on_main([&] { view->page_titles("x"); });
  EXPECT_EQ(new_events(seen),
            (std::vector<std::string>{R"({"kind":"title","tabId":"t","title":"x"})",
                                      R"({"kind":"history","tabId":"t","canGoBack":false,"canGoForward":true,"icon":null})"}));
}

// A site that keeps a tab waiting is told of once the wait is over, for the page asked for last;
// an answer, the load's end or another page asked for ends the wait of the one before.
TEST_F(BrowserViewsTest, ASiteThatHasNotAnsweredInTimeIsToldOfOnce) {
  base::ScopedTimeLimit wait(bw::kSiteAnswerWait, std::chrono::milliseconds(50));
  ASSERT_TRUE(create("t", "https://example.com/"));
  auto view = headless("t");
  std::size_t seen = browser_events().size();
  std::vector<std::string> told;
  // Waits for the next report of a site that has not answered; the reports of waits that ended are
  // due before it (all waits are equally long), so none of them is missed.
  auto next_told = [&] {
    const std::size_t before = told.size();
    EXPECT_TRUE(eventually([&] {
      for (const auto& event : new_events(seen)) {
        if (Json::parse(event)["kind"] == "unanswered") told.push_back(event);
      }
      return told.size() > before;
    }));
  };
  auto unanswered = [](const std::string& url) {
    return R"({"kind":"unanswered","tabId":"t","url":")" + url + R"(","seconds":1})";
  };

  driver_->on_main([&] {
    // Answered in time; then a redirect to a site that keeps the tab waiting.
    view->page_loads("https://example.com/a", host::LoadEvent::requested);
    view->page_loads("https://example.com/a", host::LoadEvent::started);
    view->page_loads("https://example.com/a", host::LoadEvent::finished);
    view->page_loads("https://example.com/b", host::LoadEvent::requested);
    view->page_loads("https://down.example/", host::LoadEvent::requested);
  });
  next_told();
  EXPECT_EQ(told, std::vector<std::string>{unanswered("https://down.example/")});
  EXPECT_EQ(views().last_url("t"), "https://example.com/a") << "a page asked for is not the tab's address";

  // A load that ended without a page, one answered in time, and a third that keeps waiting.
  driver_->on_main([&] {
    view->page_loads("https://example.com/c", host::LoadEvent::requested);
    view->page_loads("https://example.com/a", host::LoadEvent::ended_without_page);
    view->page_loads("https://example.com/d", host::LoadEvent::requested);
    view->page_loads("https://example.com/d", host::LoadEvent::started);
    view->page_loads("https://slow.example/", host::LoadEvent::requested);
  });
  next_told();
  EXPECT_EQ(told, (std::vector<std::string>{unanswered("https://down.example/"), unanswered("https://slow.example/")}));
}

TEST_F(BrowserViewsTest, HistoryReportsOnlyPublicWebIconsOfAtMost2048Bytes) {
  const std::string long_icon = "https://example.com/" + std::string(2048 - 20, 'i');
  const std::pair<Json, Json> cases[] = {
      {long_icon, long_icon},
      {long_icon + "j", nullptr},
      {"http://192.168.0.1/favicon.ico", nullptr},
      {"data:image/png;base64,AAAA", nullptr},
      {"ftp://example.com/i.png", nullptr},
      {12, nullptr},
      {"https://EXAMPLE.com/favicon.ico", "https://example.com/favicon.ico"},
  };
  ASSERT_TRUE(create("t", "https://example.com/"));
  std::size_t seen = browser_events().size();
  for (const auto& [icon, expected] : cases) {
    Json state{{"back", false}, {"forward", false}, {"icon", icon}};
    driver_->on_main([&] { bw::on_history_state(app(), "t", Json(state.dump())); });
    auto events = new_events(seen);
    ASSERT_EQ(events.size(), 1u) << icon.dump();
    EXPECT_EQ(Json::parse(events[0])["icon"], expected) << icon.dump();
  }
  // Not a JSON string, a string that is not JSON, a value that is no object: the flags, no icon. A
  // closed view, or a tab gone meanwhile: nothing.
  driver_->on_main([&] {
    bw::on_history_state(app(), "t", Json(true));
    bw::on_history_state(app(), "t", Json("{"));
    bw::on_history_state(app(), "t", base::Result<Json>(base::err("The webview is closed.")));
    bw::on_history_state(app(), "gone", Json(R"({"icon":"https://example.com/i.png"})"));
    bw::on_history_state(app(), "t", Json("[1]"));
  });
  const std::string flags_alone = R"({"kind":"history","tabId":"t","canGoBack":false,"canGoForward":false,"icon":null})";
  EXPECT_EQ(new_events(seen), (std::vector<std::string>{flags_alone, flags_alone, flags_alone}));
}

TEST_F(BrowserViewsTest, PageScriptsAnswerTheCallOnce) {
  ASSERT_TRUE(create("t", "https://example.com/"));
  auto view = headless("t");
  auto run = [&](const std::string& script) {
    testkit::AnswerProbe probe;
    bw::run_page_script(views(), *view, script, probe.responder());
    return probe.wait_text();
  };
  // Without a scripted page, each world keeps its own globals: the page's realm cannot see them.
  (void)run("window.holder = 7");
  EXPECT_EQ(run("JSON.stringify({a: [1, 'x'], held: window.holder})"), R"({"a":[1,"x"],"held":7})");
  view->eval("typeof window.holder", [](base::Result<Json> answer) { EXPECT_EQ(answer.value(), "undefined"); });

  // The reader's messages say where it stopped as lines and columns of the page's text.
  const std::pair<const char*, const char*> errors[] = {
      {"null", "error: invalid type: null, expected a string at line 1 column 4"},
      {"undefined", "error: invalid type: null, expected a string at line 1 column 4"},
      {"5", "error: invalid type: integer `5`, expected a string at line 1 column 1"},
      {"[1, 2]", "error: invalid type: sequence, expected a string at line 1 column 1"},
      {"throw new Error('no')", "error: invalid type: null, expected a string at line 1 column 4"},
  };
  for (const auto& [script, error] : errors) EXPECT_EQ(run(script), error) << script;
  const std::pair<const char*, const char*> unreadable[] = {
      {"'hello'", " at line 1 column "},
      {"'{\\n  \"a\": 1,\\n  oops}'", " at line 3 column 3"},
  };
  for (const auto& [script, where] : unreadable) {
    auto error = run(script);
    EXPECT_TRUE(error.starts_with("error: syntax error")) << error;
    EXPECT_NE(error.find(where), std::string::npos) << error;
    EXPECT_EQ(error.find("byte"), std::string::npos) << error;
  }

  // A page that never answers, and one that lets go of the callback unanswered.
  base::ScopedTimeLimit quick(bw::kPageScriptLimit, std::chrono::milliseconds(50));
  view->script_page([](const std::string&, const std::string&) -> std::optional<base::Result<Json>> { return std::nullopt; });
  EXPECT_EQ(run("1"), "error: page did not answer");
  testkit::AnswerProbe never_found;
  bw::run_find_script(views(), *view, "1", never_found.responder());
  EXPECT_EQ(never_found.wait_text(), "false");
  {
    testkit::AnswerProbe probe;
    auto delivery = bw::Deliverer::make(views(), probe.responder());
    { auto dropped = bw::page_script_answered(delivery); }
    EXPECT_EQ(probe.wait_text(std::chrono::milliseconds(0)), "error: channel closed");
  }

  // The find answer: true only for a value that reads "true" once trimmed; the first call wins.
  const std::pair<base::Result<Json>, const char*> finds[] = {
      {Json(true), "true"}, {Json(false), "false"}, {Json(nullptr), "false"},
      {Json("true"), "false"}, {base::Result<Json>(base::err("closed")), "error: closed"},
  };
  for (const auto& [answer, expected] : finds) {
    testkit::AnswerProbe probe;
    auto found = bw::find_script_answered(bw::Deliverer::make(views(), probe.responder()));
    found(answer);
    found(Json(true));
    EXPECT_EQ(probe.wait_text(), expected);
    EXPECT_EQ(probe.count(), 1u);
  }
  // A view closed before the find's script ran answers the view's own error, not "not found".
  auto closing = create("c", "https://example.com/");
  ASSERT_TRUE(closing);
  ASSERT_TRUE(closing->close());
  testkit::AnswerProbe closed;
  bw::run_find_script(views(), *closing, "1", closed.responder());
  EXPECT_EQ(closed.wait_text(), "error: The webview vozev-browser-c is closed.");
}

TEST_F(BrowserViewsTest, TheWatcherReportsAddressChangesOfTheShownTabWhileTheWindowShows) {
  base::ScopedTimeLimit quick(bw::kAddressPollInterval, std::chrono::milliseconds(20));
  ASSERT_TRUE(create("t", "https://example.com/"));
  ASSERT_TRUE(create("u", "https://example.org/"));
  EXPECT_TRUE(views().watcher_running());
  auto view = headless("t");
  view->script_page([](const std::string&, const std::string&) -> std::optional<base::Result<Json>> {
    return Json(R"({"back":true,"forward":false,"icon":null})");
  });
  EXPECT_EQ(views().last_url("t"), "https://example.com/");  // the load reported it
  views().set_shown_tab("t");
  std::size_t seen = browser_events().size();
  // history.pushState: the address changes without a load.
  driver_->on_main([&] { view->page_changes_address("https://example.com/#pushed"); });
  auto reported = [&](const std::string& url) {
    return driver_->backend().wait_for_events(
        [&](const auto& events) {
          for (const auto& e : events) {
            if (e.event == bw::kBrowserEvent && e.payload.value("url", "") == url) return true;
          }
          return false;
        },
        std::chrono::seconds(10));
  };
  ASSERT_TRUE(reported("https://example.com/#pushed"));
  driver_->backend().wait_for_events([](const auto& events) { return events.back().payload.value("kind", "") == "history"; },
                                     std::chrono::seconds(10));
  auto events = new_events(seen);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], R"({"kind":"url","tabId":"t","url":"https://example.com/#pushed"})");
  EXPECT_EQ(events[1], R"({"kind":"history","tabId":"t","canGoBack":true,"canGoForward":false,"icon":null})");

  // Minimised: no polls. The change made meanwhile is reported once the window is back.
  ASSERT_TRUE(app().get_window("main")->minimize());
  bw::sync_main_window_visibility(app());
  // The watcher sees the window go and rests until the view state changes: a watcher that kept
  // polling would wait with a limit, and never rest.
  ASSERT_TRUE(eventually([&] { return views().view_state.resting_receivers() == 1; }));
  driver_->on_main([&] { view->page_changes_address("https://example.com/#hidden"); });
  EXPECT_EQ(views().view_state.resting_receivers(), 1u) << "the page's change does not wake the watcher";
  EXPECT_TRUE(new_events(seen).empty());
  ASSERT_TRUE(app().get_window("main")->unminimize());
  bw::sync_main_window_visibility(app());
  EXPECT_TRUE(reported("https://example.com/#hidden"));

  // The first view of the run started the one watcher; later ones start none.
  EXPECT_TRUE(bw::browser_view_by_tab(app(), "u"));
  EXPECT_TRUE(views().watcher_running());
}

}  // namespace
}  // namespace rorer_edazuri
