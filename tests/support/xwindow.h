// Looking at and poking windows on the X server the tests run against.
#ifndef XWINDOW_H
#define XWINDOW_H

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mngwriter.h"

namespace xwindow {

struct Rgb {
  std::uint8_t r, g, b;
  mngw::Rgba rgba() const { return {r, g, b, 255}; }
  bool operator==(const Rgb &o) const { return r == o.r && g == o.g && b == o.b; }
  bool operator!=(const Rgb &o) const { return !(*this == o); }
};
std::string to_string(const Rgb &c);

// A rectangle of pixels read back from the server.
struct Capture {
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;
  Rgb at(int x, int y) const { return pixels[std::size_t(y) * width + x]; }
};

// Where `actual`, read at (x0, y0), differs from `expected` by more than
// `tolerance` in any channel, described for a test message; empty if it
// matches everywhere.
std::string compare(const Capture &actual, int x0, int y0, const mngw::Image &expected,
                    int tolerance = 0);

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// A connection of the test's own.
class Connection {
 public:
  Connection();                          // to $DISPLAY
  explicit Connection(Display *shared);  // borrows an open one
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  Display *display() const { return dpy_; }
  explicit operator bool() const { return dpy_ != nullptr; }

  // The viewable toplevel window of process `pid`, if there is one.
  std::optional<Window> find_window(long pid);
  std::string title(Window w);
  Geometry geometry(Window w);  // size, and position on the root window
  Capture capture(Window w, int x, int y, int width, int height);
  Capture capture(Window w);

  // Presses and releases a key with the pointer over the window and the
  // focus on it; or only presses or only releases it.
  void key(Window w, const char *keysym_name);
  void key_down(Window w, const char *keysym_name);
  void key_up(const char *keysym_name);
  // The same for a mouse button at (x, y) in the window.
  void click(Window w, int x, int y, unsigned button = 1);
  void button_down(Window w, int x, int y, unsigned button);
  void button_up(unsigned button);
  void close_request(Window w);
  void resize(Window w, int width, int height);
  void move(Window w, int x, int y);  // to (x, y) on the root window

 private:
  Display *dpy_ = nullptr;
  bool owned_ = false;
};

// Calls `done` until it says yes or `timeout`, scaled (process::scaled),
// has passed.
bool wait_for(const std::function<bool()> &done,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace xwindow

#endif
