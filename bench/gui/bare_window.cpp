// The bare window the start-up benchmark compares the shell against: a GTK window of the shell's
// size, centred as the shell's is, holding one WebKitGTK view that loads the page file given as
// the only argument and nothing else. Its web data and caches live under $HOME (the benchmark
// gives every run a fresh one), so it starts as cold as the shell on a first launch.
//
//   bench_gui_bare_window <page.html>      ends on SIGTERM or when the window is closed

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

constexpr int kWidth = 760;
constexpr int kHeight = 560;

// A context of its own whose data and cache folders are under $HOME, as a fresh profile.
WebKitWebContext* fresh_context() {
  const std::filesystem::path home = g_get_home_dir();
  const auto data = (home / ".local" / "share" / "bare-window").string();
  const auto cache = (home / ".cache" / "bare-window").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: %s <page.html>: give the page file to show.\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "No display is available: run it under an X server (xvfb-run -a).\n");
    return 1;
  }
  g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);

  WebKitWebContext* context = fresh_context();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "BRIX Bot");
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);

  const auto page = "file://" + std::filesystem::absolute(argv[1]).string();
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page.c_str());
  gtk_main();
  g_object_unref(context);
  return 0;
}
