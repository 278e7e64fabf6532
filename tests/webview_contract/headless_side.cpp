// The headless back end's side of the suite: the page is the view's record, driven on the loop as
// the toolkit would drive a real page.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "host/headless/test_driver.h"
#include "webview_contract/view_side.h"

namespace rorer_edazuri::viewcontract {

namespace {

using host::headless::HeadlessDriver;
using host::headless::HeadlessWebview;

class HeadlessSide final : public ViewSide {
 public:
  explicit HeadlessSide(HeadlessDriver& driver) : driver_(driver) {}

  host::App& app() override { return driver_.app(); }

  // The address is captured by value because the step runs later on the loop, when the caller's
  // string may be gone.
  void follow_link(host::Webview& view, const std::string& url) override {
    on_loop(view, [url](HeadlessWebview& page) { page.page_visits(url); });
  }
  // A link and a script ask in the same way here, so the flag is unused. The user's action is
  // announced once, ahead of the loop, which is what lets all `times` requests belong to one
  // click.
  void open_window(host::Webview& view, const std::string& url, bool, int times) override {
    on_loop(view, [url, times](HeadlessWebview& page) {
      page.user_acts();
      for (int i = 0; i < times; ++i) page.page_opens_window(url);
    });
  }
  void set_title(host::Webview& view, const std::string& title) override {
    on_loop(view, [title](HeadlessWebview& page) { page.page_titles(title); });
  }

  std::string download_url() override { return std::string(host::kAppOrigin) + "/file.bin"; }
  void download(host::Webview& view, const std::string& url) override {
    // The transfer is started on the back end directly, without going through the page's record.
    // The handle is kept so that it can be completed and its end read later.
    downloads_.push_back(driver_.backend().start_download(view.label(), url, "file.bin"));
  }
  void complete_downloads() override {
    for (const auto& download : downloads_) {
      // The task holds its own share of the download. One without a destination, because it is
      // undecided or cancelled, is left as it is.
      driver_.app().run_on_main_thread([download] {
        // The page's bytes land where the application put them, as a real transfer writes them.
        if (auto path = download->destination()) {
          std::FILE* file = std::fopen(path->c_str(), "wb");
          if (file) {
            std::fputs(kDownloadBytes, file);
            std::fclose(file);
          }
          // The end is reported after the file is closed: a scenario reads the file as soon as it
          // hears "finished", and unflushed bytes would be missing.
          download->finish();
        }
      });
    }
  }

  std::vector<std::string> engine_download_ends() override {
    // The list is rebuilt from the present state of the downloads at each call. One with neither a
    // destination nor a cancellation is still waiting and is left out.
    std::vector<std::string> ends;
    for (const auto& download : downloads_) {
      if (auto path = download->destination()) {
        ends.push_back("placed " + path->string());
      } else if (download->cancelled()) {
        ends.push_back("cancelled");
      }
    }
    return ends;
  }

  base::Result<base::Json> eval(host::Webview& view, const std::string& script,
                                const std::optional<std::string>& world) override {
    std::promise<base::Result<base::Json>> answer;
    auto future = answer.get_future();
    auto done = [&](base::Result<base::Json> result) { answer.set_value(std::move(result)); };
    if (world) {
      view.eval_in_world(script, *world, done);
    } else {
      view.eval(script, done);
    }
    // This thread sleeps here, so the answer has to be delivered by the application's loop on
    // another one. The scenario must therefore not be played on the loop's thread.
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return base::err("no answer");
    return future.get();
  }

  void replace_print_dialog(std::function<void(const std::string&)> ran) override {
    driver_.backend().replace_print_dialog(std::move(ran));
  }

  base::Result<bool> ask_for_microphone(host::Webview& view) override {
    // The two flags ask for the microphone and not for the camera, which is what the contract test
    // expects the handler to see.
    auto answer = driver_.backend().request_media_access({view.label(), std::string(host::kAppOrigin), true, false});
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return base::err("no answer");
    return answer.get();
  }

  base::Result<std::string> permission_state(host::Webview& view, const std::string& name) override {
    auto answer = driver_.backend().query_permission({view.label(), std::string(host::kAppOrigin), name});
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return base::err("no answer");
    // A question nobody takes is the engine's, which has never been asked: "prompt".
    return std::string(host::permission_state_name(answer.get().value_or(host::PermissionState::prompt)));
  }

  // The condition runs on the scenario's thread and not on the loop, so what it reads of the
  // hooks' records must be locked. It is checked before the deadline is, so a condition that comes
  // true during the last pause still counts.
  bool wait_until(const std::function<bool()>& condition) override {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      driver_.on_main([] {});  // what the loop holds now has run
      if (condition()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  // Finds the headless page behind the view by its label and posts the step without waiting for
  // it; callers wait for its effect through `wait_until`. A label with no view fails the test and
  // posts nothing.
  void on_loop(host::Webview& view, std::function<void(HeadlessWebview&)> act) {
    auto page = driver_.backend().webview(view.label());
    ASSERT_TRUE(page);
    // The task shares ownership of the page, so a view closed before the task runs does not leave
    // it with a dangling pointer.
    driver_.app().run_on_main_thread([page, act = std::move(act)] { act(*page); });
  }
  HeadlessDriver& driver_;
  // Downloads stay here in the order they were started, ended ones included, because their ends
  // are read from them.
  std::vector<std::shared_ptr<host::headless::HeadlessDownload>> downloads_;
};

}  // namespace

BackEnd headless_back_end() {
  return BackEnd{"Headless", [](const Scenario& scenario) {
                   host::Builder builder;
                   // The scenarios rely on both labels: child views are created in the window
                   // "main", and the permission test looks up the webview "main".
                   builder.main_window(host::WindowConfig{.label = "main", .visible = true},
                                       host::WebviewConfig{.label = "main", .url = "/index.html"});
                   auto driver = HeadlessDriver::start(std::move(builder));
                   ASSERT_TRUE(driver) << driver.error();
                   // Declared after the driver it refers to, so it is destroyed first.
                   HeadlessSide side(**driver);
                   scenario(side);
                 }};
}

}  // namespace rorer_edazuri::viewcontract
