// The headless back end's side of the suite: calls go through the test driver as the given caller,
// events are read from what the main webview was handed, scripts run in its script realm.

#include <gtest/gtest.h>

#include <future>

#include "host/headless/test_driver.h"
#include "ipc_contract/page_side.h"

namespace rorer_edazuri::ipccontract {

namespace {

using host::IpcAnswer;
using host::headless::HeadlessDriver;

// Builds the caller by hand, since no real page makes the request here. The iframe keeps the main
// labels and the app's origin and differs by the final false, so refusing it cannot rest on label
// or origin.
host::CallerInfo caller_for(From from) {
  switch (from) {
    case From::main_page:
      return host::headless::main_caller();
    case From::iframe:
      return host::headless::caller("main", "main", std::string(host::kAppOrigin), false);
    case From::child_view:
      return host::headless::caller("vozev-browser-1");
    case From::foreign_page:
      return host::headless::caller("vozev-browser-1", "main", "https://example.com");
  }
  return host::headless::main_caller();
}

// A pattern is sent as exactly its own bytes; the larger buffer around it exists only where a page
// builds the body.
host::IpcPayload payload_of(const Body& body) {
  if (const auto* json = std::get_if<base::Json>(&body)) return *json;
  if (const auto* raw = std::get_if<RawBytes>(&body)) return host::RawBody{raw->bytes};
  return host::RawBody{pattern_bytes(std::get<Pattern>(body))};
}

// JSON is passed on as text, not parsed, so that a case can compare the order of keys.
PageAnswer page_answer(const IpcAnswer& answer) {
  switch (answer.kind) {
    case IpcAnswer::Kind::json:
      return {PageAnswer::Kind::json, answer.json_text()};
    case IpcAnswer::Kind::bytes:
      return {PageAnswer::Kind::bytes, answer.bytes};
    case IpcAnswer::Kind::error:
      return {PageAnswer::Kind::error, answer.error};
  }
  return {};
}

// Borrows the driver, which must outlive it; headless_back_end declares the driver first for that
// reason.
class HeadlessSide final : public PageSide {
 public:
  explicit HeadlessSide(HeadlessDriver& driver) : driver_(driver) {}

  host::App& app() override { return driver_.app(); }

  PageAnswer call(const PageCall& call, From from) override {
    return page_answer(driver_.invoke(call.name, payload_of(call.body), caller_for(from), headers_of(call)));
  }

  // All calls are started before the first wait. Waiting for "slow" before sending "release" would
  // hold it until its own limit.
  std::vector<PageAnswer> call_together(const std::vector<PageCall>& calls) override {
    std::vector<std::future<IpcAnswer>> pending;
    for (const auto& call : calls) {
      pending.push_back(driver_.invoke_async(call.name, payload_of(call.body), caller_for(From::main_page),
                                             headers_of(call)));
    }
    std::vector<PageAnswer> answers;
    for (auto& future : pending) {
      // The limit applies to each wait in turn. A call that misses it gets an error in its own
      // place, so the answers still line up with the calls.
      if (future.wait_for(host::headless::kDriverWaitLimit.get()) != std::future_status::ready) {
        answers.push_back({PageAnswer::Kind::error, "no answer within the time limit"});
      } else {
        answers.push_back(page_answer(future.get()));
      }
    }
    return answers;
  }

  // A headless page hears every event handed to it.
  void listen(const std::string&) override {}

  std::vector<std::string> heard(const std::string& event, std::size_t count) override {
    std::vector<std::string> texts;
    driver_.backend().wait_for_events(
        [&](const std::vector<host::headless::DeliveredEvent>& events) {
          // The predicate sees the full list each time it runs, so the texts are rebuilt from
          // nothing.
          texts.clear();
          for (const auto& delivered : events) {
            // An event sent to several webviews is counted once, by its delivery to "main".
            if (delivered.event == event && delivered.webview_label == "main") texts.push_back(delivered.text);
          }
          return texts.size() >= count;
        },
        host::headless::kDriverWaitLimit.get());
    // If the limit passes first, this returns the texts found so far and leaves the comparison to
    // the case.
    return texts;
  }

  base::Result<base::Json> eval(const std::string& script) override {
    std::promise<base::Result<base::Json>> answer;
    auto future = answer.get_future();
    // The callback holds `answer` by reference, so this function must not return before it has
    // run. The get() below ensures that, but has no time limit: a callback that never comes would
    // block the test.
    driver_.backend().webview("main")->eval(script, [&](base::Result<base::Json> result) { answer.set_value(std::move(result)); });
    return future.get();
  }

 private:
  static host::IpcHeaders headers_of(const PageCall& call) {
    host::IpcHeaders headers;
    for (const auto& [name, value] : call.headers) headers.add(name, value);
    return headers;
  }
  HeadlessDriver& driver_;
};

}  // namespace

BackEnd headless_back_end() {
  return BackEnd{"Headless", [](const Configure& configure, const Scenario& scenario) {
                   host::Builder builder;
                   builder.main_window(host::WindowConfig{.label = "main", .visible = false},
                                       host::WebviewConfig{.label = "main", .url = "/index.html"});
                   // An empty Configure is allowed. It has to run before start(), which takes the
                   // builder away.
                   if (configure) configure(builder);
                   auto driver = HeadlessDriver::start(std::move(builder));
                   // Returns from this lambda on failure, so the driver is not dereferenced and
                   // the scenario does not run.
                   ASSERT_TRUE(driver) << driver.error();
                   HeadlessSide side(**driver);
                   scenario(side);
                 }};
}

}  // namespace rorer_edazuri::ipccontract
