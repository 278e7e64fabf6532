// The app origin, the page bridge and IPC, events, and the main webview's key and menu rules,
// against a real WebKitGTK view.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "base/crypto.h"
#include "gui_harness.h"
#include "host/gtk/gtk_webview.h"
#include "host/gtk/page_scripts.h"
#include "support/loopback_server.h"

namespace rorer_edazuri::guitest {
namespace {

TEST(PageBridge, AppOriginServesTheBundleUnderItsPolicy) {
  run_app(standard_bundle(), nullptr, [](GuiContext& gui) {
    auto view = gui.main_view();
    // Both script tags come before the end of the load, so from here a missing flag means a script
    // was blocked, not that it is late.
    ASSERT_TRUE(wait_loaded(*view));
    auto state = eval(*view,
                      "({origin: location.origin, bundle: window.bundleRan === true,"
                      " inline: window.inlineRan === true, label: window.__BRIX_WEBVIEW__.label,"
                      " bridge: typeof window.__BRIX_HOST__})");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)["origin"], "brix://localhost");
    EXPECT_EQ((*state)["bundle"], true) << "a script of the bundle whose hash is listed must run";
    EXPECT_EQ((*state)["inline"], false) << "the 45 KB policy must be taken and block inline scripts";
    EXPECT_EQ((*state)["label"], "main");
    EXPECT_EQ((*state)["bridge"], "object");
  });
}

// Calls, answers, refusals and events are the IPC contract suite's (tests/ipc_contract); these
// are the bridge's own rules.

TEST(PageBridge, TheBridgeBelongsToTheMainWebviewOnly) {
  // The child shows the same page from the same origin as the main view, so what decides about the
  // bridge is the view and not the address.
  run_app(standard_bundle(), nullptr, [&](GuiContext& gui) {
    host::WebviewConfig config;
    config.label = "vozev-browser-1";
    config.url = "/index.html";
    config.bounds = {0, 0, 200, 200};
    auto child = gui.app.create_webview("main", config);
    ASSERT_TRUE(child) << child.error();
    // Without this wait the script could run in a page that is still blank, where the bridge is
    // undefined for the wrong reason.
    ASSERT_TRUE(wait_loaded(*gui.backend.webview("vozev-browser-1")));
    auto bridge = eval(**child, "typeof window.__BRIX_HOST__");
    ASSERT_TRUE(bridge) << bridge.error();
    EXPECT_EQ(*bridge, "undefined") << "an app page in another view gets no bridge";
  });
}

// The one command the bridge's own tests call: echo its JSON arguments.
void with_echo(host::Builder& builder) {
  // The name in the contract and the key in `bodies` must match, as the body is registered under
  // the command it answers.
  auto contract = host::CommandContract::make({{"echo", host::CommandMode::sync}});
  ASSERT_TRUE(contract) << contract.error();
  host::CommandBodies bodies;
  bodies["echo"] = [](host::CommandContext& context) -> host::CommandResult {
    // A call without JSON arguments has no json() to copy and is answered with null.
    const auto* json = context.call().json();
    return host::reply(json ? *json : base::Json(nullptr));
  };
  builder.commands(std::move(contract).value(), std::move(bodies));
}

// A JSON body with a number no double holds, as the bridge's own caller could send it.
std::string post_json_script(const std::string& token, const std::string& body) {
  // This goes round the bridge's invoke because JSON.stringify turns an infinite number into null
  // and could never write 1e999. It therefore sends the frame token itself. fetch resolves for a
  // 400 as well, so the status comes back as a value to compare, not as a rejection.
  return "fetch('ipc://localhost/echo', {method: 'POST', body: new TextEncoder().encode(" + host::gtk::js_string(body) +
         ").buffer, headers: {'Content-Type': 'application/json', 'X-Brix-Frame': " + host::gtk::js_string(token) +
         "}}).then(r => r.text().then(t => ({status: r.status, text: t})))";
}

TEST(PageBridge, ABodyThatIsNotJsonIsA400AndTheShellKeepsServing) {
  run_app(standard_bundle(), with_echo, [](GuiContext& gui) {
    auto view = gui.main_view();
    ASSERT_TRUE(wait_loaded(*view));
    // The first two follow JSON's grammar but exceed the largest double, about 1.8e308, one at the
    // top level and one nested and negative. The third is cut off in the middle of an object.
    for (const char* body : {"1e999", "{\"port\": -1e999}", "{\"a\":"}) {
      auto answer = eval_async(*view, post_json_script(view->frame_token(), body));
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ((*answer)["status"], 400) << body;
      EXPECT_NE((*answer)["text"].get<std::string>().find("not valid JSON"), std::string::npos) << (*answer)["text"];
    }
    // An ordinary call from the same page must still be answered after the three refusals.
    auto echoed = eval_async(*view, "__BRIX_HOST__.invoke('echo', {still: 'serving'})");
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(*echoed, (base::Json{{"still", "serving"}}));
  });
}

TEST(PageBridge, WhatThePageReplacesAfterInjectionNeverSeesTheFrameToken) {
  run_app(standard_bundle(), with_echo, [](GuiContext& gui) {
    auto view = gui.main_view();
    // The load must be over before the traps are set: the test is about what a page replaces after
    // the bridge was injected.
    ASSERT_TRUE(wait_loaded(*view));
    // Everything a page script can put in the bridge's way: its own fetch and event dispatch, and
    // setters, getters and an iterator inherited by every object; each records what it was handed.
    auto trapped = eval(*view, R"JS((() => {
      window.seen = [];
      const keep = (what, value) => { try { window.seen.push(what + ':' + JSON.stringify(value)); } catch (e) { window.seen.push(what); } };
      window.fetch = (url, init) => { keep('fetch', [url, init && init.headers]); return Promise.reject('replaced'); };
      const dispatch = EventTarget.prototype.dispatchEvent;
      EventTarget.prototype.dispatchEvent = function (event) { keep('dispatch', event.detail); return dispatch.call(this, event); };
      for (const name of ['x-brix-frame', 'X-Brix-Frame', 'Content-Type', 'mode', 'signal', 'credentials', 'headers',
                          'detail', 'bubbles', 'cancelable', 'composed', 'resolve', 'reject']) {
        Object.defineProperty(Object.prototype, name, { configurable: true,
          get() { keep('get ' + name, this); return undefined; }, set(v) { keep('set ' + name, [v, this]); } });
      }
      Object.defineProperty(Object.prototype, Symbol.iterator, { configurable: true,
        get() { keep('iterator', this); return undefined; } });
      TextEncoder.prototype.encode = () => { keep('encode'); return new Uint8Array(0); };
      return true;
    })())JS");
    // The traps stay in place for the rest of this test, so each later call runs under them too.
    ASSERT_TRUE(trapped) << trapped.error();
    // The call still goes out through what the bridge took at injection, with its own headers, and
    // answers as before.
    auto echoed = eval_async(*view, "__BRIX_HOST__.invoke('echo', {port: 8888}, {headers: {'x-vozev-source': 'tab'}})");
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(*echoed, (base::Json{{"port", 8888}}));
    auto seen = eval(*view, "window.seen");
    ASSERT_TRUE(seen) << seen.error();
    // Searching the dump of the whole record finds the token wherever a trap caught it, be it a
    // header, a URL or a nested object. On failure the dump shows which trap that was.
    EXPECT_EQ(seen->dump().find(view->frame_token()), std::string::npos) << seen->dump();

    // A Blob passed off as an ArrayBuffer is never sent as a body (WebKit would end the UI process):
    // the bridge tells buffers by the engine's brand checks, not by instanceof.
    auto spoofed = eval_async(*view,
                              "(Object.defineProperty(ArrayBuffer, Symbol.hasInstance, {value: () => true}),"
                              " __BRIX_HOST__.invoke('echo', new Blob(['not a buffer'])))");
    ASSERT_TRUE(spoofed) << spoofed.error();
    // A Blob has no enumerable properties of its own, so as JSON it is {}, and that is what echo
    // returns.
    EXPECT_EQ(*spoofed, base::Json::object());
    // A further call that is answered shows that the UI process survived the spoofed buffer.
    auto after = eval_async(*view, "__BRIX_HOST__.invoke('echo', [1, 2])");
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, (base::Json{1, 2}));
  });
}

TEST(PageBridge, EventsReachListenersUntilTheyUnlisten) {
  run_app(standard_bundle(), nullptr, [](GuiContext& gui) {
    auto view = gui.main_view();
    ASSERT_TRUE(wait_loaded(*view));
    auto ready = eval_async(*view,
                            "__BRIX_HOST__.listen('server-log', e => (window.seen = window.seen || []).push(e))"
                            ".then(stop => { window.stopLog = stop; return true; })");
    // The promise must have settled before the first emit, or the event could be sent while no
    // listener is there.
    ASSERT_TRUE(ready) << ready.error();
    gui.app.emit("server-log", "INFO: Uvicorn running on http://127.0.0.1:8888");
    // No listener asked for this event, so it must not turn up in `seen`.
    gui.app.emit("server-port", 8888);
    base::Json seen;
    // emit does not wait for the page, so the test polls. The last poll is kept in `seen` for the
    // exact comparison below.
    ASSERT_TRUE(spin_until([&] {
      auto polled = eval(*view, "window.seen || []");
      seen = polled ? *polled : base::Json::array();
      return seen.size() >= 1;
    }));
    // The whole array is compared, so a second entry or an extra field in the event would fail as
    // well.
    EXPECT_EQ(seen, (base::Json{{{"event", "server-log"}, {"payload", "INFO: Uvicorn running on http://127.0.0.1:8888"}}}));

    ASSERT_TRUE(eval(*view, "window.stopLog(); true"));
    gui.app.emit("server-log", "after unlisten");
    gui.app.emit_to("main", "marker", true);
    // Waits until the marker's listener is registered; the marker that counts is the one emitted
    // after this.
    ASSERT_TRUE(eval_async(*view, "__BRIX_HOST__.listen('marker', () => { window.marked = true; }).then(() => true)"));
    gui.app.emit_to("main", "marker", true);
    // The marker is a fence. It was sent after "after unlisten", so once it has arrived, a
    // listener that was still attached would have recorded that event already. This relies on
    // events arriving in the order they were sent.
    ASSERT_TRUE(spin_until([&] { auto m = eval(*view, "window.marked === true"); return m && *m == true; }));
    auto count = eval(*view, "window.seen.length");
    ASSERT_TRUE(count);
    // Still the one entry from before: "after unlisten" would have made it 2.
    EXPECT_EQ(*count, 1);
  });
}

TEST(PageBridge, ReloadKeysNeverReachThePage) {
  run_app(standard_bundle(), nullptr, [](GuiContext& gui) {
    auto view = gui.main_view();
    ASSERT_TRUE(wait_loaded(*view));
    auto press = [&](guint keyval, GdkModifierType state) { press_key(*view, keyval, state); };
    press(GDK_KEY_F5, GdkModifierType(0));
    press(GDK_KEY_F5, GDK_SHIFT_MASK);
    press(GDK_KEY_r, GDK_CONTROL_MASK);
    // A plain key goes last as a fence: once the page has recorded it, any earlier key that got
    // through would be in the list before it.
    press(GDK_KEY_x, GdkModifierType(0));
    base::Json keys;
    ASSERT_TRUE(spin_until([&] {
      auto polled = eval(*view, "window.keys");
      keys = polled ? *polled : base::Json::array();
      return !keys.empty();
    })) << "the page never saw the plain key that follows the blocked ones";
    // The page's script records F5 as "F5" and Ctrl+R as "Ctrl+r", so a list holding just "x"
    // shows that none of the three arrived.
    EXPECT_EQ(keys, (base::Json{"x"}));
    // Being kept from the page is not enough: the keys must not have reloaded it either, and a
    // completed reload would make this 2.
    EXPECT_EQ(view->loads_finished(), 1);
  });
}

TEST(PageBridge, KeyAndMenuRules) {
  // `state` is an int because combining GDK masks with | gives an int in C++; it is cast back for
  // the call.
  struct KeyCase {
    guint keyval;
    int state;
    bool reload;
  };
  // F5 reloads with any of the modifiers tried. R needs Ctrl and allows neither Shift nor Alt.
  // Caps lock turns the key value into the capital R without Shift being held, so that row must
  // still count as a reload.
  const KeyCase keys[] = {
      {GDK_KEY_F5, 0, true},
      {GDK_KEY_F5, GDK_CONTROL_MASK, true},
      {GDK_KEY_F5, GDK_SHIFT_MASK | GDK_MOD1_MASK, true},
      {GDK_KEY_r, GDK_CONTROL_MASK, true},
      {GDK_KEY_R, GDK_CONTROL_MASK | GDK_LOCK_MASK, true},  // caps lock on
      {GDK_KEY_R, GDK_CONTROL_MASK | GDK_SHIFT_MASK, false},
      {GDK_KEY_r, GDK_CONTROL_MASK | GDK_MOD1_MASK, false},
      {GDK_KEY_r, GDK_MOD1_MASK, false},
      {GDK_KEY_r, 0, false},
      {GDK_KEY_F6, 0, false},
  };
  for (const auto& c : keys) {
    EXPECT_EQ(host::gtk::is_reload_key(c.keyval, GdkModifierType(c.state)), c.reload)
        << gdk_keyval_name(c.keyval) << " state " << c.state;
  }
  // The menu is suppressed when the pointer is over nothing but the document.
  EXPECT_TRUE(host::gtk::suppresses_context_menu(WEBKIT_HIT_TEST_RESULT_CONTEXT_DOCUMENT));
  for (guint context : {WEBKIT_HIT_TEST_RESULT_CONTEXT_LINK, WEBKIT_HIT_TEST_RESULT_CONTEXT_IMAGE,
                        WEBKIT_HIT_TEST_RESULT_CONTEXT_MEDIA, WEBKIT_HIT_TEST_RESULT_CONTEXT_EDITABLE,
                        WEBKIT_HIT_TEST_RESULT_CONTEXT_SELECTION}) {
    // Hit-test contexts are bit flags, and DOCUMENT is set together with the others. A test for
    // the DOCUMENT bit alone would wrongly suppress the menu over links, images and selected text.
    EXPECT_FALSE(host::gtk::suppresses_context_menu(WEBKIT_HIT_TEST_RESULT_CONTEXT_DOCUMENT | context)) << context;
  }
  // Four of the eight entries survive, in their order. The comment, the https address, the empty
  // entry and the file on another host are dropped. %20 is decoded to a space, and localhost in
  // either case and this machine's own name count as local.
  EXPECT_EQ(host::gtk::local_paths_from_uri_list({"# comment", "file:///tmp/a%20b.txt", "https://example.com/x", "",
                                                  "file://otherhost/etc/passwd", "file://localhost/tmp/x",
                                                  "file://LOCALHOST/tmp/y",
                                                  std::string("file://") + g_get_host_name() + "/tmp/z"}),
            (std::vector<std::string>{"/tmp/a b.txt", "/tmp/x", "/tmp/y", "/tmp/z"}));
}

// Computes the server's half of the WebSocket handshake: the client's key and the protocol's fixed
// GUID are joined, hashed with SHA-1 and encoded in base64. The browser refuses the connection if
// the value differs. A head without the key header gives an empty string.
std::string websocket_accept(const std::string& head) {
  auto at = head.find("Sec-WebSocket-Key: ");
  if (at == std::string::npos) return {};
  auto end = head.find("\r\n", at);
  // 19 is the length of "Sec-WebSocket-Key: ", so the key runs from just after that to the end of
  // its line.
  std::string key = head.substr(at + 19, end - at - 19) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  // The 20 raw digest bytes are encoded, not their hex form, which gives 28 characters.
  return base::base64_encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

TEST(PageBridge, AppPagesReachTheLoopbackBackend) {
  // One handler serves both halves of the test: a request that asks for an upgrade gets the
  // handshake, and any other gets the health answer whatever its path. The server is declared
  // before run_app, so it outlives the pages that connect to it.
  testkit::LoopbackServer server([](const testkit::SeenRequest& request) {
    if (request.head.find("Upgrade: websocket") != std::string::npos) {
      return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
             websocket_accept(request.head) + "\r\n\r\n";
    }
    return testkit::LoopbackServer::answer(200, "OK", "{\"status\":\"healthy\"}",
                                           "Content-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n");
  });
  run_app(standard_bundle(), nullptr, [&](GuiContext& gui) {
    auto view = gui.main_view();
    ASSERT_TRUE(wait_loaded(*view));
    auto health = eval_async(*view, "fetch('" + server.url("/api/health") + "').then(r => r.json())");
    ASSERT_TRUE(health) << health.error();
    EXPECT_EQ((*health)["status"], "healthy");
    // Both outcomes resolve the promise, so a refused connection shows up at once as "error"
    // instead of using up the whole deadline.
    auto socket = eval_async(*view, "new Promise((resolve) => { const ws = new WebSocket('ws://127.0.0.1:" +
                                        std::to_string(server.port()) +
                                        "/ws'); ws.onopen = () => { resolve('open'); ws.close(); };"
                                        " ws.onerror = () => resolve('error'); })");
    ASSERT_TRUE(socket) << socket.error();
    EXPECT_EQ(*socket, "open");
  });
}

}  // namespace
}  // namespace rorer_edazuri::guitest
