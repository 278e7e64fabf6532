#pragma once
// What the shell's process-level GUI tests drive: the real brix-bot executable on an X display
// with a session bus of its own, found from outside the way a desktop finds it (its X windows by
// their _NET_WM_PID, its tray menu over the session bus as a tray host reads it).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/backend/desktop_backend_owner.h"
#include "support/temp_home.h"

namespace rorer_edazuri::shellgui {

// Generous: a 2-core CI machine starts WebKit's processes in seconds.
inline constexpr std::chrono::seconds kDeadline{60};

// A private X display (Xvfb) and a private session bus for the shell's
// tray and notifications; both environment variables are set for the children of this process.
class DesktopSession {
 public:
  DesktopSession();
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Whether the display accepts clients and the bus is up.
  bool ready() const { return ready_ && !bus_address_.empty(); }
  const std::string& bus_address() const { return bus_address_; }

 private:
  testkit::ScopedEnv env_;
  testkit::TempDir config_dir_;
  pid_t xvfb_ = -1;
  pid_t bus_ = -1;
  std::string bus_address_;
  bool ready_ = false;
};

// The session of the tests that run the shell inside their own process. GTK opens its X display
// once per process and keeps it, so they all draw on this one, which lasts as long as the process:
// a session of each test's own would be gone under the next one when the binary runs whole.
DesktopSession& in_process_session();

// A window manager (Openbox) on the session's display, for tests of what the desktop does on a
// window's requests: moving and resizing it from a pointer drag, maximising, minimising.
class WindowManager {
 public:
  WindowManager();
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // Whether it manages the screen (it has announced itself on the root window).
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// An XEmbed system tray (trayer) on the session's display, such as older desktops' panels hold:
// with no StatusNotifier host on the bus, the shell's tray icon embeds itself there.
class XEmbedTray {
 public:
  XEmbedTray();
  ~XEmbedTray();
  XEmbedTray(const XEmbedTray&) = delete;
  XEmbedTray& operator=(const XEmbedTray&) = delete;

  // Whether it holds the screen's system tray selection.
  bool ready() const { return ready_; }
  // The window of process `pid` embedded in it (its tray icon), or 0 while there is none.
  unsigned long icon_of(pid_t pid) const;

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// One run of the real shell, in a process group of its own (WebKit's helpers with it); killed
// with its group when the test ends while it still runs.
class ShellProcess {
 public:
  // The shell's executable with `args`; or, with `whole_command_line`, `args` as they stand
  // (program first), as a desktop runs an entry's command.
  ShellProcess(std::vector<std::string> args, std::filesystem::path output_file, bool whole_command_line = false);
  ~ShellProcess();
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code once the process ended by itself; nothing when it is still running after
  // `limit`, or ended by a signal (-signal number).
  std::optional<int> wait_exit(std::chrono::milliseconds limit = kDeadline);
  bool running();
  void signal(int number);
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::filesystem::path output_file_;
};

// The shell's top-level X window with its map state, or nothing when the process has none yet.
struct XWindow {
  unsigned long id = 0;
  bool viewable = false;
  int width = 0;
  int height = 0;
};
std::optional<XWindow> main_x_window(pid_t pid);

// The tray menu as a tray host sees it (com.canonical.dbusmenu of the process's tray item).
struct TrayItem {
  int id = 0;
  std::string label;
  bool visible = true;
};
std::vector<TrayItem> tray_menu(const std::string& bus_address, pid_t pid);
// Clicks an item as a tray host does when the user picks it.
bool click_tray_item(const std::string& bus_address, pid_t pid, int item_id);

// The tray item's picture as a tray host finds it (org.kde.StatusNotifierItem): the icon's name
// and the folder it is looked up in.
struct TrayIcon {
  std::string name;
  std::string theme_path;
};
std::optional<TrayIcon> tray_icon(const std::string& bus_address, pid_t pid);

// The pictures a window offers the desktop in _NET_WM_ICON, as straight RGBA rows.
struct WindowIconImage {
  int width = 0;
  int height = 0;
  std::string rgba;
};
std::vector<WindowIconImage> window_icons(unsigned long window);

// A temporary HOME whose studio folder holds an install of the stand-in.
class StandinHome : public testkit::TempHome {
 public:
  StandinHome();
};

// The backend's output the shell keeps in the session logs of the studio folder, all of it.
std::string backend_session_logs(const std::filesystem::path& studio);

// The ownership record of the backend the shell started, while there is one.
std::optional<desktop_backend_owner::DesktopBackendMetadata> recorded_backend();

}  // namespace rorer_edazuri::shellgui
