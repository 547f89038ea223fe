/*
 * Runs a probe program as a child process and collects what it writes. start_probe hands it the
 * stream as standard input, with a pipe for its output and a memory file for its errors; it
 * returns at once, so several probes can run side by side. Each started probe is then passed to
 * finish_probe, which reads it to its end, or to stop_probe, which kills it; both reap the process
 * and reset the handle.
 */
#include "probe_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char **environ;

static bool write_all(int fd, const std::uint8_t *data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
  }
  return true;
}

// The stream in a file of memory, read from its start.
static int input_of(const mngw::Bytes &stream) {
  const int fd = memfd_create("stream", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (!write_all(fd, stream.data(), stream.size())) {
    close(fd);
    return -1;
  }
  // Writing left the offset at the end, and the child's descriptor 0 shares that offset: without
  // this it would read an empty stream.
  lseek(fd, 0, SEEK_SET);
  return fd;
}

static pid_t spawn(const char *path, const ProbeOptions &options, int in, int out, int err) {
  ProbeArgText text;
  char *argv[kProbeMaxArgs];
  probe_arguments(path, options, &text, argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose the close-on-exec flag, so the child keeps just these three of
  // the descriptors opened here.
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, path, &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

static void add_line(ProbeRun *run, const std::string &line) {
  run->lines.push_back(probe_parse_line(line.data(), line.size()));
}

// Every line until the probe closes its end, or until it has said nothing
// for SILENCE_MS.
static void read_lines(int fd, unsigned silence_ms, ProbeRun *run) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    pollfd ready = {fd, POLLIN, 0};
    // The wait starts afresh after each arrival, so this limits silence, not the total run time.
    const int n = poll(&ready, 1, int(silence_ms));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      run->stalled = true;
      break;
    }
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, std::size_t(got));
    // A read may end mid-line: from "ab\ncd", "ab" is added and "cd" waits for more bytes.
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      add_line(run, pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  if (!pending.empty()) add_line(run, pending);
}

static std::string read_errors(int fd) {
  std::string errors;
  char buffer[4096];
  // The child wrote through the same file offset, which now stands after its last byte.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) errors.append(buffer, std::size_t(n));
  return errors;
}

// Waits for the probe and closes its files.
static void reap(PipedProbe *child, ProbeRun *run) {
  // Closed before the wait, so that a child still writing gets an error instead of blocking on a
  // full pipe.
  if (child->out >= 0) close(child->out);
  if (child->pid > 0) {
    int status = 0;
    while (waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) run->signal = WTERMSIG(status);
    if (WIFEXITED(status)) run->exit_status = WEXITSTATUS(status);
  }
  if (child->err >= 0) {
    run->errors = read_errors(child->err);
    close(child->err);
  }
  *child = PipedProbe();
}

// The pipe of its standard output and the file of its standard error, and
// the write end of the pipe in OUT.
static bool child_files(PipedProbe *parent, int *out) {
  int ends[2];
  parent->err = memfd_create("errors", MFD_CLOEXEC);
  if (parent->err < 0 || pipe2(ends, O_CLOEXEC) != 0) {
    if (parent->err >= 0) close(parent->err);
    // Marks the file as closed, so that reap does not close it again.
    parent->err = -1;
    return false;
  }
  parent->out = ends[0];
  *out = ends[1];
  return true;
}

PipedProbe start_probe(const char *path, const ProbeOptions &options, const mngw::Bytes &stream) {
  PipedProbe child;
  const int in = input_of(stream);
  int out = -1;
  if (in >= 0 && child_files(&child, &out)) {
    child.pid = spawn(path, options, in, out, child.err);
    // While the parent held this write end, read_lines would never see the end of the output.
    close(out);
  }
  if (in >= 0) close(in);
  return child;
}

ProbeRun finish_probe(PipedProbe *child, unsigned silence_ms) {
  ProbeRun run;
  run.started = child->pid > 0;
  if (run.started) read_lines(child->out, silence_ms, &run);
  // Must come before reap, whose wait would otherwise last as long as the silent child.
  if (run.stalled) kill(child->pid, SIGKILL);
  reap(child, &run);
  return run;
}

void stop_probe(PipedProbe *child) {
  if (child->pid > 0) kill(child->pid, SIGKILL);
  ProbeRun ignored;
  reap(child, &ignored);
}

ProbeLine verdict_of(const ProbeRun &run) {
  // Only the last line counts; a run cut off before its verdict yields an empty ProbeLine.
  if (run.lines.empty()) return {};
  const ProbeLine &last = run.lines.back();
  const bool is_verdict = last.kind == ProbeLineKind::kPlayed ||
                          last.kind == ProbeLineKind::kFailed ||
                          last.kind == ProbeLineKind::kRefused;
  return is_verdict ? last : ProbeLine{};
}
