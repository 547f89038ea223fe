#include "follow.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

static std::int64_t
monotonic_us ()
{
  timespec t = {};
  clock_gettime (CLOCK_MONOTONIC, &t);
  return std::int64_t (t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

bool
probe_follow_fail (ProbeFollow *f, const char *format, ...)
{
  if (f->failed)
    return false;
  f->failed = true;
  va_list args;
  va_start (args, format);
  std::vsnprintf (f->reason, sizeof f->reason, format, args);
  va_end (args);
  return false;
}

bool
probe_follow_start (ProbeFollow *f, const char *probe, ProbeOptions options,
                    const std::uint8_t *stream, std::size_t size, ProbeHandBack hand_back,
                    unsigned run_factor)
{
  *f = {};
  f->child.pid = 0;
  f->child.pidfd = f->child.output = f->child.control = f->child.stream = -1;
  const unsigned budget = probe_budget_ms (options.budget_ms);
  f->stall_ms = budget * kProbeStallFactor;
  f->cpu_limit_ms = budget + kProbeMarginMs;
  if (run_factor)
    f->deadline_us
        = monotonic_us () + std::int64_t (run_factor) * std::int64_t (f->cpu_limit_ms) * 1000;
  options.canvas = hand_back == ProbeHandBack::kCanvas;
  options.frames = hand_back == ProbeHandBack::kFrames;
  const int error = probe_start (probe, options, stream, size, &f->child);
  if (error != 0)
    return probe_follow_fail (f, "cannot run the probe %s: %s", probe, std::strerror (error));
  const std::uint32_t granted = hand_back == ProbeHandBack::kCanvas ? 1 : UINT32_MAX;
  f->course = probe_course_new (f->child.stream_bytes, granted, hand_back);
  return true;
}

/* Its first line: its sandbox holds, and only then does it get the
   stream. */
static bool
heed_first (ProbeFollow *f, const ProbeLine &line)
{
  if (line.kind != ProbeLineKind::kSandbox)
    return probe_follow_fail (f, "the probe: %s", f->text);
  if (!line.sandboxed)
    return probe_follow_fail (f, "the probe is not confined");
  if (!probe_hand_over (&f->child))
    return probe_follow_fail (f, "the probe could not be handed the stream");
  return true;
}

/* One line of the probe's; false where it says what it must not, its
   verdict is not that it played the stream, or the program stops. */
static bool
heed (ProbeFollow *f, const ProbeLine &line, const ProbeFollowHooks &hooks)
{
  const bool first = !f->course.sandboxed;
  if (!probe_course_take (&f->course, line))
    return probe_follow_fail (f, "the probe said what it must not: %.60s", f->text);
  f->cpu_at_progress = probe_cpu_ms (&f->child);
  if (first)
    return heed_first (f, line);
  if (hooks.line && !hooks.line (hooks.user, line))
    return probe_follow_fail (f, "the run stopped");
  if (f->course.ended && line.kind != ProbeLineKind::kPlayed)
    return probe_follow_fail (f, "the probe: %s", f->text);
  if (line.kind != ProbeLineKind::kCanvas && line.kind != ProbeLineKind::kFrame)
    return true;
  f->pending = line;
  f->want = std::size_t (line.offset);
  f->got = 0;
  f->room = hooks.room (hooks.user, line);
  return f->room ? true : probe_follow_fail (f, "no room for what the probe hands back");
}

/* The announced bytes that have come with the lines. */
static void
take_bytes (ProbeFollow *f)
{
  const std::size_t n = std::min (f->want - f->got, f->reader.used);
  std::memcpy (f->room + f->got, f->reader.buffer, n);
  std::memmove (f->reader.buffer, f->reader.buffer + n, f->reader.used - n);
  f->reader.used -= n;
  f->got += n;
}

/* Reads what the probe says, the announced bytes straight into their
   room; false where nothing came. */
static bool
fill (ProbeFollow *f)
{
  if (f->got == f->want)
    return probe_reader_fill (&f->reader, f->child.output);
  ssize_t n;
  while ((n = read (f->child.output, f->room + f->got, f->want - f->got)) < 0 && errno == EINTR)
    ;
  if (n == 0 || (n < 0 && errno != EAGAIN))
    f->reader.eof = true;
  f->got += n > 0 ? std::size_t (n) : 0;
  return n != 0 && !(n < 0 && errno == EAGAIN);
}

/* Waits for the probe to say more: false, with the reason, once it has
   spent too much without a line that takes the play further, done
   nothing and said nothing for too long, or the whole run has taken too
   long. */
static bool
await (ProbeFollow *f)
{
  const std::int64_t now = monotonic_us ();
  const std::uint64_t cpu = probe_cpu_ms (&f->child);
  const std::uint64_t spent = cpu - std::min (f->cpu_at_progress, cpu);
  if (spent > f->cpu_limit_ms)
    return probe_follow_fail (f, "the probe spent %llu ms of processor time without a word",
                              static_cast<unsigned long long> (spent));
  if (f->deadline_us && now >= f->deadline_us)
    return probe_follow_fail (f, "the probe took too long");
  if (cpu > f->cpu_quiet)
    {
      f->quiet_since_us = now;
      f->cpu_quiet = cpu;
    }
  if (now - f->quiet_since_us >= std::int64_t (f->stall_ms) * 1000)
    return probe_follow_fail (f, "the probe said nothing for %u ms", f->stall_ms);
  /* It runs on one thread, which spends no more than the wall clock. */
  std::int64_t wait_ms = std::min (std::int64_t (f->cpu_limit_ms - spent) + 1,
                                   std::int64_t (f->stall_ms) - (now - f->quiet_since_us) / 1000);
  if (f->deadline_us)
    wait_ms = std::min (wait_ms, (f->deadline_us - now) / 1000 + 1);
  pollfd p = { f->child.output, POLLIN, 0 };
  if (poll (&p, 1, int (std::max<std::int64_t> (wait_ms, 1))) > 0)
    f->quiet_since_us = monotonic_us ();
  return true;
}

/* The next step of the run: the bytes still due, a line, or a wait;
   false once it stops. */
static bool
advance (ProbeFollow *f, const ProbeFollowHooks &hooks)
{
  if (f->room)
    {
      take_bytes (f);
      if (f->got == f->want)
        {
          f->room = nullptr;
          f->want = f->got = 0;
          return hooks.bytes (hooks.user, f->pending) || probe_follow_fail (f, "the run stopped");
        }
    }
  ProbeLine line;
  const ProbeTake took
      = f->room ? ProbeTake::kNone : probe_reader_take (&f->reader, &line, f->text, sizeof f->text);
  if (took == ProbeTake::kTooLong)
    return probe_follow_fail (f, "the probe said a line too long");
  if (took == ProbeTake::kLine)
    return heed (f, line, hooks);
  if (f->reader.eof && !f->room)
    return probe_follow_fail (f, "the probe ended without a verdict");
  if (f->reader.eof)
    return probe_follow_fail (f, "the probe ended within its %s",
                              f->pending.kind == ProbeLineKind::kCanvas ? "canvas" : "frame");
  return fill (f) || await (f);
}

bool
probe_follow_run (ProbeFollow *f, const ProbeFollowHooks &hooks)
{
  f->quiet_since_us = monotonic_us ();
  f->cpu_quiet = probe_cpu_ms (&f->child);
  while (!f->course.ended || f->room)
    if (!advance (f, hooks))
      return false;
  return !f->failed;
}

void
probe_follow_end (ProbeFollow *f)
{
  probe_end (&f->child);
}
