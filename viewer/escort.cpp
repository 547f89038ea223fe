#include "escort.h"

#include "contract.h"
#include "pieces.h"
#include "launch.h"
#include "valgrind.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib-unix.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

typedef enum
{
  ESCORT_GOING,       /* the probe plays, or waits for the view to catch up */
  ESCORT_ENDED,       /* its display ended */
  ESCORT_FAILED,      /* the probe's library failed the stream, cleanly */
  ESCORT_STOPPED,     /* a fault, a budget, or it went silent */
  ESCORT_UNAVAILABLE, /* it cannot run: the view is on its own */
} EscortState;

/* The display calls the escort remembers: the probe is never more than
   kProbeLead calls ahead of the one the view makes next. */
#define ESCORT_STEPS 8
static_assert (ESCORT_STEPS > kProbeLead + 1, "every call the probe may be ahead is kept");

struct _Escort
{
  EscortState state;
  pid_t pid;  /* 0 once reaped */
  int pidfd;  /* what it is signalled through, once the process is confined */
  int output; /* what the probe says */
  int credit; /* what the view grants it */
  guint stall_ms;
  /* What it plays: the bytes it was started on, by their size and CRC. */
  gsize size;
  guint32 crc;
  char buffer[4096];
  gsize used;
  gboolean eof;    /* its output has ended */
  guint64 cleared; /* the pieces its read has come through end here */
  gboolean read_over;
  guint64 read_end; /* where its read ended, and how */
  gint read_status;
  guint steps; /* display calls it has come through */
  ProbeLine step[ESCORT_STEPS];
  guint watch, stall;
  GSourceFunc again;
  gpointer data;
  char report[160];
};

static gint64
now_ms (void)
{
  return g_get_monotonic_time () / 1000;
}

/* Without the probe the check alone stands between the view's library and the
   stream, which the program says once. */
static void
escort_unavailable (Escort *e, const char *why)
{
  static gboolean warned = FALSE;
  e->state = ESCORT_UNAVAILABLE;
  if (why != e->report)
    g_strlcpy (e->report, why, sizeof e->report);
  if (warned)
    return;
  warned = TRUE;
  g_log (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
         "cannot run the stream probe %s: %s; streams are only checked", escort_probe_path (), why);
}

static gboolean
write_all (int fd, const guint8 *data, gsize size)
{
  while (size > 0)
    {
      const ssize_t n = write (fd, data, size);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return FALSE;
      data += n;
      size -= gsize (n);
    }
  return TRUE;
}

/* The stream, its long image data chunks cut as the view cuts them, in a
   file of its own in memory, read from its start. */
static int
stream_file (const guint8 *data, gsize size)
{
  const int fd = memfd_create ("flickview-stream", MFD_CLOEXEC);
  if (fd < 0)
    return -1;
  const gsize cut = pieces_cut_size (data, size);
  guint8 *stream = static_cast<guint8 *> (g_try_malloc (cut ? cut : 1));
  if (stream)
    pieces_cut (data, size, stream);
  if (!stream || !write_all (fd, stream, cut) || lseek (fd, 0, SEEK_SET) != 0)
    {
      const int error = errno;
      g_free (stream);
      close (fd);
      errno = error ? error : ENOMEM;
      return -1;
    }
  g_free (stream);
  return fd;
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
   socket then refuses quietly, without a SIGPIPE. */
static void
grant (Escort *e, guint calls)
{
  ProbeText line;
  probe_line_credit (&line, calls);
  while (send (e->credit, line.text, line.length, MSG_NOSIGNAL | MSG_DONTWAIT) < 0
         && errno == EINTR)
    ;
}

/* Waits for the probe, which has said all it will. */
static void
reap (Escort *e, int *status)
{
  *status = 0;
  if (e->pid <= 0)
    return;
  while (waitpid (e->pid, status, 0) < 0 && errno == EINTR)
    ;
  e->pid = 0;
}

/* Probes ended without a signal, not reaped yet: each goes by itself. */
static pid_t unreaped[8];

/* Reaps those that have gone; with ALL, waits for the oldest too, to make
   room. */
static void
reap_unsignalled (gboolean all)
{
  for (pid_t &pid : unreaped)
    if (pid > 0 && waitpid (pid, NULL, WNOHANG) != 0)
      pid = 0;
  if (all && unreaped[0] > 0)
    {
      while (waitpid (unreaped[0], NULL, 0) < 0 && errno == EINTR)
        ;
      unreaped[0] = 0;
    }
}

/* Ends the probe without waiting for it.  Once the process is confined it
   may signal no other by its pid, only through the pidfd taken at the
   start, which some kernels and valgrind lack: the probe then ends by
   itself, at its next line or credit once its pipes are closed, or once its
   budget is spent, and is reaped later. */
static void
end_probe (Escort *e)
{
  if (e->pid <= 0)
    return;
  const gboolean signalled
      = (e->pidfd >= 0 && syscall (SYS_pidfd_send_signal, e->pidfd, SIGKILL, NULL, 0u) == 0)
        || kill (e->pid, SIGKILL) == 0;
  int status = 0;
  if (signalled)
    {
      reap (e, &status);
      return;
    }
  reap_unsignalled (FALSE);
  pid_t *room = std::find (std::begin (unreaped), std::end (unreaped), 0);
  if (room == std::end (unreaped))
    {
      reap_unsignalled (TRUE);
      room = unreaped;
    }
  *room = e->pid;
  e->pid = 0;
}

/* Runs the probe at PATH on its descriptors: the stream, its output,
   nothing to say on its standard error, and its credit. */
static int
spawn (const char *path, const guint16 background[3], int input, int output, int credit, pid_t *pid)
{
  ProbeOptions options = {};
  if (background)
    std::copy (background, background + 3, options.background);
  options.credited = true;
  options.budget_ms = probe_budget_override ();
  return probe_spawn (path, options, input, output, credit, pid);
}

static void
disarm (Escort *e)
{
  if (e->watch)
    g_source_remove (e->watch);
  if (e->stall)
    g_source_remove (e->stall);
  e->watch = e->stall = 0;
}

/* Its output has ended and all of it has been heeded: it has gone, with its
   verdict or without. */
static void
heed_end (Escort *e)
{
  int status = 0;
  reap (e, &status);
  if (e->state != ESCORT_GOING)
    return;
  /* What a spawned child says when it could not run the program. */
  if (WIFEXITED (status) && WEXITSTATUS (status) == 127 && e->report[0] == '\0')
    {
      escort_unavailable (e, "could not be run");
      return;
    }
  e->state = ESCORT_STOPPED;
  if (WIFSIGNALED (status))
    g_snprintf (e->report, sizeof e->report, "ended by signal %d", WTERMSIG (status));
  else
    g_snprintf (e->report, sizeof e->report, "ended without a verdict, exit status %d",
                WEXITSTATUS (status));
}

static void
heed (Escort *e, const ProbeLine &line)
{
  switch (line.kind)
    {
    case ProbeLineKind::kRead:
      e->cleared = std::max<guint64> (e->cleared, line.offset);
      return;
    case ProbeLineKind::kReadEnd:
      e->cleared = std::max<guint64> (e->cleared, line.offset);
      e->read_over = TRUE;
      e->read_end = line.offset;
      e->read_status = line.status;
      return;
    case ProbeLineKind::kStep:
      if (!e->read_over || line.step != e->steps)
        break;
      e->step[line.step % ESCORT_STEPS] = line;
      e->steps = line.step + 1;
      return;
    case ProbeLineKind::kPlayed:
      e->state = ESCORT_ENDED;
      return;
    case ProbeLineKind::kFailed:
      e->state = ESCORT_FAILED;
      return;
    case ProbeLineKind::kRefused:
      /* A probe that cannot confine itself says so before anything else. */
      if (line.reason == ProbeReason::kSandbox && !e->read_over && e->cleared == 0)
        {
          char why[sizeof e->report];
          g_strlcpy (why, e->report, sizeof why);
          escort_unavailable (e, why);
        }
      else
        e->state = ESCORT_STOPPED;
      return;
    case ProbeLineKind::kCanvas: /* asked for by the thumbnailer alone */
    case ProbeLineKind::kCredit:
    case ProbeLineKind::kBackground:
    case ProbeLineKind::kUnknown:
      break;
    }
  e->state = ESCORT_STOPPED; /* nothing the probe says */
}

/* Takes the next whole line of what the probe has said, if there is one. */
static gboolean
take_line (Escort *e)
{
  char *newline = static_cast<char *> (std::memchr (e->buffer, '\n', e->used));
  if (!newline)
    {
      if (e->used == sizeof e->buffer)
        {
          g_strlcpy (e->report, "a line too long", sizeof e->report);
          e->state = ESCORT_STOPPED;
        }
      return FALSE;
    }
  const gsize length = gsize (newline - e->buffer);
  const ProbeLine line = probe_parse_line (e->buffer, length);
  g_strlcpy (e->report, e->buffer, std::min (length + 1, sizeof e->report));
  std::memmove (e->buffer, newline + 1, e->used - length - 1);
  e->used -= length + 1;
  heed (e, line);
  return TRUE;
}

/* Reads what the probe has said, waiting up to WAIT_MS for it; false if it
   said nothing in that time. */
static gboolean
fill (Escort *e, gint wait_ms)
{
  pollfd p = { e->output, POLLIN, 0 };
  const int ready = poll (&p, 1, wait_ms);
  if (ready < 0 && errno == EINTR)
    return TRUE;
  if (ready <= 0)
    return FALSE;
  const ssize_t n = read (e->output, e->buffer + e->used, sizeof e->buffer - e->used);
  if (n < 0 && (errno == EINTR || errno == EAGAIN))
    return TRUE;
  if (n <= 0)
    e->eof = TRUE;
  else
    e->used += gsize (n);
  return TRUE;
}

/* Follows what the probe says until DONE holds, it stops going, or the
   monotonic clock reaches DEADLINE (in microseconds; 0 for none). */
template <typename Done>
static void
follow (Escort *e, gint64 deadline_us, Done done)
{
  const gint64 deadline = deadline_us / 1000;
  while (!done () && e->state == ESCORT_GOING)
    {
      if (take_line (e))
        continue;
      if (e->state != ESCORT_GOING)
        break;
      if (e->eof)
        {
          heed_end (e);
          break;
        }
      if (!fill (e, gint (std::max<gint64> (deadline - now_ms (), 0))))
        break;
    }
  /* Once it has given its verdict it only has to exit. */
  int status = 0;
  if (e->state != ESCORT_GOING && e->pid > 0 && waitpid (e->pid, &status, WNOHANG) == e->pid)
    e->pid = 0;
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

static gboolean
escort_on_stall (gpointer user)
{
  Escort *e = static_cast<Escort *> (user);
  e->stall = 0;
  g_snprintf (e->report, sizeof e->report, "no word from it for %u ms", e->stall_ms);
  end_probe (e);
  e->state = ESCORT_STOPPED;
  call_back (e);
  return FALSE;
}
}

/* The answer to a question the probe has not answered yet: wait, and be
   called back once it has said more, or has been silent for too long. */
static EscortAnswer
escort_wait (Escort *e, GSourceFunc again, gpointer data)
{
  e->again = again;
  e->data = data;
  if (!e->watch)
    e->watch = g_unix_fd_add (e->output, GIOCondition (G_IO_IN | G_IO_HUP | G_IO_ERR),
                              escort_on_output, e);
  if (!e->stall)
    e->stall = g_timeout_add (e->stall_ms, escort_on_stall, e);
  return ESCORT_WAIT;
}

const char *
escort_probe_path (void)
{
  return probe_locate ();
}

/* Starts the probe at PATH; false, with the system's reason, where it
   cannot be. */
static gboolean
escort_spawn (Escort *e, const char *path, const guint8 *data, gsize size,
              const guint16 background[3])
{
  /* The spawn says why it could not run the probe only where the child
     shares the parent's memory until it runs the program, which valgrind's
     does not; asking first gives the reason everywhere. */
  if (access (path, X_OK) != 0)
    return FALSE;
  int pipe_ends[2] = { -1, -1 }, credit[2] = { -1, -1 };
  const int input = stream_file (data, size);
  gboolean ok = input >= 0 && pipe2 (pipe_ends, O_CLOEXEC) == 0
                && socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, credit) == 0;
  if (ok)
    {
      e->output = pipe_ends[0];
      e->credit = credit[0];
      fcntl (e->output, F_SETFL, O_NONBLOCK);
      shutdown (credit[0], SHUT_RD);
      /* Without the view's colour, no display call until it is named. */
      if (background)
        grant (e, kProbeLead);
      errno = spawn (path, background, input, pipe_ends[1], credit[1], &e->pid);
      ok = errno == 0;
    }
  /* Not reaped before the escort does it, the child cannot have been
     replaced by another process under its pid. */
  if (ok && !RUNNING_ON_VALGRIND)
    e->pidfd = int (syscall (SYS_pidfd_open, e->pid, 0u));
  const int error = errno;
  for (int fd : { input, pipe_ends[1], credit[1] })
    if (fd >= 0)
      close (fd);
  errno = error;
  return ok;
}

Escort *
escort_start (const guint8 *data, gsize size, const guint16 background[3])
{
  const char *path = escort_probe_path ();
  if (*path == '\0')
    return NULL;
  Escort *e = g_new0 (Escort, 1);
  e->output = e->credit = e->pidfd = -1;
  e->size = size;
  e->crc = stream_crc (data, size);
  const unsigned budget = probe_budget_override ();
  e->stall_ms
      = (budget ? budget : std::max (kProbeReadBudgetMs, kProbeStepBudgetMs)) * kProbeStallFactor;
  e->state = ESCORT_GOING;
  if (!escort_spawn (e, path, data, size, background))
    escort_unavailable (e, g_strerror (errno));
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
  if (!e || e->state == ESCORT_UNAVAILABLE)
    return;
  ProbeText line;
  probe_line_background (&line, background);
  while (send (e->credit, line.text, line.length, MSG_NOSIGNAL | MSG_DONTWAIT) < 0
         && errno == EINTR)
    ;
  grant (e, kProbeLead);
}

EscortAnswer
escort_may_read (Escort *e, guint64 end, gint64 deadline, GSourceFunc again, gpointer data)
{
  if (!e)
    return ESCORT_GO;
  follow (e, deadline, [e, end] { return e->cleared >= end; });
  if (e->cleared >= end || e->state == ESCORT_UNAVAILABLE)
    return ESCORT_GO;
  if (e->state == ESCORT_GOING)
    return escort_wait (e, again, data);
  return ESCORT_STOP;
}

guint64
escort_read_cleared (Escort *e)
{
  return !e || e->state == ESCORT_UNAVAILABLE ? G_MAXUINT64 : e->cleared;
}

gboolean
escort_read_in_step (Escort *e, guint64 end, gint status)
{
  if (!e || e->state == ESCORT_UNAVAILABLE)
    return TRUE;
  return e->read_over && e->read_end == end && e->read_status == status;
}

EscortAnswer
escort_may_step (Escort *e, guint step, gint64 deadline, GSourceFunc again, gpointer data)
{
  if (!e)
    return ESCORT_GO;
  follow (e, deadline, [e, step] { return e->steps > step; });
  if (e->steps > step || e->state == ESCORT_UNAVAILABLE)
    return ESCORT_GO;
  if (e->state == ESCORT_GOING)
    return escort_wait (e, again, data);
  return ESCORT_STOP;
}

gboolean
escort_in_step (Escort *e, guint step, gint status, guint32 frame, guint32 layer, guint32 playtime)
{
  if (!e || e->state == ESCORT_UNAVAILABLE)
    return TRUE;
  if (step >= e->steps)
    return FALSE;
  const ProbeLine &s = e->step[step % ESCORT_STEPS];
  const gboolean same = s.step == step && s.status == status && s.frame == frame && s.layer == layer
                        && s.playtime == playtime;
  if (same)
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
  /* Its pipes closed first, a probe that cannot be signalled ends at its
     next line or credit. */
  for (int fd : { e->output, e->credit })
    if (fd >= 0)
      close (fd);
  end_probe (e);
  if (e->pidfd >= 0)
    close (e->pidfd);
  g_free (e);
}
