#pragma once
// What the GUI tests share: turning the one GTK loop until a condition or a deadline, running an
// application on the GTK back end with the test body as its setup hook, and reading pages.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "host/app.h"
#include "host/gtk/gtk_backend.h"
#include "host/gtk/gtk_webview.h"
#include "support/temp_home.h"

namespace rorer_edazuri::guitest {

// Generous: a 2-core CI machine starts a web process in seconds, not milliseconds.
inline constexpr std::chrono::seconds kDeadline{60};

// Turns the GTK loop until `condition` holds or `limit` passes; returns whether it held.
bool spin_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = kDeadline);

// Runs `script` in the view's main frame and waits for its JSON result.
base::Result<base::Json> eval(host::Webview& view, const std::string& script);
// Runs `script` (which must return a promise) and waits for the value it resolves to.
base::Result<base::Json> eval_async(host::Webview& view, const std::string& script);

// A page bundle served at the app origin: path -> (content type, body). Every HTML page gets the
// content security policy `policy`.
struct TestBundle {
  std::map<std::string, std::pair<std::string, std::string>> files;
  std::string policy;
  host::AssetHandler handler() const;
};

// The test page: a script of the bundle that runs, an inline one the policy must block, a green
// body, and a record of the keys the page saw.
TestBundle standard_bundle();

struct GuiContext {
  host::App& app;
  host::gtk::GtkBackend& backend;
  const std::filesystem::path& data_dir;
  std::shared_ptr<host::gtk::GtkHostWebview> main_view() const;
};

// Builds an application on a fresh GTK back end with its own data folder, whose main window
// "main" (shown, 760x560) shows "/index.html" of `bundle`; `configure` adds what the test needs
// (commands, windows); `body` runs as the setup hook, after which the application exits.
// `page_messages`: whether the main page's JSON calls may travel as script messages.
void run_app(const TestBundle& bundle, const std::function<void(host::Builder&)>& configure,
             const std::function<void(GuiContext&)>& body, bool page_messages = true);

// A press and release of the first button at the centre of the first element that matches the
// CSS `selector`, as the toolkit delivers a user's click, with the modifier `state`. False when
// no such element is laid out.
bool click_element(host::gtk::GtkHostWebview& view, const std::string& selector, guint state = 0);

// A press and release of the key `keyval` with the modifiers `state` on the view, as the toolkit
// delivers a user's key; the view is given the keyboard first.
void press_key(host::gtk::GtkHostWebview& view, guint keyval, GdkModifierType state = GdkModifierType(0));

// Waits until the view finished loading a page `count` times in all.
bool wait_loaded(const host::gtk::GtkHostWebview& view, int count = 1);

// The visible file chooser of this process, once one shows; null before.
GtkWidget* shown_file_chooser();

}  // namespace rorer_edazuri::guitest
