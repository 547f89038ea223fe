#include "player.h"

#include <sys/time.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

/* What a frame changed and what it left behind: two frames alike in all of
   it are the same step of the animation. */
struct FrameMark
{
  unsigned long changes; /* CRC-32 of the refreshed boxes and their pixels */
  mng_uint32 delay;
  std::size_t blocks, bytes; /* the library's memory */

  bool operator== (const FrameMark &o) const
  {
    return changes == o.changes && delay == o.delay && blocks == o.blocks && bytes == o.bytes;
  }
};

struct Player
{
  const PlayerOptions *options;
  /* Frames after which the display has been once through the whole stream,
     and so may only come round again; none where a LOOP can repeat part of
     it any number of times first. */
  unsigned one_pass;
  bool repeats;
  const std::uint8_t *input;
  std::size_t size, eaten;
  unsigned char *canvas;
  std::size_t canvas_size;
  mng_uint32 width, height;
  std::uint64_t clock_ms; /* the animation's own time */
  mng_uint32 delay;       /* of the last timer request */
  unsigned long changes;
};

/* One play at a time: the library's allocation callbacks carry no user
   data, so the memory they count is the process's. */
const PlayerOptions *memory_options;
std::size_t memory_blocks, memory_bytes;

/* For each length of repeat, how many frames in a row have matched the
   frame that many before; and the frames seen. */
FrameMark marks[kPlayerMaxFrames];
unsigned matched[kPlayerMaxFrames];

volatile PlayPhase current_phase = PlayPhase::kSetUp;

Player *
player_of (mng_handle h)
{
  return static_cast<Player *> (mng_get_userdata (h));
}

} // namespace

extern "C" {

static mng_ptr
mng_alloc_callback (mng_size_t size)
{
  mng_ptr block = memory_options->alloc (size);
  if (block)
    {
      ++memory_blocks;
      memory_bytes += size;
    }
  return block;
}

static void
mng_free_callback (mng_ptr block, mng_size_t size)
{
  if (block)
    {
      --memory_blocks;
      memory_bytes -= size;
    }
  memory_options->release (block, size);
}

static mng_bool
mng_stream_callback (mng_handle)
{
  return MNG_TRUE;
}

static mng_bool
mng_read_data_callback (mng_handle h, mng_ptr buffer, mng_uint32 bytes_requested,
                        mng_uint32p bytes_read)
{
  Player *p = player_of (h);
  const std::size_t available = p->size - p->eaten;
  if (available == 0)
    return MNG_FALSE;
  const std::size_t n = std::min<std::size_t> (bytes_requested, available);
  std::memcpy (buffer, p->input + p->eaten, n);
  p->eaten += n;
  *bytes_read = mng_uint32 (n);
  return MNG_TRUE;
}

static mng_bool
mng_process_header_callback (mng_handle h, mng_uint32 width, mng_uint32 height)
{
  Player *p = player_of (h);
  /* As the view does: no frame beyond the library's largest canvas. */
  if (width > mng_get_maxcanvaswidth (h) || height > mng_get_maxcanvasheight (h))
    return MNG_FALSE;
  if (p->canvas)
    p->options->release (p->canvas, p->canvas_size);
  p->width = width;
  p->height = height;
  p->canvas_size = std::size_t (width) * height * 3;
  p->canvas = static_cast<unsigned char *> (p->options->alloc (p->canvas_size));
  return p->canvas || p->canvas_size == 0 ? MNG_TRUE : MNG_FALSE;
}

static mng_ptr
mng_get_canvas_line_callback (mng_handle h, mng_uint32 line)
{
  Player *p = player_of (h);
  return p->canvas + std::size_t (line) * p->width * 3;
}

static mng_bool
mng_refresh_callback (mng_handle h, mng_uint32 x, mng_uint32 y, mng_uint32 width,
                      mng_uint32 height)
{
  Player *p = player_of (h);
  const mng_uint32 box[4] = { x, y, width, height };
  p->changes = crc32 (p->changes, reinterpret_cast<const Bytef *> (box), sizeof box);
  if (x > p->width || y > p->height || width > p->width - x || height > p->height - y)
    return MNG_TRUE;
  for (mng_uint32 row = y; row < y + height; ++row)
    p->changes = crc32 (p->changes, p->canvas + (std::size_t (row) * p->width + x) * 3,
                        uInt (width) * 3);
  return MNG_TRUE;
}

static mng_uint32
mng_get_tickcount_callback (mng_handle h)
{
  return mng_uint32 (player_of (h)->clock_ms);
}

static mng_bool
mng_set_timer_callback (mng_handle h, mng_uint32 delay)
{
  player_of (h)->delay = delay;
  return MNG_TRUE;
}
}

namespace {

bool
set_up (mng_handle h, const PlayerOptions &o)
{
  return mng_setcb_openstream (h, mng_stream_callback) == MNG_NOERROR
         && mng_setcb_closestream (h, mng_stream_callback) == MNG_NOERROR
         && mng_setcb_readdata (h, mng_read_data_callback) == MNG_NOERROR
         && mng_setcb_processheader (h, mng_process_header_callback) == MNG_NOERROR
         && mng_setcb_settimer (h, mng_set_timer_callback) == MNG_NOERROR
         && mng_setcb_gettickcount (h, mng_get_tickcount_callback) == MNG_NOERROR
         && mng_setcb_getcanvasline (h, mng_get_canvas_line_callback) == MNG_NOERROR
         && mng_setcb_refresh (h, mng_refresh_callback) == MNG_NOERROR
         && mng_set_canvasstyle (h, MNG_CANVAS_RGB8) == MNG_NOERROR
         && mng_set_bgcolor (h, o.background[0], o.background[1], o.background[2])
                == MNG_NOERROR;
}

/* The canvas starts as the background, as the view's does once the stream
   is read. */
void
fill_background (Player *p)
{
  const unsigned char pixel[3] = { static_cast<unsigned char> (p->options->background[0] >> 8),
                                   static_cast<unsigned char> (p->options->background[1] >> 8),
                                   static_cast<unsigned char> (p->options->background[2] >> 8) };
  const std::size_t row = std::size_t (p->width) * 3;
  if (!p->canvas)
    return;
  for (std::size_t x = 0; x < row; x += 3)
    std::memcpy (p->canvas + x, pixel, 3);
  for (mng_uint32 y = 1; y < p->height; ++y)
    std::memcpy (p->canvas + y * row, p->canvas, row);
}

/* From now on, SIGPROF after SECONDS of processor time. */
void
set_alarm (const PlayerOptions &o, double seconds)
{
  if (!o.alarm)
    return;
  itimerval alarm = {};
  alarm.it_value.tv_sec = long (seconds);
  alarm.it_value.tv_usec = long ((seconds - double (alarm.it_value.tv_sec)) * 1e6);
  setitimer (ITIMER_PROF, &alarm, NULL);
}

/* One library call, counted against a budget that began at START; false
   when it failed or the budget ran out. */
template <typename Call>
bool
budgeted_call (PlayPhase phase, double start, Call call, PlayResult *result,
               const PlayerOptions &o)
{
  current_phase = phase;
  set_alarm (o, o.call_seconds - (player_cpu_seconds () - start));
  result->status = call ();
  set_alarm (o, 0);
  const double spent = player_cpu_seconds () - start;
  result->slowest_call = std::max (result->slowest_call, spent);
  result->phase = phase;
  if (spent > o.call_seconds)
    {
      result->end = PlayEnd::kSlowCall;
      return false;
    }
  if (result->status != MNG_NOERROR && result->status != MNG_NEEDTIMERWAIT)
    {
      result->end = PlayEnd::kLibraryError;
      return false;
    }
  return true;
}

/* Whether the frames can be seen to come round: without LOOP chunks, every
   frame of a pass through the stream comes from a critical chunk of its own
   (an image counts once, not its data chunks or its end), so that after as
   many frames as it has such chunks the display has been through all of
   them and what follows can only be the stream again, or its end. */
void
count_pass (Player *p)
{
  static const char *const parts[] = { "IDAT", "JDAT", "JDAA", "JSEP", "IEND" };
  p->repeats = true;
  std::size_t units = 0;
  for (std::size_t pos = 8; pos + 12 <= p->size;)
    {
      const std::uint8_t *at = p->input + pos;
      const char *type = reinterpret_cast<const char *> (at + 4);
      const std::size_t length = std::size_t (at[0]) << 24 | std::size_t (at[1]) << 16
                                 | std::size_t (at[2]) << 8 | at[3];
      if (std::memcmp (type, "LOOP", 4) == 0)
        p->repeats = false;
      const bool critical = (type[0] & 0x20) == 0;
      if (critical
          && std::none_of (std::begin (parts), std::end (parts),
                           [type] (const char *part) { return std::memcmp (type, part, 4) == 0; }))
        ++units;
      if (length > p->size - pos - 12)
        break;
      pos += 12 + length;
    }
  p->one_pass = unsigned (std::min<std::size_t> (units, kPlayerMaxFrames));
}

/* Notes frame N; the length of the repeat that its last frames make twice
   over, or 0. */
unsigned
repeat_length (unsigned n, const FrameMark &mark)
{
  marks[n] = mark;
  for (unsigned length = 1; length <= n; ++length)
    {
      matched[length] = marks[n - length] == mark ? matched[length] + 1 : 0;
      if (matched[length] >= length)
        return length;
    }
  return 0;
}

void
play (mng_handle h, Player *p, PlayResult *result)
{
  const PlayerOptions &o = *p->options;
  const unsigned max_frames = std::min (o.max_frames, kPlayerMaxFrames);
  const double start = player_cpu_seconds ();
  if (!budgeted_call (PlayPhase::kRead, start, [h] { return mng_read (h); }, result, o))
    return;
  fill_background (p);
  if (!budgeted_call (PlayPhase::kDisplay, start, [h] { return mng_display (h); }, result, o))
    return;
  while (result->status == MNG_NEEDTIMERWAIT)
    {
      const FrameMark mark = { p->changes, p->delay, memory_blocks, memory_bytes };
      p->changes = 0;
      if (p->repeats && result->frames >= p->one_pass)
        result->period = repeat_length (result->frames - p->one_pass, mark);
      ++result->frames;
      if (o.on_frame)
        o.on_frame (o.user, p->canvas, p->canvas_size);
      p->clock_ms += p->delay;
      result->animation_ms = p->clock_ms;
      if (result->period)
        result->end = PlayEnd::kPeriod;
      else if (result->frames >= max_frames)
        result->end = PlayEnd::kFrameHorizon;
      else if (p->clock_ms >= o.max_animation_ms)
        result->end = PlayEnd::kTimeHorizon;
      else if (player_cpu_seconds () >= o.work_seconds)
        result->end = PlayEnd::kWorkHorizon;
      else if (budgeted_call (PlayPhase::kDisplay, player_cpu_seconds (),
                              [h] { return mng_display_resume (h); }, result, o))
        continue;
      return;
    }
  result->end = PlayEnd::kDisplayEnded;
}

} // namespace

PlayResult
player_play (const std::uint8_t *data, std::size_t size, const PlayerOptions &options)
{
  PlayResult result = {};
  Player p = {};
  p.options = &options;
  p.input = data;
  p.size = size;
  count_pass (&p);
  memory_options = &options;
  memory_blocks = memory_bytes = 0;
  std::fill (std::begin (matched), std::end (matched), 0u);

  current_phase = PlayPhase::kSetUp;
  mng_handle h = mng_initialize (&p, mng_alloc_callback, mng_free_callback, MNG_NULL);
  if (!h || !set_up (h, options))
    {
      result.end = PlayEnd::kLibraryError;
      result.status = h ? MNG_APPMISCERROR : MNG_OUTOFMEMORY;
    }
  else
    play (h, &p, &result);

  current_phase = PlayPhase::kCleanup;
  mng_cleanup (&h);
  if (p.canvas)
    options.release (p.canvas, p.canvas_size);
  return result;
}

PlayPhase
player_phase ()
{
  return current_phase;
}

const char *
player_phase_name (PlayPhase phase)
{
  switch (phase)
    {
    case PlayPhase::kSetUp:
      return "set-up";
    case PlayPhase::kRead:
      return "read";
    case PlayPhase::kDisplay:
      return "display";
    case PlayPhase::kCleanup:
      return "cleanup";
    }
  return "unknown";
}

double
player_cpu_seconds ()
{
  timespec t = {};
  clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &t);
  return double (t.tv_sec) + double (t.tv_nsec) * 1e-9;
}
