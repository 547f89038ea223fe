/*
 * Settles what it can by cheap tests, leaving the area uncut where one of them answers TRUE, and
 * works out the overlap only for a window wider or taller than the screen.
 */
#include "onscreen.h"

#include <gdk/gdkx.h>

gboolean
onscreen_cut (GtkWidget *widget, GdkRectangle *area)
{
  g_return_val_if_fail (GTK_IS_WIDGET (widget), FALSE);
  g_return_val_if_fail (area != NULL, FALSE);

  GdkWindow *window = gtk_widget_get_window (widget);
  if (area->width <= 0 || area->height <= 0)
    return FALSE;
  if (!window || !GDK_IS_X11_WINDOW (window))
    return TRUE;
  GdkWindow *root = gdk_screen_get_root_window (gdk_window_get_screen (window));
  const gint screen_width = gdk_window_get_width (root),
             screen_height = gdk_window_get_height (root);
  if (gdk_window_get_width (window) <= screen_width
      && gdk_window_get_height (window) <= screen_height)
    return TRUE;
  /* The one round trip to the server, for a window larger than the
     screen. */
  gint x = 0, y = 0;
  gdk_window_get_origin (window, &x, &y);
  // The screen in the window's coordinates: for a window with its origin at (-300, 50), it starts
  // at (300, -50).
  const GdkRectangle screen = { -x, -y, screen_width, screen_height };
  return gdk_rectangle_intersect (area, &screen, area);
}
