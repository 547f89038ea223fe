#include "playback.h"

#include "canvas.h"
#include "ledger.h"
#include "pieces.h"

#include <algorithm>
#include <cstring>
#include <utility>

extern "C" {
static void playback_call (gpointer data);
static void playback_release (gpointer data);
}

FlickpanePlay *
playback_new (gpointer owner, const guchar *data, gsize size, gint64 clock_origin)
{
  const gsize cut = pieces_cut_size (data, size);
  if (cut > G_MAXUINT)
    return NULL;
  FlickpanePlay *play = g_new0 (FlickpanePlay, 1);
  pthread_mutex_init (&play->lock, NULL);
  play->owner = owner;
  play->food = static_cast<guchar *> (g_malloc (cut));
  pieces_cut (data, size, play->food);
  play->size = cut;
  play->clock_origin = clock_origin;
  return play;
}

gboolean
playback_start (FlickpanePlay *play, WorkerFunc call_returned, WorkerFunc progress)
{
  play->worker = worker_new (playback_call, call_returned, progress, playback_release, play);
  return play->worker != NULL;
}

void
playback_make_call (FlickpanePlay *play)
{
  play->timer_asked = FALSE;
  const gboolean made = worker_run (play->worker);
  g_assert (made);
}

void
playback_let_go (FlickpanePlay *play)
{
  if (play && play->worker)
    worker_let_go (play->worker);
  else if (play)
    playback_release (play);
}

void
playback_drop_food (FlickpanePlay *play)
{
  g_free (play->food);
  play->food = NULL;
}

/* Whatever the library has lost goes with its handle.  The library's own
   release may free a block twice, or read one it has freed, on a handle
   whose state the escort never saw released: each block is freed once, by
   the ledger, after it. */
static void
release_handle (FlickpanePlay *play)
{
  ledger_release_after (
      play, [] (void *handle) { mng_cleanup (static_cast<mng_handle *> (handle)); }, &play->handle);
}

/* Hands the library the stream a piece a call, up to the end the escort
   allows.  Given no more than a piece, the library wants the next; the last
   one taken and more wanted, the stream is cut short. */
static void
read_pieces (FlickpanePlay *play)
{
  for (gsize end = pieces_next (play->food, play->size, play->limit); end <= play->allowed;
       end = pieces_next (play->food, play->size, play->limit))
    {
      play->limit = end;
      const gboolean first = !play->read_started;
      play->read_started = TRUE;
      play->status = first ? mng_read (play->handle) : mng_read_resume (play->handle);
      if (play->status != MNG_NEEDMOREDATA || end == play->size)
        {
          play->read_over = TRUE;
          return;
        }
    }
}

/* COUNT pixels of the canvas at FROM into the picture at TO: cairo's RGB24
   is a 32-bit word, the same bytes as the canvas's on a little-endian
   machine, and the same in the other order on a big-endian one. */
static void
copy_pixels (guchar *to, const guchar *from, gsize count)
{
  if (G_BYTE_ORDER == G_LITTLE_ENDIAN)
    {
      std::memcpy (to, from, count * 4);
      return;
    }
  for (gsize i = 0; i < count * 4; i += 4)
    {
      to[i] = from[i + 3];
      to[i + 1] = from[i + 2];
      to[i + 2] = from[i + 1];
      to[i + 3] = from[i];
    }
}

/* Rows of the canvas into the picture, and the rectangle they make
   reported as changed.  The lock is taken a band of rows at a time, a
   megabyte or so, so that the main thread never waits long to paint. */
static void
show_rows (FlickpanePlay *play, mng_uint32 x, mng_uint32 y, mng_uint32 width, mng_uint32 height)
{
  const gsize stride = gsize (play->width) * 4;
  const mng_uint32 band
      = mng_uint32 (std::max<gsize> (1, (gsize (1) << 20) / (gsize (width) * 4 + 1)));
  for (mng_uint32 top = y; top < y + height; top += band)
    {
      const mng_uint32 end = std::min (y + height, top + band);
      pthread_mutex_lock (&play->lock);
      for (gsize row = top; row < end; ++row)
        copy_pixels (play->shown + row * stride + gsize (x) * 4,
                     play->canvas + row * stride + gsize (x) * 4, width);
      pthread_mutex_unlock (&play->lock);
    }
  GdkRectangle area = { gint (x), gint (y), gint (width), gint (height) };
  pthread_mutex_lock (&play->lock);
  if (play->damage.width > 0)
    gdk_rectangle_union (&play->damage, &area, &play->damage);
  else
    play->damage = area;
  pthread_mutex_unlock (&play->lock);
  worker_notify (play->worker);
}

/* The fill asked for between calls, on the worker's thread. */
static void
fill_canvas (FlickpanePlay *play)
{
  play->fill_pending = FALSE;
  if (!play->canvas)
    return;
  canvas_fill (play->canvas, play->width, play->height, play->fill);
  show_rows (play, 0, 0, play->width, play->height);
}

/* A call of the library, on the worker's thread. */
static void
playback_call (gpointer data)
{
  FlickpanePlay *play = static_cast<FlickpanePlay *> (data);
  if (play->fill_pending)
    fill_canvas (play);
  LedgerScope call (play);
  mng_handle h = play->handle;
  switch (play->call)
    {
    case FLICKPANE_CALL_READ:
      read_pieces (play);
      return;
    case FLICKPANE_CALL_DISPLAY:
      play->status = play->step == 0 ? mng_display (h) : mng_display_resume (h);
      play->frame = mng_get_currentframe (h);
      play->layer = mng_get_currentlayer (h);
      play->playtime = mng_get_currentplaytime (h);
      return;
    case FLICKPANE_CALL_CLEANUP:
      release_handle (play);
      return;
    }
}

/* Once the view has let go of the play and no call runs. */
static void
playback_release (gpointer data)
{
  FlickpanePlay *play = static_cast<FlickpanePlay *> (data);
  if (play->handle)
    release_handle (play);
  g_free (play->food);
  g_free (play->canvas);
  if (play->surface)
    cairo_surface_destroy (play->surface);
  g_free (play->shown);
  pthread_mutex_destroy (&play->lock);
  g_free (play);
}

void
playback_header (FlickpanePlay *play, mng_uint32 width, mng_uint32 height)
{
  const gsize bytes = canvas_bytes (width, height);
  play->width = width;
  play->height = height;
  g_free (play->canvas);
  play->canvas = static_cast<guchar *> (g_malloc0 (bytes));
  guchar *shown = static_cast<guchar *> (g_malloc0 (bytes));
  /* The canvas's rows are as cairo would lay them out: no copy to paint. */
  cairo_surface_t *surface = cairo_image_surface_create_for_data (
      shown, CAIRO_FORMAT_RGB24, int (width), int (height), int (width) * 4);
  pthread_mutex_lock (&play->lock);
  std::swap (play->shown, shown);
  std::swap (play->surface, surface);
  play->shown_width = width;
  play->shown_height = height;
  play->damage.width = play->damage.height = 0;
  pthread_mutex_unlock (&play->lock);
  if (surface)
    cairo_surface_destroy (surface);
  g_free (shown);
}

void
playback_refresh (FlickpanePlay *play, mng_uint32 x, mng_uint32 y, mng_uint32 width,
                  mng_uint32 height)
{
  show_rows (play, x, y, width, height);
}

GdkRectangle
playback_take_damage (FlickpanePlay *play)
{
  pthread_mutex_lock (&play->lock);
  const GdkRectangle area = play->damage;
  play->damage.width = play->damage.height = 0;
  if (area.width > 0 && play->surface)
    cairo_surface_mark_dirty_rectangle (play->surface, area.x, area.y, area.width, area.height);
  pthread_mutex_unlock (&play->lock);
  return area;
}

void
playback_fill (FlickpanePlay *play, const guint16 *background)
{
  const guint16 black[3] = { 0, 0, 0 };
  std::copy_n (background ? background : black, 3, play->fill);
  play->fill_pending = TRUE;
}

void
playback_paint (FlickpanePlay *play, cairo_t *cr)
{
  pthread_mutex_lock (&play->lock);
  if (play->surface)
    {
      /* The picture is opaque: a copy, which cairo makes without reading
         back what it covers (an X server without RENDER would send it). */
      cairo_set_operator (cr, CAIRO_OPERATOR_SOURCE);
      cairo_set_source_surface (cr, play->surface, 0, 0);
      cairo_rectangle (cr, 0, 0, play->shown_width, play->shown_height);
      cairo_fill (cr);
    }
  pthread_mutex_unlock (&play->lock);
}
