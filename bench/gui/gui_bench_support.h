#pragma once
// What the GUI benchmarks share: turning the GTK loop until a condition holds, and a main that
// needs an X display.

#include <chrono>
#include <functional>
#include <map>

namespace rorer_edazuri::bench {

// Turns the GTK loop until `condition` holds or `limit` passes; answers whether it held.
bool spin_until(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60));

// Every running process's parent: pid -> parent pid, as /proc shows them now.
std::map<int, int> process_parents();

// Initialises GTK (without compositing or the accessibility bus) and runs the benchmarks; `name`
// is the executable's name for the message shown when there is no display.
int run_gtk_benchmarks(int argc, char** argv, const char* name);

}  // namespace rorer_edazuri::bench
