#pragma once
// Reads what the X server shows: a program's top-level window (found by its _NET_WM_PID, as a
// desktop finds it) and the colour of its pixels. The start-up benchmark polls one pixel of a
// known colour to tell when a window has painted its first screen, the same way for every
// program it compares.

#include <memory>
#include <optional>

namespace rorer_edazuri::bench {

struct Rgb {
  int red = 0;
  int green = 0;
  int blue = 0;
};

// A point in a window's own coordinates.
struct WindowSpot {
  int x = 0;
  int y = 0;
};

class XPixelProbe {
 public:
  // Connects to $DISPLAY; nothing when there is no X server to read.
  static std::unique_ptr<XPixelProbe> open();
  ~XPixelProbe();
  XPixelProbe(const XPixelProbe&) = delete;
  XPixelProbe& operator=(const XPixelProbe&) = delete;

  // The viewable top-level window of process `pid` that is at least 100 pixels wide and high
  // (GTK also keeps small and unmapped helper windows), or nothing.
  std::optional<unsigned long> viewable_window_of(int pid);

  // A spot inside an area of `colour` in the window: the centre of the first 5×5 square that is
  // all of that colour, so it lies in a fill rather than on an anti-aliased edge; nothing when
  // the window shows no such square (or is gone). Reads the whole window.
  std::optional<WindowSpot> find_fill(unsigned long window, Rgb colour);

  // Whether the window's pixel at `spot` shows `colour` now. Reads one pixel.
  bool shows(unsigned long window, WindowSpot spot, Rgb colour);

 private:
  explicit XPixelProbe(void* display);
  Rgb colour_of(unsigned long pixel) const;

  void* display_;
  unsigned long pid_atom_ = 0;
  unsigned long red_mask_ = 0;
  unsigned long green_mask_ = 0;
  unsigned long blue_mask_ = 0;
};

}  // namespace rorer_edazuri::bench
