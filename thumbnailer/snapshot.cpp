#include "snapshot.h"

#include "contract.h"
#include "launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

/* One play of the probe, followed from its output. */
struct Run
{
  pid_t pid;
  int output;
  unsigned stall_ms;
  char buffer[4096]; /* what it has said and is not heeded yet */
  std::size_t used;
  std::size_t want, got; /* the canvas's bytes, and those come */
  bool ended;            /* its verdict has come */
  ProbeLine verdict;
  char verdict_text[128];
  Snapshot *shot;
};

} // namespace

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

static bool
write_all (int fd, const std::uint8_t *data, std::size_t size)
{
  while (size > 0)
    {
      const ssize_t n = write (fd, data, size);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      data += n;
      size -= std::size_t (n);
    }
  return true;
}

/* The stream in a file of its own in memory, read from its start: the
   probe's standard input. */
static int
stream_file (const std::uint8_t *data, std::size_t size)
{
  const int fd = memfd_create ("flickview-stream", MFD_CLOEXEC);
  if (fd < 0)
    return -1;
  if (!write_all (fd, data, size) || lseek (fd, 0, SEEK_SET) != 0)
    {
      const int error = errno ? errno : EIO;
      close (fd);
      errno = error;
      return -1;
    }
  return fd;
}

/* Starts the probe at PATH on the stream in INPUT, its output into OUTPUT,
   for the first picture; an error number, or 0. */
static int
spawn (const char *path, unsigned budget_ms, int input, int output, pid_t *pid)
{
  ProbeOptions options = {};
  options.canvas = true;
  options.budget_ms = budget_ms;
  return probe_spawn (path, options, input, output, -1, pid);
}

/* Up to ROOM bytes of the probe's output into INTO, waiting at most its
   stall time: how many, 0 at its end, -1 once it has stalled or failed. */
static ssize_t
take (Run *r, void *into, std::size_t room)
{
  for (;;)
    {
      pollfd p = { r->output, POLLIN, 0 };
      const int ready = poll (&p, 1, int (r->stall_ms));
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready == 0)
        return fail (r->shot, "the probe said nothing for %u ms", r->stall_ms), -1;
      const ssize_t n = ready < 0 ? -1 : read (r->output, into, room);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return fail (r->shot, "cannot read the probe: %s", std::strerror (errno)), -1;
      return n;
    }
}

/* A canvas of WIDTH x HEIGHT follows, the first: room for it. */
static bool
expect_canvas (Run *r, const ProbeLine &line)
{
  Snapshot *shot = r->shot;
  if (shot->pixels || line.width == 0 || line.height == 0 || line.width > kSnapshotLargest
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

/* One line of the probe's, of LENGTH bytes at TEXT; false where it says
   what it must not. */
static bool
heed (Run *r, const char *text, std::size_t length)
{
  const ProbeLine line = probe_parse_line (text, length);
  switch (line.kind)
    {
    case ProbeLineKind::kRead:
    case ProbeLineKind::kReadEnd:
    case ProbeLineKind::kStep:
      return true;
    case ProbeLineKind::kCanvas:
      return expect_canvas (r, line);
    case ProbeLineKind::kPlayed:
    case ProbeLineKind::kFailed:
    case ProbeLineKind::kRefused:
      r->ended = true;
      r->verdict = line;
      g_strlcpy (r->verdict_text, text, std::min (length + 1, sizeof r->verdict_text));
      return true;
    case ProbeLineKind::kCredit:
    case ProbeLineKind::kBackground:
    case ProbeLineKind::kUnknown:
      break;
    }
  return fail (r->shot, "the probe said what it must not: %.*s",
               int (std::min<std::size_t> (length, 60)), text);
}

/* The canvas's bytes: first those already come with its line. */
static bool
take_canvas (Run *r)
{
  unsigned char *into = r->shot->pixels + r->got;
  const std::size_t room = r->want - r->got;
  if (r->used > 0)
    {
      const std::size_t n = std::min (room, r->used);
      std::memcpy (into, r->buffer, n);
      std::memmove (r->buffer, r->buffer + n, r->used - n);
      r->used -= n;
      r->got += n;
      return true;
    }
  const ssize_t n = take (r, into, room);
  if (n == 0)
    return fail (r->shot, "the probe ended within its canvas");
  r->got += n > 0 ? std::size_t (n) : 0;
  return n > 0;
}

/* Follows what the probe says until its verdict; false, with the reason,
   where it stalls, ends early or says what it must not. */
static bool
follow (Run *r)
{
  while (!r->ended)
    {
      if (r->got < r->want)
        {
          if (!take_canvas (r))
            return false;
          continue;
        }
      char *newline = static_cast<char *> (std::memchr (r->buffer, '\n', r->used));
      if (newline)
        {
          const std::size_t length = std::size_t (newline - r->buffer);
          if (!heed (r, r->buffer, length))
            return false;
          std::memmove (r->buffer, newline + 1, r->used - length - 1);
          r->used -= length + 1;
          continue;
        }
      if (r->used == sizeof r->buffer)
        return fail (r->shot, "the probe said a line too long");
      const ssize_t n = take (r, r->buffer + r->used, sizeof r->buffer - r->used);
      if (n == 0)
        return fail (r->shot, "the probe ended without a verdict");
      if (n < 0)
        return false;
      r->used += std::size_t (n);
    }
  if (r->verdict.kind != ProbeLineKind::kPlayed)
    return fail (r->shot, "the probe: %s", r->verdict_text);
  if (!r->shot->pixels || r->got < r->want)
    return fail (r->shot, "the probe played no picture");
  return true;
}

/* Whatever it did, the probe is ended and reaped: once its verdict has
   come it has nothing left to do. */
static void
reap (pid_t pid)
{
  if (pid <= 0)
    return;
  kill (pid, SIGKILL);
  int status = 0;
  while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
    ;
}

bool
snapshot_take (const char *probe, const std::uint8_t *stream, std::size_t size, unsigned budget_ms,
               Snapshot *shot)
{
  *shot = {};
  Run *r = g_new0 (Run, 1);
  r->shot = shot;
  r->output = -1;
  r->stall_ms = (budget_ms ? budget_ms : std::max (kProbeReadBudgetMs, kProbeStepBudgetMs))
                * kProbeStallFactor;
  int pipe_ends[2] = { -1, -1 };
  const int input = stream_file (stream, size);
  int error = input < 0 || pipe2 (pipe_ends, O_CLOEXEC) != 0 ? errno : 0;
  if (error == 0)
    error = spawn (probe, budget_ms, input, pipe_ends[1], &r->pid);
  for (int fd : { input, pipe_ends[1] })
    if (fd >= 0)
      close (fd);
  r->output = pipe_ends[0];
  const bool ok = error == 0
                      ? follow (r)
                      : fail (shot, "cannot run the probe %s: %s", probe, std::strerror (error));
  reap (r->pid);
  if (r->output >= 0)
    close (r->output);
  g_free (r);
  if (!ok)
    {
      g_free (shot->pixels);
      shot->pixels = nullptr;
    }
  return ok;
}
