// damage_probe: runs a program on a private X server and records, from
// outside it, every screen update it makes (X DAMAGE on the root window),
// its CPU time and the server's, and its peak memory, with those of every
// process it starts (flickview's probe).
//
//   damage_probe SECONDS SERVER_PID OUT -- PROGRAM ARGS...
//
// The program is started at once; recording stops SECONDS after its first
// update, or when it exits. OUT gets one line per update rectangle,
//   damage T X Y W H
// with T in milliseconds since the exec, then
//   map T            the first toplevel window mapped
//   cpu T CLIENT SERVER   CPU milliseconds at time T
//   desc T PID CPU WRITTEN  at the same times, each live descendant: its
//                    CPU milliseconds and the bytes it has written
//   rss KB           the program's peak resident set, as its rusage has it:
//                    the larger of its own and any child's it reaped
//   rss_self KB      the program's own peak
//   rss_all KB       the sum of the peaks of the program and of every
//                    descendant it had
//   rusage MS        the CPU time of the program and all its descendants,
//                    to the microsecond
//   descendants MS   the descendants' part of it: exact for those reaped here,
//                    as last seen for those the program reaped
//   exit STATUS      if it exited by itself
//
// It makes itself the subreaper of the program's descendants, so that the
// ones the program leaves behind are reaped here, with their rusage.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string proc(pid_t pid, const std::string &file) {
  return "/proc/" + std::to_string(pid) + "/" + file;
}

std::vector<pid_t> tasks_of(pid_t pid) {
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
double cpu_ms(pid_t pid) {
  clockid_t clock;
  timespec t{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The process's peak resident set so far; -1 once it has no memory.
long peak_kb(pid_t pid) {
  std::ifstream in(proc(pid, "status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

unsigned long long written(pid_t pid) {
  std::ifstream in(proc(pid, "io"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("wchar:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Every process below PID, at any depth.
std::vector<pid_t> descendants_of(pid_t pid) {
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

double usage_ms(const rusage &u) {
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// What has been seen of the program and of each of its descendants.
struct Seen {
  long peak_kb = 0;
  double cpu_ms = 0;
  bool reaped_here = false;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 6 || std::string(argv[4]) != "--") {
    std::fprintf(stderr, "usage: damage_probe SECONDS SERVER_PID OUT -- PROGRAM ARGS...\n");
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  const pid_t server = pid_t(std::atol(argv[2]));
  std::FILE *out = std::fopen(argv[3], "w");
  Display *dpy = XOpenDisplay(nullptr);
  int damage_event, damage_error;
  if (!out || !dpy || !XDamageQueryExtension(dpy, &damage_event, &damage_error) ||
      prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "damage_probe: no output file, display, DAMAGE extension or subreaper\n");
    return 2;
  }
  const Window root = DefaultRootWindow(dpy);
  XSelectInput(dpy, root, SubstructureNotifyMask);
  XDamageCreate(dpy, root, XDamageReportRawRectangles);
  XSync(dpy, False);

  const auto start = Clock::now();
  auto ms = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
  const pid_t child = fork();
  if (child == 0) {
    execvp(argv[5], argv + 5);
    _exit(127);
  }

  // The program's and its descendants' memory is sampled on every turn of
  // the loop, their peaks kept: a probe reaped by the program is gone with
  // its figures.
  std::map<pid_t, Seen> seen;
  bool descendants_alive = false;
  auto sample = [&](bool report) {
    descendants_alive = false;
    std::vector<pid_t> pids = descendants_of(getpid());
    for (pid_t pid : pids) {
      Seen &s = seen[pid];
      if (pid != child) {  // a zombie still has its clock, if not its memory
        const double cpu = cpu_ms(pid);
        if (cpu > s.cpu_ms) s.cpu_ms = cpu;
      }
      const long kb = peak_kb(pid);
      if (kb < 0) continue;
      if (kb > s.peak_kb) s.peak_kb = kb;
      descendants_alive = descendants_alive || pid != child;
    }
    if (!report) return;
    const double t = ms();
    for (pid_t pid : pids)
      if (pid != child && peak_kb(pid) >= 0)
        std::fprintf(out, "desc %.3f %d %.4f %llu\n", t, int(pid), seen[pid].cpu_ms, written(pid));
  };

  double first = -1, last_sample = -1e9;
  bool mapped = false;
  int status = 0;
  bool exited = false;
  rusage usage{};
  const int fd = ConnectionNumber(dpy);
  while (first < 0 || ms() < first + seconds * 1000) {
    const bool every = ms() - last_sample >= 250;
    sample(every);
    if (every) {
      last_sample = ms();
      std::fprintf(out, "cpu %.3f %.4f %.4f\n", last_sample, cpu_ms(child), cpu_ms(server));
    }
    if (wait4(child, &status, WNOHANG, &usage) == child) {
      exited = true;
      std::fprintf(out, "exit %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      break;
    }
    if (first < 0 && ms() > 30000) break;  // never drew anything
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      const double t = ms();
      if (ev.type == damage_event + XDamageNotify) {
        const auto *d = reinterpret_cast<XDamageNotifyEvent *>(&ev);
        std::fprintf(out, "damage %.3f %d %d %d %d\n", t, d->area.x, d->area.y, d->area.width,
                     d->area.height);
        if (first < 0 && mapped) first = t;
      } else if (ev.type == MapNotify && !mapped) {
        mapped = true;
        std::fprintf(out, "map %.3f\n", t);
      }
    }
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    // closer while a descendant lives: its memory is lost with it
    timeval wait = {0, descendants_alive ? 1000 : 5000};
    select(fd + 1, &fds, nullptr, nullptr, &wait);
  }
  std::fprintf(out, "cpu %.3f %.4f %.4f\n", ms(), cpu_ms(child), cpu_ms(server));
  sample(true);
  if (!exited) {
    kill(child, SIGTERM);
    wait4(child, &status, 0, &usage);
  }
  // What the program left behind is ours now: its probe dies with it.
  double orphans_ms = 0;
  const auto give_up = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    rusage u{};
    int s = 0;
    const pid_t pid = wait4(-1, &s, WNOHANG, &u);
    if (pid > 0) {
      seen[pid].cpu_ms = usage_ms(u);
      seen[pid].reaped_here = true;
      orphans_ms += usage_ms(u);
      continue;
    }
    if (pid < 0 && errno == ECHILD) break;
    if (Clock::now() > give_up)
      for (pid_t left : descendants_of(getpid())) kill(left, SIGKILL);
    usleep(2000);
  }

  // The program's rusage has the largest peak of itself and the children
  // it reaped: where that is above its own, it is the largest of theirs.
  Seen *largest = nullptr;
  for (auto &[pid, s] : seen)
    if (pid != child && !s.reaped_here && (!largest || s.peak_kb > largest->peak_kb)) largest = &s;
  if (largest && usage.ru_maxrss > seen[child].peak_kb && usage.ru_maxrss > largest->peak_kb)
    largest->peak_kb = usage.ru_maxrss;

  long rss_all = 0;
  double descendants_ms = 0;
  for (const auto &[pid, s] : seen) {
    rss_all += s.peak_kb;
    if (pid != child) descendants_ms += s.cpu_ms;
  }
  std::fprintf(out, "rss %ld\n", usage.ru_maxrss);
  std::fprintf(out, "rss_self %ld\n", seen[child].peak_kb);
  std::fprintf(out, "rss_all %ld\n", rss_all);
  std::fprintf(out, "rusage %.3f\n", usage_ms(usage) + orphans_ms);
  std::fprintf(out, "descendants %.3f\n", descendants_ms);
  std::fclose(out);
  XCloseDisplay(dpy);
  return 0;
}
