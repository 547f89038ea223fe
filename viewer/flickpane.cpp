/* Flickpane: an RGB canvas widget fed by libmng.
 *
 * libmng does all the decoding; the view hands it memory, the input bytes, a
 * canvas of 3-byte RGB pixels, a millisecond clock and one-shot timers, and
 * copies to the screen whatever rectangles the library reports as changed. */
#include "flickpane.h"

#include "canvas.h"
#include "escort.h"
#include "flickpane-private.h"
#include "ledger.h"
#include "pieces.h"
#include "streamcheck.h"
#include "worker.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>

/* The toolkit allocates and zero-fills the instance and runs no constructor. */
static_assert (
    std::conjunction<std::is_trivial<Flickpane>, std::is_standard_layout<Flickpane>>::value,
    "Flickpane must stay a plain C record");
static_assert (offsetof (Flickpane, widget) == 0, "the parent instance comes first");

extern "C" {
static void flickpane_class_init (FlickpaneClass *klass);
static void flickpane_init (Flickpane *flickpane);
static void flickpane_finalize (GObject *obj);
static void flickpane_size_request (GtkWidget *widget, GtkRequisition *requisition);
static void flickpane_size_allocate (GtkWidget *widget, GtkAllocation *allocation);
static void flickpane_realize (GtkWidget *widget);
static gboolean flickpane_expose (GtkWidget *widget, GdkEventExpose *event);
static void flickpane_paint (Flickpane *flickpane, GdkRectangle *area);

static gboolean flickpane_load (Flickpane *flickpane, guchar *data_to_eat, guint data_size,
                                Escort *given);
static gboolean flickpane_refuse_escort (Escort *escort);
static Escort *flickpane_escort_for (Flickpane *flickpane, Escort *given, const guchar *data,
                                     guint size);
static gboolean flickpane_init_libmng (Flickpane *flickpane);
static FlickpanePlay *flickpane_play_new (Flickpane *flickpane, const guchar *data, guint size);
static void flickpane_fill_background (Flickpane *flickpane);
static gboolean flickpane_checked (const guchar *data, guint size);
static void flickpane_next (Flickpane *flickpane);
static gboolean flickpane_again (gpointer data);
static void flickpane_make_call (Flickpane *flickpane, FlickpaneCall call);
static void flickpane_read_returned (Flickpane *flickpane);
static void flickpane_read_ended (Flickpane *flickpane);
static gboolean flickpane_read_failed (Flickpane *flickpane);
static void flickpane_display_returned (Flickpane *flickpane);
static void flickpane_arm_timer (Flickpane *flickpane);
static gint64 flickpane_lateness (const FlickpanePrivate *priv);
static guint flickpane_timeout_at (gint64 due, Flickpane *flickpane);
static void flickpane_stop (Flickpane *flickpane);
static void flickpane_drop_handle (Flickpane *flickpane);
static void flickpane_end_escort (Flickpane *flickpane);
static gboolean flickpane_animator (Flickpane *flickpane);
static guint32 flickpane_milliseconds (gdouble seconds);

static void flickpane_call (gpointer data);
static void flickpane_call_returned (gpointer data);
static void flickpane_progress (gpointer data);
static void flickpane_play_release (gpointer data);
static void flickpane_read_pieces (FlickpanePlay *play);
static void flickpane_release_handle (FlickpanePlay *play);

static mng_ptr mng_malloc_callback (mng_size_t how_many);
static void mng_free_callback (mng_ptr pointer, mng_size_t number);
static mng_bool mng_open_stream_callback (mng_handle mng_h);
static mng_bool mng_close_stream_callback (mng_handle mng_h);
static mng_bool mng_read_data_callback (mng_handle mng_h, mng_ptr buffer,
                                        mng_uint32 bytes_requested, mng_uint32p bytes_read);
static mng_bool mng_process_header_callback (mng_handle mng_h, mng_uint32 width, mng_uint32 height);
static mng_bool mng_set_timer_callback (mng_handle mng_h, mng_uint32 delay);
static mng_uint32 mng_get_tickcount_callback (mng_handle mng_h);
static mng_ptr mng_get_canvas_line_callback (mng_handle mng_h, mng_uint32 line);
static mng_bool mng_refresh_callback (mng_handle mng_h, mng_uint32 x, mng_uint32 y,
                                      mng_uint32 width, mng_uint32 height);
}

static GtkWidgetClass *parent_class = NULL;
/* Where each instance's private record lies, from the instance. */
static gint private_offset = 0;

GtkType
flickpane_get_type (void)
{
  static GtkType flickpane_type = 0;

  if (!flickpane_type)
    {
      static const GtkTypeInfo flickpane_info = {
        const_cast<gchar *> ("Flickpane"),
        sizeof (Flickpane),
        sizeof (FlickpaneClass),
        (GtkClassInitFunc) flickpane_class_init,
        /* called with the class as well, which it does not need */
        (GtkObjectInitFunc) G_CALLBACK (flickpane_init),
        NULL,
        NULL,
        NULL,
      };
      flickpane_type = gtk_type_unique (gtk_widget_get_type (), &flickpane_info);
      private_offset = g_type_add_instance_private (flickpane_type, sizeof (FlickpanePrivate));
    }
  return flickpane_type;
}

static void
flickpane_class_init (FlickpaneClass *klass)
{
  g_return_if_fail (IS_FLICKPANE_CLASS (klass));

  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  GtkWidgetClass *widget_class = GTK_WIDGET_CLASS (klass);

  parent_class = static_cast<GtkWidgetClass *> (gtk_type_class (gtk_widget_get_type ()));

  g_type_class_adjust_private_offset (klass, &private_offset);
  object_class->finalize = flickpane_finalize;
  widget_class->size_request = flickpane_size_request;
  widget_class->size_allocate = flickpane_size_allocate;
  widget_class->expose_event = flickpane_expose;
  widget_class->realize = flickpane_realize;
}

static void
flickpane_init (Flickpane *flickpane)
{
  g_return_if_fail (IS_FLICKPANE (flickpane));

  flickpane->priv = static_cast<FlickpanePrivate *> (G_STRUCT_MEMBER_P (flickpane, private_offset));
  GTK_WIDGET_UNSET_FLAGS (flickpane, GTK_NO_WINDOW);
  /* Every paint goes straight to the window: the canvas is the only buffer. */
  gtk_widget_set_double_buffered (GTK_WIDGET (flickpane), FALSE);
  flickpane->MNG_handle = NULL;
  flickpane->MNG_drawing_buffer = NULL;
  flickpane->timeout_ID = 0;
  flickpane->timer = g_timer_new ();
  g_timer_start (flickpane->timer);
  flickpane->mng_food = NULL;
}

GtkWidget *
flickpane_new (void)
{
  return GTK_WIDGET (gtk_type_new (flickpane_get_type ()));
}

static void
flickpane_finalize (GObject *obj)
{
  g_return_if_fail (IS_FLICKPANE (obj));

  Flickpane *flickpane = reinterpret_cast<Flickpane *> (obj);

  g_timer_destroy (flickpane->timer);
  flickpane_drop_handle (flickpane);

  if (G_OBJECT_CLASS (parent_class)->finalize)
    G_OBJECT_CLASS (parent_class)->finalize (obj);
}

static void
flickpane_size_request (GtkWidget *widget, GtkRequisition *requisition)
{
  g_return_if_fail (IS_FLICKPANE (widget));
  g_return_if_fail (requisition != NULL);

  Flickpane *flickpane = reinterpret_cast<Flickpane *> (widget);

  /* The header callback keeps both within the maximum canvas size. */
  requisition->width = gint (flickpane->width);
  requisition->height = gint (flickpane->height);
}

static void
flickpane_size_allocate (GtkWidget *widget, GtkAllocation *allocation)
{
  g_return_if_fail (IS_FLICKPANE (widget));
  g_return_if_fail (allocation != NULL);

  widget->allocation = *allocation;
  if (GTK_WIDGET_REALIZED (widget))
    gdk_window_move_resize (widget->window, allocation->x, allocation->y, allocation->width,
                            allocation->height);
}

static void
flickpane_realize (GtkWidget *widget)
{
  g_return_if_fail (IS_FLICKPANE (widget));

  GTK_WIDGET_SET_FLAGS (widget, GTK_REALIZED);

  GdkWindowAttr attributes = {};
  attributes.window_type = GDK_WINDOW_CHILD;
  attributes.x = widget->allocation.x;
  attributes.y = widget->allocation.y;
  attributes.width = widget->allocation.width;
  attributes.height = widget->allocation.height;
  attributes.wclass = GDK_INPUT_OUTPUT;
  attributes.visual = gtk_widget_get_visual (widget);
  attributes.colormap = gtk_widget_get_colormap (widget);
  attributes.event_mask = gtk_widget_get_events (widget) | GDK_EXPOSURE_MASK;

  widget->window = gdk_window_new (gtk_widget_get_parent_window (widget), &attributes,
                                   GDK_WA_X | GDK_WA_Y | GDK_WA_VISUAL | GDK_WA_COLORMAP);
  gdk_window_set_user_data (widget->window, widget);

  widget->style = gtk_style_attach (widget->style, widget->window);
  gtk_style_set_background (widget->style, widget->window, GTK_STATE_NORMAL);
}

static gboolean
flickpane_expose (GtkWidget *widget, GdkEventExpose *event)
{
  g_return_val_if_fail (IS_FLICKPANE (widget), FALSE);
  g_return_val_if_fail (event != NULL, FALSE);

  Flickpane *flickpane = FLICKPANE (widget);

  if (!GTK_WIDGET_REALIZED (widget))
    return FALSE;

  GdkRectangle image = { 0, 0, gint (flickpane->width), gint (flickpane->height) };
  GdkRectangle area;
  if (gdk_rectangle_intersect (&image, &event->area, &area))
    flickpane_paint (flickpane, &area);
  return FALSE;
}

/* Paints AREA of the picture as the library last reported it, which its
   calls never touch: the main thread paints it during a call too. */
static void
flickpane_paint (Flickpane *flickpane, GdkRectangle *area)
{
  GtkWidget *widget = GTK_WIDGET (flickpane);

  g_assert (GTK_WIDGET_REALIZED (widget));

  FlickpanePlay *play = flickpane->priv->play;
  if (!play)
    return;
  pthread_mutex_lock (&play->lock);
  GdkRectangle picture = { 0, 0, gint (play->shown_width), gint (play->shown_height) };
  GdkRectangle part;
  if (!play->shown || !gdk_rectangle_intersect (&picture, area, &part))
    {
      pthread_mutex_unlock (&play->lock);
      return;
    }
  /* Both are inside the picture: no field is negative. */
  const gsize rowstride = gsize (part.width) * 3;
  const gsize rows = gsize (part.height);
  const gsize picture_stride = gsize (play->shown_width) * 3;
  guchar *buffer = static_cast<guchar *> (g_malloc (rowstride * rows));
  const guchar *source = play->shown + (gsize (part.y) * play->shown_width + gsize (part.x)) * 3;
  for (gsize row = 0; row < rows; ++row, source += picture_stride)
    std::memcpy (buffer + row * rowstride, source, rowstride);
  pthread_mutex_unlock (&play->lock);

  gdk_draw_rgb_image (widget->window, widget->style->white_gc, part.x, part.y, part.width,
                      part.height, GDK_RGB_DITHER_NORMAL, buffer, gint (rowstride));
  g_free (buffer);
  gdk_flush ();
}

/* Decoder
 *
 * The library's calls (each stretch of the read, each display call, the
 * release of its handle) run on a worker thread of the view, one at a time,
 * so that the window answers and repaints while one runs: the callbacks
 * only record what the main thread is to do, or touch what the call owns.
 * The main thread asks the escort before each call, makes it once the
 * escort says go, and takes up what it left once it has returned. */

/* The view waits this long in the load for the escort and its library to
   come to the first picture, so that an ordinary file shows it as the
   window maps; past it the window comes up and the picture follows. */
static constexpr gint first_frame_wait_ms = 250;

gboolean
flickpane_load_mng_from_memory (Flickpane *flickpane, guchar *data_to_eat, guint data_size)
{
  g_return_val_if_fail (IS_FLICKPANE (flickpane), FALSE);
  g_return_val_if_fail (data_size > 27, FALSE);
  g_return_val_if_fail (data_to_eat != NULL, FALSE);

  return flickpane_load (flickpane, data_to_eat, data_size, NULL);
}

static gboolean
flickpane_refuse_escort (Escort *escort)
{
  escort_done (escort);
  return FALSE;
}

gboolean
flickpane_load_mng_escorted (Flickpane *flickpane, guchar *data_to_eat, guint data_size,
                             Escort *escort)
{
  g_return_val_if_fail (IS_FLICKPANE (flickpane), flickpane_refuse_escort (escort));
  g_return_val_if_fail (data_size > 27, flickpane_refuse_escort (escort));
  g_return_val_if_fail (data_to_eat != NULL, flickpane_refuse_escort (escort));

  return flickpane_load (flickpane, data_to_eat, data_size, escort);
}

/* The load of either kind, with the escort GIVEN, if any, which it takes
   over. */
static gboolean
flickpane_load (Flickpane *flickpane, guchar *data_to_eat, guint data_size, Escort *given)
{
  static constexpr guchar mng_signature[8] = { 0x8A, 'M', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A };
  if (!std::equal (std::begin (mng_signature), std::end (mng_signature), data_to_eat))
    {
      g_log (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "not mng format");
      return flickpane_refuse_escort (given);
    }

  FlickpanePrivate *priv = flickpane->priv;
  const gint64 deadline = g_get_monotonic_time () + first_frame_wait_ms * G_GINT64_CONSTANT (1000);
  flickpane_drop_handle (flickpane);
  /* The style's colours are only final once the widget is realized; the
     escort, the library and the canvas all get the one read here. */
  if (!GTK_WIDGET_REALIZED (flickpane))
    gtk_widget_realize (GTK_WIDGET (flickpane));
  const GdkColor &bg = GTK_WIDGET (flickpane)->style->bg[GTK_STATE_NORMAL];
  priv->background[0] = bg.red;
  priv->background[1] = bg.green;
  priv->background[2] = bg.blue;
  priv->escort = flickpane_escort_for (flickpane, given, data_to_eat, data_size);
  priv->play = flickpane_play_new (flickpane, data_to_eat, data_size);
  if (!priv->play)
    return flickpane_read_failed (flickpane);
  if (!flickpane_checked (flickpane->mng_food, flickpane->bytes_to_eat))
    return flickpane_read_failed (flickpane);
  if (!flickpane_init_libmng (flickpane))
    {
      g_log (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "error initializing libmng");
      flickpane_drop_handle (flickpane);
      return FALSE;
    }

  priv->phase = FLICKPANE_READING;
  priv->load_deadline = deadline;
  flickpane_next (flickpane);
  while (worker_wait (priv->play->worker, deadline))
    ;
  priv->load_deadline = 0;
  return flickpane->MNG_handle != NULL && (priv->display_step == 0 || priv->display_ok);
}

/* The escort GIVEN, started on the same bytes, told the view's colour; or
   one of the view's own. */
static Escort *
flickpane_escort_for (Flickpane *flickpane, Escort *given, const guchar *data, guint size)
{
  const guint16 *background = flickpane->priv->background;
  if (given && escort_started_on (given, data, size))
    {
      escort_name_background (given, background);
      return given;
    }
  escort_done (given);
  return escort_start (data, size, background);
}

/* The play of the stream at DATA, of which it keeps a copy, its long image
   data chunks cut (the escort gets the same): the caller frees its bytes
   once the load returns.  Null where the cut stream would be too long to
   hand on. */
static FlickpanePlay *
flickpane_play_new (Flickpane *flickpane, const guchar *data, guint size)
{
  const gsize cut = pieces_cut_size (data, size);
  if (cut > G_MAXUINT)
    return NULL;
  FlickpanePlay *play = g_new0 (FlickpanePlay, 1);
  pthread_mutex_init (&play->lock, NULL);
  play->view = flickpane;
  play->food = static_cast<guchar *> (g_malloc (cut));
  pieces_cut (data, size, play->food);
  play->size = cut;
  play->clock_origin
      = g_get_monotonic_time () - gint64 (g_timer_elapsed (flickpane->timer, NULL) * 1e6);
  flickpane->mng_food = play->food;
  flickpane->bytes_to_eat = guint (cut);
  flickpane->bytes_eaten = 0;
  return play;
}

/* The check refuses up front, before the view's library sees a byte, what
   libmng is known to mishandle: much of it the escort would refuse only
   later, at the cost of its budget, and some of it it would not see. */
static gboolean
flickpane_checked (const guchar *data, guint size)
{
#ifdef FLICKVIEW_WITHOUT_CHECK
  (void) data;
  (void) size;
  return TRUE;
#else
  /* The library's largest canvas, which the view leaves at its default. */
  constexpr guint32 max_canvas = 10000;
  const StreamVerdict verdict = stream_check (data, size, max_canvas, max_canvas);
  if (verdict.rule == StreamRule::kSound)
    return TRUE;
  g_debug ("stream refused: %s at the %s chunk at byte %" G_GSIZE_FORMAT,
           stream_rule_name (verdict.rule), verdict.chunk, verdict.offset);
  return FALSE;
#endif
}

/* Makes the next call once the escort says go; where it says wait, it calls
   back. */
static void
flickpane_next (Flickpane *flickpane)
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
      answer = escort_may_read (priv->escort, end, priv->load_deadline, flickpane_again, flickpane);
      break;
    case FLICKPANE_DISPLAYING:
      answer = escort_may_step (priv->escort, priv->display_step, priv->load_deadline,
                                flickpane_again, flickpane);
      break;
    }
  if (answer == ESCORT_WAIT)
    return;
  if (answer == ESCORT_GO && priv->phase == FLICKPANE_READING)
    {
      play->allowed = gsize (MIN (MAX (escort_read_cleared (priv->escort), end), play->size));
      flickpane_make_call (flickpane, FLICKPANE_CALL_READ);
      return;
    }
  if (answer == ESCORT_GO)
    {
      play->step = priv->display_step;
      priv->late = flickpane_lateness (priv);
      flickpane_make_call (flickpane, FLICKPANE_CALL_DISPLAY);
      return;
    }
  g_debug ("stream refused by the probe: %s", escort_report (priv->escort));
  if (priv->phase == FLICKPANE_READING || priv->display_step == 0)
    flickpane_read_failed (flickpane);
  else
    flickpane_stop (flickpane);
}

static gboolean
flickpane_again (gpointer data)
{
  flickpane_next (FLICKPANE (data));
  return FALSE;
}

static void
flickpane_make_call (Flickpane *flickpane, FlickpaneCall call)
{
  FlickpanePlay *play = flickpane->priv->play;
  play->call = call;
  play->timer_asked = FALSE;
  const gboolean made = worker_run (play->worker);
  g_assert (made);
}

/* From the main loop, or within the load: the call has returned. */
static void
flickpane_call_returned (gpointer data)
{
  FlickpanePlay *play = static_cast<FlickpanePlay *> (data);
  switch (play->call)
    {
    case FLICKPANE_CALL_READ:
      flickpane_read_returned (play->view);
      return;
    case FLICKPANE_CALL_DISPLAY:
      flickpane_display_returned (play->view);
      return;
    case FLICKPANE_CALL_CLEANUP:
      return;
    }
}

/* Takes up what a stretch of the read found: the header, and where the
   read has got to. */
static void
flickpane_read_returned (Flickpane *flickpane)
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
    flickpane_read_ended (flickpane);
  else
    flickpane_next (flickpane);
}

/* The read is over: the view's bytes go, and the display starts where the
   read went as the escort's did. */
static void
flickpane_read_ended (Flickpane *flickpane)
{
  FlickpanePrivate *priv = flickpane->priv;
  FlickpanePlay *play = priv->play;
  const gboolean in_step = escort_read_in_step (priv->escort, play->limit, gint (play->status));
  g_free (play->food);
  play->food = flickpane->mng_food = NULL;
  if (!in_step)
    g_debug ("out of step with the probe at the end of the read: %s", escort_report (priv->escort));
  if (!in_step || play->status != MNG_NOERROR)
    {
      flickpane_read_failed (flickpane);
      return;
    }
  flickpane_fill_background (flickpane);
  priv->phase = FLICKPANE_DISPLAYING;
  flickpane_next (flickpane);
}

/* Every stream that is not played ends here, its handle released.  A
   header read before the failure keeps its size and its black canvas,
   which the end of a read may have filled already. */
static gboolean
flickpane_read_failed (Flickpane *flickpane)
{
  FlickpanePrivate *priv = flickpane->priv;
  FlickpanePlay *play = priv->play;
  g_log (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "libmng read error");
  priv->phase = FLICKPANE_IDLE;
  flickpane_end_escort (flickpane);
  if (!play || !play->worker)
    {
      flickpane_drop_handle (flickpane);
      return FALSE;
    }
  g_free (play->food);
  play->food = flickpane->mng_food = NULL;
  flickpane->bytes_to_eat = flickpane->bytes_eaten = 0;
  flickpane->MNG_handle = NULL;
  if (play->canvas)
    {
      const gsize bytes = canvas_bytes (play->width, play->height);
      std::memset (play->canvas, 0, bytes);
      pthread_mutex_lock (&play->lock);
      std::memset (play->shown, 0, bytes);
      pthread_mutex_unlock (&play->lock);
      gtk_widget_queue_draw (GTK_WIDGET (flickpane));
    }
  flickpane_make_call (flickpane, FLICKPANE_CALL_CLEANUP);
  return FALSE;
}

/* Takes up display call STEP, just made: the first draws the first frame
   over the background the read's end filled in, each later one the frames
   up to the next delay. */
static void
flickpane_display_returned (Flickpane *flickpane)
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
      flickpane_stop (flickpane);
      return;
    }
  const gboolean ok = status == MNG_NOERROR || status == MNG_NEEDTIMERWAIT;
  priv->display_ok = ok;
  if (step > 0 && !ok)
    g_log (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "mng_display_resume() return not good value");
  if (play->timer_asked)
    flickpane_arm_timer (flickpane);
  /* The escort ends with the display; a failed first call leaves the
     handle as it is. */
  if (status != MNG_NEEDTIMERWAIT)
    {
      priv->phase = FLICKPANE_IDLE;
      flickpane_end_escort (flickpane);
    }
}

/* The timeout the library asked for, armed once the call has returned: due
   its delay after the library asked, less how late the call began.  The
   library counts each delay from its own call, so that without this the
   main loop's lateness would add up over the play, a little on every
   frame. */
static void
flickpane_arm_timer (Flickpane *flickpane)
{
  FlickpanePrivate *priv = flickpane->priv;
  FlickpanePlay *play = priv->play;
  const gint64 now = g_get_monotonic_time ();
  const gint64 due = play->asked_at + gint64 (play->delay) * 1000 - priv->late;
  /* A delay of nothing still leaves the main loop a turn. */
  priv->timer_due = play->delay ? MAX (due, now) : now + 1000;
  flickpane->timeout_ID = flickpane_timeout_at (priv->timer_due, flickpane);
}

/* The view's timeouts are due at a microsecond of the monotonic clock,
   and the kernel's timer wakes the main loop then: GLib's own are due a
   whole number of milliseconds after the main loop last read the clock,
   and its wait for them rounds up to the next millisecond. */
namespace {

struct FlickpaneTimeout
{
  GSource source;
  int timer; /* a timerfd, or -1 where none could be had */
};

} // namespace

extern "C" {

static gboolean
flickpane_timeout_dispatch (GSource *, GSourceFunc callback, gpointer data)
{
  return callback (data);
}

static void
flickpane_timeout_finalize (GSource *source)
{
  const int timer = reinterpret_cast<FlickpaneTimeout *> (source)->timer;
  if (timer >= 0)
    close (timer);
}

static gboolean
flickpane_timeout_fired (gpointer data)
{
  return flickpane_animator (FLICKPANE (data));
}
}

static GSourceFuncs flickpane_timeout_funcs
    = { NULL, NULL, flickpane_timeout_dispatch, flickpane_timeout_finalize, NULL, NULL };

/* A timeout that runs the view's animator at DUE (g_get_monotonic_time's
   clock); its source's id. */
static guint
flickpane_timeout_at (gint64 due, Flickpane *flickpane)
{
  GSource *source = g_source_new (&flickpane_timeout_funcs, sizeof (FlickpaneTimeout));
  FlickpaneTimeout *timeout = reinterpret_cast<FlickpaneTimeout *> (source);
  timeout->timer = timerfd_create (CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  itimerspec when = {};
  when.it_value.tv_sec = time_t (due / G_USEC_PER_SEC);
  when.it_value.tv_nsec = long (due % G_USEC_PER_SEC) * 1000;
  if (timeout->timer >= 0 && timerfd_settime (timeout->timer, TFD_TIMER_ABSTIME, &when, NULL) == 0)
    g_source_add_unix_fd (source, timeout->timer, G_IO_IN);
  g_source_set_ready_time (source, due);
  g_source_set_callback (source, flickpane_timeout_fired, flickpane, NULL);
  const guint id = g_source_attach (source, NULL);
  g_source_unref (source);
  return id;
}

/* How late a display call made now is, against the timeout that led to
   it: the main loop's own lateness, which the next timeout takes back.  A
   call held up longer, by the escort or a busy machine, starts the play's
   timing again from itself: a frame shown late is not followed by one
   shown early. */
static gint64
flickpane_lateness (const FlickpanePrivate *priv)
{
  constexpr gint64 taken_back = G_GINT64_CONSTANT (10000); /* 10 ms */
  if (priv->display_step == 0 || priv->timer_due == 0)
    return 0;
  const gint64 late = g_get_monotonic_time () - priv->timer_due;
  return late > 0 && late <= taken_back ? late : 0;
}

/* Playback stops on the frame last drawn, as when resuming fails. */
static void
flickpane_stop (Flickpane *flickpane)
{
  g_log (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "mng_display_resume() return not good value");
  if (flickpane->timeout_ID)
    {
      gtk_timeout_remove (flickpane->timeout_ID);
      flickpane->timeout_ID = 0;
    }
  flickpane->priv->phase = FLICKPANE_IDLE;
  flickpane_end_escort (flickpane);
}

/* A view loaded again, or finalized: the chain of timeouts, the escort and
   the play belong to the stream that goes.  A call still running finishes
   on its thread, which then releases the play: nothing waits for it. */
static void
flickpane_drop_handle (Flickpane *flickpane)
{
  FlickpanePrivate *priv = flickpane->priv;

  /* Only a pending timeout has a non-zero id: the animator clears the id of
     the one that fired before it resumes the display. */
  if (flickpane->timeout_ID)
    {
      gtk_timeout_remove (flickpane->timeout_ID);
      flickpane->timeout_ID = 0;
    }
  flickpane_end_escort (flickpane);
  FlickpanePlay *play = priv->play;
  priv->play = NULL;
  if (play && play->worker)
    worker_let_go (play->worker);
  else if (play)
    flickpane_play_release (play);
  flickpane->MNG_handle = NULL;
  flickpane->MNG_drawing_buffer = NULL;
  flickpane->mng_food = NULL;
  flickpane->bytes_to_eat = flickpane->bytes_eaten = 0;
  priv->phase = FLICKPANE_IDLE;
  priv->display_step = 0;
}

static void
flickpane_end_escort (Flickpane *flickpane)
{
  escort_done (flickpane->priv->escort);
  flickpane->priv->escort = NULL;
}

static gboolean
flickpane_init_libmng (Flickpane *flickpane)
{
  g_return_val_if_fail (IS_FLICKPANE (flickpane), FALSE);

  FlickpanePlay *play = flickpane->priv->play;
  play->handle = mng_initialize (play, mng_malloc_callback, mng_free_callback, MNG_NULL);
  if (!play->handle)
    return FALSE;

  mng_handle h = play->handle;
  if (mng_setcb_openstream (h, mng_open_stream_callback) != MNG_NOERROR
      || mng_setcb_closestream (h, mng_close_stream_callback) != MNG_NOERROR
      || mng_setcb_readdata (h, mng_read_data_callback) != MNG_NOERROR
      || mng_setcb_processheader (h, mng_process_header_callback) != MNG_NOERROR
      || mng_setcb_settimer (h, mng_set_timer_callback) != MNG_NOERROR
      || mng_setcb_gettickcount (h, mng_get_tickcount_callback) != MNG_NOERROR
      || mng_setcb_getcanvasline (h, mng_get_canvas_line_callback) != MNG_NOERROR
      || mng_setcb_refresh (h, mng_refresh_callback) != MNG_NOERROR
      /* The read goes a piece a call: see flickpane_read_pieces. */
      || mng_set_suspensionmode (h, MNG_TRUE) != MNG_NOERROR)
    {
      flickpane_release_handle (play);
      return FALSE;
    }

  /* Set up as the escort's probe sets up its own: the two draw alike. */
  canvas_set_up (h, flickpane->priv->background);
  play->worker = worker_new (flickpane_call, flickpane_call_returned, flickpane_progress,
                             flickpane_play_release, play);
  if (!play->worker)
    {
      flickpane_release_handle (play);
      return FALSE;
    }
  flickpane->MNG_handle = h;
  return TRUE;
}

/* The library fills the background only inside each frame's clipping box:
   every pixel that no image covers shows the canvas as it was before the
   display.  A read that fails leaves the canvas black.  The window may
   already show the black canvas of a read that outlasted the load: the
   frames repaint only their own boxes, so the fill is painted whole. */
static void
flickpane_fill_background (Flickpane *flickpane)
{
  FlickpanePlay *play = flickpane->priv->play;
  const guint16 *background = flickpane->priv->background;
  canvas_fill (play->canvas, play->width, play->height, background);
  pthread_mutex_lock (&play->lock);
  canvas_fill (play->shown, play->shown_width, play->shown_height, background);
  pthread_mutex_unlock (&play->lock);
  gtk_widget_queue_draw (GTK_WIDGET (flickpane));
}

static gboolean
flickpane_animator (Flickpane *flickpane)
{
  /* The timeout that called us is spent; if the display goes on, the next
     one is armed once the call it leads to has returned. */
  flickpane->timeout_ID = 0;
  flickpane_next (flickpane);
  return FALSE;
}

/* Whole milliseconds of a stopwatch reading, wrapping modulo 2^32. */
static guint32
flickpane_milliseconds (gdouble seconds)
{
  return guint32 (guint64 (seconds * 1000.0));
}

/* The worker's thread */

/* A call of the library, on the worker's thread. */
static void
flickpane_call (gpointer data)
{
  FlickpanePlay *play = static_cast<FlickpanePlay *> (data);
  LedgerScope call (play);
  mng_handle h = play->handle;
  switch (play->call)
    {
    case FLICKPANE_CALL_READ:
      flickpane_read_pieces (play);
      return;
    case FLICKPANE_CALL_DISPLAY:
      play->status = play->step == 0 ? mng_display (h) : mng_display_resume (h);
      play->frame = mng_get_currentframe (h);
      play->layer = mng_get_currentlayer (h);
      play->playtime = mng_get_currentplaytime (h);
      return;
    case FLICKPANE_CALL_CLEANUP:
      flickpane_release_handle (play);
      return;
    }
}

/* Hands the library the stream a piece a call, up to the end the escort
   allows.  Given no more than a piece, the library wants the next; the last
   one taken and more wanted, the stream is cut short. */
static void
flickpane_read_pieces (FlickpanePlay *play)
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

/* From the main loop: what the library reported as changed is painted. */
static void
flickpane_progress (gpointer data)
{
  FlickpanePlay *play = static_cast<FlickpanePlay *> (data);
  pthread_mutex_lock (&play->lock);
  GdkRectangle area = play->damage;
  play->damage.width = play->damage.height = 0;
  pthread_mutex_unlock (&play->lock);
  if (area.width > 0 && GTK_WIDGET_REALIZED (play->view))
    flickpane_paint (play->view, &area);
}

/* Once the view has let go of the play and no call runs. */
static void
flickpane_play_release (gpointer data)
{
  FlickpanePlay *play = static_cast<FlickpanePlay *> (data);
  if (play->handle)
    flickpane_release_handle (play);
  g_free (play->food);
  g_free (play->canvas);
  g_free (play->shown);
  pthread_mutex_destroy (&play->lock);
  g_free (play);
}

static mng_ptr
mng_malloc_callback (mng_size_t how_many)
{
  return ledger_alloc (how_many);
}

static void
mng_free_callback (mng_ptr pointer, mng_size_t)
{
  ledger_free (pointer);
}

/* Whatever the library has lost goes with its handle.  The library's own
   release may free a block twice, or read one it has freed, on a handle
   whose state the escort never saw released: each block is freed once, by
   the ledger, after it. */
static void
flickpane_release_handle (FlickpanePlay *play)
{
  ledger_release_after (
      play, [] (void *handle) { mng_cleanup (static_cast<mng_handle *> (handle)); }, &play->handle);
}

static mng_bool
mng_open_stream_callback (mng_handle)
{
  return MNG_TRUE;
}

static mng_bool
mng_close_stream_callback (mng_handle)
{
  return MNG_TRUE;
}

static mng_bool
mng_read_data_callback (mng_handle mng_h, mng_ptr buffer, mng_uint32 bytes_requested,
                        mng_uint32p bytes_read)
{
  FlickpanePlay *play = static_cast<FlickpanePlay *> (mng_get_userdata (mng_h));

  const gsize limit = MIN (play->limit, play->size);
  if (!pieces_read (play->food, limit, play->eaten, buffer, bytes_requested, bytes_read))
    return MNG_FALSE;
  play->eaten += *bytes_read;
  return MNG_TRUE;
}

/* The canvas the library draws into, and the picture the main thread
   paints, both black; the main thread takes up the size once the call has
   returned. */
static mng_bool
mng_process_header_callback (mng_handle mng_h, mng_uint32 width, mng_uint32 height)
{
  FlickpanePlay *play = static_cast<FlickpanePlay *> (mng_get_userdata (mng_h));

  /* Refused here, a frame beyond the library's largest canvas fails the read
     cleanly. */
  if (!canvas_fits (mng_h, width, height))
    return MNG_FALSE;

  play->width = width;
  play->height = height;
  g_free (play->canvas);
  play->canvas = static_cast<guchar *> (g_malloc0 (canvas_bytes (width, height)));
  guchar *shown = static_cast<guchar *> (g_malloc0 (canvas_bytes (width, height)));
  pthread_mutex_lock (&play->lock);
  std::swap (play->shown, shown);
  play->shown_width = width;
  play->shown_height = height;
  play->damage.width = play->damage.height = 0;
  pthread_mutex_unlock (&play->lock);
  g_free (shown);
  return MNG_TRUE;
}

/* Armed by the main thread once the call has returned. */
static mng_bool
mng_set_timer_callback (mng_handle mng_h, mng_uint32 delay)
{
  FlickpanePlay *play = static_cast<FlickpanePlay *> (mng_get_userdata (mng_h));

  play->timer_asked = TRUE;
  play->delay = delay;
  play->asked_at = g_get_monotonic_time ();
  return MNG_TRUE;
}

static mng_uint32
mng_get_tickcount_callback (mng_handle mng_h)
{
  FlickpanePlay *play = static_cast<FlickpanePlay *> (mng_get_userdata (mng_h));

  return flickpane_milliseconds (gdouble (g_get_monotonic_time () - play->clock_origin) / 1e6);
}

static mng_ptr
mng_get_canvas_line_callback (mng_handle mng_h, mng_uint32 line)
{
  FlickpanePlay *play = static_cast<FlickpanePlay *> (mng_get_userdata (mng_h));

  return play->canvas + gsize (line) * play->width * 3;
}

/* The rectangle, as the library reports it, goes to the picture the main
   thread paints, which paints it from the main loop. */
static mng_bool
mng_refresh_callback (mng_handle mng_h, mng_uint32 x, mng_uint32 y, mng_uint32 width,
                      mng_uint32 height)
{
  FlickpanePlay *play = static_cast<FlickpanePlay *> (mng_get_userdata (mng_h));

  const gsize stride = gsize (play->width) * 3, bytes = gsize (width) * 3;
  GdkRectangle area = { gint (x), gint (y), gint (width), gint (height) };
  pthread_mutex_lock (&play->lock);
  for (gsize row = y; row < gsize (y) + height; ++row)
    std::memcpy (play->shown + row * stride + gsize (x) * 3,
                 play->canvas + row * stride + gsize (x) * 3, bytes);
  if (play->damage.width > 0)
    gdk_rectangle_union (&play->damage, &area, &play->damage);
  else
    play->damage = area;
  pthread_mutex_unlock (&play->lock);
  worker_notify (play->worker);
  return MNG_TRUE;
}
