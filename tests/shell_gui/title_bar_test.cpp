// The main window as a person handles it under a window manager: the real shell, its window without
// the desktop's frame, and the front end's own title bar used with the pointer through the X
// server (xdotool): dragged by its bar, maximised by a double-click and restored by its button,
// resized from a corner, minimised, and closed; beside an XEmbed tray, a minimised window is opened
// by a left click on the shell's icon there or from the menu a right click opens. What the window
// did is read back from the X server (geometry, _NET_WM_STATE, WM_STATE), and the bar's colours
// from the screen, light and dark as the GTK theme says. And a quit while a dialog is open: the
// process ends, leaving nothing.

#include <gtest/gtest.h>

#include "shell_gui/desktop_session.h"
#include "shell_gui/x_windows.h"
#include "support/process_helpers.h"
#include "support/temp_home.h"

// After the project's headers: Xlib defines Status as a macro.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace rorer_edazuri::shellgui {
namespace {

using testkit::eventually;

// What the front end's style gives the bar: its height and its background, light and dark.
constexpr int kBarHeight = 36;
struct Rgb {
  int r, g, b;
};
constexpr Rgb kLightBar{235, 235, 235};
constexpr Rgb kDarkBar{48, 48, 48};
// The buttons' centres from the window's right edge: close, maximise or restore, minimise.
constexpr int kCloseFromRight = 18;
constexpr int kMaximiseFromRight = 48;
constexpr int kMinimiseFromRight = 78;

std::vector<std::string> net_wm_state(unsigned long window) {
  std::vector<std::string> names;
  auto d = open_display();
  if (!d) return names;
  for (unsigned long atom : long_property(d.get(), window, "_NET_WM_STATE", XA_ATOM)) {
    if (char* name = XGetAtomName(d.get(), atom)) {
      names.emplace_back(name);
      XFree(name);
    }
  }
  return names;
}

bool maximised(unsigned long window) {
  auto state = net_wm_state(window);
  auto has = [&](const char* name) { return std::find(state.begin(), state.end(), name) != state.end(); };
  return has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ");
}

// ICCCM's WM_STATE: 1 normal, 3 iconic (minimised).
long wm_state(unsigned long window) {
  auto d = open_display();
  if (!d) return -1;
  Atom type = XInternAtom(d.get(), "WM_STATE", True);
  auto values = type == None ? std::vector<unsigned long>{} : long_property(d.get(), window, "WM_STATE", type);
  return values.empty() ? -1 : long(values[0]);
}

Rgb pixel_at(int x, int y) {
  auto d = open_display();
  if (!d) return {-1, -1, -1};
  XImage* image = XGetImage(d.get(), DefaultRootWindow(d.get()), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return {-1, -1, -1};
  unsigned long value = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return {int((value >> 16) & 0xff), int((value >> 8) & 0xff), int(value & 0xff)};
}

// What the screen shows in a rectangle, condensed: two equal digests are the same picture.
std::size_t picture_digest(int x, int y, int width, int height) {
  auto d = open_display();
  if (!d) return 0;
  XImage* image = XGetImage(d.get(), DefaultRootWindow(d.get()), x, y, width, height, AllPlanes, ZPixmap);
  if (!image) return 0;
  std::string pixels;
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) pixels += std::to_string(XGetPixel(image, column, row)) + ',';
  }
  XDestroyImage(image);
  return std::hash<std::string>{}(pixels);
}

bool same_colour(Rgb a, Rgb b) { return std::abs(a.r - b.r) <= 3 && std::abs(a.g - b.g) <= 3 && std::abs(a.b - b.b) <= 3; }

bool move_to(int x, int y) { return xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)}); }
bool press() { return xdotool({"mousedown", "1"}); }
bool release() { return xdotool({"mouseup", "1"}); }
bool click_at(int x, int y) { return move_to(x, y) && xdotool({"click", "1"}); }

// Processes still in the group the shell was started in (WebKit's helpers are there with it).
std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> members;
  DIR* proc = ::opendir("/proc");
  if (!proc) return members;
  while (dirent* entry = ::readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid > 0 && ::getpgid(pid) == group) members.push_back(pid);
  }
  ::closedir(proc);
  return members;
}

// Whether a menu of the process is on the screen (a popped-up menu is a window the manager does
// not manage, so it is looked for among all the screen's windows).
bool shows_popup_menu(pid_t pid) {
  auto d = open_display();
  if (!d) return false;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d.get(), DefaultRootWindow(d.get()), &root, &parent, &children, &count)) return false;
  const Atom popup_menu = XInternAtom(d.get(), "_NET_WM_WINDOW_TYPE_POPUP_MENU", True);
  bool shown = false;
  for (unsigned int i = 0; i < count && !shown; ++i) {
    auto owner = long_property(d.get(), children[i], "_NET_WM_PID", XA_CARDINAL);
    if (owner.size() != 1 || static_cast<pid_t>(owner[0]) != pid) continue;
    auto types = long_property(d.get(), children[i], "_NET_WM_WINDOW_TYPE", XA_ATOM);
    shown = popup_menu != None && std::find(types.begin(), types.end(), popup_menu) != types.end() &&
            geometry(children[i]).viewable;
  }
  if (children) XFree(children);
  return shown;
}

// The toolkit's complaints about how it is used among what the shell printed: a critical GLib
// prints itself ("Gdk-CRITICAL **: …"), or one the shell's log shows as its own warning
// ("Gdk: …: assertion '…' failed").
std::string toolkit_complaints(const std::string& output) {
  std::istringstream lines(output);
  std::string found;
  for (std::string line; std::getline(lines, line);) {
    const bool failed_assertion = line.find(" assertion '") != std::string::npos && line.ends_with("' failed");
    if (failed_assertion || line.find("-CRITICAL **") != std::string::npos) found += line + "\n";
  }
  return found;
}

// A window of the process titled `title` (a dialog), once the manager lists it.
unsigned long titled_window(pid_t pid, const std::string& title) {
  auto d = open_display();
  if (!d) return 0;
  for (unsigned long window : long_property(d.get(), DefaultRootWindow(d.get()), "_NET_CLIENT_LIST", XA_WINDOW)) {
    auto owner = long_property(d.get(), window, "_NET_WM_PID", XA_CARDINAL);
    if (owner.size() != 1 || static_cast<pid_t>(owner[0]) != pid) continue;
    char* name = nullptr;
    bool match = XFetchName(d.get(), window, &name) && name && title == name;
    if (name) XFree(name);
    if (match) return window;
  }
  return 0;
}

class TitleBarTest : public testing::Test {
 protected:
  void SetUp() override {
#ifndef BRIX_REAL_FRONTEND
    GTEST_SKIP() << "frontend/dist is not built: the embedded test bundle draws no title bar";
#endif
    ASSERT_TRUE(session_.ready()) << "no private X server or session bus could be started";
    ASSERT_TRUE(manager_.ready()) << "the window manager did not start";
    std::filesystem::create_directories(home_.home() / "run");
    std::filesystem::permissions(home_.home() / "run", std::filesystem::perms::owner_all);
  }

  // Starts the shell and waits for its window, shown and drawn with its title bar of `colour`.
  void start(Rgb colour) {
    shell_ = std::make_unique<ShellProcess>(std::vector<std::string>{}, home_.home() / "shell.out");
    ASSERT_TRUE(eventually(
        [&] {
          window_ = client_window(shell_->pid());
          auto g = geometry(window_);
          return (window_ != 0 && g.viewable && same_colour(pixel_at(g.x + 20, g.y + kBarHeight / 2), colour)) ||
                 !shell_->running();
        },
        kDeadline))
        << "no window with the title bar showed; the bar's pixel is "
        << [&] {
             auto g = geometry(window_);
             auto p = pixel_at(g.x + 20, g.y + kBarHeight / 2);
             return std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b);
           }()
        << "\n"
        << shell_->output();
    ASSERT_TRUE(shell_->running()) << shell_->output();
  }

  // A press at `from`, then the pointer pulled one pixel at a time along the diagonal towards
  // `to` until the window answers (`answered`): the desktop has taken the drag over by then, from
  // one of the points passed. Then on to `to` and released. Answers how many pixels it pulled.
  int drag(int from_x, int from_y, int to_x, int to_y, const std::function<bool()>& answered) {
    const int step_x = to_x < from_x ? -1 : 1, step_y = to_y < from_y ? -1 : 1;
    int pulled = 0;
    EXPECT_TRUE(move_to(from_x, from_y) && press());
    EXPECT_TRUE(eventually(
        [&] {
          ++pulled;
          return !move_to(from_x + step_x * pulled, from_y + step_y * pulled) || answered();
        },
        kDeadline))
        << "the window never followed the pointer";
    EXPECT_TRUE(move_to(to_x, to_y));
    EXPECT_TRUE(release());
    return pulled;
  }

  // Drags the shown window by its bar, maximises it with a double-click, restores, resizes,
  // minimises and closes it with the bar's buttons, checking each against the X server; with
  // `tray`, the shell's icon is in it meanwhile.
  void handle_the_window_by_its_bar(const XEmbedTray* tray);

  // Whether `change` is the pointer's travel from one of the points a drag passed to its end.
  static bool follows_pointer(int change_x, int change_y, int travel_x, int travel_y, int pulled) {
    const int step_x = travel_x < 0 ? -1 : 1, step_y = travel_y < 0 ? -1 : 1;
    for (int k = 0; k <= pulled; ++k) {
      if (change_x == travel_x - step_x * k && change_y == travel_y - step_y * k) return true;
    }
    return false;
  }

  testkit::TempHome home_;
  DesktopSession session_;
  WindowManager manager_;
  std::unique_ptr<ShellProcess> shell_;
  unsigned long window_ = 0;
};

// From its start to its end, the window's handling never draws a complaint from the toolkit; on
// a desktop whose panel holds an XEmbed tray, the shell's tray icon is embedded there too.
TEST_F(TitleBarTest, TheBarMovesMaximisesRestoresResizesMinimisesAndClosesTheWindow) {
  for (bool beside_tray : {false, true}) {
    SCOPED_TRACE(beside_tray ? "beside an XEmbed tray" : "without a tray");
    std::optional<XEmbedTray> tray;
    if (beside_tray) {
      ASSERT_TRUE(tray.emplace().ready()) << "the tray did not start";
    }
    ASSERT_NO_FATAL_FAILURE(handle_the_window_by_its_bar(tray ? &*tray : nullptr));
    EXPECT_EQ(toolkit_complaints(shell_->output()), "");
  }
}

void TitleBarTest::handle_the_window_by_its_bar(const XEmbedTray* tray) {
  start(kLightBar);
  if (tray) {
    ASSERT_TRUE(eventually([&] { return tray->icon_of(shell_->pid()) != 0; }, kDeadline))
        << "the shell's icon never went into the tray";
  }
  const Geometry first = geometry(window_);
  EXPECT_EQ(first.width, 760);
  EXPECT_FALSE(maximised(window_));

  // Dragged by its bar: once the pointer has moved a few pixels the bar hands the window to the
  // desktop, and from there the window follows the pointer.
  const int grab_x = first.x + 100, grab_y = first.y + kBarHeight / 2;
  // Up and to the left, so the corner has room on the screen for the resize below.
  const int to_x = grab_x - 140, to_y = grab_y - 90;
  int pulled = drag(grab_x, grab_y, to_x, to_y, [&] {
    auto g = geometry(window_);
    return g.x != first.x || g.y != first.y;
  });
  Geometry moved;
  EXPECT_TRUE(eventually(
      [&] {
        moved = geometry(window_);
        return follows_pointer(moved.x - first.x, moved.y - first.y, to_x - grab_x, to_y - grab_y, pulled);
      },
      kDeadline))
      << "the window is at " << moved.x << "," << moved.y << ", it was at " << first.x << "," << first.y
      << "; the pointer went from " << grab_x << "," << grab_y << " to " << to_x << "," << to_y;
  EXPECT_EQ(moved.width, first.width);

  // A double-click on the bar maximises: the whole screen (the manager keeps no panels).
  ASSERT_TRUE(move_to(moved.x + 100, moved.y + kBarHeight / 2));
  ASSERT_TRUE(xdotool({"click", "--repeat", "2", "--delay", "80", "1"}));
  Geometry full;
  EXPECT_TRUE(eventually(
      [&] {
        full = geometry(window_);
        return maximised(window_) && full.width == 1280 && full.height == 800;
      },
      kDeadline))
      << "not maximised: " << full.width << "x" << full.height;

  // Restore, the middle button: back to the size and place it had.
  ASSERT_TRUE(click_at(full.x + full.width - kMaximiseFromRight, full.y + kBarHeight / 2));
  Geometry restored;
  EXPECT_TRUE(eventually(
      [&] {
        restored = geometry(window_);
        return !maximised(window_) && restored.width == moved.width && restored.height == moved.height;
      },
      kDeadline))
      << "not restored: " << restored.width << "x" << restored.height;

  // Resized from its bottom-right corner: the desktop takes over on the press.
  const int corner_x = restored.x + restored.width - 2, corner_y = restored.y + restored.height - 2;
  pulled = drag(corner_x, corner_y, corner_x + 100, corner_y + 60, [&] {
    auto g = geometry(window_);
    return g.width != restored.width || g.height != restored.height;
  });
  Geometry larger;
  EXPECT_TRUE(eventually(
      [&] {
        larger = geometry(window_);
        return follows_pointer(larger.width - restored.width, larger.height - restored.height, 100, 60, pulled);
      },
      kDeadline))
      << "the window is " << larger.width << "x" << larger.height << ", it was " << restored.width << "x"
      << restored.height;

  // Minimised by its first button, and brought back as a task bar would. Beside a tray, by the
  // shell's icon there: a left click opens the window, and a right click opens the tray's menu,
  // whose first item, Open, opens it too.
  const auto minimise = [&] {
    Geometry now = geometry(window_);
    ASSERT_TRUE(click_at(now.x + now.width - kMinimiseFromRight, now.y + kBarHeight / 2));
    ASSERT_TRUE(eventually([&] { return wm_state(window_) == IconicState && !geometry(window_).viewable; }, kDeadline))
        << "not minimised: WM_STATE " << wm_state(window_);
  };
  const auto shown_again = [&] {
    return eventually([&] { return wm_state(window_) == NormalState && geometry(window_).viewable; }, kDeadline);
  };
  ASSERT_NO_FATAL_FAILURE(minimise());
  if (!tray) {
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", std::to_string(window_)}));
    ASSERT_TRUE(shown_again());
  } else {
    const Geometry icon = geometry(tray->icon_of(shell_->pid()));
    const int icon_x = icon.x + icon.width / 2, icon_y = icon.y + icon.height / 2;
    ASSERT_TRUE(move_to(icon_x, icon_y) && xdotool({"click", "1"}));
    EXPECT_TRUE(shown_again()) << "a left click on the tray icon did not open the window";
    EXPECT_FALSE(shows_popup_menu(shell_->pid())) << "a left click opened the menu";

    ASSERT_NO_FATAL_FAILURE(minimise());
    ASSERT_TRUE(move_to(icon_x, icon_y) && xdotool({"click", "3"}));
    ASSERT_TRUE(eventually([&] { return shows_popup_menu(shell_->pid()); }, kDeadline))
        << "a right click on the tray icon opened no menu";
    EXPECT_EQ(wm_state(window_), IconicState) << "a right click opened the window";
    ASSERT_TRUE(xdotool({"key", "Down", "Return"}));
    EXPECT_TRUE(shown_again()) << "Open in the tray icon's menu did not open the window";
    EXPECT_TRUE(eventually([&] { return !shows_popup_menu(shell_->pid()); }, kDeadline)) << "the menu stayed open";
  }

  // Closed by its last button: close-to-tray is off, so the shell quits, leaving nothing behind.
  Geometry shown = geometry(window_);
  ASSERT_TRUE(click_at(shown.x + shown.width - kCloseFromRight, shown.y + kBarHeight / 2));
  EXPECT_EQ(shell_->wait_exit(), 0) << shell_->output();
  EXPECT_TRUE(eventually([&] { return group_members(shell_->pid()).empty(); }, kDeadline))
      << group_members(shell_->pid()).size() << " processes of the shell are left";
}

// A screen taller than the window scrolls below the bar: no scroll bar runs beside the bar to take
// the clicks on its buttons, and a click on the centre of each button does what it says.
TEST_F(TitleBarTest, EachButtonAnswersAtItsCentreWhileTheScreenIsTallerThanTheWindow) {
  start(kLightBar);
  // The set-up screen needs more height than this.
  constexpr int kShortHeight = 240;
  ASSERT_TRUE(xdotool({"windowsize", std::to_string(window_), "760", std::to_string(kShortHeight)}));
  Geometry shortened;
  ASSERT_TRUE(eventually(
      [&] {
        shortened = geometry(window_);
        return shortened.height == kShortHeight;
      },
      kDeadline))
      << "the window stayed " << shortened.width << "x" << shortened.height;

  // The screen is taller than the window: the wheel over it scrolls it, and the bar stays where it
  // is.
  const int content_top = shortened.y + kBarHeight + 4, content_height = kShortHeight - kBarHeight - 8;
  auto content = [&] { return picture_digest(shortened.x + 8, content_top, shortened.width - 40, content_height); };
  ASSERT_TRUE(move_to(shortened.x + 4 * kBarHeight, content_top + content_height / 2));
  // Drawn and settled under the pointer: the same picture twice, half a second apart.
  std::size_t top = 0;
  ASSERT_TRUE(eventually(
      [&] {
        std::size_t now = content();
        bool settled = now == top;
        top = now;
        if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return settled;
      },
      kDeadline));
  EXPECT_TRUE(eventually([&] { return !xdotool({"click", "5"}) || content() != top; }, kDeadline))
      << "the screen did not scroll: it is not taller than the window";
  EXPECT_TRUE(same_colour(pixel_at(shortened.x + 20, shortened.y + kBarHeight / 2), kLightBar));

  auto bar_button = [&](int from_right) {
    Geometry now = geometry(window_);
    return click_at(now.x + now.width - from_right, now.y + kBarHeight / 2);
  };
  ASSERT_TRUE(bar_button(kMinimiseFromRight));
  EXPECT_TRUE(eventually([&] { return wm_state(window_) == IconicState; }, kDeadline))
      << "not minimised: WM_STATE " << wm_state(window_);
  ASSERT_TRUE(xdotool({"windowactivate", "--sync", std::to_string(window_)}));
  ASSERT_TRUE(eventually([&] { return wm_state(window_) == NormalState && geometry(window_).viewable; }, kDeadline));

  ASSERT_TRUE(bar_button(kMaximiseFromRight));
  EXPECT_TRUE(eventually([&] { return maximised(window_) && geometry(window_).height == 800; }, kDeadline))
      << "not maximised";
  ASSERT_TRUE(bar_button(kMaximiseFromRight));
  EXPECT_TRUE(eventually([&] { return !maximised(window_) && geometry(window_).height == kShortHeight; }, kDeadline))
      << "not restored: " << geometry(window_).height << " pixels high";

  ASSERT_TRUE(bar_button(kCloseFromRight));
  EXPECT_EQ(shell_->wait_exit(), 0) << "the close button's centre did not close the window\n" << shell_->output();
}

TEST_F(TitleBarTest, TheBarIsDarkWhenTheGtkThemeIsDark) {
  // The user's GTK settings ask for the dark variant, as a desktop's appearance switch writes it.
  testkit::write_file(home_.config_dir() / "gtk-3.0" / "settings.ini",
                      "[Settings]\ngtk-application-prefer-dark-theme=1\n");
  start(kDarkBar);
  shell_->signal(SIGINT);
  EXPECT_EQ(shell_->wait_exit(), 0) << shell_->output();
}

// Quitting while the studio folder chooser is open, by the tray's Quit and by Ctrl+C: the chooser
// is answered as cancelled, the shell ends with 0 and nothing of it is left running. The chooser
// is opened with the keyboard: Shift+Tab from the page's start goes back through the title bar's
// three buttons to the set-up screen's last one, Change….
TEST_F(TitleBarTest, QuitWithTheStudioFolderChooserOpenEndsAndLeavesNothing) {
  for (bool by_tray : {true, false}) {
    SCOPED_TRACE(by_tray ? "the tray's Quit" : "Ctrl+C");
    start(kLightBar);
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", std::to_string(window_)}));
    ASSERT_TRUE(xdotool({"key", "--delay", "150", "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab", "Return"}));
    ASSERT_TRUE(eventually([&] { return titled_window(shell_->pid(), "Choose where to install BRIX Bot") != 0; },
                           kDeadline))
        << "the folder chooser never showed\n" << shell_->output();
    if (by_tray) {
      std::vector<TrayItem> items;
      ASSERT_TRUE(eventually([&] {
        items = tray_menu(session_.bus_address(), shell_->pid());
        return std::any_of(items.begin(), items.end(), [](const TrayItem& i) { return i.label == "Quit"; });
      }, kDeadline));
      auto quit = std::find_if(items.begin(), items.end(), [](const TrayItem& i) { return i.label == "Quit"; });
      ASSERT_TRUE(click_tray_item(session_.bus_address(), shell_->pid(), quit->id));
    } else {
      shell_->signal(SIGINT);
    }
    EXPECT_EQ(shell_->wait_exit(), 0) << shell_->output();
    EXPECT_TRUE(eventually([&] { return group_members(shell_->pid()).empty(); }, kDeadline))
        << group_members(shell_->pid()).size() << " processes of the shell are left";
  }
}

}  // namespace
}  // namespace rorer_edazuri::shellgui
