#pragma once
// What the in-process GUI benchmarks share: turning the GTK loop until a condition holds, an
// application run on the GTK back end in a data folder of its own, and a main that needs an X
// display.

#include <chrono>
#include <functional>
#include <set>

#include "host/app.h"
#include "host/gtk/gtk_backend.h"

namespace rorer_edazuri::bench {

// Turns the GTK loop until `condition` holds or `limit` passes; answers whether it held.
bool spin_until(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60));

// The process ids of WebKit's web and network processes that are children of this process now.
std::set<int> webkit_helpers();
// Turns the GTK loop until every one of those processes left is one of `kept` (at most `limit`;
// a default web context's network process lives as long as this process); answers whether it came
// to that.
bool wait_for_webkit_helpers_to_end(const std::set<int>& kept = {},
                                    std::chrono::seconds limit = std::chrono::seconds(30));

// How run_bench_app sets up its back end.
struct BenchAppOptions {
  // The main page's JSON calls travel as script messages; off, they take the IPC scheme (the two
  // roads a call can take, which the IPC benchmarks compare).
  bool page_messages = true;
};

// Runs an application on the GTK back end in a temporary HOME (its webview data there too),
// removed with the environment restored once the application and WebKit's helper processes have
// ended. `configure` gives the builder its main window (labelled "main") and what it serves;
// `body` runs as the setup hook once that window's webview has finished its first load, and the
// application exits when it returns. Answers why it could not run, or that the page never loaded
// (`body` did not run then).
base::Status run_bench_app(const std::function<void(host::Builder&)>& configure,
                           const std::function<void(host::AppHandle&, host::gtk::GtkBackend&)>& body,
                           const BenchAppOptions& options = {});

// Initialises GTK (without compositing or the accessibility bus) and runs the benchmarks; `name`
// is the executable's name for the message shown when there is no display.
int run_gtk_benchmarks(int argc, char** argv, const char* name);

}  // namespace rorer_edazuri::bench
