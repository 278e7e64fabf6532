// Print, mute, screenshots, clearing the browsing data and the main webview's microphone
// permission, on the headless back end with scripted engine answers and shortened limits.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/browser/browser_capture.h"
#include "app/browser/browser_views.h"
#include "app/browser/browsing_data.h"
#include "app/browser/view_creation.h"
#include "app/browser/webview_permissions.h"
#include "app/browser_net/proxy/browser_proxy.h"
#include "browser/browser_fixture.h"
#include "app/commands/command_table.h"
#include "app/context/permissions.h"
#include "base/fs.h"
#include "host/headless/test_driver.h"
#include "host/plugin_image.h"
#include "support/temp_home.h"

namespace rorer_edazuri {
namespace {

using base::Json;
using host::IpcAnswer;
using host::headless::HeadlessDriver;
using host::headless::HeadlessWebview;
namespace bw = browser_webview;
namespace wp = webview_permissions;
using namespace std::chrono_literals;

using testkit::error_of;
using testkit::eventually;

std::size_t count(const std::vector<std::string>& operations, const std::string& operation) {
  return static_cast<std::size_t>(std::count(operations.begin(), operations.end(), operation));
}

class BrowserMediaTest : public testkit::BrowserFixture {
 protected:
  void add_states(host::Builder& builder) override { builder.manage(decisions_); }
  void started() override { app().set_permission_handler(wp::permission_handler(app(), decisions_)); }

  // A tab's view at 800 x 600 (the main webview's page is 1000 wide, as is the viewport).
  std::shared_ptr<HeadlessWebview> create(const std::string& tab) {
    BrowserFixture::create(tab, "https://a.example/", {0, 0, 800, 600, 1000});
    return headless(tab);
  }
  void show(const std::string& tab) {
    views().set_shown_tab(tab);
  }
  // What the view was asked to do after `since` operations.
  std::vector<std::string> operations_after(HeadlessWebview& view, std::size_t since) {
    auto all = view.operations();
    return {all.begin() + static_cast<long>(std::min(since, all.size())), all.end()};
  }

  std::shared_ptr<wp::MicrophoneDecisions> decisions_ = std::make_shared<wp::MicrophoneDecisions>();
};

// ---- screenshots ----

TEST_F(BrowserMediaTest, CaptureTargetsAreCheckedBeforeAnythingMoves) {
  create("t");
  const std::pair<Json, std::string> refused[] = {
      {Json::object(), "nothing to capture"},
      {Json{{"bounds", {{"x", 0}, {"y", 0}, {"width", 0.5}, {"height", 10}, {"viewportWidth", 800}}}}, "nothing to capture"},
      {Json{{"bounds", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}, {"viewportWidth", 0}}}}, "nothing to capture"},
      {Json{{"tabId", "a b"}}, "invalid tab id"},
      {Json{{"tabId", "gone"}}, "no such tab"},
  };
  const auto before = headless("t")->operations().size();
  for (const auto& [args, error] : refused) EXPECT_EQ(error_of(driver_->invoke("browser_capture", args)), error) << args;
  EXPECT_EQ(operations_after(*headless("t"), before), std::vector<std::string>{});
}

TEST_F(BrowserMediaTest, AMainPageClipStartsAtZeroAndAnswersThePngAsRawBytes) {
  auto answer = driver_->invoke(
      "browser_capture", Json{{"bounds", {{"x", -20}, {"y", -5}, {"width", 300}, {"height", 200}, {"viewportWidth", 1200}}}});
  ASSERT_EQ(answer.kind, IpcAnswer::Kind::bytes) << answer.error;
  auto image = host::decode_png(answer.bytes);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 300u);
  EXPECT_EQ(image->height, 200u);
  EXPECT_EQ(count(backend().webview("main")->operations(), "snapshot clip 0,0 300x200"), 1u);
}

TEST_F(BrowserMediaTest, AShownTabIsCapturedWholeWhereItIsAndBoundsAreIgnored) {
  auto tab = create("t");
  show("t");
  const auto before = tab->operations().size();
  auto answer = driver_->invoke(
      "browser_capture",
      Json{{"tabId", "t"}, {"bounds", {{"x", 1}, {"y", 1}, {"width", 10}, {"height", 10}, {"viewportWidth", 100}}}});
  ASSERT_EQ(answer.kind, IpcAnswer::Kind::bytes) << answer.error;
  EXPECT_EQ(operations_after(*tab, before), std::vector<std::string>{"snapshot"});
}

TEST_F(BrowserMediaTest, AHiddenTabIsParkedAtItsSizeCapturedAndHiddenAgain) {
  auto tab = create("t");
  const auto before = tab->operations().size();
  auto answer = driver_->invoke("browser_capture", Json{{"tabId", "t"}});
  ASSERT_EQ(answer.kind, IpcAnswer::Kind::bytes) << answer.error;
  ASSERT_TRUE(eventually([&] { return !tab->is_visible(); }));
  EXPECT_EQ(operations_after(*tab, before),
            (std::vector<std::string>{"set_bounds -864,0 800x600", "show", "snapshot", "hide"}));
  EXPECT_TRUE(views().capturing_tabs().empty());
}

TEST_F(BrowserMediaTest, ParkingSizeComesFromTheLastBoundsTheViewOrTheFallback) {
  auto tab = create("t");
  auto& view = *app().get_webview(tab->label());
  EXPECT_EQ(browser_capture::capture_parking(app(), view, host::LogicalRect{5, 6, 640, 480}),
            (host::LogicalRect{-704, 0, 640, 480}));
  ASSERT_TRUE(view.set_bounds({10, 20, 500, 300}));
  EXPECT_EQ(browser_capture::capture_parking(app(), view, std::nullopt), (host::LogicalRect{-564, 0, 500, 300}));
  ASSERT_TRUE(view.set_bounds({10, 20, 0, 0}));
  EXPECT_EQ(browser_capture::capture_parking(app(), view, std::nullopt), (host::LogicalRect{-1088, 0, 1024, 768}));
}

TEST_F(BrowserMediaTest, CaptureAnswersTable) {
  auto tab = create("t");
  show("t");
  const std::pair<std::optional<base::Result<std::string>>, std::string> cases[] = {
      {base::Result<std::string>(std::string()), "The screenshot came back empty"},
      {base::Result<std::string>(std::string(browser_capture::kMaxImageBytes + 1, 'x')), "The screenshot came back empty"},
      {base::Result<std::string>(base::err("The view's picture could not be taken: gone.")),
       "The view's picture could not be taken: gone."},
  };
  for (const auto& [scripted, error] : cases) {
    tab->script_snapshot([scripted](const auto&) { return scripted; });
    EXPECT_EQ(error_of(driver_->invoke("browser_capture", Json{{"tabId", "t"}})), error);
  }
  tab->script_snapshot([](const auto&) { return std::optional(base::Result<std::string>(std::string("\x89PNG", 4))); });
  auto answer = driver_->invoke("browser_capture", Json{{"tabId", "t"}});
  EXPECT_EQ(answer.kind, IpcAnswer::Kind::bytes);
  EXPECT_EQ(answer.bytes, std::string("\x89PNG", 4));
}

TEST_F(BrowserMediaTest, AnUnansweredCaptureTimesOutHidesTheTabAndDropsTheLateAnswer) {
  base::ScopedTimeLimit limit(browser_capture::kCaptureLimit, 200ms);
  auto tab = create("t");
  tab->script_snapshot([](const auto&) { return std::nullopt; });
  EXPECT_EQ(error_of(driver_->invoke("browser_capture", Json{{"tabId", "t"}})), "The screenshot didn't finish");
  ASSERT_TRUE(eventually([&] { return count(tab->operations(), "hide") == 1; }));
  tab->answer_held_snapshots(std::string("late"));
  driver_->on_main([] {});
  EXPECT_EQ(count(tab->operations(), "hide"), 1u);
  EXPECT_FALSE(tab->is_visible());
}

TEST_F(BrowserMediaTest, ATabShownDuringTheCaptureEndsAtItsBoundsNotHidden) {
  auto tab = create("t");
  tab->script_snapshot([](const auto&) { return std::nullopt; });
  auto answer = driver_->invoke_async("browser_capture", Json{{"tabId", "t"}});
  ASSERT_TRUE(eventually([&] { return count(tab->operations(), "snapshot") == 1; }));
  show("t");
  tab->answer_held_snapshots(std::string("png"));
  ASSERT_EQ(answer.get().kind, IpcAnswer::Kind::bytes);
  ASSERT_TRUE(eventually([&] { return tab->operations().back() == "set_bounds 0,40 800x600"; }));
  EXPECT_EQ(count(tab->operations(), "hide"), 0u);
  EXPECT_TRUE(tab->is_visible());
}

TEST_F(BrowserMediaTest, TwoCapturesOfOneHiddenTabParkAndHideItOnce) {
  auto tab = create("t");
  tab->script_snapshot([](const auto&) { return std::nullopt; });
  auto first = driver_->invoke_async("browser_capture", Json{{"tabId", "t"}});
  ASSERT_TRUE(eventually([&] { return count(tab->operations(), "snapshot") == 1; }));
  auto second = driver_->invoke_async("browser_capture", Json{{"tabId", "t"}});
  ASSERT_TRUE(eventually([&] { return count(tab->operations(), "snapshot") == 2; }));
  tab->answer_held_snapshots(std::string("png"));
  EXPECT_EQ(first.get().kind, IpcAnswer::Kind::bytes);
  EXPECT_EQ(second.get().kind, IpcAnswer::Kind::bytes);
  ASSERT_TRUE(eventually([&] { return count(tab->operations(), "hide") == 1; }));
  driver_->on_main([] {});
  EXPECT_EQ(count(tab->operations(), "show"), 1u);
  EXPECT_EQ(count(tab->operations(), "hide"), 1u);
}

// ---- print and mute ----

TEST_F(BrowserMediaTest, PrintAnswersOnceTheDialogOpenedOrWithWhyNot) {
  EXPECT_EQ(error_of(driver_->invoke("browser_view_print", Json{{"tabId", "gone"}})), "no such tab");
  auto tab = create("t");
  std::vector<std::string> dialogs;
  backend().replace_print_dialog([&dialogs](const std::string& label) { dialogs.push_back(label); });
  auto opened = driver_->invoke("browser_view_print", Json{{"tabId", "t"}});
  EXPECT_EQ(opened.kind, IpcAnswer::Kind::json);
  EXPECT_EQ(opened.value, nullptr);
  ASSERT_TRUE(eventually([&] {
    driver_->on_main([] {});
    return dialogs.size() == 1;
  }));
  tab->script_print([] { return std::optional<base::Status>(base::err("No printer.")); });
  EXPECT_EQ(error_of(driver_->invoke("browser_view_print", Json{{"tabId", "t"}})), "No printer.");
  tab->script_print([] { return std::nullopt; });
  {
    // Only the call that is never answered runs on the short limit: a busy machine may take longer
    // than it to answer the others.
    base::ScopedTimeLimit limit(browser_capture::kPrintDialogLimit, 200ms);
    EXPECT_EQ(error_of(driver_->invoke("browser_view_print", Json{{"tabId", "t"}})), "The print dialog didn't open");
  }
  tab->answer_held_prints({});  // the late report changes nothing
  driver_->on_main([] {});
  EXPECT_EQ(dialogs.size(), 1u);
}

TEST_F(BrowserMediaTest, MuteIsRememberedForTabsWithoutAViewAndAppliedToTheirViews) {
  EXPECT_EQ(error_of(driver_->invoke("browser_view_mute", Json{{"tabId", "a b"}, {"muted", true}})), "invalid tab id");
  EXPECT_EQ(driver_->invoke("browser_view_mute", Json{{"tabId", "later"}, {"muted", true}}).value, nullptr);
  EXPECT_EQ(driver_->invoke("browser_view_mute", Json{{"tabId", "never"}, {"muted", false}}).value, nullptr);
  EXPECT_TRUE(views().is_muted("later"));
  EXPECT_FALSE(views().is_muted("never"));
  EXPECT_TRUE(create("later")->muted());
  auto tab = create("t");
  EXPECT_FALSE(tab->muted());
  driver_->invoke("browser_view_mute", Json{{"tabId", "t"}, {"muted", true}});
  EXPECT_TRUE(tab->muted());
  driver_->invoke("browser_view_mute", Json{{"tabId", "t"}, {"muted", false}});
  EXPECT_FALSE(tab->muted());
}

// ---- clearing ----

TEST_F(BrowserMediaTest, ClearingGoesToTheSharedProfileWithoutMakingAView) {
  auto answer = driver_->invoke("browser_view_clear_data");
  EXPECT_EQ(answer.kind, IpcAnswer::Kind::json) << answer.error;
  const auto shared = (*app().paths().app_local_data_dir() / bw::kBrowserProfileFolder).string();
  EXPECT_EQ(backend().cleared_profiles(), std::vector<std::string>{shared});
  EXPECT_EQ(app().webview_labels(), std::vector<std::string>{"main"});
}

TEST_F(BrowserMediaTest, ClearingClosesLocalPagesAndTheirGrantsAndKeepsOrdinaryTabs) {
  for (const char* tab : {"a", "b", "c"}) create(tab);
  testkit::TempDir profile;
  const auto folder = profile.path() / "local";
  std::filesystem::create_directories(folder);
  {
    auto origin = base::Url::parse("http://127.0.0.1:5173/")->origin();
    views().grant("c", origin);
    views().grant("z", origin);
    auto arrival = views().view_arrived("c", views().last_close_of("c"), *views().bounds_of("c"),
                                        std::make_unique<bw::LocalPageRecord>(origin, nullptr, folder));
    ASSERT_FALSE(arrival.closed_meanwhile);
    views().set_shown_tab("c");
  }
  EXPECT_EQ(driver_->invoke("browser_view_clear_data", Json{{"closeViews", false}}).kind, IpcAnswer::Kind::json);
  EXPECT_FALSE(headless("a")->closed());
  EXPECT_FALSE(headless("b")->closed());
  EXPECT_TRUE(headless("c")->closed());
  EXPECT_FALSE(std::filesystem::exists(folder));
  for (const char* tab : {"a", "b", "c", "z"}) {
    EXPECT_EQ(views().granted_origin(tab), std::nullopt) << tab;
    EXPECT_EQ(views().local_page_of(tab), std::nullopt) << tab;
  }
  // The shown tab's view is gone, so it is shown no more: a new view for it will be shown again.
  EXPECT_EQ(views().shown_tab(), std::nullopt);
}

TEST_F(BrowserMediaTest, ClearingWithCloseViewsClosesEveryTabAndForgetsTheirAddresses) {
  for (const char* tab : {"a", "b"}) create(tab);
  show("a");
  EXPECT_EQ(driver_->invoke("browser_view_clear_data", Json{{"closeViews", true}}).kind, IpcAnswer::Kind::json);
  EXPECT_EQ(app().webview_labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(views().shown_tab(), std::nullopt);
  for (const char* tab : {"a", "b"}) {
    EXPECT_EQ(views().last_url(tab), "") << tab;
    EXPECT_FALSE(views().is_loading(tab)) << tab;
    EXPECT_TRUE(views().bounds_of(tab)) << tab;  // the rest of the state stays
  }
}

TEST_F(BrowserMediaTest, ClearingAnswersTheEnginesErrorOrTimesOut) {
  backend().script_profile_clearing([](const std::string&) {
    return std::optional<base::Status>(base::err("The browsing data could not be cleared: disk full."));
  });
  EXPECT_EQ(error_of(driver_->invoke("browser_view_clear_data")), "The browsing data could not be cleared: disk full.");
  backend().script_profile_clearing([](const std::string&) { return std::nullopt; });
  base::ScopedTimeLimit limit(bw::kClearDataLimit, 200ms);  // only for the call nobody answers
  EXPECT_EQ(error_of(driver_->invoke("browser_view_clear_data")), "Clearing browsing data didn't finish");
}

// ---- the microphone ----

TEST(MicrophoneOrigin, OnlyWebAndAppAddressesHaveOne) {
  const std::pair<const char*, const char*> origins[] = {
      {"https://a.example/path/x?q=1#frag", "https://a.example"},
      {"https://a.example:8443/", "https://a.example:8443"},
      {"https://a.example:443/", "https://a.example"},
      {"http://127.0.0.1:5173/index.html", "http://127.0.0.1:5173"},
      {"brix://localhost/index.html#/chat", "brix://localhost"},
  };
  for (const auto& [url, origin] : origins) EXPECT_EQ(wp::permission_origin(url).value(), origin) << url;
  for (const char* url : {"file:///home/u/page.html", "about:blank", "data:text/html,x", "brix:///index.html", "/index.html"}) {
    EXPECT_EQ(wp::permission_origin(url).error(), std::string("no origin to reset in window URL ") + url);
  }
}

TEST(MicrophoneDecisions, KeptInTheirFileAndADamagedFileIsSetAside) {
  testkit::TempDir dir;
  const auto file = dir.path() / "webkit" / std::string(wp::kDecisionsFile);
  {
    wp::MicrophoneDecisions decisions;
    decisions.use_file(file);
    ASSERT_TRUE(decisions.record("brix://localhost", true));
    ASSERT_TRUE(decisions.record("https://a.example", false));
    ASSERT_TRUE(decisions.forget("https://a.example"));
    ASSERT_TRUE(decisions.forget("https://never.example"));
  }
  wp::MicrophoneDecisions read;
  read.use_file(file);
  EXPECT_EQ(read.decision("brix://localhost"), true);
  EXPECT_EQ(read.decision("https://a.example"), std::nullopt);

  testkit::write_file(file, "{not json");
  wp::MicrophoneDecisions damaged;
  damaged.use_file(file);
  EXPECT_EQ(damaged.decision("brix://localhost"), std::nullopt);
  EXPECT_EQ(testkit::read_file(base::damaged_path(file)), "{not json");
}

TEST_F(BrowserMediaTest, TheUserIsAskedOnceThenTheAnswerIsKeptUntilReset) {
  auto& dialogs = backend().scripted_dialogs();
  dialogs.answer_message(true);
  const std::string origin(host::kAppOrigin);
  auto first = backend().request_media_access({"main", origin, true, false});
  auto second = backend().request_media_access({"main", origin, true, false});
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(backend().request_media_access({"main", origin, true, false}).get());
  ASSERT_EQ(dialogs.messages_shown().size(), 1u);
  EXPECT_EQ(dialogs.messages_shown()[0].message, "brix://localhost wants to use your microphone. Allow it?");
  EXPECT_EQ(backend().query_permission({"main", origin, "microphone"}).get(), host::PermissionState::granted);
  // Nothing of the shell's needs a camera: refused without a question.
  EXPECT_FALSE(backend().request_media_access({"main", origin, true, true}).get());
  EXPECT_EQ(backend().query_permission({"main", origin, "camera"}).get(), std::nullopt);

  driver_->on_main([&] { backend().webview("main")->page_visits(origin + "/index.html"); });
  auto reset = driver_->invoke("reset_microphone_permission");
  EXPECT_EQ(reset.kind, IpcAnswer::Kind::json) << reset.error;
  EXPECT_EQ(backend().query_permission({"main", origin, "microphone"}).get(), host::PermissionState::prompt);
  dialogs.answer_message(false);
  EXPECT_FALSE(backend().request_media_access({"main", origin, true, false}).get());
  EXPECT_EQ(dialogs.messages_shown().size(), 2u);
  EXPECT_EQ(backend().query_permission({"main", origin, "microphone"}).get(), host::PermissionState::denied);
}

TEST_F(BrowserMediaTest, ResetNeedsAnOriginInTheMainWebviewsAddress) {
  driver_->on_main([&] { backend().webview("main")->page_visits("file:///home/u/page.html"); });
  EXPECT_EQ(error_of(driver_->invoke("reset_microphone_permission")),
            "no origin to reset in window URL file:///home/u/page.html");
}

}  // namespace
}  // namespace rorer_edazuri
