#pragma once
// A headless application with the browser's download state, its commands and its download
// handler, in a temporary HOME: tests start downloads in tabs, end them as the engine would, answer
// the prompts and read the events the main page received.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/browser/browser_events.h"
#include "app/browser/browser_views.h"
#include "app/browser_net/downloads/browser_downloads_state.h"
#include "app/browser_net/downloads/download_hook.h"
#include "app/commands/command_table.h"
#include "app/context/permissions.h"
#include "base/json.h"
#include "host/headless/test_driver.h"
#include "support/temp_home.h"

namespace rorer_edazuri::testkit {

inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (condition()) return true;
  }
  return condition();
}

class DownloadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    host::Builder builder;
    builder.main_window(host::WindowConfig{.label = "main", .visible = true},
                        host::WebviewConfig{.label = "main", .url = "/index.html", .bounds = {0, 40, 1000, 760}});
    builder.manage(std::make_shared<BrowserViews>()).manage(std::make_shared<BrowserDownloads>());
    commands::register_commands(builder);
    builder.permissions(context::main_webview_permissions());
    auto driver = host::headless::HeadlessDriver::start(std::move(builder));
    ASSERT_TRUE(driver) << driver.error();
    driver_ = std::move(*driver);
    app().set_download_handler([this](std::shared_ptr<host::Download> download) {
      browser_webview::handle_download_starting(app(), download);
    });
  }
  void TearDown() override { driver_.reset(); }

  host::AppHandle& app() { return driver_->app(); }
  BrowserDownloads& downloads() { return app().state<BrowserDownloads>(); }
  BrowserViews& views() { return app().state<BrowserViews>(); }
  host::headless::ScriptedDialogs& dialogs() { return driver_->backend().scripted_dialogs(); }
  std::filesystem::path download_dir() const { return home_.home() / "Downloads"; }
  std::filesystem::path staging_dir() const { return home_.home() / ".cache" / "dev.pelmo.vozev" / "browser-download-staging"; }

  // The "vozev-browser" payloads the main page received, in order.
  std::vector<base::Json> browser_events() {
    driver_->on_main([] {});
    std::vector<base::Json> found;
    for (const auto& event : driver_->events()) {
      if (event.event == browser_webview::kBrowserEvent && event.webview_label == "main") found.push_back(event.payload);
    }
    return found;
  }
  std::vector<base::Json> events_of(const std::string& kind) {
    std::vector<base::Json> found;
    for (auto& event : browser_events()) {
      if (event["kind"] == kind) found.push_back(event);
    }
    return found;
  }

  struct Started {
    std::shared_ptr<host::headless::HeadlessDownload> download;
    std::string prompt_id;  // empty when no prompt came
  };
  // A page of tab `tab` starts a download; answers once the hook has placed or cancelled it.
  Started start(const std::string& tab, const std::string& url, const std::string& name) {
    const auto prompts_before = events_of("downloadPrompt").size();
    auto download = driver_->backend().start_download(std::string(browser_webview::kLabelPrefix) + tab, url, name);
    driver_->on_main([] {});
    Started started{download, ""};
    auto prompts = events_of("downloadPrompt");
    if (prompts.size() > prompts_before) started.prompt_id = prompts.back()["id"].get<std::string>();
    return started;
  }
  // The engine writes the file where the hook put it and reports it complete.
  void complete(const Started& started, const std::string& content) {
    auto destination = started.download->destination();
    ASSERT_TRUE(destination);
    write_file(*destination, content);
    driver_->on_main([&] { started.download->finish(); });
  }
  void fail(const Started& started) {
    driver_->on_main([&] { started.download->fail("the connection was reset"); });
  }
  host::IpcAnswer decide(const std::string& id, bool allow, bool ask) {
    return driver_->invoke("browser_download_decide", base::Json{{"id", id}, {"allow", allow}, {"ask", ask}});
  }
  // Whether the prompt has left the map and its staging folder is gone: the finishing has run.
  bool finished(const std::string& id) {
    return eventually([&] {
      std::error_code ec;
      return !downloads().pending.lock()->contains(id) && !std::filesystem::exists(staging_dir() / id, ec);
    });
  }

  TempHome home_;
  std::unique_ptr<host::headless::HeadlessDriver> driver_;
};

inline std::string error_of(const host::IpcAnswer& answer) {
  return answer.kind == host::IpcAnswer::Kind::error ? answer.error : "";
}

}  // namespace rorer_edazuri::testkit
