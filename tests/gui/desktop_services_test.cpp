// The desktop services of the GTK back end: clipboard, message boxes and the tray, asked from
// worker threads as the application's commands ask them.

#include <gtest/gtest.h>

#include <fstream>
#include <sys/wait.h>

#include <future>
#include <tuple>

#include "app/native/native_clipboard.h"
#include "gui_harness.h"
#include "host/gtk/glib_log.h"
#include "host/gtk/gtk_services.h"
#include "host/gtk/gtk_tray.h"
#include "host/gtk/gtk_window.h"
#include "support/capture_log.h"
#include "support/process_helpers.h"
#include "support/temp_home.h"

namespace rorer_edazuri::guitest {
namespace {

// Runs the work on another thread while this one keeps the main loop turning, since a plain get()
// here would stop the loop that the work may be waiting for. The caller has to name T, because a
// lambda does not let the compiler deduce it from std::function. If the wait runs out the test is
// marked failed, but get() still waits for the work to end.
template <class T>
T from_worker(std::function<T()> work) {
  // The launch policy is needed: without it the work could be deferred, and a deferred future
  // never reports ready to the zero-length waits below.
  auto future = std::async(std::launch::async, std::move(work));
  EXPECT_TRUE(spin_until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  return future.get();
}

// The visible window of `type` (a message box, a file chooser), if one shows.
GtkWidget* find_shown(GType type) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* it = toplevels; it; it = it->next) {
    // Hidden windows are passed over because GTK lists every toplevel, shown or not. The type
    // check accepts derived types as well, and if several windows match, the last in the list is
    // returned.
    if (G_TYPE_CHECK_INSTANCE_TYPE(it->data, type) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
      found = GTK_WIDGET(it->data);
    }
  }
  // This frees the list but not the windows in it. The returned pointer holds no reference, so it
  // is good for as long as the dialog lives.
  g_list_free(toplevels);
  return found;
}
GtkWidget* find_message_dialog() { return find_shown(GTK_TYPE_MESSAGE_DIALOG); }
GtkWidget* find_file_chooser() { return find_shown(GTK_TYPE_FILE_CHOOSER_DIALOG); }

// The labels of the buttons anywhere inside `widget`, in the order the dialog holds them (a message
// dialog's only buttons are its answers).
void collect_button_labels(GtkWidget* widget, std::vector<std::string>& labels) {
  if (GTK_IS_BUTTON(widget)) {
    // A button without a label text, such as one with just an icon, gives null and is left out.
    // The search does not go inside a button, so its inner label widget is not visited.
    if (const char* label = gtk_button_get_label(GTK_BUTTON(widget))) labels.emplace_back(label);
    return;
  }
  // Widgets that are neither buttons nor containers end the recursion here.
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* it = children; it; it = it->next) collect_button_labels(GTK_WIDGET(it->data), labels);
  g_list_free(children);
}

std::vector<std::string> button_labels(GtkWidget* dialog) {
  std::vector<std::string> labels;
  collect_button_labels(dialog, labels);
  return labels;
}

TEST(DesktopServices, ClipboardCarriesTextAndFileLists) {
  run_app(standard_bundle(), nullptr, [](GuiContext& gui) {
    auto& clipboard = gui.app.clipboard();
    // The check mark lies outside ASCII, so the comparison below also shows that UTF-8 text comes
    // back byte for byte.
    ASSERT_TRUE(from_worker<base::Status>([&] { return clipboard.write_text("support report ✓"); }));
    auto text = from_worker<base::Result<std::optional<std::string>>>([&] { return clipboard.read_text(); });
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, std::optional<std::string>("support report ✓"));

    // The space in the name has to survive the way through the clipboard and come back as a space.
    auto file = gui.data_dir / "a report.txt";
    std::ofstream(file) << "x";
    // The cast reaches write_files, which is called on the GTK back end's own class. It holds
    // because this test runs with that back end.
    auto& desktop = static_cast<host::gtk::DesktopClipboard&>(clipboard);
    ASSERT_TRUE(desktop.write_files({file}));
    auto files = from_worker<base::Result<std::vector<std::filesystem::path>>>([&] { return clipboard.read_files(); });
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(*files, (std::vector<std::filesystem::path>{file}));
    // A clipboard without a picture is a success holding an empty optional, not an error, so the
    // two are checked one after the other.
    auto png = from_worker<base::Result<std::optional<std::string>>>([&] { return clipboard.read_png(); });
    ASSERT_TRUE(png) << png.error();
    EXPECT_FALSE(png->has_value()) << "a file list is no picture";
  });
}

// Pasting files and pictures as the native clipboard commands read them: a file list holding a URI
// of another machine keeps only this machine's files, and a picture comes back as PNG bytes.
TEST(DesktopServices, PastedFilesAndPicturesReachTheClipboardLoader) {
  run_app(standard_bundle(), nullptr, [](GuiContext& gui) {
    auto& clipboard = gui.app.clipboard();
    const auto local = gui.data_dir / "pasted notes.txt";
    std::ofstream(local) << "pasted";
    gchar* local_uri = g_filename_to_uri(local.c_str(), nullptr, nullptr);
    // The foreign address stands first, so the reader has to skip it and go on; one that stopped
    // at the first unusable entry would return nothing. The local address is copied into the
    // vector, which is why it can be freed on the next line.
    std::vector<std::string> uris{"file://elsewhere.example/srv/secret.txt", local_uri};
    g_free(local_uri);
    ASSERT_TRUE(static_cast<host::gtk::DesktopClipboard&>(clipboard).write_uris(std::move(uris)));
    auto listed = from_worker<base::Result<std::vector<std::filesystem::path>>>(
        [&] { return native_clipboard::read_file_list(clipboard); });
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, (std::vector<std::filesystem::path>{local}));
    // The loader takes the list just read, as a paste does, and gives the last part of the path as
    // the name together with the file's bytes.
    auto files = native_clipboard::load_files(*listed);
    ASSERT_TRUE(files) << files.error();
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ((*files)[0].name, "pasted notes.txt");
    EXPECT_EQ((*files)[0].content, "pasted");

    // The picture is 3 wide and 2 high, so a mix-up of width and height would show in the decoded
    // size.
    GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 2);
    // A new pixbuf has undefined contents, so it is filled before use. The colour is written as
    // red, green, blue and alpha, with the last byte ff for opaque.
    gdk_pixbuf_fill(picture, 0x336699ff);
    gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), picture);
    // The clipboard keeps a reference of its own, so dropping this one does not take the picture
    // away before it is read.
    g_object_unref(picture);
    auto png = from_worker<base::Result<std::string>>([&] { return native_clipboard::read_png(clipboard); });
    ASSERT_TRUE(png) << png.error();
    ASSERT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    // The signature alone would not prove a whole picture. The loader accepts nothing but PNG, and
    // closing it without an error means the data was complete.
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr));
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
    EXPECT_EQ(gdk_pixbuf_get_width(decoded), 3);
    EXPECT_EQ(gdk_pixbuf_get_height(decoded), 2);
    // The decoded pixbuf belongs to the loader, so the loader is released after the size has been
    // read.
    g_object_unref(loader);

    // Writing text replaces the picture. The native command reports that as an empty string, where
    // the clipboard's own read_png gives an empty optional.
    ASSERT_TRUE(from_worker<base::Status>([&] { return clipboard.write_text("only text"); }));
    auto none = from_worker<base::Result<std::string>>([&] { return native_clipboard::read_png(clipboard); });
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, "") << "text is no picture";
  });
}

TEST(DesktopServices, MessageBoxHasBothButtonsAndReportsTheChoice) {
  run_app(standard_bundle(), nullptr, [](GuiContext& gui) {
    // The third response is what GTK sends when the window is closed without pressing a button,
    // and it has to count as a no.
    for (auto [response, expected] : {std::pair{GTK_RESPONSE_OK, true}, std::pair{GTK_RESPONSE_CANCEL, false},
                                      std::pair{GTK_RESPONSE_DELETE_EVENT, false}}) {
      host::MessageDialog spec;
      spec.title = "Quit BRIX Bot?";
      spec.message = "An installation is still running.";
      spec.level = host::MessageDialog::Level::warning;
      spec.ok_label = "Quit anyway";
      spec.cancel_label = "Keep installing";
      // The call blocks until the dialog is answered, so it runs on a thread of its own while this
      // one finds the dialog and responds. from_worker does not fit here, because it returns only
      // when the work has ended.
      auto answer = std::async(std::launch::async, [&] { return gui.app.dialogs().message(spec); });
      GtkWidget* dialog = nullptr;
      ASSERT_TRUE(spin_until([&] { return (dialog = find_message_dialog()) != nullptr; }));
      // The dialog holds its answers with the cancelling one first, so both the labels and their
      // order are checked.
      EXPECT_EQ(button_labels(dialog), (std::vector<std::string>{"Keep installing", "Quit anyway"}));
      EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Quit BRIX Bot?");
      EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), gui.backend.window("main")->gtk_window())
          << "the question belongs to the main window";
      // Stands for the user's click or for closing the window. The worker gets its answer while
      // the loop turns in the wait below.
      gtk_dialog_response(GTK_DIALOG(dialog), response);
      ASSERT_TRUE(spin_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
      EXPECT_EQ(answer.get(), expected) << response;
    }
  });
}

// The folder chooser belongs to the main window and fits the screen: on its own it asks for about
// 1100x820 pixels, taller than a 1280x800 screen, which would put its buttons out of reach.
TEST(DesktopServices, TheFolderChooserBelongsToTheMainWindowAndFitsTheScreen) {
  run_app(standard_bundle(), nullptr, [](GuiContext& gui) {
    host::FileDialog spec;
    spec.kind = host::FileDialog::Kind::pick_folder;
    spec.title = "Choose where to install BRIX Bot";
    auto answer = std::async(std::launch::async, [&] { return gui.app.dialogs().pick(spec); });
    GtkWindow* chooser = nullptr;
    // The list is searched again on each turn, because the chooser appears some time after the
    // worker has asked for it. The title and the owner are checked once it is visible.
    ASSERT_TRUE(spin_until([&] {
      GList* toplevels = gtk_window_list_toplevels();
      for (GList* it = toplevels; it; it = it->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
          chooser = GTK_WINDOW(it->data);
        }
      }
      g_list_free(toplevels);
      return chooser != nullptr;
    })) << "no folder chooser showed";
    EXPECT_STREQ(gtk_window_get_title(chooser), "Choose where to install BRIX Bot");
    GtkWindow* main_window = gui.backend.window("main")->gtk_window();
    EXPECT_EQ(gtk_window_get_transient_for(chooser), main_window);

    // The work area is the part of the monitor left free by panels and docks, taken from the
    // monitor that shows the main window.
    GdkRectangle area;
    gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_display_get_default(),
                                                               gtk_widget_get_window(GTK_WIDGET(main_window))),
                             &area);
    int width = 0;
    int height = 0;
    // The size is polled because it may still change after the window first shows. The limit is
    // nine tenths of the work area: with 1280x800 free that is 1152x720, so a chooser of 1100x820
    // would pass on its width and fail on its height. The test for a width above zero rejects a
    // size not yet known.
    ASSERT_TRUE(spin_until([&] {
      gtk_window_get_size(chooser, &width, &height);
      return width > 0 && width <= area.width * 9 / 10 && height <= area.height * 9 / 10;
    })) << width << "x" << height << " on a work area of " << area.width << "x" << area.height;

    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(spin_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    auto cancelled = answer.get();
    EXPECT_EQ(cancelled.kind, host::PickOutcome::Kind::cancelled);
    EXPECT_TRUE(cancelled.paths.empty()) << "a cancelled chooser picks nothing";
  });
}

// A save dialog that names no folder, and the print dialog, start in the user's Documents: the
// toolkit's own start would be the working directory, wherever the shell was started from.
TEST(DesktopServices, ASaveDialogAndThePrintDialogStartInDocumentsNotTheWorkingDirectory) {
  // The temporary home has to exist before run_app, so that the application finds its Documents
  // folder and not the real user's.
  testkit::TempHome home;
  const auto documents = home.home() / "Documents";
  std::filesystem::create_directories(documents);
  run_app(standard_bundle(), nullptr, [&](GuiContext& gui) {
    host::FileDialog spec;
    spec.kind = host::FileDialog::Kind::save_file;
    spec.title = "Save BRIX Bot export";
    // A bare file name without a folder leaves the starting folder for the dialog to choose, which
    // is the case under test.
    spec.file_name = "vozev-backend-output.txt";
    auto answer = std::async(std::launch::async, [&] { return gui.app.dialogs().pick(spec); });
    GtkWidget* chooser = nullptr;
    ASSERT_TRUE(spin_until([&] { return (chooser = find_file_chooser()) != nullptr; })) << "no save dialog showed";
    // GTK returns a new string, or null when no folder is set. Null is read as empty text, which
    // then fails the comparison instead of crashing.
    gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
    EXPECT_EQ(std::string(folder ? folder : ""), documents.string());
    g_free(folder);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(spin_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));

    std::string print_folder;
    // Replaces the print dialog with a function that notes the output folder from the print
    // settings and shows nothing. The settings hold the folder as a URI, so it is turned back into
    // a path first.
    gui.backend.replace_print_dialog([&](WebKitPrintOperation* operation, GtkWindow*, const std::string&) {
      GtkPrintSettings* settings = webkit_print_operation_get_print_settings(operation);
      const char* uri = settings ? gtk_print_settings_get(settings, GTK_PRINT_SETTINGS_OUTPUT_DIR) : nullptr;
      gchar* path = uri ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
      // The placeholder makes the text non-empty even when no folder was set. The wait below looks
      // for non-empty text, so it can tell a handler that ran without a folder from one that never
      // ran.
      print_folder = path ? path : "(none)";
      g_free(path);
      return false;
    });
    gui.main_view()->print(nullptr);
    ASSERT_TRUE(spin_until([&] { return !print_folder.empty(); })) << "the print dialog never ran";
    EXPECT_EQ(print_folder, documents.string());
  });
}

// A file chooser, the shell's own and the one a page's <input type=file> opens, starts where the
// save dialogs start instead of on the toolkit's recent files, which are empty for a new user;
// the page's chooser hands the page the file chosen, keeps to the page's types and takes a
// Cancel as one.
TEST(DesktopServices, FileChoosersStartWhereTheSaveDialogsStart) {
  testkit::TempHome home;
  const auto documents = home.home() / "Documents";
  std::filesystem::create_directories(documents);
  std::ofstream(documents / "notes.txt") << "notes";
  auto bundle = standard_bundle();
  // The page is one large input without a margin, which gives the test click an easy target. Its
  // accept attribute is what the filter checks further down rely on.
  bundle.files["/index.html"] = {"text/html",
                                 "<!doctype html><html><head><meta charset=utf-8></head><body style=\"margin:0\">"
                                 "<input id=file type=file accept=\"text/plain\" style=\"width:300px;height:60px\">"
                                 "</body></html>"};
  run_app(bundle, nullptr, [&](GuiContext& gui) {
    // The folder is copied into a string before the memory from GTK is freed, and a missing folder
    // becomes a text that a failed check can show.
    auto current_folder = [](GtkWidget* chooser) {
      gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
      std::string text = folder ? folder : "(none)";
      g_free(folder);
      return text;
    };
    host::FileDialog spec;
    spec.kind = host::FileDialog::Kind::open_files;
    spec.title = "Open a model";
    auto answer = std::async(std::launch::async, [&] { return gui.app.dialogs().pick(spec); });
    GtkWidget* chooser = nullptr;
    ASSERT_TRUE(spin_until([&] { return (chooser = find_file_chooser()) != nullptr; })) << "no file chooser showed";
    EXPECT_EQ(current_folder(chooser), documents.string());
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(spin_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));

    auto view = gui.main_view();
    ASSERT_TRUE(wait_loaded(*view));
    // Asks the page itself for the names it holds, so the checks cover what the page received and
    // not just what the chooser had selected.
    auto chosen = [&] { return eval(*view, "[...document.getElementById('file').files].map(f => f.name)"); };
    // The chooser is opened by clicking the element, because a page may open one only in answer to
    // an action of the user.
    ASSERT_TRUE(click_element(*view, "#file"));
    ASSERT_TRUE(spin_until([&] { return (chooser = find_file_chooser()) != nullptr; })) << "the page's chooser never showed";
    EXPECT_EQ(current_folder(chooser), documents.string());
    GtkFileFilter* types = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(chooser));
    ASSERT_NE(types, nullptr) << "the page's accepted types are not the chooser's filter";
    // These flags say which fields of the records below are filled in. The file name and the URI
    // are left null, so the filter is asked by display name and type alone.
    const auto known = GtkFileFilterFlags(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_MIME_TYPE);
    GtkFileFilterInfo text_file{known, nullptr, nullptr, "notes.txt", "text/plain"};
    GtkFileFilterInfo picture{known, nullptr, nullptr, "photo.png", "image/png"};
    EXPECT_TRUE(gtk_file_filter_filter(types, &text_file));
    EXPECT_FALSE(gtk_file_filter_filter(types, &picture));
    // The file is selected before the accepting response, which takes whatever is selected at that
    // moment.
    ASSERT_TRUE(gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), (documents / "notes.txt").c_str()));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    std::string seen;
    // The page learns of the file some time after the chooser closes, so it is asked repeatedly.
    // The last answer is kept for the failure message.
    EXPECT_TRUE(spin_until([&] {
      auto files = chosen();
      seen = files ? files->dump() : files.error();
      return files && *files == base::Json::array({"notes.txt"});
    })) << seen;

    // Cancelled, the page hears so and keeps the file it had.
    ASSERT_TRUE(eval(*view, "document.getElementById('file').addEventListener('cancel', () => window.cancelled = true), true"));
    ASSERT_TRUE(click_element(*view, "#file"));
    ASSERT_TRUE(spin_until([&] { return (chooser = find_file_chooser()) != nullptr; }));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    EXPECT_TRUE(spin_until([&] {
      // The strict comparison gives false while the variable is still unset, so each poll gets a
      // Boolean back.
      auto cancelled = eval(*view, "window.cancelled === true");
      return cancelled && *cancelled == true;
    })) << "the page never heard of the Cancel";
    // The second chooser was dismissed without a choice, so the list must be the one from the
    // first round, neither emptied nor doubled.
    auto files = chosen();
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(*files, base::Json::array({"notes.txt"}));
  });
}

// The application leaving while dialogs wait: each is answered as cancelled at once, and a dialog
// asked for afterwards is answered so without showing.
TEST(DesktopServices, ClosingAllAnswersOpenDialogsAsCancelledAndRefusesLaterOnes) {
  run_app(standard_bundle(), nullptr, [](GuiContext& gui) {
    host::MessageDialog question;
    question.message = "Allow the microphone?";
    question.cancel_label = "Don't allow";
    host::FileDialog picker;
    picker.kind = host::FileDialog::Kind::pick_folder;
    auto asked = std::async(std::launch::async, [&] { return gui.app.dialogs().message(question); });
    // Each dialog is waited for until it shows. Otherwise close_all could come first, and the test
    // would see a refused dialog instead of an open one being closed.
    ASSERT_TRUE(spin_until([] { return find_message_dialog() != nullptr; }));
    auto picked = std::async(std::launch::async, [&] { return gui.app.dialogs().pick(picker); });
    ASSERT_TRUE(spin_until([] { return find_file_chooser() != nullptr; }));

    // The main thread stands still in wait() while the worker calls close_all, so that call has to
    // return without the loop turning. The loop runs again in the wait below, where both callers
    // must get their answers.
    std::async(std::launch::async, [&] { gui.app.dialogs().close_all(); }).wait();
    ASSERT_TRUE(spin_until([&] {
      return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
             picked.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    })) << "an open dialog kept its caller waiting";
    EXPECT_FALSE(asked.get());
    EXPECT_EQ(picked.get().kind, host::PickOutcome::Kind::cancelled);
    EXPECT_EQ(find_message_dialog(), nullptr);
    EXPECT_EQ(find_file_chooser(), nullptr);
    // The closed state lasts beyond the dialogs that were open, and it goes with the refusal of
    // the two requests that follow.
    EXPECT_TRUE(gui.app.dialogs().closed());

    // Asked from a worker while the loop is not turning: answered at once, nothing shown.
    EXPECT_FALSE(std::async(std::launch::async, [&] { return gui.app.dialogs().message(question); }).get());
    EXPECT_EQ(std::async(std::launch::async, [&] { return gui.app.dialogs().pick(picker); }).get().kind,
              host::PickOutcome::Kind::cancelled);
  });
}

// The opener's answer for `path`, asked in a process of its own (GLib reads the desktop's folders
// once per process) that inherits the test's HOME: its exit code and what it printed.
std::pair<int, std::string> open_in_fresh_process(const std::filesystem::path& path) {
  // The casts are there because GLib's signature takes non-const strings. The list has to end with
  // a null pointer, and the path outlives the call, so its text stays valid.
  gchar* argv[] = {const_cast<gchar*>(OPEN_PATH_CHILD), const_cast<gchar*>(path.c_str()), nullptr};
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  // The null environment makes the child inherit this process's variables, which is how the
  // folders set by a test reach it. Standard output is collected; standard error is not
  // redirected.
  if (!g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, nullptr, &status, &error)) {
    std::string why = error->message;
    g_error_free(error);
    // A child that could not be started gives -1 and GLib's reason, so the text appears in the
    // failed check of the caller.
    return {-1, why};
  }
  std::string printed = out ? out : "";
  g_free(out);
  // A child ended by a signal has no exit code and gives -1 too, which cannot be mistaken for a
  // real code from 0 to 255.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, printed};
}

// Opening a folder goes to the desktop's default application for folders; without one, the
// answer says so and what to do, at once.
TEST(DesktopServices, OpeningAFolderUsesTheDesktopsApplicationOrSaysWhyItCannot) {
  testkit::TempHome home;
  // The system folders point to places the test does not create, so a file manager installed on
  // the machine cannot answer in the first half of the test.
  home.env().set("XDG_DATA_DIRS", (home.home() / "system-share").string());
  home.env().set("XDG_CONFIG_DIRS", (home.home() / "system-config").string());
  const auto folder = home.home() / "logs";
  std::filesystem::create_directories(folder);

  // With no application registered for folders, the child exits with 3 and prints the message. It
  // has to name the folder and end with the advice.
  auto [code, printed] = open_in_fresh_process(folder);
  EXPECT_EQ(code, 3) << printed;
  EXPECT_TRUE(printed.starts_with("Could not open " + folder.string() + ": ")) << printed;
  EXPECT_TRUE(printed.ends_with("Install an application for it (a file manager for a folder), or open it yourself.\n"))
      << printed;

  // A file manager set as the default for folders is started with the folder, its standard error
  // not the shell's (which may be a pipe that closes when the shell ends).
  const auto marker = home.home() / "opened";
  const auto its_error = home.home() / "standard-error";
  const auto manager = home.home() / "file-manager.sh";
  // The script notes where its standard error leads first and writes the folder last. Once the
  // marker holds the folder, the other file is complete and can be read without a further wait.
  // printf adds no line feed, so the marker equals the bare path.
  testkit::write_file(manager, "#!/bin/sh\nreadlink /proc/$$/fd/2 > '" + its_error.string() + "'\nprintf '%s' \"$1\" > '" +
                                   marker.string() + "'\n");
  // A script without the execute permission could not be started from the desktop entry.
  std::filesystem::permissions(manager, std::filesystem::perms::owner_all);
  // The entry declares that it handles folders, and %f is replaced by the single path being
  // opened. The list written next names this entry as the default for that type.
  testkit::write_file(home.data_dir() / "applications" / "test-files.desktop",
                      "[Desktop Entry]\nType=Application\nName=Files\nExec=" + manager.string() +
                          " %f\nMimeType=inode/directory;\n");
  testkit::write_file(home.config_dir() / "mimeapps.list", "[Default Applications]\ninode/directory=test-files.desktop\n");
  // Assigns to the two names bound above, so the second answer takes the place of the first.
  std::tie(code, printed) = open_in_fresh_process(folder);
  EXPECT_EQ(code, 0) << printed;
  // The opener does not wait for the file manager to finish, so the marker may appear after the
  // opener has exited and is polled for.
  EXPECT_TRUE(testkit::eventually([&] { return testkit::read_file(marker) == folder.string(); }, kDeadline))
      << "the file manager was not started with the folder";
  // readlink ends its output with a line feed, which is therefore part of the expected text.
  EXPECT_EQ(testkit::read_file(its_error), "/dev/null\n");
}

TEST(DesktopServices, TrayBuildsWithoutATrayHostAndRunsItsItems) {
  run_app(standard_bundle(), nullptr, [](GuiContext& gui) {
    std::vector<std::string> chosen;
    bool on_main = false;
    host::TrayConfig config;
    config.tooltip = "BRIX Bot";
    config.items = {{"open", "Open BRIX Bot", true}, {"toggle-server", "Start server", true}, {"quit", "Quit", true}};
    // The handler notes the item and the thread it runs on, so the end of the test can check both.
    config.on_menu = [&](const std::string& id) {
      chosen.push_back(id);
      on_main = gui.backend.on_main_thread();
    };
    auto tray = gui.app.create_tray(config);
    ASSERT_TRUE(tray) << tray.error();
    // The cast gives access to the menu items themselves, which lets the test read and activate
    // them without any tray being shown.
    auto& gtk_tray = static_cast<host::gtk::GtkTray&>(**tray);

    // This change is asked for by a worker and the next one by the main thread directly; both have
    // to work. The second has no turning loop behind it, so it must not wait for one.
    ASSERT_TRUE(from_worker<base::Status>([&] { return (*tray)->set_item_text("toggle-server", "Stop server"); }));
    EXPECT_STREQ(gtk_menu_item_get_label(gtk_tray.item("toggle-server")), "Stop server");
    ASSERT_TRUE((*tray)->set_item_enabled("quit", false));
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(gtk_tray.item("quit"))));
    // An id that no item has gives an error instead of being passed over in silence.
    EXPECT_FALSE((*tray)->set_item_text("missing", "x"));

    // Activating an item emits its signal before the call returns, so the handler has run by the
    // next line and no wait is needed.
    gtk_menu_item_activate(gtk_tray.item("toggle-server"));
    EXPECT_EQ(chosen, (std::vector<std::string>{"toggle-server"}));
    EXPECT_TRUE(on_main);
  });
}

// GLib's messages reach the shell's log: a library's warning about the machine is kept in the file
// only, a critical (a programming error) is a warning of the shell's and shown on the terminal.
TEST(GlibMessages, GoIntoTheShellsLogAtTheirLevel) {
  host::gtk::route_glib_messages_to_log();
  testkit::CapturedLog log;
  g_log("Gtk", G_LOG_LEVEL_WARNING, "Couldn't connect to D-Bus system bus, %s", "no such socket");
  g_log("Gtk", G_LOG_LEVEL_CRITICAL, "gtk_widget_show: assertion '%s' failed", "GTK_IS_WIDGET (widget)");
  g_log(nullptr, G_LOG_LEVEL_MESSAGE, "a message without a domain");
  // The debug message leaves no record, which is why four calls give three records.
  g_log("Gtk", G_LOG_LEVEL_DEBUG, "a debug detail");
  auto records = log.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].message, "Gtk: Couldn't connect to D-Bus system bus, no such socket");
  EXPECT_EQ(records[1].level, log::Level::Warn);
  EXPECT_EQ(records[1].message, "Gtk: gtk_widget_show: assertion 'GTK_IS_WIDGET (widget)' failed");
  EXPECT_EQ(records[2].level, log::Level::Info);
  // A message without a domain gets "GLib" in front, where the others carry the domain they were
  // logged with.
  EXPECT_EQ(records[2].message, "GLib: a message without a domain");
}

}  // namespace
}  // namespace rorer_edazuri::guitest
