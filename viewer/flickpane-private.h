/* The view's private state: what callers may touch is what flickpane.h
   documents; this is for the widget itself and its tests. */
#ifndef FLICKPANE_PRIVATE_H
#define FLICKPANE_PRIVATE_H

#include "flickpane.h"

#include <pthread.h>

G_BEGIN_DECLS

/* Where the view is with its stream. */
typedef enum
{
  FLICKPANE_IDLE,       /* no stream, or it failed, ended or stopped */
  FLICKPANE_READING,    /* the library reads it, a piece a call */
  FLICKPANE_DISPLAYING, /* the library plays it, a display call at a time */
} FlickpanePhase;

typedef enum
{
  FLICKPANE_CALL_READ,    /* the pieces up to the end the escort allows */
  FLICKPANE_CALL_DISPLAY, /* display call STEP */
  FLICKPANE_CALL_CLEANUP, /* the handle released */
} FlickpaneCall;

/* One stream's play: the library's handle and everything its calls touch.
   Its calls run on the view's worker thread, one at a time; between calls
   the main thread reads and sets what they left and need.  It outlives the
   view while a call runs, and is released on that thread. */
typedef struct _FlickpanePlay
{
  Flickpane *view; /* for the main thread alone */
  struct _Worker *worker;
  mng_handle handle;

  /* The call to make and what it came to. */
  FlickpaneCall call;
  guint step;
  mng_retcode status;
  mng_uint32 frame, layer, playtime;
  gboolean timer_asked;
  mng_uint32 delay;
  gint64 asked_at; /* when, on the monotonic clock */

  /* The stream, cut; the library may have the bytes before LIMIT, and the
     read call goes on to ALLOWED. */
  guchar *food;
  gsize size, eaten, limit, allowed;
  gboolean read_started, read_over;

  /* The canvas the library draws into, once the header has come. */
  mng_uint32 width, height;
  guchar *canvas;
  /* The view's stopwatch started then, on the monotonic clock. */
  gint64 clock_origin;

  /* The canvas as last reported and the part of it not painted yet: what
     the main thread paints, during a call too.  POSIX's lock, which a
     data-race checker sees. */
  pthread_mutex_t lock;
  guchar *shown;
  mng_uint32 shown_width, shown_height;
  GdkRectangle damage;
} FlickpanePlay;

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
};

G_END_DECLS

#endif /* FLICKPANE_PRIVATE_H */
