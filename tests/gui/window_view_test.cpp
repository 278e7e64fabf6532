// Windows and child webviews on the GTK back end: placement at bounds, moves, hiding, window
// operations and close requests, and what the X server shows.

#include <gtest/gtest.h>

#include <cstdio>

#include "gui_harness.h"
#include "host/gtk/gtk_window.h"

// Last: the X headers define names (Status, None) that the project's headers use.
#include <gdk/gdkx.h>

namespace rorer_edazuri::guitest {
namespace {

base::Json view_size(host::Webview& view) {
  auto size = eval(view, "[window.innerWidth, window.innerHeight]");
  return size ? *size : base::Json();
}

TEST(WindowView, ChildWebviewSeesItsBoundsAndFollowsThem) {
  run_app(standard_bundle(), nullptr, [](GuiContext& gui) {
    ASSERT_TRUE(wait_loaded(*gui.main_view()));
    host::WebviewConfig config;
    config.label = "vozev-browser-7";
    // Only the main webview is served the app origin: a tab shows a page of its own.
    config.url = "data:text/html,<!doctype html><body>tab</body>";
    config.bounds = {40, 60, 320, 240};
    config.data_dir = (gui.data_dir / "browser-profile").string();
    auto created = gui.app.create_webview("main", config);
    ASSERT_TRUE(created) << created.error();
    auto& child = **created;
    auto view = gui.backend.webview("vozev-browser-7");
    ASSERT_TRUE(wait_loaded(*view));

    EXPECT_TRUE(spin_until([&] { return view_size(child) == base::Json{320, 240}; })) << view_size(child);
    auto origin = [&] {
      int x = -1, y = -1;
      GtkWidget* widget = GTK_WIDGET(view->view());
      gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), 0, 0, &x, &y);
      return std::pair{x, y};
    };
    EXPECT_EQ(origin(), (std::pair{40, 60}));
    auto label = eval(child, "window.__BRIX_WEBVIEW__.label");
    ASSERT_TRUE(label);
    EXPECT_EQ(*label, "vozev-browser-7") << "every view tells its pages its label";

    ASSERT_TRUE(child.set_bounds({100, 20, 400, 300}));
    EXPECT_TRUE(spin_until([&] { return view_size(child) == base::Json{400, 300}; })) << view_size(child);
    EXPECT_TRUE(spin_until([&] { return origin() == std::pair{100, 20}; }));
    EXPECT_EQ(child.bounds(), (host::LogicalRect{100, 20, 400, 300}));

    ASSERT_TRUE(child.hide());
    EXPECT_FALSE(child.is_visible());
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(view->view())));
    ASSERT_TRUE(child.show());
    EXPECT_TRUE(child.is_visible());
    EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(view->view())) || spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(view->view())) != FALSE; }));

    ASSERT_TRUE(child.set_zoom(1.5));
    EXPECT_DOUBLE_EQ(child.zoom(), 1.5);
    EXPECT_FALSE(child.set_zoom(0));

    ASSERT_TRUE(gui.app.close_webview("vozev-browser-7"));
    EXPECT_TRUE(spin_until([&] { return gui.backend.webview("vozev-browser-7") == nullptr; }));
  });
}

TEST(WindowView, CloseRequestsCanBeKeptOpen) {
  int requests = 0;
  bool keep_open = true;
  std::vector<std::string> destroyed;
  run_app(
      standard_bundle(),
      [&](host::Builder& builder) {
        builder.on_window_event([&](host::AppHandle&, host::WindowEvent& event) {
          if (event.window_label != "second") return;
          if (event.kind == host::WindowEvent::Kind::close_requested) {
            ++requests;
            if (keep_open) event.prevent_close();
          }
          if (event.kind == host::WindowEvent::Kind::destroyed) destroyed.push_back(event.window_label);
        });
      },
      [&](GuiContext& gui) {
        host::WindowConfig config;
        config.label = "second";
        config.size = {300, 200};
        auto window = gui.backend.create_window(config);
        ASSERT_TRUE(window) << window.error();
        ASSERT_TRUE((*window)->close());
        ASSERT_TRUE(spin_until([&] { return requests == 1; }));
        EXPECT_TRUE((*window)->is_visible()) << "close to tray keeps the window";

        keep_open = false;
        ASSERT_TRUE((*window)->close());
        ASSERT_TRUE(spin_until([&] { return !destroyed.empty(); }));
        EXPECT_EQ(requests, 2);
        EXPECT_EQ(gui.backend.window("second"), nullptr);
        EXPECT_FALSE((*window)->show()) << "a destroyed window refuses operations";
      });
}

TEST(WindowView, WindowOperationsTakeEffect) {
  run_app(standard_bundle(), nullptr, [](GuiContext& gui) {
    auto window = gui.app.get_window("main");
    ASSERT_TRUE(window);
    EXPECT_TRUE(spin_until([&] { return window->inner_size() == host::LogicalSize{760, 560}; }));
    ASSERT_TRUE(window->set_size({900, 650}));
    EXPECT_TRUE(spin_until([&] { return window->inner_size() == host::LogicalSize{900, 650}; }))
        << window->inner_size().width << "x" << window->inner_size().height;
    ASSERT_TRUE(window->set_title("Renamed"));
    EXPECT_EQ(window->title(), "Renamed");
    ASSERT_TRUE(window->set_resizable(false));
    EXPECT_FALSE(window->is_resizable());
    EXPECT_TRUE(window->is_decorated());
    ASSERT_TRUE(window->set_decorations(false));
    EXPECT_FALSE(window->is_decorated());
    auto monitor = window->current_monitor();
    ASSERT_TRUE(monitor);
    // The test display's one screen; its size is whatever the X server was started with.
    EXPECT_EQ(monitor->area.x, 0);
    EXPECT_EQ(monitor->area.y, 0);
    EXPECT_GE(monitor->area.width, 900);
    EXPECT_GE(monitor->area.height, 650);
    EXPECT_EQ(window->available_monitors().size(), 1u);
    ASSERT_TRUE(window->hide());
    EXPECT_FALSE(window->is_visible());
    ASSERT_TRUE(window->show());
    EXPECT_TRUE(window->is_visible());

    // From a worker thread, as commands on the runtime call them.
    std::optional<host::LogicalSize> seen;
    std::thread worker([&] { seen = window->inner_size(); });
    ASSERT_TRUE(spin_until([&] { return seen.has_value(); }));
    worker.join();
    EXPECT_EQ(seen->width, 900);
  });
}

TEST(WindowView, ScreenshotFromTheXServerShowsThePage) {
  run_app(standard_bundle(), nullptr, [](GuiContext& gui) {
    ASSERT_TRUE(wait_loaded(*gui.main_view()));
    auto window = gui.backend.window("main");
    ASSERT_TRUE(spin_until([&] { return window->x11_id() != 0; }));
    // The page paints after its load finished; read the server's pixel until the body's green
    // shows. The read is made in process, so each look costs a round trip, not a program start.
    // The suite's GUI tests share one X server without a window manager, where a window another
    // test maps later lies over this one and its pixels are what the server gives back: each look
    // raises the window first, and the page repaints what that uncovers.
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(display, window->x11_id());
    ASSERT_NE(foreign, nullptr);
    std::string pixel;
    bool green = spin_until([&] {
      gdk_window_raise(foreign);
      gdk_display_sync(display);
      GdkPixbuf* read = gdk_pixbuf_get_from_window(foreign, 400, 300, 1, 1);
      if (read == nullptr) return false;
      const guchar* p = gdk_pixbuf_get_pixels(read);
      pixel = std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
      g_object_unref(read);
      return pixel == "10,200,30";
    });
    g_object_unref(foreign);
    EXPECT_TRUE(green) << pixel;
  });
}

}  // namespace
}  // namespace rorer_edazuri::guitest
