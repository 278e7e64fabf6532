// Showing, parking, opening in the background and navigating tabs through the front end's
// commands, on the headless back end with the real proxy.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <tuple>
#include <utility>

#include "app/browser/browser_views.h"
#include "browser/browser_fixture.h"
#include "support/loopback_server.h"

namespace rorer_edazuri {
namespace {

using base::Json;
using testkit::error_of;

Json bounds_json(double x, double y, double width, double height, double viewport) {
  return Json{{"x", x}, {"y", y}, {"width", width}, {"height", height}, {"viewportWidth", viewport}};
}

class TabCommandsTest : public testkit::BrowserFixture {
 protected:
  std::string show(Json args) { return error_of(driver_->invoke("browser_view_show", std::move(args))); }
  std::optional<std::string> shown_tab() { return views().shown_tab(); }
  bool visible(const std::string& tab) { return headless(tab)->is_visible(); }
  std::size_t operation_count(const std::string& tab) { return headless(tab)->operations().size(); }
};

TEST_F(TabCommandsTest, ShowCreatesPlacesParksAndHidesTheOthers) {
  const Json at = bounds_json(10, 20, 300, 200, 1000);
  ASSERT_EQ(show({{"tabId", "a"}, {"url", "https://example.com/"}, {"bounds", at}}), "");
  ASSERT_EQ(show({{"tabId", "b"}, {"url", "https://example.org/"}, {"bounds", at}}), "");
  EXPECT_EQ(headless("b")->bounds(), (host::LogicalRect{10, 60, 300, 200}));
  EXPECT_TRUE(visible("b"));
  EXPECT_FALSE(visible("a"));
  EXPECT_EQ(shown_tab(), "b");

  // Parked: 300 wide lands at x = -364, keeps its y and size, is shown and is the shown tab. The
  // url of a tab that exists opens nothing.
  ASSERT_EQ(show({{"tabId", "a"}, {"url", "https://elsewhere.example/"}, {"bounds", at}, {"parked", true}}), "");
  EXPECT_EQ(headless("a")->bounds(), (host::LogicalRect{-364, 60, 300, 200}));
  EXPECT_EQ(headless("a")->url(), "https://example.com/");
  EXPECT_TRUE(visible("a"));
  EXPECT_FALSE(visible("b"));
  EXPECT_EQ(shown_tab(), "a");
  {
    EXPECT_EQ(views().bounds_of("a"), (host::LogicalRect{-364, 60, 300, 200}));
  }

  // Showing the shown tab only moves it: nothing else is shown or hidden. A width of 0 is 1 wide,
  // and a viewport width of 0 takes the front end's numbers as the window's.
  const auto b_operations = operation_count("b");
  ASSERT_EQ(show({{"tabId", "a"}, {"bounds", bounds_json(5, 5, 0, 100, 0)}}), "");
  EXPECT_EQ(headless("a")->bounds(), (host::LogicalRect{5, 45, 1, 100}));
  EXPECT_EQ(headless("a")->operations().back(), "set_bounds 5,45 1x100");
  EXPECT_EQ(operation_count("b"), b_operations);

  // Refusals, each before anything changes.
  const std::pair<Json, const char*> refused[] = {
      {{{"tabId", "c"}, {"url", "https://example.com/"}, {"bounds", at}, {"parked", true}}, "no page to park"},
      {{{"tabId", "c"}, {"bounds", at}}, "no address to open"},
      {{{"tabId", "c d"}, {"bounds", at}}, "invalid tab id"},
      {{{"tabId", "c"}, {"url", "http://192.168.1.1/"}, {"bounds", at}}, "only public web addresses open in the browser"},
  };
  for (const auto& [args, error] : refused) EXPECT_EQ(show(args), error) << args.dump();
  EXPECT_EQ(app().get_webview("vozev-browser-c"), nullptr);
  EXPECT_EQ(shown_tab(), "a");

  // A tab id without bounds, like no tab id, hides every tab but those a capture has parked.
  std::optional<host::LogicalRect> unused;
  ASSERT_TRUE(views().begin_capture("b", unused));
  ASSERT_TRUE(headless("b")->show());
  ASSERT_EQ(show({{"tabId", "a"}}), "");
  EXPECT_FALSE(visible("a"));
  EXPECT_TRUE(visible("b"));
  EXPECT_EQ(shown_tab(), std::nullopt);
  // No tab shown and none asked for: nothing happens.
  const auto a_operations = operation_count("a");
  ASSERT_EQ(show({{"tabId", nullptr}}), "");
  EXPECT_EQ(operation_count("a"), a_operations);
}

TEST_F(TabCommandsTest, TheShownTabStuckHiddenIsShownAgain) {
  const Json at = bounds_json(10, 20, 300, 200, 1000);
  ASSERT_EQ(show({{"tabId", "a"}, {"url", "https://example.com/"}, {"bounds", at}}), "");
  ASSERT_EQ(show({{"tabId", "b"}, {"url", "https://example.org/"}, {"bounds", at}}), "");
  ASSERT_TRUE(headless("b")->hide());  // as a replacement that failed to show it leaves it
  ASSERT_TRUE(headless("a")->show());
  ASSERT_EQ(show({{"tabId", "b"}, {"bounds", at}}), "");
  EXPECT_TRUE(visible("b"));
  EXPECT_FALSE(visible("a"));
  EXPECT_EQ(shown_tab(), "b");
}

TEST_F(TabCommandsTest, BackgroundOpenParksInTheFrontEndsUnitsAndHides) {
  // Parked before scaling: x 10, width 500 becomes -564, then the factor 1000 / 500 doubles it.
  auto open = [&](const char* tab, const char* url) {
    return error_of(driver_->invoke("browser_view_open_background",
                                    Json{{"tabId", tab}, {"url", url}, {"bounds", bounds_json(10, 20, 500, 100, 500)}}));
  };
  ASSERT_EQ(open("bg", "https://example.com/"), "");
  EXPECT_EQ(headless("bg")->bounds(), (host::LogicalRect{-1128, 80, 1000, 200}));
  EXPECT_FALSE(visible("bg"));
  EXPECT_EQ(shown_tab(), std::nullopt);
  // A tab that has a view is left where it is, seen or not.
  ASSERT_TRUE(headless("bg")->show());
  driver_->on_main([] {});  // its first page has loaded
  const auto operations = operation_count("bg");
  ASSERT_EQ(open("bg", "https://example.org/"), "");
  EXPECT_EQ(operation_count("bg"), operations);
  EXPECT_TRUE(visible("bg"));
  EXPECT_EQ(open("x y", "https://example.com/"), "invalid tab id");
  EXPECT_EQ(open("other", "http://localhost/"), "local addresses open only when typed in the address bar");
  EXPECT_EQ(app().get_webview("vozev-browser-other"), nullptr);
}

TEST_F(TabCommandsTest, NavigationGoesInPlaceOrReplacesTheViewWhereItWas) {
  auto navigate = [&](const char* tab, const char* url) {
    return error_of(driver_->invoke("browser_view_navigate", Json{{"tabId", tab}, {"url", url}}));
  };
  const Json at = bounds_json(10, 20, 300, 200, 1000);
  ASSERT_EQ(show({{"tabId", "t"}, {"url", "https://example.com/"}, {"bounds", at}, {"parked", false}}), "");
  ASSERT_EQ(show({{"tabId", "t"}, {"bounds", at}, {"parked", true}}), "");
  auto first = app().get_webview("vozev-browser-t");

  // Public to public: the same view, sent on.
  ASSERT_EQ(navigate("t", "https://example.org/next"), "");
  EXPECT_EQ(app().get_webview("vozev-browser-t"), first);
  auto operations = headless("t")->operations();
  EXPECT_NE(std::find(operations.begin(), operations.end(), "navigate https://example.org/next"), operations.end());

  // Public to a granted local page: a new view with its own proxy, parked where the old one was,
  // still the shown tab and still shown.
  ASSERT_EQ(error_of(driver_->invoke("browser_view_grant", Json{{"tabId", "t"}, {"url", "http://127.0.0.1:8000/"}})), "");
  ASSERT_EQ(navigate("t", "http://127.0.0.1:8000/app"), "");
  auto local = app().get_webview("vozev-browser-t");
  ASSERT_NE(local, first);
  EXPECT_TRUE(std::static_pointer_cast<host::headless::HeadlessWebview>(first)->closed());
  EXPECT_EQ(local->bounds(), (host::LogicalRect{-364, 60, 300, 200}));
  EXPECT_TRUE(local->is_visible());
  EXPECT_EQ(shown_tab(), "t");
  std::string listener;
  {
    auto page = views().local_page_of("t");
    ASSERT_TRUE(page);
    listener = page->proxy_address;
  }
  // The same local origin: in place.
  ASSERT_EQ(navigate("t", "http://127.0.0.1:8000/other"), "");
  EXPECT_EQ(app().get_webview("vozev-browser-t"), local);

  // Back to the public web from a tab that is not shown: replaced, hidden, its listener gone.
  ASSERT_EQ(show({{"tabId", nullptr}}), "");
  ASSERT_EQ(navigate("t", "https://example.com/"), "");
  auto back = app().get_webview("vozev-browser-t");
  ASSERT_NE(back, local);
  EXPECT_FALSE(back->is_visible());
  EXPECT_EQ(back->bounds(), (host::LogicalRect{-364, 60, 300, 200}));
  EXPECT_TRUE(testkit::eventually([&] { return !testkit::accepts_connections(listener); }));
  EXPECT_EQ(views().local_page_of("t"), std::nullopt);
  EXPECT_EQ(views().granted_origin("t"), std::nullopt);  // a public address ends the grant
}

TEST_F(TabCommandsTest, NavigationRefusals) {
  auto navigate = [&](const char* tab, const char* url) {
    return error_of(driver_->invoke("browser_view_navigate", Json{{"tabId", tab}, {"url", url}}));
  };
  ASSERT_TRUE(create("t", "https://example.com/"));
  ASSERT_EQ(error_of(driver_->invoke("browser_view_grant", Json{{"tabId", "t"}, {"url", "http://localhost:3000/"}})), "");
  // The record of the tab alone is closed (as when a close crosses the navigation): its view stays.
  (void)views().close_tab("t", false, 0);
  // A replacement without bounds is refused before the old view closes.
  auto view = app().get_webview("vozev-browser-t");
  EXPECT_EQ(navigate("t", "http://localhost:3000/"), "no page bounds");
  EXPECT_EQ(app().get_webview("vozev-browser-t"), view);
  EXPECT_FALSE(headless("t")->closed());

  // A tab without a view: "no such tab", and a public address ended its grant all the same.
  ASSERT_EQ(error_of(driver_->invoke("browser_view_grant", Json{{"tabId", "none"}, {"url", "http://localhost:3000/"}})), "");
  EXPECT_EQ(navigate("none", "https://example.com/"), "no such tab");
  EXPECT_EQ(views().granted_origin("none"), std::nullopt);
  EXPECT_EQ(navigate("bad id", "https://example.com/"), "invalid tab id");
  EXPECT_EQ(navigate("t", "http://localhost:8890/"), "this address is Vozev's own");
  EXPECT_EQ(navigate("t", "nope"), "not a URL");
}

// The real proxy behind a test's own network side, which changes what it needs to.
class ForwardingNetwork : public browser_webview::BrowserNetwork {
 public:
  explicit ForwardingNetwork(std::shared_ptr<BrowserProxy> proxy) : proxy_(std::move(proxy)) {}
  base::Result<std::string> shared_proxy_address(host::AppHandle& app) override {
    return proxy_->shared_proxy_address(app);
  }
  base::Result<std::unique_ptr<browser_webview::ViewProxyListener>> start_view_proxy(
      host::AppHandle& app, const base::UrlOrigin& granted) override {
    return proxy_->start_view_proxy(app, granted);
  }

 private:
  std::shared_ptr<BrowserProxy> proxy_;
};

// The shared proxy's address comes late: a caller waits, up to a limit, until another one is
// asking at the same time, as two calls that make a view meet on a busy machine. Counts callers.
class MeetingNetwork final : public ForwardingNetwork {
 public:
  static constexpr auto kMeetingLimit = std::chrono::milliseconds(700);
  using ForwardingNetwork::ForwardingNetwork;
  base::Result<std::string> shared_proxy_address(host::AppHandle& app) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++callers_;
      if (++inside_ > 1) met_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, kMeetingLimit, [&] { return met_; });
      if (--inside_ == 0) met_ = false;
    }
    return ForwardingNetwork::shared_proxy_address(app);
  }
  int callers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return callers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int callers_ = 0;
  int inside_ = 0;
  bool met_ = false;
};

// The tab commands with a network side of the test's own around the real proxy.
template <class Network>
class WithNetworkTest : public TabCommandsTest {
 protected:
  std::shared_ptr<browser_webview::BrowserNetwork> network(std::shared_ptr<BrowserProxy> proxy) override {
    network_ = std::make_shared<Network>(std::move(proxy));
    return network_;
  }
  std::shared_ptr<Network> network_;
};

using TabsInFlightTest = WithNetworkTest<MeetingNetwork>;

// The front end moves a tab (its panel's area changed) while the shell still makes its view: the
// second call finds the view being made and only places it, and the tab has one view.
TEST_F(TabsInFlightTest, TwoCallsForATabWithoutAViewMakeOneView) {
  const Json at = bounds_json(10, 20, 300, 200, 1000);
  const Json lower = bounds_json(10, 80, 300, 140, 1000);
  struct Case {
    const char* tab;
    const char* first_command;
    Json first;
    Json second;
  };
  const Case cases[] = {
      {"shown", "browser_view_show", Json{{"tabId", "shown"}, {"url", "https://example.com/"}, {"bounds", at}},
       Json{{"tabId", "shown"}, {"url", "https://example.com/"}, {"bounds", lower}}},
      {"behind", "browser_view_open_background",
       Json{{"tabId", "behind"}, {"url", "https://example.com/"}, {"bounds", at}},
       Json{{"tabId", "behind"}, {"url", "https://example.com/"}, {"bounds", lower}}},
  };
  for (const auto& c : cases) {
    const int before = network_->callers();
    auto first = driver_->invoke_async(c.first_command, c.first);
    auto second = driver_->invoke_async("browser_view_show", c.second);
    EXPECT_EQ(error_of(first.get()), "") << c.tab;
    EXPECT_EQ(error_of(second.get()), "") << c.tab;
    EXPECT_EQ(network_->callers() - before, 1) << c.tab << ": the view was made more than once";
    ASSERT_NE(app().get_webview(std::string(browser_webview::kLabelPrefix) + c.tab), nullptr) << c.tab;
  }
  std::size_t tabs = 0;
  for (const auto& label : app().webview_labels()) tabs += label.starts_with(browser_webview::kLabelPrefix) ? 1 : 0;
  EXPECT_EQ(tabs, 2u);
}

// Runs what a test gives it once, from inside the making of a view: the moment its command asks
// for a proxy, before the view exists.
class InterruptingNetwork final : public ForwardingNetwork {
 public:
  using ForwardingNetwork::ForwardingNetwork;
  void meanwhile(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    meanwhile_ = std::move(work);
  }
  base::Result<std::string> shared_proxy_address(host::AppHandle& app) override {
    run_meanwhile();
    return ForwardingNetwork::shared_proxy_address(app);
  }
  base::Result<std::unique_ptr<browser_webview::ViewProxyListener>> start_view_proxy(
      host::AppHandle& app, const base::UrlOrigin& granted) override {
    run_meanwhile();
    return ForwardingNetwork::start_view_proxy(app, granted);
  }

 private:
  void run_meanwhile() {
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      work = std::exchange(meanwhile_, nullptr);
    }
    if (work) work();
  }
  std::mutex mutex_;
  std::function<void()> meanwhile_;
};

using TabClosedWhileMadeTest = WithNetworkTest<InterruptingNetwork>;

// The front end closes a tab while the shell still makes its first view: the close finds no view
// to close, and the view made after it must not stay behind, hidden or shown, nor its proxy,
// profile folder or place. The tab id opens anew afterwards.
TEST_F(TabClosedWhileMadeTest, AViewMadeForATabClosedMeanwhileDoesNotStay) {
  const Json at = bounds_json(10, 20, 300, 200, 1000);
  ASSERT_EQ(error_of(driver_->invoke("browser_view_grant", Json{{"tabId", "g"}, {"url", "http://127.0.0.1:5173/"}})), "");
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"browser_view_show", "s", "https://example.com/"},
      {"browser_view_open_background", "b", "https://example.com/"},
      {"browser_view_show", "g", "http://127.0.0.1:5173/"},
  };
  for (const auto& [command, tab, url] : cases) {
    const Json args{{"tabId", tab}, {"url", url}, {"bounds", at}};
    network_->meanwhile([&, tab = std::string(tab)] {
      EXPECT_EQ(error_of(driver_->invoke("browser_view_close", Json{{"tabId", tab}, {"forgetLocal", false}})), "");
    });
    EXPECT_EQ(error_of(driver_->invoke(command, args)), "the tab was closed while its page was being made") << tab;
    const std::string label = std::string(browser_webview::kLabelPrefix) + tab;
    EXPECT_EQ(app().get_webview(label), nullptr) << tab;
    EXPECT_EQ(views().bounds_of(tab), std::nullopt) << tab;
    EXPECT_EQ(views().local_page_of(tab), std::nullopt) << tab;
    EXPECT_NE(views().shown_tab(), tab);
    // Nothing of the private profile is left in the temporary folder either.
    for (const auto& entry : std::filesystem::directory_iterator(home_.home())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(browser_webview::kPrivateProfilePrefix)) << entry.path();
    }
    EXPECT_EQ(error_of(driver_->invoke(command, args)), "") << tab;
    EXPECT_NE(app().get_webview(label), nullptr) << tab;
  }
}

// A close that arrives while the command making the tab's view has not started yet (another
// command holds the making of views) counts from its arrival: the view made after it goes at
// once, whichever command was making it.
TEST_F(TabClosedWhileMadeTest, ACloseArrivingBeforeTheMakingStartsCounts) {
  const Json at = bounds_json(10, 20, 300, 200, 1000);
  for (const char* command : {"browser_view_show", "browser_view_open_background"}) {
    std::future<host::IpcAnswer> made;
    {
      auto held = views().hold_view_changes();
      made = driver_->invoke_async(command, Json{{"tabId", "q"}, {"url", "https://example.com/"}, {"bounds", at}});
      EXPECT_EQ(error_of(driver_->invoke("browser_view_close", Json{{"tabId", "q"}})), "") << command;
    }
    ASSERT_EQ(made.wait_for(std::chrono::seconds(30)), std::future_status::ready) << command;
    EXPECT_EQ(error_of(made.get()), "the tab was closed while its page was being made") << command;
    EXPECT_EQ(app().get_webview("vozev-browser-q"), nullptr) << command;
    EXPECT_EQ(views().bounds_of("q"), std::nullopt) << command;
  }
  // A view asked for after the close opens as usual.
  EXPECT_EQ(error_of(driver_->invoke("browser_view_show", Json{{"tabId", "q"}, {"url", "https://example.com/"}, {"bounds", at}})), "");
  EXPECT_NE(app().get_webview("vozev-browser-q"), nullptr);
}

}  // namespace
}  // namespace rorer_edazuri
