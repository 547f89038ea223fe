/* Flickpane: a canvas widget fed by libmng.
 *
 * libmng does all the decoding; the view hands it memory, the input bytes, a
 * canvas of 4-byte pixels, a millisecond clock and one-shot timers, and puts
 * on the screen whatever rectangles the library reports as changed. */
#include "flickpane.h"

#include "canvas.h"
#include "escort.h"
#include "flickpane-private.h"
#include "handoff.h"
#include "ledger.h"
#include "onscreen.h"
#include "pieces.h"
#include "playback.h"
#include "streamcheck.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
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
static void flickpane_get_preferred_width (GtkWidget *widget, gint *minimum, gint *natural);
static void flickpane_get_preferred_height (GtkWidget *widget, gint *minimum, gint *natural);
static void flickpane_size_allocate (GtkWidget *widget, GtkAllocation *allocation);
static void flickpane_realize (GtkWidget *widget);
static gboolean flickpane_draw (GtkWidget *widget, cairo_t *cr);
static void flickpane_paint (Flickpane *flickpane, cairo_t *cr, const GdkRectangle *area);

static gboolean flickpane_load (Flickpane *flickpane, guchar *data_to_eat, guint data_size,
                                Escort *given);
static gboolean flickpane_refuse_escort (Escort *escort);
static Escort *flickpane_escort_for (Flickpane *flickpane, Escort *given, const guchar *data,
                                     guint size);
static void flickpane_read_background (Flickpane *flickpane);
static gboolean flickpane_init_libmng (Flickpane *flickpane);
static gboolean flickpane_checked (const guchar *data, guint size);
static gboolean flickpane_animator (Flickpane *flickpane);
static gboolean flickpane_timeout_fired (gpointer data);
static guint32 flickpane_milliseconds (gdouble seconds);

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

GType
flickpane_get_type (void)
{
  static GType flickpane_type = 0;

  if (!flickpane_type)
    {
      static const GTypeInfo flickpane_info = {
        sizeof (FlickpaneClass),
        NULL,
        NULL,
        (GClassInitFunc) G_CALLBACK (flickpane_class_init),
        NULL,
        NULL,
        sizeof (Flickpane),
        0,
        (GInstanceInitFunc) G_CALLBACK (flickpane_init),
        NULL,
      };
      flickpane_type
          = g_type_register_static (GTK_TYPE_WIDGET, "Flickpane", &flickpane_info, GTypeFlags (0));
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

  parent_class = static_cast<GtkWidgetClass *> (g_type_class_peek_parent (klass));

  g_type_class_adjust_private_offset (klass, &private_offset);
  object_class->finalize = flickpane_finalize;
  widget_class->get_preferred_width = flickpane_get_preferred_width;
  widget_class->get_preferred_height = flickpane_get_preferred_height;
  widget_class->size_allocate = flickpane_size_allocate;
  widget_class->draw = flickpane_draw;
  widget_class->realize = flickpane_realize;
}

static void
flickpane_init (Flickpane *flickpane)
{
  g_return_if_fail (IS_FLICKPANE (flickpane));

  flickpane->priv = static_cast<FlickpanePrivate *> (G_STRUCT_MEMBER_P (flickpane, private_offset));
  flickpane->priv->animator = flickpane_timeout_fired;
  gtk_widget_set_has_window (GTK_WIDGET (flickpane), TRUE);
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
  return GTK_WIDGET (g_object_new (flickpane_get_type (), NULL));
}

static void
flickpane_finalize (GObject *obj)
{
  g_return_if_fail (IS_FLICKPANE (obj));

  Flickpane *flickpane = reinterpret_cast<Flickpane *> (obj);

  g_timer_destroy (flickpane->timer);
  handoff_drop (flickpane);

  if (G_OBJECT_CLASS (parent_class)->finalize)
    G_OBJECT_CLASS (parent_class)->finalize (obj);
}

/* The view asks for exactly the image's size, 0 x 0 before a header; the
   header callback keeps both within the maximum canvas size. */
static void
flickpane_get_preferred_width (GtkWidget *widget, gint *minimum, gint *natural)
{
  g_return_if_fail (IS_FLICKPANE (widget));
  g_return_if_fail (minimum != NULL);
  g_return_if_fail (natural != NULL);

  *minimum = *natural = gint (reinterpret_cast<Flickpane *> (widget)->width);
}

static void
flickpane_get_preferred_height (GtkWidget *widget, gint *minimum, gint *natural)
{
  g_return_if_fail (IS_FLICKPANE (widget));
  g_return_if_fail (minimum != NULL);
  g_return_if_fail (natural != NULL);

  *minimum = *natural = gint (reinterpret_cast<Flickpane *> (widget)->height);
}

static void
flickpane_size_allocate (GtkWidget *widget, GtkAllocation *allocation)
{
  g_return_if_fail (IS_FLICKPANE (widget));
  g_return_if_fail (allocation != NULL);

  gtk_widget_set_allocation (widget, allocation);
  if (gtk_widget_get_realized (widget))
    gdk_window_move_resize (gtk_widget_get_window (widget), allocation->x, allocation->y,
                            allocation->width, allocation->height);
}

static void
flickpane_realize (GtkWidget *widget)
{
  g_return_if_fail (IS_FLICKPANE (widget));

  gtk_widget_set_realized (widget, TRUE);

  GtkAllocation allocation;
  gtk_widget_get_allocation (widget, &allocation);
  GdkWindowAttr attributes = {};
  attributes.window_type = GDK_WINDOW_CHILD;
  attributes.x = allocation.x;
  attributes.y = allocation.y;
  attributes.width = allocation.width;
  attributes.height = allocation.height;
  attributes.wclass = GDK_INPUT_OUTPUT;
  attributes.visual = gtk_widget_get_visual (widget);
  attributes.event_mask = gtk_widget_get_events (widget) | GDK_EXPOSURE_MASK;

  GdkWindow *window = gdk_window_new (gtk_widget_get_parent_window (widget), &attributes,
                                      GDK_WA_X | GDK_WA_Y | GDK_WA_VISUAL);
  gtk_widget_set_window (widget, window);
  gtk_widget_register_window (widget, window);
}

/* CR comes clipped to what needs drawing: of that, what lies inside the
   image is painted; the rest shows what is behind the view, the window's
   own colour. */
static gboolean
flickpane_draw (GtkWidget *widget, cairo_t *cr)
{
  g_return_val_if_fail (IS_FLICKPANE (widget), FALSE);
  g_return_val_if_fail (cr != NULL, FALSE);

  Flickpane *flickpane = FLICKPANE (widget);

  if (!gtk_widget_get_realized (widget))
    return FALSE;

  GdkRectangle image = { 0, 0, gint (flickpane->width), gint (flickpane->height) };
  GdkRectangle clip, area;
  if (gdk_cairo_get_clip_rectangle (cr, &clip) && gdk_rectangle_intersect (&image, &clip, &area)
      && onscreen_cut (widget, &area))
    flickpane_paint (flickpane, cr, &area);
  return FALSE;
}

/* Paints AREA of the picture as the library last reported it, which its
   calls never touch: the main thread paints it during a call too.  The
   picture is the surface: nothing is converted or copied to paint it. */
static void
flickpane_paint (Flickpane *flickpane, cairo_t *cr, const GdkRectangle *area)
{
  g_assert (gtk_widget_get_realized (GTK_WIDGET (flickpane)));

  FlickpanePlay *play = flickpane->priv->play;
  if (!play)
    return;
  cairo_save (cr);
  gdk_cairo_rectangle (cr, area);
  cairo_clip (cr);
  playback_paint (play, cr);
  cairo_restore (cr);
}

/* Decoder
 *
 * The library's calls run on the play's worker thread, one at a time
 * (playback.h): the callbacks only record what the main thread is to do,
 * or touch what the call owns.  The main thread asks the escort before
 * each call, makes it once the escort says go, and takes up what it left
 * once it has returned. */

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
  handoff_drop (flickpane);
  /* The style's colours are final as soon as the view is in its window,
     realized or not (realized, the window would be made at a default size
     before it knows the picture's); the escort, the library and the canvas
     all get the one read here. */
  flickpane_read_background (flickpane);
  priv->escort = flickpane_escort_for (flickpane, given, data_to_eat, data_size);
  const gint64 origin
      = g_get_monotonic_time () - gint64 (g_timer_elapsed (flickpane->timer, NULL) * 1e6);
  priv->play = playback_new (flickpane, data_to_eat, data_size, origin);
  if (!priv->play)
    return handoff_read_failed (flickpane);
  flickpane->mng_food = priv->play->food;
  flickpane->bytes_to_eat = guint (priv->play->size);
  flickpane->bytes_eaten = 0;
  if (!flickpane_checked (flickpane->mng_food, flickpane->bytes_to_eat))
    return handoff_read_failed (flickpane);
  if (!flickpane_init_libmng (flickpane))
    {
      g_log (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "error initializing libmng");
      handoff_drop (flickpane);
      return FALSE;
    }

  priv->phase = FLICKPANE_READING;
  priv->load_deadline = deadline;
  handoff_next (flickpane);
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

/* The colour the view shows where no image is: its own background, or,
   where that is transparent, as a theme has most widgets', the first of
   its ancestors' that is not: what shows behind it. */
static void
flickpane_read_background (Flickpane *flickpane)
{
  guint16 *colour = flickpane->priv->background;
  std::fill (colour, colour + 3, G_MAXUINT16);
  for (GtkWidget *w = GTK_WIDGET (flickpane); w; w = gtk_widget_get_parent (w))
    {
      GtkStyleContext *context = gtk_widget_get_style_context (w);
      GdkRGBA *rgba = NULL;
      gtk_style_context_get (context, gtk_style_context_get_state (context),
                             GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &rgba, NULL);
      const gboolean shows = rgba && rgba->alpha > 0;
      if (shows)
        {
          const gdouble parts[3] = { rgba->red, rgba->green, rgba->blue };
          for (int i = 0; i < 3; ++i)
            colour[i] = guint16 (std::lround (CLAMP (parts[i], 0.0, 1.0) * 65535));
        }
      if (rgba)
        gdk_rgba_free (rgba);
      if (shows)
        return;
    }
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

static gboolean
flickpane_init_libmng (Flickpane *flickpane)
{
  g_return_val_if_fail (IS_FLICKPANE (flickpane), FALSE);

  FlickpanePlay *play = flickpane->priv->play;
  play->handle = mng_initialize (play, mng_malloc_callback, mng_free_callback, MNG_NULL);
  if (!play->handle)
    return FALSE;

  mng_handle h = play->handle;
  const gboolean set_up
      = mng_setcb_openstream (h, mng_open_stream_callback) == MNG_NOERROR
        && mng_setcb_closestream (h, mng_close_stream_callback) == MNG_NOERROR
        && mng_setcb_readdata (h, mng_read_data_callback) == MNG_NOERROR
        && mng_setcb_processheader (h, mng_process_header_callback) == MNG_NOERROR
        && mng_setcb_settimer (h, mng_set_timer_callback) == MNG_NOERROR
        && mng_setcb_gettickcount (h, mng_get_tickcount_callback) == MNG_NOERROR
        && mng_setcb_getcanvasline (h, mng_get_canvas_line_callback) == MNG_NOERROR
        && mng_setcb_refresh (h, mng_refresh_callback) == MNG_NOERROR
        /* The read goes a piece a call: see playback.cpp. */
        && mng_set_suspensionmode (h, MNG_TRUE) == MNG_NOERROR;
  /* Set up as the escort's probe sets up its own: the two draw alike. */
  if (!set_up || !canvas_set_up (h, flickpane->priv->background)
      || !playback_start (play, handoff_call_returned, handoff_progress))
    {
      playback_let_go (play);
      flickpane->priv->play = NULL;
      return FALSE;
    }
  flickpane->MNG_handle = h;
  return TRUE;
}

static gboolean
flickpane_animator (Flickpane *flickpane)
{
  /* The timeout that called us is spent; if the display goes on, the next
     one is armed once the call it leads to has returned. */
  flickpane->timeout_ID = 0;
  handoff_next (flickpane);
  return FALSE;
}

static gboolean
flickpane_timeout_fired (gpointer data)
{
  return flickpane_animator (FLICKPANE (data));
}

/* Whole milliseconds of a stopwatch reading, wrapping modulo 2^32. */
static guint32
flickpane_milliseconds (gdouble seconds)
{
  return guint32 (guint64 (seconds * 1000.0));
}

/* The worker's thread: the library's callbacks, within its calls. */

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
  playback_header (play, width, height);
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

  return play->canvas + gsize (line) * play->width * 4;
}

/* The rectangle, as the library reports it, goes to the picture the main
   thread paints, which draws it from the main loop. */
static mng_bool
mng_refresh_callback (mng_handle mng_h, mng_uint32 x, mng_uint32 y, mng_uint32 width,
                      mng_uint32 height)
{
  FlickpanePlay *play = static_cast<FlickpanePlay *> (mng_get_userdata (mng_h));

  playback_refresh (play, x, y, width, height);
  return MNG_TRUE;
}
