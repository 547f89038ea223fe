/*
 * Finds another program's windows over Xlib, reads their pixels and sends them synthetic input
 * through the XTest extension. Presses ask geometry() first, since XTest moves the pointer in root
 * coordinates while callers give window ones. Methods that change something end in XSync, so the
 * server has handled the request on return, though the program may still be reacting to it.
 * wait_for() bridges that gap by polling. A read that fails gives an empty result, which callers
 * can poll again.
 */
#include "xwindow.h"

#include "process.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace xwindow {

// The casts to int matter: a uint8_t would be streamed as a character.
std::string to_string(const Rgb &c) {
  std::ostringstream out;
  out << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
  return out.str();
}

// Walks the expected image, so captured pixels beyond it are not looked at, and its alpha is
// ignored. A pixel that falls outside the capture counts as different whatever the tolerance: with
// x0 = -1, column 0 of the image reads as "nothing".
std::string compare(const Capture &actual, int x0, int y0, const mngw::Image &expected,
                    int tolerance) {
  int bad = 0;
  std::ostringstream out;
  for (std::uint32_t y = 0; y < expected.height; ++y)
    for (std::uint32_t x = 0; x < expected.width; ++x) {
      const int ax = x0 + int(x), ay = y0 + int(y);
      const mngw::Rgba &e = expected.at(x, y);
      const bool inside = ax >= 0 && ay >= 0 && ax < actual.width && ay < actual.height;
      const Rgb a = inside ? actual.at(ax, ay) : Rgb{0, 0, 0};
      const bool same = inside && std::abs(a.r - e.r) <= tolerance &&
                        std::abs(a.g - e.g) <= tolerance && std::abs(a.b - e.b) <= tolerance;
      if (same) continue;
      // Describes the first five differences but goes on counting the rest for the total.
      if (bad++ < 5)
        out << " at (" << x << "," << y << ") got " << (inside ? to_string(a) : "nothing")
            << " want " << to_string({e.r, e.g, e.b}) << ";";
    }
  if (!bad) return {};
  return std::to_string(bad) + " of " + std::to_string(expected.width * expected.height) +
         " pixels differ:" + out.str();
}

// Windows come and go under the tests' feet: a window that vanished or changed
// size between two requests is an error to retry on, not one that ends the
// process (Xlib's default handler calls exit from inside the request).
static int ignore_error(Display *, XErrorEvent *) { return 0; }

Connection::Connection() : owned_(true) {
  XSetErrorHandler(ignore_error);
  // The server may not accept connections yet, so this retries. On timeout dpy_ stays null, which
  // operator bool reports.
  wait_for([this] { return (dpy_ = XOpenDisplay(nullptr)) != nullptr; }, std::chrono::seconds(5));
}

// Leaves the process's error handler as it is, and the caller must keep the display open while
// this object is in use.
Connection::Connection(Display *shared) : dpy_(shared), owned_(false) {}

Connection::~Connection() {
  if (dpy_ && owned_) XCloseDisplay(dpy_);
}

static std::optional<long> window_pid(Display *dpy, Window w) {
  // With True the atom is not created: None means that no client has named it yet, so no window
  // can carry it.
  Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", True);
  if (pid_atom == None) return std::nullopt;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char *data = nullptr;
  std::optional<long> pid;
  // Xlib hands back format 32 items as an array of long, even where long has 64 bits, hence the
  // cast below.
  if (XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data && count == 1 && format == 32)
    pid = *reinterpret_cast<long *>(data);
  if (data) XFree(data);
  return pid;
}

// Looks only at direct children of the root, so a window that a window manager has put inside a
// frame is not found.
std::optional<Window> Connection::find_window(long pid) {
  if (!dpy_) return std::nullopt;
  Window root_return, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_return, &parent, &children, &n))
    return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes attrs;
    if (window_pid(dpy_, children[i]) == pid && XGetWindowAttributes(dpy_, children[i], &attrs) &&
        attrs.map_state == IsViewable)
      found = children[i];
  }
  if (children) XFree(children);
  return found;
}

std::string Connection::title(Window w) {
  char *name = nullptr;
  std::string out;
  if (XFetchName(dpy_, w, &name) && name) out = name;
  if (name) XFree(name);
  return out;
}

Geometry Connection::geometry(Window w) {
  // Zeroed so that a vanished window has size 0 by 0, for which capture() returns an empty
  // Capture.
  XWindowAttributes attrs{};
  XGetWindowAttributes(dpy_, w, &attrs);
  Geometry g;
  Window child;
  // The position in attrs is relative to the parent, so the window's origin is translated to the
  // root instead.
  XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &g.x, &g.y, &child);
  g.width = attrs.width;
  g.height = attrs.height;
  return g;
}

Capture Connection::capture(Window w, int x, int y, int width, int height) {
  Capture c;
  if (width <= 0 || height <= 0) return c;
  XSync(dpy_, False);
  // Gives null if the window is gone or the rectangle reaches outside it.
  XImage *img = XGetImage(dpy_, w, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  if (!img) return c;
  // Shifts the mask down to bit 0, then scales the channel to 0..255. With mask 0xf800 the shift
  // is 11 and the mask becomes 31, so a value of 16 gives 16 * 255 / 31 = 131. An empty mask gives
  // 0.
  auto channel = [](unsigned long pixel, unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
      mask >>= 1;
      ++shift;
    }
    return std::uint8_t(((pixel >> shift) & mask) * 255 / (mask ? mask : 1));
  };
  c.width = width;
  c.height = height;
  c.pixels.reserve(std::size_t(width) * height);
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col) {
      const unsigned long p = XGetPixel(img, col, row);
      c.pixels.push_back(
          {channel(p, img->red_mask), channel(p, img->green_mask), channel(p, img->blue_mask)});
    }
  XDestroyImage(img);
  return c;
}

Capture Connection::capture(Window w) {
  const Geometry g = geometry(w);
  return capture(w, 0, 0, g.width, g.height);
}

void Connection::key_down(Window w, const char *keysym_name) {
  const Geometry g = geometry(w);
  XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), g.x + g.width / 2, g.y + g.height / 2,
                       CurrentTime);
  XSetInputFocus(dpy_, w, RevertToPointerRoot, CurrentTime);
  // Sends the bare keycode without modifiers, so a keysym that needs Shift must have it pressed
  // separately.
  XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, XStringToKeysym(keysym_name)), True, CurrentTime);
  XSync(dpy_, False);
}

void Connection::key_up(const char *keysym_name) {
  XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, XStringToKeysym(keysym_name)), False, CurrentTime);
  XSync(dpy_, False);
}

void Connection::key(Window w, const char *keysym_name) {
  key_down(w, keysym_name);
  key_up(keysym_name);
}

void Connection::button_down(Window w, int x, int y, unsigned button) {
  const Geometry g = geometry(w);
  // A window at (100, 50) and a point (5, 7) put the pointer at (105, 57) on the root.
  XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), g.x + x, g.y + y, CurrentTime);
  XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
  XSync(dpy_, False);
}

void Connection::button_up(unsigned button) {
  XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
  XSync(dpy_, False);
}

void Connection::click(Window w, int x, int y, unsigned button) {
  button_down(w, x, y, button);
  button_up(button);
}

void Connection::close_request(Window w) {
  // What a window manager sends when the user closes the window.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window.
  XSendEvent(dpy_, w, False, NoEventMask, &ev);
  XSync(dpy_, False);
}

void Connection::resize(Window w, int width, int height) {
  XResizeWindow(dpy_, w, unsigned(width), unsigned(height));
  XSync(dpy_, False);
}

void Connection::move(Window w, int x, int y) {
  XMoveWindow(dpy_, w, x, y);
  XSync(dpy_, False);
}

// Tests `done` before the deadline, so it runs at least once, and a late yes still counts. A slow
// `done` can overrun the timeout, as it is not interrupted.
bool wait_for(const std::function<bool()> &done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + process::scaled(timeout);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace xwindow
