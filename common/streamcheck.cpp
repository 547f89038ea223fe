/* The stream check.  libmng 1.0.10 mishandles some constructs, each shown by
   a small file: it writes out of bounds, reads freed memory, or never
   returns from the display.  The view cannot stop it once it has started,
   but the whole stream is in memory before the library sees a byte, so a
   stream holding such a construct is refused up front.  Everything else,
   truncated or broken streams included, is left to the library. */
#include "streamcheck.h"

#include "contract.h"

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <iterator>

using std::uint16_t;
using std::uint32_t;
using std::uint64_t;
using std::uint8_t;

/* Work is counted in nanoseconds, roughly, as measured here.  A counted
   loop is walked, iteration by iteration, by the read: 40 a chunk and 1 a
   pixel of each image in it.  A loop with no delay in it runs within one
   display call: 300 an image and 4 a pixel drawn in each iteration.  The
   estimates are coarse, so only what comes to four times the escort's
   budget for a chunk or a display call is refused here, beyond doubt: the
   escort would refuse it later, and measures the rest. */
static constexpr uint64_t kReadWork = uint64_t (4) * kProbeReadBudgetMs * 1000000;
static constexpr uint64_t kDisplayWork = uint64_t (4) * kProbeStepBudgetMs * 1000000;
static constexpr uint64_t kChunkReadWork = 40;
static constexpr uint64_t kImageDrawWork = 300;
/* A MAGN looks every object up, one after the other, for each id of its
   range: 6 a step. */
static constexpr uint64_t kObjectLookupWork = 6;
static constexpr uint64_t kPixelDrawWork = 4;
/* Magnifying an object costs the library, besides its pixels, 3 for the
   square of its width: 36 objects of 2050 x 2 take a second for three MAGN
   over them, as 10 of 1000 x 2 take a quarter for nine. */
static constexpr uint64_t kSquaredWidthWork = 3;
/* Until something is shown, every frame boundary clears the whole frame to
   the background and displays it: 3 a pixel of the frame. */
static constexpr uint64_t kPixelClearWork = 3;
/* Each JPEG scan costs a pass over the whole image however few bytes it
   has: 2 a pixel.  Encoders write about ten. */
static constexpr uint64_t kPixelScanWork = 2;
static constexpr unsigned kMaxLoopDepth = 64;
static constexpr uint32_t kEndlessLoop = 0x7FFFFFFF;

/* A magnified object of more bytes than this the probe cannot hold: past
   4 GiB the library's 32-bit count of them wraps, and it writes past what it
   allocated; short of that it asks for more than the probe's address space.
   Either way the probe refuses the stream.  Below it, however large, the
   library plays it, given time. */
static constexpr uint64_t kMaxMagnifiedBytes = kProbeAddressSpace;

/* The bytes a pixel of an object takes in the library, by PNG colour type
   and sample depth: grey below 8 bits and palette images are widened to a
   byte a sample, a palette one to RGB.  Whatever is not known here counts
   one byte, the fewest, so that the check never refuses more than the
   probe would. */
static uint8_t
png_pixel_bytes (uint8_t depth, uint8_t colour_type)
{
  const uint8_t sample = depth == 16 ? 2 : 1;
  switch (colour_type)
    {
    case 2:
      return uint8_t (3 * sample);
    case 3:
      return 3;
    case 4:
      return uint8_t (2 * sample);
    case 6:
      return uint8_t (4 * sample);
    default:
      return sample;
    }
}

/* The same for a JNG, by its colour type: grey, colour, and each with
   alpha, at 8 bits a sample. */
static uint8_t
jng_pixel_bytes (uint8_t colour_type)
{
  switch (colour_type)
    {
    case 10:
      return 3;
    case 12:
      return 2;
    case 14:
      return 4;
    default:
      return 1;
    }
}

/* The largest sizes stored under each object id, kept in blocks of ids so
   that a range of them is looked through in a few hundred steps. */
static constexpr unsigned kObjectIds = 65536;
static constexpr unsigned kIdBlock = 256;

namespace {

struct ObjectSize
{
  uint32_t width, height;    /* as stored */
  uint32_t grown_w, grown_h; /* as magnified since */
  uint32_t defined_in;       /* loops opened before it was stored */
  uint8_t pixel_bytes;       /* the largest, as the library keeps them */
  bool empty;                /* defined with no image yet; of a block: may hold one */
};

struct ObjectSizes
{
  ObjectSize by_id[kObjectIds];
  ObjectSize by_block[kObjectIds / kIdBlock];
};

struct Magnification
{
  uint16_t first, last;
  uint32_t x_factor, y_factor;
  /* Its margins differ from twice its factor: an object of no pixels comes
     out of it with a size wrapped around */
  bool x_wraps_empty, y_wraps_empty;
  std::size_t offset;
};

struct OpenLoop
{
  uint64_t iterations;
  uint64_t read_count;   /* iterations the read walks: one for an endless loop */
  uint64_t read_work;    /* of one iteration */
  uint64_t draw_work;    /* of one iteration */
  uint64_t clear_work;   /* of one iteration: frame boundaries before anything
                            is shown, which a loop that shows something clears
                            on its first pass only */
  bool delays;           /* some frame boundary in it has a delay */
  bool shows;            /* some image in it is shown: a delay with none is not
                            waited for */
  bool defines;          /* a DEFI has come in it */
  bool shows_after_defi; /* as shows, on every pass: what comes before the
                            first DEFI is shown on the next pass only if the
                            last one does not hide it */
  uint32_t serial;       /* loops opened before it */
  std::size_t offset;    /* of its LOOP chunk */
};

struct Screen
{
  uint32_t max_width, max_height;
  uint64_t frame_pixels;
  bool zero_width;     /* the frame is no pixel wide */
  bool delays_ignored; /* under a framing mode the library does not know */
  bool defi_seen, object_zero_image;
  uint16_t object_id;
  bool hidden; /* the images that follow are stored, not shown */
  bool in_jng, after_ff;
  uint64_t scans, jng_pixels;
  bool default_delay_set;
  uint32_t default_delay;
  bool next_delay_set; /* a FRAM's delay for its own subframe */
  uint32_t next_delay;
  OpenLoop loops[kMaxLoopDepth]; /* the first is the stream itself */
  unsigned depth;
  unsigned images; /* shown */
  unsigned term_action;
  uint64_t term_iterations; /* repeats of the whole stream; 0: none */
  uint32_t term_delay;
  std::size_t term_offset;
  ObjectSizes *objects; /* made with the first image */
  uint64_t object_count;
  uint64_t magn_work;
  uint64_t magnify_work;
  uint32_t loops_opened;
  GArray *magnifications; /* of Magnification */
  std::size_t offset;     /* of the chunk being looked at */
  bool ended;             /* at MEND */
};

} // namespace

static uint16_t
be16 (const uint8_t *p)
{
  return uint16_t ((p[0] << 8) | p[1]);
}

static uint32_t
be32 (const uint8_t *p)
{
  return (uint32_t (p[0]) << 24) | (uint32_t (p[1]) << 16) | (uint32_t (p[2]) << 8) | p[3];
}

static uint64_t
times (uint64_t a, uint64_t b)
{
  return b && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

static uint64_t
plus (uint64_t a, uint64_t b)
{
  return std::min (a + b, UINT64_MAX / 2);
}

static bool
is (const uint8_t *type, const char *name)
{
  return std::memcmp (type, name, 4) == 0;
}

/* A frame boundary: the display waits for a timer there unless its delay
   is 0, and then only if something is shown in the loop. */
static void
screen_delay (Screen *s, bool delay_known, uint32_t delay)
{
  if (s->delays_ignored || (delay_known && delay == 0))
    return;
  for (unsigned i = 0; i < s->depth; ++i)
    s->loops[i].delays = true;
}

/* An image or stored objects are shown, each a frame of the default delay.
   Whether an image is shown depends on the last DEFI; what a SHOW shows
   does not. */
static void
screen_show (Screen *s, bool by_show)
{
  ++s->images;
  for (unsigned i = 0; i < s->depth; ++i)
    {
      s->loops[i].shows = true;
      s->loops[i].shows_after_defi |= by_show || s->loops[i].defines;
    }
  if (s->next_delay_set)
    screen_delay (s, true, s->next_delay);
  else
    screen_delay (s, s->default_delay_set, s->default_delay);
  s->next_delay_set = false;
}

static OpenLoop &
top_loop (Screen *s)
{
  return s->loops[s->depth - 1];
}

/* Drawing PIXELS, once for every pass of the innermost open loop. */
static void
count_drawing (Screen *s, uint64_t pixels)
{
  OpenLoop &top = top_loop (s);
  top.draw_work = plus (top.draw_work, times (pixels, kPixelDrawWork));
}

static ObjectSizes &
objects_of (Screen *s)
{
  if (!s->objects)
    s->objects = static_cast<ObjectSizes *> (g_malloc0 (sizeof (ObjectSizes)));
  return *s->objects;
}

static void
screen_store (Screen *s, uint16_t id, ObjectSize size)
{
  ObjectSizes &objects = objects_of (s);
  for (ObjectSize *o : { &objects.by_id[id], &objects.by_block[id / kIdBlock] })
    *o = { std::max (o->width, size.width),
           std::max (o->height, size.height),
           std::max (o->grown_w, size.width),
           std::max (o->grown_h, size.height),
           s->loops_opened,
           std::max (o->pixel_bytes, size.pixel_bytes),
           o->empty };
  objects.by_id[id].empty = false;
}

/* The largest sizes among the objects of ids FIRST to LAST. */
static ObjectSize
screen_largest (const ObjectSizes *objects, unsigned first, unsigned last)
{
  ObjectSize largest = {};
  for (unsigned id = first; id <= last;)
    {
      const bool whole_block = id % kIdBlock == 0 && id + kIdBlock - 1 <= last;
      const ObjectSize &o = whole_block ? objects->by_block[id / kIdBlock] : objects->by_id[id];
      largest.width = std::max (largest.width, o.width);
      largest.height = std::max (largest.height, o.height);
      largest.pixel_bytes = std::max (largest.pixel_bytes, o.pixel_bytes);
      id += whole_block ? kIdBlock : 1;
    }
  return largest;
}

/* Whether an object of ids FIRST to LAST, other than 0, has been stored. */
static bool
screen_stored (const Screen *s, unsigned first, unsigned last)
{
  const unsigned low = std::max (std::min (first, last), 1u), high = std::max (first, last);
  return s->objects && low <= high && screen_largest (s->objects, low, high).width > 0;
}

static StreamRule
end_loop (Screen *s)
{
  if (s->depth <= 1)
    return StreamRule::kSound;
  OpenLoop loop = s->loops[--s->depth];
  OpenLoop &outer = top_loop (s);
  if (s->hidden)
    loop.shows = loop.shows_after_defi;

  outer.read_work = plus (outer.read_work, times (loop.read_count, loop.read_work));
  if (outer.read_work > kReadWork)
    return StreamRule::kLoopRead;

  const uint64_t clear = loop.shows ? loop.clear_work : times (loop.iterations, loop.clear_work);
  outer.clear_work = plus (outer.clear_work, clear);
  if (loop.delays && loop.shows)
    return StreamRule::kSound;
  const uint64_t draw = times (loop.iterations, std::max (loop.draw_work, kPixelDrawWork));
  outer.draw_work = plus (outer.draw_work, draw);
  return draw <= kDisplayWork ? StreamRule::kSound : StreamRule::kLoopDisplay;
}

/* The frame is cleared at every boundary until the first image, without a
   wait.  A TERM that repeats the whole stream makes it a loop of its own;
   with nothing shown, its delay is not waited for either, and one that asks
   for the first frame when there is none looks for it for ever. */
static StreamRule
end_stream (const Screen *s)
{
  const OpenLoop &stream = s->loops[0];
  if (stream.clear_work > kDisplayWork)
    return StreamRule::kClearBeforeImage;
  if (s->term_action == 2 && s->images == 0)
    return StreamRule::kTermFirstOfNone;
  const bool shows = s->hidden ? stream.shows_after_defi : stream.shows;
  if (s->term_iterations == 0 || (shows && (stream.delays || s->term_delay > 0)))
    return StreamRule::kSound;
  const uint64_t pass = plus (stream.draw_work, shows ? 0 : stream.clear_work);
  return times (s->term_iterations, std::max (pass, kChunkReadWork)) <= kDisplayWork
             ? StreamRule::kSound
             : StreamRule::kTermRepeat;
}

/* Magnifies the objects already stored under the ids of M, as the library
   does to each in turn, so that the next MAGN starts from what this one
   made; on every pass of a loop opened after an object was stored, it
   grows again.  All must stay within what the library can hold and the
   pixels made within the display budget.  An object defined with no image
   yet is magnified from a size of nothing, which wraps unless the margins
   make up for it. */
static StreamRule
screen_magnify (Screen *s, const Magnification &m)
{
  if (!s->objects)
    return StreamRule::kSound;
  uint64_t pixels = 0, work = 0;
  for (unsigned block = m.first / kIdBlock; block <= unsigned (m.last) / kIdBlock; ++block)
    {
      ObjectSize &b = s->objects->by_block[block];
      if (b.width == 0 && !b.empty)
        continue;
      const unsigned low = std::max<unsigned> (block * kIdBlock, m.first);
      const unsigned high = std::min<unsigned> (block * kIdBlock + kIdBlock - 1, m.last);
      for (unsigned id = low; id <= high; ++id)
        {
          ObjectSize &o = s->objects->by_id[id];
          if (o.empty && (m.x_wraps_empty || m.y_wraps_empty))
            return StreamRule::kMagnOfEmptyObject;
          if (o.width == 0)
            continue;
          uint64_t passes = 1;
          for (unsigned i = 1; i < s->depth; ++i)
            if (s->loops[i].serial >= o.defined_in)
              passes = times (passes, s->loops[i].iterations);
          uint64_t width = o.grown_w, height = o.grown_h;
          for (uint64_t pass = 0; pass < passes && (m.x_factor > 1 || m.y_factor > 1); ++pass)
            {
              width = times (width, m.x_factor);
              height = times (height, m.y_factor);
              if (times (times (width, height), o.pixel_bytes) > kMaxMagnifiedBytes)
                return StreamRule::kMagnOutgrows;
            }
          pixels = plus (pixels, times (width, height));
          work = plus (work, plus (times (times (width, height), kPixelDrawWork),
                                   times (times (width, width), kSquaredWidthWork)));
          o.grown_w = uint32_t (width);
          o.grown_h = uint32_t (height);
          b.grown_w = std::max (b.grown_w, o.grown_w);
          b.grown_h = std::max (b.grown_h, o.grown_h);
        }
    }
  count_drawing (s, pixels);
  s->magnify_work = plus (s->magnify_work, work);
  return s->magnify_work <= kDisplayWork ? StreamRule::kSound : StreamRule::kMagnPixels;
}

/* Chunk handlers, each handed the chunk's data and length. */

static StreamRule
check_mhdr (Screen *s, const uint8_t *data, uint32_t length)
{
  if (length < 8)
    return StreamRule::kSound;
  const uint32_t width = be32 (data), height = be32 (data + 4);
  /* Frames beyond the library's largest canvas the view's header callback
     refuses. */
  s->zero_width = width == 0;
  s->frame_pixels = times (width, height);
  return StreamRule::kSound;
}

/* An image of an IHDR, BASI or JHDR, whose pixels take PIXEL_BYTES each. */
static StreamRule
store_image (Screen *s, const uint8_t *data, uint32_t length, uint8_t pixel_bytes)
{
  if (length < 8)
    return StreamRule::kSound;
  const uint32_t width = be32 (data), height = be32 (data + 4);
  /* The library reads past its images in a frame no pixel wide. */
  if (s->zero_width)
    return StreamRule::kFrameZeroWidth;
  /* The library sizes images in 32 bits, so that a larger one wraps and is
     written past its end, and allocates its rows however many there are:
     no image may have more pixels than the largest frame, or rows wider
     than that.  One with no pixels at all it refuses itself. */
  if (times (width, std::max (height, 1u)) > times (s->max_width, s->max_height))
    return StreamRule::kImageTooLarge;
  if (!s->defi_seen)
    s->object_zero_image = true;
  if (width == 0 || height == 0)
    return StreamRule::kSound;
  const ObjectSize size = { width, height, width, height, 0, pixel_bytes, false };
  screen_store (s, s->object_id, size);
  screen_store (s, 0, size);
  ++s->object_count;
  OpenLoop &top = top_loop (s);
  const uint64_t pixels = times (width, height);
  if (s->depth > 1)
    top.read_work = plus (top.read_work, pixels);
  top.draw_work = plus (top.draw_work, plus (kImageDrawWork, times (pixels, kPixelDrawWork)));
  if (!s->hidden)
    screen_show (s, false);
  return StreamRule::kSound;
}

/* IHDR and BASI: sample depth, then colour type, after the size. */
static StreamRule
check_image (Screen *s, const uint8_t *data, uint32_t length)
{
  return store_image (s, data, length, length >= 10 ? png_pixel_bytes (data[8], data[9]) : 1);
}

static StreamRule
check_jhdr (Screen *s, const uint8_t *data, uint32_t length)
{
  s->in_jng = true;
  s->after_ff = false;
  s->scans = 0;
  s->jng_pixels = length >= 8 ? times (be32 (data), be32 (data + 4)) : 0;
  return store_image (s, data, length, length >= 9 ? jng_pixel_bytes (data[8]) : 1);
}

static StreamRule
check_iend (Screen *s, const uint8_t *, uint32_t)
{
  s->in_jng = false;
  return StreamRule::kSound;
}

static StreamRule
check_jpeg (Screen *s, const uint8_t *data, uint32_t length)
{
  if (!s->in_jng)
    return StreamRule::kSound;
  /* A start-of-scan marker; 0xFF in coded data is always followed by 0. */
  for (uint32_t i = 0; i < length; ++i)
    {
      if (s->after_ff && data[i] == 0xDA)
        ++s->scans;
      s->after_ff = data[i] == 0xFF;
    }
  return times (times (s->scans, s->jng_pixels), kPixelScanWork) <= kReadWork
             ? StreamRule::kSound
             : StreamRule::kJpegScans;
}

static StreamRule
check_defi (Screen *s, const uint8_t *data, uint32_t length)
{
  if (length < 2)
    return StreamRule::kSound;
  s->object_id = be16 (data);
  s->defi_seen = true;
  /* Object 0 is always shown; any other flag than 0 hides the rest. */
  s->hidden = s->object_id != 0 && length >= 3 && data[2] != 0;
  for (unsigned i = 0; i < s->depth; ++i)
    s->loops[i].defines = true;
  /* The object starts again with no image. */
  if (s->object_id != 0)
    {
      ObjectSizes &objects = objects_of (s);
      objects.by_id[s->object_id].empty = true;
      objects.by_block[s->object_id / kIdBlock].empty = true;
    }
  /* An object 0 stored before any DEFI is freed and then read when a DEFI
     defines another object. */
  return s->object_id == 0 || !s->object_zero_image ? StreamRule::kSound
                                                    : StreamRule::kDefiAfterObjectZero;
}

static StreamRule
check_clon (Screen *s, const uint8_t *data, uint32_t length)
{
  if (length < 4)
    return StreamRule::kSound;
  ++s->object_count;
  if (s->objects)
    screen_store (s, be16 (data + 2), s->objects->by_id[be16 (data)]);
  return StreamRule::kSound;
}

/* Counts the lookups of a MAGN's range of ids, each through every object. */
static StreamRule
count_lookups (Screen *s, uint16_t first, uint16_t last)
{
  /* Its 16-bit count through the objects never ends at the last id. */
  if (std::max (first, last) == UINT16_MAX)
    return StreamRule::kMagnLastId;
  uint64_t repeats = 1;
  for (unsigned i = 1; i < s->depth; ++i)
    repeats = times (repeats, s->loops[i].read_count);
  const uint64_t lookups
      = times (uint64_t (std::max (first, last) - std::min (first, last)) + 1, s->object_count + 1);
  s->magn_work = plus (s->magn_work, times (times (lookups, kObjectLookupWork), repeats));
  return s->magn_work <= kReadWork ? StreamRule::kSound : StreamRule::kMagnLookups;
}

static StreamRule
check_magn (Screen *s, const uint8_t *data, uint32_t length)
{
  /* The library reads MAGN as it was measured here.  Of 1 or 3 bytes, the
     id cut in two takes its low byte from the CRC after the chunk.  Of
     another length that cuts a field, it takes the ids and magnifies
     nothing.  Otherwise fields left out take the defaults of the format. */
  static constexpr uint32_t whole_fields[] = { 0, 2, 4, 5, 7, 9, 11, 13, 15, 17, 18 };
  const uint8_t *crc = data + length;
  auto byte = [&] (uint32_t i) { return i < length ? data[i] : crc[i - length]; };
  auto field = [&] (uint32_t offset, uint32_t fallback) {
    return offset < length ? uint32_t ((byte (offset) << 8) | byte (offset + 1)) : fallback;
  };
  const uint16_t first = uint16_t (field (0, 0));
  const uint16_t last = uint16_t (field (2, first));
  const StreamRule lookups = count_lookups (s, first, last);
  if (lookups != StreamRule::kSound || length > 18
      || std::find (std::begin (whole_fields), std::end (whole_fields), length)
             == std::end (whole_fields))
    return lookups;

  const unsigned x_method = length > 4 ? data[4] : 0;
  const uint32_t mx = field (5, 1), my = field (7, mx);
  const uint32_t ml = field (9, mx), mr = field (11, mx);
  const uint32_t mt = field (13, my), mb = field (15, my);
  const unsigned y_method = length > 17 ? data[17] : x_method;

  /* Zero factors where a method is in use, and a bottom factor above the
     left one when rows are replicated, make the library write past the
     magnified image.  Method 0 magnifies nothing. */
  if ((x_method && (!mx || !ml || !mr)) || (y_method && (!my || !mt || !mb)))
    return StreamRule::kMagnZeroFactor;
  if (y_method == 1 && mb > ml)
    return StreamRule::kMagnBottomAboveLeft;
  const Magnification m = { std::min (first, last),
                            std::max (first, last),
                            x_method ? std::max ({ mx, ml, mr }) : 1,
                            y_method ? std::max ({ my, mt, mb }) : 1,
                            x_method && ml + mr != 2 * mx,
                            y_method && mt + mb != 2 * my,
                            s->offset };
  g_array_append_val (s->magnifications, m);
  return screen_magnify (s, m);
}

static StreamRule
check_fram (Screen *s, const uint8_t *data, uint32_t length)
{
  /* Framing modes beyond the five defined ones make the display ignore the
     delays until a FRAM sets a defined one again. */
  const unsigned mode = length > 0 ? data[0] : 0;
  if (mode > 4)
    s->delays_ignored = true;
  else if (mode > 0)
    s->delays_ignored = false;
  /* mode, name, NUL, four change flags, then the values they announce:
     delay, timeout, clipping, sync ids */
  uint32_t pos = 1;
  while (pos < length && data[pos] != 0)
    ++pos;
  const uint32_t flags = pos + 1;
  bool known = s->default_delay_set;
  uint32_t delay = s->default_delay;
  s->next_delay_set = false;
  if (flags + 4 <= length)
    {
      /* A FRAM that announces fields it lacks the library refuses, or,
         where it also announces sync ids, often sizes their list from what
         is left: less than nothing wraps to 4 GB. */
      const uint32_t delay_end = flags + 4 + (data[flags] ? 4 : 0);
      const uint32_t needed = delay_end + (data[flags + 1] ? 4 : 0) + (data[flags + 2] ? 17 : 0);
      if (data[flags + 3] && needed > length)
        return StreamRule::kFramOverrun;
      if (data[flags] != 0 && delay_end <= length)
        {
          known = true;
          delay = be32 (data + flags + 4);
          s->next_delay_set = true;
          s->next_delay = delay;
          if (data[flags] == 2)
            {
              s->default_delay_set = true;
              s->default_delay = delay;
            }
        }
    }
  if (s->images == 0)
    {
      OpenLoop &top = top_loop (s);
      top.clear_work = plus (top.clear_work, times (s->frame_pixels, kPixelClearWork));
    }
  screen_delay (s, known, delay);
  return StreamRule::kSound;
}

/* Whether a SHOW may display something on a pass.  An empty one shows
   object 1; one of ids only shows them all.  Modes 0 and 6 show the stored
   objects of the range, modes 2 and 4 those of them that are visible, on
   every pass or every other one; whether they are is not followed here.
   The other modes only mark or toggle. */
static bool
show_displays (const Screen *s, const uint8_t *data, uint32_t length)
{
  unsigned first = 1, last = 1, mode = 2;
  if (length >= 2)
    {
      first = be16 (data);
      last = length >= 4 ? be16 (data + 2) : first;
      mode = length >= 5 ? data[4] : 0;
    }
  return (mode == 0 || mode == 2 || mode == 4 || mode == 6) && screen_stored (s, first, last);
}

static StreamRule
check_show (Screen *s, const uint8_t *data, uint32_t length)
{
  /* Its count through the objects never ends at id 32767. */
  const uint16_t first = length >= 2 ? be16 (data) : 0;
  const uint16_t last = length >= 4 ? be16 (data + 2) : first;
  if (length >= 2 && last == INT16_MAX)
    return StreamRule::kShowLastId;
  /* objects already stored, at most a frame of them */
  count_drawing (s, s->frame_pixels);
  if (show_displays (s, data, length))
    screen_show (s, true);
  return StreamRule::kSound;
}

static StreamRule
check_dhdr (Screen *s, const uint8_t *data, uint32_t length)
{
  if (length < 2)
    return StreamRule::kSound;
  /* A delta image changes a stored object and shows it again, if it is
     visible. */
  count_drawing (s, s->frame_pixels);
  if (screen_stored (s, be16 (data), be16 (data)))
    screen_show (s, true);
  return StreamRule::kSound;
}

static StreamRule
check_loop (Screen *s, const uint8_t *data, uint32_t length)
{
  if (length < 5)
    return StreamRule::kSound;
  const uint32_t iterations = be32 (data + 1);
  const uint64_t read_count = iterations == kEndlessLoop ? 1 : iterations;
  if (s->depth == kMaxLoopDepth)
    {
      /* Deeper loops multiply into the innermost one kept. */
      OpenLoop &top = top_loop (s);
      top.iterations = times (top.iterations, iterations);
      top.read_count = times (top.read_count, read_count);
      return StreamRule::kSound;
    }
  s->loops[s->depth++] = { iterations, read_count,        0,        0, 0, false, false, false,
                           false,      s->loops_opened++, s->offset };
  return StreamRule::kSound;
}

static StreamRule
check_endl (Screen *s, const uint8_t *, uint32_t)
{
  return end_loop (s);
}

static StreamRule
check_term (Screen *s, const uint8_t *data, uint32_t length)
{
  if (length < 1)
    return StreamRule::kSound;
  s->term_action = data[0];
  s->term_offset = s->offset;
  if (data[0] == 3 && length >= 10)
    {
      const uint32_t max = be32 (data + 6);
      s->term_iterations = max == kEndlessLoop ? max : uint64_t (max) + 1;
      s->term_delay = be32 (data + 2);
    }
  return StreamRule::kSound;
}

namespace {

struct ChunkHandler
{
  char type[5];
  StreamRule (*check) (Screen *s, const uint8_t *data, uint32_t length);
};

} // namespace

static constexpr ChunkHandler kHandlers[] = {
  { "MHDR", check_mhdr }, { "IHDR", check_image }, { "BASI", check_image }, { "JHDR", check_jhdr },
  { "IEND", check_iend }, { "JDAT", check_jpeg },  { "JDAA", check_jpeg },  { "DEFI", check_defi },
  { "CLON", check_clon }, { "MAGN", check_magn },  { "FRAM", check_fram },  { "SHOW", check_show },
  { "DHDR", check_dhdr }, { "LOOP", check_loop },  { "ENDL", check_endl },  { "TERM", check_term },
};

static StreamRule
check_chunk (Screen *s, const uint8_t *type, const uint8_t *data, uint32_t length)
{
  if (s->depth > 1)
    top_loop (s).read_work = plus (top_loop (s).read_work, kChunkReadWork);
  const ChunkHandler *handler
      = std::find_if (std::begin (kHandlers), std::end (kHandlers),
                      [type] (const ChunkHandler &h) { return is (type, h.type); });
  return handler == std::end (kHandlers) ? StreamRule::kSound : handler->check (s, data, length);
}

/* Checks the stream's chunks, as far as the library reads, while they are
   sound; the verdict names the chunk where one was not. */
static StreamVerdict
walk (Screen *s, const uint8_t *data, std::size_t size)
{
  for (std::size_t pos = 8; pos < size && size - pos >= 12;)
    {
      const uint32_t length = be32 (data + pos);
      const uint8_t *type = data + pos + 4;
      if (length > size - pos - 12)
        break; /* the read fails here */
      if (is (type, "MEND"))
        {
          s->ended = true;
          break; /* the library reads no further */
        }
      s->offset = pos;
      const StreamRule rule = check_chunk (s, type, data + pos + 8, length);
      if (rule != StreamRule::kSound)
        {
          StreamVerdict verdict = { rule, {}, pos };
          std::memcpy (verdict.chunk, type, 4);
          return verdict;
        }
      pos += 12 + length;
    }
  return { StreamRule::kSound, {}, size };
}

static StreamVerdict
at (StreamRule rule, const char *type, std::size_t offset)
{
  StreamVerdict verdict = { rule, {}, offset };
  std::memcpy (verdict.chunk, type, 4);
  return verdict;
}

/* What the stream's end makes of what is still open. */
static StreamVerdict
check_end (Screen *s)
{
  while (s->depth > 1)
    {
      const std::size_t loop_offset = top_loop (s).offset;
      const StreamRule rule = end_loop (s);
      if (rule != StreamRule::kSound)
        return at (rule, "LOOP", loop_offset);
    }
  const StreamRule rule = end_stream (s);
  if (rule == StreamRule::kClearBeforeImage)
    return at (rule, "MHDR", 8);
  if (rule != StreamRule::kSound)
    return at (rule, "TERM", s->term_offset);

  /* Nor may any object stored after a MAGN of its id outgrow that limit. */
  for (unsigned i = 0; s->objects && i < s->magnifications->len; ++i)
    {
      const Magnification &m = g_array_index (s->magnifications, Magnification, i);
      const ObjectSize o = screen_largest (s->objects, m.first, m.last);
      const uint64_t pixels = times (times (o.width, m.x_factor), times (o.height, m.y_factor));
      if (times (pixels, o.pixel_bytes) > kMaxMagnifiedBytes)
        return at (StreamRule::kMagnOutgrows, "MAGN", m.offset);
    }
  return { StreamRule::kSound, {}, 0 };
}

StreamVerdict
stream_check (const uint8_t *data, std::size_t size, uint32_t max_width, uint32_t max_height)
{
  Screen s = {};
  s.max_width = max_width;
  s.max_height = max_height;
  s.loops[0] = { 1, 0, 0, 0, 0, false, false, false, false, 0, 8 };
  s.loops_opened = 1;
  s.depth = 1;
  s.magnifications = g_array_new (FALSE, FALSE, sizeof (Magnification));

  /* A stream cut short fails the read: it is never displayed. */
  StreamVerdict verdict = walk (&s, data, size);
  if (verdict.rule == StreamRule::kSound && s.ended)
    verdict = check_end (&s);

  g_free (s.objects);
  g_array_free (s.magnifications, TRUE);
  return verdict;
}

StreamKind
stream_signature (const uint8_t *data, std::size_t size)
{
  static const uint8_t mng[8] = { 0x8A, 'M', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A };
  static const uint8_t jng[8] = { 0x8B, 'J', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A };
  if (size >= 8 && std::memcmp (data, mng, 8) == 0)
    return StreamKind::kMng;
  if (size >= 8 && std::memcmp (data, jng, 8) == 0)
    return StreamKind::kJng;
  return StreamKind::kNeither;
}

const char *
stream_rule_name (StreamRule rule)
{
  static constexpr const char *names[] = {
    "sound",
    "frame-zero-width",
    "image-too-large",
    "defi-after-object-0",
    "magn-zero-factor",
    "magn-bottom-above-left",
    "magn-last-id",
    "magn-lookups",
    "magn-of-empty-object",
    "magn-outgrows",
    "magn-pixels",
    "fram-overrun",
    "jpeg-scans",
    "show-last-id",
    "loop-read",
    "loop-display",
    "clear-before-image",
    "term-first-of-none",
    "term-repeat",
  };
  static_assert (std::size (names) == std::size_t (StreamRule::kTermRepeat) + 1,
                 "a name for every rule");
  const auto i = std::size_t (rule);
  return i < std::size (names) ? names[i] : "unknown";
}
