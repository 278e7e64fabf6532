/*
 * Reads windows' properties and geometry from the X server and sends input by running xdotool.
 * client_window and geometry open a fresh connection per call, so callers can poll them with
 * nothing but a pid or window id. Failed reads come back as an empty list, 0 or a default
 * Geometry.
 */
#include "shell_gui/x_windows.h"

#include <X11/Xatom.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rorer_edazuri::shellgui {

namespace {
// Windows come and go while they are read; an error about one that just went is no failure
// (Xlib's default handler would end the test process).
int ignore_errors(Display*, XErrorEvent*) { return 0; }
}  // namespace

DisplayPtr open_display() {
  XSetErrorHandler(ignore_errors);
  return DisplayPtr(XOpenDisplay(nullptr));
}

std::vector<unsigned long> long_property(Display* d, unsigned long window, const char* name, Atom type) {
  std::vector<unsigned long> values;
  // True means look up only: a name nobody has interned yet gives None, so no window can carry it.
  Atom atom = XInternAtom(d, name, True);
  if (atom == None) return values;
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // Reads at most 1024 items. Xlib hands format 32 data back as an array of longs, 8 bytes each on
  // 64-bit Linux, hence the cast below.
  if (XGetWindowProperty(d, window, atom, 0, 1024, False, type, &actual, &format, &items, &after, &data) == Success &&
      data && format == 32) {
    auto* longs = reinterpret_cast<unsigned long*>(data);
    values.assign(longs, longs + items);
  }
  if (data) XFree(data);
  return values;
}

unsigned long client_window(pid_t pid) {
  auto d = open_display();
  if (!d) return 0;
  unsigned long best = 0;
  long best_area = 0;
  for (unsigned long window : long_property(d.get(), DefaultRootWindow(d.get()), "_NET_CLIENT_LIST", XA_WINDOW)) {
    auto owner = long_property(d.get(), window, "_NET_WM_PID", XA_CARDINAL);
    if (owner.size() != 1 || static_cast<pid_t>(owner[0]) != pid) continue;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d.get(), window, &attributes)) continue;
    long area = long(attributes.width) * attributes.height;
    // Strictly larger, so of two equal windows the one listed first stays.
    if (area > best_area) {
      best = window;
      best_area = area;
    }
  }
  return best;
}

Geometry geometry(unsigned long window) {
  Geometry g;
  auto d = open_display();
  XWindowAttributes attributes;
  if (!d || !XGetWindowAttributes(d.get(), window, &attributes)) return g;
  Window child = 0;
  // The attributes' x and y are relative to the parent, which may be a manager's frame;
  // translating 0,0 gives the place on the screen.
  XTranslateCoordinates(d.get(), window, DefaultRootWindow(d.get()), 0, 0, &g.x, &g.y, &child);
  g.width = attributes.width;
  g.height = attributes.height;
  g.viewable = attributes.map_state == IsViewable;
  return g;
}

bool xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  pid_t child = ::fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // A failed fork, a signal or the 127 of a failed exec all give false.
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace rorer_edazuri::shellgui
