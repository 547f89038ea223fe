/* One stream's play beside the main loop: the library's handle and
   everything its calls touch, the worker that makes them, and the picture
   the main thread paints from.

   The library's calls (each stretch of the read, each display call, the
   release of its handle) run on the play's worker thread, one at a time,
   so that the window answers and repaints while one runs.  Between calls
   the main thread reads and sets what they left and need; during one, the
   picture as last reported is all they share, under its lock.  The play
   outlives its view while a call runs, and is released on that thread. */
#ifndef PLAYBACK_H
#define PLAYBACK_H

#include <stdio.h> /* libmng.h needs FILE */

#include <cairo.h>
#include <gdk/gdk.h>
#include <libmng.h>
#include <pthread.h>

#include "worker.h"

G_BEGIN_DECLS

typedef enum
{
  FLICKPANE_CALL_READ,    /* the pieces up to the end the escort allows */
  FLICKPANE_CALL_DISPLAY, /* display call STEP */
  FLICKPANE_CALL_CLEANUP, /* the handle released */
} FlickpaneCall;

typedef struct _FlickpanePlay
{
  gpointer owner; /* for the main thread alone: the view */
  Worker *worker;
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

  /* The canvas the library draws into, once the header has come: 4-byte
     pixels, blue, green, red and a byte unused, cairo's RGB24 on this
     machine's byte order. */
  mng_uint32 width, height;
  guchar *canvas;
  /* The view's stopwatch started then, on the monotonic clock. */
  gint64 clock_origin;

  /* The canvas as last reported, the part of it not painted yet, and the
     surface that paints it: what the main thread paints, during a call
     too.  POSIX's lock, which a data-race checker sees. */
  pthread_mutex_t lock;
  guchar *shown;
  mng_uint32 shown_width, shown_height;
  cairo_surface_t *surface;
  GdkRectangle damage;

  /* A fill of canvas and picture the next call makes first, in this
     colour. */
  gboolean fill_pending;
  guint16 fill[3];
} FlickpanePlay;

/* The play of the SIZE bytes at DATA, of which it keeps a copy, its long
   image data chunks cut (the escort's probe gets the same), for OWNER,
   whose stopwatch started at CLOCK_ORIGIN; null where the cut stream would
   be too long to hand on. */
FlickpanePlay *playback_new (gpointer owner, const guchar *data, gsize size, gint64 clock_origin);

/* Gives PLAY its worker: CALL_RETURNED (PLAY) and PROGRESS (PLAY) run from
   the main loop once a call has returned and once it has reported a
   change.  False where no thread can be had. */
gboolean playback_start (FlickpanePlay *play, WorkerFunc call_returned, WorkerFunc progress);

/* Makes the call PLAY->call, which the escort has let go. */
void playback_make_call (FlickpanePlay *play);

/* The view lets go of PLAY: released now, or on its thread once the call
   it runs has returned. */
void playback_let_go (FlickpanePlay *play);

/* The stream is read: its bytes go. */
void playback_drop_food (FlickpanePlay *play);

/* From the worker's thread, within a call: the header's WIDTH x HEIGHT,
   for a black canvas and picture of that size. */
void playback_header (FlickpanePlay *play, mng_uint32 width, mng_uint32 height);

/* From the worker's thread: the rectangle the library reports as changed
   goes to the picture, and the main thread hears of it. */
void playback_refresh (FlickpanePlay *play, mng_uint32 x, mng_uint32 y, mng_uint32 width,
                       mng_uint32 height);

/* From the main thread: the part of the picture changed since the last
   call, now taken; empty where none is. */
GdkRectangle playback_take_damage (FlickpanePlay *play);

/* Canvas and picture filled with BACKGROUND (16 bits a component), or
   black where BACKGROUND is null, by the next call before anything else:
   the whole picture is then reported as changed. */
void playback_fill (FlickpanePlay *play, const guint16 *background);

/* Paints the picture, where it lies within CR's clip, at the origin. */
void playback_paint (FlickpanePlay *play, cairo_t *cr);

G_END_DECLS

#endif /* PLAYBACK_H */
