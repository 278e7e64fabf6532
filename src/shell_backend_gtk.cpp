/*
 * Picks the back end once per call from the environment, which is read before GTK is touched, so a
 * headless run needs no display. The comparison is exact: "Headless" or "1" still leads to GTK.
 */
#include <cstdlib>
#include <string_view>

#include "base/log.h"
#include "host/gtk/gtk_backend.h"
#include "host/headless/headless_backend.h"
#include "shell_backend.h"

namespace rorer_edazuri::shell_entry {

base::Result<std::unique_ptr<host::Backend>> make_backend(const shell::BackendSite& site) {
  const char* chosen = std::getenv(kBackendVariable);
  if (chosen && std::string_view(chosen) == "headless") {
    log::info(log::kRootTarget, "Window system: headless (chosen by {}), no window is shown", kBackendVariable);
    return std::unique_ptr<host::Backend>(std::make_unique<host::headless::HeadlessBackend>());
  }
  // GTK is initialised here, so this thread becomes the main thread that runs the event loop.
  auto backend = host::gtk::GtkBackend::create({.data_dir = site.webview_data_dir, .app_id = site.app_id});
  // A GTK failure goes back to the caller as it is; there is no silent fall back to the headless
  // back end.
  if (!backend) return std::move(backend).take_error();
  log::info(log::kRootTarget, "Window system: GTK with WebKitGTK; webview data in {}", site.webview_data_dir.string());
  return std::unique_ptr<host::Backend>(std::move(*backend));
}

}  // namespace rorer_edazuri::shell_entry
