// The GTK back end's side of the suite: a real WebKitGTK page makes every call (the main page
// through its bridge, other frames and views with fetch around it), hears events through the
// bridge, and runs the scripts. It plays twice: with the main page's JSON calls on script
// messages, and with every call on the IPC scheme.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gui/gui_harness.h"
#include "ipc_contract/page_side.h"

namespace rorer_edazuri::ipccontract {

namespace {

using guitest::GuiContext;

// The bundle in gtk_back_end serves this page, and both the iframe and the child view load it.
constexpr const char* kFramePage = "/frame.html";
// The two extra views need labels of their own: from_view reuses a view by its label, so a shared
// one would send the second caller's calls from the first caller's page.
constexpr const char* kChildLabel = "vozev-browser-1";
constexpr const char* kForeignLabel = "vozev-browser-2";

// How a page turns what a call settled with into a record the suite reads.
constexpr const char* kSettle =
    "v => v instanceof ArrayBuffer ? {kind: 'bytes', bytes: Array.from(new Uint8Array(v))}"
    " : {kind: 'json', text: JSON.stringify(v === undefined ? null : v)},"
    " e => ({kind: 'error', text: typeof e === 'string' ? e : 'a rejection that is not a text: ' + e})";

// JSON text is also a valid JavaScript expression, so this serves for values and for quoting names
// and URLs inside the scripts built below.
std::string js_json(const base::Json& value) { return base::dump_json(value); }

// Gives a JavaScript expression for the body: a plain value for JSON, a Uint8Array for raw bytes
// and patterns.
std::string body_expression(const Body& body) {
  if (const auto* json = std::get_if<base::Json>(&body)) return js_json(*json);
  if (const auto* raw = std::get_if<RawBytes>(&body)) {
    base::Json numbers = base::Json::array();
    // Going through unsigned char keeps each number between 0 and 255 where char is signed.
    for (unsigned char c : raw->bytes) numbers.push_back(static_cast<int>(c));
    return "new Uint8Array(" + js_json(numbers) + ")";
  }
  const auto& pattern = std::get<Pattern>(body);
  // The page builds the pattern itself and passes a view into the middle of a larger buffer. With
  // size 8388608 and offset 8 the buffer has 8388624 bytes and the view starts at index 8, with
  // the value (8 * 31 + 7) & 255 = 255. Sending the whole buffer instead of the view would change
  // both size and digest. The formula must stay equal to the one in pattern_bytes.
  return fmt::format(
      "(() => {{ const all = new Uint8Array({0} + 2 * {1});"
      " for (let i = 0; i < all.length; i++) all[i] = (i * 31 + 7) & 255;"
      " return all.subarray({1}, {1} + {0}); }})()",
      pattern.size, pattern.offset);
}

std::string headers_expression(const PageCall& call) {
  base::Json headers = base::Json::object();
  for (const auto& [name, value] : call.headers) headers[name] = value;
  return js_json(headers);
}

// kSettle supplies both handlers of then(), so a rejected call also fulfils with a record. A
// failure of the evaluation itself therefore means that the script broke, not that the command
// refused.
std::string bridge_call(const PageCall& call) {
  return fmt::format("__BRIX_HOST__.invoke({}, {}, {{headers: {}}}).then({})", js_json(call.name),
                     body_expression(call.body), headers_expression(call), kSettle);
}

// A call made with fetch from the window `window_expression`, as a page without the bridge must.
std::string direct_call(const PageCall& call, const std::string& window_expression) {
  // The call's headers are not sent on this road, and every answer is read as text, so a bytes
  // answer would not be told apart from JSON.
  const auto* json = std::get_if<base::Json>(&call.body);
  // The inner js_json makes the JSON text and the outer one quotes it as a string literal for
  // TextEncoder. For the other bodies, slice() copies just the view, because the buffer of a
  // subarray is the whole array behind it.
  std::string body = json ? "new TextEncoder().encode(" + js_json(js_json(*json)) + ").buffer"
                          : body_expression(call.body) + ".slice().buffer";
  return fmt::format(
      "{}.fetch('ipc://localhost/' + encodeURIComponent({}), {{method: 'POST', body: {},"
      " headers: {{'Content-Type': 'application/json'}}}})"
      ".then(async r => ({{kind: r.ok ? 'json' : 'error', text: await r.text()}}),"
      " e => ({{kind: 'error', text: 'the request failed: ' + e}}))",
      window_expression, js_json(call.name), body);
}

// Turns the record made by kSettle or direct_call into an answer. A script failure and a kind
// other than "bytes" or "json" both become errors.
PageAnswer read_settled(const base::Result<base::Json>& settled) {
  if (!settled) return {PageAnswer::Kind::error, "the page's script failed: " + settled.error()};
  const auto& record = *settled;
  const std::string kind = record.value("kind", "");
  if (kind == "bytes") {
    std::string bytes;
    for (const auto& number : record.at("bytes")) bytes.push_back(static_cast<char>(number.get<int>()));
    return {PageAnswer::Kind::bytes, bytes};
  }
  return {kind == "json" ? PageAnswer::Kind::json : PageAnswer::Kind::error, record.value("text", "")};
}

// Lives for one scenario and only borrows the running app. The iframe and the extra views are made
// on first use and kept for later calls.
class GtkSide final : public PageSide {
 public:
  explicit GtkSide(GuiContext& gui) : gui_(gui) {}

  host::App& app() override { return gui_.app; }

  PageAnswer call(const PageCall& call, From from) override {
    switch (from) {
      case From::main_page:
        return read_settled(guitest::eval_async(*gui_.main_view(), bridge_call(call)));
      case From::iframe:
        if (!frame_ready()) return {PageAnswer::Kind::error, "the frame did not load"};
        // The script runs in the main page but uses the fetch of the frame's window, so that the
        // request is made by the frame.
        return read_settled(
            guitest::eval_async(*gui_.main_view(), direct_call(call, "document.getElementById('ipc-frame').contentWindow")));
      case From::child_view:
        return from_view(kChildLabel, kFramePage, call);
      case From::foreign_page:
        return from_view(kForeignLabel, "about:blank", call);
    }
    return {};
  }

  // One script starts all the calls before any of them is awaited, which a pair of calls that
  // depend on each other needs. Promise.all keeps the order of the calls, and the trailing comma
  // adds no element to the array.
  std::vector<PageAnswer> call_together(const std::vector<PageCall>& calls) override {
    std::string script = "Promise.all([";
    for (const auto& call : calls) script += bridge_call(call) + ",";
    script += "])";
    auto settled = guitest::eval_async(*gui_.main_view(), script);
    std::vector<PageAnswer> answers;
    if (!settled) {
      // Callers index the answers by call, so a broken script still gives one error for each call.
      answers.assign(calls.size(), PageAnswer{PageAnswer::Kind::error, settled.error()});
      return answers;
    }
    for (const auto& record : *settled) answers.push_back(read_settled(record));
    return answers;
  }

  // The handler stores each payload as JSON text under window.__heard[event], where heard() looks
  // for it. Waiting for listen() to settle matters: an event emitted before the registration could
  // be missed.
  void listen(const std::string& event) override {
    auto listening = guitest::eval_async(
        *gui_.main_view(),
        fmt::format("__BRIX_HOST__.listen({0}, e => ((window.__heard = window.__heard || {{}})[{0}] ="
                    " window.__heard[{0}] || []).push(JSON.stringify(e.payload))).then(() => true)",
                    js_json(event)));
    EXPECT_TRUE(listening) << listening.error();
  }

  std::vector<std::string> heard(const std::string& event, std::size_t count) override {
    std::vector<std::string> texts;
    guitest::spin_until([&] {
      auto polled = guitest::eval(*gui_.main_view(),
                                  fmt::format("(window.__heard && window.__heard[{}]) || []", js_json(event)));
      // Each poll reads the whole list again, so keeping the earlier texts would count events
      // twice.
      texts.clear();
      if (polled) {
        for (const auto& text : *polled) texts.push_back(text.get<std::string>());
      }
      return texts.size() >= count;
    });
    // Holds what the last poll found, which may be more than `count`, or fewer if the waiting
    // ended early.
    return texts;
  }

  base::Result<base::Json> eval(const std::string& script) override { return guitest::eval(*gui_.main_view(), script); }

  // The app's schemes are served to the main webview's engine context alone.
  bool other_views_show_app_pages() const override { return false; }

 private:
  bool frame_ready() {
    if (frame_loaded_) return true;
    auto loaded = guitest::eval_async(
        *gui_.main_view(),
        fmt::format("new Promise(resolve => {{ const f = document.createElement('iframe'); f.id = 'ipc-frame';"
                    " f.onload = () => resolve(true); f.src = {}; document.body.appendChild(f); }})",
                    js_json(kFramePage)));
    // Only a successful load is remembered, so the next call tries again after a failure.
    frame_loaded_ = loaded && *loaded == true;
    return frame_loaded_;
  }

  // Creates the view on the first call and finds it by its label afterwards; `url` has no effect
  // once the view exists.
  PageAnswer from_view(const std::string& label, const std::string& url, const PageCall& call) {
    auto view = gui_.backend.webview(label);
    if (!view) {
      host::WebviewConfig config;
      config.label = label;
      config.url = url;
      config.bounds = {0, 0, 200, 200};
      auto created = gui_.app.create_webview("main", config);
      if (!created) return {PageAnswer::Kind::error, created.error()};
      view = gui_.backend.webview(label);
      // The script must wait for the load, or it could run in a document that is about to be
      // replaced.
      if (!view || !guitest::wait_loaded(*view)) return {PageAnswer::Kind::error, "the view did not load"};
    }
    return read_settled(guitest::eval_async(*view, direct_call(call, "window")));
  }

  GuiContext& gui_;
  bool frame_loaded_ = false;
};

}  // namespace

BackEnd gtk_back_end(bool page_messages) {
  // The flag is captured by value because the function runs long after gtk_back_end has returned.
  return BackEnd{page_messages ? "GtkMessages" : "GtkScheme", [page_messages](const Configure& configure, const Scenario& scenario) {
                   auto bundle = guitest::standard_bundle();
                   bundle.files[kFramePage] = {"text/html", "<!doctype html><html><body>frame</body></html>"};
                   guitest::run_app(bundle, configure, [&](GuiContext& gui) {
                     auto view = gui.main_view();
                     // A failed assertion leaves only this lambda, so the scenario is skipped and
                     // run_app still gets control back.
                     ASSERT_TRUE(guitest::wait_loaded(*view));
                     GtkSide side(gui);
                     scenario(side);
                   }, page_messages);
                 }};
}

}  // namespace rorer_edazuri::ipccontract
