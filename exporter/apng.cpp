#include "apng.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kPixelBytes = 4;
constexpr unsigned kMaxColours = 256;
constexpr std::size_t kSetSlots = 512;
/* Each frame but the first takes two sequence numbers, which stay below
   2^31. */
constexpr std::uint32_t kMaxFrames = 0x3fffffff;
constexpr std::uint32_t kMaxPlays = 0x7fffffff;
/* The longest part of a delay, 65535/1 s. */
constexpr std::uint64_t kLongestPartMs = 65535000;
/* Delays add up in the survey and the writer to at most this; a longer
   one has far more parts than a file can number. */
constexpr std::uint64_t kMaxDelayMs = kLongestPartMs * kMaxFrames;
/* A colour that no pixel packs to (packed, a transparent pixel is 0). */
constexpr std::uint32_t kNoColour = 1;

/* The colours of the visible pixels seen, as 0xAARRGGBB. */
struct Colours
{
  bool transparent;                /* some pixel has alpha 0 */
  bool translucent;                /* some pixel has alpha between 0 and 255 */
  bool colourful;                  /* some visible pixel is not grey */
  bool many;                       /* more than kMaxColours visible colours */
  unsigned count;                  /* of visible colours, while not many */
  std::uint32_t set[kSetSlots];    /* those, 0 in an empty slot */
  std::uint32_t seen[kMaxColours]; /* and in the order they came */
  std::uint32_t greys[8];          /* the levels of opaque grey pixels, a bit each */
  /* The opaque colours, a bit each, while there are many, none is
     translucent and the memory could be had: where a transparent colour
     for RGB may be found. */
  unsigned char *rgb;
  std::uint32_t last;
};

struct Rect
{
  std::uint32_t x, y, width, height;
};

struct Fraction
{
  std::uint16_t num, den;
};

/* The file's bytes go out through the caller's sink, until it fails. */
struct Output
{
  ApngSink sink;
  void *data;
  bool ok;
};

/* Pixels to the stored form's samples. */
struct Packer
{
  ApngFormat format;
  std::uint32_t keys[kSetSlots]; /* palette colours, 0 in an empty slot */
  std::uint8_t indices[kSetSlots];
  bool has_transparent;
  std::uint8_t transparent_index;
  std::uint32_t last_colour;
  std::uint8_t last_index;
};

/* One way of compressing a frame, kept from frame to frame. */
struct Deflater
{
  z_stream z;
  bool ready;
  unsigned filter; /* of every row, or kAdaptive */
  unsigned char *out;
  std::size_t size, capacity;
};

/* Rows filtered each by the filter whose bytes, taken as signed, sum to
   the least. */
constexpr unsigned kAdaptive = 5;

/* The ways each frame is compressed, of which the smallest is kept:
   unfiltered rows suit indexed and flat pictures, filtered ones
   photographs, and Paeth's filter alone gradients. */
struct Trial
{
  unsigned filter;
  int strategy;
};
constexpr Trial kTrials[]
    = { { 0, Z_DEFAULT_STRATEGY }, { kAdaptive, Z_FILTERED }, { 4, Z_FILTERED } };
constexpr std::size_t kTrialCount = sizeof kTrials / sizeof kTrials[0];

/* What turns rectangles of a canvas into compressed data. */
struct Encoder
{
  Packer packer;
  Deflater trials[kTrialCount];
  std::size_t row_bytes; /* of the widest row, without its filter byte */
  unsigned char *prior, *raw;
  unsigned char *filtered[5]; /* a filter byte, then the row */
  /* The way that made the last frame smallest, tried alone until every
     way is tried again; kTrialCount before the first frame. */
  std::size_t kept;
  unsigned since_trial;
};

/* Frames of an animation are much alike: the way that suits one suits the
   next, and every way is tried again only on every so many frames. */
constexpr unsigned kTrialEvery = 8;

} // namespace

struct ApngSurvey
{
  std::uint32_t width, height;
  Colours colours;
  unsigned char *previous;
  bool started;
  std::uint64_t pending_ms;
  std::uint64_t frames;
  bool too_long;
};

struct ApngWriter
{
  Output output;
  ApngPlan plan;
  Encoder encoder;
  unsigned char *previous, *pending;
  bool started, shown;
  std::uint64_t pending_ms;
  std::uint32_t sequence;
  std::uint32_t frames;
};

static std::size_t
canvas_bytes (std::uint32_t width, std::uint32_t height)
{
  return std::size_t (width) * height * kPixelBytes;
}

static bool
size_fits (std::uint32_t width, std::uint32_t height)
{
  return width >= 1 && width <= kApngMaxSide && height >= 1 && height <= kApngMaxSide;
}

static std::uint32_t
pack (const unsigned char *p)
{
  if (p[3] == 0)
    return 0;
  return std::uint32_t (p[3]) << 24 | std::uint32_t (p[0]) << 16 | std::uint32_t (p[1]) << 8 | p[2];
}

static std::size_t
slot_of (std::uint32_t colour)
{
  return (colour * 2654435761u) >> 23 & (kSetSlots - 1);
}

/* The delays. */

static std::uint64_t
gcd (std::uint64_t a, std::uint64_t b)
{
  while (b)
    {
      const std::uint64_t r = a % b;
      a = b;
      b = r;
    }
  return a;
}

/* MS/1000 reduced, if both fit 16 bits. */
static bool
fraction_of (std::uint64_t ms, Fraction *fraction)
{
  const std::uint64_t divisor = ms ? gcd (ms, 1000) : 1000;
  if (ms / divisor > 0xffff)
    return false;
  fraction->num = static_cast<std::uint16_t> (ms / divisor);
  fraction->den = static_cast<std::uint16_t> (1000 / divisor);
  return true;
}

/* Takes the first part off the delay *REST_MS, as the header says. */
static Fraction
delay_take (std::uint64_t *rest_ms)
{
  Fraction part;
  if (fraction_of (*rest_ms, &part))
    {
      *rest_ms = 0;
      return part;
    }
  const std::uint64_t taken = *rest_ms > kLongestPartMs ? kLongestPartMs : *rest_ms / 1000 * 1000;
  fraction_of (taken, &part);
  *rest_ms -= taken;
  return part;
}

/* How many parts delay_take makes of MS. */
static std::uint64_t
delay_parts (std::uint64_t ms)
{
  Fraction part;
  if (fraction_of (ms, &part))
    return 1;
  std::uint64_t parts = 0;
  if (ms > kLongestPartMs)
    {
      parts = (ms - 1) / kLongestPartMs;
      ms -= parts * kLongestPartMs;
    }
  return parts + (fraction_of (ms, &part) ? 1 : 2);
}

/* The colours. */

static void
colours_init (Colours *c)
{
  std::memset (c, 0, sizeof *c);
  c->last = kNoColour;
}

static void
rgb_mark (unsigned char *rgb, std::uint32_t colour)
{
  const std::uint32_t i = colour & 0xffffff;
  rgb[i >> 3] = static_cast<unsigned char> (rgb[i >> 3] | 1u << (i & 7));
}

/* A set of more than kMaxColours: from now on only an RGB bitmap may be
   kept, of opaque colours. */
static void
colours_overflow (Colours *c)
{
  c->many = true;
  if (c->translucent)
    return;
  c->rgb = static_cast<unsigned char *> (std::calloc (1u << 21, 1));
  if (!c->rgb)
    return;
  for (std::uint32_t colour : c->set)
    if (colour)
      rgb_mark (c->rgb, colour);
}

static void
set_insert (Colours *c, std::uint32_t colour)
{
  std::size_t slot = slot_of (colour);
  while (c->set[slot] && c->set[slot] != colour)
    slot = (slot + 1) & (kSetSlots - 1);
  if (c->set[slot])
    return;
  if (c->count == kMaxColours)
    {
      colours_overflow (c);
      return;
    }
  c->set[slot] = colour;
  c->seen[c->count++] = colour;
}

static void
colours_note (Colours *c, std::uint32_t colour)
{
  if (!colour)
    {
      c->transparent = true;
      return;
    }
  const std::uint32_t alpha = colour >> 24, red = colour >> 16 & 0xff;
  const std::uint32_t green = colour >> 8 & 0xff, blue = colour & 0xff;
  if (red != green || green != blue)
    c->colourful = true;
  else if (alpha == 255)
    c->greys[red >> 5] |= 1u << (red & 31);
  if (alpha != 255 && !c->translucent)
    {
      c->translucent = true;
      std::free (c->rgb);
      c->rgb = nullptr;
    }
  if (!c->many)
    set_insert (c, colour);
  if (c->rgb)
    rgb_mark (c->rgb, colour);
}

static void
colours_add (Colours *c, const unsigned char *rgba, std::size_t pixels)
{
  for (std::size_t i = 0; i < pixels; ++i, rgba += kPixelBytes)
    {
      const std::uint32_t colour = pack (rgba);
      if (colour == c->last)
        continue;
      c->last = colour;
      colours_note (c, colour);
    }
}

static void
colours_free (Colours *c)
{
  std::free (c->rgb);
  c->rgb = nullptr;
}

/* The stored forms. */

static bool
grey_used (const Colours *c, unsigned level)
{
  return c->greys[level >> 5] >> (level & 31) & 1;
}

/* The fewest bits that hold every grey level seen exactly, and a free
   one for the transparent pixels if there are any; 0 if none do. */
static unsigned
grey_depth (const Colours *c, std::uint8_t *key)
{
  for (unsigned depth = 1; depth <= 8; depth *= 2)
    {
      const unsigned top = (1u << depth) - 1, step = 255 / top;
      bool exact = true;
      for (unsigned level = 0; level < 256 && exact; ++level)
        exact = !grey_used (c, level) || level % step == 0;
      if (!exact)
        continue;
      if (!c->transparent)
        return depth;
      for (unsigned sample = 0; sample <= top; ++sample)
        if (!grey_used (c, sample * step))
          {
            *key = static_cast<std::uint8_t> (sample);
            return depth;
          }
    }
  return 0;
}

static unsigned
palette_depth (unsigned colours)
{
  if (colours <= 2)
    return 1;
  if (colours <= 4)
    return 2;
  return colours <= 16 ? 4 : 8;
}

/* The colours in the order they came, those that are not opaque first so
   that tRNS can end where they do: the indices then follow the picture,
   which suits the filters. */
static void
palette_fill (const Colours *c, ApngFormat *f)
{
  unsigned n = 0;
  if (c->transparent)
    f->palette[n++] = 0;
  for (bool opaque : { false, true })
    for (unsigned i = 0; i < c->count; ++i)
      if ((c->seen[i] >> 24 == 255) == opaque)
        f->palette[n++] = c->seen[i];
  f->colours = static_cast<std::uint16_t> (n);
}

static bool
rgb_key (const Colours *c, ApngFormat *f)
{
  if (!c->rgb)
    return false;
  for (std::uint32_t i = 0; i < 1u << 21; ++i)
    if (c->rgb[i] != 0xff)
      {
        unsigned bit = 0;
        while (c->rgb[i] >> bit & 1)
          bit++;
        const std::uint32_t colour = i << 3 | bit;
        f->key[0] = static_cast<std::uint8_t> (colour >> 16);
        f->key[1] = static_cast<std::uint8_t> (colour >> 8);
        f->key[2] = static_cast<std::uint8_t> (colour);
        return true;
      }
  return false;
}

/* Grey, where it holds the colours C in no more bits than INDEX_DEPTH, or
   any where INDEXED is false. */
static bool
grey_choose (const Colours *c, bool animated, bool indexed, unsigned index_depth, ApngFormat *f)
{
  if (c->colourful || c->translucent)
    return false;
  const unsigned depth = grey_depth (c, &f->key[0]);
  /* Pillow takes a transparent grey under 8 bits as an 8-bit level. */
  const bool widen = animated || c->transparent;
  if (!depth || (indexed && (widen ? 8 : depth) > index_depth))
    return false;
  f->colour_type = 0;
  f->keyed = c->transparent;
  if (widen)
    f->key[0] = static_cast<std::uint8_t> (f->key[0] * (255 / ((1u << depth) - 1)));
  else
    f->bit_depth = static_cast<std::uint8_t> (depth);
  return true;
}

/* The smallest stored form of the colours C; with whole bytes a sample
   where ANIMATED. */
static void
format_choose (const Colours *c, bool animated, ApngFormat *f)
{
  std::memset (f, 0, sizeof *f);
  const unsigned colours = c->count + (c->transparent ? 1 : 0);
  const bool indexed = !c->many && colours <= kMaxColours;
  const unsigned index_depth = animated ? 8 : palette_depth (colours);
  f->bit_depth = 8;
  if (grey_choose (c, animated, indexed, index_depth, f))
    return;
  if (indexed)
    {
      f->colour_type = 3;
      f->bit_depth = static_cast<std::uint8_t> (index_depth);
      palette_fill (c, f);
    }
  else if (!c->colourful)
    f->colour_type = 4;
  else if (!c->translucent && !c->transparent)
    f->colour_type = 2;
  else if (!c->translucent && rgb_key (c, f))
    {
      f->colour_type = 2;
      f->keyed = true;
    }
  else
    f->colour_type = 6;
}

static unsigned
channels_of (std::uint8_t colour_type)
{
  switch (colour_type)
    {
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 1;
    }
}

static bool
format_valid (const ApngFormat *f)
{
  const unsigned depth = f->bit_depth;
  if (depth != 1 && depth != 2 && depth != 4 && depth != 8)
    return false;
  switch (f->colour_type)
    {
    case 0:
      return !f->keyed || f->key[0] < 1u << depth;
    case 3:
      return f->colours >= 1 && f->colours <= 1u << depth;
    case 2:
    case 4:
    case 6:
      return depth == 8 && (f->colour_type == 2 || !f->keyed);
    default:
      return false;
    }
}

/* Pixels into samples. */

static bool
packer_init (Packer *k, const ApngFormat *format)
{
  std::memset (k, 0, sizeof *k);
  k->format = *format;
  k->last_colour = kNoColour;
  if (format->colour_type != 3)
    return true;
  for (unsigned i = 0; i < format->colours; ++i)
    {
      const std::uint32_t colour = format->palette[i];
      if (!(colour >> 24))
        {
          if (k->has_transparent)
            return false;
          k->has_transparent = true;
          k->transparent_index = static_cast<std::uint8_t> (i);
          continue;
        }
      std::size_t slot = slot_of (colour);
      while (k->keys[slot] && k->keys[slot] != colour)
        slot = (slot + 1) & (kSetSlots - 1);
      if (k->keys[slot])
        return false;
      k->keys[slot] = colour;
      k->indices[slot] = static_cast<std::uint8_t> (i);
    }
  return true;
}

/* The palette index of COLOUR; false if it has none. */
static bool
packer_index (Packer *k, std::uint32_t colour, unsigned *index)
{
  if (colour == k->last_colour)
    {
      *index = k->last_index;
      return true;
    }
  if (!colour)
    {
      *index = k->transparent_index;
      return k->has_transparent;
    }
  std::size_t slot = slot_of (colour);
  while (k->keys[slot] && k->keys[slot] != colour)
    slot = (slot + 1) & (kSetSlots - 1);
  if (!k->keys[slot])
    return false;
  k->last_colour = colour;
  k->last_index = k->indices[slot];
  *index = k->last_index;
  return true;
}

/* The one sample of a pixel of types 0 and 3; false if it has none. */
static bool
packer_sample (Packer *k, const unsigned char *p, unsigned *sample)
{
  const ApngFormat *f = &k->format;
  if (f->colour_type == 3)
    return packer_index (k, pack (p), sample);
  if (p[3] == 0 && f->keyed)
    {
      *sample = f->key[0];
      return true;
    }
  const unsigned step = 255 / ((1u << f->bit_depth) - 1);
  if (p[3] != 255 || p[0] != p[1] || p[1] != p[2] || p[0] % step)
    return false;
  *sample = p[0] / step;
  return !f->keyed || *sample != f->key[0];
}

/* Samples under 8 bits, packed from the high bits of each byte. */
static bool
pack_small (Packer *k, const unsigned char *p, std::uint32_t width, unsigned char *row)
{
  const unsigned depth = k->format.bit_depth;
  unsigned acc = 0, bits = 0;
  for (std::uint32_t x = 0; x < width; ++x, p += kPixelBytes)
    {
      unsigned sample;
      if (!packer_sample (k, p, &sample))
        return false;
      acc = acc << depth | sample;
      bits += depth;
      if (bits == 8)
        {
          *row++ = static_cast<unsigned char> (acc);
          acc = bits = 0;
        }
    }
  if (bits)
    *row = static_cast<unsigned char> (acc << (8 - bits));
  return true;
}

static bool
pack_wide (const ApngFormat *f, const unsigned char *p, std::uint32_t width, unsigned char *row)
{
  for (std::uint32_t x = 0; x < width; ++x, p += kPixelBytes)
    {
      const bool clear = p[3] == 0;
      switch (f->colour_type)
        {
        case 6:
          for (unsigned i = 0; i < 4; ++i)
            *row++ = clear ? 0 : p[i];
          break;
        case 4:
          if (!clear && (p[0] != p[1] || p[1] != p[2]))
            return false;
          *row++ = clear ? 0 : p[0];
          *row++ = p[3];
          break;
        default:
          if (!(p[3] == 255 || (clear && f->keyed))
              || (!clear && f->keyed && std::memcmp (p, f->key, 3) == 0))
            return false;
          for (unsigned i = 0; i < 3; ++i)
            *row++ = clear ? f->key[i] : p[i];
        }
    }
  return true;
}

static bool
pack_row (Packer *k, const unsigned char *p, std::uint32_t width, unsigned char *row)
{
  const ApngFormat *f = &k->format;
  if (f->colour_type == 0 || f->colour_type == 3)
    {
      if (f->bit_depth < 8)
        return pack_small (k, p, width, row);
      for (std::uint32_t x = 0; x < width; ++x, p += kPixelBytes)
        {
          unsigned sample;
          if (!packer_sample (k, p, &sample))
            return false;
          row[x] = static_cast<unsigned char> (sample);
        }
      return true;
    }
  return pack_wide (f, p, width, row);
}

static std::size_t
row_bytes (const ApngFormat *f, std::uint32_t width)
{
  return (std::size_t (width) * channels_of (f->colour_type) * f->bit_depth + 7) / 8;
}

/* Compression. */

static bool
deflater_init (Deflater *d, const Trial *trial)
{
  std::memset (d, 0, sizeof *d);
  d->filter = trial->filter;
  d->ready = deflateInit2 (&d->z, 9, Z_DEFLATED, 15, 9, trial->strategy) == Z_OK;
  return d->ready;
}

/* Feeds LENGTH bytes, or ends the stream where FINISH. */
static bool
deflater_put (Deflater *d, const unsigned char *bytes, std::size_t length, bool finish)
{
  d->z.next_in = const_cast<unsigned char *> (bytes);
  d->z.avail_in = static_cast<uInt> (length);
  for (;;)
    {
      if (d->capacity - d->size < 4096)
        {
          const std::size_t capacity = std::max<std::size_t> (65536, d->capacity * 2);
          unsigned char *out = static_cast<unsigned char *> (std::realloc (d->out, capacity));
          if (!out)
            return false;
          d->out = out;
          d->capacity = capacity;
        }
      const std::size_t room = std::min<std::size_t> (d->capacity - d->size, 1u << 30);
      d->z.next_out = d->out + d->size;
      d->z.avail_out = static_cast<uInt> (room);
      const int status = deflate (&d->z, finish ? Z_FINISH : Z_NO_FLUSH);
      d->size += room - d->z.avail_out;
      if (status == Z_STREAM_END)
        return true;
      if (status != Z_OK && status != Z_BUF_ERROR)
        return false;
      if (!finish && d->z.avail_in == 0 && d->z.avail_out != 0)
        return true;
    }
}

static void
deflater_free (Deflater *d)
{
  if (d->ready)
    deflateEnd (&d->z);
  std::free (d->out);
  d->ready = false;
  d->out = nullptr;
}

static bool
encoder_init (Encoder *e, const ApngFormat *format, std::uint32_t width)
{
  std::memset (e, 0, sizeof *e);
  if (!packer_init (&e->packer, format))
    return false;
  e->row_bytes = row_bytes (format, width);
  e->prior = static_cast<unsigned char *> (std::malloc (e->row_bytes));
  e->raw = static_cast<unsigned char *> (std::malloc (e->row_bytes));
  bool ok = e->prior && e->raw;
  for (unsigned char *&row : e->filtered)
    {
      row = static_cast<unsigned char *> (std::malloc (e->row_bytes + 1));
      ok = ok && row;
    }
  for (std::size_t i = 0; i < kTrialCount; ++i)
    ok = deflater_init (&e->trials[i], &kTrials[i]) && ok;
  e->kept = kTrialCount;
  e->since_trial = 0;
  return ok;
}

static void
encoder_free (Encoder *e)
{
  std::free (e->prior);
  std::free (e->raw);
  for (unsigned char *row : e->filtered)
    std::free (row);
  for (Deflater &d : e->trials)
    deflater_free (&d);
  std::memset (e, 0, sizeof *e);
}

static unsigned
paeth (unsigned a, unsigned b, unsigned c)
{
  const int p = int (a) + int (b) - int (c);
  const int pa = std::abs (p - int (a)), pb = std::abs (p - int (b)), pc = std::abs (p - int (c));
  if (pa <= pb && pa <= pc)
    return a;
  return pb <= pc ? b : c;
}

static unsigned
cost_of (unsigned char byte)
{
  return byte < 128 ? byte : 256u - byte;
}

/* The row under each of the five filters; the one whose bytes, taken as
   signed, sum to the least. */
static unsigned
filter_row (Encoder *e, std::size_t length, std::size_t bpp)
{
  const unsigned char *x = e->raw, *b = e->prior;
  unsigned long sums[5] = { 0, 0, 0, 0, 0 };
  for (std::size_t i = 0; i < length; ++i)
    {
      const unsigned a = i >= bpp ? x[i - bpp] : 0, c = i >= bpp ? b[i - bpp] : 0;
      const unsigned char out[5] = {
        x[i],
        static_cast<unsigned char> (x[i] - a),
        static_cast<unsigned char> (x[i] - b[i]),
        static_cast<unsigned char> (x[i] - ((a + b[i]) >> 1)),
        static_cast<unsigned char> (x[i] - paeth (a, b[i], c)),
      };
      for (unsigned f = 0; f < 5; ++f)
        {
          e->filtered[f][i + 1] = out[f];
          sums[f] += cost_of (out[f]);
        }
    }
  unsigned best = 0;
  for (unsigned f = 0; f < 5; ++f)
    {
      e->filtered[f][0] = static_cast<unsigned char> (f);
      if (sums[f] < sums[best])
        best = f;
    }
  return best;
}

/* Compresses RECT of CANVAS the way kept, or every way where it is time
   to try them all again; the smallest, or null. */
static const Deflater *
encoder_rect (Encoder *e, const unsigned char *canvas, std::uint32_t canvas_width, Rect rect)
{
  const ApngFormat *f = &e->packer.format;
  const std::size_t length = row_bytes (f, rect.width);
  const std::size_t bpp
      = std::max<std::size_t> (1, channels_of (f->colour_type) * f->bit_depth / 8);
  const bool all = e->kept == kTrialCount || ++e->since_trial >= kTrialEvery;
  if (all)
    e->since_trial = 0;
  Deflater *first = all ? e->trials : e->trials + e->kept;
  Deflater *last = all ? e->trials + kTrialCount : first + 1;
  for (Deflater *d = first; d != last; ++d)
    {
      d->size = 0;
      if (deflateReset (&d->z) != Z_OK)
        return nullptr;
    }
  std::memset (e->prior, 0, length);
  for (std::uint32_t y = 0; y < rect.height; ++y)
    {
      const unsigned char *p
          = canvas + ((std::size_t (rect.y) + y) * canvas_width + rect.x) * kPixelBytes;
      if (!pack_row (&e->packer, p, rect.width, e->raw))
        return nullptr;
      const unsigned best = filter_row (e, length, bpp);
      for (Deflater *d = first; d != last; ++d)
        if (!deflater_put (d, e->filtered[d->filter == kAdaptive ? best : d->filter], length + 1,
                           false))
          return nullptr;
      std::swap (e->prior, e->raw);
    }
  const Deflater *smallest = nullptr;
  for (Deflater *d = first; d != last; ++d)
    {
      if (!deflater_put (d, nullptr, 0, true))
        return nullptr;
      if (!smallest || d->size < smallest->size)
        smallest = d;
    }
  e->kept = std::size_t (smallest - e->trials);
  return smallest;
}

/* Chunks. */

static void
put (Output *out, const unsigned char *bytes, std::size_t length)
{
  if (out->ok && length)
    out->ok = out->sink (out->data, bytes, length);
}

static void
put32 (unsigned char *to, std::uint32_t value)
{
  to[0] = static_cast<unsigned char> (value >> 24);
  to[1] = static_cast<unsigned char> (value >> 16);
  to[2] = static_cast<unsigned char> (value >> 8);
  to[3] = static_cast<unsigned char> (value);
}

static void
put16 (unsigned char *to, std::uint16_t value)
{
  to[0] = static_cast<unsigned char> (value >> 8);
  to[1] = static_cast<unsigned char> (value);
}

/* A chunk of TYPE whose data is HEAD then BODY.  A frame's data is at
   most a 10000-pixel-square RGBA picture, well within a chunk's 2^31 - 1
   bytes. */
static void
put_chunk (Output *out, const char *type, const unsigned char *head, std::size_t head_length,
           const unsigned char *body, std::size_t body_length)
{
  unsigned char prefix[8];
  put32 (prefix, static_cast<std::uint32_t> (head_length + body_length));
  std::memcpy (prefix + 4, type, 4);
  /* A null buffer would restart the CRC. */
  uLong crc = crc32_z (0, prefix + 4, 4);
  if (head_length)
    crc = crc32_z (crc, head, head_length);
  if (body_length)
    crc = crc32_z (crc, body, body_length);
  unsigned char suffix[4];
  put32 (suffix, static_cast<std::uint32_t> (crc));
  put (out, prefix, 8);
  put (out, head, head_length);
  put (out, body, body_length);
  put (out, suffix, 4);
}

static void
put_header (Output *out, std::uint32_t width, std::uint32_t height, const ApngFormat *f)
{
  static const unsigned char signature[8] = { 137, 80, 78, 71, 13, 10, 26, 10 };
  put (out, signature, 8);
  unsigned char ihdr[13] = { 0 };
  put32 (ihdr, width);
  put32 (ihdr + 4, height);
  ihdr[8] = f->bit_depth;
  ihdr[9] = f->colour_type;
  put_chunk (out, "IHDR", ihdr, 13, nullptr, 0);
}

/* PLTE and tRNS. */
static void
put_colours (Output *out, const ApngFormat *f)
{
  unsigned char table[3 * 256] = { 0 }, alpha[256] = { 0 };
  if (f->colour_type == 3)
    {
      std::size_t translucent = 0;
      for (std::size_t i = 0; i < f->colours; ++i)
        {
          const std::uint32_t colour = f->palette[i];
          table[3 * i] = static_cast<unsigned char> (colour >> 16);
          table[3 * i + 1] = static_cast<unsigned char> (colour >> 8);
          table[3 * i + 2] = static_cast<unsigned char> (colour);
          alpha[i] = static_cast<unsigned char> (colour >> 24);
          if (alpha[i] != 255)
            translucent = i + 1;
        }
      put_chunk (out, "PLTE", table, 3 * std::size_t (f->colours), nullptr, 0);
      if (translucent)
        put_chunk (out, "tRNS", alpha, translucent, nullptr, 0);
      return;
    }
  if (!f->keyed)
    return;
  unsigned char key[6] = { 0 };
  for (unsigned i = 0; i < 3; ++i)
    key[2 * i + 1] = f->key[i];
  put_chunk (out, "tRNS", key, f->colour_type == 0 ? 2 : 6, nullptr, 0);
}

static void
put_end (Output *out)
{
  put_chunk (out, "IEND", nullptr, 0, nullptr, 0);
}

/* Canvases. */

/* Copies FROM with its transparent pixels made 0, so that two canvases
   that show the same are the same bytes. */
static void
canvas_copy (unsigned char *to, const unsigned char *from, std::size_t pixels)
{
  std::memcpy (to, from, pixels * kPixelBytes);
  for (std::size_t i = 0; i < pixels; ++i, to += kPixelBytes)
    if (to[3] == 0)
      std::memset (to, 0, kPixelBytes);
}

/* Whether FRAME shows what the copy SHOWN does. */
static bool
canvas_same (const unsigned char *frame, const unsigned char *shown, std::size_t pixels)
{
  if (std::memcmp (frame, shown, pixels * kPixelBytes) == 0)
    return true;
  for (std::size_t i = 0; i < pixels; ++i, frame += kPixelBytes, shown += kPixelBytes)
    if (std::memcmp (frame, shown, kPixelBytes) != 0 && !(frame[3] == 0 && shown[3] == 0))
      return false;
  return true;
}

static bool
pixel_differs (const unsigned char *a, const unsigned char *b, std::size_t offset)
{
  return std::memcmp (a + offset, b + offset, kPixelBytes) != 0;
}

/* The smallest rectangle outside which copies A and B are the same; they
   differ somewhere. */
static Rect
canvas_difference (const unsigned char *a, const unsigned char *b, std::uint32_t width,
                   std::uint32_t height)
{
  const std::size_t stride = std::size_t (width) * kPixelBytes;
  std::uint32_t top = 0, bottom = height - 1;
  while (top < height && std::memcmp (a + top * stride, b + top * stride, stride) == 0)
    top++;
  if (top == height)
    return Rect{ 0, 0, 1, 1 };
  while (std::memcmp (a + bottom * stride, b + bottom * stride, stride) == 0)
    bottom--;
  std::uint32_t left = width - 1, right = 0;
  for (std::uint32_t y = top; y <= bottom; ++y)
    {
      const std::size_t row = y * stride;
      std::uint32_t x = 0;
      while (x < left && !pixel_differs (a, b, row + x * kPixelBytes))
        x++;
      left = x;
      x = width - 1;
      while (x > right && !pixel_differs (a, b, row + x * kPixelBytes))
        x--;
      right = x;
    }
  return Rect{ left, top, right - left + 1, bottom - top + 1 };
}

/* The survey. */

ApngSurvey *
apng_survey_new (std::uint32_t width, std::uint32_t height)
{
  if (!size_fits (width, height))
    return nullptr;
  ApngSurvey *survey = static_cast<ApngSurvey *> (std::calloc (1, sizeof (ApngSurvey)));
  if (!survey)
    return nullptr;
  survey->width = width;
  survey->height = height;
  colours_init (&survey->colours);
  survey->previous = static_cast<unsigned char *> (std::malloc (canvas_bytes (width, height)));
  if (!survey->previous)
    {
      apng_survey_free (survey);
      return nullptr;
    }
  return survey;
}

/* Counts the parts of the frame whose delay is now known. */
static void
survey_close (ApngSurvey *survey)
{
  survey->frames += delay_parts (survey->pending_ms);
  if (survey->frames > kMaxFrames)
    survey->too_long = true;
}

bool
apng_survey_add (ApngSurvey *survey, const unsigned char *rgba, std::uint32_t delay_ms)
{
  const std::size_t pixels = std::size_t (survey->width) * survey->height;
  if (survey->too_long)
    return false;
  if (survey->started && canvas_same (rgba, survey->previous, pixels))
    {
      survey->pending_ms += delay_ms;
      survey->too_long = survey->pending_ms > kMaxDelayMs;
      return !survey->too_long;
    }
  if (survey->started)
    survey_close (survey);
  colours_add (&survey->colours, rgba, pixels);
  canvas_copy (survey->previous, rgba, pixels);
  survey->started = true;
  survey->pending_ms = delay_ms;
  return !survey->too_long;
}

bool
apng_survey_finish (ApngSurvey *survey, ApngPlan *plan)
{
  if (!survey->started || survey->too_long)
    return false;
  survey_close (survey);
  survey->started = false;
  if (survey->too_long)
    return false;
  std::memset (plan, 0, sizeof *plan);
  plan->width = survey->width;
  plan->height = survey->height;
  plan->frames = static_cast<std::uint32_t> (survey->frames);
  format_choose (&survey->colours, true, &plan->format);
  return true;
}

void
apng_survey_free (ApngSurvey *survey)
{
  if (!survey)
    return;
  colours_free (&survey->colours);
  std::free (survey->previous);
  std::free (survey);
}

/* The writer. */

ApngWriter *
apng_writer_new (const ApngPlan *plan, std::uint32_t num_plays, ApngSink sink, void *data)
{
  if (!size_fits (plan->width, plan->height) || !format_valid (&plan->format) || plan->frames < 1
      || plan->frames > kMaxFrames || num_plays > kMaxPlays)
    return nullptr;
  ApngWriter *w = static_cast<ApngWriter *> (std::calloc (1, sizeof (ApngWriter)));
  if (!w)
    return nullptr;
  w->output = Output{ sink, data, true };
  w->plan = *plan;
  const std::size_t bytes = canvas_bytes (plan->width, plan->height);
  w->previous = static_cast<unsigned char *> (std::malloc (bytes));
  w->pending = static_cast<unsigned char *> (std::malloc (bytes));
  if (!encoder_init (&w->encoder, &plan->format, plan->width) || !w->previous || !w->pending)
    {
      apng_writer_free (w);
      return nullptr;
    }
  put_header (&w->output, plan->width, plan->height, &plan->format);
  unsigned char actl[8];
  put32 (actl, plan->frames);
  put32 (actl + 4, num_plays);
  put_chunk (&w->output, "acTL", actl, 8, nullptr, 0);
  put_colours (&w->output, &plan->format);
  if (!w->output.ok)
    {
      apng_writer_free (w);
      return nullptr;
    }
  return w;
}

/* One frame of the file: RECT of the pending canvas, shown for DELAY. */
static bool
writer_frame (ApngWriter *w, Rect rect, Fraction delay)
{
  const Deflater *data = nullptr;
  if (w->frames < w->plan.frames)
    data = encoder_rect (&w->encoder, w->pending, w->plan.width, rect);
  if (!data)
    {
      w->output.ok = false;
      return false;
    }
  unsigned char fctl[26] = { 0 };
  put32 (fctl, w->sequence++);
  put32 (fctl + 4, rect.width);
  put32 (fctl + 8, rect.height);
  put32 (fctl + 12, rect.x);
  put32 (fctl + 16, rect.y);
  put16 (fctl + 20, delay.num);
  put16 (fctl + 22, delay.den);
  put_chunk (&w->output, "fcTL", fctl, sizeof fctl, nullptr, 0);
  if (w->frames == 0)
    put_chunk (&w->output, "IDAT", nullptr, 0, data->out, data->size);
  else
    {
      unsigned char sequence[4];
      put32 (sequence, w->sequence++);
      put_chunk (&w->output, "fdAT", sequence, 4, data->out, data->size);
    }
  w->frames++;
  return w->output.ok;
}

/* Writes the pending canvas, now that its delay is known: what differs
   from the previous frame, then the repeats its delay needs. */
static bool
writer_flush (ApngWriter *w)
{
  const std::uint32_t width = w->plan.width, height = w->plan.height;
  const Rect rect = w->shown ? canvas_difference (w->previous, w->pending, width, height)
                             : Rect{ 0, 0, width, height };
  std::uint64_t rest = w->pending_ms;
  if (!writer_frame (w, rect, delay_take (&rest)))
    return false;
  while (rest)
    if (!writer_frame (w, Rect{ 0, 0, 1, 1 }, delay_take (&rest)))
      return false;
  w->shown = true;
  std::swap (w->previous, w->pending);
  return true;
}

bool
apng_writer_add (ApngWriter *w, const unsigned char *rgba, std::uint32_t delay_ms)
{
  const std::size_t pixels = std::size_t (w->plan.width) * w->plan.height;
  if (!w->output.ok)
    return false;
  if (w->started && canvas_same (rgba, w->pending, pixels))
    {
      w->pending_ms += delay_ms;
      w->output.ok = w->pending_ms <= kMaxDelayMs;
      return w->output.ok;
    }
  if (w->started && !writer_flush (w))
    return false;
  canvas_copy (w->pending, rgba, pixels);
  w->started = true;
  w->pending_ms = delay_ms;
  return true;
}

bool
apng_writer_finish (ApngWriter *w)
{
  if (!w->output.ok || !w->started || !writer_flush (w) || w->frames != w->plan.frames)
    return false;
  w->started = false;
  put_end (&w->output);
  return w->output.ok;
}

void
apng_writer_free (ApngWriter *w)
{
  if (!w)
    return;
  encoder_free (&w->encoder);
  std::free (w->previous);
  std::free (w->pending);
  std::free (w);
}

/* The still. */

bool
apng_write_png (const unsigned char *rgba, std::uint32_t width, std::uint32_t height, ApngSink sink,
                void *data)
{
  if (!size_fits (width, height))
    return false;
  Colours colours;
  colours_init (&colours);
  colours_add (&colours, rgba, std::size_t (width) * height);
  ApngFormat format;
  format_choose (&colours, false, &format);
  colours_free (&colours);
  Encoder encoder;
  const Deflater *compressed = nullptr;
  if (encoder_init (&encoder, &format, width))
    compressed = encoder_rect (&encoder, rgba, width, Rect{ 0, 0, width, height });
  Output out{ sink, data, compressed != nullptr };
  put_header (&out, width, height, &format);
  put_colours (&out, &format);
  if (compressed)
    put_chunk (&out, "IDAT", nullptr, 0, compressed->out, compressed->size);
  put_end (&out);
  encoder_free (&encoder);
  return out.ok;
}
