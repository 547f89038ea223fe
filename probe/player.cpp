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

  bool
  operator== (const FrameMark &o) const
  {
    return changes == o.changes && delay == o.delay && blocks == o.blocks && bytes == o.bytes;
  }
};

/* Frames watched for a repeat; past them the play goes on unwatched. */
constexpr unsigned kWatchedFrames = 4096;

struct Player
{
  const PlayerOptions *options;
  /* Frames after which the display has been once through the whole stream,
     and so may only come round again; repeats is false where it cannot be
     seen to: a LOOP may repeat part of it any number of times first, and
     only a TERM that repeats it for ever keeps it coming round. */
  unsigned one_pass;
  bool repeats;
  const std::uint8_t *input;
  std::size_t size, eaten;
  double last_read; /* processor time of the last read request */
  bool slow_read;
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
FrameMark marks[kWatchedFrames];
unsigned matched[kWatchedFrames];

volatile PlayPhase current_phase = PlayPhase::kSetUp;

Player *
player_of (mng_handle h)
{
  return static_cast<Player *> (mng_get_userdata (h));
}

/* From now on, SIGPROF after SECONDS of processor time; none for 0. */
void
set_alarm (const PlayerOptions &o, double seconds)
{
  if (!o.alarm)
    return;
  itimerval alarm = {};
  alarm.it_value.tv_sec = long (seconds);
  alarm.it_value.tv_usec = long ((seconds - double (alarm.it_value.tv_sec)) * 1e6);
  if (seconds > 0 && alarm.it_value.tv_sec == 0 && alarm.it_value.tv_usec == 0)
    alarm.it_value.tv_usec = 1;
  setitimer (ITIMER_PROF, &alarm, NULL);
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

/* Each request for bytes says that everything before them has been read:
   the library asks for the next chunk only once it is done with the last. */
static mng_bool
mng_read_data_callback (mng_handle h, mng_ptr buffer, mng_uint32 bytes_requested,
                        mng_uint32p bytes_read)
{
  Player *p = player_of (h);
  const PlayerOptions &o = *p->options;
  const double now = player_cpu_seconds ();
  if (o.read_budget > 0 && now - p->last_read > o.read_budget)
    {
      p->slow_read = true;
      return MNG_FALSE;
    }
  p->last_read = now;
  set_alarm (o, o.read_budget);
  if (o.on_read && p->eaten > 0)
    o.on_read (o.user, p->eaten);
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
mng_refresh_callback (mng_handle h, mng_uint32 x, mng_uint32 y, mng_uint32 width, mng_uint32 height)
{
  Player *p = player_of (h);
  if (!p->repeats)
    return MNG_TRUE;
  const mng_uint32 box[4] = { x, y, width, height };
  p->changes = crc32 (p->changes, reinterpret_cast<const Bytef *> (box), sizeof box);
  if (x > p->width || y > p->height || width > p->width - x || height > p->height - y)
    return MNG_TRUE;
  for (mng_uint32 row = y; row < y + height; ++row)
    p->changes
        = crc32 (p->changes, p->canvas + (std::size_t (row) * p->width + x) * 3, uInt (width) * 3);
  return MNG_TRUE;
}

static mng_uint32
mng_get_tickcount_callback (mng_handle h)
{
  Player *p = player_of (h);
  const mng_uint32 now = mng_uint32 (p->clock_ms);
  p->clock_ms += p->options->late_ms;
  return now;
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
         && mng_set_bgcolor (h, o.background[0], o.background[1], o.background[2]) == MNG_NOERROR;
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

/* One library call within BUDGET seconds of processor time; false when it
   failed or went over. */
template <typename Call>
bool
budgeted_call (PlayPhase phase, double budget, Call call, PlayResult *result,
               const PlayerOptions &o)
{
  current_phase = phase;
  const double start = player_cpu_seconds ();
  set_alarm (o, budget);
  result->status = call ();
  set_alarm (o, 0);
  result->phase = phase;
  if (budget > 0 && player_cpu_seconds () - start > budget)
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

std::uint32_t
be32 (const std::uint8_t *p)
{
  return std::uint32_t (p[0]) << 24 | std::uint32_t (p[1]) << 16 | std::uint32_t (p[2]) << 8 | p[3];
}

/* Whether the frames can be seen to come round: without LOOP chunks, every
   frame of a pass through the stream comes from a critical chunk of its own
   (an image counts once, not its data chunks or its end), so that after as
   many frames as it has such chunks the display has been through all of
   them and what follows is the stream again, for as long as a TERM repeats
   it without end. */
void
count_pass (Player *p)
{
  static const char *const parts[] = { "IDAT", "JDAT", "JDAA", "JSEP", "IEND" };
  bool loops = false, endless = false;
  std::size_t units = 0;
  for (std::size_t pos = 8; pos + 12 <= p->size;)
    {
      const std::uint8_t *at = p->input + pos;
      const char *type = reinterpret_cast<const char *> (at + 4);
      const std::size_t length = be32 (at);
      if (std::memcmp (type, "LOOP", 4) == 0)
        loops = true;
      if (std::memcmp (type, "TERM", 4) == 0 && length >= 10 && length <= p->size - pos - 12)
        endless = at[8] == 3 && be32 (at + 14) == 0x7FFFFFFF;
      const bool critical = (type[0] & 0x20) == 0;
      if (critical
          && std::none_of (std::begin (parts), std::end (parts),
                           [type] (const char *part) { return std::memcmp (type, part, 4) == 0; }))
        ++units;
      if (length > p->size - pos - 12)
        break;
      pos += 12 + length;
    }
  p->repeats = endless && !loops;
  p->one_pass = unsigned (std::min<std::size_t> (units, kWatchedFrames));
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

/* Tells the caller of the display call just made. */
void
report_step (mng_handle h, Player *p, const PlayResult &result)
{
  const PlayerOptions &o = *p->options;
  if (!o.on_step)
    return;
  const PlayStep step = { result.steps,
                          result.status,
                          mng_get_currentframe (h),
                          mng_get_currentlayer (h),
                          mng_get_currentplaytime (h),
                          p->canvas,
                          p->canvas_size };
  o.on_step (o.user, step);
}

/* Whether the frame just shown, the one whose timer is pending, repeats
   what came before for ever. */
bool
comes_round (Player *p, unsigned frame)
{
  const FrameMark mark = { p->changes, p->delay, memory_blocks, memory_bytes };
  p->changes = 0;
  return p->repeats && frame >= p->one_pass && frame - p->one_pass < kWatchedFrames
         && repeat_length (frame - p->one_pass, mark) != 0;
}

void
play (mng_handle h, Player *p, PlayResult *result)
{
  const PlayerOptions &o = *p->options;
  p->last_read = player_cpu_seconds ();
  const bool read = budgeted_call (
      PlayPhase::kRead, 0, [h] { return mng_read (h); }, result, o);
  result->read = p->eaten;
  if (p->slow_read)
    result->end = PlayEnd::kSlowCall;
  if (result->end == PlayEnd::kSlowCall)
    return;
  if (o.on_read_end)
    o.on_read_end (o.user, p->eaten, result->status);
  if (!read)
    return;
  fill_background (p);
  bool ok = budgeted_call (
      PlayPhase::kDisplay, o.step_budget, [h] { return mng_display (h); }, result, o);
  for (unsigned frames = 0;; ++frames)
    {
      if (result->end == PlayEnd::kSlowCall)
        return;
      report_step (h, p, *result);
      ++result->steps;
      if (!ok)
        return;
      if (result->status == MNG_NOERROR)
        break;
      p->clock_ms += p->delay + o.late_ms;
      result->animation_ms += p->delay;
      if (comes_round (p, frames))
        {
          result->end = PlayEnd::kPeriod;
          return;
        }
      if (o.max_steps && result->steps >= o.max_steps)
        {
          result->end = PlayEnd::kSteps;
          return;
        }
      ok = budgeted_call (
          PlayPhase::kDisplay, o.step_budget, [h] { return mng_display_resume (h); }, result, o);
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
