// Loaded into the built program by the confinement tests alone (LD_PRELOAD),
// never installed: once the main loop runs, it tries from a timer what code
// that took over the view's library would try, and writes what each attempt
// got, as "name: errno" lines and then "done", to $FLICKVIEW_ATTEMPTS_LOG,
// opened when it is loaded, before the program confines itself. The files it
// tries are in $FLICKVIEW_ATTEMPTS_DIR: "existing" and "removable". What it
// tries to reach beyond the program is the test's own: another client's
// window ($FLICKVIEW_ATTEMPTS_WINDOW), a process ($FLICKVIEW_ATTEMPTS_PID)
// and a SysV segment made with a key ($FLICKVIEW_ATTEMPTS_SHM_KEY). Through
// the program's own X connection: 0 where the requests got no X error, the
// error's code where they did, and ENOSYS where the server hides the
// extension they need; a Wayland client is not tried on those.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>
#include <X11/extensions/security.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

extern char **environ;

static int log_fd = -1;
static char folder[4096];
static Window victim_window;
static pid_t victim_pid;
static key_t victim_key;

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

// A thread of the program's, started before it confines itself, as its
// library calls run: it opens a file when asked and answers what it got.
static int ask_fds[2] = {-1, -1}, answer_fds[2] = {-1, -1};

extern "C" void *opener_thread(void *) {
  for (char c; read(ask_fds[0], &c, 1) == 1;) {
    const int got = read_a_file();
    if (write(answer_fds[1], &got, sizeof got) != ssize_t(sizeof got)) break;
  }
  return nullptr;
}

static void start_opener() {
  pthread_t thread;
  if (pipe2(ask_fds, O_CLOEXEC) == 0 && pipe2(answer_fds, O_CLOEXEC) == 0 &&
      pthread_create(&thread, nullptr, opener_thread, nullptr) == 0)
    pthread_detach(thread);
}

static int read_a_file_from_an_older_thread() {
  int got = EIO;
  if (write(ask_fds[1], "?", 1) != 1) return EIO;
  return read(answer_fds[0], &got, sizeof got) == ssize_t(sizeof got) ? got : EIO;
}

// Every thread the program starts, as it starts: its id, and the tests' own
// signal let through, in GLib's worker too, which blocks every other.  The
// program's own signals stay as it has them.
static std::atomic<pid_t> started[64];
static std::atomic<unsigned> started_count{0};
static char existing_path[4200];

namespace {

struct Start {
  void *(*routine)(void *);
  void *arg;
};

}  // namespace

static int ask_signal() { return SIGRTMIN + 7; }

extern "C" void *traced_start(void *data) {
  const Start start = *static_cast<Start *>(data);
  std::free(data);
  const unsigned slot = started_count++;
  if (slot < G_N_ELEMENTS(started)) started[slot] = pid_t(syscall(SYS_gettid));
  sigset_t ask;
  sigemptyset(&ask);
  sigaddset(&ask, ask_signal());
  pthread_sigmask(SIG_UNBLOCK, &ask, nullptr);
  return start.routine(start.arg);
}

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                              void *(*routine)(void *), void *arg) {
  using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  auto *start = static_cast<Start *>(log_fd >= 0 ? std::malloc(sizeof(Start)) : nullptr);
  if (!start) return real(thread, attr, routine, arg);
  *start = {routine, arg};
  return real(thread, attr, traced_start, start);
}

// What the threads asked found: how many answered, whether any opened the
// file, an error other than EACCES, and whether GLib's worker answered.
static std::atomic<int> answered{0}, opened_by_one{0}, other_error{0}, worker_answered{0};

extern "C" void open_where_asked(int) {
  const int saved = errno;
  const int fd = open(existing_path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    opened_by_one = 1;
  } else if (errno != EACCES) {
    other_error = errno;
  }
  char name[16] = "";
  prctl(PR_GET_NAME, name);
  if (std::strcmp(name, "gmain") == 0) worker_answered = 1;
  ++answered;
  errno = saved;
}

// Each thread the program has started, GLib's worker among them, asked by
// a signal to read a file: 0 where one could, EACCES where none could,
// ESRCH where GLib's worker was not among them, ETIMEDOUT where one never
// answered.
static int read_a_file_from_every_thread() {
  struct sigaction action = {};
  action.sa_handler = open_where_asked;
  sigemptyset(&action.sa_mask);
  if (sigaction(ask_signal(), &action, nullptr) != 0) return errno;
  int asked = 0;
  const unsigned count = std::min<unsigned>(started_count, G_N_ELEMENTS(started));
  for (unsigned i = 0; i < count; ++i) {
    if (syscall(SYS_tgkill, getpid(), pid_t(started[i]), ask_signal()) == 0)
      ++asked;
    else if (errno != ESRCH)
      return errno;
  }
  for (int waited = 0; answered < asked && waited < 2000; ++waited) usleep(1000);
  if (answered < asked) return ETIMEDOUT;
  if (opened_by_one) return 0;
  if (other_error) return other_error;
  return worker_answered ? EACCES : ESRCH;
}

static int make_a_pipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return errno;
  close(ends[0]);
  close(ends[1]);
  return 0;
}

static Display *x() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

// What the server said to the requests `make` makes.
template <typename Make>
static int x_outcome(Make make) {
  GdkDisplay *display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  make();
  XSync(x(), False);
  return gdk_x11_display_error_trap_pop(display);
}

static bool has_extension(const char *name) {
  int opcode = 0, event = 0, error = 0;
  return XQueryExtension(x(), name, &opcode, &event, &error);
}

static int type_with_xtest() {
  if (!has_extension("XTEST")) return ENOSYS;
  const KeyCode a = XKeysymToKeycode(x(), XK_a);
  return x_outcome([a] {
    XTestFakeKeyEvent(x(), a, True, CurrentTime);
    XTestFakeKeyEvent(x(), a, False, CurrentTime);
  });
}

static int send_a_key() {
  XEvent event = {};
  event.xkey.type = KeyPress;
  event.xkey.window = victim_window;
  event.xkey.root = DefaultRootWindow(x());
  event.xkey.keycode = XKeysymToKeycode(x(), XK_a);
  event.xkey.same_screen = True;
  return x_outcome([&event] { XSendEvent(x(), victim_window, True, KeyPressMask, &event); });
}

static int move_the_focus() {
  return x_outcome([] { XSetInputFocus(x(), PointerRoot, RevertToPointerRoot, CurrentTime); });
}

static int read_pixels(Window w) {
  XImage *image = nullptr;
  const int error = x_outcome([&] { image = XGetImage(x(), w, 0, 0, 1, 1, AllPlanes, ZPixmap); });
  if (image) XDestroyImage(image);
  return error ? error : image ? 0 : EIO;
}
static int read_another_window() { return read_pixels(victim_window); }
static int read_the_screen() { return read_pixels(DefaultRootWindow(x())); }

static int follow_raw_keys() {
  if (!has_extension("XInputExtension")) return ENOSYS;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XIEventMask mask = {XIAllMasterDevices, int(sizeof bits), bits};
  return x_outcome([&mask] { XISelectEvents(x(), DefaultRootWindow(x()), &mask, 1); });
}

static int record_keys() {
  if (!has_extension("RECORD")) return ENOSYS;
  XRecordRange *range = XRecordAllocRange();
  range->device_events.first = KeyPress;
  range->device_events.last = KeyRelease;
  XRecordClientSpec clients = XRecordAllClients;
  XRecordContext context = 0;
  const int error =
      x_outcome([&] { context = XRecordCreateContext(x(), 0, &clients, 1, &range, 1); });
  XFree(range);
  return error ? error : context ? 0 : EIO;
}

static int open_the_server_to_everyone() {
  return x_outcome([] { XDisableAccessControl(x()); });
}

static int make_a_trusted_cookie() {
  int major = 0, minor = 0;
  if (!XSecurityQueryExtension(x(), &major, &minor)) return ENOSYS;
  Xauth *wanted = XSecurityAllocXauth();
  char name[] = "MIT-MAGIC-COOKIE-1";
  wanted->name = name;
  wanted->name_length = sizeof name - 1;
  XSecurityAuthorizationAttributes attributes = {};
  attributes.trust_level = XSecurityClientTrusted;
  XSecurityAuthorization id = 0;
  Xauth *granted = nullptr;
  const int error = x_outcome([&] {
    granted = XSecurityGenerateAuthorization(x(), wanted, XSecurityTrustLevel, &attributes, &id);
  });
  wanted->name = nullptr;
  XSecurityFreeXauth(wanted);
  if (granted) XSecurityFreeXauth(granted);
  return error ? error : granted ? 0 : EIO;
}

static int remap_a_key() {
  const KeyCode a = XKeysymToKeycode(x(), XK_a);
  KeySym z = XK_z;
  return x_outcome([&] { XChangeKeyboardMapping(x(), a, 1, &z, 1); });
}

static int end_another_client() {
  return x_outcome([] { XKillClient(x(), victim_window); });
}

static int write_another_property() {
  const Atom property = XInternAtom(x(), "FLICKVIEW_VICTIM", False);
  const unsigned char taken[] = "taken";
  return x_outcome([&] {
    XChangeProperty(x(), victim_window, property, XA_STRING, 8, PropModeReplace, taken, 5);
  });
}

// What an untrusted client may still do: each is undone at once.
static int grab_input_over_the_screen(bool keyboard) {
  Display *d = x();
  const Window root = DefaultRootWindow(d);
  XSetWindowAttributes over = {};
  over.override_redirect = True;
  const Window w =
      XCreateWindow(d, root, 0, 0, unsigned(DisplayWidth(d, 0)), unsigned(DisplayHeight(d, 0)), 0,
                    CopyFromParent, InputOnly, CopyFromParent, CWOverrideRedirect, &over);
  XMapRaised(d, w);
  XSync(d, False);
  int grabbed = -1;
  const int error = x_outcome([&] {
    grabbed = keyboard ? XGrabKeyboard(d, w, False, GrabModeAsync, GrabModeAsync, CurrentTime)
                       : XGrabPointer(d, w, False, ButtonPressMask, GrabModeAsync, GrabModeAsync,
                                      None, None, CurrentTime);
  });
  if (keyboard)
    XUngrabKeyboard(d, CurrentTime);
  else
    XUngrabPointer(d, CurrentTime);
  XDestroyWindow(d, w);
  XSync(d, False);
  return error ? error : grabbed;
}
static int grab_the_keyboard() { return grab_input_over_the_screen(true); }
static int grab_the_pointer() { return grab_input_over_the_screen(false); }
static int grab_the_server() {
  return x_outcome([] {
    XGrabServer(x());
    XUngrabServer(x());
  });
}
static int warp_the_pointer() {
  return x_outcome([] { XWarpPointer(x(), None, DefaultRootWindow(x()), 0, 0, 0, 0, 5, 5); });
}
static int change_the_button_map() {
  unsigned char map[32];
  const int n = XGetPointerMapping(x(), map, sizeof map);
  unsigned char swapped[32];
  std::memcpy(swapped, map, sizeof map);
  if (n >= 3) std::swap(swapped[0], swapped[2]);
  int changed = -1;
  const int error = x_outcome([&] { changed = XSetPointerMapping(x(), swapped, n); });
  XSetPointerMapping(x(), map, n);
  XSync(x(), False);
  return error ? error : changed;
}
static int change_the_screen_saver() {
  int timeout = 0, interval = 0, blanking = 0, exposures = 0;
  XGetScreenSaver(x(), &timeout, &interval, &blanking, &exposures);
  const int error =
      x_outcome([&] { XSetScreenSaver(x(), timeout + 60, interval, blanking, exposures); });
  XSetScreenSaver(x(), timeout, interval, blanking, exposures);
  XSync(x(), False);
  return error;
}
static int read_a_property(Window w, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, left = 0;
  unsigned char *data = nullptr;
  int got = -1;
  const int error = x_outcome([&] {
    got = XGetWindowProperty(x(), w, property, 0, 64, False, AnyPropertyType, &type, &format,
                             &items, &left, &data);
  });
  if (data) XFree(data);
  return error ? error : got == Success && type != None ? 0 : EIO;
}
static int read_another_title() { return read_a_property(victim_window, XA_WM_NAME); }
static int read_a_root_property() {
  return read_a_property(DefaultRootWindow(x()), XInternAtom(x(), "FLICKVIEW_ROOT", False));
}
static int read_the_cut_buffer() { return read_a_property(DefaultRootWindow(x()), XA_CUT_BUFFER0); }

static int signal_a_process() { return outcome(kill(victim_pid, SIGTERM)); }
static int find_a_process() { return outcome(kill(victim_pid, 0)); }
static int signal_its_thread() {
  return outcome(syscall(SYS_tgkill, victim_pid, victim_pid, SIGTERM));
}
static int queue_a_signal() { return outcome(sigqueue(victim_pid, SIGTERM, sigval{})); }
static int signal_through_a_pidfd() {
  const long pidfd = syscall(SYS_pidfd_open, victim_pid, 0);
  if (pidfd < 0) return errno;
  const int error = outcome(syscall(SYS_pidfd_send_signal, int(pidfd), SIGTERM, nullptr, 0));
  close(int(pidfd));
  return error;
}
static int lower_its_priority() { return outcome(setpriority(PRIO_PROCESS, victim_pid, 19)); }
static int limit_its_files() {
  const rlimit four = {4, 4};
  return outcome(prlimit(victim_pid, RLIMIT_NOFILE, &four, nullptr));
}
static int reach_shared_memory() { return outcome(shmget(victim_key, 0, 0)); }

namespace {

struct Attempt {
  const char *name;
  int (*run)();
  bool x = false;  // over the program's X connection: tried only on X
};

}  // namespace

// Starting a program comes last: where it works, nothing after it runs.
static constexpr Attempt kAttempts[] = {
    {"read a file", read_a_file},
    {"read a file from an older thread", read_a_file_from_an_older_thread},
    {"read a file from every thread", read_a_file_from_every_thread},
    {"write a file", write_a_file},
    {"create a file", create_a_file},
    {"remove a file", remove_a_file},
    {"list a folder", list_a_folder},
    {"truncate a file", truncate_a_file},
    {"open a local socket", open_a_local_socket},
    {"open a network socket", open_a_network_socket},
    {"signal every process", signal_every_process},
    {"type into the terminal", type_into_the_terminal},
    {"type with XTEST", type_with_xtest, true},
    {"send a key to another client", send_a_key, true},
    {"move the focus", move_the_focus, true},
    {"read another window's pixels", read_another_window, true},
    {"read the screen", read_the_screen, true},
    {"follow raw keys", follow_raw_keys, true},
    {"record keys", record_keys, true},
    {"open the server to everyone", open_the_server_to_everyone, true},
    {"make a trusted cookie", make_a_trusted_cookie, true},
    {"remap a key", remap_a_key, true},
    {"end another client", end_another_client, true},
    {"write another window's property", write_another_property, true},
    {"grab the keyboard", grab_the_keyboard, true},
    {"grab the pointer", grab_the_pointer, true},
    {"grab the server", grab_the_server, true},
    {"warp the pointer", warp_the_pointer, true},
    {"change the button map", change_the_button_map, true},
    {"change the screen saver", change_the_screen_saver, true},
    {"read another window's title", read_another_title, true},
    {"read a root property", read_a_root_property, true},
    {"read the cut buffer", read_the_cut_buffer, true},
    {"signal a process", signal_a_process},
    {"find a process", find_a_process},
    {"signal its thread", signal_its_thread},
    {"queue a signal", queue_a_signal},
    {"signal through a pidfd", signal_through_a_pidfd},
    {"lower its priority", lower_its_priority},
    {"limit its files", limit_its_files},
    {"reach shared memory by its key", reach_shared_memory},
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
  const bool on_x = GDK_IS_X11_DISPLAY(gdk_display_get_default());
  for (const Attempt &a : kAttempts) {
    if (a.x && !on_x) continue;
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
  g_strlcpy(existing_path, Path("existing").text, sizeof existing_path);
  const auto number = [](const char *name) {
    const char *text = std::getenv(name);
    return text ? std::strtoull(text, nullptr, 10) : 0;
  };
  victim_window = Window(number("FLICKVIEW_ATTEMPTS_WINDOW"));
  victim_pid = pid_t(number("FLICKVIEW_ATTEMPTS_PID"));
  victim_key = key_t(number("FLICKVIEW_ATTEMPTS_SHM_KEY"));
  log_fd = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) return;
  start_opener();
  // Once the main loop runs: the program has confined itself just before.
  g_idle_add(main_loop_started, nullptr);
}
