// GoogleTest before Xlib, whose macros (None) would break it.
#include "gtk_harness.h"
#include "view_window.h"

#include "play.h"
#include "probe_runner.h"

namespace harness {

// The new view is a floating widget whose reference the window takes over when it is added, so the
// destructor need destroy only the window.
ViewWindow::ViewWindow()
    : window(gtk_window_new(GTK_WINDOW_TOPLEVEL)), view(FLICKPANE(flickpane_new())) {
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
}

ViewWindow::~ViewWindow() { gtk_widget_destroy(window); }

bool ViewWindow::load(mngw::Bytes bytes) {
  const gboolean loaded = flickpane_load_mng_from_memory(view, bytes.data(), guint(bytes.size()));
  // Swapping with an empty temporary frees the storage, which clear() need not do, before settle()
  // lets the read go on from the main loop.
  mngw::Bytes().swap(bytes);
  settle();
  // Both halves are needed: the load can return TRUE with the read still going on, and a failure
  // after that shows as a null handle once the view has settled.
  return loaded && view->MNG_handle != nullptr;
}

void ViewWindow::settle() const {
  run_until([&] { return !busy(view); }, 30000);
}

bool ViewWindow::step() {
  if (!fire_timeout(view)) return false;
  settle();
  return true;
}

bool ViewWindow::show() {
  gtk_widget_show_all(window);
  const bool mapped = run_until(
      [&] { return GTK_WIDGET_MAPPED(widget()) && gdk_window_is_viewable(widget()->window); });
  // The order matters: pending redraws go out first, the sync waits until the server has carried
  // them out, and the loop then handles queued events without blocking.
  gdk_window_process_all_updates();
  gdk_display_sync(gdk_display_get_default());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return mapped;
}

xwindow::Rgb ViewWindow::background() const {
  const GdkColor &c = widget()->style->bg[GTK_STATE_NORMAL];
  // GdkColor has 16 bits a channel and the high byte is kept: 0xD6D6 becomes 0xD6.
  return {guint8(c.red >> 8), guint8(c.green >> 8), guint8(c.blue >> 8)};
}

ProbeOptions ViewWindow::as_the_view() {
  gtk_widget_realize(widget());
  const GdkColor &c = widget()->style->bg[GTK_STATE_NORMAL];
  ProbeOptions options = runner::test_options();
  options.background[0] = c.red;
  options.background[1] = c.green;
  options.background[2] = c.blue;
  options.digests = true;
  return options;
}

xwindow::Capture ViewWindow::screen(int width, int height) const {
  xwindow::Capture c;
  GdkPixbuf *pb =
      gdk_pixbuf_get_from_drawable(nullptr, widget()->window, nullptr, 0, 0, 0, 0, width, height);
  if (!pb) return c;
  c.width = width;
  c.height = height;
  const int stride = gdk_pixbuf_get_rowstride(pb), channels = gdk_pixbuf_get_n_channels(pb);
  const guchar *px = gdk_pixbuf_get_pixels(pb);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Rows are found by the stride, which padding can make longer than width * channels.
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
      // Rows are packed, three bytes a pixel: in a canvas 100 wide, (2, 1) starts at (100 + 2) * 3
      // = 306.
      const guchar *p = view->MNG_drawing_buffer + (std::size_t(y) * view->width + x) * 3;
      img.at(x, y) = {p[0], p[1], p[2], 255};
    }
  return img;
}

std::uint32_t ViewWindow::canvas_digest() const {
  return runner::digest(view->MNG_drawing_buffer, std::size_t(view->width) * view->height * 3);
}

}  // namespace harness
