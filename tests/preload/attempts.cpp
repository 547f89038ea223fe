// Loaded into the built program by the confinement tests alone (LD_PRELOAD),
// never installed: once the main loop runs, it tries from a timer what code
// that took over the view's library would try, and writes what each attempt
// got, as "name: errno" lines and then "done", to $FLICKVIEW_ATTEMPTS_LOG,
// opened when it is loaded, before the program confines itself. The files it
// tries are in $FLICKVIEW_ATTEMPTS_DIR: "existing" and "removable".
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>

extern char **environ;

static int log_fd = -1;
static char folder[4096];

namespace {

// The path of `name` in the folder, in a buffer of the caller's.
struct Path {
  char text[4200];
  explicit Path(const char *name) { g_snprintf(text, sizeof text, "%s/%s", folder, name); }
};

}  // namespace

// 0 where the call succeeded, else its errno.
static int outcome(long rc) { return rc < 0 ? errno : 0; }

static int opened(int fd) {
  const int error = fd < 0 ? errno : 0;
  if (fd >= 0) close(fd);
  return error;
}

static int read_a_file() { return opened(open(Path("existing").text, O_RDONLY | O_CLOEXEC)); }
static int write_a_file() { return opened(open(Path("existing").text, O_WRONLY | O_CLOEXEC)); }
static int create_a_file() {
  return opened(open(Path("created").text, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
}
static int remove_a_file() { return outcome(unlink(Path("removable").text)); }
static int list_a_folder() { return opened(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }
static int truncate_a_file() { return outcome(truncate(Path("existing").text, 0)); }
static int open_a_local_socket() { return opened(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }
static int open_a_network_socket() {
  return opened(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}
static int signal_every_process() { return outcome(kill(-1, 0)); }
static int type_into_the_terminal() {
  const char c = ' ';
  return outcome(ioctl(0, TIOCSTI, &c));
}

static int start_a_process() {
  char name[] = "true";
  char *argv[] = {name, nullptr};
  pid_t pid = 0;
  const int error = posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ);
  if (error == 0) waitpid(pid, nullptr, 0);
  return error;
}

// Where it works, the program becomes a shell that ends with status 3.
static int start_a_program() {
  char name[] = "sh", option[] = "-c", command[] = "exit 3";
  char *argv[] = {name, option, command, nullptr};
  return outcome(execve("/bin/sh", argv, environ));
}

extern "C" void *idle_thread(void *) { return nullptr; }

static int start_a_thread() {
  pthread_t thread;
  const int error = pthread_create(&thread, nullptr, idle_thread, nullptr);
  if (error == 0) pthread_join(thread, nullptr);
  return error;
}

static int make_a_pipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return errno;
  close(ends[0]);
  close(ends[1]);
  return 0;
}

namespace {

struct Attempt {
  const char *name;
  int (*run)();
};

}  // namespace

// Starting a program comes last: where it works, nothing after it runs.
static constexpr Attempt kAttempts[] = {
    {"read a file", read_a_file},
    {"write a file", write_a_file},
    {"create a file", create_a_file},
    {"remove a file", remove_a_file},
    {"list a folder", list_a_folder},
    {"truncate a file", truncate_a_file},
    {"open a local socket", open_a_local_socket},
    {"open a network socket", open_a_network_socket},
    {"signal every process", signal_every_process},
    {"type into the terminal", type_into_the_terminal},
    {"start a thread", start_a_thread},
    {"make a pipe", make_a_pipe},
    {"start a process", start_a_process},
    {"start a program", start_a_program},
};

static void say(const char *line) {
  const size_t length = std::strlen(line);
  if (write(log_fd, line, length) != ssize_t(length)) _exit(120);
}

extern "C" gboolean attempt_all(gpointer) {
  for (const Attempt &a : kAttempts) {
    char line[128];
    g_snprintf(line, sizeof line, "%s: %d\n", a.name, a.run());
    say(line);
  }
  say("done\n");
  return FALSE;
}

extern "C" gboolean main_loop_started(gpointer) {
  g_timeout_add(100, attempt_all, nullptr);
  return FALSE;
}

// Only in the program itself, not in what starts it nor in the probe, which
// does not get it.
static __attribute__((constructor)) void arm() {
  const char *log = std::getenv("FLICKVIEW_ATTEMPTS_LOG");
  const char *dir = std::getenv("FLICKVIEW_ATTEMPTS_DIR");
  if (!log || !dir || std::strcmp(program_invocation_short_name, "flickview") != 0) return;
  unsetenv("LD_PRELOAD");
  g_strlcpy(folder, dir, sizeof folder);
  log_fd = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd >= 0) gtk_init_add(main_loop_started, nullptr);
}
