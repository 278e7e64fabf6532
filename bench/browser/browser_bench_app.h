#pragma once
// The application the browser benchmarks run: the GTK back end with the browser's states, whose
// proxy resolves every name to a public test address and dials a loopback server instead (and a
// granted local page's own loopback server as it is), so the tabs' pages come from those servers,
// nothing leaves the machine and the address policy stays on.

#include <functional>
#include <string>

#include "host/app_handle.h"
#include "host/gtk/gtk_backend.h"

namespace rorer_edazuri::bench {

// Runs the application with its main window at `window_size`; the loopback server answers every
// request with the HTML `page`. `body` runs as the setup hook once the main webview has loaded;
// then the application exits and its data folder is removed.
void run_browser_bench_app(const std::string& page, host::LogicalSize window_size,
                           const std::function<void(host::AppHandle&, host::gtk::GtkBackend&)>& body);

}  // namespace rorer_edazuri::bench
