// GoogleTest before Xlib, whose macros (None) would break it.
#include "gtk_harness.h"
#include "view_window.h"

#include <cmath>

#include "play.h"
#include "probe_runner.h"

namespace harness {

ViewWindow::ViewWindow()
    : window(gtk_window_new(GTK_WINDOW_TOPLEVEL)), view(FLICKPANE(flickpane_new())) {
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
}

// Destroying the window destroys the view inside it as well.
ViewWindow::~ViewWindow() { gtk_widget_destroy(window); }

bool ViewWindow::load(mngw::Bytes bytes) {
  const gboolean loaded = flickpane_load_mng_from_memory(view, bytes.data(), guint(bytes.size()));
  // Frees the stream before settle() lets the view work on, so the view must not depend on the
  // buffer it was given.
  mngw::Bytes().swap(bytes);
  settle();
  // The handle is looked at after settling, so a load that was accepted but left no handle counts
  // as failed.
  return loaded && view->MNG_handle != nullptr;
}

void ViewWindow::settle() const {
  run_until([&] { return !busy(view); }, 30000);
}

bool ViewWindow::step() {
  if (!fire_timeout(view)) return false;
  // Work started by the timeout is given time to finish before the caller looks at the canvas.
  settle();
  return true;
}

bool ViewWindow::show() {
  gtk_widget_show_all(window);
  const bool mapped = run_until([&] {
    GdkWindow *w = gtk_widget_get_window(widget());
    return gtk_widget_get_mapped(widget()) && w && gdk_window_is_viewable(w);
  });
  // Drawn once: its frame clock has painted it, and the server has it.
  bool drawn = false;
  // Connected after the default handler, so the flag is set once the window's contents have been
  // drawn. Returning FALSE lets the signal carry on.
  const gulong id = g_signal_connect_after(
      window, "draw", G_CALLBACK(+[](GtkWidget *, cairo_t *, gpointer flag) -> gboolean {
        *static_cast<bool *>(flag) = true;
        return FALSE;
      }),
      &drawn);
  // Asks for a fresh draw, since an earlier one may have passed before the handler was connected.
  gtk_widget_queue_draw(window);
  run_until([&] { return drawn; });
  // The handler holds the address of the local `drawn`, so it must go before this function
  // returns.
  g_signal_handler_disconnect(window, id);
  gdk_display_sync(gdk_display_get_default());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return mapped && drawn;
}

// What shows behind a widget: its own background, or the first of its
// ancestors' that is not transparent; white where none is.
static xwindow::Rgb background_of(GtkWidget *widget) {
  // Any alpha above 0 ends the climb; a half-clear background is taken at its full colour, not
  // mixed with what lies behind.
  for (GtkWidget *w = widget; w; w = gtk_widget_get_parent(w)) {
    GtkStyleContext *context = gtk_widget_get_style_context(w);
    // Each query allocates a colour, which is freed on every pass, before the return too.
    GdkRGBA *rgba = nullptr;
    gtk_style_context_get(context, gtk_style_context_get_state(context),
                          GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &rgba, nullptr);
    const bool shows = rgba && rgba->alpha > 0;
    xwindow::Rgb out = {};
    if (shows)
      out = {guint8(std::lround(rgba->red * 255)), guint8(std::lround(rgba->green * 255)),
             guint8(std::lround(rgba->blue * 255))};
    if (rgba) gdk_rgba_free(rgba);
    if (shows) return out;
  }
  return {255, 255, 255};
}

xwindow::Rgb ViewWindow::background() const { return background_of(widget()); }

ProbeOptions ViewWindow::as_the_view() {
  const xwindow::Rgb c = background();
  ProbeOptions options = runner::test_options();
  // Multiplying by 257 repeats the byte in both halves: 128 becomes 0x8080 and 255 becomes 0xFFFF.
  options.background[0] = std::uint16_t(c.r * 257);
  options.background[1] = std::uint16_t(c.g * 257);
  options.background[2] = std::uint16_t(c.b * 257);
  options.digests = true;
  return options;
}

xwindow::Capture ViewWindow::screen(int width, int height) const {
  xwindow::Capture c;
  GdkPixbuf *pb = gdk_pixbuf_get_from_window(gtk_widget_get_window(widget()), 0, 0, width, height);
  // Without a pixbuf the capture is returned as it was made, with no pixels added.
  if (!pb) return c;
  c.width = width;
  c.height = height;
  const int stride = gdk_pixbuf_get_rowstride(pb), channels = gdk_pixbuf_get_n_channels(pb);
  const guchar *px = gdk_pixbuf_get_pixels(pb);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const guchar *p = px + std::ptrdiff_t(y) * stride + std::ptrdiff_t(x) * channels;
      c.pixels.push_back({p[0], p[1], p[2]});
    }
  g_object_unref(pb);
  return c;
}

mngw::Image ViewWindow::canvas() const {
  mngw::Image img(view->width, view->height);
  for (std::uint32_t y = 0; y < view->height; ++y)
    for (std::uint32_t x = 0; x < view->width; ++x) {
      // The buffer holds blue, green, red and a fourth byte, in rows without padding; the fourth
      // byte is ignored and the pixel made opaque.
      const guchar *p = view->MNG_drawing_buffer + (std::size_t(y) * view->width + x) * 4;
      img.at(x, y) = {p[2], p[1], p[0], 255};
    }
  return img;
}

std::uint32_t ViewWindow::canvas_digest() const {
  // The raw buffer is digested, fourth bytes included, so it matches the probe's digest only where
  // those are 0xFF.
  return runner::digest(view->MNG_drawing_buffer, std::size_t(view->width) * view->height * 4);
}

}  // namespace harness
