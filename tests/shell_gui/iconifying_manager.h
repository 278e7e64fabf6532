#pragma once
// Plays the window manager's part of minimising for a test on a display without one: a client
// asks the root window to make its window iconic (WM_CHANGE_STATE), and the manager unmaps it and
// records the iconic state, as a real manager does. It acts only for the window it is told of.

#include <memory>

namespace rorer_edazuri::shellgui {

class IconifyingManager {
 public:
  IconifyingManager();
  ~IconifyingManager();
  IconifyingManager(const IconifyingManager&) = delete;
  IconifyingManager& operator=(const IconifyingManager&) = delete;

  bool ready() const;
  // Handles the requests that arrived; true once `window` (an X window id) was made iconic.
  bool serve(unsigned long window);

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
  bool iconified_ = false;
};

}  // namespace rorer_edazuri::shellgui
