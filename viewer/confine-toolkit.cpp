#include "confine-toolkit.h"

#include "confine.h"

#include <gdk/gdkx.h>

/* An expose of the whole window paints it and the widgets drawn in its own
   window once, the frame among them. */
static void
paint_once (GtkWidget *window)
{
  GdkWindow *drawable = gtk_widget_get_window (window);
  if (!drawable)
    return;
  GdkEvent *event = gdk_event_new (GDK_EXPOSE);
  event->expose.window = GDK_WINDOW (g_object_ref (drawable));
  event->expose.area = window->allocation;
  event->expose.area.x = event->expose.area.y = 0;
  event->expose.region = gdk_region_rectangle (&event->expose.area);
  gtk_widget_send_expose (window, event);
  gdk_event_free (event);
}

gboolean
confine_after_show (GtkWidget *window)
{
  paint_once (window);
  Display *display = GDK_DISPLAY_XDISPLAY (gtk_widget_get_display (window));
  /* Xlib reads the texts of X errors from a file the first time it says
     one, as the toolkit does before it ends the program on one. */
  char text[80];
  XGetErrorDatabaseText (display, "XProtoError", "0", "", text, sizeof text);
  /* The toolkit hands the server its pictures in SysV shared memory only
     where the server offers MIT-SHM, which it hides from an untrusted
     client. */
  int opcode = 0, event = 0, error = 0;
  const gboolean shared_memory = XQueryExtension (display, "MIT-SHM", &opcode, &event, &error);
  return confine_process (shared_memory);
}
