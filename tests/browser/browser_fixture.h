#pragma once
// An application on the headless back end with the browser's state and the real shared proxy,
// for the browser's tests: the main webview is 1000 wide at (0, 40) of the window.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/browser/browser_events.h"
#include "app/browser/browser_views.h"
#include "app/browser/view_creation.h"
#include "app/browser_net/proxy/browser_proxy.h"
#include "app/commands/command_table.h"
#include "app/context/permissions.h"
#include "host/headless/test_driver.h"
#include "support/temp_home.h"

namespace rorer_edazuri::testkit {

inline std::string error_of(const host::IpcAnswer& answer) {
  return answer.kind == host::IpcAnswer::Kind::error ? answer.error : "";
}

inline bool eventually(const std::function<bool()>& condition) {
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (condition()) return true;
  }
  return false;
}

class BrowserFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.env().set("TMPDIR", home_.home().string());
    host::Builder builder;
    builder.main_window(host::WindowConfig{.label = "main", .visible = true},
                        host::WebviewConfig{.label = "main", .url = "/index.html", .bounds = {0, 40, 1000, 760}});
    auto proxy = std::make_shared<BrowserProxy>();
    builder.manage(std::make_shared<BrowserViews>()).manage(proxy).manage(network(proxy));
    add_states(builder);
    commands::register_commands(builder);
    builder.permissions(context::main_webview_permissions());
    auto driver = host::headless::HeadlessDriver::start(std::move(builder));
    ASSERT_TRUE(driver) << driver.error();
    driver_ = std::move(*driver);
    started();
  }
  // For a test that needs more of the application: states of its own, and what it sets once the
  // application runs.
  virtual void add_states(host::Builder&) {}
  virtual void started() {}
  void TearDown() override {
    if (driver_) views().stop_watcher();
    driver_.reset();
  }

  // The network side the views are made with: the proxy itself, unless a test puts something of
  // its own around it.
  virtual std::shared_ptr<browser_webview::BrowserNetwork> network(std::shared_ptr<BrowserProxy> proxy) {
    return proxy;
  }

  host::AppHandle& app() { return driver_->app(); }
  BrowserViews& views() { return app().state<BrowserViews>(); }
  host::headless::HeadlessBackend& backend() { return driver_->backend(); }
  std::shared_ptr<host::headless::HeadlessWebview> headless(const std::string& tab) {
    return driver_->backend().webview(std::string(browser_webview::kLabelPrefix) + tab);
  }

  std::shared_ptr<host::Webview> create(const std::string& tab, const std::string& url,
                                        browser_webview::ViewBounds bounds = {10, 20, 300, 200, 1000}) {
    auto target = base::Url::parse(url);
    EXPECT_TRUE(target) << url;
    auto view = browser_webview::create_browser_view(app(), *target, *app().get_webview("main"), tab, bounds);
    EXPECT_TRUE(view) << view.error();
    driver_->on_main([] {});  // the view's first pages have loaded
    return view ? *view : nullptr;
  }

  // The "vozev-browser" events the main page received, as text, once the loop has delivered them.
  std::vector<std::string> browser_events() {
    driver_->on_main([] {});
    std::vector<std::string> texts;
    for (const auto& event : driver_->events()) {
      if (event.event == browser_webview::kBrowserEvent && event.webview_label == "main") texts.push_back(event.text);
    }
    return texts;
  }
  std::vector<std::string> new_events(std::size_t& seen) {
    auto all = browser_events();
    std::vector<std::string> fresh(all.begin() + static_cast<long>(std::min(seen, all.size())), all.end());
    seen = all.size();
    return fresh;
  }

  TempHome home_;
  std::unique_ptr<host::headless::HeadlessDriver> driver_;
};

}  // namespace rorer_edazuri::testkit
