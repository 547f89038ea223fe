/*
 * Keeps a play as a run of changed rectangles instead of whole canvases. For each frame play_room
 * checks the limits and lends the incoming buffer, the caller fills it, and play_take shrinks the
 * box to what differs from the canvas, stores those bytes and brings the canvas up to date.
 * play_replay later rebuilds the frames by laying the stored rectangles over a blank canvas of its
 * own, in order. Each change is measured against what the take before it left, so room, fill and
 * take must follow one another frame by frame.
 */
#include "play.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

/* A step as it is held: its delay and what it changed, whose bytes are
   in a block of the store. */
struct Step
{
  std::uint32_t delay_ms;
  ProbeBox change; /* empty where it changed nothing */
  // Points into a block of the store, so it is not freed by itself; null where the change is
  // empty.
  unsigned char *bytes;
};

/* Where the changes' bytes are held: blocks of memory of their own, each
   change whole in one. */
struct Block
{
  unsigned char *bytes;
  std::size_t size, used;
};

} // namespace

struct Play
{
  std::uint32_t width, height;
  unsigned char *canvas;   /* as the last step left it */
  // Its rows are packed at the width of the frame's box, not at the canvas's.
  unsigned char *incoming; /* what the probe hands back, before it is taken */
  Step *steps;
  std::uint32_t count, capacity;
  Block *blocks;
  std::size_t block_count, block_capacity;
  // Bytes of the changes stored so far, which play_room holds against kPlayMaxHeld; unused block
  // space is not in it.
  std::uint64_t held;
  // Null until play_room meets a limit, then a literal naming it. Nothing resets it, so later
  // frames are refused too.
  const char *full;
};

static constexpr std::size_t kPixel = kProbeCanvasPixelBytes;
// The least a block holds; a larger change gets a block of its own size.
static constexpr std::size_t kBlockBytes = std::size_t (32) << 20;

static std::size_t
canvas_size (std::uint32_t width, std::uint32_t height)
{
  // Widened before multiplying: in 32 bits, 65536 by 65536 would wrap to 0.
  return std::size_t (width) * height * kPixel;
}

Play *
play_new (void)
{
  // All zeros is a valid empty play: no canvas, no steps, no limit reached.
  return static_cast<Play *> (std::calloc (1, sizeof (Play)));
}

void
play_free (Play *p)
{
  if (!p)
    return;
  std::free (p->canvas);
  std::free (p->incoming);
  std::free (p->steps);
  // Blocks come from mmap, so they go back by munmap, each with the size it was mapped with.
  for (std::size_t i = 0; i < p->block_count; ++i)
    munmap (p->blocks[i].bytes, p->blocks[i].size);
  std::free (p->blocks);
  std::free (p);
}

const char *
play_full (const Play *p)
{
  return p->full;
}

/* The canvas and the room for what comes, made with the first frame. */
static bool
set_canvas (Play *p, std::uint32_t width, std::uint32_t height)
{
  const std::size_t size = canvas_size (width, height);
  p->width = width;
  p->height = height;
  // Starts transparent, like the canvas of play_replay. Asking for at least one byte makes null
  // mean a failure even for an empty canvas; if just one of the two is had, play_free releases it.
  p->canvas = static_cast<unsigned char *> (std::calloc (1, std::max<std::size_t> (size, 1)));
  p->incoming = static_cast<unsigned char *> (std::malloc (std::max<std::size_t> (size, 1)));
  return p->canvas && p->incoming;
}

unsigned char *
play_room (Play *p, const ProbeLine &line)
{
  // Both limits are tested before the frame comes. The frame counts with all its bytes,
  // line.offset, since how far it will shrink is not known yet.
  if (p->count == kPlayMaxSteps)
    p->full = "frames";
  else if (p->held + line.offset > kPlayMaxHeld)
    p->full = "bytes";
  if (p->full)
    return nullptr;
  // The first frame fixes the canvas size; later lines do not change it.
  if (!p->canvas && !set_canvas (p, line.width, line.height))
    return nullptr;
  return p->incoming;
}

/* Room for SIZE bytes in the store. */
static unsigned char *
store (Play *p, std::size_t size)
{
  Block *last = p->block_count ? &p->blocks[p->block_count - 1] : nullptr;
  // A change is not split, so a tail too small for it stays unused: with 30 MiB used of 32, a
  // change of 3 MiB opens a new block. Blocks never move, so the pointers held by earlier steps
  // stay valid.
  if (!last || last->size - last->used < size)
    {
      if (p->block_count == p->block_capacity)
        {
          const std::size_t capacity = std::max<std::size_t> (16, p->block_capacity * 2);
          void *more = std::realloc (p->blocks, capacity * sizeof (Block));
          if (!more)
            return nullptr;
          p->blocks = static_cast<Block *> (more);
          p->block_capacity = capacity;
        }
      const std::size_t block = std::max (kBlockBytes, size);
      void *bytes
          = mmap (nullptr, block, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (bytes == MAP_FAILED)
        return nullptr;
      // Counted only once mapped, so that play_free finds no block without memory.
      last = &p->blocks[p->block_count++];
      *last = { static_cast<unsigned char *> (bytes), block, 0 };
    }
  unsigned char *room = last->bytes + last->used;
  last->used += size;
  return room;
}

/* Transparent pixels of the LENGTH bytes at ROW made 0. */
static void
clear_transparent (unsigned char *row, std::size_t length)
{
  for (std::size_t i = 0; i < length; i += kPixel)
    if (row[i + 3] == 0)
      std::memset (row + i, 0, kPixel);
}

static bool
pixel_same (const unsigned char *a, const unsigned char *b)
{
  return std::memcmp (a, b, kPixel) == 0;
}

/* The smallest rectangle within BOX where the incoming rows differ from
   the canvas; empty where they do not. */
static ProbeBox
tighten (const Play *p, ProbeBox box)
{
  const std::size_t stride = std::size_t (p->width) * kPixel,
                    row = std::size_t (box.width) * kPixel;
  // The two sides are laid out differently: canvas rows are a whole canvas width apart and start
  // at the box's corner, incoming rows follow each other directly.
  auto canvas_row = [p, box, stride] (std::uint32_t y) {
    return p->canvas + std::size_t (box.y + y) * stride + std::size_t (box.x) * kPixel;
  };
  auto incoming_row = [p, row] (std::uint32_t y) { return p->incoming + std::size_t (y) * row; };
  std::uint32_t top = 0, bottom = box.height;
  while (top < bottom && std::memcmp (canvas_row (top), incoming_row (top), row) == 0)
    ++top;
  if (top == bottom)
    return {};
  // Needs no lower bound: row top is known to differ, so this stops at top + 1 at the latest.
  while (std::memcmp (canvas_row (bottom - 1), incoming_row (bottom - 1), row) == 0)
    --bottom;
  // Each row can only widen the span. In a box 10 wide, a row differing in columns 4 to 6 gives
  // left 4 and right 7; a next row differing in column 2 alone moves left to 2 and keeps right,
  // for a width of 5.
  std::uint32_t left = box.width, right = 0;
  for (std::uint32_t y = top; y < bottom; ++y)
    {
      const unsigned char *a = canvas_row (y), *b = incoming_row (y);
      std::uint32_t x = 0;
      while (x < left && pixel_same (a + x * kPixel, b + x * kPixel))
        ++x;
      left = x;
      x = box.width;
      while (x > right && pixel_same (a + (x - 1) * kPixel, b + (x - 1) * kPixel))
        --x;
      right = x;
    }
  return { box.x + left, box.y + top, right - left, bottom - top };
}

/* Copies CHANGE of the canvas-wide rows at FROM (a BOX of them) to TO,
   rows of CHANGE's width; and into the canvas where INTO. */
static void
copy_change (Play *p, const unsigned char *from, ProbeBox box, ProbeBox change, unsigned char *to)
{
  const std::size_t stride = std::size_t (p->width) * kPixel;
  const std::size_t in_row = std::size_t (box.width) * kPixel,
                    out_row = std::size_t (change.width) * kPixel;
  // A change that tighten found empty has no rows, so TO, null in that case, is not touched.
  for (std::uint32_t y = 0; y < change.height; ++y)
    {
      const unsigned char *row = from + std::size_t (change.y - box.y + y) * in_row
                                 + std::size_t (change.x - box.x) * kPixel;
      std::memcpy (to + y * out_row, row, out_row);
      // Without this the next frame would be compared with an outdated canvas.
      std::memcpy (p->canvas + std::size_t (change.y + y) * stride
                       + std::size_t (change.x) * kPixel,
                   row, out_row);
    }
}

static bool
add_step (Play *p, const Step &step)
{
  if (p->count == p->capacity)
    {
      const std::uint32_t capacity = std::max<std::uint32_t> (64, p->capacity * 2);
      void *more = std::realloc (p->steps, std::size_t (capacity) * sizeof (Step));
      if (!more)
        return false;
      // Taken over only on success; after a failed realloc the old array is still the play's.
      p->steps = static_cast<Step *> (more);
      p->capacity = capacity;
    }
  p->steps[p->count++] = step;
  return true;
}

bool
play_take (Play *p, const ProbeLine &line)
{
  const ProbeBox box = line.change;
  clear_transparent (p->incoming, std::size_t (line.offset));
  /* The first is the whole canvas, whatever it holds. */
  const ProbeBox change = p->count == 0 ? box : tighten (p, box);
  const std::size_t size = std::size_t (change.width) * change.height * kPixel;
  // An empty change needs no bytes, but still becomes a step below, so that its delay is not lost.
  unsigned char *bytes = size ? store (p, size) : nullptr;
  if (size && !bytes)
    return false;
  // Must follow tighten, as it overwrites the canvas that tighten compares with.
  copy_change (p, p->incoming, box, change, bytes);
  p->held += size;
  return add_step (p, { line.delay_ms, change, bytes });
}

void
play_drop (Play *p, std::uint32_t count)
{
  // Only the count goes down, and no further than 0. The canvas and the stored bytes keep what the
  // dropped steps brought, so this belongs after the last play_take.
  p->count -= std::min (count, p->count);
}

std::uint32_t
play_steps (const Play *p)
{
  return p->count;
}

static bool
changes (const Play *p, std::uint32_t i)
{
  // The first step counts even if its canvas is empty, so a play with steps has at least one
  // frame.
  return i == 0 || (p->steps[i].change.width > 0 && p->steps[i].change.height > 0);
}

std::uint32_t
play_frames (const Play *p)
{
  std::uint32_t frames = 0;
  for (std::uint32_t i = 0; i < p->count; ++i)
    frames += changes (p, i) ? 1 : 0;
  return frames;
}

std::uint64_t
play_duration_ms (const Play *p)
{
  // 64 bits, since many 32-bit delays could overflow their own type.
  std::uint64_t ms = 0;
  for (std::uint32_t i = 0; i < p->count; ++i)
    ms += p->steps[i].delay_ms;
  return ms;
}

std::uint32_t
play_width (const Play *p)
{
  return p->width;
}

std::uint32_t
play_height (const Play *p)
{
  return p->height;
}

/* Puts the bytes of step STEP into CANVAS. */
static void
apply (const Play *p, const Step &step, unsigned char *canvas)
{
  const std::size_t stride = std::size_t (p->width) * kPixel;
  const std::size_t row = std::size_t (step.change.width) * kPixel;
  for (std::uint32_t y = 0; y < step.change.height; ++y)
    std::memcpy (canvas + std::size_t (step.change.y + y) * stride
                     + std::size_t (step.change.x) * kPixel,
                 step.bytes + y * row, row);
}

bool
play_replay (Play *p, bool (*each) (void *user, const PlayFrame &frame), void *user)
{
  // A play without steps succeeds without calling EACH.
  if (p->count == 0)
    return true;
  unsigned char *canvas = static_cast<unsigned char *> (
      std::calloc (1, std::max<std::size_t> (canvas_size (p->width, p->height), 1)));
  if (!canvas)
    return false;
  // The same canvas serves all frames and is freed at the end, so EACH must copy what it wants to
  // keep.
  PlayFrame frame = { canvas, p->width, p->height, 0, 0, {} };
  bool ok = true;
  for (std::uint32_t i = 0; i < p->count && ok; ++i)
    {
      const Step &step = p->steps[i];
      // A frame's delay is complete only when the next change arrives, so it is handed out then.
      // Steps of 40 ms, 60 ms changing nothing, and 30 ms with a change give frame 0 with 100 ms
      // and frame 1 with 30 ms.
      if (i > 0 && changes (p, i))
        {
          ok = each (user, frame);
          ++frame.index;
          frame.delay_ms = 0;
        }
      if (changes (p, i))
        {
          apply (p, step, canvas);
          frame.change = step.change;
        }
      frame.delay_ms += step.delay_ms;
    }
  // The last frame has no later change to push it out.
  ok = ok && each (user, frame);
  std::free (canvas);
  return ok;
}
