// The browser panel of the real front end in the real shell, used as a person uses it: the panel's
// own buttons and address field, answers to its questions and prompts, and the screen as the X
// server shows it. A page of a local fixture site opens once the user allows it and is seen where
// the panel keeps its page; a private network address is refused in its tab with the sentence for
// the local network; a file the page offers waits for the user's answer, and Save places it in the
// download folder with the address it came from; a frame of another origin is refused while its
// page stays on screen, find counts the page's matches, and a region marked on the page is saved
// as a picture of it. The stand-in backend's fixed port needs a private network namespace.
//
// With BRIX_GUI_SHOTS_DIR set, the window is also written there as PNG pictures at the moments a
// person would look (the page, the download prompt, the downloads list).

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/browser/site_answer_wait.h"
#include "app/shell/setup.h"
#include "base/time_limit.h"
#include "gui/gui_harness.h"
#include "gui/window_pixels.h"
#include "platform/file_origin.h"
#include "platform/known_folders.h"
#include "shell_gui/real_shell.h"
#include "support/loopback_server.h"
#include "support/netns.h"
#include "support/studio_standin.h"
#include "support/temp_home.h"

namespace rorer_edazuri::guitest {
namespace {

namespace fs = std::filesystem;

// The application screen waits for the stand-in's Python, which takes its time on a loaded machine.
constexpr auto kStartToAppScreen = std::chrono::minutes(3);

// The fixture page is one colour that nothing of the panel uses, with the link to its file in a
// white box of a known size at its top left corner.
constexpr int kPageRed = 255, kPageGreen = 0, kPageBlue = 255;
constexpr int kLinkWidth = 120, kLinkHeight = 32;
constexpr const char* kFilePath = "/files/report.bin";
constexpr const char* kFileQuery = "?session=s3cr3t";
constexpr const char* kEmptyPath = "/empty";
// The site takes the request and answers it only when the test ends, as a site that hangs.
constexpr const char* kSilentPath = "/silent";

// The sentence the panel shows in place of an address of the local network.
constexpr const char* kLocalNetworkMessage =
    "The browser does not open addresses of the local network, such as routers, printers and other computers near "
    "you. It opens public web pages, and pages of this computer once you allow them.";

// A site on a loopback port the browser may open: "/" is the page, the file is an attachment, and
// "/framed" is the page with a frame of `frame_url`, another origin, which a granted tab refuses.
// A request for the silent path holds the site until it is released: the site answers no request
// meanwhile, nor takes another connection.
class FixtureSite {
 public:
  explicit FixtureSite(std::string frame_url)
      : file_(300 * 1024, '\0'),
        frame_url_(std::move(frame_url)),
        server_([this](const testkit::SeenRequest& request) { return answer(request); }, testkit::kBrowserPagePorts) {
    for (std::size_t i = 0; i < file_.size(); ++i) file_[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  }
  ~FixtureSite() { release(); }
  FixtureSite(const FixtureSite&) = delete;
  FixtureSite& operator=(const FixtureSite&) = delete;
  std::string url(const std::string& path = "/") const { return server_.url(path); }
  const std::string& file() const { return file_; }
  // Lets a held request of the silent path be answered, with an error.
  void release() const { holding_ = false; }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::string origin() const { return "http://" + host(); }

 private:
  std::string answer(const testkit::SeenRequest& request) const {
    if (request.target.starts_with(kFilePath)) {
      return testkit::LoopbackServer::answer(
          200, "OK", file_,
          "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"report.bin\"\r\n");
    }
    if (request.target == kEmptyPath) return testkit::LoopbackServer::answer(204, "No Content", "");
    if (request.target == kSilentPath) {
      while (holding_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return testkit::LoopbackServer::answer(503, "Service Unavailable", "");
    }
    // The frame has no size: the page's colour fills the area whether or not it loads.
    const std::string frame = request.target.starts_with("/framed")
                                  ? "<iframe src='" + frame_url_ + "' style='width:0;height:0;border:0'></iframe>"
                                  : "";
    const std::string page =
        "<!doctype html><html><head><meta charset=utf-8><title>Fixture page</title></head>"
        "<body style='margin:0;background:rgb(" +
        std::to_string(kPageRed) + "," + std::to_string(kPageGreen) + "," + std::to_string(kPageBlue) +
        ")'><a id=file href='" + std::string(kFilePath) + kFileQuery +
        "' style='position:fixed;left:0;top:0;display:block;box-sizing:border-box;width:" + std::to_string(kLinkWidth) +
        "px;height:" + std::to_string(kLinkHeight) + "px;background:#fff;color:#000'>report.bin</a>" + frame +
        "</body></html>";
    return testkit::LoopbackServer::answer(200, "OK", page, "Content-Type: text/html\r\n");
  }

  std::string file_;
  std::string frame_url_;
  mutable std::atomic<bool> holding_{true};
  testkit::LoopbackServer server_;
};

// What the panel shows, read from the page as a person reads the screen.
base::Json panel(host::Webview& view) {
  auto read = eval(view, R"JS((() => {
    const p = document.querySelector('.browser-panel');
    const text = (e) => e ? e.textContent : null;
    const area = p?.querySelector('.browser-area')?.getBoundingClientRect();
    return {
      open: !!p && !p.hidden,
      tabs: [...(p?.querySelectorAll('.browser-tab [role=tab]') ?? [])].map(text),
      address: p?.querySelector('.browser-address')?.value ?? null,
      area: area ? {x: Math.round(area.left), y: Math.round(area.top), width: Math.round(area.width),
                    height: Math.round(area.height)} : null,
      blocked: text(p?.querySelector('.browser-area .blocked')),
      question: text(p?.querySelector('.browser-notice.question')),
      prompts: [...(p?.querySelectorAll('.browser-notice.prompt > span') ?? [])].map(text),
      notes: [...(p?.querySelectorAll('.browser-notice.note span') ?? [])].map(text),
      find: text(p?.querySelector('.browser-find [role=status]')),
      menu: !!p && !p.querySelector('.browser-menu').hidden,
      region: !!p?.querySelector('.browser-region img'),
      drawer: !!p && !p.querySelector('.browser-downloads').hidden,
      folder: text(p?.querySelector('.download-folder .path')),
      activeTab: text(p?.querySelector('.browser-tab[data-active] [role=tab]')),
      pageless: text(p?.querySelector('.browser-area .pageless')),
      pageTools: [...(p?.querySelectorAll('.browser-toolbar button, .browser-tools button') ?? [])]
          .filter((b) => /^(Back|Forward|Reload|Zoom out|Reset zoom|Zoom in)$/.test(b.getAttribute('aria-label') ?? '') ||
                         /^(Find|Print|Capture ▾)$/.test(b.textContent))
          .map((b) => b.disabled),
      downloads: [...(p?.querySelectorAll('.download-list .download') ?? [])].map(
          (e) => ({name: text(e.querySelector('.name')), note: text(e.querySelector('.note')),
                   missing: e.dataset.missing === 'true'})),
    };
  })())JS");
  return read ? *read : base::Json(nullptr);
}

// Waits until what the panel shows satisfies `holds`; the last reading is left in `shown`.
bool panel_shows(host::Webview& view, base::Json& shown, const std::function<bool(const base::Json&)>& holds) {
  return spin_until([&] {
    shown = panel(view);
    return shown.is_object() && holds(shown);
  });
}

// Types an address into the panel's address field and presses its Go button.
void type_address(host::gtk::GtkHostWebview& view, const std::string& address) {
  ASSERT_TRUE(eval(view, "(() => { const f = document.querySelector('.browser-address'); f.focus(); f.value = " +
                             base::Json(address).dump() +
                             "; f.dispatchEvent(new Event('input', {bubbles: true})); return true; })()"));
  ASSERT_TRUE(click_element(view, ".browser-go button[type=submit]"));
}

// Clicks `selector` until `done` holds, as a person clicks again when a click did nothing: the
// element is measured first and clicked after, and meanwhile the window may still be taking the
// application's size, which moves the buttons. Only for buttons whose second press changes
// nothing. Says how many clicks it took.
bool click_until(host::gtk::GtkHostWebview& view, const std::string& selector, const std::function<bool()>& done) {
  int clicks = 0;
  const bool held = spin_until([&] {
    if (done()) return true;
    ++clicks;
    click_element(view, selector);
    return spin_until(done, std::chrono::seconds(5));
  });
  if (clicks > 1) std::cerr << selector << " took " << clicks << " clicks\n";
  return held;
}

// Whether the page shows nothing that matches `selector`.
bool gone(host::gtk::GtkHostWebview& view, const std::string& selector) {
  auto found = eval(view, "!!document.querySelector(" + base::Json(selector).dump() + ")");
  return found && *found == false;
}

// The labels of the shell's browser tabs.
std::vector<std::string> tab_views(GuiContext& gui) {
  std::vector<std::string> tabs;
  for (const auto& label : gui.app.webview_labels()) {
    if (label.starts_with("vozev-browser-")) tabs.push_back(label);
  }
  return tabs;
}

// Writes the window to the folder BRIX_GUI_SHOTS_DIR names, when it names one.
void keep_screenshot(GuiContext& gui, const std::string& name) {
  const char* folder = std::getenv("BRIX_GUI_SHOTS_DIR");
  if (folder == nullptr || *folder == '\0') return;
  // The page draws a frame or two after its last change; the picture waits for them.
  spin_until([] { return false; }, std::chrono::milliseconds(700));
  EXPECT_TRUE(save_window_png(gui.backend, "main", fs::path(folder) / name)) << name;
}

// Types the site's address in the shown tab, allows the local page when the panel asks, and
// answers the tab's view once the page is in it.
std::shared_ptr<host::gtk::GtkHostWebview> open_local_page(GuiContext& gui, host::gtk::GtkHostWebview& view,
                                                           const FixtureSite& site) {
  std::shared_ptr<host::gtk::GtkHostWebview> tab;
  base::Json shown;
  type_address(view, site.url("/"));
  // A page on this computer is put to the user first, and nothing opens until it is allowed.
  EXPECT_TRUE(panel_shows(view, shown, [](const base::Json& p) { return p["question"].is_string(); })) << shown.dump();
  if (!shown["question"].is_string()) return tab;
  EXPECT_NE(shown["question"].get<std::string>().find(site.origin()), std::string::npos) << shown.dump();
  EXPECT_TRUE(tab_views(gui).empty());
  EXPECT_TRUE(click_until(view, ".browser-notice.question button.primary",
                          [&] { return gone(view, ".browser-notice.question"); }));
  EXPECT_TRUE(spin_until([&] {
    const auto labels = tab_views(gui);
    if (labels.size() == 1) tab = gui.backend.webview(labels.front());
    if (!tab) return false;
    auto title = eval(*tab, "document.querySelector('#file') ? document.title : ''");
    return title && *title == "Fixture page";
  })) << "the allowed page never loaded in a tab";
  EXPECT_TRUE(panel_shows(view, shown, [](const base::Json& p) {
    return p["question"].is_null() && p["tabs"].size() == 1 && p["tabs"][0] == "Fixture page";
  })) << shown.dump();
  return tab;
}

// A press at `from`, a drag through the points between and a release at `to`, in the page's
// coordinates, as the toolkit delivers a user's drag with the first button.
void drag(host::gtk::GtkHostWebview& view, std::pair<int, int> from, std::pair<int, int> to) {
  GtkWidget* widget = GTK_WIDGET(view.view());
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  auto send = [&](GdkEventType type, double x, double y, guint state) {
    GdkEvent* event = gdk_event_new(type);
    if (type == GDK_MOTION_NOTIFY) {
      event->motion.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
      event->motion.send_event = TRUE;
      event->motion.time = GDK_CURRENT_TIME;
      event->motion.x = x;
      event->motion.y = y;
      event->motion.state = state;
    } else {
      event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
      event->button.send_event = TRUE;
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = x;
      event->button.y = y;
      event->button.button = 1;
      event->button.state = state;
    }
    gdk_event_set_device(event, gdk_seat_get_pointer(seat));
    gtk_widget_event(widget, event);
    gdk_event_free(event);
    // Each step reaches the page before the next: a drag is a sequence, not a burst.
    spin_until([] { return false; }, std::chrono::milliseconds(30));
  };
  send(GDK_MOTION_NOTIFY, from.first, from.second, 0);
  send(GDK_BUTTON_PRESS, from.first, from.second, 0);
  constexpr int kSteps = 8;
  for (int i = 1; i <= kSteps; ++i) {
    send(GDK_MOTION_NOTIFY, from.first + (to.first - from.first) * i / kSteps,
         from.second + (to.second - from.second) * i / kSteps, GDK_BUTTON1_MASK);
  }
  send(GDK_BUTTON_RELEASE, to.first, to.second, GDK_BUTTON1_MASK);
}

// Whether every pixel of the PNG file is (r, g, b); its size goes to `width` and `height`.
bool png_all_of_colour(const fs::path& file, int r, int g, int b, int& width, int& height) {
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  if (!picture) return false;
  width = gdk_pixbuf_get_width(picture);
  height = gdk_pixbuf_get_height(picture);
  const int channels = gdk_pixbuf_get_n_channels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const guchar* pixels = gdk_pixbuf_read_pixels(picture);
  bool all = true;
  for (int y = 0; y < height && all; ++y) {
    for (int x = 0; x < width && all; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      all = p[0] == r && p[1] == g && p[2] == b;
    }
  }
  g_object_unref(picture);
  return all;
}

// Starts the real shell over a stand-in install, waits for the application screen, opens the
// browser panel with its button and the site's page in its tab; `body` runs with the page shown.
using PanelBody = std::function<void(GuiContext&, const FixtureSite& site, host::gtk::GtkHostWebview& page,
                                     host::gtk::GtkHostWebview& tab)>;
void with_site_in_browser_panel(const PanelBody& body) {
#ifndef BRIX_REAL_FRONTEND
  GTEST_SKIP() << "frontend/dist is not built: the embedded test bundle has no browser panel";
#endif
  std::string why;
  if (!testkit::enter_private_network_namespace(why)) GTEST_SKIP() << why;
  testkit::TempHome home;
  testkit::install_standin(home.studio_home());
  // Downloads are staged under the temporary folder: this test's own, set once the stand-in's
  // shared cache there has been used.
  fs::create_directories(home.home() / "tmp");
  home.env().set("TMPDIR", (home.home() / "tmp").string());
  // In the namespace, where the shell's proxy reaches it; the frame's origin too.
  testkit::LoopbackServer elsewhere(
      [](const testkit::SeenRequest&) { return testkit::LoopbackServer::answer(200, "OK", "<p>elsewhere</p>"); },
      testkit::kBrowserPagePorts);
  FixtureSite site(elsewhere.url("/frame"));

  run_app({}, real_shell, [&](GuiContext& gui) {
    ASSERT_TRUE(shell::setup(gui.app).ok());
    auto view = gui.main_view();
    ASSERT_TRUE(spin_until(
        [&] {
          auto ready = eval(*view, "!!document.querySelector('main.backend button.open-browser:not([disabled])')");
          return ready && *ready == true;
        },
        kStartToAppScreen))
        << "the application screen never offered the browser";
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(view->view())); })) << "no window";
    base::Json shown;
    ASSERT_TRUE(click_until(*view, "button.open-browser", [&] {
      shown = panel(*view);
      return shown.is_object() && shown["open"] == true && shown["tabs"].size() == 1;
    })) << shown.dump();
    auto tab = open_local_page(gui, *view, site);
    ASSERT_TRUE(tab);
    body(gui, site, *view, *tab);
  });
}

// Where the panel keeps its page, as the page lays it out.
PixelRect page_area(const base::Json& shown) {
  const auto& a = shown["area"];
  return {a["x"].get<int>(), a["y"].get<int>(), a["width"].get<int>(), a["height"].get<int>()};
}

// Waits until the tab lies exactly over the panel's page area and the screen shows the fixture
// page there: its colour everywhere but the link's box. Nothing of the panel is then hidden under
// the tab, and the tab's page is what a person sees.
void expect_page_seen_in_its_area(GuiContext& gui, host::Webview& view, host::gtk::GtkHostWebview& tab) {
  base::Json shown;
  PixelRect area;
  ASSERT_TRUE(panel_shows(view, shown,
                          [&](const base::Json& p) {
                            if (!p["area"].is_object()) return false;
                            area = page_area(p);
                            const auto placed = tab.bounds();
                            return placed.x == area.x && placed.y == area.y && placed.width == area.width &&
                                   placed.height == area.height;
                          }))
      << "the tab is at " << tab.bounds().x << "," << tab.bounds().y << " " << tab.bounds().width << "x"
      << tab.bounds().height << "; the panel's area: " << shown.dump();
  ASSERT_GT(area.width, kLinkWidth);
  ASSERT_GT(area.height, kLinkHeight);
  int seen = 0;
  EXPECT_TRUE(spin_until([&] {
    seen = pixels_of_colour(gui.backend, "main", area, kPageRed, kPageGreen, kPageBlue);
    return seen == area.width * area.height - kLinkWidth * kLinkHeight;
  })) << seen
      << " pixels of the page's colour in an area of " << area.width << "x" << area.height;
}

TEST(BrowserPanelInTheShell, AnAllowedLocalPageIsSeenInThePanelAndAPrivateAddressIsRefusedInItsTab) {
  with_site_in_browser_panel([](GuiContext& gui, const FixtureSite&, host::gtk::GtkHostWebview& view,
                                host::gtk::GtkHostWebview& tab) {
    expect_page_seen_in_its_area(gui, view, tab);
    keep_screenshot(gui, "browser-page.png");

    // A new tab, and a private network address typed in it: the tab says the address is blocked,
    // no view is made for it, and the page of the other tab leaves the screen.
    base::Json shown;
    ASSERT_TRUE(click_element(view, ".browser-tabs button.new-tab"));
    ASSERT_TRUE(panel_shows(view, shown, [](const base::Json& p) { return p["tabs"].size() == 2; })) << shown.dump();
    type_address(view, "http://10.1.2.3/");
    EXPECT_TRUE(panel_shows(view, shown, [](const base::Json& p) { return p["blocked"] == kLocalNetworkMessage; }))
        << shown.dump();
    EXPECT_EQ(tab_views(gui).size(), 1u);
    int seen = 0;
    EXPECT_TRUE(spin_until([&] {
      seen = pixels_of_colour(gui.backend, "main", {}, kPageRed, kPageGreen, kPageBlue);
      return seen == 0;
    })) << seen
        << " pixels of the other tab's page are still on screen";
    keep_screenshot(gui, "browser-blocked.png");
  });
}

TEST(BrowserPanelInTheShell, AFileFromThePageWaitsForTheUserAndSavePlacesItWithItsOrigin) {
  with_site_in_browser_panel([](GuiContext& gui, const FixtureSite& site, host::gtk::GtkHostWebview& view,
                                host::gtk::GtkHostWebview& tab) {
    const auto downloads = platform::known_folder(platform::KnownFolder::downloads).value();
    const auto placed = downloads / "report.bin";

    // The page's link, clicked in the tab: the panel asks, and the file stays out of the
    // download folder until the user answers.
    ASSERT_TRUE(click_element(tab, "#file"));
    base::Json shown;
    ASSERT_TRUE(panel_shows(view, shown, [](const base::Json& p) { return p["prompts"].size() == 1; })) << shown.dump();
    const auto prompt = shown["prompts"][0].get<std::string>();
    // With the size the server announced.
    EXPECT_EQ(prompt, site.host() + " wants to download report.bin (300 KB).");
    // The prompt's row is on screen: the tab moved down below it.
    expect_page_seen_in_its_area(gui, view, tab);
    keep_screenshot(gui, "download-prompt.png");
    EXPECT_FALSE(fs::exists(placed));

    ASSERT_TRUE(click_until(view, ".browser-notice.prompt button.primary",
                            [&] { return gone(view, ".browser-notice.prompt"); }));
    // The note names the folder the file went to, with a way to show it there.
    ASSERT_TRUE(panel_shows(view, shown, [&](const base::Json& p) {
      return p["prompts"].empty() &&
             std::find(p["notes"].begin(), p["notes"].end(), "Downloaded report.bin to " + downloads.string() + ".") !=
                 p["notes"].end();
    })) << shown.dump();
    auto reveal = eval(view, "[...document.querySelectorAll('.browser-notice.note[data-note=download] button')]"
                             ".map((b) => b.textContent)");
    ASSERT_TRUE(reveal);
    EXPECT_EQ(*reveal, base::Json::parse(R"(["Show in folder", "×"])"));
    EXPECT_EQ(testkit::read_file(placed), site.file());
    // The file says where it came from: the address without its query, which may hold a secret.
    EXPECT_EQ(platform::file_origin_url(placed), site.url(kFilePath));

    // The downloads list names it, from the site it came from, in the download folder.
    ASSERT_TRUE(click_element(view, ".browser-tools button.show-downloads"));
    ASSERT_TRUE(panel_shows(view, shown, [](const base::Json& p) {
      return p["drawer"] == true && p["downloads"].size() == 1 && p["folder"] != "…";
    })) << shown.dump();
    EXPECT_EQ(shown["downloads"][0]["name"], "report.bin");
    EXPECT_EQ(shown["downloads"][0]["missing"], false);
    EXPECT_EQ(shown["downloads"][0]["note"], "300 KB · " + site.host());
    EXPECT_EQ(shown["folder"], downloads.string());
    keep_screenshot(gui, "downloads-list.png");
  });
}


TEST(BrowserPanelInTheShell, ARefusedFrameLeavesItsPageFindCountsAndARegionOfThePageIsSavedAsAPicture) {
  with_site_in_browser_panel([](GuiContext& gui, const FixtureSite& site, host::gtk::GtkHostWebview& view,
                                host::gtk::GtkHostWebview& tab) {
    // The page that opened from the address bar has the keyboard, as in a browser (the window's
    // focus widget: a window manager may not give the window itself the X focus).
    EXPECT_TRUE(spin_until([&] { return gtk_widget_is_focus(GTK_WIDGET(tab.view())); }));
    // The keyboard follows the user's clicks: to the panel's address field, and back to the page.
    ASSERT_TRUE(click_element(view, ".browser-address"));
    EXPECT_TRUE(spin_until([&] { return gtk_widget_is_focus(GTK_WIDGET(view.view())); }));
    ASSERT_TRUE(click_element(tab, "body"));
    EXPECT_TRUE(spin_until([&] { return gtk_widget_is_focus(GTK_WIDGET(tab.view())); }));

    // The same origin's page with a frame of another: the frame is refused, the page stays.
    base::Json shown;
    type_address(view, site.url("/framed"));
    ASSERT_TRUE(panel_shows(view, shown, [](const base::Json& p) {
      return std::any_of(p["notes"].begin(), p["notes"].end(), [](const base::Json& note) {
        return note.get<std::string>().find("/frame, which is not its own address") != std::string::npos;
      });
    })) << shown.dump();
    EXPECT_TRUE(shown["blocked"].is_null()) << shown.dump();
    EXPECT_TRUE(spin_until([&] {
      auto frame = eval(tab, "!!document.querySelector('iframe') && location.pathname === '/framed'");
      return frame && *frame == true;
    }));
    expect_page_seen_in_its_area(gui, view, tab);
    keep_screenshot(gui, "browser-refused-frame.png");

    // Find counts the page's matches through the page agent, in the engine's own find.
    ASSERT_TRUE(click_element(view, ".browser-tools button[title^='Find']"));
    ASSERT_TRUE(eval(view, "(() => { const f = document.querySelector('.browser-find input'); f.value = 'report';"
                           " f.dispatchEvent(new Event('input', {bubbles: true})); return true; })()"));
    ASSERT_TRUE(click_element(view, ".browser-find button[type=submit]"));
    EXPECT_TRUE(panel_shows(view, shown, [](const base::Json& p) { return p["find"] == "1 of 1"; })) << shown.dump();

    // A region marked on the page: the capture menu moves the tab away while it is open, the
    // still of the page takes its place, and the marked part is saved as a picture of the page.
    ASSERT_TRUE(click_element(view, ".browser-tools button.capture"));
    ASSERT_TRUE(panel_shows(view, shown, [](const base::Json& p) { return p["menu"] == true; })) << shown.dump();
    EXPECT_TRUE(spin_until([&] { return tab.bounds().x < 0; })) << "the tab stayed under the menu";
    ASSERT_TRUE(click_element(view, ".browser-menu [role=menuitem]:nth-child(2)"));
    ASSERT_TRUE(panel_shows(view, shown, [](const base::Json& p) { return p["region"] == true; })) << shown.dump();
    EXPECT_TRUE(spin_until([&] {
      auto still = eval(view, "(() => { const i = document.querySelector('.browser-region img');"
                              " return !!i && i.complete && i.naturalWidth > 0; })()");
      return still && *still == true;
    }));
    keep_screenshot(gui, "browser-region.png");
    const PixelRect area = page_area(shown);
    // Clear of the link's box at the page's top left corner.
    const int left = area.x + kLinkWidth + 20, top = area.y + kLinkHeight + 20;
    drag(view, {left, top}, {left + 160, top + 90});

    const fs::path folder = fs::path(std::getenv("HOME")) / "captures";
    fs::create_directories(folder);
    GtkWidget* chooser = nullptr;
    ASSERT_TRUE(spin_until([&] { return (chooser = shown_file_chooser()) != nullptr; })) << "no save dialog showed";
    ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str()));
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), "region.png");
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(panel_shows(view, shown, [&](const base::Json& p) {
      return std::find(p["notes"].begin(), p["notes"].end(), "Saved as region.png in " + folder.string() + ".") !=
             p["notes"].end();
    })) << shown.dump();
    int width = 0, height = 0;
    EXPECT_TRUE(png_all_of_colour(folder / "region.png", kPageRed, kPageGreen, kPageBlue, width, height));
    EXPECT_EQ(width, 160);
    EXPECT_EQ(height, 90);
    // The tab is back in its place, and its page on screen.
    EXPECT_FALSE(shown["region"].get<bool>());
    expect_page_seen_in_its_area(gui, view, tab);

    // Closing the panel takes the keyboard back from the parked tab.
    ASSERT_TRUE(click_element(view, ".browser-tabs button:last-child"));
    EXPECT_TRUE(spin_until([&] { return gtk_widget_is_focus(GTK_WIDGET(view.view())); }));
  });
}

// A site that takes the request and never answers: after a while the panel says so, for a link
// clicked in the shown page, whose page stays on screen meanwhile, and for an address typed in a
// new tab, which has no page to show.
TEST(BrowserPanelInTheShell, ASiteThatDoesNotAnswerIsSaidToBeWaitedForWhetherLinkedOrTyped) {
  base::ScopedTimeLimit wait(browser_webview::kSiteAnswerWait, std::chrono::seconds(1));
  with_site_in_browser_panel([](GuiContext& gui, const FixtureSite& site, host::gtk::GtkHostWebview& view,
                                host::gtk::GtkHostWebview& tab) {
    expect_page_seen_in_its_area(gui, view, tab);
    const std::string silent = site.url(kSilentPath);
    const std::string said = site.host() +
                             " has not answered in 1 second. The site may be down or too busy. The tab keeps "
                             "waiting; close it to stop.";
    auto says_it = [&](const base::Json& p) {
      return std::find(p["notes"].begin(), p["notes"].end(), base::Json(said)) != p["notes"].end();
    };

    ASSERT_TRUE(eval(tab, "(() => { document.querySelector('#file').href = " + base::Json(silent).dump() +
                              "; return true; })()"));
    ASSERT_TRUE(click_element(tab, "#file"));
    base::Json shown;
    EXPECT_TRUE(panel_shows(view, shown, says_it)) << shown.dump();
    EXPECT_EQ(shown["address"], site.url("/")) << "the page shown is still the tab's";
    EXPECT_TRUE(tab.is_visible());
    auto title = eval(tab, "document.title");
    EXPECT_TRUE(title && *title == "Fixture page");
    keep_screenshot(gui, "unanswered-link.png");

    // Typed in a new tab: the site is still held by the link's request and takes no other.
    ASSERT_TRUE(click_element(view, ".browser-tabs button.new-tab"));
    ASSERT_TRUE(panel_shows(view, shown, [](const base::Json& p) { return p["tabs"].size() == 2; })) << shown.dump();
    type_address(view, silent);
    ASSERT_TRUE(panel_shows(view, shown, [&](const base::Json& p) {
      if (p["question"].is_string()) click_element(view, ".browser-notice.question button.primary");
      return says_it(p);
    })) << shown.dump();
    EXPECT_EQ(shown["address"], silent);
    EXPECT_EQ(shown["activeTab"].get<std::string>().find("Fixture page"), std::string::npos) << shown.dump();
    keep_screenshot(gui, "unanswered-typed.png");
    site.release();
  });
}

// A tab opened on a file never gets a page, and neither does one whose address answers with no
// content: each stops loading and says so where its page would be, with none of the page's tools,
// and neither its address nor its title turns into the blank page's. The file comes from the
// page's link in a new window, from the page's window.open and from a typed address. Last, a tab
// closed while its first view is made leaves no view behind.
TEST(BrowserPanelInTheShell, ATabOpenedOnAFileOrAnEmptyAnswerStopsLoadingAndSaysSo) {
  with_site_in_browser_panel([](GuiContext& gui, const FixtureSite& site, host::gtk::GtkHostWebview& view,
                                host::gtk::GtkHostWebview& tab) {
    // Allows the local page the panel asks about, then waits until the new tab ends without a page.
    auto ends_pageless = [&](const std::string& address, const std::string& sentence, std::size_t tabs) {
      base::Json shown;
      EXPECT_TRUE(panel_shows(view, shown, [&](const base::Json& p) {
        return p["question"].is_string() && p["tabs"].size() == tabs;
      })) << shown.dump();
      EXPECT_TRUE(click_until(view, ".browser-notice.question button.primary",
                              [&] { return gone(view, ".browser-notice.question"); }));
      EXPECT_TRUE(panel_shows(view, shown, [&](const base::Json& p) { return p["pageless"] == sentence; }))
          << address << ": " << shown.dump();
      EXPECT_EQ(shown["activeTab"], site.host()) << "no spinner, and not the blank page's title";
      EXPECT_EQ(shown["address"], address);
      EXPECT_EQ(shown["pageTools"], base::Json(std::vector<bool>(9, true))) << address;
      // The sentence is what a person sees: no tab's blank view lies over it.
      EXPECT_TRUE(spin_until([&] {
        const auto labels = tab_views(gui);
        return std::none_of(labels.begin(), labels.end(),
                            [&](const std::string& label) { return gui.backend.webview(label)->is_visible(); });
      })) << address << ": a tab's view is still shown";
      keep_screenshot(gui, "pageless-" + std::to_string(tabs) + ".png");
    };
    const std::string file = site.url(kFilePath) + kFileQuery;
    const std::string offered = file + " is a file to download (report.bin), not a page: see Downloads.";

    // The page's link, made to open a new window, then made to call window.open.
    ASSERT_TRUE(eval(tab, "(() => { document.querySelector('#file').target = '_blank'; return true; })()"));
    ASSERT_TRUE(click_element(tab, "#file"));
    ends_pageless(file, offered, 2);
    ASSERT_TRUE(click_element(view, ".browser-tab:first-child [role=tab]"));
    ASSERT_TRUE(eval(tab, "(() => { const a = document.querySelector('#file'); a.removeAttribute('target');"
                          " a.onclick = (e) => { e.preventDefault(); window.open(a.href); }; return true; })()"));
    expect_page_seen_in_its_area(gui, view, tab);
    ASSERT_TRUE(click_element(tab, "#file"));
    ends_pageless(file, offered, 3);

    // Typed into a new tab: the file, and an address that answers with no content.
    for (const auto& [address, sentence, tabs] :
         {std::tuple{file, offered, std::size_t{4}},
          std::tuple{site.url(kEmptyPath), site.url(kEmptyPath) + " sent no page to show. Type another address above.",
                     std::size_t{5}}}) {
      ASSERT_TRUE(click_element(view, ".browser-tabs button.new-tab"));
      base::Json shown;
      ASSERT_TRUE(panel_shows(view, shown, [&](const base::Json& p) { return p["tabs"].size() == tabs; })) << shown.dump();
      type_address(view, address);
      ends_pageless(address, sentence, tabs);
    }
    // Every one of the files waits for the user's answer.
    base::Json shown;
    EXPECT_TRUE(panel_shows(view, shown, [](const base::Json& p) { return p["prompts"].size() == 3; })) << shown.dump();

    // A tab closed as soon as it starts loading, while the shell still makes its view: no view of
    // it stays behind, hidden and running its page.
    auto before = tab_views(gui);
    std::sort(before.begin(), before.end());
    ASSERT_TRUE(click_element(view, ".browser-tabs button.new-tab"));
    ASSERT_TRUE(panel_shows(view, shown, [](const base::Json& p) { return p["tabs"].size() == 6; })) << shown.dump();
    type_address(view, site.url("/"));
    ASSERT_TRUE(panel_shows(view, shown, [](const base::Json& p) { return p["question"].is_string(); })) << shown.dump();
    ASSERT_TRUE(eval(view, R"JS((() => {
      const row = document.querySelector('.browser-tabs');
      new MutationObserver((changes, watcher) => {
        const active = row.querySelector('.browser-tab[data-active]');
        if (!active || !active.querySelector('[role=tab]').textContent.startsWith('⟳')) return;
        watcher.disconnect();
        active.querySelector('button.close').click();
      }).observe(row, {childList: true, subtree: true, characterData: true});
      document.querySelector('.browser-notice.question button.primary').click();
      return true;
    })())JS"));
    ASSERT_TRUE(panel_shows(view, shown, [](const base::Json& p) { return p["tabs"].size() == 5; })) << shown.dump();
    EXPECT_TRUE(spin_until([&] {
      auto now = tab_views(gui);
      std::sort(now.begin(), now.end());
      return now == before;
    })) << tab_views(gui).size() << " tab views, where " << before.size() << " were before";
  });
}

}  // namespace
}  // namespace rorer_edazuri::guitest
