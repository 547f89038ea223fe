#include "escort.h"

#include "contract.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib-unix.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

/* Where the probe is, fixed when the program is built: relative to the
   program's own folder, or absolute; empty for none. */
#ifndef FLICKVIEW_PROBE_PATH
#define FLICKVIEW_PROBE_PATH "../libexec/flickview-probe"
#endif

typedef enum
{
  PROBE_GOING,       /* playing, or waiting for the view to catch up */
  PROBE_ENDED,       /* its display ended, or came round for ever */
  PROBE_FAILED,      /* the library failed the stream, cleanly */
  PROBE_STOPPED,     /* a fault, a budget, or it went silent */
  PROBE_UNAVAILABLE, /* it cannot run */
} ProbeState;

struct _Escort
{
  pid_t pid; /* 0 once reaped */
  int fd;    /* its output */
  guint stall_ms;
  char buffer[4096];
  gsize used;
  gboolean eof; /* its output has ended */
  ProbeState state;
  guint64 cleared; /* bytes its read has come through */
  gboolean read_over;
  guint steps;    /* display calls it has come through */
  ProbeLine step; /* the last of them */
  guint watch;
  GSourceFunc func;
  gpointer data;
  char report[160];
};

namespace {

gint64
now_ms ()
{
  return g_get_monotonic_time () / 1000;
}

bool
write_all (int fd, const guint8 *data, gsize size)
{
  while (size > 0)
    {
      const ssize_t n = write (fd, data, size);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      data += n;
      size -= gsize (n);
    }
  return true;
}

/* The stream in a file of its own in memory, read from its start. */
int
stream_file (const guint8 *data, gsize size)
{
  const int fd = memfd_create ("flickview-stream", MFD_CLOEXEC);
  if (fd < 0)
    return -1;
  if (!write_all (fd, data, size) || lseek (fd, 0, SEEK_SET) != 0)
    {
      const int error = errno;
      close (fd);
      errno = error ? error : EIO;
      return -1;
    }
  return fd;
}

/* $FLICKVIEW_PROBE_BUDGET_MS, or 0 for the probe's own budgets. */
unsigned
budget_override ()
{
  const char *text = std::getenv ("FLICKVIEW_PROBE_BUDGET_MS");
  if (!text || !*text)
    return 0;
  char *end = NULL;
  const unsigned long ms = std::strtoul (text, &end, 10);
  return *end == '\0' && ms > 0 && ms < 3600000 ? unsigned (ms) : 0;
}

void
say (Escort *e, const char *text)
{
  g_strlcpy (e->report, text, sizeof e->report);
}

void
reap (Escort *e, gboolean kill_it, int *status)
{
  *status = 0;
  if (e->pid <= 0)
    return;
  if (kill_it)
    kill (e->pid, SIGKILL);
  while (waitpid (e->pid, status, 0) < 0 && errno == EINTR)
    ;
  e->pid = 0;
}

/* Its output has ended and all of it has been heeded: it has gone, with its
   verdict or without. */
void
heed_end (Escort *e)
{
  int status = 0;
  reap (e, FALSE, &status);
  if (e->state != PROBE_GOING)
    return;
  /* What a spawned child says when it could not run the program. */
  const gboolean never_ran
      = WIFEXITED (status) && WEXITSTATUS (status) == 127 && e->report[0] == '\0';
  e->state = never_ran ? PROBE_UNAVAILABLE : PROBE_STOPPED;
  if (never_ran)
    say (e, "could not be run");
  else if (WIFSIGNALED (status))
    g_snprintf (e->report, sizeof e->report, "ended by signal %d", WTERMSIG (status));
  else
    g_snprintf (e->report, sizeof e->report, "ended without a verdict, exit status %d",
                WEXITSTATUS (status));
}

void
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
      return;
    case ProbeLineKind::kStep:
      if (!e->read_over || line.step != e->steps)
        break;
      e->step = line;
      e->steps = line.step + 1;
      return;
    case ProbeLineKind::kPlayed:
      e->state = PROBE_ENDED;
      return;
    case ProbeLineKind::kFailed:
      e->state = PROBE_FAILED;
      return;
    case ProbeLineKind::kRefused:
      /* A probe that cannot confine itself says so before anything else. */
      e->state = std::strncmp (line.reason, "sandbox", 7) == 0 && !e->read_over && e->cleared == 0
                     ? PROBE_UNAVAILABLE
                     : PROBE_STOPPED;
      return;
    case ProbeLineKind::kUnknown:
      break;
    }
  e->state = PROBE_STOPPED; /* nothing the probe says */
}

/* Takes the next whole line of what the probe has said, if there is one. */
gboolean
take_line (Escort *e)
{
  char *newline = static_cast<char *> (std::memchr (e->buffer, '\n', e->used));
  if (!newline)
    {
      if (e->used == sizeof e->buffer)
        {
          say (e, "a line too long");
          e->state = PROBE_STOPPED;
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
gboolean
fill (Escort *e, gint wait_ms)
{
  pollfd p = { e->fd, POLLIN, 0 };
  const int ready = poll (&p, 1, wait_ms);
  if (ready < 0 && errno == EINTR)
    return TRUE;
  if (ready <= 0)
    return FALSE;
  const ssize_t n = read (e->fd, e->buffer + e->used, sizeof e->buffer - e->used);
  if (n < 0 && (errno == EINTR || errno == EAGAIN))
    return TRUE;
  if (n <= 0)
    e->eof = TRUE;
  else
    e->used += gsize (n);
  return TRUE;
}

/* Follows what the probe says until DONE holds, it stops going, or WAIT_MS
   have passed; a negative WAIT_MS waits for as long as it keeps talking,
   and gives it up once it has been silent for its stall time. */
template <typename Done>
void
follow (Escort *e, gint wait_ms, Done done)
{
  const gint64 deadline = now_ms () + std::max (wait_ms, 0);
  while (!done () && e->state == PROBE_GOING)
    {
      if (take_line (e))
        continue;
      if (e->state != PROBE_GOING)
        return;
      if (e->eof)
        {
          heed_end (e);
          return;
        }
      if (wait_ms >= 0)
        {
          if (!fill (e, gint (std::max<gint64> (deadline - now_ms (), 0))))
            return;
          continue;
        }
      if (fill (e, gint (e->stall_ms)))
        continue;
      g_snprintf (e->report, sizeof e->report, "no word from it for %u ms", e->stall_ms);
      int status = 0;
      reap (e, TRUE, &status);
      e->state = PROBE_STOPPED;
    }
  /* Once it has given its verdict it only has to exit. */
  int status = 0;
  if (e->state != PROBE_GOING && e->pid > 0 && waitpid (e->pid, &status, WNOHANG) == e->pid)
    e->pid = 0;
}

/* The view's function may end the escort, or ask for a new watch: this one
   goes unless the view still waits on it. */
gboolean
on_output (gint, GIOCondition, gpointer user)
{
  Escort *e = static_cast<Escort *> (user);
  const guint watch = e->watch;
  e->watch = 0;
  if (!e->func (e->data) || e->watch)
    return FALSE;
  e->watch = watch;
  return TRUE;
}

} // namespace

const char *
escort_probe_path (void)
{
  static char path[PATH_MAX];
  const char *chosen = std::getenv ("FLICKVIEW_PROBE");
  if (chosen && *chosen)
    return chosen;
  const char *fixed = FLICKVIEW_PROBE_PATH;
  if (*fixed == '\0' || *fixed == '/')
    return fixed;
  const ssize_t n = readlink ("/proc/self/exe", path, sizeof path);
  const char *slash = n > 0 ? static_cast<const char *> (memrchr (path, '/', gsize (n))) : NULL;
  const gsize folder = slash ? gsize (slash - path) + 1 : 0;
  const gsize length = std::strlen (fixed);
  if (folder == 0 || folder + length >= sizeof path)
    return fixed;
  std::memcpy (path + folder, fixed, length + 1);
  return path;
}

Escort *
escort_start (const guint8 *data, gsize size, const guint16 background[3], int *error)
{
  const char *path = escort_probe_path ();
  /* The spawn says why it could not run the probe only where the child
     shares the parent's memory until it runs the program, which valgrind's
     does not; asking first gives the reason everywhere. */
  if (access (path, X_OK) != 0)
    {
      *error = errno;
      return NULL;
    }
  int pipe_ends[2] = { -1, -1 };
  const int input = stream_file (data, size);
  if (input < 0 || pipe2 (pipe_ends, O_CLOEXEC) != 0)
    {
      *error = errno;
      if (input >= 0)
        close (input);
      return NULL;
    }
  /* The probe gets at most a pipe's worth ahead of what the view has read. */
  fcntl (pipe_ends[1], F_SETPIPE_SZ, 4096);
  fcntl (pipe_ends[0], F_SETFL, O_NONBLOCK);

  ProbeOptions options = {};
  std::copy (background, background + 3, options.background);
  options.budget_ms = budget_override ();
  ProbeArgText text;
  char *argv[kProbeMaxArgs];
  probe_arguments (path, options, &text, argv);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init (&actions);
  posix_spawn_file_actions_adddup2 (&actions, input, 0);
  posix_spawn_file_actions_adddup2 (&actions, pipe_ends[1], 1);
  posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np (&actions, 3);
  pid_t pid = 0;
  *error = posix_spawn (&pid, path, &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy (&actions);
  close (input);
  close (pipe_ends[1]);
  if (*error != 0)
    {
      close (pipe_ends[0]);
      return NULL;
    }
  Escort *e = g_new0 (Escort, 1);
  e->pid = pid;
  e->fd = pipe_ends[0];
  const unsigned budget
      = options.budget_ms ? options.budget_ms : std::max (kProbeReadBudgetMs, kProbeStepBudgetMs);
  e->stall_ms = budget * kProbeStallFactor;
  e->state = PROBE_GOING;
  return e;
}

EscortAnswer
escort_may_read (Escort *e, guint64 end)
{
  follow (e, -1, [e, end] { return e->cleared >= end || e->read_over; });
  if (e->state == PROBE_UNAVAILABLE)
    return ESCORT_UNAVAILABLE;
  return e->cleared >= end ? ESCORT_GO : ESCORT_STOP;
}

EscortAnswer
escort_may_step (Escort *e, guint step, gint wait_ms)
{
  follow (e, wait_ms, [e, step] { return e->steps > step; });
  if (e->steps > step)
    return ESCORT_GO;
  switch (e->state)
    {
    case PROBE_GOING:
      return ESCORT_WAIT;
    case PROBE_ENDED:
      return ESCORT_GO;
    case PROBE_UNAVAILABLE:
      return ESCORT_UNAVAILABLE;
    case PROBE_FAILED:
    case PROBE_STOPPED:
      break;
    }
  return ESCORT_STOP;
}

gboolean
escort_in_step (Escort *e, guint step, gint status, guint32 frame, guint32 layer, guint32 playtime)
{
  if (step >= e->steps)
    return e->state == PROBE_ENDED;
  const ProbeLine &s = e->step;
  return s.step == step && s.status == status && s.frame == frame && s.layer == layer
         && s.playtime == playtime;
}

void
escort_watch (Escort *e, GSourceFunc func, gpointer data)
{
  e->func = func;
  e->data = data;
  if (!e->watch)
    e->watch = g_unix_fd_add (e->fd, GIOCondition (G_IO_IN | G_IO_HUP | G_IO_ERR), on_output, e);
}

const char *
escort_report (Escort *e)
{
  return e->report;
}

void
escort_done (Escort *e)
{
  if (!e)
    return;
  if (e->watch)
    g_source_remove (e->watch);
  int status = 0;
  reap (e, TRUE, &status);
  close (e->fd);
  g_free (e);
}
