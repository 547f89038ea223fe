#include "player.h"

#include "canvas.h"
#include "pieces.h"

#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <cstring>

static_assert (kProbeStatusEnded == MNG_NOERROR && kProbeStatusTimer == MNG_NEEDTIMERWAIT,
               "the contract numbers the display's statuses as the library does");

namespace {

struct Player
{
  const PlayerOptions *options;
  const std::uint8_t *input;
  std::size_t size;
  std::size_t limit; /* the library may have the bytes before this */
  std::size_t eaten;
  unsigned char *canvas;
  std::size_t canvas_size;
  std::size_t pixel; /* bytes */
  mng_uint32 width, height;
  std::uint64_t clock_ms; /* the animation's own time */
  mng_uint32 delay;       /* of the last timer request */
  bool timed;             /* the library asked for a timer in this call */
};

} // namespace

/* One play at a time: the library's allocation callbacks carry no user
   data. */
static const PlayerOptions *memory_options;

// Volatile because a signal handler reads it, through player_phase, while a library call is
// running.
static volatile ProbePhase current_phase = ProbePhase::kSetUp;

static Player *
player_of (mng_handle h)
{
  return static_cast<Player *> (mng_get_userdata (h));
}

/* From now on, SIGPROF after SECONDS of processor time; none for 0. */
static void
set_alarm (const PlayerOptions &o, double seconds)
{
  if (!o.alarm)
    return;
  // The interval stays zero, so the alarm goes off once. 2.5 seconds become 2 and 500000
  // microseconds.
  itimerval alarm = {};
  alarm.it_value.tv_sec = long (seconds);
  alarm.it_value.tv_usec = long ((seconds - double (alarm.it_value.tv_sec)) * 1e6);
  // A budget under a microsecond would round to an all-zero timer, which setitimer takes as an
  // order to disarm.
  if (seconds > 0 && alarm.it_value.tv_sec == 0 && alarm.it_value.tv_usec == 0)
    alarm.it_value.tv_usec = 1;
  setitimer (ITIMER_PROF, &alarm, NULL);
}

extern "C" {

static mng_ptr
mng_alloc_callback (mng_size_t size)
{
  return memory_options->alloc (size);
}

static void
mng_free_callback (mng_ptr block, mng_size_t size)
{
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
  if (!pieces_read (p->input, p->limit, p->eaten, buffer, bytes_requested, bytes_read))
    return MNG_FALSE;
  p->eaten += *bytes_read;
  return MNG_TRUE;
}

static mng_bool
mng_process_header_callback (mng_handle h, mng_uint32 width, mng_uint32 height)
{
  Player *p = player_of (h);
  if (!canvas_fits (h, width, height))
    return MNG_FALSE;
  if (p->canvas)
    p->options->release (p->canvas, p->canvas_size);
  p->width = width;
  p->height = height;
  p->canvas_size = std::size_t (width) * height * p->pixel;
  p->canvas = static_cast<unsigned char *> (p->options->alloc (p->canvas_size));
  return p->canvas || p->canvas_size == 0 ? MNG_TRUE : MNG_FALSE;
}

static mng_ptr
mng_get_canvas_line_callback (mng_handle h, mng_uint32 line)
{
  Player *p = player_of (h);
  return p->canvas + std::size_t (line) * p->width * p->pixel;
}

static mng_bool
mng_refresh_callback (mng_handle, mng_uint32, mng_uint32, mng_uint32, mng_uint32)
{
  return MNG_TRUE;
}

static mng_uint32
mng_get_tickcount_callback (mng_handle h)
{
  Player *p = player_of (h);
  const mng_uint32 now = mng_uint32 (p->clock_ms);
  // Moved after NOW is taken: with late_ms 5, a clock at 0 answers 0, then 5, then 10.
  p->clock_ms += p->options->late_ms;
  return now;
}

static mng_bool
mng_set_timer_callback (mng_handle h, mng_uint32 delay)
{
  Player *p = player_of (h);
  p->delay = delay;
  p->timed = true;
  return MNG_TRUE;
}
}

static bool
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
         && (o.alpha ? canvas_set_up_with_alpha (h, o.background) : canvas_set_up (h, o.background))
         && mng_set_suspensionmode (h, MNG_TRUE) == MNG_NOERROR;
}

/* The monotonic clock, from the vDSO: no system call. */
static double
wall_seconds ()
{
  timespec t = {};
  clock_gettime (CLOCK_MONOTONIC, &t);
  return double (t.tv_sec) + double (t.tv_nsec) * 1e-9;
}

/* The alarm for the read's calls, armed for BUDGET seconds and set again
   only once a thousandth of it has passed on the monotonic clock: the
   player is one thread, which spends no more processor time than that
   meanwhile, so every call still has all but a thousandth of its budget,
   and a read of many short chunks makes no system calls for it. */
static void
keep_read_alarm (const PlayerOptions &o, double budget, double *armed_at)
{
  const double now = wall_seconds ();
  if (now - *armed_at < budget / 1000)
    return;
  set_alarm (o, budget);
  *armed_at = now;
}

/* One library call within BUDGET seconds of processor time, its status in
   RESULT; false when it went over. */
template <typename Call>
static bool
budgeted_call (ProbePhase phase, double budget, Call call, PlayResult *result,
               const PlayerOptions &o)
{
  // Set before the alarm is armed, so that a handler interrupting the call reports the right
  // phase.
  current_phase = phase;
  const double start = player_cpu_seconds ();
  set_alarm (o, budget);
  result->status = call ();
  // Disarmed at once, so that the hooks called between library calls are not interrupted on this
  // call's budget.
  set_alarm (o, 0);
  result->phase = phase;
  result->call_seconds = player_cpu_seconds () - start;
  // Catches a call that came back late without being interrupted, as when no alarm is in use.
  if (budget > 0 && result->call_seconds > budget)
    {
      result->verdict = PlayVerdict::kTooSlow;
      return false;
    }
  return true;
}

/* Reads the stream a piece a call, as the view will; false unless it was
   read to its end. */
static bool
read_stream (mng_handle h, Player *p, PlayResult *result)
{
  const PlayerOptions &o = *p->options;
  double armed_at = -o.read_budget;
  for (bool first = true;; first = false)
    {
      p->limit = pieces_next (p->input, p->size, p->limit);
      auto call = [h, first] { return first ? mng_read (h) : mng_read_resume (h); };
      if (o.alarm && o.read_budget > 0)
        {
          /* The alarm alone keeps the budget. */
          current_phase = ProbePhase::kRead;
          keep_read_alarm (o, o.read_budget, &armed_at);
          result->status = call ();
          result->phase = ProbePhase::kRead;
        }
      else if (!budgeted_call (ProbePhase::kRead, o.read_budget, call, result, o))
        return false;
      if (result->status != MNG_NEEDMOREDATA || p->limit == p->size)
        break;
      if (o.on_read)
        o.on_read (o.user, p->limit);
    }
  set_alarm (o, 0);
  result->read = p->limit;
  if (o.on_read_end)
    o.on_read_end (o.user, p->limit, result->status);
  if (result->status == MNG_NOERROR)
    return true;
  result->verdict = PlayVerdict::kLibraryError;
  return false;
}

/* Tells the caller of the display call just made. */
static void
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
                          p->timed ? p->delay : 0,
                          p->timed,
                          result.call_seconds,
                          p->canvas,
                          p->canvas_size,
                          p->width,
                          p->height };
  o.on_step (o.user, step);
}

static void
play (mng_handle h, Player *p, PlayResult *result)
{
  const PlayerOptions &o = *p->options;
  if (!read_stream (h, p, result))
    return;
  for (;; p->clock_ms += p->delay + o.late_ms, result->animation_ms += p->delay)
    {
      if (o.max_steps && result->steps >= o.max_steps)
        {
          result->end = ProbeEnd::kSteps;
          return;
        }
      if (o.before_step)
        o.before_step (o.user, result->steps);
      const bool first = result->steps == 0;
      /* The view may name its colour only now, before the first call. */
      if (first && !o.alpha)
        {
          canvas_set_up (h, o.background);
          canvas_fill (p->canvas, p->width, p->height, o.background);
        }
      auto call = [h, first] { return first ? mng_display (h) : mng_display_resume (h); };
      p->timed = false;
      if (!budgeted_call (ProbePhase::kDisplay, o.step_budget, call, result, o))
        return;
      report_step (h, p, *result);
      ++result->steps;
      if (result->status == MNG_NOERROR)
        break;
      if (result->status != MNG_NEEDTIMERWAIT)
        {
          result->verdict = PlayVerdict::kLibraryError;
          return;
        }
    }
  result->end = ProbeEnd::kDisplay;
}

PlayResult
player_play (const std::uint8_t *data, std::size_t size, const PlayerOptions &options)
{
  PlayResult result = {};
  Player p = {};
  p.options = &options;
  p.input = data;
  p.size = size;
  p.pixel = canvas_pixel_bytes (options.alpha);
  memory_options = &options;

  current_phase = ProbePhase::kSetUp;
  mng_handle h = mng_initialize (&p, mng_alloc_callback, mng_free_callback, MNG_NULL);
  if (!h || !set_up (h, options))
    {
      result.verdict = PlayVerdict::kLibraryError;
      result.status = h ? MNG_APPMISCERROR : MNG_OUTOFMEMORY;
    }
  else
    play (h, &p, &result);

  current_phase = ProbePhase::kCleanup;
  mng_cleanup (&h);
  if (p.canvas)
    options.release (p.canvas, p.canvas_size);
  return result;
}

void
player_verdict (const PlayResult &result, std::uint64_t cpu_ms, std::uint64_t leaked,
                ProbeText *out)
{
  if (result.verdict != PlayVerdict::kPlayed)
    {
      probe_line_failed (out, std::int32_t (result.status), result.phase);
      return;
    }
  ProbeLine played = {};
  played.kind = ProbeLineKind::kPlayed;
  played.step = result.steps;
  played.end = result.end;
  played.ms = result.animation_ms;
  played.cpu_ms = cpu_ms;
  played.leaked = leaked;
  probe_line_played (out, played);
}

ProbePhase
player_phase ()
{
  return current_phase;
}

double
player_cpu_seconds ()
{
  // Time spent blocked does not count, only time on the processor, the same measure as ITIMER_PROF
  // uses.
  timespec t = {};
  clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &t);
  return double (t.tv_sec) + double (t.tv_nsec) * 1e-9;
}
