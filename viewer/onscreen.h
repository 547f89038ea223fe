/* The part of the view the screen can show.  A frame is played at its own
   size, however large: a window of 10000 x 10000 pixels shows the screen's
   worth of it, and what lies beyond is never seen until the window moves,
   when the display exposes it.  Painting it, and asking for it to be
   painted, would cost the main thread a copy of the whole picture, sent to
   the X server, with every frame. */
#ifndef ONSCREEN_H
#define ONSCREEN_H

#include <gtk/gtk.h>

G_BEGIN_DECLS

/* Cuts AREA, in WIDGET's coordinates, to the part of WIDGET that lies on
   its screen; false where none of it does.  On X11 only, and only for a
   widget larger than the screen (for the others the cut would save
   nothing); a Wayland client knows nothing of where it is. */
gboolean onscreen_cut (GtkWidget *widget, GdkRectangle *area);

G_END_DECLS

#endif /* ONSCREEN_H */
