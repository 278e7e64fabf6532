#pragma once
// The desktop services a back end provides besides windows: native dialogs, the clipboard,
// notifications, handing URLs and files to the system, and the tray icon. The GTK back end shows
// and touches the real things; the headless one answers from a script and records each request.
//
// Dialog calls block until the user answers: call them from the blocking pool, never from the
// main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace rorer_edazuri::host {

// A picture as the desktop services take it: straight (not premultiplied) RGBA rows, top first.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgba;  // width * height * 4 bytes
  bool operator==(const RgbaImage&) const = default;
};

struct MessageDialog {
  enum class Level { info, warning, error };
  std::string title;
  std::string message;
  Level level = Level::info;
  // Button captions; with no cancel caption the dialog has one button.
  std::string ok_label = "OK";
  std::optional<std::string> cancel_label;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileDialog {
  enum class Kind { open_file, open_files, save_file, pick_folder };
  Kind kind = Kind::open_file;
  std::string title;
  std::optional<std::filesystem::path> start_dir;
  std::optional<std::string> file_name;  // save: the proposed name
  std::vector<FileFilter> filters;
};

// What became of a file dialog.
struct PickOutcome {
  enum class Kind {
    cancelled,  // the user closed it without choosing
    paths,      // local paths were chosen (at least one)
    non_local,  // a choice has no local path (a remote location of the file manager): `uri` names it
    closed,     // the dialog went away without an answer (its window or the loop ended first)
  };
  Kind kind = Kind::cancelled;
  std::vector<std::filesystem::path> paths;
  std::string uri;

  static PickOutcome cancelled_by_user() { return {}; }
  // No paths at all is a cancel.
  static PickOutcome chosen(std::vector<std::filesystem::path> paths) {
    PickOutcome outcome;
    if (!paths.empty()) outcome.kind = Kind::paths;
    outcome.paths = std::move(paths);
    return outcome;
  }
  static PickOutcome not_local(std::string uri) {
    PickOutcome outcome;
    outcome.kind = Kind::non_local;
    outcome.uri = std::move(uri);
    return outcome;
  }
  static PickOutcome unanswered() {
    PickOutcome outcome;
    outcome.kind = Kind::closed;
    return outcome;
  }
};

class DialogService {
 public:
  using FolderSource = std::function<std::optional<std::filesystem::path>()>;

  virtual ~DialogService() = default;
  // True when the user chose the ok button.
  virtual bool message(const MessageDialog& dialog) = 0;
  virtual PickOutcome pick(const FileDialog& dialog) = 0;
  // The application is leaving: every open dialog is answered as cancelled (a message box as its
  // cancel button) and taken away, and every later one is answered so at once, unshown. Its way
  // out must never wait on a person. Any thread; returns without waiting.
  virtual void close_all() {}
  // Whether close_all has run: an answer from then on is the exit's, not the user's.
  virtual bool closed() const { return false; }

  // The folder the application remembers for its saves; see dialog_start_folder (plugin_dialog.h).
  void set_remembered_folder(FolderSource source) {
    std::lock_guard<std::mutex> lock(remembered_mutex_);
    remembered_ = std::move(source);
  }
  std::optional<std::filesystem::path> remembered_folder() const {
    FolderSource source;
    {
      std::lock_guard<std::mutex> lock(remembered_mutex_);
      source = remembered_;
    }
    return source ? source() : std::nullopt;
  }

 private:
  mutable std::mutex remembered_mutex_;
  FolderSource remembered_;
};

class ClipboardService {
 public:
  virtual ~ClipboardService() = default;
  virtual base::Status write_text(const std::string& text) = 0;
  virtual base::Result<std::optional<std::string>> read_text() = 0;
  // The picture on the clipboard as PNG bytes, if there is one.
  virtual base::Result<std::optional<std::string>> read_png() = 0;
  // Files copied in a file manager (text/uri-list), as local paths.
  virtual base::Result<std::vector<std::filesystem::path>> read_files() = 0;
};

class NotificationService {
 public:
  virtual ~NotificationService() = default;
  virtual base::Status notify(const std::string& title, const std::string& body) = 0;
};

// Handing things to the system: the default browser or mail program, the default application for
// a file, the file manager with a file selected.
class SystemOpener {
 public:
  virtual ~SystemOpener() = default;
  virtual base::Status open_url(const std::string& url) = 0;
  virtual base::Status open_path(const std::filesystem::path& path, const std::optional<std::string>& with) = 0;
  virtual base::Status reveal(const std::filesystem::path& path) = 0;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayConfig {
  std::string tooltip;
  std::vector<TrayMenuItem> items;
  // Runs on the main thread with the id of the chosen menu item.
  std::function<void(const std::string& item_id)> on_menu;
  // Runs on the main thread when the icon itself is clicked.
  std::function<void()> on_click;
  // The picture in the panel; none: the desktop's generic one.
  std::optional<RgbaImage> icon;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual base::Status set_item_text(const std::string& id, const std::string& text) = 0;
  virtual base::Status set_item_enabled(const std::string& id, bool enabled) = 0;
  virtual base::Status set_tooltip(const std::string& tooltip) = 0;
  virtual base::Status set_visible(bool visible) = 0;

  // Later additions with a refusal by default, so a back end may take them up one by one.
  virtual base::Status set_icon(const std::optional<RgbaImage>&) { return base::err("This tray cannot change its icon here."); }
  virtual base::Status set_title(const std::optional<std::string>&) { return base::err("This tray cannot show a title here."); }
  virtual base::Status set_menu(std::vector<TrayMenuItem>) { return base::err("This tray cannot change its menu here."); }
};

}  // namespace rorer_edazuri::host
