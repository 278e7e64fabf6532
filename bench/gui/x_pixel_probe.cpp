/*
 * Asks an X server about windows and their pixels over one connection, which open() makes and the
 * destructor closes. The id from viewable_window_of() goes into find_fill(), which searches a
 * picture of the whole window, and the spot found there goes into shows(), which fetches that one
 * pixel. Both turn raw pixels into 0 to 255 channels with the masks stored by the constructor and
 * compare them through close_to(). A request that fails gives an empty or false answer.
 */
#include "gui/x_pixel_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>
#include <cstdlib>
#include <vector>

namespace rorer_edazuri::bench {

namespace {

Display* as_display(void* display) { return static_cast<Display*>(display); }

// A window may go away between two requests (a program ending, GTK replacing a helper window):
// the request then fails, and that is an answer, not a reason to end the benchmark.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Shifts the masked bits down and scales them to 0..255, rounding down: with mask 0xF800, pixel
// 0x8000 gives 16 of 31, so 16 * 255 / 31 = 131.
int channel(unsigned long pixel, unsigned long mask) {
  // An empty mask would make the shift as wide as the type and the divisor zero.
  if (mask == 0) return 0;
  const unsigned long value = (pixel & mask) >> std::countr_zero(mask);
  const unsigned long top = mask >> std::countr_zero(mask);
  return static_cast<int>(value * 255 / top);
}

// Within a step of rounding: the server's pixel format may keep fewer bits than 8 per channel.
bool close_to(Rgb seen, Rgb wanted) {
  return std::abs(seen.red - wanted.red) <= 3 && std::abs(seen.green - wanted.green) <= 3 &&
         std::abs(seen.blue - wanted.blue) <= 3;
}

// Owns the picture, so early returns free it too; a copy would destroy the same picture twice.
struct Image {
  XImage* image = nullptr;
  ~Image() {
    if (image) XDestroyImage(image);
  }
};

}  // namespace

std::unique_ptr<XPixelProbe> XPixelProbe::open() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  // The handler holds for the whole process; Xlib's default one would exit on the first failed
  // request.
  XSetErrorHandler(ignore_x_error);
  return std::unique_ptr<XPixelProbe>(new XPixelProbe(display));
}

XPixelProbe::XPixelProbe(void* display) : display_(display) {
  Display* x = as_display(display_);
  // False creates the atom if no program has used the name yet.
  pid_atom_ = XInternAtom(x, "_NET_WM_PID", False);
  Visual* visual = DefaultVisual(x, DefaultScreen(x));
  red_mask_ = visual->red_mask;
  green_mask_ = visual->green_mask;
  blue_mask_ = visual->blue_mask;
}

XPixelProbe::~XPixelProbe() { XCloseDisplay(as_display(display_)); }

Rgb XPixelProbe::colour_of(unsigned long pixel) const {
  return {channel(pixel, red_mask_), channel(pixel, green_mask_), channel(pixel, blue_mask_)};
}

std::optional<unsigned long> XPixelProbe::viewable_window_of(int pid) {
  Display* x = as_display(display_);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return std::nullopt;
  std::optional<unsigned long> found;
  // Children come in stacking order, bottom first, so the lowest match wins.
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(x, children[i], &attributes) || attributes.map_state != IsViewable ||
        attributes.width < 100 || attributes.height < 100) {
      continue;
    }
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    if (XGetWindowProperty(x, children[i], pid_atom_, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &value) == Success &&
        value != nullptr) {
      // Xlib hands out format 32 items as longs, whatever the width of long. A window without the
      // property also reports Success, but with format 0.
      if (format == 32 && items == 1 && static_cast<int>(*reinterpret_cast<unsigned long*>(value)) == pid) {
        found = children[i];
      }
      XFree(value);
    }
  }
  if (children) XFree(children);
  return found;
}

std::optional<WindowSpot> XPixelProbe::find_fill(unsigned long window, Rgb colour) {
  Display* x = as_display(display_);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(x, window, &attributes)) return std::nullopt;
  Image shot{XGetImage(x, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap)};
  if (!shot.image) return std::nullopt;
  const int width = attributes.width;
  const int height = attributes.height;
  // Each pixel is converted once here, because the 5×5 squares tried below overlap.
  std::vector<char> matches(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x_at = 0; x_at < width; ++x_at) {
      matches[static_cast<std::size_t>(y) * width + x_at] = close_to(colour_of(XGetPixel(shot.image, x_at, y)), colour);
    }
  }
  auto fill_at = [&](int left, int top) {
    for (int dy = 0; dy < 5; ++dy) {
      for (int dx = 0; dx < 5; ++dx) {
        if (!matches[static_cast<std::size_t>(top + dy) * width + left + dx]) return false;
      }
    }
    return true;
  };
  // Bounds keep the square inside the picture; a window under 5 pixels either way yields nothing.
  // A corner at (10, 20) gives the spot (12, 22).
  for (int y = 0; y + 5 <= height; ++y) {
    for (int x_at = 0; x_at + 5 <= width; ++x_at) {
      if (fill_at(x_at, y)) return WindowSpot{x_at + 2, y + 2};
    }
  }
  return std::nullopt;
}

bool XPixelProbe::shows(unsigned long window, WindowSpot spot, Rgb colour) {
  Image pixel{XGetImage(as_display(display_), window, spot.x, spot.y, 1, 1, AllPlanes, ZPixmap)};
  // The null test must come first: XGetImage returns null if the window is gone or the spot lies
  // outside it.
  return pixel.image && close_to(colour_of(XGetPixel(pixel.image, 0, 0)), colour);
}

}  // namespace rorer_edazuri::bench
