/*
 * Walks a stream's chunks once to count them, read the header and find what makes it repeat, then
 * can write a copy that plays once. scan_stream feeds each chunk to walk_chunk, which keeps the
 * open LOOPs and the first TERM in a Walk, and choose_shape turns that into a shape and a number
 * of plays. scan_copy goes over the same bytes again, guided by the offsets left in the Scan, so
 * it needs the Scan made from those very bytes.
 */
#include "scan.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

/* A LOOP still open. */
struct OpenLoop
{
  // Offset of the chunk in the stream, which also serves as the LOOP's identity.
  std::size_t at;
  std::uint8_t level;
  std::uint32_t iterations;
  bool shown_before; /* something that shows came before it */
};

/* What the walk follows beyond what Scan keeps. */
struct Walk
{
  OpenLoop loops[16];
  unsigned depth;
  bool shown;     /* something that shows has come */
  bool irregular; /* the LOOPs do not pair, or nest too deep */
  bool term_seen;
  std::uint8_t term_action, term_after;
  std::uint32_t term_max;
  /* The LOOP around all that shows: where it is, its iterations, its
     ENDL, and whether it still is that once the stream has gone on. */
  bool whole;
  // 0 until the first LOOP that may be around everything; chunks start at 8, so 0 is no real
  // offset.
  std::size_t whole_at;
  std::uint32_t whole_iterations;
  bool whole_closed;
  /* The first LOOP that never ends. */
  bool endless;
  bool endless_closed;
  // Something that shows came before it.
  bool endless_intro;
};

} // namespace

/* A LOOP of this many iterations never ends. */
static constexpr std::uint32_t kEndless = 0x7FFFFFFF;

/* Chunks that show nothing and change nothing of what a LOOP around the
   rest repeats. */
static const char *const kInert[] = {
  "TERM", "BACK", "tEXt", "zTXt", "iTXt", "tIME", "pHYs", "pHYg", "gAMA", "cHRM",
  "sRGB", "iCCP", "sBIT", "SAVE", "nEED", "eXPI", "fPRI", "PLTE", "tRNS",
};

static std::uint32_t
be32 (const std::uint8_t *p)
{
  // The casts come before the shifts, since a byte of 0x80 or more shifted by 24 would not fit a
  // signed int.
  return std::uint32_t (p[0]) << 24 | std::uint32_t (p[1]) << 16 | std::uint32_t (p[2]) << 8 | p[3];
}

static bool
is (const std::uint8_t *type, const char *name)
{
  return std::memcmp (type, name, 4) == 0;
}

static bool
inert (const std::uint8_t *type)
{
  return std::any_of (std::begin (kInert), std::end (kInert),
                      [type] (const char *name) { return is (type, name); });
}

static void
count_type (Scan *scan, const std::uint8_t *type)
{
  ++scan->chunks;
  for (std::size_t i = 0; i < scan->types; ++i)
    if (std::memcmp (scan->counts[i].type, type, 4) == 0)
      {
        ++scan->counts[i].count;
        return;
      }
  // With the table full, a new type is counted only in others, while those already listed go on
  // being counted.
  if (scan->types == kScanTypes)
    {
      ++scan->others;
      return;
    }
  ScanCount &c = scan->counts[scan->types++];
  std::memcpy (c.type, type, 4);
  c.type[4] = '\0';
  c.count = 1;
}

static void
read_header (Scan *scan, const std::uint8_t *type, const std::uint8_t *data, std::uint32_t length)
{
  ScanHeader &h = scan->header;
  // Only the first header is read.
  if (h.present)
    return;
  // Seven fields of four bytes make the 28; a shorter MHDR leaves the header absent.
  if (is (type, "MHDR") && length >= 28)
    {
      h = { false,
            true,
            be32 (data),
            be32 (data + 4),
            be32 (data + 8),
            be32 (data + 12),
            be32 (data + 16),
            be32 (data + 20),
            be32 (data + 24) };
    }
  else if (is (type, "JHDR") && scan->jng && length >= 8)
    {
      h = {};
      h.jng = true;
      h.present = true;
      h.width = be32 (data);
      h.height = be32 (data + 4);
    }
}

static void
open_loop (Scan *scan, Walk *w, std::size_t at, const std::uint8_t *data, std::uint32_t length)
{
  // A LOOP needs a level byte and a four-byte count. One too short, or a seventeenth open at once,
  // makes the stream irregular, which choose_shape answers with a single play.
  if (length < 5 || w->depth == std::size (w->loops))
    {
      w->irregular = true;
      return;
    }
  const OpenLoop loop = { at, data[0], be32 (data + 1), w->shown };
  /* One after the LOOP around everything is not around everything. */
  if (w->whole && w->whole_closed)
    w->whole = false;
  // Since whole_at is kept when whole is lost, only the first outermost LOOP can ever qualify.
  if (!w->whole && w->depth == 0 && !w->shown && w->whole_at == 0)
    {
      w->whole = true;
      w->whole_at = at;
      w->whole_iterations = loop.iterations;
    }
  if (!w->endless && loop.iterations == kEndless)
    {
      w->endless = true;
      w->endless_intro = w->shown;
      scan->loop_at = at;
      // The LOOPs around it, outermost first, are kept for the copy, which has to close them
      // itself.
      scan->open_count = w->depth;
      for (unsigned i = 0; i < w->depth; ++i)
        scan->open_loops[i] = w->loops[i].at;
    }
  w->loops[w->depth++] = loop;
}

static void
close_loop (Scan *scan, Walk *w, std::size_t at, const std::uint8_t *data, std::uint32_t length)
{
  // An ENDL must carry the level of the innermost open LOOP.
  if (w->depth == 0 || length < 1 || w->loops[w->depth - 1].level != data[0])
    {
      w->irregular = true;
      return;
    }
  const OpenLoop &loop = w->loops[--w->depth];
  if (w->endless && !w->endless_closed && loop.at == scan->loop_at)
    {
      w->endless_closed = true;
      scan->endl_at = at;
    }
  if (w->whole && loop.at == w->whole_at)
    w->whole_closed = true;
}

static void
read_term (Scan *scan, Walk *w, std::size_t at, const std::uint8_t *data, std::uint32_t length)
{
  // Only the first TERM that holds data counts.
  if (w->term_seen || length < 1)
    return;
  w->term_seen = true;
  scan->term_at = at;
  w->term_action = data[0];
  // Action, action after the repeats, delay and number of repeats take 1 + 1 + 4 + 4 bytes. If
  // shorter, term_max stays 0 and the TERM is not taken as repeating.
  if (data[0] == 3 && length >= 10)
    {
      w->term_after = data[1];
      scan->term_delay = be32 (data + 2);
      w->term_max = be32 (data + 6);
    }
}

static void
walk_chunk (Scan *scan, Walk *w, std::size_t at, const std::uint8_t *type, const std::uint8_t *data,
            std::uint32_t length)
{
  read_header (scan, type, data, length);
  if (is (type, "LOOP"))
    open_loop (scan, w, at, data, length);
  else if (is (type, "ENDL"))
    close_loop (scan, w, at, data, length);
  else if (is (type, "TERM"))
    read_term (scan, w, at, data, length);
  else if (!is (type, "MHDR") && !inert (type))
    {
      // Any type outside kInert counts as showing, unknown ones too. After the ENDL of the LOOP
      // around everything, it means that LOOP was not around everything.
      w->shown = true;
      if (w->whole && w->whole_closed)
        w->whole = false;
    }
}

/* What the ending of a stream played in full says that APNG cannot,
   after a play that repeats. */
static unsigned
ending_notes (const Walk &w)
{
  // With action 3 the ending is the action after the repeats: a TERM starting 3, 2 gives
  // kScanEndShowsFirst.
  const std::uint8_t ends = w.term_action == 3 ? w.term_after : w.term_action;
  if (ends == 1)
    return kScanEndClears;
  return ends == 2 ? kScanEndShowsFirst : 0;
}

static void
choose_shape (Scan *scan, const Walk &w)
{
  scan->shape = ScanShape::kOnce;
  scan->num_plays = 1;
  if (w.irregular)
    {
      scan->notes |= kScanLoopsIrregular;
      return;
    }
  // Without a MEND the stream was not seen whole, and a JNG is a single picture: both play once.
  if (!scan->ended || scan->jng)
    return;
  // Tested first, because a LOOP that never ends keeps the stream from reaching the end where its
  // TERM would act.
  if (w.endless && w.endless_closed)
    {
      scan->shape = ScanShape::kEndlessLoop;
      scan->num_plays = 0;
      scan->notes |= w.endless_intro ? kScanIntroRepeats : 0;
      return;
    }
  if (w.term_action == 3 && w.term_max >= 2)
    {
      scan->shape = ScanShape::kTermRepeats;
      scan->num_plays = w.term_max == kEndless ? 0 : w.term_max;
      // A play that goes on for ever has no ending to note.
      scan->notes |= scan->num_plays ? ending_notes (w) : 0;
      return;
    }
  // Never an endless count here: this LOOP would then be the first endless one and be dealt with
  // above.
  if (w.whole && w.whole_closed && w.whole_iterations >= 2)
    {
      scan->shape = ScanShape::kLoopRepeats;
      scan->num_plays = w.whole_iterations;
      scan->loop_at = w.whole_at;
      scan->notes |= ending_notes (w);
    }
}

void
scan_stream (const std::uint8_t *data, std::size_t size, Scan *scan)
{
  *scan = {};
  scan->jng = size >= 8 && data[0] == 0x8B;
  Walk w = {};
  std::size_t pos = 8;
  // 12 bytes are the least a chunk takes: length, type and CRC. Testing size first keeps size - 12
  // from wrapping.
  while (size >= 12 && pos <= size - 12)
    {
      const std::uint32_t length = be32 (data + pos);
      const std::uint8_t *type = data + pos + 4;
      // Cannot wrap, by the loop's condition. With 100 bytes and a chunk at 60, a length of 28
      // just fits and 29 is cut.
      if (length > size - pos - 12)
        {
          scan->cut_at = pos;
          break;
        }
      count_type (scan, type);
      if (is (type, "MEND"))
        {
          scan->ended = true;
          break;
        }
      walk_chunk (scan, &w, pos, type, data + pos + 8, length);
      pos += 12 + std::size_t (length);
    }
  // Leftover bytes too few for a chunk count as a cut as well; a stream that stops right after a
  // chunk without MEND leaves cut_at 0.
  if (!scan->ended && scan->cut_at == 0 && pos < size)
    scan->cut_at = pos;
  choose_shape (scan, w);
  if (scan->shape != ScanShape::kTermRepeats)
    scan->term_delay = 0;
}

bool
scan_rewrites (const Scan &scan)
{
  return scan.shape != ScanShape::kOnce;
}

namespace {

/* The copy as it is written. */
struct Copy
{
  std::uint8_t *bytes;
  std::size_t used;
};

} // namespace

static void
put_be32 (std::uint8_t *to, std::uint32_t value)
{
  to[0] = std::uint8_t (value >> 24);
  to[1] = std::uint8_t (value >> 16);
  to[2] = std::uint8_t (value >> 8);
  to[3] = std::uint8_t (value);
}

static void
put_chunk (Copy *c, const char *type, const std::uint8_t *data, std::uint32_t length)
{
  std::uint8_t *to = c->bytes + c->used;
  put_be32 (to, length);
  std::memcpy (to + 4, type, 4);
  if (length)
    std::memcpy (to + 8, data, length);
  // The CRC covers type and data, not the length, so it starts 4 bytes in.
  put_be32 (to + 8 + length, std::uint32_t (crc32 (0, to + 4, 4 + length)));
  c->used += 12 + std::size_t (length);
}

/* Repeat once, then clear the display, after DELAY. */
static void
put_term (Copy *c, std::uint32_t delay)
{
  std::uint8_t term[10] = { 3, 1 };
  put_be32 (term + 2, delay);
  put_be32 (term + 6, 1);
  put_chunk (c, "TERM", term, sizeof term);
}

static void
put_loop_once (Copy *c, std::uint8_t level)
{
  // The level is kept so that the LOOP still pairs with its ENDL.
  const std::uint8_t loop[5] = { level, 0, 0, 0, 1 };
  put_chunk (c, "LOOP", loop, sizeof loop);
}

static bool
loops_once (const Scan &scan, std::size_t at)
{
  if (at == scan.loop_at)
    return true;
  // A LOOP of 5 around the endless one never comes round in the stream, but would play the copy 5
  // times once the inner one ends.
  return scan.shape == ScanShape::kEndlessLoop
         && std::find (scan.open_loops, scan.open_loops + scan.open_count, at)
                != scan.open_loops + scan.open_count;
}

/* After the endless LOOP's ENDL: an ENDL for each LOOP still open around
   it, innermost first, and the end. */
static void
close_copy (Copy *c, const std::uint8_t *data, const Scan &scan)
{
  // They were stored outermost first, so counting down closes the innermost first.
  for (unsigned i = scan.open_count; i-- > 0;)
    {
      const std::uint8_t level = data[scan.open_loops[i] + 8];
      put_chunk (c, "ENDL", &level, 1);
    }
  put_chunk (c, "MEND", nullptr, 0);
}

std::uint8_t *
scan_copy (const std::uint8_t *data, std::size_t size, const Scan &scan, std::size_t *copy_size)
{
  /* A TERM of its own, an ENDL for each LOOP left open, and a MEND. */
  const std::size_t room = size + 22 + 13 * std::size (scan.open_loops) + 12;
  Copy c = { static_cast<std::uint8_t *> (std::malloc (room)), 8 };
  if (!c.bytes)
    return nullptr;
  std::memcpy (c.bytes, data, 8);
  // Lengths are taken as they stand: this is for a Scan that scan_rewrites accepts, whose stream
  // reached its MEND with each chunk checked by scan_stream.
  for (std::size_t pos = 8; size >= 12 && pos <= size - 12;)
    {
      const std::uint32_t length = be32 (data + pos);
      const std::uint8_t *type = data + pos + 4;
      /* Its own TERM, wherever the stream had one, goes after the header. */
      if (is (type, "TERM"))
        ;
      else if (is (type, "LOOP") && loops_once (scan, pos))
        put_loop_once (&c, data[pos + 8]);
      else
        {
          // Copied whole, so its CRC still holds.
          std::memcpy (c.bytes + c.used, data + pos, 12 + std::size_t (length));
          c.used += 12 + std::size_t (length);
        }
      if (is (type, "MHDR"))
        put_term (&c, scan.term_delay);
      if (is (type, "MEND"))
        break;
      // The ENDL itself has just been copied; what follows could never be reached in the stream
      // and is left out, its MEND included.
      if (scan.shape == ScanShape::kEndlessLoop && pos == scan.endl_at)
        {
          close_copy (&c, data, scan);
          break;
        }
      pos += 12 + std::size_t (length);
    }
  *copy_size = c.used;
  return c.bytes;
}
