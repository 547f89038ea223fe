/* Timeouts due at a microsecond of the monotonic clock, for the view's
   frames: GLib's own are due a whole number of milliseconds after the main
   loop last read the clock, and its wait for them rounds up to the next
   millisecond, which would add up over a play.  A kernel timer wakes the
   main loop at the time itself. */
#ifndef TIMEOUT_H
#define TIMEOUT_H

#include <glib.h>

/* A one-shot timeout that runs FUNC (DATA) at DUE (g_get_monotonic_time's
   clock) from the default main context; its source's id, which
   g_source_remove takes. */
guint timeout_at (gint64 due, GSourceFunc func, gpointer data);

#endif /* TIMEOUT_H */
