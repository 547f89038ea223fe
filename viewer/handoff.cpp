#include "handoff.h"

#include "escort.h"
#include "onscreen.h"
#include "flickpane-private.h"
#include "pieces.h"
#include "playback.h"
#include "timeout.h"

extern "C" {
static gboolean handoff_again (gpointer data);
}

static void handoff_make_call (Flickpane *flickpane, FlickpaneCall call);
static void handoff_read_returned (Flickpane *flickpane);
static void handoff_read_ended (Flickpane *flickpane);
static void handoff_display_returned (Flickpane *flickpane);
static void handoff_arm_timer (Flickpane *flickpane);
static gint64 handoff_lateness (const FlickpanePrivate *priv);
static void handoff_stop (Flickpane *flickpane);
static void handoff_end_escort (Flickpane *flickpane);
static void handoff_fill_background (Flickpane *flickpane);

/* Makes the next call once the escort says go; where it says wait, it calls
   back. */
void
handoff_next (Flickpane *flickpane)
{
  FlickpanePrivate *priv = flickpane->priv;
  FlickpanePlay *play = priv->play;
  EscortAnswer answer = ESCORT_STOP;
  gsize end = 0;
  switch (priv->phase)
    {
    case FLICKPANE_IDLE:
      return;
    case FLICKPANE_READING:
      end = pieces_next (play->food, play->size, play->limit);
      answer = escort_may_read (priv->escort, end, priv->load_deadline, handoff_again, flickpane);
      break;
    case FLICKPANE_DISPLAYING:
      answer = escort_may_step (priv->escort, priv->display_step, priv->load_deadline,
                                handoff_again, flickpane);
      break;
    }
  if (answer == ESCORT_WAIT)
    return;
  if (answer == ESCORT_GO && priv->phase == FLICKPANE_READING)
    {
      play->allowed = gsize (MIN (MAX (escort_read_cleared (priv->escort), end), play->size));
      handoff_make_call (flickpane, FLICKPANE_CALL_READ);
      return;
    }
  if (answer == ESCORT_GO)
    {
      play->step = priv->display_step;
      priv->late = handoff_lateness (priv);
      handoff_make_call (flickpane, FLICKPANE_CALL_DISPLAY);
      return;
    }
  g_debug ("stream refused by the probe: %s", escort_report (priv->escort));
  if (priv->phase == FLICKPANE_READING || priv->display_step == 0)
    handoff_read_failed (flickpane);
  else
    handoff_stop (flickpane);
}

static gboolean
handoff_again (gpointer data)
{
  handoff_next (static_cast<Flickpane *> (data));
  return FALSE;
}

static void
handoff_make_call (Flickpane *flickpane, FlickpaneCall call)
{
  FlickpanePlay *play = flickpane->priv->play;
  play->call = call;
  playback_make_call (play);
}

/* From the main loop, or within the load: the call has returned. */
void
handoff_call_returned (gpointer data)
{
  FlickpanePlay *play = static_cast<FlickpanePlay *> (data);
  Flickpane *flickpane = static_cast<Flickpane *> (play->owner);
  switch (play->call)
    {
    case FLICKPANE_CALL_READ:
      handoff_read_returned (flickpane);
      return;
    case FLICKPANE_CALL_DISPLAY:
      handoff_display_returned (flickpane);
      return;
    case FLICKPANE_CALL_CLEANUP:
      return;
    }
}

/* From the main loop: what the library reported as changed is drawn with
   the window's next frame. */
void
handoff_progress (gpointer data)
{
  FlickpanePlay *play = static_cast<FlickpanePlay *> (data);
  GdkRectangle area = playback_take_damage (play);
  GtkWidget *widget = GTK_WIDGET (play->owner);
  if (gtk_widget_get_realized (widget) && onscreen_cut (widget, &area))
    gtk_widget_queue_draw_area (widget, area.x, area.y, area.width, area.height);
}

/* Takes up what a stretch of the read found: the header, and where the
   read has got to. */
static void
handoff_read_returned (Flickpane *flickpane)
{
  FlickpanePlay *play = flickpane->priv->play;
  flickpane->bytes_eaten = guint (play->eaten);
  if (play->canvas != flickpane->MNG_drawing_buffer)
    {
      flickpane->width = play->width;
      flickpane->height = play->height;
      flickpane->MNG_drawing_buffer = play->canvas;
      gtk_widget_queue_resize (GTK_WIDGET (flickpane));
    }
  if (play->read_over)
    handoff_read_ended (flickpane);
  else
    handoff_next (flickpane);
}

/* The read is over: the view's bytes go, and the display starts where the
   read went as the escort's did. */
static void
handoff_read_ended (Flickpane *flickpane)
{
  FlickpanePrivate *priv = flickpane->priv;
  FlickpanePlay *play = priv->play;
  const gboolean in_step = escort_read_in_step (priv->escort, play->limit, gint (play->status));
  playback_drop_food (play);
  flickpane->mng_food = NULL;
  if (!in_step)
    g_debug ("out of step with the probe at the end of the read: %s", escort_report (priv->escort));
  if (!in_step || play->status != MNG_NOERROR)
    {
      handoff_read_failed (flickpane);
      return;
    }
  handoff_fill_background (flickpane);
  priv->phase = FLICKPANE_DISPLAYING;
  handoff_next (flickpane);
}

/* Every stream that is not played ends here, its handle released.  A
   header read before the failure keeps its size and its black canvas,
   which the end of a read may have filled already. */
gboolean
handoff_read_failed (Flickpane *flickpane)
{
  FlickpanePrivate *priv = flickpane->priv;
  FlickpanePlay *play = priv->play;
  g_log (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "libmng read error");
  priv->phase = FLICKPANE_IDLE;
  handoff_end_escort (flickpane);
  if (!play || !play->worker)
    {
      handoff_drop (flickpane);
      return FALSE;
    }
  playback_drop_food (play);
  flickpane->mng_food = NULL;
  flickpane->bytes_to_eat = flickpane->bytes_eaten = 0;
  flickpane->MNG_handle = NULL;
  /* Made black by the release's call: the picture goes on showing it. */
  if (play->canvas)
    playback_fill (play, NULL);
  handoff_make_call (flickpane, FLICKPANE_CALL_CLEANUP);
  return FALSE;
}

/* Takes up display call STEP, just made: the first draws the first frame
   over the background the read's end filled in, each later one the frames
   up to the next delay. */
static void
handoff_display_returned (Flickpane *flickpane)
{
  FlickpanePrivate *priv = flickpane->priv;
  FlickpanePlay *play = priv->play;
  const guint step = priv->display_step++;
  const mng_retcode status = play->status;
  /* The library's real clock and the escort's jumping one never make it do
     more in one call than the other; should they, the view has got ahead
     of its escort and goes no further. */
  if (!escort_in_step (priv->escort, step, gint (status), play->frame, play->layer, play->playtime))
    {
      g_debug ("out of step with the probe after display call %u", step);
      handoff_stop (flickpane);
      return;
    }
  const gboolean ok = status == MNG_NOERROR || status == MNG_NEEDTIMERWAIT;
  priv->display_ok = ok;
  if (step > 0 && !ok)
    g_log (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "mng_display_resume() return not good value");
  if (play->timer_asked)
    handoff_arm_timer (flickpane);
  /* The escort ends with the display; a failed first call leaves the
     handle as it is. */
  if (status != MNG_NEEDTIMERWAIT)
    {
      priv->phase = FLICKPANE_IDLE;
      handoff_end_escort (flickpane);
    }
}

/* The timeout the library asked for, armed once the call has returned: due
   its delay after the library asked, less how late the call began.  The
   library counts each delay from its own call, so that without this the
   main loop's lateness would add up over the play, a little on every
   frame. */
static void
handoff_arm_timer (Flickpane *flickpane)
{
  FlickpanePrivate *priv = flickpane->priv;
  FlickpanePlay *play = priv->play;
  const gint64 now = g_get_monotonic_time ();
  const gint64 due = play->asked_at + gint64 (play->delay) * 1000 - priv->late;
  /* A delay of nothing still leaves the main loop a turn. */
  priv->timer_due = play->delay ? MAX (due, now) : now + 1000;
  flickpane->timeout_ID = timeout_at (priv->timer_due, priv->animator, flickpane);
}

/* How late a display call made now is, against the timeout that led to
   it: the main loop's own lateness, which the next timeout takes back.  A
   call held up longer, by the escort or a busy machine, starts the play's
   timing again from itself: a frame shown late is not followed by one
   shown early. */
static gint64
handoff_lateness (const FlickpanePrivate *priv)
{
  constexpr gint64 taken_back = G_GINT64_CONSTANT (10000); /* 10 ms */
  if (priv->display_step == 0 || priv->timer_due == 0)
    return 0;
  const gint64 late = g_get_monotonic_time () - priv->timer_due;
  return late > 0 && late <= taken_back ? late : 0;
}

/* Playback stops on the frame last drawn, as when resuming fails. */
static void
handoff_stop (Flickpane *flickpane)
{
  g_log (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "mng_display_resume() return not good value");
  if (flickpane->timeout_ID)
    {
      g_source_remove (flickpane->timeout_ID);
      flickpane->timeout_ID = 0;
    }
  flickpane->priv->phase = FLICKPANE_IDLE;
  handoff_end_escort (flickpane);
}

/* A view loaded again, or finalized: the chain of timeouts, the escort and
   the play belong to the stream that goes.  A call still running finishes
   on its thread, which then releases the play: nothing waits for it. */
void
handoff_drop (Flickpane *flickpane)
{
  FlickpanePrivate *priv = flickpane->priv;

  /* Only a pending timeout has a non-zero id: the animator clears the id of
     the one that fired before it resumes the display. */
  if (flickpane->timeout_ID)
    {
      g_source_remove (flickpane->timeout_ID);
      flickpane->timeout_ID = 0;
    }
  handoff_end_escort (flickpane);
  playback_let_go (priv->play);
  priv->play = NULL;
  flickpane->MNG_handle = NULL;
  flickpane->MNG_drawing_buffer = NULL;
  flickpane->mng_food = NULL;
  flickpane->bytes_to_eat = flickpane->bytes_eaten = 0;
  priv->phase = FLICKPANE_IDLE;
  priv->display_step = 0;
}

static void
handoff_end_escort (Flickpane *flickpane)
{
  escort_done (flickpane->priv->escort);
  flickpane->priv->escort = NULL;
}

/* The library fills the background only inside each frame's clipping box:
   every pixel that no image covers shows the canvas as it was before the
   display.  A read that fails leaves the canvas black.  The window may
   already show the black canvas of a read that outlasted the load: the
   frames repaint only their own boxes, so the fill is painted whole.  The
   first display call makes it, before its own drawing: a fill of the
   largest canvas takes a while, which the main thread does not wait. */
static void
handoff_fill_background (Flickpane *flickpane)
{
  playback_fill (flickpane->priv->play, flickpane->priv->background);
}
