// damage_probe: runs a program on a private X server and records, from
// outside it, every screen update it makes (X DAMAGE on the root window),
// its CPU time and the server's, and its peak memory.
//
//   damage_probe SECONDS SERVER_PID OUT -- PROGRAM ARGS...
//
// The program is started at once; recording stops SECONDS after its first
// update, or when it exits. OUT gets one line per update rectangle,
//   damage T X Y W H
// with T in milliseconds since the exec, then
//   map T            the first toplevel window mapped
//   cpu T CLIENT SERVER   CPU milliseconds at time T, to the clock tick
//   rss KB           the program's peak resident set
//   rusage MS        the program's CPU time in all, to the microsecond
//   exit STATUS      if it exited by itself
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// CPU time in milliseconds, to the nanosecond the scheduler counts: the
// clock ticks of /proc/PID/stat are too coarse for a frame.
double cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns / 1e6;
}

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
  if (!out || !dpy || !XDamageQueryExtension(dpy, &damage_event, &damage_error)) {
    std::fprintf(stderr, "damage_probe: no output file, display or DAMAGE extension\n");
    return 2;
  }
  const Window root = DefaultRootWindow(dpy);
  XSelectInput(dpy, root, SubstructureNotifyMask);
  XDamageCreate(dpy, root, XDamageReportRawRectangles);
  XSync(dpy, False);

  const auto start = Clock::now();
  auto ms = [&] {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  const pid_t child = fork();
  if (child == 0) {
    execvp(argv[5], argv + 5);
    _exit(127);
  }

  double first = -1, last_sample = -1e9;
  bool mapped = false;
  int status = 0;
  bool exited = false;
  const int fd = ConnectionNumber(dpy);
  while (first < 0 || ms() < first + seconds * 1000) {
    if (ms() - last_sample >= 250) {
      last_sample = ms();
      std::fprintf(out, "cpu %.3f %.4f %.4f\n", last_sample, cpu_ms(child), cpu_ms(server));
    }
    if (!exited && waitpid(child, &status, WNOHANG) == child) {  // reaped: usage below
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
    timeval wait = {0, 5000};
    select(fd + 1, &fds, nullptr, nullptr, &wait);
  }
  std::fprintf(out, "cpu %.3f %.4f %.4f\n", ms(), cpu_ms(child), cpu_ms(server));
  rusage usage{};
  if (!exited) {
    kill(child, SIGTERM);
    wait4(child, &status, 0, &usage);
  } else {
    getrusage(RUSAGE_CHILDREN, &usage);
  }
  std::fprintf(out, "rss %ld\n", usage.ru_maxrss);
  std::fprintf(out, "rusage %.3f\n", (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                                        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
  std::fclose(out);
  XCloseDisplay(dpy);
  return 0;
}
