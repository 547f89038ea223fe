/* Flickpane: an RGB canvas widget fed by libmng.
 *
 * libmng does all the decoding; the view hands it memory, the input bytes, a
 * canvas of 3-byte RGB pixels, a millisecond clock and one-shot timers, and
 * copies to the screen whatever rectangles the library reports as changed. */
#include "flickpane.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <type_traits>

/* The toolkit allocates and zero-fills the instance and runs no constructor. */
static_assert (std::is_trivial<Flickpane>::value && std::is_standard_layout<Flickpane>::value,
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
static gboolean flickpane_stream_is_safe (mng_handle mng_h, const guchar *data, guint size);
static gboolean flickpane_animator (Flickpane *flickpane);
static guint32 flickpane_milliseconds (gdouble seconds);

static mng_ptr mng_malloc_callback (mng_size_t how_many);
static void mng_free_callback (mng_ptr pointer, mng_size_t number);
static mng_bool mng_open_stream_callback (mng_handle mng_h);
static mng_bool mng_close_stream_callback (mng_handle mng_h);
static mng_bool mng_read_data_callback (mng_handle mng_h, mng_ptr buffer,
                                        mng_uint32 bytes_requested, mng_uint32p bytes_read);
static mng_bool mng_process_header_callback (mng_handle mng_h, mng_uint32 width,
                                             mng_uint32 height);
static mng_bool mng_set_timer_callback (mng_handle mng_h, mng_uint32 delay);
static mng_uint32 mng_get_tickcount_callback (mng_handle mng_h);
static mng_ptr mng_get_canvas_line_callback (mng_handle mng_h, mng_uint32 line);
static mng_bool mng_refresh_callback (mng_handle mng_h, mng_uint32 x, mng_uint32 y,
                                      mng_uint32 width, mng_uint32 height);
}

static GtkWidgetClass *parent_class = NULL;

/* Library memory.  libmng 1.0.10 loses a row buffer when it abandons a JPEG
   image half decoded.  So that a view still gives back all its handle took,
   each block is chained behind a header naming the view whose library call
   asked for it, and what is left once the handle is released goes too. */

namespace {

struct LibraryBlock
{
  LibraryBlock *prev, *next;
  Flickpane *owner;
  gsize unused; /* keeps the block after the header 16-byte aligned */
};
static_assert (sizeof (LibraryBlock) % 16 == 0, "library blocks stay aligned");

LibraryBlock library_blocks = { &library_blocks, &library_blocks, NULL, 0 };

/* The view on whose behalf the library runs, for the span of one call from
   the view into it: the allocation callback has no other way to know. */
Flickpane *library_caller = NULL;

class LibraryCall
{
public:
  explicit LibraryCall (Flickpane *flickpane) : previous_ (library_caller)
  {
    library_caller = flickpane;
  }
  ~LibraryCall () { library_caller = previous_; }
  LibraryCall (const LibraryCall &) = delete;
  LibraryCall &operator= (const LibraryCall &) = delete;

private:
  Flickpane *previous_;
};

} // namespace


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
  LibraryCall call (flickpane);

  g_timer_destroy (flickpane->timer);
  /* Only a pending timeout has a non-zero id: the animator clears the id of
     the one that fired before it resumes the display. */
  if (flickpane->timeout_ID)
    gtk_timeout_remove (flickpane->timeout_ID);
  g_free (flickpane->MNG_drawing_buffer);
  if (flickpane->MNG_handle)
    flickpane_release_handle (flickpane);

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

  const gsize rowstride = gsize (area->width) * 3;
  const gsize canvas_stride = gsize (flickpane->width) * 3;
  guchar *buffer = static_cast<guchar *> (g_malloc (rowstride * area->height));

  const guchar *source = flickpane->MNG_drawing_buffer
                         + (gsize (area->y) * flickpane->width + area->x) * 3;
  for (gint row = 0; row < area->height; ++row, source += canvas_stride)
    std::memcpy (buffer + row * rowstride, source, rowstride);

  gdk_draw_rgb_image (widget->window, widget->style->white_gc, area->x, area->y, area->width,
                      area->height, GDK_RGB_DITHER_NORMAL, buffer, gint (rowstride));
  g_free (buffer);
  gdk_flush ();
}

/* Decoder */

gboolean
flickpane_load_mng_from_memory (Flickpane *flickpane, guchar *data_to_eat, guint data_size)
{
  g_return_val_if_fail (IS_FLICKPANE (flickpane), FALSE);
  g_return_val_if_fail (data_size > 27, FALSE);
  g_return_val_if_fail (data_to_eat != NULL, FALSE);

  LibraryCall call (flickpane);
  static constexpr guchar mng_signature[8] = { 0x8A, 'M', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A };
  if (!std::equal (std::begin (mng_signature), std::end (mng_signature), data_to_eat))
    {
      g_log (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "not mng format");
      return FALSE;
    }

  if (!flickpane_init_libmng (flickpane))
    {
      g_log (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "error initializing libmng");
      return FALSE;
    }

  if (!flickpane_stream_is_safe (flickpane->MNG_handle, data_to_eat, data_size))
    {
      g_log (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "libmng read error");
      flickpane_release_handle (flickpane);
      return FALSE;
    }

  flickpane->bytes_to_eat = data_size;
  flickpane->bytes_eaten = 0;
  flickpane->mng_food = data_to_eat;
  const mng_retcode read_status = mng_read (flickpane->MNG_handle);
  /* The caller frees the bytes when we return; the library has taken all it
     needs by the end of the read. */
  flickpane->mng_food = NULL;
  if (read_status != MNG_NOERROR)
    {
      g_log (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "libmng read error");
      flickpane_release_handle (flickpane);
      return FALSE;
    }

  flickpane_fill_background (flickpane);

  /* A failing display is not cleaned up: the handle stays, and so does
     whatever it has drawn. */
  const mng_retcode display_status = mng_display (flickpane->MNG_handle);
  return display_status == MNG_NOERROR || display_status == MNG_NEEDTIMERWAIT;
}

static gboolean
flickpane_init_libmng (Flickpane *flickpane)
{
  g_return_val_if_fail (IS_FLICKPANE (flickpane), FALSE);

  /* A view loaded again while animating: the old chain of timeouts belongs
     to the handle that is about to go. */
  if (flickpane->timeout_ID)
    {
      gtk_timeout_remove (flickpane->timeout_ID);
      flickpane->timeout_ID = 0;
    }
  if (flickpane->MNG_handle)
    flickpane_release_handle (flickpane);

  flickpane->MNG_handle = mng_initialize (flickpane, mng_malloc_callback, mng_free_callback,
                                          MNG_NULL);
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
      || mng_setcb_refresh (h, mng_refresh_callback) != MNG_NOERROR)
    {
      flickpane_release_handle (flickpane);
      return FALSE;
    }

  mng_set_canvasstyle (h, MNG_CANVAS_RGB8);

  /* The style's colours are only final once the widget is realized. */
  if (!GTK_WIDGET_REALIZED (flickpane))
    gtk_widget_realize (GTK_WIDGET (flickpane));
  const GdkColor &bg = GTK_WIDGET (flickpane)->style->bg[GTK_STATE_NORMAL];
  mng_set_bgcolor (h, bg.red, bg.green, bg.blue);
  return TRUE;
}

/* The library fills the background only inside each frame's clipping box:
   every pixel that no image covers shows the canvas as it was before the
   display.  A read that fails leaves the canvas black. */
static void
flickpane_fill_background (Flickpane *flickpane)
{
  mng_uint16 red, green, blue;
  if (!flickpane->MNG_drawing_buffer
      || mng_get_bgcolor (flickpane->MNG_handle, &red, &green, &blue) != MNG_NOERROR)
    return;
  const guchar pixel[3] = { guchar (red >> 8), guchar (green >> 8), guchar (blue >> 8) };
  guchar *canvas = flickpane->MNG_drawing_buffer;
  guchar *const end = canvas + gsize (flickpane->width) * flickpane->height * 3;
  for (; canvas != end; canvas += 3)
    std::memcpy (canvas, pixel, 3);
}

/* Screening.  libmng 1.0.10 mishandles some constructs, each shown by a
   small file: it writes out of bounds, reads freed memory, or never returns
   from the display.  Our callbacks cannot stop it once it has started, but
   the whole stream is in memory before it sees a byte, so a stream holding
   such a construct is refused up front, as if the library had refused it.
   Everything else, truncated or broken streams included, is left to the
   library. */

namespace {

/* Work is counted in nanoseconds, roughly, as measured here.  A counted
   loop is walked, iteration by iteration, by the read: 40 a chunk and 1 a
   pixel of each image in it.  A loop with no delay in it runs within one
   display call: 300 an image and 4 a pixel drawn in each iteration.  The
   window does not appear, or freezes, while either goes on. */
constexpr guint64 kReadWork = guint64 (1) << 30;
constexpr guint64 kDisplayWork = guint64 (1) << 30;
constexpr guint64 kChunkReadWork = 40;
constexpr guint64 kImageDrawWork = 300;
/* A MAGN looks every object up, one after the other, for each id of its
   range: 6 a step. */
constexpr guint64 kObjectLookupWork = 6;
constexpr guint64 kPixelDrawWork = 4;
/* Until something is shown, every frame boundary clears the whole frame to
   the background and displays it: 3 a pixel of the frame. */
constexpr guint64 kPixelClearWork = 3;
/* Each JPEG scan costs a pass over the whole image however few bytes it
   has; encoders write about ten. */
constexpr guint kMaxJpegScans = 100;
constexpr guint kMaxLoopDepth = 64;
constexpr guint32 kEndlessLoop = 0x7FFFFFFF;

/* The largest sizes stored under each object id, kept in blocks of ids so
   that a range of them is looked through in a few hundred steps. */
constexpr guint kObjectIds = 65536;
constexpr guint kIdBlock = 256;

struct ObjectSize
{
  guint32 width, height;     /* as stored */
  guint32 grown_w, grown_h;  /* as magnified since */
  guint32 defined_in; /* loops opened before it was stored */
  gboolean empty;     /* defined with no image yet; of a block: may hold one */
};

struct ObjectSizes
{
  ObjectSize by_id[kObjectIds];
  ObjectSize by_block[kObjectIds / kIdBlock];
};

struct Magnification
{
  guint16 first, last;
  guint32 x_factor, y_factor;
};

struct OpenLoop
{
  guint64 iterations;
  guint64 read_count; /* iterations the read walks: one for an endless loop */
  guint64 read_work;  /* of one iteration */
  guint64 draw_work;  /* of one iteration */
  guint64 clear_work; /* of one iteration: frame boundaries before anything
                         is shown, which a loop that shows something clears
                         on its first pass only */
  gboolean delays;    /* some frame boundary in it has a delay */
  gboolean shows;     /* some image in it is shown: a delay with none is not
                         waited for */
  gboolean defines;   /* a DEFI has come in it */
  gboolean shows_after_defi; /* as shows, on every pass: what comes before
                                the first DEFI is shown on the next pass
                                only if the last one does not hide it */
  guint32 serial;     /* loops opened before it */
};

struct StreamScreen
{
  guint32 max_width, max_height;
  guint64 frame_pixels;
  gboolean defi_seen, object_zero_image;
  guint16 object_id;
  gboolean hidden; /* the images that follow are stored, not shown */
  gboolean discards, hides; /* objects are discarded or hidden somewhere */
  gboolean in_jng, after_ff;
  guint scans;
  gboolean default_delay_set;
  guint32 default_delay;
  gboolean next_delay_set; /* a FRAM's delay for its own subframe */
  guint32 next_delay;
  OpenLoop loops[kMaxLoopDepth]; /* the first is the stream itself */
  guint depth;
  guint images; /* shown */
  guint term_action;
  guint64 term_iterations; /* repeats of the whole stream; 0: none */
  guint32 term_delay;
  ObjectSizes *objects;   /* made with the first image */
  guint64 object_count;
  guint64 magn_work;
  guint64 magnified_pixels;
  guint32 loops_opened;
  GArray *magnifications; /* of Magnification */
};

guint16
be16 (const guchar *p)
{
  return guint16 ((p[0] << 8) | p[1]);
}

guint32
be32 (const guchar *p)
{
  return (guint32 (p[0]) << 24) | (guint32 (p[1]) << 16) | (guint32 (p[2]) << 8) | p[3];
}

guint64
times (guint64 a, guint64 b)
{
  return b && a > G_MAXUINT64 / b ? G_MAXUINT64 : a * b;
}

bool
is (const guchar *type, const char *name)
{
  return std::memcmp (type, name, 4) == 0;
}

} // namespace

/* A frame boundary: the display waits for a timer there unless its delay
   is 0, and then only if something is shown in the loop. */
static void
flickpane_screen_delay (StreamScreen *s, gboolean delay_known, guint32 delay)
{
  if (delay_known && delay == 0)
    return;
  for (guint i = 0; i < s->depth; ++i)
    s->loops[i].delays = TRUE;
}

/* An image or stored objects are shown, each a frame of the default delay.
   Whether an image is shown depends on the last DEFI; what a SHOW shows
   does not. */
static void
flickpane_screen_show (StreamScreen *s, gboolean by_show)
{
  ++s->images;
  for (guint i = 0; i < s->depth; ++i)
    {
      s->loops[i].shows = TRUE;
      s->loops[i].shows_after_defi |= by_show || s->loops[i].defines;
    }
  if (s->next_delay_set)
    flickpane_screen_delay (s, TRUE, s->next_delay);
  else
    flickpane_screen_delay (s, s->default_delay_set, s->default_delay);
  s->next_delay_set = FALSE;
}

static void
flickpane_screen_loop (StreamScreen *s, guint32 iterations)
{
  const guint64 read_count = iterations == kEndlessLoop ? 1 : iterations;
  if (s->depth == kMaxLoopDepth)
    {
      /* Deeper loops multiply into the innermost one kept. */
      OpenLoop &top = s->loops[s->depth - 1];
      top.iterations = times (top.iterations, iterations);
      top.read_count = times (top.read_count, read_count);
      return;
    }
  s->loops[s->depth++]
      = { iterations, read_count, 0, 0, 0, FALSE, FALSE, FALSE, FALSE, s->loops_opened++ };
}

static guint64
plus (guint64 a, guint64 b)
{
  return std::min (a + b, G_MAXUINT64 / 2);
}

static gboolean
flickpane_screen_end_loop (StreamScreen *s)
{
  if (s->depth <= 1)
    return TRUE;
  OpenLoop loop = s->loops[--s->depth];
  OpenLoop &outer = s->loops[s->depth - 1];
  if (s->hidden)
    loop.shows = loop.shows_after_defi;

  outer.read_work = plus (outer.read_work, times (loop.read_count, loop.read_work));
  if (outer.read_work > kReadWork)
    return FALSE;

  const guint64 clear = loop.shows ? loop.clear_work : times (loop.iterations, loop.clear_work);
  outer.clear_work = plus (outer.clear_work, clear);
  if (loop.delays && loop.shows)
    return TRUE;
  const guint64 draw = times (loop.iterations, std::max (loop.draw_work, kPixelDrawWork));
  outer.draw_work = plus (outer.draw_work, draw);
  return draw <= kDisplayWork;
}

/* The frame is cleared at every boundary until the first image, without a
   wait.  A TERM that repeats the whole stream makes it a loop of its own;
   with nothing shown, its delay is not waited for either, and one that asks
   for the first frame when there is none looks for it for ever. */
static gboolean
flickpane_screen_end_stream (const StreamScreen *s)
{
  const OpenLoop &stream = s->loops[0];
  if (stream.clear_work > kDisplayWork || (s->term_action == 2 && s->images == 0))
    return FALSE;
  const gboolean shows = s->hidden ? stream.shows_after_defi : stream.shows;
  if (s->term_iterations == 0 || (shows && (stream.delays || s->term_delay > 0)))
    return TRUE;
  const guint64 pass = plus (stream.draw_work, shows ? 0 : stream.clear_work);
  return times (s->term_iterations, std::max (pass, kChunkReadWork)) <= kDisplayWork;
}

static void
flickpane_screen_store (StreamScreen *s, guint16 id, ObjectSize size)
{
  if (!s->objects)
    s->objects = static_cast<ObjectSizes *> (g_malloc0 (sizeof (ObjectSizes)));
  for (ObjectSize *o : { &s->objects->by_id[id], &s->objects->by_block[id / kIdBlock] })
    *o = { std::max (o->width, size.width), std::max (o->height, size.height),
           std::max (o->grown_w, size.width), std::max (o->grown_h, size.height), s->loops_opened,
           o->empty };
  s->objects->by_id[id].empty = FALSE;
}

/* The largest sizes among the objects of ids FIRST to LAST. */
static ObjectSize
flickpane_screen_largest (const ObjectSizes *objects, guint first, guint last)
{
  ObjectSize largest = {};
  for (guint id = first; id <= last;)
    {
      const bool whole_block = id % kIdBlock == 0 && id + kIdBlock - 1 <= last;
      const ObjectSize &o = whole_block ? objects->by_block[id / kIdBlock] : objects->by_id[id];
      largest.width = std::max (largest.width, o.width);
      largest.height = std::max (largest.height, o.height);
      id += whole_block ? kIdBlock : 1;
    }
  return largest;
}

static gboolean
flickpane_screen_image (StreamScreen *s, const guchar *data, guint32 length)
{
  if (length < 8)
    return TRUE;
  const guint32 width = be32 (data), height = be32 (data + 4);
  /* The library sizes images in 32 bits, so that a larger one wraps and is
     written past its end, and allocates rows of any width: no image may
     have more pixels than the largest frame.  An empty one, which the
     formats forbid, leaks the library's row buffers. */
  if (width == 0 || height == 0 || times (width, height) > times (s->max_width, s->max_height))
    return FALSE;
  const ObjectSize size = { width, height, width, height, 0, FALSE };
  flickpane_screen_store (s, s->object_id, size);
  flickpane_screen_store (s, 0, size);
  ++s->object_count;
  OpenLoop &top = s->loops[s->depth - 1];
  const guint64 pixels = times (width, height);
  if (s->depth > 1)
    top.read_work = plus (top.read_work, pixels);
  top.draw_work = plus (top.draw_work, plus (kImageDrawWork, times (pixels, kPixelDrawWork)));
  if (!s->defi_seen)
    s->object_zero_image = TRUE;
  if (!s->hidden)
    flickpane_screen_show (s, FALSE);
  return TRUE;
}

static gboolean
flickpane_screen_defi (StreamScreen *s, const guchar *data, guint32 length)
{
  if (length < 2)
    return TRUE;
  s->object_id = be16 (data);
  s->defi_seen = TRUE;
  /* Object 0 is always shown; any other flag than 0 hides the rest. */
  s->hidden = s->object_id != 0 && length >= 3 && data[2] != 0;
  for (guint i = 0; i < s->depth; ++i)
    s->loops[i].defines = TRUE;
  /* The object starts again with no image. */
  if (s->object_id != 0)
    {
      if (!s->objects)
        s->objects = static_cast<ObjectSizes *> (g_malloc0 (sizeof (ObjectSizes)));
      s->objects->by_id[s->object_id].empty = TRUE;
      s->objects->by_block[s->object_id / kIdBlock].empty = TRUE;
    }
  /* An object 0 stored before any DEFI is freed and then read when a DEFI
     defines another object. */
  return s->object_id == 0 || !s->object_zero_image;
}

static void
flickpane_screen_clon (StreamScreen *s, const guchar *data, guint32 length)
{
  if (length < 4)
    return;
  ++s->object_count;
  if (s->objects)
    flickpane_screen_store (s, be16 (data + 2), s->objects->by_id[be16 (data)]);
}

/* Magnifies the objects already stored under the ids of M, as the library
   does to each in turn, so that the next MAGN starts from what this one
   made; on every pass of a loop opened after an object was stored, it
   grows again.  Says whether all stay within the largest canvas and the
   pixels made within the display budget.  An object defined with no image
   yet is magnified from a size of nothing, which wraps. */
static gboolean
flickpane_screen_magnify (StreamScreen *s, const Magnification &m)
{
  if (!s->objects)
    return TRUE;
  guint64 pixels = 0;
  for (guint block = m.first / kIdBlock; block <= guint (m.last) / kIdBlock; ++block)
    {
      ObjectSize &b = s->objects->by_block[block];
      if (b.width == 0 && !b.empty)
        continue;
      const guint low = std::max<guint> (block * kIdBlock, m.first);
      const guint high = std::min<guint> (block * kIdBlock + kIdBlock - 1, m.last);
      for (guint id = low; id <= high; ++id)
        {
          ObjectSize &o = s->objects->by_id[id];
          if (o.empty)
            return FALSE;
          if (o.width == 0)
            continue;
          guint64 passes = 1;
          for (guint i = 1; i < s->depth; ++i)
            if (s->loops[i].serial >= o.defined_in)
              passes = times (passes, s->loops[i].iterations);
          guint64 width = o.grown_w, height = o.grown_h;
          for (guint64 pass = 0; pass < passes && (m.x_factor > 1 || m.y_factor > 1); ++pass)
            {
              width = times (width, m.x_factor);
              height = times (height, m.y_factor);
              if (width > s->max_width || height > s->max_height)
                return FALSE;
            }
          pixels = plus (pixels, times (width, height));
          o.grown_w = guint32 (width);
          o.grown_h = guint32 (height);
          b.grown_w = std::max (b.grown_w, o.grown_w);
          b.grown_h = std::max (b.grown_h, o.grown_h);
        }
    }
  OpenLoop &top = s->loops[s->depth - 1];
  top.draw_work = plus (top.draw_work, times (pixels, kPixelDrawWork));
  s->magnified_pixels = plus (s->magnified_pixels, pixels);
  return times (s->magnified_pixels, kPixelDrawWork) <= kDisplayWork;
}

static gboolean
flickpane_screen_magn (StreamScreen *s, const guchar *data, guint32 length)
{
  /* The library reads a field cut in two from the bytes after the chunk,
     and an id of 65535 made so never ends (below). */
  static constexpr guint32 whole_fields[] = { 0, 2, 4, 5, 7, 9, 11, 13, 15, 17, 18 };
  if (std::find (std::begin (whole_fields), std::end (whole_fields), length)
      == std::end (whole_fields))
    return FALSE;
  /* Fields left out take the defaults of the format. */
  auto field = [&] (guint32 offset, guint32 fallback) {
    return offset + 2 <= length ? guint32 (be16 (data + offset)) : fallback;
  };
  const guint16 first = guint16 (field (0, 0));
  const guint16 last = guint16 (field (2, first));
  const guint x_method = length > 4 ? data[4] : 0;
  const guint32 mx = field (5, 1), my = field (7, mx);
  const guint32 ml = field (9, mx), mr = field (11, mx);
  const guint32 mt = field (13, my), mb = field (15, my);
  const guint y_method = length > 17 ? data[17] : x_method;

  /* Zero factors, and a bottom factor above the left one when rows are
     replicated, make the library write past the magnified image; its
     16-bit count through the objects never ends at the last id. */
  if (!mx || !my || !ml || !mr || !mt || !mb || (y_method == 1 && mb > ml)
      || std::max (first, last) == G_MAXUINT16)
    return FALSE;
  guint64 repeats = 1;
  for (guint i = 1; i < s->depth; ++i)
    repeats = times (repeats, s->loops[i].read_count);
  const guint64 lookups = times (guint64 (std::max (first, last) - std::min (first, last)) + 1,
                                 s->object_count + 1);
  s->magn_work = plus (s->magn_work, times (times (lookups, kObjectLookupWork), repeats));
  if (s->magn_work > kReadWork)
    return FALSE;
  const Magnification m = { std::min (first, last), std::max (first, last),
                            x_method ? std::max ({ mx, ml, mr }) : 1,
                            y_method ? std::max ({ my, mt, mb }) : 1 };
  g_array_append_val (s->magnifications, m);
  return flickpane_screen_magnify (s, m);
}

static gboolean
flickpane_screen_fram (StreamScreen *s, const guchar *data, guint32 length)
{
  /* Framing modes beyond the five defined ones make the display ignore the
     delays, so that it never returns. */
  if (length > 0 && data[0] > 4)
    return FALSE;
  /* mode, name, NUL, four change flags, then the values they announce:
     delay, timeout, clipping, sync ids */
  guint32 pos = 1;
  while (pos < length && data[pos] != 0)
    ++pos;
  const guint32 flags = pos + 1;
  gboolean known = s->default_delay_set;
  guint32 delay = s->default_delay;
  s->next_delay_set = FALSE;
  if (flags + 4 <= length)
    {
      const guint32 needed = flags + 4 + (data[flags] ? 4 : 0) + (data[flags + 1] ? 4 : 0)
                             + (data[flags + 2] ? 17 : 0);
      /* The library sizes the sync list from what is left: less than
         nothing wraps to 4 GB. */
      if (needed > length)
        return FALSE;
      if (data[flags] != 0)
        {
          known = TRUE;
          delay = be32 (data + flags + 4);
          s->next_delay_set = TRUE;
          s->next_delay = delay;
          if (data[flags] == 2)
            {
              s->default_delay_set = TRUE;
              s->default_delay = delay;
            }
        }
    }
  if (s->images == 0)
    {
      OpenLoop &top = s->loops[s->depth - 1];
      top.clear_work = plus (top.clear_work, times (s->frame_pixels, kPixelClearWork));
    }
  flickpane_screen_delay (s, known, delay);
  return TRUE;
}

static gboolean
flickpane_screen_jpeg (StreamScreen *s, const guchar *data, guint32 length)
{
  if (!s->in_jng)
    return TRUE;
  /* A start-of-scan marker; 0xFF in coded data is always followed by 0. */
  for (guint32 i = 0; i < length; ++i)
    {
      if (s->after_ff && data[i] == 0xDA)
        ++s->scans;
      s->after_ff = data[i] == 0xFF;
    }
  return s->scans <= kMaxJpegScans;
}

/* Whether an object of ids FIRST to LAST, other than 0, is stored for good:
   objects are taken to stay unless the stream discards some anywhere. */
static gboolean
flickpane_screen_stored (const StreamScreen *s, guint first, guint last)
{
  const guint low = std::max (std::min (first, last), 1u), high = std::max (first, last);
  return s->objects && !s->discards && low <= high
         && flickpane_screen_largest (s->objects, low, high).width > 0;
}

/* Whether a SHOW is sure to display something on every pass.  An empty one
   shows object 1 if it is not hidden; one of ids only shows them all.  Modes
   0 and 6 show stored objects of the range, mode 2 those not hidden, which
   all are where nothing in the stream hides one; the others only mark or
   toggle. */
static gboolean
flickpane_screen_show_displays (const StreamScreen *s, const guchar *data, guint32 length)
{
  guint first = 1, last = 1, mode = 2;
  if (length >= 2)
    {
      first = be16 (data);
      last = length >= 4 ? be16 (data + 2) : first;
      mode = length >= 5 ? data[4] : 0;
    }
  return (mode == 0 || mode == 6 || (mode == 2 && !s->hides))
         && flickpane_screen_stored (s, first, last);
}

/* Marks what can take objects away from a later SHOW. */
static gboolean
flickpane_screen_visibility (StreamScreen *s, const guchar *type, const guchar *data,
                             guint32 length)
{
  if (is (type, "DISC"))
    s->discards = TRUE;
  else if ((is (type, "DEFI") && length >= 3 && be16 (data) != 0 && data[2] != 0)
           || (is (type, "CLON") && length >= 6 && data[5] != 0)
           || (is (type, "SHOW") && length >= 5 && data[4] != 0 && data[4] != 2 && data[4] != 3))
    s->hides = TRUE;
  return TRUE;
}

static gboolean
flickpane_screen_chunk (StreamScreen *s, const guchar *type, const guchar *data, guint32 length)
{
  if (s->depth > 1)
    s->loops[s->depth - 1].read_work = plus (s->loops[s->depth - 1].read_work, kChunkReadWork);
  if (is (type, "MHDR") && length >= 8)
    s->frame_pixels = times (be32 (data), be32 (data + 4));
  else if (is (type, "IHDR") || is (type, "BASI"))
    return flickpane_screen_image (s, data, length);
  else if (is (type, "JHDR"))
    {
      s->in_jng = TRUE;
      s->after_ff = FALSE;
      s->scans = 0;
      return flickpane_screen_image (s, data, length);
    }
  else if (is (type, "IEND"))
    s->in_jng = FALSE;
  else if (is (type, "JDAT") || is (type, "JDAA"))
    return flickpane_screen_jpeg (s, data, length);
  else if (is (type, "DEFI"))
    return flickpane_screen_defi (s, data, length);
  else if (is (type, "CLON"))
    flickpane_screen_clon (s, data, length);
  else if (is (type, "MAGN"))
    return flickpane_screen_magn (s, data, length);
  else if (is (type, "FRAM"))
    return flickpane_screen_fram (s, data, length);
  else if (is (type, "SHOW"))
    {
      /* Its count through the objects never ends at id 32767. */
      const guint16 first = length >= 2 ? be16 (data) : 0;
      const guint16 last = length >= 4 ? be16 (data + 2) : first;
      if (length >= 2 && last == G_MAXINT16)
        return FALSE;
      /* objects already stored, at most a frame of them */
      OpenLoop &top = s->loops[s->depth - 1];
      top.draw_work = plus (top.draw_work, times (s->frame_pixels, kPixelDrawWork));
      if (flickpane_screen_show_displays (s, data, length))
        flickpane_screen_show (s, TRUE);
    }
  else if (is (type, "DHDR") && length >= 2)
    {
      /* A delta image changes a stored object and shows it again, unless it
         is hidden. */
      OpenLoop &top = s->loops[s->depth - 1];
      top.draw_work = plus (top.draw_work, times (s->frame_pixels, kPixelDrawWork));
      if (!s->hides && flickpane_screen_stored (s, be16 (data), be16 (data)))
        flickpane_screen_show (s, TRUE);
    }
  else if (is (type, "LOOP") && length >= 5)
    flickpane_screen_loop (s, be32 (data + 1));
  else if (is (type, "ENDL"))
    return flickpane_screen_end_loop (s);
  else if (is (type, "TERM") && length >= 1)
    {
      s->term_action = data[0];
      if (data[0] == 3 && length >= 10)
        {
          const guint32 max = be32 (data + 6);
          s->term_iterations = max == kEndlessLoop ? max : guint64 (max) + 1;
          s->term_delay = be32 (data + 2);
        }
    }
  return TRUE;
}

/* No magnified object may outgrow the largest canvas the library accepts. */
static gboolean
flickpane_screen_magnified_sizes (const StreamScreen *s)
{
  for (guint i = 0; s->objects && i < s->magnifications->len; ++i)
    {
      const Magnification &m = g_array_index (s->magnifications, Magnification, i);
      const ObjectSize o = flickpane_screen_largest (s->objects, m.first, m.last);
      if (times (o.width, m.x_factor) > s->max_width
          || times (o.height, m.y_factor) > s->max_height)
        return FALSE;
    }
  return TRUE;
}

/* Hands VISIT the stream's chunks, as far as the library reads, while it
   finds them sound. */
static gboolean
flickpane_screen_walk (StreamScreen *s, const guchar *data, guint size,
                       gboolean (*visit) (StreamScreen *, const guchar *, const guchar *, guint32))
{
  for (guint pos = 8; size - pos >= 12;)
    {
      const guint32 length = be32 (data + pos);
      const guchar *type = data + pos + 4;
      if (length > size - pos - 12 || is (type, "MEND"))
        break; /* the library reads no further */
      if (!visit (s, type, data + pos + 8, length))
        return FALSE;
      pos += 12 + length;
    }
  return TRUE;
}

static gboolean
flickpane_stream_is_safe (mng_handle mng_h, const guchar *data, guint size)
{
  StreamScreen s = {};
  s.max_width = mng_get_maxcanvaswidth (mng_h);
  s.max_height = mng_get_maxcanvasheight (mng_h);
  s.loops[0] = { 1, 0, 0, 0, 0, FALSE, FALSE, FALSE, FALSE, 0 };
  s.loops_opened = 1;
  s.depth = 1;
  s.magnifications = g_array_new (FALSE, FALSE, sizeof (Magnification));

  flickpane_screen_walk (&s, data, size, flickpane_screen_visibility);
  gboolean safe = flickpane_screen_walk (&s, data, size, flickpane_screen_chunk);
  while (safe && s.depth > 1)
    safe = flickpane_screen_end_loop (&s);
  safe = safe && flickpane_screen_end_stream (&s) && flickpane_screen_magnified_sizes (&s);

  g_free (s.objects);
  g_array_free (s.magnifications, TRUE);
  return safe;
}

static mng_ptr
mng_malloc_callback (mng_size_t how_many)
{
  if (how_many == 0 || how_many > G_MAXSIZE - sizeof (LibraryBlock))
    return NULL;
  LibraryBlock *block = static_cast<LibraryBlock *> (g_malloc0 (sizeof (LibraryBlock) + how_many));
  block->owner = library_caller;
  block->prev = &library_blocks;
  block->next = library_blocks.next;
  library_blocks.next->prev = block;
  library_blocks.next = block;
  return block + 1;
}

static void
mng_free_callback (mng_ptr pointer, mng_size_t)
{
  if (!pointer)
    return;
  LibraryBlock *block = static_cast<LibraryBlock *> (pointer) - 1;
  block->prev->next = block->next;
  block->next->prev = block->prev;
  g_free (block);
}

static void
flickpane_release_handle (Flickpane *flickpane)
{
  mng_cleanup (&flickpane->MNG_handle);
  for (LibraryBlock *block = library_blocks.next; block != &library_blocks;)
    {
      LibraryBlock *next = block->next;
      if (block->owner == flickpane)
        mng_free_callback (block + 1, 0);
      block = next;
    }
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

  const guint available = flickpane->bytes_to_eat - flickpane->bytes_eaten;
  if (available == 0 || flickpane->mng_food == NULL)
    return MNG_FALSE;

  const guint n = std::min<guint> (bytes_requested, available);
  *bytes_read = n;
  std::memcpy (buffer, flickpane->mng_food + flickpane->bytes_eaten, n);
  flickpane->bytes_eaten += n;
  return MNG_TRUE;
}

static mng_bool
mng_process_header_callback (mng_handle mng_h, mng_uint32 width, mng_uint32 height)
{
  Flickpane *flickpane = FLICKPANE (mng_get_userdata (mng_h));

  /* The library announces frames beyond its own maximum canvas size and would
     then write rows that wide, and it reads past its images in a frame no
     pixel wide; refusing them here fails the read cleanly.  Within the limit
     every coordinate fits a paint rectangle. */
  if (width == 0 || width > mng_get_maxcanvaswidth (mng_h)
      || height > mng_get_maxcanvasheight (mng_h))
    return MNG_FALSE;

  flickpane->width = width;
  flickpane->height = height;
  g_free (flickpane->MNG_drawing_buffer);
  flickpane->MNG_drawing_buffer = static_cast<guchar *> (g_malloc0 (gsize (width) * height * 3));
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
  LibraryCall call (flickpane);
  const mng_retcode status = mng_display_resume (flickpane->MNG_handle);
  if (status != MNG_NOERROR && status != MNG_NEEDTIMERWAIT)
    g_log (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "mng_display_resume() return not good value");
  return FALSE;
}
