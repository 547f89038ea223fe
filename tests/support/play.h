// Driving a view through its animation as fast as it goes.
#ifndef PLAY_H
#define PLAY_H

#include "flickpane-private.h"
#include "mngwriter.h"
#include "worker.h"

namespace harness {

// The display call the view is to make next.
inline guint display_step(const Flickpane *view) { return view->priv->display_step; }

// Whether one of the view's library calls runs, or is about to.
inline bool calling(const Flickpane *view) {
  const FlickpanePlay *play = view->priv->play;
  return play && play->worker && worker_busy(play->worker);
}

// Whether the view has more to do before it may make its next display
// call: a call runs, the read goes on, or it waits for its escort.
inline bool busy(const Flickpane *view) {
  const FlickpanePrivate *p = view->priv;
  return calling(view) || p->phase == FLICKPANE_READING ||
         (p->phase == FLICKPANE_DISPLAYING && view->timeout_ID == 0);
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

// The picture the view paints, as the library last reported it: safe to
// read while a call runs, unlike the canvas.
inline mngw::Image picture(const Flickpane *view) {
  FlickpanePlay *play = view->priv->play;
  if (!play) return mngw::Image(0, 0);
  pthread_mutex_lock(&play->lock);
  mngw::Image img(play->shown_width, play->shown_height);
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const guchar *p = play->shown + (std::size_t(y) * img.width + x) * 3;
      img.at(x, y) = {p[0], p[1], p[2], 255};
    }
  pthread_mutex_unlock(&play->lock);
  return img;
}

// The blue of the shown picture's first pixel, -1 while none is shown.
inline int first_blue(const Flickpane *view) {
  const mngw::Image img = picture(view);
  return img.width && img.height ? img.at(0, 0).b : -1;
}

}  // namespace harness

#endif
