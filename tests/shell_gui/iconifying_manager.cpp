#include "shell_gui/iconifying_manager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace rorer_edazuri::shellgui {

struct IconifyingManager::Connection {
  Display* display = nullptr;
  Atom change_state = 0;
  Atom wm_state = 0;
};

IconifyingManager::IconifyingManager() : connection_(std::make_unique<Connection>()) {
  connection_->display = XOpenDisplay(nullptr);
  if (!connection_->display) return;
  connection_->change_state = XInternAtom(connection_->display, "WM_CHANGE_STATE", False);
  connection_->wm_state = XInternAtom(connection_->display, "WM_STATE", False);
  // Requests to the root window reach every client that follows its children's structure.
  // Synced, not only flushed: the server must have taken the selection before the window asks,
  // or a request it reads first from the window's own connection reaches nobody.
  XSelectInput(connection_->display, DefaultRootWindow(connection_->display), SubstructureNotifyMask);
  XSync(connection_->display, False);
}

IconifyingManager::~IconifyingManager() {
  if (connection_->display) XCloseDisplay(connection_->display);
}

bool IconifyingManager::ready() const { return connection_->display != nullptr; }

bool IconifyingManager::serve(unsigned long window) {
  Display* display = connection_->display;
  while (display && XPending(display)) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != ClientMessage || event.xclient.message_type != connection_->change_state ||
        event.xclient.window != window || event.xclient.data.l[0] != IconicState) {
      continue;
    }
    long state[2] = {IconicState, None};
    XChangeProperty(display, window, connection_->wm_state, connection_->wm_state, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(state), 2);
    XUnmapWindow(display, window);
    XFlush(display);
    iconified_ = true;
  }
  return iconified_;
}

}  // namespace rorer_edazuri::shellgui
