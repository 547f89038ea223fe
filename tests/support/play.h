// Driving a view through its animation as fast as it goes.
#ifndef PLAY_H
#define PLAY_H

#include "flickpane-private.h"

namespace harness {

// The display call the view is to make next.
inline guint display_step(const Flickpane *view) { return view->priv->display_step; }

// Whether the view has more to do from the main loop before it may make its
// next call: the read goes on, or it waits for its escort.
inline bool busy(const Flickpane *view) {
  const FlickpanePrivate *p = view->priv;
  return p->read_waiting || p->later != 0 || p->display_waiting;
}

// Whether the view's display has ended or stopped: no timeout pending, and
// nothing to wait for.
inline bool ended(const Flickpane *view) { return view->timeout_ID == 0 && !busy(view); }

// Runs the view's pending timeout now, as if its delay had passed, and the
// main loop until it has fired; false if none is pending.
inline bool fire_timeout(Flickpane *view) {
  const guint pending = view->timeout_ID;
  GSource *source = pending ? g_main_context_find_source_by_id(nullptr, pending) : nullptr;
  if (!source) return false;
  g_source_set_ready_time(source, 0);
  while (view->timeout_ID == pending && g_main_context_iteration(nullptr, TRUE)) {
  }
  return true;
}

// Plays the view: each pending timeout is made due at once, and a view that
// waits for its escort is given the main loop. Until its display has ended
// or stopped, it has made `steps` display calls, or `seconds` have passed.
inline void play_through(Flickpane *view, unsigned steps, unsigned seconds = 120) {
  const gint64 deadline = g_get_monotonic_time() + gint64(seconds) * G_USEC_PER_SEC;
  while (display_step(view) < steps && g_get_monotonic_time() < deadline) {
    if (fire_timeout(view)) continue;
    if (!busy(view)) return;
    g_main_context_iteration(nullptr, TRUE);
  }
}

}  // namespace harness

#endif
