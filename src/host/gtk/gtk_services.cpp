#include "host/gtk/gtk_services.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>

#include "base/panic.h"
#include "host/gtk/gtk_webview.h"
#include "host/gtk/main_thread.h"
#include "host/plugin_dialog.h"
#include "platform/descriptor_limit.h"

namespace rorer_edazuri::host::gtk {

namespace {

std::string take_error(GError* error, std::string_view fallback = "unknown error") {
  std::string message = error ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return message;
}

// Runs an asynchronous toolkit request that reports through `answer`, and waits for it: on the
// main thread by turning the loop, elsewhere by queueing it there. `limit` bounds the wait (zero:
// none, for dialogs that wait on the user). Nothing comes back on time-out, and when the request
// is dropped without answering (the loop ended, the dialog went away): then the last copy of
// `answer` goes, and with it the promise, which ends the wait.
template <class T>
std::optional<T> ask_main(MainThread& main, std::function<void(std::function<void(T)>)> start,
                          std::chrono::milliseconds limit) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  std::function<void(T)> answer = [promise = std::move(promise), done = std::make_shared<bool>(false)](T value) {
    if (*done) return;
    *done = true;
    promise->set_value(std::move(value));
  };
  auto take = [&future]() -> std::optional<T> {
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::nullopt;
    }
  };
  if (main.current()) {
    start(std::move(answer));
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (limit.count() > 0 && std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      g_main_context_iteration(nullptr, TRUE);
    }
    return take();
  }
  main.post([start, answer = std::move(answer)]() mutable { start(std::move(answer)); });
  if (limit.count() == 0) {
    future.wait();
  } else if (future.wait_for(limit) != std::future_status::ready) {
    return std::nullopt;
  }
  return take();
}

GtkMessageType message_type(MessageDialog::Level level) {
  switch (level) {
    case MessageDialog::Level::warning: return GTK_MESSAGE_WARNING;
    case MessageDialog::Level::error: return GTK_MESSAGE_ERROR;
    case MessageDialog::Level::info: break;
  }
  return GTK_MESSAGE_INFO;
}

GtkFileChooserAction chooser_action(FileDialog::Kind kind) {
  switch (kind) {
    case FileDialog::Kind::save_file: return GTK_FILE_CHOOSER_ACTION_SAVE;
    case FileDialog::Kind::pick_folder: return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case FileDialog::Kind::open_file:
    case FileDialog::Kind::open_files: break;
  }
  return GTK_FILE_CHOOSER_ACTION_OPEN;
}

// A pattern that matches the extension in any letter case ("png" -> "*.[pP][nN][gG]").
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += g_ascii_tolower(c);
      pattern += g_ascii_toupper(c);
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// The chooser's choice. A location without a local path (a remote place the file manager mounts
// on its own) is named by its URI: the file-name list would silently leave it out.
PickOutcome chosen_files(GtkFileChooser* chooser) {
  std::vector<std::filesystem::path> paths;
  std::string remote;
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* it = files; it; it = it->next) {
    GFile* file = static_cast<GFile*>(it->data);
    if (gchar* path = g_file_get_path(file)) {
      paths.emplace_back(path);
      g_free(path);
    } else if (remote.empty()) {
      gchar* uri = g_file_get_uri(file);
      remote = uri ? uri : "";
      g_free(uri);
    }
  }
  g_slist_free_full(files, g_object_unref);
  if (!remote.empty()) return PickOutcome::not_local(std::move(remote));
  return PickOutcome::chosen(std::move(paths));
}

GDBusConnection* session_bus(std::string& error_text) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) error_text = take_error(error, "no session bus");
  return bus;
}

// Programs started for the user (a browser, a file manager, an editor) get the limit on open files
// the shell was given, not the raised one.
void restore_given_limit(gpointer) { platform::restore_given_descriptor_limit(); }

// Programs started for the user may outlive the shell. Their standard error must not be the shell's
// (while the shell runs, a pipe into its log, which closes when it ends and would then stop such a
// program at its next warning), so it is the null device, as for every program started detached.
base::Status spawn_detached(const std::vector<std::string>& argv, std::string_view what) {
  std::vector<gchar*> args;
  for (const auto& arg : argv) args.push_back(const_cast<gchar*>(arg.c_str()));
  args.push_back(nullptr);
  GError* error = nullptr;
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL);
  if (!g_spawn_async(nullptr, args.data(), nullptr, flags, restore_given_limit, nullptr, nullptr, &error)) {
    return base::err(fmt::format("Could not open {}: {}", what, take_error(error)));
  }
  return {};
}

// Opens the file at `uri` in the desktop's default application for its type, started as
// spawn_detached starts its programs. False with `error` set when there is none or it cannot start.
bool launch_default_application(const char* uri, GError** error) {
  GFile* file = g_file_new_for_uri(uri);
  GAppInfo* application = g_file_query_default_handler(file, nullptr, error);
  g_object_unref(file);
  if (!application) return false;
  GList uris{const_cast<char*>(uri), nullptr, nullptr};
  bool launched = false;
  if (G_IS_DESKTOP_APP_INFO(application)) {
    int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    launched = g_desktop_app_info_launch_uris_as_manager_with_fds(
        G_DESKTOP_APP_INFO(application), &uris, nullptr, G_SPAWN_SEARCH_PATH, restore_given_limit, nullptr, nullptr,
        nullptr, -1, -1, null_device, error);
    if (null_device >= 0) ::close(null_device);
  } else {
    launched = g_app_info_launch_uris(application, &uris, nullptr, error);
  }
  g_object_unref(application);
  return launched;
}

// The file chooser window that the toolkit's native chooser has just shown (without a desktop
// portal it is a dialog of this process), shrunk to fit the screen.
void fit_shown_file_chooser(GtkWindow* parent) {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it; it = it->next) {
    auto* window = GTK_WINDOW(it->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window)) &&
        gtk_window_get_transient_for(window) == parent) {
      fit_to_work_area(window, parent);
    }
  }
  g_list_free(toplevels);
}

}  // namespace

void fit_to_work_area(GtkWindow* window, GtkWindow* parent) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* anchor = parent ? gtk_widget_get_window(GTK_WIDGET(parent)) : nullptr;
  GdkMonitor* monitor = anchor ? gdk_display_get_monitor_at_window(display, anchor) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  const int most_width = area.width * 9 / 10;
  const int most_height = area.height * 9 / 10;
  int width = 0;
  int height = 0;
  gtk_window_get_size(window, &width, &height);
  if (width <= most_width && height <= most_height) return;
  width = std::min(width, most_width);
  height = std::min(height, most_height);
  gtk_window_resize(window, width, height);
  gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

// ---- dialogs ----

namespace {

// What a shown dialog's answer goes to; it lives as long as the dialog's response handler.
template <class Answer>
struct ShownDialog {
  GtkDialogs* dialogs;
  std::uint64_t id;
  std::function<void(Answer)> done;
};

// The handler's data goes with the dialog, however the dialog ends (answered, or destroyed with
// its parent): from then on nothing may reach for it.
template <class Shown>
void forget_shown(gpointer data, GClosure*) {
  auto* shown = static_cast<Shown*>(data);
  shown->dialogs->forget(shown->id);
  delete shown;
}

}  // namespace

std::uint64_t GtkDialogs::track(std::function<void()> dismiss) {
  open_.emplace(++next_id_, std::move(dismiss));
  return next_id_;
}

void GtkDialogs::forget(std::uint64_t id) { open_.erase(id); }

void GtkDialogs::close_all() {
  closed_ = true;
  main_.run_or_post([this] { dismiss_all(); });
}

void GtkDialogs::dismiss_all() {
  // The toolkit's modal dialogs first: each runs a loop of its own, which ends once this returns
  // to it. A file chooser's own window is among them, and Cancel there answers it as the user's
  // Cancel would.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it; it = it->next) g_object_ref(it->data);
  for (GList* it = toplevels; it; it = it->next) {
    auto* widget = GTK_WIDGET(it->data);
    if (GTK_IS_DIALOG(widget) && gtk_widget_get_visible(widget)) gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL);
  }
  g_list_free_full(toplevels, g_object_unref);
  // What is left has no window here (a chooser the desktop shows for us).
  auto open = std::move(open_);
  open_.clear();
  for (auto& [id, dismiss] : open) base::run_guarded(dismiss);
}

bool GtkDialogs::message(const MessageDialog& spec) {
  if (closed_) return false;
  auto answer = ask_main<bool>(
      main_,
      [this, spec](std::function<void(bool)> done) {
        if (closed_) return done(false);
        GtkWindow* owner = parent_ ? parent_() : nullptr;
        GtkWidget* dialog =
            gtk_message_dialog_new(owner, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                   message_type(spec.level), GTK_BUTTONS_NONE, "%s", spec.message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
        if (spec.cancel_label) gtk_dialog_add_button(GTK_DIALOG(dialog), spec.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), spec.ok_label.c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        // Without a window to stay above (the main window is hidden in the tray), stay above all.
        if (!owner) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        using Shown = ShownDialog<bool>;
        auto id = track([dialog] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL); });
        g_signal_connect_data(
            dialog, "response",
            G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
              static_cast<Shown*>(data)->done(response == GTK_RESPONSE_OK);
              gtk_widget_destroy(GTK_WIDGET(self));
            }),
            new Shown{this, id, std::move(done)}, forget_shown<Shown>, GConnectFlags(0));
        gtk_widget_show(dialog);
      },
      std::chrono::milliseconds(0));
  return answer.value_or(false);
}

PickOutcome GtkDialogs::pick(const FileDialog& spec) {
  if (closed_) return PickOutcome::cancelled_by_user();
  auto answer = ask_main<PickOutcome>(
      main_, [this, spec](std::function<void(PickOutcome)> done) { show_chooser(spec, nullptr, std::move(done)); },
      std::chrono::milliseconds(0));
  if (!answer) return closed_ ? PickOutcome::cancelled_by_user() : PickOutcome::unanswered();
  return std::move(*answer);
}

void GtkDialogs::show_chooser(const FileDialog& asked, std::function<void(GtkFileChooser*)> prepare,
                              std::function<void(PickOutcome)> done) {
  if (closed_) return done(PickOutcome::cancelled_by_user());
  const FileDialog spec = with_start_folder(asked, *this);
  GtkWindow* owner = parent_ ? parent_() : nullptr;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(spec.title.c_str(), owner, chooser_action(spec.kind), nullptr, nullptr);
  auto* file_chooser = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(file_chooser, spec.kind == FileDialog::Kind::open_files);
  if (spec.kind == FileDialog::Kind::save_file) {
    gtk_file_chooser_set_do_overwrite_confirmation(file_chooser, TRUE);
    if (spec.file_name) gtk_file_chooser_set_current_name(file_chooser, spec.file_name->c_str());
  }
  if (spec.start_dir) gtk_file_chooser_set_current_folder(file_chooser, spec.start_dir->c_str());
  for (const auto& filter : spec.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
      gtk_file_filter_add_pattern(gtk_filter, any_case_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(file_chooser, gtk_filter);
  }
  if (prepare) prepare(file_chooser);
  using Shown = ShownDialog<PickOutcome>;
  // Hidden, a chooser answers nothing by itself: its answer is given as a Cancel.
  auto id = track([chooser] {
    if (!gtk_native_dialog_get_visible(GTK_NATIVE_DIALOG(chooser))) return;  // answered already
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(chooser));
    g_signal_emit_by_name(chooser, "response", GTK_RESPONSE_CANCEL);
  });
  g_signal_connect_data(
      chooser, "response",
      G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer data) {
        static_cast<Shown*>(data)->done(response == GTK_RESPONSE_ACCEPT ? chosen_files(GTK_FILE_CHOOSER(self))
                                                                       : PickOutcome::cancelled_by_user());
        g_object_unref(self);  // the reference it was made with
      }),
      new Shown{this, id, std::move(done)}, forget_shown<Shown>, GConnectFlags(0));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  fit_shown_file_chooser(owner);
}

// ---- clipboard ----

base::Status DesktopClipboard::write_text(const std::string& text) {
  auto done = main_.call([&text] {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
    return true;
  });
  if (!done) return base::err("The clipboard did not answer in time.");
  return {};
}

base::Result<std::optional<std::string>> DesktopClipboard::read_text() {
  using Text = std::optional<std::string>;
  auto answer = ask_main<Text>(
      main_,
      [](std::function<void(Text)> done) {
        gtk_clipboard_request_text(
            gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
            [](GtkClipboard*, const gchar* text, gpointer data) {
              std::unique_ptr<std::function<void(Text)>> callback(static_cast<std::function<void(Text)>*>(data));
              (*callback)(text ? Text(text) : Text());
            },
            new std::function<void(Text)>(std::move(done)));
      },
      kClipboardWaitLimit.get());
  if (!answer) return base::err("The clipboard did not answer in time.");
  return *answer;
}

base::Result<std::optional<std::string>> DesktopClipboard::read_png() {
  using Png = std::optional<std::string>;
  auto answer = ask_main<Png>(
      main_,
      [](std::function<void(Png)> done) {
        gtk_clipboard_request_image(
            gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
            [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
              std::unique_ptr<std::function<void(Png)>> callback(static_cast<std::function<void(Png)>*>(data));
              gchar* buffer = nullptr;
              gsize size = 0;
              if (!pixbuf || !gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) {
                (*callback)(Png());
                return;
              }
              Png png(std::string(buffer, size));
              g_free(buffer);
              (*callback)(std::move(png));
            },
            new std::function<void(Png)>(std::move(done)));
      },
      kClipboardWaitLimit.get());
  if (!answer) return base::err("The clipboard did not answer in time.");
  return *answer;
}

base::Result<std::vector<std::filesystem::path>> DesktopClipboard::read_files() {
  using Uris = std::vector<std::string>;
  auto answer = ask_main<Uris>(
      main_,
      [](std::function<void(Uris)> done) {
        gtk_clipboard_request_uris(
            gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
            [](GtkClipboard*, gchar** uris, gpointer data) {
              std::unique_ptr<std::function<void(Uris)>> callback(static_cast<std::function<void(Uris)>*>(data));
              Uris list;
              for (gchar** uri = uris; uri && *uri; ++uri) list.emplace_back(*uri);
              (*callback)(std::move(list));
            },
            new std::function<void(Uris)>(std::move(done)));
      },
      kClipboardWaitLimit.get());
  if (!answer) return base::err("The clipboard did not answer in time.");
  std::vector<std::filesystem::path> paths;
  for (auto& path : local_paths_from_uri_list(*answer)) paths.emplace_back(std::move(path));
  return paths;
}

base::Status DesktopClipboard::write_files(const std::vector<std::filesystem::path>& files) {
  std::vector<std::string> uris;
  for (const auto& file : files) {
    gchar* uri = g_filename_to_uri(std::filesystem::absolute(file).c_str(), nullptr, nullptr);
    if (uri) uris.emplace_back(uri);
    g_free(uri);
  }
  return write_uris(std::move(uris));
}

base::Status DesktopClipboard::write_uris(std::vector<std::string> list) {
  auto* uris = new std::vector<std::string>(std::move(list));
  auto done = main_.call([uris] {
    static const GtkTargetEntry kTargets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    return gtk_clipboard_set_with_data(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), kTargets, 1,
        [](GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
          auto& list = *static_cast<std::vector<std::string>*>(data);
          std::vector<gchar*> pointers;
          for (auto& uri : list) pointers.push_back(uri.data());
          pointers.push_back(nullptr);
          gtk_selection_data_set_uris(selection, pointers.data());
        },
        [](GtkClipboard*, gpointer data) { delete static_cast<std::vector<std::string>*>(data); }, uris);
  });
  if (!done) return base::err("The clipboard did not answer in time.");
  if (!*done) {
    delete uris;
    return base::err("The file list could not be put on the clipboard.");
  }
  return {};
}

// ---- notifications ----

base::Status DbusNotifications::notify(const std::string& title, const std::string& body) {
  std::string error_text;
  GDBusConnection* bus = session_bus(error_text);
  if (!bus) return base::err(fmt::format("The notification could not be shown: {}.", error_text));
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify",
      g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(kNotificationCallLimit.get().count()), nullptr,
      &error);
  g_object_unref(bus);
  if (!reply) return base::err(fmt::format("The notification could not be shown: {}.", take_error(error)));
  g_variant_unref(reply);
  return {};
}

// ---- opener ----

base::Status DesktopOpener::open_url(const std::string& url) {
  // Only a whole URL with a scheme: anything else could be read by xdg-open as an option or a path.
  gchar* scheme = g_uri_parse_scheme(url.c_str());
  if (!scheme) return base::err(fmt::format("Could not open {}: it is not a URL.", url));
  g_free(scheme);
  return spawn_detached({"xdg-open", url}, url);
}

base::Status DesktopOpener::open_path(const std::filesystem::path& path, const std::optional<std::string>& with) {
  if (!path.is_absolute()) return base::err(fmt::format("Could not open {}: the path is not absolute.", path.string()));
  if (with) return spawn_detached({*with, path.string()}, path.string());
  // The desktop's default application for the file's type, started by GIO. Unlike xdg-open, which
  // may spend seconds trying browsers and report nothing back, GIO answers at once whether the
  // desktop has an application for it, so a failure reaches the user.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return base::err(fmt::format("Could not open {}: the path cannot be written as a file address.", path.string()));
  GError* error = nullptr;
  bool launched = launch_default_application(uri, &error);
  g_free(uri);
  if (launched) return {};
  const bool no_application = error && error->domain == G_IO_ERROR && error->code == G_IO_ERROR_NOT_SUPPORTED;
  std::string why = take_error(error);
  if (no_application) {
    return base::err(fmt::format("Could not open {}: {}. Install an application for it (a file manager for a folder), "
                                 "or open it yourself.",
                                 path.string(), why));
  }
  return base::err(fmt::format("Could not open {}: {}.", path.string(), why));
}

base::Status DesktopOpener::reveal(const std::filesystem::path& path) {
  if (!path.is_absolute()) return base::err(fmt::format("Could not show {}: the path is not absolute.", path.string()));
  std::string error_text;
  if (GDBusConnection* bus = session_bus(error_text)) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    if (uri) g_variant_builder_add(&items, "s", uri);
    g_free(uri);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(kNotificationCallLimit.get().count()), nullptr, nullptr);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  // No file manager on the bus: open the folder that holds the file.
  return spawn_detached({"xdg-open", path.parent_path().string()}, path.string());
}

}  // namespace rorer_edazuri::host::gtk
