// The shell's registration on the GTK back end, against a real WebKitGTK page: links meant for a
// new window go to the system browser through the opener, the global script interface is there in
// its order, minimising and restoring the window reach the visibility record, and a vozev link
// opened through xdg-open reaches the page of the running instance.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "app/browser/browser_views.h"
#include "app/context/context.h"
#include "app/context/permissions.h"
#include "app/main/link_scheme.h"
#include "app/main/main_window.h"
#include "app/shell/registration.h"
#include "gui/gui_harness.h"
#include "host/gtk/gtk_window.h"
#include "platform/desktop_integration.h"
#include "platform/process.h"
#include "shell_gui/iconifying_manager.h"
#include "support/temp_home.h"

namespace rorer_edazuri::guitest {
namespace {

// A temporary HOME whose runtime folder the single-instance claim can use.
struct ShellHome {
  testkit::TempHome home;
  ShellHome() {
    std::filesystem::create_directories(home.home() / "run");
    std::filesystem::permissions(home.home() / "run", std::filesystem::perms::owner_all);
  }
};

// The shell's own registration over the test page: plugins and their page scripts, the global
// interface, the permission table and the window handlers.
void shell_registration(host::Builder& builder) {
  builder.permissions(context::main_webview_permissions()).global_scripts(context::build_context().global_api_scripts);
  shell::register_app(builder, {});
}

TestBundle page_with(const std::string& body) {
  TestBundle bundle = standard_bundle();
  auto& index = bundle.files["/index.html"].second;
  index.replace(index.find("<input id=field>"), 16, body);
  return bundle;
}

// A click on the element with the id, with the modifier `state`.
void click(GuiContext& gui, const std::string& id, guint state) {
  ASSERT_TRUE(click_element(*gui.main_view(), "#" + id, state)) << "no element #" << id;
}

TEST(ShellPages, LinksForANewWindowOpenInTheSystemBrowserAndTheGlobalInterfaceIsThere) {
  ShellHome shell_home;
  // The desktop's xdg-open, standing in: it notes every URL it is asked to open.
  testkit::TempDir bin;
  const auto opened = bin.path() / "opened";
  testkit::write_file(bin.path() / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  ::chmod((bin.path() / "xdg-open").c_str(), 0755);
  shell_home.home.env().set("PATH", bin.path().string() + ":" + std::getenv("PATH"));

  const auto bundle = page_with(
      "<p><a id=blank target=_blank href=\"https://example.com/docs?q=1#top\">docs</a></p>"
      "<p><a id=mail href=\"mailto:help@example.com\">mail</a></p>"
      "<p><a id=shifted href=\"https://example.com/shifted\"><b id=inner>shifted</b></a></p>"
      "<p><a id=file target=_blank href=\"file:///etc/hostname\">file</a></p>"
      "<p><a id=tel target=_blank href=\"tel:+4912345\">tel</a></p>"
      "<p><a id=last target=_blank href=\"https://example.com/last\">last</a></p>");
  run_app(bundle, shell_registration, [&](GuiContext& gui) {
    auto view = gui.main_view();
    ASSERT_TRUE(wait_loaded(*view));
    auto keys = eval(*view, "Object.keys(window.__BRIX__)");
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_EQ(*keys, (base::Json{"core", "autostart", "clipboardManager", "deepLink", "dialog", "notification",
                                 "opener", "process", "updater", "windowState"}));

    click(gui, "blank", 0);
    click(gui, "mail", GDK_CONTROL_MASK);
    click(gui, "inner", GDK_SHIFT_MASK);
    click(gui, "file", 0);
    click(gui, "tel", 0);
    click(gui, "last", 0);
    // The last link's open marks that every click before it was handled.
    ASSERT_TRUE(spin_until([&] { return testkit::read_file(opened).find("/last") != std::string::npos; }))
        << testkit::read_file(opened);
    EXPECT_EQ(testkit::read_file(opened),
              "https://example.com/docs?q=1#top\nmailto:help@example.com\nhttps://example.com/shifted\n"
              "https://example.com/last\n");
    EXPECT_EQ(view->loads_finished(), 1) << "the page itself must stay where it is";

    auto tel = eval_async(*view, "__BRIX__.opener.openUrl('tel:+4912345').then(() => 'opened', e => e)");
    ASSERT_TRUE(tel) << tel.error();
    EXPECT_EQ(*tel, "Not allowed to open url tel:+4912345");
    // The updater answers for itself (this test configures no feed); neither the permission
    // table nor a missing handler stands in its way.
    auto update = eval_async(*view, "__BRIX__.updater.check().then(() => 'checked', e => e)");
    ASSERT_TRUE(update) << update.error();
    ASSERT_TRUE(update->is_string());
    EXPECT_FALSE(update->get<std::string>().starts_with("Command plugin:updater|check")) << *update;
    auto confirm = eval(*view, "window.confirm('Delete everything?')");
    ASSERT_TRUE(confirm) << confirm.error();
    EXPECT_EQ(*confirm, false) << "a confirmation nobody answered yet must not read as yes";
  });
}

TEST(ShellPages, MinimiseAndRestoreReachTheWindowHandlersAndTheVisibilityRecord) {
  ShellHome shell_home;
  // The window events of "main" as every handler sees them. Focus changes that happen to follow
  // must not be what tells the handlers: the state change itself is reported as a resize.
  auto seen = std::make_shared<std::vector<host::WindowEvent::Kind>>();
  auto configure = [seen](host::Builder& builder) {
    shell_registration(builder);
    host::Plugin recorder;
    recorder.name = "test-window-events";
    recorder.on_window_event = [seen](host::AppHandle&, const host::WindowEvent& event) {
      if (event.window_label == "main") seen->push_back(event.kind);
    };
    builder.plugin(std::move(recorder));
  };
  auto resizes = [seen] { return std::count(seen->begin(), seen->end(), host::WindowEvent::Kind::resized); };
  run_app(standard_bundle(), configure, [&](GuiContext& gui) {
    ASSERT_TRUE(wait_loaded(*gui.main_view()));
    auto window = gui.backend.window("main");
    auto& views = gui.app.state<BrowserViews>();
    main::show_main_window(gui.app);
    ASSERT_TRUE(spin_until([&] { return views.snapshot().main_window_visible; }));

    shellgui::IconifyingManager manager;
    ASSERT_TRUE(manager.ready());
    auto before = resizes();
    ASSERT_TRUE(window->minimize().ok());
    ASSERT_TRUE(spin_until([&] { return manager.serve(window->x11_id()); })) << "the window never asked to be iconic";
    EXPECT_TRUE(spin_until([&] { return resizes() > before; })) << "minimising sent no window event";
    EXPECT_TRUE(spin_until([&] { return !views.snapshot().main_window_visible; }));
    EXPECT_TRUE(window->is_minimized());

    before = resizes();
    ASSERT_TRUE(window->unminimize().ok());
    EXPECT_TRUE(spin_until([&] { return resizes() > before; })) << "restoring sent no window event";
    EXPECT_TRUE(spin_until([&] { return views.snapshot().main_window_visible; }));
    EXPECT_FALSE(window->is_minimized());
  });
}

TEST(ShellPages, AVozevLinkOpenedThroughXdgOpenReachesThePageOfTheRunningInstance) {
  ShellHome shell_home;
  run_app(standard_bundle(), shell_registration, [&](GuiContext& gui) {
    auto view = gui.main_view();
    ASSERT_TRUE(wait_loaded(*view));
    ASSERT_TRUE(eval_async(*view, "__BRIX__.deepLink.onOpenUrl(urls => { window.links = urls; }).then(() => true)"));
    // The shell's own executable registered as the start-up registers the running one.
    ASSERT_TRUE(
        platform::register_scheme_handler(main::link_scheme_handler("dev.pelmo.vozev", "BRIX Bot", BRIX_BOT_EXE)).ok());

    const std::string link = "vozev://open_from_hf?model=org/model&file=weights.gguf";
    gchar* xdg_open = g_find_program_in_path("xdg-open");
    ASSERT_NE(xdg_open, nullptr) << "xdg-open is not installed (scripts/setup.sh installs xdg-utils)";
    platform::Command command{std::filesystem::path(xdg_open)};
    g_free(xdg_open);
    auto opener = platform::spawn(command.arg(link));
    ASSERT_TRUE(opener.ok()) << opener.error();
    std::optional<platform::ExitStatus> status;
    // The loop turns meanwhile: the hand-over is answered on it.
    ASSERT_TRUE(spin_until([&] {
      auto polled = opener->try_wait();
      if (polled.ok() && polled->has_value()) status = **polled;
      return status.has_value();
    })) << "xdg-open, or the second launch it started, did not end";
    EXPECT_TRUE(status->success()) << "the second launch must end with 0: " << status->to_text();

    base::Json links;
    EXPECT_TRUE(spin_until([&] {
      auto polled = eval(*view, "window.links || null");
      links = polled ? *polled : base::Json(nullptr);
      return !links.is_null();
    }));
    EXPECT_EQ(links, base::Json::array({link}));
  });
}

}  // namespace
}  // namespace rorer_edazuri::guitest
