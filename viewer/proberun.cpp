/*
 * Runs the probe as a child process and turns its one-line report into a verdict. probe_start
 * hands the child the stream as standard input and keeps the read end of a pipe on its standard
 * output; the caller's ProbeRun holds that end and the process id. After a successful start,
 * probe_finish or probe_abandon has to follow, since both go through reap, which closes the pipe
 * and collects the child.
 */
#include "proberun.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

/* Where the probe is, fixed when the program is built: relative to the
   program's own folder, or absolute; empty for none. */
#ifndef FLICKVIEW_PROBE_PATH
#define FLICKVIEW_PROBE_PATH "../libexec/flickview-probe"
#endif

namespace {

bool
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

// Monotonic, so that setting the system clock cannot stretch or cut short a deadline.
long
now_ms ()
{
  timespec t = {};
  clock_gettime (CLOCK_MONOTONIC, &t);
  return long (t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

/* The stream in a file of its own in memory, read from its start. */
int
stream_file (const std::uint8_t *data, std::size_t size)
{
  // A file rather than a second pipe: the child reads at its own pace and the parent never blocks
  // feeding it.
  const int fd = memfd_create ("flickview-stream", MFD_CLOEXEC);
  if (fd < 0)
    return -1;
  // The child's duplicate shares this file offset; without the rewind it would meet end of file at
  // once.
  if (!write_all (fd, data, size) || lseek (fd, 0, SEEK_SET) != 0)
    {
      // close may overwrite errno. EIO replaces a 0, which probe_start's caller would take for no
      // error.
      const int error = errno;
      close (fd);
      errno = error ? error : EIO;
      return -1;
    }
  return fd;
}

// Resets each field it has dealt with, so a second call does nothing and leaves *STATUS as it was.
void
reap (ProbeRun *run, bool kill_it, int *status)
{
  if (run->report >= 0)
    {
      close (run->report);
      run->report = -1;
    }
  if (run->pid <= 0)
    return;
  // Until waitpid collects the child its id cannot be reused, so the signal cannot reach another
  // process.
  if (kill_it)
    kill (run->pid, SIGKILL);
  while (waitpid (run->pid, status, 0) < 0 && errno == EINTR)
    ;
  run->pid = 0;
}

} // namespace

const char *
probe_path ()
{
  static char path[PATH_MAX];
  const char *chosen = std::getenv ("FLICKVIEW_PROBE");
  if (chosen && *chosen)
    return chosen;
  const char *fixed = FLICKVIEW_PROBE_PATH;
  if (*fixed == '\0' || *fixed == '/')
    return fixed;
  // readlink adds no NUL, hence the search bounded by n. From /opt/bin/view, folder is 9 and the
  // result is /opt/bin/../libexec/flickview-probe.
  const ssize_t n = readlink ("/proc/self/exe", path, sizeof path);
  const char *slash = n > 0 ? static_cast<const char *> (memrchr (path, '/', n)) : NULL;
  const std::size_t folder = slash ? std::size_t (slash - path) + 1 : 0;
  const std::size_t length = std::strlen (fixed);
  if (folder == 0 || folder + length >= sizeof path)
    return fixed;
  std::memcpy (path + folder, fixed, length + 1);
  return path;
}

bool
probe_start (ProbeRun *run, const char *path, const std::uint8_t *data, std::size_t size,
             const std::uint16_t background[3], int *error)
{
  *run = { 0, -1 };
  /* The spawn says why it could not run the probe only where the child
     shares the parent's memory until it runs the program, which valgrind's
     does not; asking first gives the reason everywhere. */
  if (access (path, X_OK) != 0)
    {
      *error = errno;
      return false;
    }
  int pipe_ends[2] = { -1, -1 };
  const int input = stream_file (data, size);
  if (input < 0 || pipe2 (pipe_ends, O_CLOEXEC) != 0)
    {
      *error = errno;
      if (input >= 0)
        close (input);
      return false;
    }

  char colour[32];
  std::snprintf (colour, sizeof colour, "%u,%u,%u", background[0], background[1], background[2]);
  char *const argv[] = { const_cast<char *> (path), const_cast<char *> ("--background"), colour,
                         NULL };
  posix_spawn_file_actions_t actions;
  // The actions run in this order: closing from 3 up must come last, or the sources of both
  // duplicates would be gone.
  posix_spawn_file_actions_init (&actions);
  posix_spawn_file_actions_adddup2 (&actions, input, 0);
  posix_spawn_file_actions_adddup2 (&actions, pipe_ends[1], 1);
  posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np (&actions, 3);
  pid_t pid = 0;
  *error = posix_spawn (&pid, path, &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy (&actions);
  close (input);
  // While the parent held a write end, probe_finish would never see end of file.
  close (pipe_ends[1]);
  if (*error != 0)
    {
      close (pipe_ends[0]);
      return false;
    }
  *run = { pid, pipe_ends[0] };
  return true;
}

ProbeVerdict
probe_finish (ProbeRun *run, int deadline_ms, char *report, std::size_t size)
{
  const long deadline = now_ms () + deadline_ms;
  std::size_t used = 0;
  bool ended = false;
  while (!ended && now_ms () < deadline)
    {
      pollfd p = { run->report, POLLIN, 0 };
      const int ready = poll (&p, 1, int (deadline - now_ms ()));
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready <= 0)
        break;
      char chunk[512];
      const ssize_t n = read (run->report, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        ended = true;
      // Needs SIZE of at least 1. What does not fit is still read and dropped, so a long report
      // cannot block the child on a full pipe.
      for (ssize_t i = 0; i < n && used + 1 < size; ++i)
        report[used++] = chunk[i];
    }
  report[used] = '\0';
  if (char *newline = std::strchr (report, '\n'))
    *newline = '\0';

  int status = 0;
  reap (run, !ended, &status);
  if (!ended)
    {
      // Replaces whatever part of a report had arrived.
      std::snprintf (report, size, "no report within %d ms", deadline_ms);
      return ProbeVerdict::kRefused;
    }
  if (std::strncmp (report, "played ", 7) == 0)
    return ProbeVerdict::kPlayed;
  if (std::strncmp (report, "refused reason=library:", 23) == 0)
    return ProbeVerdict::kLibraryError;
  // A prefix, so it covers "sandbox:open" too.
  if (std::strncmp (report, "refused reason=sandbox", 22) == 0)
    return ProbeVerdict::kUnavailable;
  // Only a child that wrote nothing is judged by its exit status; other text stays in REPORT as
  // the reason.
  if (used == 0 && WIFSIGNALED (status))
    std::snprintf (report, size, "ended by signal %d", WTERMSIG (status));
  else if (used == 0 && WEXITSTATUS (status) == 127)
    {
      /* what a spawned child says when it could not run the program */
      std::snprintf (report, size, "could not be run");
      return ProbeVerdict::kUnavailable;
    }
  else if (used == 0)
    std::snprintf (report, size, "no report, exit status %d", WEXITSTATUS (status));
  return ProbeVerdict::kRefused;
}

void
probe_abandon (ProbeRun *run)
{
  int status = 0;
  reap (run, true, &status);
}
