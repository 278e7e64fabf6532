// The real front end in the shell, used as a person uses it: over a stand-in install that the page
// starts and signs in to by itself, "Save output…" writes the backend's output where the save
// dialog says, and "Copy support report" puts the shell's own report on the clipboard, without the
// home folder. The backend's fixed port needs a private network namespace.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <string>

#include "app/backend/signed_out_marker.h"
#include "app/shell/setup.h"
#include "base/json.h"
#include "base/text.h"
#include "gui/gui_harness.h"
#include "shell_gui/real_shell.h"
#include "support/netns.h"
#include "support/studio_standin.h"
#include "support/temp_home.h"

namespace rorer_edazuri::guitest {
namespace {

namespace fs = std::filesystem;

// A backend start on a loaded machine: the stand-in's Python takes its time.
constexpr auto kStartToRunning = std::chrono::minutes(3);

// What the application screen shows: its status, its output and the newest note under its buttons.
base::Json screen(host::Webview& view) {
  auto read = eval(view,
                   "(() => { const m = document.querySelector('main'); return {status: m?.dataset.status ?? null, "
                   "log: document.querySelector('main .log')?.textContent ?? '', note: "
                   "[...document.querySelectorAll('main .actions ~ .note .note-text')].at(-1)?.textContent ?? null, token: "
                   "localStorage.getItem('vozev_auth_token')}; })()");
  return read ? *read : base::Json(nullptr);
}

std::string clipboard_text() {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

TEST(FrontEndInTheShell, SaveOutputWritesTheOutputAndTheSupportReportIsTheShellsWithoutTheHomeFolder) {
#ifndef BRIX_REAL_FRONTEND
  GTEST_SKIP() << "frontend/dist is not built: the embedded test bundle has no application screen";
#endif
  std::string why;
  if (!testkit::enter_private_network_namespace(why)) GTEST_SKIP() << why;
  testkit::TempHome home;
  fs::create_directories(home.home() / "run");
  fs::permissions(home.home() / "run", fs::perms::owner_all);
  testkit::install_standin(home.studio_home());
  const auto saved_dir = home.home() / "saved";
  fs::create_directories(saved_dir);
  const auto saved = saved_dir / "backend-output.txt";

  run_app({}, real_shell, [&](GuiContext& gui) {
    ASSERT_TRUE(shell::setup(gui.app).ok());
    auto view = gui.main_view();
    base::Json shown;
    ASSERT_TRUE(spin_until(
        [&] {
          shown = screen(*view);
          return shown.is_object() && shown["status"] == "running" && shown["token"].is_string() &&
                 !shown["log"].get<std::string>().empty();
        },
        kStartToRunning))
        << "the page never showed a running, signed-in backend with output: " << shown.dump();
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(view->view())); })) << "no window";

    // Save output…: the save dialog, answered as a user answers it.
    ASSERT_TRUE(click_element(*view, "button.save-output"));
    GtkWidget* chooser = nullptr;
    ASSERT_TRUE(spin_until([&] { return (chooser = shown_file_chooser()) != nullptr; })) << "no save dialog showed";
    EXPECT_STREQ(gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser)), "vozev-backend-output.txt");
    ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), saved_dir.c_str()));
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), saved.filename().c_str());
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(spin_until([&] {
      shown = screen(*view);
      return shown.is_object() && shown["note"].is_string() && shown["note"] != "";
    })) << shown.dump();
    EXPECT_EQ(shown["note"], "Saved as " + saved.filename().string() + " in " + saved_dir.string() + ".");
    const auto written = testkit::read_file(saved);
    const auto first_line = shown["log"].get<std::string>().substr(0, shown["log"].get<std::string>().find('\n'));
    EXPECT_TRUE(written.starts_with(first_line + "\n")) << written.substr(0, 400);

    // Copy support report: the shell's report, which names no home folder.
    ASSERT_TRUE(click_element(*view, "button.copy-report"));
    ASSERT_TRUE(spin_until([&] {
      shown = screen(*view);
      return shown.is_object() && shown["note"] == "Support report copied to the clipboard.";
    })) << shown.dump();
    const auto report = clipboard_text();
    EXPECT_NE(report.find("redaction_replacements="), std::string::npos) << report.substr(0, 400);
    EXPECT_EQ(report.find(home.home().string()), std::string::npos) << "the home folder is in the report";

    // The window's own report, for when the shell's cannot be had, knows the shell's secrets only
    // by their fingerprints, and this page's engine can compare a text with them.
    const auto secret = testkit::read_file(desktop_auth::auth_file_path(home.home(), ".desktop_secret"));
    const std::string desktop_secret(base::trim(secret));
    ASSERT_FALSE(desktop_secret.empty());
    auto compared = eval_async(*view, "(async () => {"
                                      "  const context = await window.__BRIX_HOST__.invoke('support_redaction_context');"
                                      "  const bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));"
                                      "  const candidate = " + base::dump_json(base::Json(desktop_secret)) + ";"
                                      "  let matched = 0;"
                                      "  for (const f of context.secrets) {"
                                      "    const salt = bytes(f.salt);"
                                      "    const data = new Uint8Array([...salt, ...new TextEncoder().encode(candidate)]);"
                                      "    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', data));"
                                      "    if (btoa(String.fromCharCode(...digest)) === f.digest) matched++;"
                                      "  }"
                                      "  return {secure: isSecureContext, matched, profile: context.profile, "
                                      "          answer: JSON.stringify(context)};"
                                      "})()");
    ASSERT_TRUE(compared) << compared.error();
    EXPECT_EQ((*compared)["secure"], true);
    EXPECT_EQ((*compared)["matched"], 1) << compared->dump();
    EXPECT_EQ((*compared)["profile"], home.home().string());
    EXPECT_EQ((*compared)["answer"].get<std::string>().find(desktop_secret), std::string::npos);
  });
}

}  // namespace
}  // namespace rorer_edazuri::guitest
