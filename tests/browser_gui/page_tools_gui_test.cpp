// The page tools on real WebKitGTK views: the front end's annotation and agent code run in the
// shell's script world, where a page's own look-alikes cannot stand in for them; find searches
// the page as it is; zoom reaches the view. Pages come from a local server the tab is granted.

#include <gtest/gtest.h>

#include <mutex>

#include "app/browser/browser_views.h"
#include "app/browser_net/proxy/browser_proxy.h"
#include "app/commands/command_table.h"
#include "gui/gui_harness.h"
#include "support/loopback_server.h"

namespace rorer_edazuri {
namespace {

using base::Json;
using guitest::GuiContext;
namespace bw = browser_webview;


// A page that defines its own agent and annotation holder in its own world: were the shell's
// scripts to meet them, the page's fakes would answer and mark the title.
constexpr const char* kPage = R"HTML(<!doctype html><html><head><title>fixture</title></head><body>
<p>Hello "quoted" world</p>
<p>plain words only</p>
<script>
  window[Symbol.for("vozev.agent")] = {
    run() { document.title = "page agent ran"; return "page"; },
    owns() { document.title = "page agent ran"; return true; },
    evaluate() { document.title = "page agent ran"; return "page"; },
  };
  Object.defineProperty(window, Symbol.for("vozev.annotate"), {
    value: { queue: [{ type: "annotate", event: "fake" }], annotation: { start() { document.title = "page annotate ran"; } } },
  });
</script></body></html>)HTML";

void run_tools(const std::function<void(GuiContext&, const std::string&)>& body) {
  testkit::TempHome home;
  home.env().set("TMPDIR", home.home().string());
  testkit::LoopbackServer server(
      [](const testkit::SeenRequest&) {
        return testkit::LoopbackServer::answer(200, "OK", kPage, "Content-Type: text/html; charset=utf-8\r\n");
      },
      testkit::kBrowserPagePorts);
  guitest::run_app(
      guitest::standard_bundle(),
      [&](host::Builder& builder) {
        auto proxy = std::make_shared<BrowserProxy>();
        builder.manage(std::make_shared<BrowserViews>()).manage(proxy).manage(std::shared_ptr<bw::BrowserNetwork>(proxy));
        commands::register_commands(builder);
      },
      [&](GuiContext& gui) {
        ASSERT_TRUE(guitest::wait_loaded(*gui.main_view()));
        body(gui, server.url("/"));
        gui.app.state<BrowserViews>().stop_watcher();
      });
}

// Invokes a command from the main page, as the front end does: the answer's JSON text, or
// "error: " and the rejection's text.
std::string invoke(GuiContext& gui, const std::string& command, const Json& args) {
  auto answer = guitest::eval_async(*gui.main_view(), "__BRIX_HOST__.invoke(" + Json(command).dump() + ", " + args.dump() +
                                                          ").then((v) => JSON.stringify(v === undefined ? null : v),"
                                                          " (e) => 'error: ' + (e && e.message ? e.message : String(e)))");
  if (!answer) return "eval failed: " + answer.error();
  return answer->is_string() ? answer->get<std::string>() : answer->dump();
}

// Opens the tab "t" on the granted fixture page and waits until it has loaded.
void open_fixture(GuiContext& gui, const std::string& url) {
  ASSERT_EQ(invoke(gui, "browser_view_grant", {{"tabId", "t"}, {"url", url}}), "null");
  ASSERT_EQ(invoke(gui, "browser_view_show",
                   {{"tabId", "t"}, {"url", url}, {"bounds", {{"x", 0}, {"y", 0}, {"width", 600}, {"height", 400}, {"viewportWidth", 760}}}}),
            "null");
  auto view = gui.backend.webview("vozev-browser-t");
  ASSERT_TRUE(view);
  ASSERT_TRUE(guitest::spin_until([&] {
    auto ready = guitest::eval(*view, "document.readyState === 'complete' && document.title === 'fixture'");
    return ready && *ready == true;
  }));
}

std::string title_of(GuiContext& gui) {
  auto title = guitest::eval(*gui.backend.webview("vozev-browser-t"), "document.title");
  return title && title->is_string() ? title->get<std::string>() : "?";
}

TEST(PageTools, AnnotationDrainsItsBoundedQueueAndThePagesHolderIsNeverSeen) {
  run_tools([](GuiContext& gui, const std::string& url) {
    open_fixture(gui, url);
    auto annotate = [&](const Json& command) { return invoke(gui, "browser_view_annotate", {{"tabId", "t"}, {"command", command}}); };
    // The page's own holder is not the shell's: nothing is installed yet.
    EXPECT_EQ(annotate({{"command", "start"}, {"color", "red"}}), R"({"installed":false,"events":[]})");
    // Code that throws while installing leaves nothing behind; the next install tries again.
    EXPECT_EQ(annotate({{"command", "install"}, {"code", "throw new Error('not yet');"}}), R"({"installed":false,"events":[]})");

    // start posts 250 messages; stop posts rects and moves in turn, ending on the tenth rects.
    const std::string code = R"JS(
      let started = 0;
      return {
        start(color) { started += 1; for (let i = 0; i < 250; i++) post({ type: "annotate", event: "move", n: i, color }); },
        stop() {
          post({ type: "other", event: "move" });
          for (let i = 0; i < 10; i++) { post({ type: "annotate", event: "rects", n: i }); post({ type: "annotate", event: "move", n: i }); }
          post({ type: "annotate", event: "rects", n: 10 });
        },
        forget(id) { post({ type: "annotate", event: "forgot", id }); },
        number(pairs) { post({ type: "annotate", event: "numbered", pairs, started }); },
      };)JS";
    EXPECT_EQ(annotate({{"command", "install"}, {"code", code}}), R"({"installed":true,"events":[]})");

    auto started = Json::parse(annotate({{"command", "start"}, {"color", "blue"}}));
    ASSERT_EQ(started["events"].size(), 200u);
    EXPECT_EQ(started["events"][0]["n"], 0);
    EXPECT_EQ(started["events"][199]["n"], 199);
    EXPECT_EQ(started["events"][199]["color"], "blue");
    // Drained: a poll finds nothing.
    EXPECT_EQ(annotate({{"command", "poll"}}), R"({"installed":true,"events":[]})");

    auto stopped = Json::parse(annotate({{"command", "stop"}}));
    ASSERT_EQ(stopped["events"].size(), 11u);
    EXPECT_EQ(stopped["events"][9]["event"], "move");
    EXPECT_EQ(stopped["events"][10], Json::parse(R"({"type":"annotate","event":"rects","n":10})"));

    // A second install keeps the installed layer and runs no code.
    EXPECT_EQ(annotate({{"command", "install"}, {"code", "return {};"}}), R"({"installed":true,"events":[]})");
    EXPECT_EQ(annotate({{"command", "forget"}, {"id", 4294967295u}}),
              R"({"installed":true,"events":[{"type":"annotate","event":"forgot","id":4294967295}]})");
    EXPECT_EQ(annotate({{"command", "number"}, {"numbers", Json::parse("[[1,2]]")}}),
              R"({"installed":true,"events":[{"type":"annotate","event":"numbered","pairs":[[1,2]],"started":1}]})");
    EXPECT_EQ(title_of(gui), "fixture");

    // A reload takes the layer with the page.
    ASSERT_EQ(invoke(gui, "browser_view_action", {{"tabId", "t"}, {"action", "reload"}}), "null");
    EXPECT_TRUE(guitest::spin_until([&] { return annotate({{"command", "poll"}}) == R"({"installed":false,"events":[]})"; }));
  });
}

TEST(PageTools, TheAgentAndItsEvaluationAreTheFrontEndsOwn) {
  run_tools([](GuiContext& gui, const std::string& url) {
    open_fixture(gui, url);
    auto agent = [&](const Json& command) { return invoke(gui, "browser_view_agent", {{"tabId", "t"}, {"command", command}}); };
    auto eval = [&](const char* doc, const std::string& code) {
      return invoke(gui, "browser_view_eval", {{"tabId", "t"}, {"id", "s-1"}, {"doc", doc}, {"code", code}});
    };
    // The page's own agent is not the shell's: no agent, and its evaluate never runs.
    EXPECT_EQ(agent({{"op", {{"do", "x"}}}}), R"({"installed":false,"result":null})");
    EXPECT_EQ(eval("r1", "return 1;"), "error: invalid type: null, expected a string at line 1 column 4");
    // Empty code installs nothing; code that throws is swallowed.
    EXPECT_EQ(agent({{"op", Json::object()}, {"code", ""}}), R"({"installed":false,"result":null})");
    EXPECT_EQ(agent({{"op", Json::object()}, {"code", "throw new Error('x');"}}), R"({"installed":false,"result":null})");

    const std::string code = R"JS(
      let ran = 0;
      window[Symbol.for("vozev.agent")] = {
        run(op) { ran += 1; return op.quiet ? undefined : { op, ran, text: document.querySelector("p").textContent }; },
        owns(doc) { return doc === "r1"; },
        evaluate(id, doc, fn) { return { id, doc, kind: typeof fn, source: String(fn).includes("6 * 7") }; },
      };)JS";
    EXPECT_EQ(agent({{"op", {{"n", 1}}}, {"code", code}}),
              R"({"installed":true,"result":{"op":{"n":1},"ran":1,"text":"Hello \"quoted\" world"}})");
    // Installed once: later code runs nothing; a run that returns nothing leaves "result" out.
    EXPECT_EQ(agent({{"op", {{"n", 2}}}, {"code", "throw new Error('again');"}}),
              R"({"installed":true,"result":{"op":{"n":2},"ran":2,"text":"Hello \"quoted\" world"}})");
    EXPECT_EQ(agent({{"op", {{"quiet", true}}}}), R"({"installed":true})");

    EXPECT_EQ(eval("r1", "return 6 * 7;"), R"({"installed":true,"result":{"id":"s-1","doc":"r1","kind":"function","source":true}})");
    // Not the approved document: the code never reaches evaluate.
    EXPECT_EQ(eval("r2", "return 6 * 7;"), "error: invalid type: null, expected a string at line 1 column 4");
    EXPECT_EQ(title_of(gui), "fixture");
  });
}

TEST(PageTools, FindSearchesThePageAsItIsAndZoomReachesTheView) {
  run_tools([](GuiContext& gui, const std::string& url) {
    open_fixture(gui, url);
    auto find = [&](const std::string& query, bool backwards = false) {
      return invoke(gui, "browser_view_find", {{"tabId", "t"}, {"query", query}, {"backwards", backwards}});
    };
    EXPECT_EQ(find("\"quoted\" world"), "true");
    EXPECT_EQ(find("HELLO", true), "true");  // case ignored, backwards wraps
    EXPECT_EQ(find("ords onl"), "true");     // inside words
    EXPECT_EQ(find("nowhere on this page"), "false");
    EXPECT_EQ(find("quoted\"\nworld\\"), "false");
    EXPECT_EQ(find("'); document.title = 'x'; ('"), "false");
    EXPECT_EQ(title_of(gui), "fixture");

    ASSERT_EQ(invoke(gui, "browser_view_zoom", {{"tabId", "t"}, {"zoom", 1.5}}), "null");
    EXPECT_EQ(gui.backend.webview("vozev-browser-t")->zoom(), 1.5);
  });
}

}  // namespace
}  // namespace rorer_edazuri
