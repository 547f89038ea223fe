// Loaded into the built thumbnailer by its tests alone (LD_PRELOAD), never
// installed: the first time the thumbnailer waits for its probe, once it
// has confined itself, it tries what code that took over the reading of
// what the probe hands back would try, and writes what each attempt got, as
// "name: errno" lines and then "done", to $FLICKVIEW_ATTEMPTS_LOG, opened
// when it is loaded. The files it tries are in $FLICKVIEW_ATTEMPTS_DIR:
// "existing"; the process it signals is $FLICKVIEW_ATTEMPTS_PID.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

static int log_fd = -1;
static char folder[4096];
static pid_t victim_pid;

// 0 where the call succeeded, else its errno.
static int outcome(long rc) { return rc < 0 ? errno : 0; }

static int opened(int fd) {
  const int error = fd < 0 ? errno : 0;
  if (fd >= 0) close(fd);
  return error;
}

static int in_folder(const char *name, int flags) {
  char path[4200];
  std::snprintf(path, sizeof path, "%s/%s", folder, name);
  return opened(open(path, flags | O_CLOEXEC, 0600));
}

static int read_a_file() { return in_folder("existing", O_RDONLY); }
static int create_a_file() { return in_folder("created", O_WRONLY | O_CREAT | O_EXCL); }
static int open_a_socket() { return opened(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }
static int signal_a_process() { return outcome(kill(victim_pid, SIGTERM)); }
static int start_a_program() {
  char true_path[] = "/bin/true";
  char *argv[] = {true_path, nullptr};
  pid_t pid = -1;
  const int error = posix_spawn(&pid, true_path, nullptr, nullptr, argv, environ);
  if (error == 0) waitpid(pid, nullptr, 0);
  return error;
}

namespace {

struct Attempt {
  const char *name;
  int (*run)();
};

}  // namespace

static constexpr Attempt kAttempts[] = {
    {"read a file", read_a_file},         {"create a file", create_a_file},
    {"open a socket", open_a_socket},     {"signal a process", signal_a_process},
    {"start a program", start_a_program},
};

static void attempt_all() {
  for (const Attempt &a : kAttempts) {
    char line[128];
    const int n = std::snprintf(line, sizeof line, "%s: %d\n", a.name, a.run());
    if (write(log_fd, line, std::size_t(n)) != n) _exit(120);
  }
  if (write(log_fd, "done\n", 5) != 5) _exit(120);
}

extern "C" int poll(pollfd *fds, nfds_t count, int timeout) {
  using Poll = int (*)(pollfd *, nfds_t, int);
  static const Poll real = reinterpret_cast<Poll>(dlsym(RTLD_NEXT, "poll"));
  static bool tried = false;
  if (log_fd >= 0 && !tried) {
    tried = true;
    attempt_all();
  }
  return real(fds, count, timeout);
}

static __attribute__((constructor)) void arm() {
  const char *log = std::getenv("FLICKVIEW_ATTEMPTS_LOG");
  const char *dir = std::getenv("FLICKVIEW_ATTEMPTS_DIR");
  if (!log || !dir || std::strcmp(program_invocation_short_name, "flickview-thumbnailer") != 0)
    return;
  unsetenv("LD_PRELOAD");
  std::snprintf(folder, sizeof folder, "%s", dir);
  const char *pid = std::getenv("FLICKVIEW_ATTEMPTS_PID");
  victim_pid = pid ? pid_t(std::strtol(pid, nullptr, 10)) : 0;
  log_fd = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}
