// A toplevel window holding one view, destroyed with it: the one the
// in-process suites load streams into.
#ifndef VIEW_WINDOW_H
#define VIEW_WINDOW_H

#include <gtk/gtk.h>

#include <cstdint>

#include "contract.h"
#include "flickpane.h"
#include "mngwriter.h"
#include "xwindow.h"

namespace harness {

class ViewWindow {
 public:
  ViewWindow();
  ~ViewWindow();
  ViewWindow(const ViewWindow &) = delete;
  ViewWindow &operator=(const ViewWindow &) = delete;

  GtkWidget *window;
  Flickpane *view;
  GtkWidget *widget() const { return GTK_WIDGET(view); }

  // Loads the bytes, freed as soon as the load returns, and waits, if it
  // has to, until the read is over and the escort has let the display
  // start; whether it has.
  bool load(mngw::Bytes bytes);
  // Waits until the view has nothing more to do from the main loop before
  // its next display call.
  void settle() const;
  // Runs the pending timeout now, as if its delay had passed, and the
  // display call it makes; false if none is pending.
  bool step();

  // Shows the window and waits until the server has drawn it once; false
  // if it never maps.
  bool show();
  // The view's background colour, once realized.
  xwindow::Rgb background() const;
  // The probe's options for playing a stream as this view does, with the
  // canvas digests.
  ProbeOptions as_the_view();
  // The view's window as the X server holds it.
  xwindow::Capture screen(int width, int height) const;
  // The canvas, as an image and as the probe's digest of it.
  mngw::Image canvas() const;
  std::uint32_t canvas_digest() const;
};

}  // namespace harness

#endif
