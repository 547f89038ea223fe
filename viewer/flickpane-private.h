/* The view's private state: what callers may touch is what flickpane.h
   documents; this is for the widget itself and its tests. */
#ifndef FLICKPANE_PRIVATE_H
#define FLICKPANE_PRIVATE_H

#include "flickpane.h"
#include "playback.h"

G_BEGIN_DECLS

/* Where the view is with its stream. */
typedef enum
{
  FLICKPANE_IDLE,       /* no stream, or it failed, ended or stopped */
  FLICKPANE_READING,    /* the library reads it, a piece a call */
  FLICKPANE_DISPLAYING, /* the library plays it, a display call at a time */
} FlickpanePhase;

struct _FlickpanePrivate
{
  /* The probe's escort of the stream, null without one. */
  struct _Escort *escort;
  /* The view's colour, 16 bits a component, as the library and the escort
     were given it. */
  guint16 background[3];
  FlickpanePlay *play;
  FlickpanePhase phase;
  /* The display call to make next, and whether the last one made came out
     well. */
  guint display_step;
  gboolean display_ok;
  /* Within the load, until when it waits for the first picture; 0 after. */
  gint64 load_deadline;
  /* When the pending timeout is due, and how late the display call it led
     to was made, on the monotonic clock (microseconds). */
  gint64 timer_due;
  gint64 late;
  /* What the pending timeout runs: the view's animator. */
  GSourceFunc animator;
};

G_END_DECLS

#endif /* FLICKPANE_PRIVATE_H */
