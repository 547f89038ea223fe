/*
 * Makes a GLib source that wakes the main loop through a timerfd or its own ready time, whichever
 * comes first, and closes the descriptor on finalization.
 */
#include "timeout.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <ctime>

namespace {

struct Timeout
{
  // Must stay first: the casts between GSource and Timeout rely on it.
  GSource source;
  int timer; /* a timerfd, or -1 where none could be had */
};

} // namespace

extern "C" {

static gboolean
timeout_dispatch (GSource *, GSourceFunc callback, gpointer data)
{
  // The timer is never read or rearmed, so FUNC must return G_SOURCE_REMOVE or it runs again at
  // once.
  return callback (data);
}

static void
timeout_finalize (GSource *source)
{
  const int timer = reinterpret_cast<Timeout *> (source)->timer;
  if (timer >= 0)
    close (timer);
}
}

static GSourceFuncs timeout_funcs = { NULL, NULL, timeout_dispatch, timeout_finalize, NULL, NULL };

guint
timeout_at (gint64 due, GSourceFunc func, gpointer data)
{
  GSource *source = g_source_new (&timeout_funcs, sizeof (Timeout));
  Timeout *timeout = reinterpret_cast<Timeout *> (source);
  timeout->timer = timerfd_create (CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  itimerspec when = {};
  // A DUE of 2500001 becomes 2 s and 500001000 ns.
  when.it_value.tv_sec = time_t (due / G_USEC_PER_SEC);
  when.it_value.tv_nsec = long (due % G_USEC_PER_SEC) * 1000;
  if (timeout->timer >= 0 && timerfd_settime (timeout->timer, TFD_TIMER_ABSTIME, &when, NULL) == 0)
    g_source_add_unix_fd (source, timeout->timer, G_IO_IN);
  /* Where no kernel timer could be had, the main loop's own wait serves. */
  g_source_set_ready_time (source, due);
  g_source_set_callback (source, func, data, NULL);
  const guint id = g_source_attach (source, NULL);
  // The context keeps its own reference until the source is removed.
  g_source_unref (source);
  return id;
}
