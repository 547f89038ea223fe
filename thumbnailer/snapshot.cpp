#include "snapshot.h"

#include "contract.h"
#include "launch.h"

#include <poll.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

/* One play of the probe, followed from its output. */
struct _SnapshotRun
{
  ProbeChild child;
  ProbeReader reader;
  ProbeCourse course;
  unsigned stall_ms;
  std::uint64_t cpu_limit_ms, cpu_at_progress;
  gint64 deadline;         /* of the whole run, on the monotonic clock */
  gint64 quiet_since;      /* when it last said anything, or worked */
  std::uint64_t cpu_quiet; /* its processor time then */
  std::size_t want, got;   /* the canvas's bytes, and those come */
  char text[128];          /* the last line, for a reason */
  Snapshot *shot;
};

typedef SnapshotRun Run;

static bool fail (Snapshot *shot, const char *format, ...) G_GNUC_PRINTF (2, 3);

static bool
fail (Snapshot *shot, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  std::vsnprintf (shot->reason, sizeof shot->reason, format, args);
  va_end (args);
  return false;
}

/* A canvas of WIDTH x HEIGHT follows, the first: room for it. */
static bool
expect_canvas (Run *r, const ProbeLine &line)
{
  Snapshot *shot = r->shot;
  if (line.width == 0 || line.height == 0 || line.width > kSnapshotLargest
      || line.height > kSnapshotLargest)
    return fail (shot, "the probe handed back a canvas of %u x %u", line.width, line.height);
  shot->pixels = static_cast<unsigned char *> (g_try_malloc (line.offset));
  if (!shot->pixels)
    return fail (shot, "no memory for a canvas of %u x %u", line.width, line.height);
  shot->width = line.width;
  shot->height = line.height;
  r->want = line.offset;
  r->got = 0;
  return true;
}

/* Its first line: its sandbox holds, and only then does it get the
   stream. */
static bool
heed_first (Run *r, const ProbeLine &line)
{
  if (line.kind != ProbeLineKind::kSandbox)
    return fail (r->shot, "the probe: %s", r->text);
  if (!line.sandboxed)
    return fail (r->shot, "the probe is not confined");
  if (!probe_hand_over (&r->child))
    return fail (r->shot, "the probe could not be handed the stream");
  return true;
}

/* One line of the probe's; false where it says what it must not, or its
   verdict is not that it played the stream. */
static bool
heed (Run *r, const ProbeLine &line)
{
  const bool first = !r->course.sandboxed;
  if (!probe_course_take (&r->course, line))
    return fail (r->shot, "the probe said what it must not: %.60s", r->text);
  r->cpu_at_progress = probe_cpu_ms (&r->child);
  if (first)
    return heed_first (r, line);
  if (line.kind == ProbeLineKind::kCanvas)
    return expect_canvas (r, line);
  if (r->course.ended && line.kind != ProbeLineKind::kPlayed)
    return fail (r->shot, "the probe: %s", r->text);
  return true;
}

/* The canvas's bytes that have come with its line. */
static void
take_canvas (Run *r)
{
  const std::size_t n = std::min (r->want - r->got, r->reader.used);
  std::memcpy (r->shot->pixels + r->got, r->reader.buffer, n);
  std::memmove (r->reader.buffer, r->reader.buffer + n, r->reader.used - n);
  r->reader.used -= n;
  r->got += n;
}

/* Reads what the probe says, the canvas's bytes straight into their
   place; false at its end. */
static bool
fill (Run *r)
{
  if (r->got == r->want)
    return probe_reader_fill (&r->reader, r->child.output);
  ssize_t n;
  while ((n = read (r->child.output, r->shot->pixels + r->got, r->want - r->got)) < 0
         && errno == EINTR)
    ;
  if (n == 0 || (n < 0 && errno != EAGAIN))
    r->reader.eof = true;
  r->got += n > 0 ? std::size_t (n) : 0;
  return n != 0 && !(n < 0 && errno == EAGAIN);
}

/* Waits for the probe to say more: false, with the reason, once it has
   spent too much without a word, done nothing and said nothing for too
   long, or the whole run has taken too long.  A probe that works is never
   ended by the wall clock alone: a busy machine may give it little. */
static bool
await (Run *r)
{
  const gint64 now = g_get_monotonic_time ();
  const std::uint64_t cpu = probe_cpu_ms (&r->child);
  const std::uint64_t spent = cpu - std::min (r->cpu_at_progress, cpu);
  if (spent > r->cpu_limit_ms)
    return fail (r->shot, "the probe spent %llu ms of processor time without a word",
                 static_cast<unsigned long long> (spent));
  if (now >= r->deadline)
    return fail (r->shot, "the probe took too long");
  if (cpu > r->cpu_quiet)
    {
      r->quiet_since = now;
      r->cpu_quiet = cpu;
    }
  if (now - r->quiet_since >= gint64 (r->stall_ms) * 1000)
    return fail (r->shot, "the probe said nothing for %u ms", r->stall_ms);
  /* It runs on one thread, which spends no more than the wall clock. */
  const gint64 wait_ms
      = std::min ({ gint64 (r->cpu_limit_ms - spent) + 1, (r->deadline - now) / 1000 + 1,
                    gint64 (r->stall_ms) - (now - r->quiet_since) / 1000 });
  pollfd p = { r->child.output, POLLIN, 0 };
  if (poll (&p, 1, int (std::max<gint64> (wait_ms, 1))) > 0)
    r->quiet_since = g_get_monotonic_time ();
  return true;
}

/* Follows what the probe says until its verdict; false, with the reason,
   where it stalls, ends early or says what it must not. */
static bool
follow (Run *r)
{
  r->quiet_since = g_get_monotonic_time ();
  r->cpu_quiet = probe_cpu_ms (&r->child);
  while (!r->course.ended)
    {
      if (r->got < r->want)
        take_canvas (r);
      ProbeLine line;
      const ProbeTake took = r->got < r->want
                                 ? ProbeTake::kNone
                                 : probe_reader_take (&r->reader, &line, r->text, sizeof r->text);
      if (took == ProbeTake::kTooLong)
        return fail (r->shot, "the probe said a line too long");
      if (took == ProbeTake::kLine)
        {
          if (!heed (r, line))
            return false;
          continue;
        }
      if (r->reader.eof)
        return fail (r->shot, r->got < r->want ? "the probe ended within its canvas"
                                               : "the probe ended without a verdict");
      if (!fill (r) && !await (r))
        return false;
    }
  if (!r->shot->pixels || r->got < r->want)
    return fail (r->shot, "the probe played no picture");
  return true;
}

SnapshotRun *
snapshot_start (const char *probe, const std::uint8_t *stream, std::size_t size, unsigned budget_ms,
                Snapshot *shot)
{
  *shot = {};
  Run *r = g_new0 (Run, 1);
  r->shot = shot;
  const unsigned budget = probe_budget_ms (budget_ms);
  r->stall_ms = budget * kProbeStallFactor;
  r->cpu_limit_ms = budget + kProbeMarginMs;
  r->deadline
      = g_get_monotonic_time () + gint64 (kSnapshotRunFactor) * gint64 (r->cpu_limit_ms) * 1000;
  ProbeOptions options = {};
  options.canvas = true;
  options.budget_ms = budget_ms;
  const int error = probe_start (probe, options, stream, size, &r->child);
  if (error != 0)
    {
      fail (shot, "cannot run the probe %s: %s", probe, std::strerror (error));
      g_free (r);
      return nullptr;
    }
  r->course = probe_course_new (r->child.stream_bytes, 1, true);
  return r;
}

bool
snapshot_finish (SnapshotRun *r, Snapshot *shot)
{
  *shot = {};
  r->shot = shot;
  const bool ok = follow (r);
  /* Whatever it did, the probe is ended: once its verdict has come it has
     nothing left to do. */
  probe_end (&r->child);
  g_free (r);
  if (!ok)
    {
      g_free (shot->pixels);
      shot->pixels = nullptr;
    }
  return ok;
}
