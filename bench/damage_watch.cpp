// damage_watch: runs a program on a private X server and records, from
// outside it, every screen update it makes (X DAMAGE on the root window),
// its CPU time and the server's, and its peak memory, with those of every
// process it starts (flickview's probe). On Wayland, with --commits, the
// updates are the commits the program makes, as libwl_commits.so preloaded
// into it reports them, and the server is the compositor.
//
//   damage_watch SECONDS SERVER_PID OUT [OPTIONS] -- PROGRAM ARGS...
//
// The program is started at once; recording stops SECONDS after its first
// update (after its first picture, with --picture), or when it exits, or
// GIVE_UP seconds after the exec where there is no such update (60). OUT gets one line per update
// rectangle,
//   damage T X Y W H
// with T in milliseconds since the exec, then
//   map T            the first toplevel window mapped
//   picture T        (with --picture) the first picture: the damage since
//                    the map, cut to the picture's place, centred in the
//                    window, has covered it, and its middle row is not of
//                    one colour
//   blank T          the same covered in one colour (a canvas not drawn yet,
//                    black or filled with the window's background)
//   mark T NAME      (with --marks) a line NAME the program wrote there
//   key T            (with --key-on) the key pressed
//   cpu T CLIENT SERVER   CPU milliseconds at time T
//   desc T PID CPU WRITTEN  at the same times, each live descendant: its
//                    CPU milliseconds and the bytes it has written
//   exit STATUS T    if it exited by itself, and when
//   rss KB           the program's peak resident set, as its rusage has it:
//                    the larger of its own and any child's it reaped
//   rss_self KB      the program's own peak
//   rss_all KB       the sum of the peaks of the program and of every
//                    descendant it had
//   rusage MS        the CPU time of the program and all its descendants,
//                    to the microsecond
//   descendants MS   the descendants' part of it: exact for those reaped here,
//                    as last seen for those the program reaped
//
// Options:
//   --picture W H    the program shows a picture of W x H pixels, centred in
//                    its window
//   --marks FD       the program writes lines on descriptor FD (the write end
//                    of a pipe this program inherits and the program too)
//   --key-on NAME MS press a key MS milliseconds after both the map and the
//                    mark NAME ("map" for the map alone)
//   --give-up S      stop S seconds after the exec without the update
//   --commits FD     no X server: the program, a Wayland client with
//                    libwl_commits.so preloaded, writes its commits on FD
//                    (the read end here, the write end inherited by both,
//                    named to the library by $FLICKVIEW_BENCH_COMMITS, the
//                    picture's size by $FLICKVIEW_BENCH_PICTURE);
//                    its map is its toplevel's first commit with a buffer,
//                    and the picture is found inside it. A line
//                      commit T
//                    follows each commit's damage. Not with --key-on.
//
// It makes itself the subreaper of the program's descendants, so that the
// ones the program leaves behind are reaped here, with their rusage.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

static std::string proc(pid_t pid, const std::string &file) {
  return "/proc/" + std::to_string(pid) + "/" + file;
}

static std::vector<pid_t> tasks_of(pid_t pid) {
  std::vector<pid_t> tasks;
  if (DIR *dir = opendir(proc(pid, "task").c_str())) {
    while (const dirent *e = readdir(dir))
      if (e->d_name[0] != '.') tasks.push_back(pid_t(std::atol(e->d_name)));
    closedir(dir);
  }
  return tasks;
}

// A process's CPU time in milliseconds, all its threads', to the nanosecond
// the scheduler counts and up to date while it runs: the clock ticks of
// /proc/PID/stat are too coarse for a frame, and /proc/PID/schedstat lags
// behind a running thread by up to a tick.
static double cpu_ms(pid_t pid) {
  clockid_t clock;
  timespec t{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The process's peak resident set so far; -1 once it has no memory.
static long peak_kb(pid_t pid) {
  std::ifstream in(proc(pid, "status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

static unsigned long long written(pid_t pid) {
  std::ifstream in(proc(pid, "io"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("wchar:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Every process below PID, at any depth.
static std::vector<pid_t> descendants_of(pid_t pid) {
  std::vector<pid_t> found;
  std::vector<pid_t> parents = {pid};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (pid_t task : tasks_of(parent)) {
      std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(task) +
                       "/children");
      for (long child; in >> child;) {
        found.push_back(pid_t(child));
        parents.push_back(pid_t(child));
      }
    }
  }
  return found;
}

static double usage_ms(const rusage &u) {
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

namespace {

// What has been seen of the program and of each of its descendants.
struct Seen {
  long peak_kb = 0;
  double cpu_ms = 0;
  bool reaped_here = false;
};

struct Options {
  double seconds = 0;
  pid_t server = 0;
  const char *out = nullptr;
  unsigned picture_w = 0, picture_h = 0;
  int marks = -1;
  std::string key_on;
  double key_delay_ms = 0;
  double give_up_ms = 60000;
  int commits = -1;
  char **program = nullptr;
};

}  // namespace

static bool parse(int argc, char **argv, Options *o) {
  if (argc < 6) return false;
  o->seconds = std::atof(argv[1]);
  o->server = pid_t(std::atol(argv[2]));
  o->out = argv[3];
  int i = 4;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const std::string word = argv[i];
    if (word == "--picture" && i + 2 < argc) {
      o->picture_w = unsigned(std::atol(argv[i + 1]));
      o->picture_h = unsigned(std::atol(argv[i + 2]));
      i += 2;
    } else if (word == "--marks" && i + 1 < argc) {
      o->marks = std::atoi(argv[++i]);
    } else if (word == "--commits" && i + 1 < argc) {
      o->commits = std::atoi(argv[++i]);
    } else if (word == "--give-up" && i + 1 < argc) {
      o->give_up_ms = std::atof(argv[++i]) * 1000;
    } else if (word == "--key-on" && i + 2 < argc) {
      o->key_on = argv[i + 1];
      o->key_delay_ms = std::atof(argv[i + 2]);
      i += 2;
    } else {
      return false;
    }
  }
  o->program = argv + i + 1;
  return i + 1 < argc && !(o->commits >= 0 && !o->key_on.empty());
}

namespace {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  long area() const { return long(w) * h; }
  // The part of R inside this one.
  Rect cut(const Rect &r) const {
    const int left = std::max(x, r.x), top = std::max(y, r.y);
    const int right = std::min(x + w, r.x + r.w), bottom = std::min(y + h, r.y + r.h);
    return right > left && bottom > top ? Rect{left, top, right - left, bottom - top} : Rect{};
  }
};

}  // namespace

// Where the picture shows: W x H centred in the toplevel window TOP, as
// flickview and its peers place it, on the root window's coordinates and
// cut to the screen. (The toolkit's child windows live in the client, not
// on the server.)
static Rect picture_area(Display *dpy, Window top, unsigned w, unsigned h) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, top, &a)) return {};
  const int x = a.x + a.border_width + (a.width - int(w)) / 2;
  const int y = a.y + a.border_width + (a.height - int(h)) / 2;
  const int right = std::min(x + int(w), DisplayWidth(dpy, DefaultScreen(dpy)));
  const int bottom = std::min(y + int(h), DisplayHeight(dpy, DefaultScreen(dpy)));
  const Rect area = {std::max(x, 0), std::max(y, 0), right - std::max(x, 0),
                     bottom - std::max(y, 0)};
  return area.w > 0 && area.h > 0 ? area : Rect{};
}

// Whether the row through the middle of AREA shows more than one colour: a
// canvas not drawn yet is all black, or all the window's background once
// flickview's read has ended and filled it for the frames to come. The
// benchmark's pictures all vary along that row.
static bool drawn(Display *dpy, const Rect &area) {
  XImage *row = XGetImage(dpy, DefaultRootWindow(dpy), area.x, area.y + area.h / 2,
                          unsigned(area.w), 1, AllPlanes, ZPixmap);
  if (!row) return true;
  const unsigned long first = XGetPixel(row, 0, 0);
  bool more = false;
  for (int x = 1; x < area.w && !more; ++x) more = XGetPixel(row, x, 0) != first;
  XDestroyImage(row);
  return more;
}

namespace {

// The first picture: the damage since the map, or since the last blank, cut
// to the picture's place, covering its visible part. A toolkit that draws
// the window in one (GTK 3) damages more than the picture's place at once.
struct PictureWatch {
  Rect area;
  long covered = 0;
  bool found = false;
  // Returns "picture", "blank" or nothing once DAMAGE is counted.
  const char *count(Display *dpy, const Rect &damage) {
    if (found || area.area() == 0) return nullptr;
    covered += area.cut(damage).area();
    if (covered < area.area()) return nullptr;
    covered = 0;
    found = drawn(dpy, area);
    return found ? "picture" : "blank";
  }
};

}  // namespace

static void press_key(Display *dpy, Window w) {
  XWindowAttributes a;
  XGetWindowAttributes(dpy, w, &a);
  XTestFakeMotionEvent(dpy, DefaultScreen(dpy), a.x + std::min(a.width, 600) / 2,
                       a.y + std::min(a.height, 600) / 2, CurrentTime);
  XSetInputFocus(dpy, w, RevertToPointerRoot, CurrentTime);
  const KeyCode q = XKeysymToKeycode(dpy, XStringToKeysym("q"));
  XTestFakeKeyEvent(dpy, q, True, CurrentTime);
  XTestFakeKeyEvent(dpy, q, False, CurrentTime);
  XFlush(dpy);
}

// The marks the program wrote since the last call, a line each.
static std::vector<std::string> read_marks(int fd, std::string *partial) {
  std::vector<std::string> marks;
  char buffer[512];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) return marks;
  partial->append(buffer, std::size_t(n));
  for (std::size_t end; (end = partial->find('\n')) != std::string::npos;) {
    marks.push_back(partial->substr(0, end));
    partial->erase(0, end + 1);
  }
  return marks;
}

namespace {

class Watch {
 public:
  Watch(const Options &o, std::FILE *out, Display *dpy, int damage_event)
      : o_(o), out_(out), dpy_(dpy), damage_event_(damage_event) {}
  void run();

 private:
  double ms() const {
    return std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
  }
  void sample(bool report);
  void events();
  void commits();
  void commit_line(const std::string &line);
  void marks();
  void maybe_press();
  void finish();
  void reap_left();

  const Options &o_;
  std::FILE *out_;
  Display *dpy_;
  int damage_event_;
  Clock::time_point start_;
  pid_t child_ = 0;
  std::map<pid_t, Seen> seen_;
  bool descendants_alive_ = false;
  double first_ = -1;
  Window top_ = 0;
  double mapped_at_ = -1, marked_at_ = -1, pressed_at_ = -1;
  PictureWatch picture_;
  double picture_at_ = -1;
  std::string partial_, commits_partial_;
  int status_ = 0;
  bool exited_ = false;
  rusage usage_{};
  double orphans_ms_ = 0;
};

// The program's and its descendants' memory is sampled on every turn of the
// loop, their peaks kept: a probe reaped by the program is gone with its
// figures.
void Watch::sample(bool report) {
  descendants_alive_ = false;
  const std::vector<pid_t> pids = descendants_of(getpid());
  for (pid_t pid : pids) {
    Seen &s = seen_[pid];
    if (pid != child_) {  // a zombie still has its clock, if not its memory
      const double cpu = cpu_ms(pid);
      if (cpu > s.cpu_ms) s.cpu_ms = cpu;
    }
    const long kb = peak_kb(pid);
    if (kb < 0) continue;
    if (kb > s.peak_kb) s.peak_kb = kb;
    descendants_alive_ = descendants_alive_ || pid != child_;
  }
  if (!report) return;
  const double t = ms();
  for (pid_t pid : pids)
    if (pid != child_ && peak_kb(pid) >= 0)
      std::fprintf(out_, "desc %.3f %d %.4f %llu\n", t, int(pid), seen_[pid].cpu_ms, written(pid));
}

void Watch::events() {
  while (XPending(dpy_)) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    const double t = ms();
    if (ev.type == damage_event_ + XDamageNotify) {
      const auto *d = reinterpret_cast<XDamageNotifyEvent *>(&ev);
      std::fprintf(out_, "damage %.3f %d %d %d %d\n", t, d->area.x, d->area.y, d->area.width,
                   d->area.height);
      if (first_ < 0 && top_) first_ = t;
      if (!top_) continue;
      if (const char *what =
              picture_.count(dpy_, {d->area.x, d->area.y, d->area.width, d->area.height})) {
        std::fprintf(out_, "%s %.3f\n", what, t);
        if (picture_.found) picture_at_ = t;
      }
    } else if (ev.type == MapNotify && !top_) {
      top_ = ev.xmap.window;
      mapped_at_ = t;
      std::fprintf(out_, "map %.3f\n", t);
      if (o_.picture_w) picture_.area = picture_area(dpy_, top_, o_.picture_w, o_.picture_h);
    }
  }
}

// What the preloaded library wrote, its times on the monotonic clock, as
// this program's records.
void Watch::commit_line(const std::string &line) {
  char kind[16];
  unsigned long long ns = 0;
  int consumed = 0;
  if (std::sscanf(line.c_str(), "%15s %llu%n", kind, &ns, &consumed) != 2) return;
  const double t = double(ns) / 1e6 -
                   std::chrono::duration<double, std::milli>(start_.time_since_epoch()).count();
  const std::string what = kind;
  std::fprintf(out_, "%s %.3f%s\n", kind, t, line.c_str() + consumed);
  if (what == "map" && !top_) {
    top_ = 1;
    mapped_at_ = t;
  } else if (what == "damage" && top_ && first_ < 0) {
    first_ = t;
  } else if (what == "picture") {
    picture_at_ = t;
  }
}

// Every line written so far: a frame's commit may come in many.
void Watch::commits() {
  if (o_.commits < 0) return;
  char buffer[4096];
  for (ssize_t n; (n = read(o_.commits, buffer, sizeof buffer)) > 0;) {
    commits_partial_.append(buffer, std::size_t(n));
    for (std::size_t end; (end = commits_partial_.find('\n')) != std::string::npos;) {
      commit_line(commits_partial_.substr(0, end));
      commits_partial_.erase(0, end + 1);
    }
  }
}

void Watch::marks() {
  if (o_.marks < 0) return;
  for (const std::string &name : read_marks(o_.marks, &partial_)) {
    std::fprintf(out_, "mark %.3f %s\n", ms(), name.c_str());
    if (name == o_.key_on && marked_at_ < 0) marked_at_ = ms();
  }
}

void Watch::maybe_press() {
  if (o_.key_on.empty() || pressed_at_ >= 0 || !top_) return;
  if (o_.key_on == "map") marked_at_ = mapped_at_;
  if (marked_at_ < 0 || ms() < std::max(marked_at_, mapped_at_) + o_.key_delay_ms) return;
  press_key(dpy_, top_);
  pressed_at_ = ms();
  std::fprintf(out_, "key %.3f\n", pressed_at_);
}

void Watch::run() {
  start_ = Clock::now();
  child_ = fork();
  if (child_ == 0) {
    execvp(o_.program[0], o_.program);
    _exit(127);
  }
  double last_sample = -1e9;
  const int fd = dpy_ ? ConnectionNumber(dpy_) : o_.commits;
  for (;;) {
    const double from = o_.picture_w ? picture_at_ : first_;
    if (from >= 0 ? ms() >= from + o_.seconds * 1000 : ms() > o_.give_up_ms) break;
    const bool every = ms() - last_sample >= 250;
    sample(every);
    if (every) {
      last_sample = ms();
      std::fprintf(out_, "cpu %.3f %.4f %.4f\n", last_sample, cpu_ms(child_), cpu_ms(o_.server));
    }
    if (wait4(child_, &status_, WNOHANG, &usage_) == child_) {
      exited_ = true;
      std::fprintf(out_, "exit %d %.3f\n", WIFEXITED(status_) ? WEXITSTATUS(status_) : -1, ms());
      break;
    }
    if (dpy_) events();
    commits();
    marks();
    maybe_press();
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    if (o_.marks >= 0) FD_SET(o_.marks, &fds);
    // closer while a descendant lives, its memory lost with it, and once a
    // key is pressed, to see the exit
    timeval wait = {0, pressed_at_ >= 0 ? 200 : descendants_alive_ ? 1000 : 5000};
    select(std::max(fd, o_.marks) + 1, &fds, nullptr, nullptr, &wait);
  }
  finish();
}

// What the program left behind is ours now: its probe dies with it.
void Watch::reap_left() {
  const auto give_up = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    rusage u{};
    int s = 0;
    const pid_t pid = wait4(-1, &s, WNOHANG, &u);
    if (pid > 0) {
      seen_[pid].cpu_ms = usage_ms(u);
      seen_[pid].reaped_here = true;
      orphans_ms_ += usage_ms(u);
      continue;
    }
    if (pid < 0 && errno == ECHILD) break;
    if (Clock::now() > give_up)
      for (pid_t left : descendants_of(getpid())) kill(left, SIGKILL);
    usleep(2000);
  }
}

void Watch::finish() {
  commits();
  std::fprintf(out_, "cpu %.3f %.4f %.4f\n", ms(), cpu_ms(child_), cpu_ms(o_.server));
  sample(true);
  if (!exited_) {
    kill(child_, SIGTERM);
    wait4(child_, &status_, 0, &usage_);
  }
  reap_left();
  // The program's rusage has the largest peak of itself and the children
  // it reaped: where that is above its own, it is the largest of theirs.
  Seen *largest = nullptr;
  for (auto &[pid, s] : seen_)
    if (pid != child_ && !s.reaped_here && (!largest || s.peak_kb > largest->peak_kb)) largest = &s;
  if (largest && usage_.ru_maxrss > seen_[child_].peak_kb && usage_.ru_maxrss > largest->peak_kb)
    largest->peak_kb = usage_.ru_maxrss;
  long rss_all = 0;
  double descendants_ms = 0;
  for (const auto &[pid, s] : seen_) {
    rss_all += s.peak_kb;
    if (pid != child_) descendants_ms += s.cpu_ms;
  }
  std::fprintf(out_, "rss %ld\n", usage_.ru_maxrss);
  std::fprintf(out_, "rss_self %ld\n", seen_[child_].peak_kb);
  std::fprintf(out_, "rss_all %ld\n", rss_all);
  std::fprintf(out_, "rusage %.3f\n", usage_ms(usage_) + orphans_ms_);
  std::fprintf(out_, "descendants %.3f\n", descendants_ms);
}

}  // namespace

// The X server's DAMAGE and XTest for the updates and the key; none with
// --commits.
static Display *open_x(int *damage_event) {
  Display *dpy = XOpenDisplay(nullptr);
  int damage_error, xtest_event, xtest_error, major, minor;
  if (!dpy || !XDamageQueryExtension(dpy, damage_event, &damage_error) ||
      !XTestQueryExtension(dpy, &xtest_event, &xtest_error, &major, &minor))
    return nullptr;
  const Window root = DefaultRootWindow(dpy);
  XSelectInput(dpy, root, SubstructureNotifyMask);
  XDamageCreate(dpy, root, XDamageReportRawRectangles);
  XSync(dpy, False);
  return dpy;
}

int main(int argc, char **argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: damage_watch SECONDS SERVER_PID OUT [--picture W H] [--marks FD] "
                 "[--key-on NAME MS | --commits FD] [--give-up S] -- PROGRAM ARGS...\n");
    return 2;
  }
  std::FILE *out = std::fopen(o.out, "w");
  int damage_event = 0;
  Display *dpy = o.commits >= 0 ? nullptr : open_x(&damage_event);
  if (!out || (o.commits < 0 && !dpy) || prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "damage_watch: no output file, display, DAMAGE, XTest or subreaper\n");
    return 2;
  }
  if (o.marks >= 0) fcntl(o.marks, F_SETFL, O_NONBLOCK);
  if (o.commits >= 0) fcntl(o.commits, F_SETFL, O_NONBLOCK);
  Watch(o, out, dpy, damage_event).run();
  std::fclose(out);
  if (dpy) XCloseDisplay(dpy);
  return 0;
}
