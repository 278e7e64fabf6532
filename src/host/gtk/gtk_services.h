#pragma once
// The desktop services of the GTK back end: native message boxes and file pickers, the clipboard
// (text, pictures, and files copied in a file manager), notifications over the desktop's
// notification service, and handing URLs and files to the system.
//
// Dialogs and clipboard reads are asked from worker threads (never the main thread, which they
// would block): each one runs on the main thread and the caller waits for the answer.

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/time_limit.h"
#include "host/services.h"

namespace rorer_edazuri::host::gtk {

class MainThread;

inline base::TimeLimit kClipboardWaitLimit{"clipboard read", std::chrono::seconds(5)};
inline base::TimeLimit kNotificationCallLimit{"notification call", std::chrono::seconds(5)};

// The window a dialog belongs to (asked on the main thread): the main window while it shows, else
// none. A dialog with a parent stays above it, is centred on it and closes with it.
using DialogParent = std::function<GtkWindow*()>;

// A file dialog that names no folder starts in dialog_start_folder (plugin_dialog.h), never in
// the working directory or on the empty recent files the toolkit would take.
class GtkDialogs final : public DialogService {
 public:
  GtkDialogs(MainThread& main, DialogParent parent) : main_(main), parent_(std::move(parent)) {}
  bool message(const MessageDialog& dialog) override;
  PickOutcome pick(const FileDialog& dialog) override;
  // Main thread, without waiting: shows the chooser `dialog` asks for, as pick does; `prepare`
  // adds what only the toolkit's own types carry (a page's type filter, the files it chose
  // before). `done` gets the answer once, a Cancel when the application is leaving.
  void show_chooser(const FileDialog& dialog, std::function<void(GtkFileChooser*)> prepare,
                    std::function<void(PickOutcome)> done);
  // Also answers the toolkit's own modal dialogs (the print dialog, a chooser's question before
  // it replaces a file) with Cancel, which ends the loop each of them runs.
  void close_all() override;
  bool closed() const override { return closed_.load(); }

  // Main thread. The open dialogs, each with what answers it as cancelled and takes it away.
  std::uint64_t track(std::function<void()> dismiss);
  void forget(std::uint64_t id);

 private:
  void dismiss_all();

  MainThread& main_;
  DialogParent parent_;
  std::atomic<bool> closed_{false};
  std::map<std::uint64_t, std::function<void()>> open_;  // main thread only
  std::uint64_t next_id_ = 0;
};

// Shrinks a window that does not fit the work area of its parent's monitor (or of the primary
// monitor) to 90 % of it, and centres it there. A file chooser asks for about 1100x820 pixels
// whatever the screen, which leaves its buttons below the edge of a small screen.
void fit_to_work_area(GtkWindow* window, GtkWindow* parent);

class DesktopClipboard final : public ClipboardService {
 public:
  explicit DesktopClipboard(MainThread& main) : main_(main) {}
  base::Status write_text(const std::string& text) override;
  base::Result<std::optional<std::string>> read_text() override;
  base::Result<std::optional<std::string>> read_png() override;
  base::Result<std::vector<std::filesystem::path>> read_files() override;
  // Puts a file list on the clipboard as a file manager does (text/uri-list).
  base::Status write_files(const std::vector<std::filesystem::path>& files);
  // A file list as URIs, as another program (or another machine's files) would put it there.
  base::Status write_uris(std::vector<std::string> uris);

 private:
  MainThread& main_;
};

class DbusNotifications final : public NotificationService {
 public:
  explicit DbusNotifications(std::string app_name) : app_name_(std::move(app_name)) {}
  base::Status notify(const std::string& title, const std::string& body) override;

 private:
  std::string app_name_;
};

class DesktopOpener final : public SystemOpener {
 public:
  base::Status open_url(const std::string& url) override;
  base::Status open_path(const std::filesystem::path& path, const std::optional<std::string>& with) override;
  base::Status reveal(const std::filesystem::path& path) override;
};

}  // namespace rorer_edazuri::host::gtk
