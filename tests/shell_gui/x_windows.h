#pragma once
// Windows read from the X server as a desktop reads them, for the tests of what a window manager
// made of the shell's windows: the managed clients of a process, and where a window lies.

#include <X11/Xlib.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace rorer_edazuri::shellgui {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A connection of the test's own to $DISPLAY; errors about windows that went meanwhile are ignored.
DisplayPtr open_display();

// A property of 32-bit items (cardinals, windows, atoms); empty when the window has none.
std::vector<unsigned long> long_property(Display* d, unsigned long window, const char* name, Atom type);

// The process's window as the manager lists it: the largest client of the process; 0 for none.
unsigned long client_window(pid_t pid);

// Where a window lies on the screen, with its size and whether it is mapped and seen.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};
Geometry geometry(unsigned long window);

// Runs xdotool with `args`, which works the pointer, the keyboard and windows as a user and the
// manager would, through the X server's test extension; whether it succeeded.
bool xdotool(std::vector<std::string> args);

}  // namespace rorer_edazuri::shellgui
