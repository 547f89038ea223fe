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

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <type_traits>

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

static gboolean flickpane_init_libmng (Flickpane *flickpane);
static void flickpane_release_handle (Flickpane *flickpane);
static void flickpane_fill_background (Flickpane *flickpane);
static gboolean flickpane_take_stream (Flickpane *flickpane, const guchar *data, guint size);
static gboolean flickpane_checked (const guchar *data, guint size);
static gboolean flickpane_read (Flickpane *flickpane, gint64 deadline);
static gboolean flickpane_read_again (gpointer data);
static gboolean flickpane_read_ended (Flickpane *flickpane, mng_retcode status, gint64 deadline);
static gboolean flickpane_read_failed (Flickpane *flickpane);
static void flickpane_drop_handle (Flickpane *flickpane);
static void flickpane_end_escort (Flickpane *flickpane);
static gboolean flickpane_step (Flickpane *flickpane, gint64 deadline);
static gboolean flickpane_step_again (gpointer data);
static gboolean flickpane_display (Flickpane *flickpane);
static void flickpane_stop (Flickpane *flickpane);
static gboolean flickpane_animator (Flickpane *flickpane);
static guint32 flickpane_milliseconds (gdouble seconds);
static gint flickpane_ms_until (gint64 deadline);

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
  LedgerScope call (flickpane);

  g_timer_destroy (flickpane->timer);
  flickpane_drop_handle (flickpane);
  g_free (flickpane->MNG_drawing_buffer);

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

static void
flickpane_paint (Flickpane *flickpane, GdkRectangle *area)
{
  GtkWidget *widget = GTK_WIDGET (flickpane);

  g_assert (GTK_WIDGET_REALIZED (widget));

  /* Both callers keep the area inside the image: no field is negative. */
  const gsize rowstride = gsize (area->width) * 3;
  const gsize rows = gsize (area->height);
  const gsize canvas_stride = gsize (flickpane->width) * 3;
  guchar *buffer = static_cast<guchar *> (g_malloc (rowstride * rows));

  const guchar *source
      = flickpane->MNG_drawing_buffer + (gsize (area->y) * flickpane->width + gsize (area->x)) * 3;
  for (gsize row = 0; row < rows; ++row, source += canvas_stride)
    std::memcpy (buffer + row * rowstride, source, rowstride);

  gdk_draw_rgb_image (widget->window, widget->style->white_gc, area->x, area->y, area->width,
                      area->height, GDK_RGB_DITHER_NORMAL, buffer, gint (rowstride));
  g_free (buffer);
  gdk_flush ();
}

/* Decoder */

/* The view waits this long in the load for the escort to clear the read
   and the first frame, so that an ordinary file shows its picture as the
   window maps; past it the window comes up and the picture follows. */
static constexpr gint first_frame_wait_ms = 250;
/* Once the window is up, the read goes on in stretches of about this
   long, so that keys and exposes are answered between them. */
static constexpr gint read_stretch_ms = 10;

gboolean
flickpane_load_mng_from_memory (Flickpane *flickpane, guchar *data_to_eat, guint data_size)
{
  g_return_val_if_fail (IS_FLICKPANE (flickpane), FALSE);
  g_return_val_if_fail (data_size > 27, FALSE);
  g_return_val_if_fail (data_to_eat != NULL, FALSE);

  LedgerScope call (flickpane);
  static constexpr guchar mng_signature[8] = { 0x8A, 'M', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A };
  if (!std::equal (std::begin (mng_signature), std::end (mng_signature), data_to_eat))
    {
      g_log (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "not mng format");
      return FALSE;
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
  if (!flickpane_take_stream (flickpane, data_to_eat, data_size))
    return flickpane_read_failed (flickpane);
  priv->escort = escort_start (flickpane->mng_food, flickpane->bytes_to_eat, priv->background);
  if (!flickpane_checked (flickpane->mng_food, flickpane->bytes_to_eat))
    return flickpane_read_failed (flickpane);

  if (!flickpane_init_libmng (flickpane))
    {
      g_log (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "error initializing libmng");
      flickpane_drop_handle (flickpane);
      return FALSE;
    }
  return flickpane_read (flickpane, deadline);
}

/* The view's own copy of the stream, its long image data chunks cut (the
   escort gets the same), kept until its read ends: the caller frees its
   bytes once the load returns.  False where the cut stream would be too
   long to hand on. */
static gboolean
flickpane_take_stream (Flickpane *flickpane, const guchar *data, guint size)
{
  const gsize cut = pieces_cut_size (data, size);
  if (cut > G_MAXUINT)
    return FALSE;
  flickpane->mng_food = static_cast<guchar *> (g_malloc (cut));
  pieces_cut (data, size, flickpane->mng_food);
  flickpane->bytes_to_eat = guint (cut);
  flickpane->bytes_eaten = 0;
  return TRUE;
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

/* Milliseconds left before DEADLINE, none once it has passed. */
static gint
flickpane_ms_until (gint64 deadline)
{
  const gint64 left = (deadline - g_get_monotonic_time ()) / 1000;
  return gint (CLAMP (left, 0, G_MAXINT));
}

/* Hands the library the stream a piece a call, each once the escort has
   come through it, until DEADLINE; the rest follows from the main loop.
   False if the read has failed. */
static gboolean
flickpane_read (Flickpane *flickpane, gint64 deadline)
{
  FlickpanePrivate *priv = flickpane->priv;
  for (;;)
    {
      const gsize end
          = pieces_next (flickpane->mng_food, flickpane->bytes_to_eat, priv->read_limit);
      switch (escort_may_read (priv->escort, end, flickpane_ms_until (deadline),
                               flickpane_read_again, flickpane))
        {
        case ESCORT_GO:
          break;
        case ESCORT_WAIT:
          priv->read_waiting = TRUE;
          return TRUE;
        case ESCORT_STOP:
          g_debug ("stream refused by the probe: %s", escort_report (priv->escort));
          return flickpane_read_failed (flickpane);
        }
      LedgerScope call (flickpane);
      priv->read_limit = end;
      const gboolean first = !priv->read_started;
      priv->read_started = TRUE;
      const mng_retcode status
          = first ? mng_read (flickpane->MNG_handle) : mng_read_resume (flickpane->MNG_handle);
      /* Given no more than a piece, the library wants the next; the last
         one taken and more wanted, the stream is cut short. */
      if (status != MNG_NEEDMOREDATA || end == flickpane->bytes_to_eat)
        return flickpane_read_ended (flickpane, status, deadline);
      if (g_get_monotonic_time () >= deadline)
        {
          priv->later = g_idle_add (flickpane_read_again, flickpane);
          return TRUE;
        }
    }
}

static gboolean
flickpane_read_again (gpointer data)
{
  Flickpane *flickpane = FLICKPANE (data);
  FlickpanePrivate *priv = flickpane->priv;

  priv->later = 0;
  priv->read_waiting = FALSE;
  flickpane_read (flickpane, g_get_monotonic_time () + read_stretch_ms * G_GINT64_CONSTANT (1000));
  return FALSE;
}

/* The read is over: the view's bytes go, and the display starts where the
   read went as the escort's did. */
static gboolean
flickpane_read_ended (Flickpane *flickpane, mng_retcode status, gint64 deadline)
{
  FlickpanePrivate *priv = flickpane->priv;
  const gboolean in_step = escort_read_in_step (priv->escort, priv->read_limit, gint (status));
  g_free (flickpane->mng_food);
  flickpane->mng_food = NULL;
  if (!in_step)
    g_debug ("out of step with the probe at the end of the read: %s", escort_report (priv->escort));
  if (!in_step || status != MNG_NOERROR)
    return flickpane_read_failed (flickpane);
  flickpane_fill_background (flickpane);
  return flickpane_step (flickpane, deadline);
}

/* Every stream that is not played ends here, with the handle released.  A
   header read before the failure keeps its size and its black canvas, which
   the end of a read may have filled already. */
static gboolean
flickpane_read_failed (Flickpane *flickpane)
{
  g_log (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "libmng read error");
  flickpane_drop_handle (flickpane);
  if (flickpane->MNG_drawing_buffer)
    {
      std::memset (flickpane->MNG_drawing_buffer, 0,
                   canvas_bytes (flickpane->width, flickpane->height));
      gtk_widget_queue_draw (GTK_WIDGET (flickpane));
    }
  return FALSE;
}

/* A view loaded again, or finalized: the read in progress, the chain of
   timeouts and the escort belong to the handle that goes. */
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
  if (priv->later)
    g_source_remove (priv->later);
  flickpane_end_escort (flickpane);
  if (flickpane->MNG_handle)
    flickpane_release_handle (flickpane);
  g_free (flickpane->mng_food);
  flickpane->mng_food = NULL;
  flickpane->bytes_to_eat = flickpane->bytes_eaten = 0;
  priv->read_limit = 0;
  priv->read_started = priv->read_waiting = priv->display_waiting = FALSE;
  priv->later = 0;
  priv->display_step = 0;
}

static void
flickpane_end_escort (Flickpane *flickpane)
{
  escort_done (flickpane->priv->escort);
  flickpane->priv->escort = NULL;
}

/* Makes the next display call once the escort has come through it,
   waiting until DEADLINE (0 from the main loop, which has none); later,
   from the main loop, once it has said more.  False if the display cannot
   start. */
static gboolean
flickpane_step (Flickpane *flickpane, gint64 deadline)
{
  FlickpanePrivate *priv = flickpane->priv;
  const gint left = flickpane_ms_until (deadline);
  switch (escort_may_step (priv->escort, priv->display_step, left, flickpane_step_again, flickpane))
    {
    case ESCORT_GO:
      /* A call that took the escort's library longer than the load, or a
         stretch of the read, has left would hold the window back: it
         follows from the main loop, once the window is up.  A deadline
         already past defers any call; none (0) is the main loop's own. */
      if (deadline != 0 && escort_step_cost_ms (priv->escort, priv->display_step) >= guint (left))
        {
          priv->display_waiting = TRUE;
          priv->later = g_idle_add (flickpane_step_again, flickpane);
          return TRUE;
        }
      return flickpane_display (flickpane);
    case ESCORT_WAIT:
      priv->display_waiting = TRUE;
      return TRUE;
    case ESCORT_STOP:
      break;
    }
  g_debug ("stream refused by the probe: %s", escort_report (priv->escort));
  if (priv->display_step == 0)
    return flickpane_read_failed (flickpane);
  flickpane_stop (flickpane);
  return FALSE;
}

static gboolean
flickpane_step_again (gpointer data)
{
  Flickpane *flickpane = FLICKPANE (data);

  flickpane->priv->later = 0;
  flickpane->priv->display_waiting = FALSE;
  flickpane_step (flickpane, 0);
  return FALSE;
}

/* The display call the escort has cleared: the first draws the first frame
   over the background the read's end filled in, each later one the frames
   up to the next delay.
   False if it failed. */
static gboolean
flickpane_display (Flickpane *flickpane)
{
  FlickpanePrivate *priv = flickpane->priv;
  LedgerScope call (flickpane);
  const guint step = priv->display_step++;
  mng_handle h = flickpane->MNG_handle;
  const mng_retcode status = step == 0 ? mng_display (h) : mng_display_resume (h);
  /* The library's real clock and the escort's jumping one never make it do
     more in one call than the other; should they, the view has got ahead
     of its escort and goes no further. */
  if (!escort_in_step (priv->escort, step, gint (status), mng_get_currentframe (h),
                       mng_get_currentlayer (h), mng_get_currentplaytime (h)))
    {
      g_debug ("out of step with the probe after display call %u", step);
      flickpane_stop (flickpane);
      return FALSE;
    }
  const gboolean ok = status == MNG_NOERROR || status == MNG_NEEDTIMERWAIT;
  if (step > 0 && !ok)
    g_log (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "mng_display_resume() return not good value");
  /* The escort ends with the display. */
  if (status != MNG_NEEDTIMERWAIT)
    flickpane_end_escort (flickpane);
  return ok;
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
  flickpane_end_escort (flickpane);
}

static gboolean
flickpane_init_libmng (Flickpane *flickpane)
{
  g_return_val_if_fail (IS_FLICKPANE (flickpane), FALSE);

  if (flickpane->MNG_handle)
    flickpane_release_handle (flickpane);

  flickpane->MNG_handle
      = mng_initialize (flickpane, mng_malloc_callback, mng_free_callback, MNG_NULL);
  if (!flickpane->MNG_handle)
    {
      flickpane_release_handle (flickpane);
      return FALSE;
    }

  mng_handle h = flickpane->MNG_handle;
  if (mng_setcb_openstream (h, mng_open_stream_callback) != MNG_NOERROR
      || mng_setcb_closestream (h, mng_close_stream_callback) != MNG_NOERROR
      || mng_setcb_readdata (h, mng_read_data_callback) != MNG_NOERROR
      || mng_setcb_processheader (h, mng_process_header_callback) != MNG_NOERROR
      || mng_setcb_settimer (h, mng_set_timer_callback) != MNG_NOERROR
      || mng_setcb_gettickcount (h, mng_get_tickcount_callback) != MNG_NOERROR
      || mng_setcb_getcanvasline (h, mng_get_canvas_line_callback) != MNG_NOERROR
      || mng_setcb_refresh (h, mng_refresh_callback) != MNG_NOERROR
      /* The read goes a piece a call: see flickpane_read. */
      || mng_set_suspensionmode (h, MNG_TRUE) != MNG_NOERROR)
    {
      flickpane_release_handle (flickpane);
      return FALSE;
    }

  /* Set up as the escort's probe sets up its own: the two draw alike. */
  canvas_set_up (h, flickpane->priv->background);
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
  canvas_fill (flickpane->MNG_drawing_buffer, flickpane->width, flickpane->height,
               flickpane->priv->background);
  gtk_widget_queue_draw (GTK_WIDGET (flickpane));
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
flickpane_release_handle (Flickpane *flickpane)
{
  ledger_release_after (
      flickpane, [] (void *handle) { mng_cleanup (static_cast<mng_handle *> (handle)); },
      &flickpane->MNG_handle);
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
  Flickpane *flickpane = FLICKPANE (mng_get_userdata (mng_h));

  const gsize limit = MIN (flickpane->priv->read_limit, gsize (flickpane->bytes_to_eat));
  if (!pieces_read (flickpane->mng_food, limit, flickpane->bytes_eaten, buffer, bytes_requested,
                    bytes_read))
    return MNG_FALSE;
  flickpane->bytes_eaten += *bytes_read;
  return MNG_TRUE;
}

static mng_bool
mng_process_header_callback (mng_handle mng_h, mng_uint32 width, mng_uint32 height)
{
  Flickpane *flickpane = FLICKPANE (mng_get_userdata (mng_h));

  /* Refused here, a frame beyond the library's largest canvas fails the read
     cleanly. */
  if (!canvas_fits (mng_h, width, height))
    return MNG_FALSE;

  flickpane->width = width;
  flickpane->height = height;
  g_free (flickpane->MNG_drawing_buffer);
  flickpane->MNG_drawing_buffer = static_cast<guchar *> (g_malloc0 (canvas_bytes (width, height)));
  gtk_widget_queue_resize (GTK_WIDGET (flickpane));
  return MNG_TRUE;
}

static mng_bool
mng_set_timer_callback (mng_handle mng_h, mng_uint32 delay)
{
  Flickpane *flickpane = FLICKPANE (mng_get_userdata (mng_h));

  flickpane->timeout_ID = gtk_timeout_add (delay, (GtkFunction) flickpane_animator, flickpane);
  return MNG_TRUE;
}

/* Whole milliseconds of a stopwatch reading, wrapping modulo 2^32. */
static guint32
flickpane_milliseconds (gdouble seconds)
{
  return guint32 (guint64 (seconds * 1000.0));
}

static mng_uint32
mng_get_tickcount_callback (mng_handle mng_h)
{
  Flickpane *flickpane = FLICKPANE (mng_get_userdata (mng_h));

  return flickpane_milliseconds (g_timer_elapsed (flickpane->timer, NULL));
}

static mng_ptr
mng_get_canvas_line_callback (mng_handle mng_h, mng_uint32 line)
{
  Flickpane *flickpane = FLICKPANE (mng_get_userdata (mng_h));

  return flickpane->MNG_drawing_buffer + gsize (line) * flickpane->width * 3;
}

static mng_bool
mng_refresh_callback (mng_handle mng_h, mng_uint32 x, mng_uint32 y, mng_uint32 width,
                      mng_uint32 height)
{
  Flickpane *flickpane = FLICKPANE (mng_get_userdata (mng_h));

  if (GTK_WIDGET_REALIZED (flickpane))
    {
      GdkRectangle area = { gint (x), gint (y), gint (width), gint (height) };
      flickpane_paint (flickpane, &area);
    }
  return MNG_TRUE;
}

static gboolean
flickpane_animator (Flickpane *flickpane)
{
  /* The timeout that called us is spent; if the display goes on, the library
     arms the next one through mng_set_timer_callback, which stores its id. */
  flickpane->timeout_ID = 0;
  flickpane_step (flickpane, 0);
  return FALSE;
}
