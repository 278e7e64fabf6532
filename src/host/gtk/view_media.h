#pragma once
// What a WebKitGTK view gives beyond its page: a PNG picture of what it shows, its print dialog,
// and the main webview's site permissions (capture devices and permission-state questions),
// which the application decides. Main thread only.

#include <functional>
#include <optional>
#include <string>

#include <cairo.h>
#include <webkit2/webkit2.h>

#include "base/result.h"
#include "host/window.h"

namespace rorer_edazuri::host::gtk {

class GtkBackend;

// The PNG bytes of `picture` (what the view shows, at its pixel density), or of `clip` in the
// page's CSS pixels: the clip is scaled by `zoom` and the picture's own pixel density. Parts of the
// clip beyond the picture are white.
base::Result<std::string> png_of_picture(cairo_surface_t* picture, const std::optional<LogicalRect>& clip, double zoom);

// Takes the picture of the view's visible region; `done` runs once on the main thread.
void take_snapshot(WebKitWebView* view, std::optional<LogicalRect> clip,
                   std::function<void(base::Result<std::string>)> done);

// Printing to a file offers the folder a save dialog starts in (dialog_start_folder): the
// toolkit's own choice is the working directory whenever the desktop names no Documents folder.
void print_to_files_in_start_folder(GtkBackend& backend, WebKitPrintOperation* operation);
// A page's own window.print(): the engine's dialog, starting in that folder.
gboolean on_page_print(WebKitWebView* view, WebKitPrintOperation* operation, gpointer backend);

// A page's <input type=file>: the back end's file chooser (GtkDialogs::show_chooser), which
// starts where the save dialogs start and goes with the application's other dialogs when it
// quits, instead of the engine's own, which opens on the recent files.
gboolean on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer backend);

// Makes the print operation, reports "opened", then runs the back end's print dialog from an idle
// callback (the dialog is modal: the report must not wait for it).
void open_print_dialog(GtkBackend& backend, WebKitWebView* view, std::function<void(base::Status)> opened);

// The main webview's permission signals, answered through the application's handler.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer backend);
gboolean on_permission_query(WebKitWebView* view, WebKitPermissionStateQuery* query, gpointer backend);

}  // namespace rorer_edazuri::host::gtk
