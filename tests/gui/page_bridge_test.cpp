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

using host::IpcCall;

// Commands of the test application: echo its JSON arguments, fail with a text, digest a raw body,
// answer bytes, and tell who called.
bool test_commands(host::AppHandle&, IpcCall& call) {
  if (call.name == "echo") return call.responder.resolve(call.json() ? *call.json() : base::Json(nullptr)), true;
  if (call.name == "fail") return call.responder.reject("The disk is full. Free some space and try again."), true;
  if (call.name == "digest") {
    if (!call.raw()) return call.responder.reject("expected raw bytes"), true;
    auto name = call.headers.get("x-vozev-default-name");
    auto digest = base::sha256(call.raw()->bytes);
    call.responder.resolve(base::Json{{"size", call.raw()->bytes.size()},
                                      {"sha256", base::to_hex(digest)},
                                      {"name", name ? std::string(*name) : ""}});
    return true;
  }
  if (call.name == "bytes") return call.responder.resolve_bytes(std::string("\x00\x01\x02\xff", 4)), true;
  if (call.name == "whoami") {
    call.responder.resolve(base::Json{{"webview", call.caller.webview_label},
                                      {"window", call.caller.window_label},
                                      {"topFrame", call.caller.top_frame},
                                      {"origin", call.caller.origin}});
    return true;
  }
  if (call.name == "later") {
    // Answered from another thread, after the handler returned.
    std::thread([responder = call.responder] { responder.resolve("done later"); }).detach();
    return true;
  }
  return false;
}

void with_commands(host::Builder& builder) { builder.invoke_handler(test_commands); }

TEST(PageBridge, AppOriginServesTheBundleUnderItsPolicy) {
  run_app(standard_bundle(), nullptr, [](GuiContext& gui) {
    auto view = gui.main_view();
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

TEST(PageBridge, InvokeRoundTripsJsonBytesAndErrors) {
  run_app(standard_bundle(), with_commands, [](GuiContext& gui) {
    auto view = gui.main_view();
    ASSERT_TRUE(wait_loaded(*view));
    auto echoed = eval_async(*view, "__BRIX_HOST__.invoke('echo', {port: 8888, text: 'grüße \\u2028', list: [1, null]})");
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(*echoed, (base::Json{{"port", 8888}, {"text", "grüße \u2028"}, {"list", {1, nullptr}}}));

    auto failed = eval_async(*view, "__BRIX_HOST__.invoke('fail').then(() => 'resolved', e => typeof e + ':' + e)");
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_EQ(*failed, "string:The disk is full. Free some space and try again.");

    auto unknown = eval_async(*view, "__BRIX_HOST__.invoke('no_such_command').catch(e => e)");
    ASSERT_TRUE(unknown) << unknown.error();
    EXPECT_EQ(*unknown, "Command no_such_command not found");

    auto bytes = eval_async(*view, "__BRIX_HOST__.invoke('bytes').then(b => Array.from(new Uint8Array(b)))");
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, (base::Json{0, 1, 2, 255}));

    auto later = eval_async(*view, "__BRIX_HOST__.invoke('later')");
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(*later, "done later");
  });
}

TEST(PageBridge, RawEightMebibyteChunkArrivesWithItsHeaders) {
  run_app(standard_bundle(), with_commands, [](GuiContext& gui) {
    auto view = gui.main_view();
    ASSERT_TRUE(wait_loaded(*view));
    // A view into the middle of a larger buffer: only the viewed bytes may travel.
    auto answer = eval_async(*view,
                             "(() => { const all = new Uint8Array(8388608 + 16);"
                             " for (let i = 0; i < all.length; i++) all[i] = (i * 31 + 7) & 255;"
                             " const chunk = all.subarray(8, 8 + 8388608);"
                             " return __BRIX_HOST__.invoke('digest', chunk, {headers: {'x-vozev-default-name': 'cmVwb3J0LnR4dA=='}}); })()");
    ASSERT_TRUE(answer) << answer.error();
    std::string expected(8388608, '\0');
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>(((i + 8) * 31 + 7) & 255);
    EXPECT_EQ((*answer)["size"], 8388608);
    EXPECT_EQ((*answer)["sha256"], base::to_hex(base::sha256(expected)));
    EXPECT_EQ((*answer)["name"], "cmVwb3J0LnR4dA==");
  });
}

TEST(PageBridge, CallerIsTheViewTheRequestCameFrom) {
  run_app(standard_bundle(), with_commands, [](GuiContext& gui) {
    auto view = gui.main_view();
    ASSERT_TRUE(wait_loaded(*view));
    auto bridged = eval_async(*view, "__BRIX_HOST__.invoke('whoami')");
    ASSERT_TRUE(bridged) << bridged.error();
    EXPECT_EQ(*bridged, (base::Json{{"webview", "main"}, {"window", "main"}, {"topFrame", true}, {"origin", "brix://localhost"}}));

    // Going around the bridge (as an iframe would have to) is refused before the call is read.
    auto direct = eval_async(*view,
                             "fetch('ipc://localhost/whoami', {method: 'POST', body: new TextEncoder().encode('{}').buffer,"
                             " headers: {'Content-Type': 'application/json'}}).then(r => r.status)");
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_EQ(*direct, 403);
  });
}

// A JSON body with a number no double holds, as the bridge's own caller could send it.
std::string post_json_script(const std::string& token, const std::string& body) {
  return "fetch('ipc://localhost/echo', {method: 'POST', body: new TextEncoder().encode(" + host::gtk::js_string(body) +
         ").buffer, headers: {'Content-Type': 'application/json', 'X-Brix-Frame': " + host::gtk::js_string(token) +
         "}}).then(r => r.text().then(t => ({status: r.status, text: t})))";
}

TEST(PageBridge, ABodyThatIsNotJsonIsA400AndTheShellKeepsServing) {
  run_app(standard_bundle(), with_commands, [](GuiContext& gui) {
    auto view = gui.main_view();
    ASSERT_TRUE(wait_loaded(*view));
    for (const char* body : {"1e999", "{\"port\": -1e999}", "{\"a\":"}) {
      auto answer = eval_async(*view, post_json_script(view->frame_token(), body));
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ((*answer)["status"], 400) << body;
      EXPECT_NE((*answer)["text"].get<std::string>().find("not valid JSON"), std::string::npos) << (*answer)["text"];
    }
    auto echoed = eval_async(*view, "__BRIX_HOST__.invoke('echo', {still: 'serving'})");
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(*echoed, (base::Json{{"still", "serving"}}));
  });
}

TEST(PageBridge, WhatThePageReplacesAfterInjectionNeverSeesTheFrameToken) {
  run_app(standard_bundle(), with_commands, [](GuiContext& gui) {
    auto view = gui.main_view();
    ASSERT_TRUE(wait_loaded(*view));
    // Everything a page script can put in the bridge's way: its own fetch, and setters, getters and
    // an iterator inherited by every object; each records what it was handed.
    auto trapped = eval(*view, R"JS((() => {
      window.seen = [];
      const keep = (what, value) => { try { window.seen.push(what + ':' + JSON.stringify(value)); } catch (e) { window.seen.push(what); } };
      window.fetch = (url, init) => { keep('fetch', [url, init && init.headers]); return Promise.reject('replaced'); };
      for (const name of ['x-brix-frame', 'X-Brix-Frame', 'Content-Type', 'mode', 'signal', 'credentials', 'headers']) {
        Object.defineProperty(Object.prototype, name, { configurable: true,
          get() { keep('get ' + name, this); return undefined; }, set(v) { keep('set ' + name, [v, this]); } });
      }
      Object.defineProperty(Object.prototype, Symbol.iterator, { configurable: true,
        get() { keep('iterator', this); return undefined; } });
      TextEncoder.prototype.encode = () => { keep('encode'); return new Uint8Array(0); };
      return true;
    })())JS");
    ASSERT_TRUE(trapped) << trapped.error();
    // The call still goes out through the fetch and the encoder taken at injection, with its own
    // headers, and answers as before.
    auto echoed = eval_async(*view, "__BRIX_HOST__.invoke('echo', {port: 8888}, {headers: {'x-vozev-source': 'tab'}})");
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(*echoed, (base::Json{{"port", 8888}}));
    auto seen = eval(*view, "window.seen");
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(seen->dump().find(view->frame_token()), std::string::npos) << seen->dump();

    // A Blob passed off as an ArrayBuffer is never sent as a body (WebKit would end the UI process):
    // the bridge tells buffers by the engine's brand checks, not by instanceof.
    auto spoofed = eval_async(*view,
                              "(Object.defineProperty(ArrayBuffer, Symbol.hasInstance, {value: () => true}),"
                              " __BRIX_HOST__.invoke('echo', new Blob(['not a buffer'])))");
    ASSERT_TRUE(spoofed) << spoofed.error();
    EXPECT_EQ(*spoofed, base::Json::object());
    auto after = eval_async(*view, "__BRIX_HOST__.invoke('echo', [1, 2])");
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, (base::Json{1, 2}));
  });
}

TEST(PageBridge, ForeignPagesCannotCallTheShell) {
  int calls = 0;
  run_app(
      standard_bundle(),
      [&](host::Builder& builder) {
        builder.invoke_handler([&](host::AppHandle& app, IpcCall& call) {
          ++calls;
          return test_commands(app, call);
        });
      },
      [&](GuiContext& gui) {
        host::WebviewConfig config;
        config.label = "vozev-browser-1";
        config.url = "about:blank";
        config.bounds = {0, 0, 200, 200};
        auto child = gui.app.create_webview("main", config);
        ASSERT_TRUE(child) << child.error();
        auto view = gui.backend.webview("vozev-browser-1");
        ASSERT_TRUE(wait_loaded(*view));
        auto answer = eval_async(**child,
                                 "fetch('ipc://localhost/echo', {method: 'POST', body: new ArrayBuffer(2),"
                                 " headers: {'Content-Type': 'application/json'}}).then(r => 'status ' + r.status, e => 'failed')");
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_NE(*answer, "status 200");
        auto bridge = eval(**child, "typeof window.__BRIX_HOST__");
        ASSERT_TRUE(bridge) << bridge.error();
        EXPECT_EQ(*bridge, "undefined") << "the bridge belongs to the main webview only";
      });
  EXPECT_EQ(calls, 0);
}

TEST(PageBridge, EventsReachListenersUntilTheyUnlisten) {
  run_app(standard_bundle(), with_commands, [](GuiContext& gui) {
    auto view = gui.main_view();
    ASSERT_TRUE(wait_loaded(*view));
    auto ready = eval_async(*view,
                            "__BRIX_HOST__.listen('server-log', e => (window.seen = window.seen || []).push(e))"
                            ".then(stop => { window.stopLog = stop; return true; })");
    ASSERT_TRUE(ready) << ready.error();
    gui.app.emit("server-log", "INFO: Uvicorn running on http://127.0.0.1:8888");
    gui.app.emit("server-port", 8888);
    base::Json seen;
    ASSERT_TRUE(spin_until([&] {
      auto polled = eval(*view, "window.seen || []");
      seen = polled ? *polled : base::Json::array();
      return seen.size() >= 1;
    }));
    EXPECT_EQ(seen, (base::Json{{{"event", "server-log"}, {"payload", "INFO: Uvicorn running on http://127.0.0.1:8888"}}}));

    ASSERT_TRUE(eval(*view, "window.stopLog(); true"));
    gui.app.emit("server-log", "after unlisten");
    gui.app.emit_to("main", "marker", true);
    ASSERT_TRUE(eval_async(*view, "__BRIX_HOST__.listen('marker', () => { window.marked = true; }).then(() => true)"));
    gui.app.emit_to("main", "marker", true);
    ASSERT_TRUE(spin_until([&] { auto m = eval(*view, "window.marked === true"); return m && *m == true; }));
    auto count = eval(*view, "window.seen.length");
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 1);
  });
}

TEST(PageBridge, ReloadKeysNeverReachThePage) {
  run_app(standard_bundle(), nullptr, [](GuiContext& gui) {
    auto view = gui.main_view();
    ASSERT_TRUE(wait_loaded(*view));
    gtk_widget_grab_focus(GTK_WIDGET(view->view()));
    auto press = [&](guint keyval, GdkModifierType state) {
      for (auto type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(view->view()))));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.keyval = keyval;
        event->key.state = state;
        GdkKeymapKey* keys = nullptr;
        gint count = 0;
        if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys, &count) && count > 0) {
          event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
          g_free(keys);
        }
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
        gtk_widget_event(GTK_WIDGET(view->view()), event);
        gdk_event_free(event);
      }
    };
    press(GDK_KEY_F5, GdkModifierType(0));
    press(GDK_KEY_F5, GDK_SHIFT_MASK);
    press(GDK_KEY_r, GDK_CONTROL_MASK);
    press(GDK_KEY_x, GdkModifierType(0));
    base::Json keys;
    ASSERT_TRUE(spin_until([&] {
      auto polled = eval(*view, "window.keys");
      keys = polled ? *polled : base::Json::array();
      return !keys.empty();
    })) << "the page never saw the plain key that follows the blocked ones";
    EXPECT_EQ(keys, (base::Json{"x"}));
    EXPECT_EQ(view->loads_finished(), 1);
  });
}

TEST(PageBridge, KeyAndMenuRules) {
  struct KeyCase {
    guint keyval;
    int state;
    bool reload;
  };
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
  EXPECT_TRUE(host::gtk::suppresses_context_menu(WEBKIT_HIT_TEST_RESULT_CONTEXT_DOCUMENT));
  for (guint context : {WEBKIT_HIT_TEST_RESULT_CONTEXT_LINK, WEBKIT_HIT_TEST_RESULT_CONTEXT_IMAGE,
                        WEBKIT_HIT_TEST_RESULT_CONTEXT_MEDIA, WEBKIT_HIT_TEST_RESULT_CONTEXT_EDITABLE,
                        WEBKIT_HIT_TEST_RESULT_CONTEXT_SELECTION}) {
    EXPECT_FALSE(host::gtk::suppresses_context_menu(WEBKIT_HIT_TEST_RESULT_CONTEXT_DOCUMENT | context)) << context;
  }
  EXPECT_EQ(host::gtk::local_paths_from_uri_list({"# comment", "file:///tmp/a%20b.txt", "https://example.com/x", ""}),
            (std::vector<std::string>{"/tmp/a b.txt"}));
}

std::string websocket_accept(const std::string& head) {
  auto at = head.find("Sec-WebSocket-Key: ");
  if (at == std::string::npos) return {};
  auto end = head.find("\r\n", at);
  std::string key = head.substr(at + 19, end - at - 19) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  return base::base64_encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

TEST(PageBridge, AppPagesReachTheLoopbackBackend) {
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
