#include "confine-toolkit.h"

#include "confine.h"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

/* The window drawn once, off the screen: a theme reads the images its
   styles name only when it first draws them. */
static void
draw_once (GtkWidget *window)
{
  /* Laid out now, as its first frame would lay it out. */
  gtk_container_check_resize (GTK_CONTAINER (window));
  const int width = MAX (gtk_widget_get_allocated_width (window), 1);
  const int height = MAX (gtk_widget_get_allocated_height (window), 1);
  cairo_surface_t *surface = cairo_image_surface_create (CAIRO_FORMAT_ARGB32, width, height);
  cairo_t *cr = cairo_create (surface);
  gtk_widget_draw (window, cr);
  cairo_destroy (cr);
  cairo_surface_destroy (surface);
}

/* What an X client would read later: Xlib's texts of X errors, read from a
   file the first time it says one, as the toolkit does before it ends the
   program on one.  Whether it needs SysV shared memory: the toolkit hands
   the server its pictures in it only where the server offers MIT-SHM,
   which it hides from an untrusted client. */
static gboolean
settle_x11 (GdkDisplay *display)
{
  Display *x = GDK_DISPLAY_XDISPLAY (display);
  char text[80];
  XGetErrorDatabaseText (x, "XProtoError", "0", "", text, sizeof text);
  int opcode = 0, event = 0, error = 0;
  return XQueryExtension (x, "MIT-SHM", &opcode, &event, &error);
}

/* A Wayland client sets the pointer's image itself whenever the pointer
   enters its window, from the cursor theme's files: the theme is loaded
   now, and held.  Its buffers and the keymap the compositor sends are
   files in memory, which need no path. */
static void
settle_wayland (GdkDisplay *display)
{
  static GdkCursor *held = NULL;
  if (!held)
    held = gdk_cursor_new_from_name (display, "default");
}

gboolean
confine_after_show (GtkWidget *window)
{
  draw_once (window);
  GdkDisplay *display = gtk_widget_get_display (window);
  gboolean shared_memory = FALSE;
  if (GDK_IS_X11_DISPLAY (display))
    shared_memory = settle_x11 (display);
  if (GDK_IS_WAYLAND_DISPLAY (display))
    settle_wayland (display);
  return confine_process (shared_memory);
}
