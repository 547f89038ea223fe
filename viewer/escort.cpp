#include "escort.h"

#include "contract.h"
#include "launch.h"

#include <poll.h>

#include <glib-unix.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

typedef enum
{
  ESCORT_STARTING,    /* the probe confines itself; it has none of the stream */
  ESCORT_GOING,       /* it plays, or waits for the view to catch up */
  ESCORT_ENDED,       /* its display ended */
  ESCORT_FAILED,      /* the probe's library failed the stream, cleanly */
  ESCORT_STOPPED,     /* a fault, a budget, a breach, or it went silent */
  ESCORT_UNAVAILABLE, /* it cannot run or confine itself: the view is on its own */
} EscortState;

/* The display calls the escort remembers: the probe is never more than
   kProbeLead calls ahead of the one the view makes next. */
#define ESCORT_STEPS 8
static_assert (ESCORT_STEPS > kProbeLead + 1, "every call the probe may be ahead is kept");

struct _Escort
{
  EscortState state;
  ProbeChild child;
  ProbeReader reader;
  ProbeCourse course;
  /* What it plays: the bytes it was started on, by their size and CRC. */
  gsize size;
  guint32 crc;
  /* The view's colour: known, and said to the probe (on its command line
     or on its control socket). */
  guint16 background[3];
  gboolean background_known, background_said;
  /* Wall time it may be silent while the view waits; processor time it
     may spend without a line that takes the play further, and what it
     had spent at its last one. */
  guint stall_ms;
  guint64 cpu_limit_ms, cpu_at_progress, cpu_at_stall;
  ProbeLine step[ESCORT_STEPS];
  guint watch, stall, watchdog;
  GSourceFunc again;
  gpointer data;
  char report[160];
};

/* Without the probe the check alone stands between the view's library and the
   stream, which the program says once. */
static void
escort_unavailable (Escort *e, const char *why)
{
  static gboolean warned = FALSE;
  e->state = ESCORT_UNAVAILABLE;
  if (why != e->report)
    g_strlcpy (e->report, why, sizeof e->report);
  probe_end (&e->child);
  if (warned)
    return;
  warned = TRUE;
  g_log (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
         "cannot run the stream probe %s: %s; streams are only checked", escort_probe_path (), why);
}

/* The probe is believed no further: ended, and the stream stopped. */
static void
escort_stop (Escort *e, const char *why)
{
  if (why)
    g_strlcpy (e->report, why, sizeof e->report);
  e->state = ESCORT_STOPPED;
  probe_end (&e->child);
}

static guint32
stream_crc (const guint8 *data, gsize size)
{
  uLong crc = crc32 (0, Z_NULL, 0);
  for (gsize done = 0; done < size;)
    {
      const uInt part = uInt (MIN (size - done, gsize (G_MAXUINT)));
      crc = crc32 (crc, data + done, part);
      done += part;
    }
  return guint32 (crc);
}

/* Grants the probe display calls before CALLS.  The probe may be gone: the
   socket then refuses quietly. */
static void
grant (Escort *e, guint calls)
{
  if (calls <= e->course.granted)
    return;
  e->course.granted = calls;
  ProbeText line;
  probe_line_credit (&line, calls);
  probe_tell (&e->child, line);
}

/* Once the probe has its stream and the view's colour, it may go on to its
   display calls. */
static void
let_go_on (Escort *e)
{
  if (e->state == ESCORT_STARTING || !e->background_known)
    return;
  if (!e->background_said)
    {
      ProbeText line;
      probe_line_background (&line, e->background);
      probe_tell (&e->child, line);
      e->background_said = TRUE;
    }
  grant (e, kProbeLead);
}

/* Its first line: its sandbox holds, and only now does it get the stream;
   or it says it cannot confine itself, and never gets it. */
static void
heed_first (Escort *e, const ProbeLine &line)
{
  if (line.kind == ProbeLineKind::kRefused && line.reason == ProbeReason::kSandbox)
    {
      char why[sizeof e->report];
      g_strlcpy (why, e->report, sizeof why);
      escort_unavailable (e, why);
      return;
    }
  if (line.kind != ProbeLineKind::kSandbox || !line.sandboxed)
    {
      escort_stop (e, NULL);
      return;
    }
  if (!probe_hand_over (&e->child))
    {
      escort_stop (e, "could not be handed the stream");
      return;
    }
  e->state = ESCORT_GOING;
  let_go_on (e);
}

static void
heed (Escort *e, const ProbeLine &line)
{
  if (!probe_course_take (&e->course, line))
    {
      g_strlcpy (e->report + std::strlen (e->report), ": not what the probe may say there",
                 sizeof e->report - std::strlen (e->report));
      escort_stop (e, NULL);
      return;
    }
  e->cpu_at_progress = probe_cpu_ms (&e->child);
  if (e->state == ESCORT_STARTING)
    {
      heed_first (e, line);
      return;
    }
  switch (line.kind)
    {
    case ProbeLineKind::kStep:
      e->step[line.step % ESCORT_STEPS] = line;
      return;
    case ProbeLineKind::kPlayed:
      e->state = ESCORT_ENDED;
      return;
    case ProbeLineKind::kFailed:
      e->state = ESCORT_FAILED;
      return;
    case ProbeLineKind::kRefused:
      e->state = ESCORT_STOPPED;
      return;
    default:
      return;
    }
}

/* Its output has ended, all of it heeded, and it has said no verdict. */
static void
heed_end (Escort *e)
{
  escort_stop (e, e->state == ESCORT_STARTING ? "ended before it confined itself"
                                              : "ended without a verdict");
}

/* The processor time the probe has spent since its last line that took
   the play further. */
static guint64
spent_ms (const Escort *e)
{
  const guint64 now = probe_cpu_ms (&e->child);
  return now - MIN (e->cpu_at_progress, now);
}

/* Whether the probe has spent its processor time without a word; if so it
   is given up. */
static gboolean
overspent (Escort *e)
{
  const guint64 spent = spent_ms (e);
  if (spent <= e->cpu_limit_ms)
    return FALSE;
  g_snprintf (e->report, sizeof e->report,
              "%" G_GUINT64_FORMAT " ms of processor time without a word", spent);
  escort_stop (e, NULL);
  return TRUE;
}

static gboolean
going (const Escort *e)
{
  return e->state == ESCORT_STARTING || e->state == ESCORT_GOING;
}

/* Follows what the probe says until DONE holds, it stops going, it has
   said kProbeLinesPerTurn lines, or the monotonic clock reaches DEADLINE
   (in microseconds; 0 for no wait at all).  True where it stopped at the
   lines it may say at a time, with more perhaps to come. */
template <typename Done>
static gboolean
follow (Escort *e, gint64 deadline, Done done)
{
  for (guint lines = 0; !done () && going (e);)
    {
      ProbeLine line;
      const ProbeTake took = probe_reader_take (&e->reader, &line, e->report, sizeof e->report);
      if (took == ProbeTake::kTooLong)
        {
          escort_stop (e, "a line too long");
          break;
        }
      if (took == ProbeTake::kLine)
        {
          heed (e, line);
          if (++lines == kProbeLinesPerTurn && !done () && going (e))
            return TRUE;
          continue;
        }
      if (e->reader.eof)
        {
          heed_end (e);
          break;
        }
      if (overspent (e) || probe_reader_fill (&e->reader, e->child.output))
        continue;
      const gint64 left = deadline - g_get_monotonic_time ();
      pollfd p = { e->child.output, POLLIN, 0 };
      if (left <= 0 || poll (&p, 1, gint (MAX (left / 1000, 1))) == 0)
        break;
    }
  return FALSE;
}

static void
disarm (Escort *e)
{
  for (guint *source : { &e->watch, &e->stall, &e->watchdog })
    {
      if (*source)
        g_source_remove (*source);
      *source = 0;
    }
}

/* Calls the view back; it may end the escort there. */
static void
call_back (Escort *e)
{
  GSourceFunc again = e->again;
  gpointer data = e->data;
  disarm (e);
  again (data);
}

extern "C" {

static gboolean
escort_on_output (gint, GIOCondition, gpointer user)
{
  Escort *e = static_cast<Escort *> (user);
  e->watch = 0;
  call_back (e);
  return FALSE;
}

/* Silent for its stall time: given up where it did nothing meanwhile
   either.  One that works is left to the count of its processor time: a
   busy machine may give it little. */
static gboolean
escort_on_stall (gpointer user)
{
  Escort *e = static_cast<Escort *> (user);
  const guint64 cpu = probe_cpu_ms (&e->child);
  if (cpu > e->cpu_at_stall)
    {
      e->cpu_at_stall = cpu;
      return TRUE;
    }
  e->stall = 0;
  g_snprintf (e->report, sizeof e->report, "no word from it for %u ms", e->stall_ms);
  escort_stop (e, NULL);
  call_back (e);
  return FALSE;
}

/* Lines it has said, not heeded yet: the view is called back once the
   main loop has had its turn. */
static gboolean
escort_on_pending (gpointer user)
{
  Escort *e = static_cast<Escort *> (user);
  e->watch = 0;
  call_back (e);
  return FALSE;
}

static gboolean escort_on_watchdog (gpointer user);
}

/* Looks again at the probe's processor time once it may have spent what
   it may: it runs on one thread, which spends no more than the wall
   clock. */
static void
arm_watchdog (Escort *e)
{
  const guint64 spent = spent_ms (e);
  const guint64 left = e->cpu_limit_ms > spent ? e->cpu_limit_ms - spent : 0;
  e->watchdog = g_timeout_add (guint (MIN (left + 1, guint64 (G_MAXUINT))), escort_on_watchdog, e);
}

static gboolean
escort_on_watchdog (gpointer user)
{
  Escort *e = static_cast<Escort *> (user);
  e->watchdog = 0;
  if (!overspent (e))
    {
      arm_watchdog (e);
      return FALSE;
    }
  call_back (e);
  return FALSE;
}

/* The answer to a question the probe has not answered yet: wait, and be
   called back once it has said more (at once where PENDING, it has said
   more than the escort takes at a time), has been silent for too long, or
   has spent too much. */
static EscortAnswer
escort_wait (Escort *e, gboolean pending, GSourceFunc again, gpointer data)
{
  e->again = again;
  e->data = data;
  if (e->watch && pending)
    {
      g_source_remove (e->watch);
      e->watch = 0;
    }
  if (!e->watch && pending)
    e->watch = g_idle_add (escort_on_pending, e);
  if (!e->watch)
    e->watch = g_unix_fd_add (e->child.output, GIOCondition (G_IO_IN | G_IO_HUP | G_IO_ERR),
                              escort_on_output, e);
  if (!e->stall)
    {
      e->cpu_at_stall = probe_cpu_ms (&e->child);
      e->stall = g_timeout_add (e->stall_ms, escort_on_stall, e);
    }
  if (!e->watchdog)
    arm_watchdog (e);
  return ESCORT_WAIT;
}

const char *
escort_probe_path (void)
{
  return probe_locate ();
}

Escort *
escort_start (const guint8 *data, gsize size, const guint16 background[3])
{
  const char *path = escort_probe_path ();
  if (*path == '\0')
    return NULL;
  Escort *e = g_new0 (Escort, 1);
  e->size = size;
  e->crc = stream_crc (data, size);
  ProbeOptions options = {};
  if (background)
    {
      std::copy (background, background + 3, options.background);
      std::copy (background, background + 3, e->background);
      e->background_known = e->background_said = TRUE;
    }
  options.credited = true;
  options.budget_ms = probe_budget_override ();
  const unsigned budget = probe_budget_ms (options.budget_ms);
  e->stall_ms = budget * kProbeStallFactor;
  e->cpu_limit_ms = budget + kProbeMarginMs;
  e->state = ESCORT_STARTING;
  const int error = probe_start (path, options, data, size, &e->child);
  e->course = probe_course_new (e->child.stream_bytes, 0, ProbeHandBack::kNothing);
  if (error != 0)
    escort_unavailable (e, g_strerror (error));
  return e;
}

gboolean
escort_started_on (Escort *e, const guint8 *data, gsize size)
{
  return e && e->size == size && e->crc == stream_crc (data, size);
}

void
escort_name_background (Escort *e, const guint16 background[3])
{
  if (!e || e->background_known)
    return;
  std::copy (background, background + 3, e->background);
  e->background_known = TRUE;
  if (going (e))
    let_go_on (e);
}

EscortAnswer
escort_may_read (Escort *e, guint64 end, gint64 deadline, GSourceFunc again, gpointer data)
{
  if (!e || e->state == ESCORT_UNAVAILABLE)
    return ESCORT_GO;
  const gboolean more = follow (e, deadline, [e, end] { return e->course.cleared >= end; });
  if (e->course.cleared >= end)
    return ESCORT_GO;
  if (e->state == ESCORT_UNAVAILABLE)
    return ESCORT_GO;
  if (going (e))
    return escort_wait (e, more, again, data);
  return ESCORT_STOP;
}

guint64
escort_read_cleared (Escort *e)
{
  return !e || e->state == ESCORT_UNAVAILABLE ? G_MAXUINT64 : e->course.cleared;
}

gboolean
escort_read_in_step (Escort *e, guint64 end, gint status)
{
  if (!e || e->state == ESCORT_UNAVAILABLE)
    return TRUE;
  const ProbeCourse &c = e->course;
  return c.read_over && c.read_end == end && c.read_status == status;
}

EscortAnswer
escort_may_step (Escort *e, guint step, gint64 deadline, GSourceFunc again, gpointer data)
{
  if (!e || e->state == ESCORT_UNAVAILABLE)
    return ESCORT_GO;
  const gboolean more = follow (e, deadline, [e, step] { return e->course.steps > step; });
  if (e->course.steps > step)
    return ESCORT_GO;
  if (e->state == ESCORT_UNAVAILABLE)
    return ESCORT_GO;
  if (going (e))
    return escort_wait (e, more, again, data);
  return ESCORT_STOP;
}

gboolean
escort_in_step (Escort *e, guint step, gint status, guint32 frame, guint32 layer, guint32 playtime)
{
  if (!e || e->state == ESCORT_UNAVAILABLE)
    return TRUE;
  if (step >= e->course.steps)
    return FALSE;
  const ProbeLine &s = e->step[step % ESCORT_STEPS];
  const gboolean same = s.step == step && s.status == status && s.frame == frame && s.layer == layer
                        && s.playtime == playtime;
  if (same && going (e))
    grant (e, step + 1 + kProbeLead);
  return same;
}

const char *
escort_report (Escort *e)
{
  return e ? e->report : "";
}

void
escort_done (Escort *e)
{
  if (!e)
    return;
  disarm (e);
  probe_end (&e->child);
  g_free (e);
}
