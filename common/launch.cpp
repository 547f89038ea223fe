#include "launch.h"

#include "pieces.h"
#include "valgrind.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

/* Where the probe is, fixed when the programs are built: relative to the
   program's own folder, or absolute; empty for none. */
#ifndef FLICKVIEW_PROBE_PATH
#define FLICKVIEW_PROBE_PATH "../libexec/flickview-probe"
#endif

const char *
probe_named (void)
{
  const char *chosen = std::getenv ("FLICKVIEW_PROBE");
  return chosen && *chosen ? chosen : nullptr;
}

const char *
probe_locate (void)
{
  static char path[PATH_MAX];
  if (const char *chosen = probe_named ())
    return chosen;
  const char *fixed = FLICKVIEW_PROBE_PATH;
  if (*fixed == '\0' || *fixed == '/')
    return fixed;
  const ssize_t n = readlink ("/proc/self/exe", path, sizeof path);
  const char *slash
      = n > 0 ? static_cast<const char *> (memrchr (path, '/', std::size_t (n))) : nullptr;
  const std::size_t folder = slash ? std::size_t (slash - path) + 1 : 0;
  const std::size_t length = std::strlen (fixed);
  if (folder == 0 || folder + length >= sizeof path)
    return fixed;
  std::memcpy (path + folder, fixed, length + 1);
  return path;
}

unsigned
probe_budget_override (void)
{
  const char *text = std::getenv ("FLICKVIEW_PROBE_BUDGET_MS");
  if (!text || !*text)
    return 0;
  char *end = nullptr;
  const unsigned long ms = std::strtoul (text, &end, 10);
  return *end == '\0' && ms > 0 && ms < 3600000 ? unsigned (ms) : 0;
}

unsigned
probe_budget_ms (unsigned budget_ms)
{
  return budget_ms ? budget_ms : std::max (kProbeReadBudgetMs, kProbeStepBudgetMs);
}

/* The stream, cut into pieces, in a file of its own in memory that nobody
   can change once it is written: the probe maps it. */
static int
stream_file (const std::uint8_t *data, std::size_t size, std::uint64_t *bytes)
{
  const int fd = memfd_create ("flickview-stream", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0)
    return -1;
  const std::size_t cut = pieces_cut_size (data, size);
  void *map = MAP_FAILED;
  if (cut > 0 && ftruncate (fd, off_t (cut)) == 0)
    map = mmap (nullptr, cut, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map != MAP_FAILED)
    {
      pieces_cut (data, size, static_cast<std::uint8_t *> (map));
      munmap (map, cut);
    }
  const int seals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  if (map == MAP_FAILED || fcntl (fd, F_ADD_SEALS, seals) != 0)
    {
      const int error = errno ? errno : EINVAL;
      close (fd);
      errno = error;
      return -1;
    }
  *bytes = cut;
  return fd;
}

/* Runs the probe at PATH on its descriptors: nothing on its standard
   input, its output into OUTPUT, nothing to say on its standard error,
   and CONTROL as descriptor 3. */
static int
spawn (const char *path, const ProbeOptions &options, int output, int control, pid_t *pid)
{
  ProbeArgText text = {};
  char *argv[kProbeMaxArgs];
  probe_arguments (path, options, &text, argv);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init (&actions);
  posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2 (&actions, output, 1);
  posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2 (&actions, control, kProbeCreditFd);
  posix_spawn_file_actions_addclosefrom_np (&actions, kProbeCreditFd + 1);
  const int error = posix_spawn (pid, path, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy (&actions);
  return error;
}

static void
close_fd (int *fd)
{
  if (*fd >= 0)
    close (*fd);
  *fd = -1;
}

int
probe_start (const char *path, ProbeOptions options, const std::uint8_t *data, std::size_t size,
             ProbeChild *child)
{
  *child = {};
  child->pidfd = child->output = child->control = child->stream = -1;
  /* The spawn says why it could not run the probe only where the child
     shares the parent's memory until it runs the program, which valgrind's
     does not: asking first gives the reason everywhere. */
  if (access (path, X_OK) != 0)
    return errno;
  int pipe_ends[2] = { -1, -1 }, control[2] = { -1, -1 };
  child->stream = stream_file (data, size, &child->stream_bytes);
  int error = child->stream < 0 || pipe2 (pipe_ends, O_CLOEXEC) != 0
                      || socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0
                  ? errno
                  : 0;
  options.handed = true;
  if (error == 0)
    error = spawn (path, options, pipe_ends[1], control[1], &child->pid);
  close_fd (&pipe_ends[1]);
  close_fd (&control[1]);
  child->output = pipe_ends[0];
  child->control = control[0];
  if (error != 0)
    {
      child->pid = 0;
      probe_end (child);
      return error;
    }
  fcntl (child->output, F_SETFL, O_NONBLOCK);
  /* Not reaped before its program does it, the child cannot have been
     replaced by another process under its pid. */
  if (!RUNNING_ON_VALGRIND)
    child->pidfd = int (syscall (SYS_pidfd_open, child->pid, 0u));
  child->has_cpu = clock_getcpuclockid (child->pid, &child->cpu) == 0;
  return 0;
}

bool
probe_hand_over (ProbeChild *child)
{
  if (child->stream < 0)
    return false;
  ProbeText line;
  probe_line_stream (&line, child->stream_bytes);
  iovec data = { line.text, line.length };
  alignas (cmsghdr) char room[CMSG_SPACE (sizeof (int))] = {};
  msghdr message = {};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = room;
  message.msg_controllen = sizeof room;
  cmsghdr *passed = CMSG_FIRSTHDR (&message);
  passed->cmsg_level = SOL_SOCKET;
  passed->cmsg_type = SCM_RIGHTS;
  passed->cmsg_len = CMSG_LEN (sizeof (int));
  std::memcpy (CMSG_DATA (passed), &child->stream, sizeof (int));
  ssize_t sent;
  while ((sent = sendmsg (child->control, &message, MSG_NOSIGNAL | MSG_DONTWAIT)) < 0
         && errno == EINTR)
    ;
  /* The probe holds it now; this process needs it no longer. */
  close_fd (&child->stream);
  return sent == ssize_t (line.length);
}

bool
probe_tell (ProbeChild *child, const ProbeText &line)
{
  ssize_t sent;
  while ((sent = send (child->control, line.text, line.length, MSG_NOSIGNAL | MSG_DONTWAIT)) < 0
         && errno == EINTR)
    ;
  return sent == ssize_t (line.length);
}

std::uint64_t
probe_cpu_ms (const ProbeChild *child)
{
  timespec t = {};
  if (!child->has_cpu || child->pid <= 0 || clock_gettime (child->cpu, &t) != 0)
    return 0;
  return std::uint64_t (t.tv_sec) * 1000 + std::uint64_t (t.tv_nsec) / 1000000;
}

/* Probes ended that had not gone yet, reaped later. */
static pid_t unreaped[16];

void
probe_reap_ended (void)
{
  for (pid_t &pid : unreaped)
    if (pid > 0 && waitpid (pid, nullptr, WNOHANG) != 0)
      pid = 0;
}

/* Waits for PID, killed, at most this long: a small process goes in well
   under a millisecond, one that held gigabytes takes the kernel a while to
   take apart, and is reaped later rather than waited for (a program that
   quits has it reaped by the system). */
static constexpr int kReapWaitMs = 50;

static bool
reaped (pid_t pid, int pidfd)
{
  if (waitpid (pid, nullptr, WNOHANG) != 0)
    return true;
  if (pidfd >= 0)
    {
      pollfd p = { pidfd, POLLIN, 0 };
      while (poll (&p, 1, kReapWaitMs) < 0 && errno == EINTR)
        ;
      return waitpid (pid, nullptr, WNOHANG) != 0;
    }
  for (int ms = 0; ms < kReapWaitMs; ++ms)
    {
      const timespec pause = { 0, 1000000 };
      nanosleep (&pause, nullptr);
      if (waitpid (pid, nullptr, WNOHANG) != 0)
        return true;
    }
  return false;
}

void
probe_end (ProbeChild *child)
{
  /* Its pipes closed first, a probe that cannot be signalled (a process
     confined since it started it may signal no other by its pid, only
     through the pidfd, which some kernels and valgrind lack) ends at its
     next line or credit, or once its budget is spent. */
  close_fd (&child->output);
  close_fd (&child->control);
  close_fd (&child->stream);
  probe_reap_ended ();
  if (child->pid > 0)
    {
      const bool killed
          = (child->pidfd >= 0
             && syscall (SYS_pidfd_send_signal, child->pidfd, SIGKILL, nullptr, 0u) == 0)
            || kill (child->pid, SIGKILL) == 0;
      if (!killed || !reaped (child->pid, child->pidfd))
        {
          pid_t *room = std::find (std::begin (unreaped), std::end (unreaped), 0);
          if (room != std::end (unreaped))
            *room = child->pid;
        }
    }
  child->pid = 0;
  close_fd (&child->pidfd);
  child->has_cpu = false;
}

ProbeTake
probe_reader_take (ProbeReader *r, ProbeLine *line, char *text, std::size_t room)
{
  char *newline = static_cast<char *> (std::memchr (r->buffer, '\n', r->used));
  if (!newline)
    return r->used == sizeof r->buffer ? ProbeTake::kTooLong : ProbeTake::kNone;
  const std::size_t length = std::size_t (newline - r->buffer);
  *line = probe_parse_line (r->buffer, length);
  if (room > 0)
    {
      const std::size_t copied = std::min (length, room - 1);
      std::memcpy (text, r->buffer, copied);
      text[copied] = '\0';
    }
  std::memmove (r->buffer, newline + 1, r->used - length - 1);
  r->used -= length + 1;
  return ProbeTake::kLine;
}

bool
probe_reader_fill (ProbeReader *r, int fd)
{
  if (r->eof || r->used == sizeof r->buffer)
    return false;
  ssize_t n;
  while ((n = read (fd, r->buffer + r->used, sizeof r->buffer - r->used)) < 0 && errno == EINTR)
    ;
  if (n < 0)
    {
      /* Nothing yet; any other error ends what it says. */
      r->eof = errno != EAGAIN && errno != EWOULDBLOCK;
      return r->eof;
    }
  if (n == 0)
    r->eof = true;
  r->used += std::size_t (n);
  return true;
}
