// The desktop services of the GTK back end: clipboard, message boxes and the tray, asked from
// worker threads as the application's commands ask them.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "gui_harness.h"
#include "host/gtk/gtk_services.h"
#include "host/gtk/gtk_tray.h"

namespace rorer_edazuri::guitest {
namespace {

template <class T>
T from_worker(std::function<T()> work) {
  auto future = std::async(std::launch::async, std::move(work));
  EXPECT_TRUE(spin_until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  return future.get();
}

GtkWidget* find_message_dialog() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* it = toplevels; it; it = it->next) {
    if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) found = GTK_WIDGET(it->data);
  }
  g_list_free(toplevels);
  return found;
}

std::vector<std::string> button_labels(GtkWidget* dialog) {
  std::vector<std::string> labels;
  GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(dialog));
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* it = children; it; it = it->next) {
    if (GTK_IS_BUTTON(it->data)) labels.emplace_back(gtk_button_get_label(GTK_BUTTON(it->data)));
  }
  g_list_free(children);
  return labels;
}

TEST(DesktopServices, ClipboardCarriesTextAndFileLists) {
  run_app(standard_bundle(), nullptr, [](GuiContext& gui) {
    auto& clipboard = gui.app.clipboard();
    ASSERT_TRUE(from_worker<base::Status>([&] { return clipboard.write_text("support report ✓"); }));
    auto text = from_worker<base::Result<std::optional<std::string>>>([&] { return clipboard.read_text(); });
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, std::optional<std::string>("support report ✓"));

    auto file = gui.data_dir / "a report.txt";
    std::ofstream(file) << "x";
    auto& desktop = static_cast<host::gtk::DesktopClipboard&>(clipboard);
    ASSERT_TRUE(desktop.write_files({file}));
    auto files = from_worker<base::Result<std::vector<std::filesystem::path>>>([&] { return clipboard.read_files(); });
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(*files, (std::vector<std::filesystem::path>{file}));
    auto png = from_worker<base::Result<std::optional<std::string>>>([&] { return clipboard.read_png(); });
    ASSERT_TRUE(png) << png.error();
    EXPECT_FALSE(png->has_value()) << "a file list is no picture";
  });
}

TEST(DesktopServices, MessageBoxHasBothButtonsAndReportsTheChoice) {
  run_app(standard_bundle(), nullptr, [](GuiContext& gui) {
    for (auto [response, expected] : {std::pair{GTK_RESPONSE_OK, true}, std::pair{GTK_RESPONSE_CANCEL, false},
                                      std::pair{GTK_RESPONSE_DELETE_EVENT, false}}) {
      host::MessageDialog spec;
      spec.title = "Quit BRIX Bot?";
      spec.message = "An installation is still running.";
      spec.level = host::MessageDialog::Level::warning;
      spec.ok_label = "Quit anyway";
      spec.cancel_label = "Keep installing";
      auto answer = std::async(std::launch::async, [&] { return gui.app.dialogs().message(spec); });
      GtkWidget* dialog = nullptr;
      ASSERT_TRUE(spin_until([&] { return (dialog = find_message_dialog()) != nullptr; }));
      EXPECT_EQ(button_labels(dialog), (std::vector<std::string>{"Keep installing", "Quit anyway"}));
      EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Quit BRIX Bot?");
      gtk_dialog_response(GTK_DIALOG(dialog), response);
      ASSERT_TRUE(spin_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
      EXPECT_EQ(answer.get(), expected) << response;
    }
  });
}

TEST(DesktopServices, TrayBuildsWithoutATrayHostAndRunsItsItems) {
  run_app(standard_bundle(), nullptr, [](GuiContext& gui) {
    std::vector<std::string> chosen;
    bool on_main = false;
    host::TrayConfig config;
    config.tooltip = "BRIX Bot";
    config.items = {{"open", "Open BRIX Bot", true}, {"toggle-server", "Start server", true}, {"quit", "Quit", true}};
    config.on_menu = [&](const std::string& id) {
      chosen.push_back(id);
      on_main = gui.backend.on_main_thread();
    };
    auto tray = gui.app.create_tray(config);
    ASSERT_TRUE(tray) << tray.error();
    auto& gtk_tray = static_cast<host::gtk::GtkTray&>(**tray);

    ASSERT_TRUE(from_worker<base::Status>([&] { return (*tray)->set_item_text("toggle-server", "Stop server"); }));
    EXPECT_STREQ(gtk_menu_item_get_label(gtk_tray.item("toggle-server")), "Stop server");
    ASSERT_TRUE((*tray)->set_item_enabled("quit", false));
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(gtk_tray.item("quit"))));
    EXPECT_FALSE((*tray)->set_item_text("missing", "x"));

    gtk_menu_item_activate(gtk_tray.item("toggle-server"));
    EXPECT_EQ(chosen, (std::vector<std::string>{"toggle-server"}));
    EXPECT_TRUE(on_main);
  });
}

}  // namespace
}  // namespace rorer_edazuri::guitest
