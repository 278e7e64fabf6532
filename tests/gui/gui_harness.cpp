/*
 * Lets a test drive a real GTK application in one straight line of code. run_app builds the
 * application and runs the test body as its setup hook; the body then turns the GTK loop itself
 * through spin_until, so pages load and scripts answer while it waits. eval makes a page script a
 * blocking call, and eval_async and click_element are built on it. Clicks and keys are made as GDK
 * events and handed straight to the view's widget, while pages come from a bundle held in memory.
 */
#include "gui_harness.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace rorer_edazuri::guitest {

bool spin_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A timer wakes the blocking iteration now and then, so the deadline is seen without spinning
  // hot. It runs at the lowest priority: a timer of default priority that is due on every turn
  // (a slow condition makes it so) would win each iteration, and GTK's redraws, of lower
  // priority, would never run again.
  guint tick = g_timeout_add_full(G_PRIORITY_LOW, 20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr,
                                  nullptr);
  auto settle = [] {
    // Whatever is pending (redraws included) runs before the condition looks again.
    for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
  };
  // Looked at before the loop turns, so a condition that already holds succeeds even with a limit
  // of zero.
  bool held = condition();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    settle();
    // Looked at after the last turn too, so a result that arrives just as the deadline passes
    // still counts.
    held = condition();
  }
  g_source_remove(tick);
  return held;
}

// Other events are handled inside this call, because it turns the loop until the callback fills
// `answer`. The optional tells "no answer yet" from an answer that is itself an error.
base::Result<base::Json> eval(host::Webview& view, const std::string& script) {
  std::optional<base::Result<base::Json>> answer;
  view.eval(script, [&answer](base::Result<base::Json> result) { answer.emplace(std::move(result)); });
  if (!spin_until([&] { return answer.has_value(); })) return base::err("The page did not answer in time.");
  return std::move(*answer);
}

// `script` is pasted into a then callback, so it must be a single expression, and a throw while it
// is evaluated becomes a rejection. The outcome sits in one page global, so two calls on the same
// page must not overlap.
base::Result<base::Json> eval_async(host::Webview& view, const std::string& script) {
  // The promise's outcome is parked on the page and polled, since a script's own value is taken
  // as it stands (a pending promise would come back as an empty object).
  auto start = eval(view, "window.__testDone = undefined; Promise.resolve().then(() => (" + script +
                              ")).then(v => { window.__testDone = {ok: true, value: v === undefined ? null : v}; },"
                              " e => { window.__testDone = {ok: false, error: String(e)}; }); null");
  if (!start) return start;
  base::Json outcome;
  bool done = spin_until([&] {
    auto polled = eval(view, "window.__testDone === undefined ? null : window.__testDone");
    // Null means not settled: a settled promise parks an object, even when its value is null. A
    // failed poll is simply tried again until the deadline.
    if (!polled || polled->is_null()) return false;
    outcome = *polled;
    return true;
  });
  if (!done) return base::err("The page's promise did not settle in time.");
  // A rejection becomes the error text: Promise.reject('replaced') gives the error "replaced".
  if (!outcome.value("ok", false)) return base::err(outcome.value("error", std::string("rejected")));
  return outcome["value"];
}

bool click_element(host::gtk::GtkHostWebview& view, const std::string& selector, guint state) {
  // Dumping the selector as JSON yields a quoted and escaped script string, so quotes inside it
  // cannot end the literal. The centre is used unscaled as event coordinates: left 100 and width
  // 40 give x = 120.
  auto box = eval(view, "(() => { const e = document.querySelector(" + base::Json(selector).dump() +
                            "); if (!e) return null; const r = e.getBoundingClientRect();"
                            " return {x: r.x + r.width / 2, y: r.y + r.height / 2}; })()");
  if (!box || box->is_null()) return false;
  GtkWidget* widget = GTK_WIDGET(view.view());
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  for (auto type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // gdk_event_free drops the event's reference to its window, so the event must own one.
    event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = (*box)["x"].get<double>();
    event->button.y = (*box)["y"].get<double>();
    event->button.button = 1;
    // GDK's state tells what was held just before the event: button 1 is not yet down at the
    // press, but it is at the release.
    event->button.state = state | (type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0);
    gdk_event_set_device(event, gdk_seat_get_pointer(seat));
    gtk_widget_event(widget, event);
    gdk_event_free(event);
  }
  return true;
}

void press_key(host::gtk::GtkHostWebview& view, guint keyval, GdkModifierType state) {
  GtkWidget* widget = GTK_WIDGET(view.view());
  gtk_widget_grab_focus(widget);
  for (auto type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.state = state;
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    // The first key that yields `keyval` is used, whatever its group or level. Without one the
    // keycode stays 0. The array belongs to the caller.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys,
                                          &count) &&
        count > 0) {
      event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      g_free(keys);
    }
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
    gtk_widget_event(widget, event);
    gdk_event_free(event);
  }
}

host::AssetHandler TestBundle::handler() const {
  // The lambda holds copies, so it may outlive the bundle, and later changes to the bundle do not
  // reach it.
  return [files = files, policy = policy](const host::AssetRequest& request) {
    // Without a '?' find gives npos and the whole path is kept; "/app.js?v=1" becomes "/app.js".
    std::string path = request.path.substr(0, request.path.find('?'));
    if (path == "/") path = "/index.html";
    auto it = files.find(path);
    if (it == files.end()) {
      return host::AssetResponse{404, {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", "brix://localhost"}}, "Not found"};
    }
    host::AssetResponse response{200, {{"Content-Type", it->second.first}, {"Access-Control-Allow-Origin", "brix://localhost"}}, it->second.second};
    // The type is compared exactly: "text/html; charset=utf-8" would be served without the policy.
    if (it->second.first == "text/html") response.headers.emplace_back("Content-Security-Policy", policy);
    return response;
  };
}

TestBundle standard_bundle() {
  TestBundle bundle;
  const std::string script =
      "window.bundleRan = true;\n"
      "window.keys = [];\n"
      "window.addEventListener('keydown', e => window.keys.push((e.ctrlKey ? 'Ctrl+' : '') + e.key));\n";
  bundle.files["/index.html"] = {
      "text/html",
      "<!doctype html><html><head><meta charset=utf-8><script src=\"/app.js\"></script>"
      "<script>window.inlineRan = true;</script></head>"
      "<body style=\"margin:0;background:rgb(10,200,30)\"><input id=field></body></html>"};
  bundle.files["/app.js"] = {"text/javascript", script};
  // The size of the shell's real policy: a hash source for each of 816 scripts, about 45 KB.
  auto digest = base::sha256(script);
  std::string hashes = "'sha256-" + base::base64_encode(digest) + "'";
  // The 815 fillers join the real hash to make 816. Each source takes 53 characters and a space,
  // so the list alone is 44,063 characters.
  for (int i = 0; i < 815; ++i) {
    auto filler = base::sha256("script " + std::to_string(i));
    hashes += " 'sha256-" + base::base64_encode(filler) + "'";
  }
  // script-src has neither 'unsafe-inline' nor the inline script's hash, which is what blocks that
  // script. style-src admits the body's style attribute, and connect-src opens IPC and any
  // loopback port.
  bundle.policy =
      "default-src 'self'; connect-src 'self' ipc: http://127.0.0.1:* ws://127.0.0.1:*; "
      "style-src 'self' 'unsafe-inline'; script-src 'self' " + hashes;
  return bundle;
}

std::shared_ptr<host::gtk::GtkHostWebview> GuiContext::main_view() const { return backend.webview("main"); }

void run_app(const TestBundle& bundle, const std::function<void(host::Builder&)>& configure,
             const std::function<void(GuiContext&)>& body, bool page_messages) {
  // Declared first and so destroyed last, after the application that uses the folder.
  testkit::TempDir data;
  auto backend = host::gtk::GtkBackend::create(
      {.data_dir = data.path() / "webview", .app_id = "dev.pelmo.vozev.test", .page_messages = page_messages});
  ASSERT_TRUE(backend) << backend.error();
  // Taken before the back end is moved into build, since the test body still needs it.
  host::gtk::GtkBackend* raw = backend->get();

  host::Builder builder;
  host::WindowConfig window;
  window.label = "main";
  window.title = "BRIX Bot test";
  window.size = {760, 560};
  window.visible = true;
  host::WebviewConfig view;
  view.label = "main";
  view.url = "/index.html";
  builder.main_window(window, view).asset_handler(bundle.handler());
  if (configure) configure(builder);
  // Filled only after build returns, so the setup hook, which dereferences it, has to run from
  // run().
  host::App* app_ptr = nullptr;
  builder.setup([&](host::AppHandle& handle) -> base::Status {
    GuiContext context{*app_ptr, *raw, data.path()};
    // A failed ASSERT in the body returns from the body alone, so the exit below is still reached
    // and run() can end.
    body(context);
    handle.exit(0);
    return {};
  });
  auto app = builder.build(std::move(*backend));
  ASSERT_TRUE(app) << app.error();
  app_ptr = app->get();
  EXPECT_EQ((*app)->run(), 0);
}

// The count is a running total: after one reload a test must wait for 2, as 1 is already reached.
bool wait_loaded(const host::gtk::GtkHostWebview& view, int count) {
  return spin_until([&] { return view.loads_finished() >= count; });
}

GtkWidget* shown_file_chooser() {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it; it = it->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
      found = GTK_WIDGET(it->data);
    }
  }
  // Frees the list only; the windows belong to GTK. With several visible choosers the last one
  // listed is returned.
  g_list_free(toplevels);
  return found;
}

}  // namespace rorer_edazuri::guitest
