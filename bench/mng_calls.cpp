// mng_calls: a library for LD_PRELOAD that times, from outside the view,
// every call the view makes to libmng's mng_read, mng_read_resume,
// mng_display and mng_display_resume, on the monotonic clock, and writes at
// exit, to the file $FLICKVIEW_BENCH_CALLS names, a line for each:
//
//   NAME calls=N max_ns=M total_ns=T max_at=K   (K: the call that took M)
//
// and, where $FLICKVIEW_BENCH_MARKS names a descriptor, writes there the
// NAME of each function on its first call, before it runs. Only the process
// named flickview counts: the probe it starts, and a program that starts
// it, load the library too. The program ended by SIGTERM writes its file as
// well. The file is opened as the program starts: once its window is up,
// flickview may open no file. The benchmark's own; never shipped.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#define MNG_USE_SO
#include <stdio.h>  // libmng.h needs FILE
#include <libmng.h>

namespace {

struct Counted {
  const char *name;
  mng_retcode(MNG_DECL *real)(mng_handle);
  std::uint64_t calls, max_ns, total_ns, max_at;
};

enum : int { kRead, kReadResume, kDisplay, kDisplayResume, kCount };

}  // namespace

static Counted counted[kCount] = {{"mng_read", nullptr, 0, 0, 0, 0},
                                  {"mng_read_resume", nullptr, 0, 0, 0, 0},
                                  {"mng_display", nullptr, 0, 0, 0, 0},
                                  {"mng_display_resume", nullptr, 0, 0, 0, 0}};

static bool active = false;
static int marks = -1;
static int counts = -1;

static std::uint64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::uint64_t(t.tv_sec) * 1000000000u + std::uint64_t(t.tv_nsec);
}

// Writes without the C library's formatting, so that a signal handler may.
static void put(char *line, std::size_t *used, const char *text) {
  const std::size_t n = std::strlen(text);
  std::memcpy(line + *used, text, n);
  *used += n;
}

static void put_number(char *line, std::size_t *used, std::uint64_t v) {
  char digits[24];
  std::size_t n = 0;
  do {
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) line[(*used)++] = digits[--n];
}

static void write_all(int fd, const char *text, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    size -= std::size_t(n);
  }
}

static void write_counts() {
  if (!active) return;
  const int fd = counts;
  for (const Counted &c : counted) {
    char line[256];
    std::size_t used = 0;
    put(line, &used, c.name);
    const std::uint64_t fields[] = {c.calls, c.max_ns, c.total_ns, c.max_at};
    const char *names[] = {" calls=", " max_ns=", " total_ns=", " max_at="};
    for (int i = 0; i < 4; ++i) {
      put(line, &used, names[i]);
      put_number(line, &used, fields[i]);
    }
    line[used++] = '\n';
    write_all(fd, line, used);
  }
  close(fd);
  counts = -1;
  active = false;
}

extern "C" void on_term(int signal) {
  write_counts();
  active = false;
  ::signal(signal, SIG_DFL);
  raise(signal);
}

static mng_retcode timed(int which, mng_handle h) {
  Counted &c = counted[which];
  if (!c.real)
    c.real = reinterpret_cast<mng_retcode(MNG_DECL *)(mng_handle)>(dlsym(RTLD_NEXT, c.name));
  if (!c.real) std::abort();
  if (!active) return c.real(h);
  if (c.calls == 0 && marks >= 0) {
    char line[64];
    std::size_t used = 0;
    put(line, &used, c.name);
    line[used++] = '\n';
    write_all(marks, line, used);
  }
  const std::uint64_t start = now_ns();
  const mng_retcode status = c.real(h);
  const std::uint64_t took = now_ns() - start;
  if (took > c.max_ns) {
    c.max_ns = took;
    c.max_at = c.calls;
  }
  c.total_ns += took;
  ++c.calls;
  return status;
}

static __attribute__((constructor)) void start() {
  const char *file = std::getenv("FLICKVIEW_BENCH_CALLS");
  if (!file || std::strcmp(program_invocation_short_name, "flickview") != 0) return;
  counts = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (counts < 0) return;
  if (const char *fd = std::getenv("FLICKVIEW_BENCH_MARKS")) marks = std::atoi(fd);
  active = true;
  ::signal(SIGTERM, on_term);
}

static __attribute__((destructor)) void stop() { write_counts(); }

extern "C" {
mng_retcode MNG_DECL mng_read(mng_handle h) { return timed(kRead, h); }
mng_retcode MNG_DECL mng_read_resume(mng_handle h) { return timed(kReadResume, h); }
mng_retcode MNG_DECL mng_display(mng_handle h) { return timed(kDisplay, h); }
mng_retcode MNG_DECL mng_display_resume(mng_handle h) { return timed(kDisplayResume, h); }
}
