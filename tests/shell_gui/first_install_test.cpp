// The first run as a new user meets it: the shell's registration and setup with the real front end
// on the GTK back end, in a temporary HOME where nothing is installed. The page shows the set-up
// screen; a click on Install (a button press on the page, as a user's) runs the real installer,
// whose steps reach the page as they come; once the install is complete the page starts the
// backend from the new environment and signs in to it. The backend's fixed port needs a private
// network namespace.

#include <gtest/gtest.h>

#include <set>

#include "app/backend/backend_client.h"
#include "app/context/context.h"
#include "app/shell/registration.h"
#include "app/shell/setup.h"
#include "gui/gui_harness.h"
#include "shell/shell_test_support.h"
#include "support/netns.h"
#include "support/studio_standin.h"
#include "support/temp_home.h"

namespace rorer_edazuri::guitest {
namespace {

// Long enough for a real Python environment and a backend start on a loaded machine.
constexpr auto kInstallToRunning = std::chrono::minutes(4);

// The application as start-up builds it: the embedded front end, its policy and permissions, and
// everything the shell registers, with the installer and studio package the build puts beside
// brix-bot.
void real_shell(host::Builder& builder) {
  auto context = context::build_context();
  context::configure_builder(context, builder);
  shell::StartupDecisions decisions;
  decisions.exit_process = testkit::fail_handed_over_shell;
  shell::register_app(builder, decisions);
  builder.resource_dir(BRIX_RESOURCES_DIR);
}

// What the page shows, read as a user reads it.
base::Json screen(host::Webview& view) {
  auto read = eval(view,
                   "(() => { const m = document.querySelector('main'); const text = s => "
                   "document.querySelector(s)?.textContent ?? null; return {screen: m?.className ?? null, "
                   "status: m?.dataset.status ?? null, location: text('.location .path'), "
                   "token: localStorage.getItem('vozev_auth_token'), path: location.pathname}; })()");
  return read ? *read : base::Json(nullptr);
}

TEST(FirstInstall, InstallFromTheSetUpScreenShowsItsStepsAndEndsSignedInToTheNewBackend) {
#ifndef BRIX_REAL_FRONTEND
  GTEST_SKIP() << "frontend/dist is not built: the embedded test bundle has no set-up screen";
#endif
  std::string why;
  if (!testkit::enter_private_network_namespace(why)) GTEST_SKIP() << why;
  testkit::TempHome home;
  std::filesystem::create_directories(home.home() / "run");
  std::filesystem::permissions(home.home() / "run", std::filesystem::perms::owner_all);
  for (const char* name : {"VOZEV_STUDIO_HOME", "INSTALL_STANDIN_FAULTS", "STUDIO_STANDIN_FAULTS"}) home.env().unset(name);
  const auto new_home = home.home() / ".brix-bot" / "studio";

  run_app({}, real_shell, [&](GuiContext& gui) {
    // The harness's hook stands in for the shell's: run the shell's own first.
    ASSERT_TRUE(shell::setup(gui.app).ok());
    auto view = gui.main_view();
    base::Json shown;
    ASSERT_TRUE(spin_until([&] {
      shown = screen(*view);
      return shown.is_object() && shown["status"] == "not-installed" && shown["location"].is_string();
    })) << "the set-up screen never showed: " << shown.dump();
    EXPECT_EQ(shown["location"], new_home.string()) << "a new install goes beside the profile";

    // Every step line the page draws, in order, as the page itself sees its changes.
    ASSERT_TRUE(eval(*view,
                     "window.__steps = []; new MutationObserver(() => { const t = "
                     "document.querySelector('main.setup .step')?.textContent; if (t && t !== "
                     "window.__steps.at(-1)) window.__steps.push(t); }).observe(document.body, {childList: true, "
                     "subtree: true, characterData: true}); true"));
    // The front end shows the window once it has laid it out for the set-up screen.
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(view->view())); }))
        << "the window never showed";
    ASSERT_TRUE(click_element(*view, "main.setup .actions button.primary")) << "no Install button";

    ASSERT_TRUE(spin_until(
        [&] {
          shown = screen(*view);
          return shown.is_object() && shown["status"] == "running" && shown["token"].is_string();
        },
        kInstallToRunning))
        << "the page did not reach a running, signed-in backend: " << shown.dump();
    EXPECT_EQ(shown["screen"], "backend");
    EXPECT_EQ(shown["path"], "/chat") << "a signed-in page goes to the chat";

    auto steps = eval(*view, "window.__steps");
    ASSERT_TRUE(steps && steps->is_array()) << (steps ? steps->dump() : steps.error());
    ASSERT_FALSE(steps->empty()) << "no step reached the page";
    EXPECT_EQ((*steps)[0], "Step 1: Checking this computer");
    // The installer's own steps, numbered as they came; the last line says the install finished.
    const std::set<std::string> script_steps = {"Checking this computer", "Creating the Python environment",
                                                "Installing the studio", "Finishing the set-up"};
    int number = 0;
    for (std::size_t i = 0; i < steps->size(); ++i) {
      const auto text = (*steps)[i].get<std::string>();
      if (text == "Finished") {
        EXPECT_EQ(i, steps->size() - 1) << steps->dump();
        continue;
      }
      auto colon = text.find(": ");
      ASSERT_TRUE(text.starts_with("Step ") && colon != std::string::npos) << text;
      int shown_number = std::stoi(text.substr(5, colon - 5));
      EXPECT_GT(shown_number, number) << steps->dump();
      number = shown_number;
      EXPECT_TRUE(script_steps.contains(text.substr(colon + 2))) << text;
    }
    EXPECT_GE(number, 2) << "the steps came one by one: " << steps->dump();

    // The backend that answers is the one the install just made.
    auto health = backend_client::exchange(8888, "GET", "/api/health", {}, {}, backend_client::stop_path_limits());
    ASSERT_TRUE(health.ok()) << health.error;
    auto document = base::parse_json(health.answer->body);
    ASSERT_TRUE(document.ok()) << health.answer->body;
    EXPECT_EQ((*document)["version"], testkit::kStandinBuild);
    EXPECT_TRUE(std::filesystem::is_regular_file(new_home / "vozev_studio" / "bin" / "vozev"));
  });
  // The exit stops what the shell started.
  EXPECT_FALSE(backend_client::port_accepts_connections(8888)) << "the backend outlived the shell";
}

}  // namespace
}  // namespace rorer_edazuri::guitest
