/*
 * Turns events and requests on a WebKitGTK view into work for the back end and brings the result
 * back to the engine. A snapshot is taken asynchronously and passes through png_of_picture on its
 * way to the caller. Both print paths put the start folder into the operation's settings before a
 * dialog reads them. File choosers and permission questions outlive the signal that raised them,
 * so each holds a reference to the engine's object until it is answered. The two permission
 * handlers share PendingAnswer, which turns a reply, a dropped callback or a refusal to handle
 * into exactly one release of that reference.
 */
#include "host/gtk/view_media.h"

#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/panic.h"
#include "host/gtk/gtk_backend.h"
#include "host/gtk/gtk_services.h"
#include "host/gtk/gtk_webview.h"
#include "host/gtk/gtk_window.h"
#include "host/plugin_dialog.h"

namespace rorer_edazuri::host::gtk {

namespace {

// Destroys the surface on every way out of png_of_picture, early error returns included. A copy
// would destroy the same surface twice, so it stays a local that is never copied.
struct CairoSurface {
  cairo_surface_t* surface;
  ~CairoSurface() { cairo_surface_destroy(surface); }
};

// Cairo hands over the PNG in pieces, so each call appends; `closure` is the std::string that
// collects them.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// The origin of the page a view shows, as the engine writes it ("brix://localhost").
std::string origin_of(const char* uri) {
  // A view that has loaded nothing has no URI, which gives an empty origin.
  if (!uri) return {};
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
  if (!origin) return {};
  gchar* text = webkit_security_origin_to_string(origin);
  std::string result = text ? text : "";
  g_free(text);
  webkit_security_origin_unref(origin);
  return result;
}

// One answer for one question the engine asked: the first answer wins and is carried out on the
// main thread; a question dropped unanswered gets `fallback`. Abandoned questions (left to the
// engine) are never answered here.
template <class Question>
class PendingAnswer {
 public:
  using Finish = void (*)(Question*, int);
  using Unref = void (*)(Question*);
  PendingAnswer(MainThread& main, Question* question, Finish finish, Unref unref, int fallback)
      : main_(main), question_(question), finish_(finish), unref_(unref), fallback_(fallback) {}
  // Runs when the last copy of the callback holding this object goes away. After give() or
  // abandon() it does nothing, because done_ is already set.
  ~PendingAnswer() { give(fallback_); }
  // May be called from any thread: the lock covers only the claim on done_, and the engine is
  // touched in the posted task. That task copies the pointers instead of capturing `this`, since
  // this object may be destroyed before it runs. The question's reference is released there, after
  // the answer.
  void give(int value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (done_) return;
      done_ = true;
    }
    main_.post([question = question_, finish = finish_, unref = unref_, value] {
      finish(question, value);
      unref(question);
    });
  }
  // For a question the application did not take. It releases the reference at once, on the calling
  // thread, and sets done_ so that the destructor's fallback does not answer what the engine now
  // handles itself.
  void abandon() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_) return;
    done_ = true;
    unref_(question_);
  }

 private:
  MainThread& main_;
  Question* question_;
  Finish finish_;
  Unref unref_;
  int fallback_;
  std::mutex mutex_;
  bool done_ = false;
};

// The int parameter matches PendingAnswer's Finish type, which serves both kinds of question: here
// 0 denies and anything else allows, while finish_query reads it as a WebKitPermissionState.
void finish_request(WebKitPermissionRequest* request, int granted) {
  if (granted) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
}
void unref_request(WebKitPermissionRequest* request) { g_object_unref(request); }
void finish_query(WebKitPermissionStateQuery* query, int state) {
  webkit_permission_state_query_finish(query, static_cast<WebKitPermissionState>(state));
}

WebKitPermissionState engine_state(PermissionState state) {
  switch (state) {
    case PermissionState::granted: return WEBKIT_PERMISSION_STATE_GRANTED;
    case PermissionState::denied: return WEBKIT_PERMISSION_STATE_DENIED;
    case PermissionState::prompt: return WEBKIT_PERMISSION_STATE_PROMPT;
  }
  // Reached only by a value outside the enumerators, which is treated as not yet decided.
  return WEBKIT_PERMISSION_STATE_PROMPT;
}

// Empty when the back end does not know the view.
std::string label_of(GtkBackend& backend, WebKitWebView* view) {
  auto owner = backend.find_view(view);
  return owner ? owner->label() : std::string();
}

}  // namespace

base::Result<std::string> png_of_picture(cairo_surface_t* picture, const std::optional<LogicalRect>& clip, double zoom) {
  // The size getters used below work on image surfaces only, so any other type is refused here.
  if (!picture || cairo_surface_get_type(picture) != CAIRO_SURFACE_TYPE_IMAGE) {
    return base::err("The view gave no picture to save.");
  }
  double density_x = 1, density_y = 1;
  cairo_surface_get_device_scale(picture, &density_x, &density_y);
  const int picture_width = cairo_image_surface_get_width(picture);
  const int picture_height = cairo_image_surface_get_height(picture);
  // Everything below counts in the view's own pixels (CSS pixels times zoom); both surfaces carry
  // the picture's density, so cairo maps them onto each other pixel for pixel.
  LogicalRect area{0, 0, picture_width / density_x, picture_height / density_y};
  // With zoom 1.5 and density 2, a clip at x 10 that is 100 wide becomes x 15 and width 150 in
  // view pixels, and the target is 300 device pixels wide.
  if (clip) area = LogicalRect{clip->x * zoom, clip->y * zoom, clip->width * zoom, clip->height * zoom};
  const int width = static_cast<int>(std::lround(area.width * density_x));
  const int height = static_cast<int>(std::lround(area.height * density_y));
  // Rounding can empty a tiny clip: a width of 0.2 at zoom 1 and density 2 is 0.4 device pixels,
  // which rounds to 0.
  if (width < 1 || height < 1) return base::err("The part of the view to save is empty.");
  CairoSurface target{cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)};
  // Cairo returns an error surface rather than null when it cannot make one, for example for too
  // large a size, so the status has to be asked for.
  if (cairo_surface_status(target.surface) != CAIRO_STATUS_SUCCESS) {
    return base::err(fmt::format("A picture of {} x {} pixels could not be made.", width, height));
  }
  cairo_surface_set_device_scale(target.surface, density_x, density_y);
  cairo_t* cr = cairo_create(target.surface);
  // White goes down first, so it shows through transparent pixels and wherever the clip reaches
  // past the picture.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  // The negative offset moves the clip's top left corner to the target's origin. It counts in view
  // pixels, as the device scale set above applies to it.
  cairo_set_source_surface(cr, picture, -area.x, -area.y);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string png;
  if (cairo_surface_write_to_png_stream(target.surface, append_bytes, &png) != CAIRO_STATUS_SUCCESS) {
    return base::err("The picture could not be written as a PNG.");
  }
  return png;
}

void take_snapshot(WebKitWebView* view, std::optional<LogicalRect> clip,
                   std::function<void(base::Result<std::string>)> done) {
  struct Pending {
    std::function<void(base::Result<std::string>)> done;
    std::optional<LogicalRect> clip;
    double zoom;
  };
  // The callback takes ownership of this. The zoom is the one in force when the snapshot is
  // requested.
  auto* pending = new Pending{std::move(done), clip, webkit_web_view_get_zoom_level(view)};
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        cairo_surface_t* picture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // Stands as the answer when there is neither a picture nor an error to quote.
        base::Result<std::string> answer = base::err("The view's picture could not be taken.");
        if (!picture) {
          if (error) answer = base::err(fmt::format("The view's picture could not be taken: {}.", error->message));
        } else {
          answer = png_of_picture(picture, pending->clip, pending->zoom);
          cairo_surface_destroy(picture);
        }
        if (error) g_error_free(error);
        // An exception from `done` must not unwind through the C code that called this.
        if (pending->done) base::run_guarded([&] { pending->done(std::move(answer)); });
      },
      pending);
}

// Without a folder, or with one that cannot be written as a URI (a relative path, for instance),
// the operation keeps the settings it had.
void print_to_files_in_start_folder(GtkBackend& backend, WebKitPrintOperation* operation) {
  auto folder = dialog_start_folder(backend.dialogs());
  if (!folder) return;
  gchar* uri = g_filename_to_uri(folder->c_str(), nullptr, nullptr);
  if (!uri) return;
  GtkPrintSettings* settings = webkit_print_operation_get_print_settings(operation);
  // The getter lends its object, so a copy is changed and whatever else was set is kept. Either
  // branch yields one reference of our own, released once the operation has taken the settings.
  settings = settings ? gtk_print_settings_copy(settings) : gtk_print_settings_new();
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_DIR, uri);
  webkit_print_operation_set_print_settings(operation, settings);
  g_object_unref(settings);
  g_free(uri);
}

gboolean on_page_print(WebKitWebView*, WebKitPrintOperation* operation, gpointer backend) {
  print_to_files_in_start_folder(*static_cast<GtkBackend*>(backend), operation);
  return FALSE;  // the engine shows its dialog as before
}

gboolean on_run_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer backend) {
  FileDialog dialog;
  const bool multiple = webkit_file_chooser_request_get_select_multiple(request);
  dialog.kind = multiple ? FileDialog::Kind::open_files : FileDialog::Kind::open_file;
  dialog.title = multiple ? "Select Files" : "Select File";
  // The request is answered from the chooser's response, which may come after the engine let go.
  std::shared_ptr<WebKitFileChooserRequest> held(WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request)), g_object_unref);
  static_cast<GtkBackend*>(backend)->desktop_dialogs().show_chooser(
      dialog,
      [held](GtkFileChooser* chooser) {
        // Null when the page's input names no accepted types; the chooser then gets no filter from
        // here.
        if (GtkFileFilter* types = webkit_file_chooser_request_get_mime_types_filter(held.get())) {
          gtk_file_chooser_set_filter(chooser, types);
        }
        // A file the page holds from an earlier choice: the chooser opens beside it.
        const gchar* const* before = webkit_file_chooser_request_get_selected_files(held.get());
        if (before && before[0]) gtk_file_chooser_select_filename(chooser, before[0]);
      },
      [held](PickOutcome outcome) {
        // Any outcome without paths counts as a cancel. The request needs an answer either way,
        // because returning TRUE below keeps the engine from opening its own chooser.
        if (outcome.kind != PickOutcome::Kind::paths) return webkit_file_chooser_request_cancel(held.get());
        // The engine expects a null-terminated array, so two paths make three entries. The
        // pointers borrow from outcome.paths, which outlives the call.
        std::vector<const gchar*> files;
        for (const auto& path : outcome.paths) files.push_back(path.c_str());
        files.push_back(nullptr);
        webkit_file_chooser_request_select_files(held.get(), files.data());
      });
  return TRUE;
}

void open_print_dialog(GtkBackend& backend, WebKitWebView* view, std::function<void(base::Status)> opened) {
  WebKitPrintOperation* operation = webkit_print_operation_new(view);
  print_to_files_in_start_folder(backend, operation);
  if (opened) base::run_guarded([&] { opened({}); });
  struct Run {
    GtkBackend* backend;
    WebKitPrintOperation* operation;
    GtkWindow* parent;
    std::string label;
  };
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // The topmost widget is not a window while the view sits outside one; the dialog then has no
  // parent.
  GtkWindow* parent = GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        std::unique_ptr<Run> run(static_cast<Run*>(data));
        bool printing = false;
        // `printing` stays false if the dialog throws, so the operation is released below in that
        // case too.
        base::run_guarded([&] { printing = run->backend->run_print_dialog(run->operation, run->parent, run->label); });
        if (!printing) {
          g_object_unref(run->operation);
          return G_SOURCE_REMOVE;
        }
        // The pages are printed after the dialog closed; the operation lives until they are
        // (a failure is followed by "finished" too).
        g_signal_connect(run->operation, "finished", G_CALLBACK(+[](WebKitPrintOperation* operation, gpointer) {
                           g_object_unref(operation);
                         }),
                         nullptr);
        return G_SOURCE_REMOVE;
      },
      new Run{&backend, operation, parent, label_of(backend, view)}, nullptr);
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto& backend = *static_cast<GtkBackend*>(data);
  // FALSE leaves the request to the engine: other kinds of permission, and everything while no
  // application handler is set.
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || !backend.sink()) return FALSE;
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  MediaAccessRequest asked{label_of(backend, view), origin_of(webkit_web_view_get_uri(view)),
                           webkit_user_media_permission_is_for_audio_device(media) != FALSE,
                           webkit_user_media_permission_is_for_video_device(media) != FALSE};
  // Taken before PendingAnswer exists, as that releases one reference whichever way it ends. The
  // fallback 0 means a callback dropped without a reply denies the devices.
  g_object_ref(request);
  auto answer = std::make_shared<PendingAnswer<WebKitPermissionRequest>>(backend.main_thread(), request, finish_request,
                                                                        unref_request, 0);
  // One reply covers the whole request, so a page asking for microphone and camera together gets
  // both or neither.
  bool taken = backend.sink()->on_media_access(asked, [answer](bool granted) { answer->give(granted ? 1 : 0); });
  if (!taken) answer->abandon();
  return taken ? TRUE : FALSE;
}

gboolean on_permission_query(WebKitWebView* view, WebKitPermissionStateQuery* query, gpointer data) {
  auto& backend = *static_cast<GtkBackend*>(data);
  if (!backend.sink()) return FALSE;
  std::string origin;
  if (WebKitSecurityOrigin* security = webkit_permission_state_query_get_security_origin(query)) {
    gchar* text = webkit_security_origin_to_string(security);
    origin = text ? text : "";
    g_free(text);
  }
  const char* name = webkit_permission_state_query_get_name(query);
  PermissionQuery asked{label_of(backend, view), origin, name ? name : ""};
  // The query is not a GObject and has its own reference functions, hence the separate release
  // function. If the callback is dropped, the page is told that it would be prompted, not that it
  // was denied.
  webkit_permission_state_query_ref(query);
  auto answer = std::make_shared<PendingAnswer<WebKitPermissionStateQuery>>(
      backend.main_thread(), query, finish_query, [](WebKitPermissionStateQuery* q) { webkit_permission_state_query_unref(q); },
      WEBKIT_PERMISSION_STATE_PROMPT);
  bool taken = backend.sink()->on_permission_query(
      asked, [answer](PermissionState state) { answer->give(engine_state(state)); });
  if (!taken) answer->abandon();
  return taken ? TRUE : FALSE;
}

}  // namespace rorer_edazuri::host::gtk
