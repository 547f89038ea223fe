// library_time: libmng's own processor time on a file, played exactly as
// the probe plays it (the stream cut as the view cuts it, the same player,
// its guarded memory and its address space), without the budgets, to see
// how far under them the library is.
//
//   library_time [--heap] [--no-limit] [--steps N] FILE
//
// --heap takes the library's memory from the C heap instead, --no-limit
// lifts the probe's address space, --steps stops after N display calls.
// Prints, in seconds of processor time:
//   read_max_s    the most one read call took: the read of one chunk
//   display_max_s the most one display call took
//   read_s, display_s  in all, to the end of the read and of the last call
// and steps, end (display, steps, slow or error), the library's status and
// the phase it ended in, and ran_out (1 where the memory ran out); then
// user_s and sys_s, the process's user and system time over the play, what
// the memory calls of the probe's allocator cost showing in the second.
#include <sys/resource.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "contract.h"
#include "guarded/guarded.h"
#include "pieces.h"
#include "player.h"

namespace {

struct Times {
  double start = 0, last_request = 0, read_max = 0, read_end = 0;
  double last_step = 0, display_max = 0;
  unsigned steps = 0;
};

}  // namespace

static Times times;

static void note_read(void *, std::uint64_t) {
  const double now = player_cpu_seconds();
  if (now - times.last_request > times.read_max) times.read_max = now - times.last_request;
  times.last_request = now;
}

static void note_read_end(void *user, std::uint64_t offset, mng_retcode) {
  note_read(user, offset);
  times.read_end = times.last_step = times.last_request;
}

// Step 0 also counts the canvas filled with the background before it: a
// little more than the probe's budget sees.
static void note_step(void *, const PlayStep &) {
  const double now = player_cpu_seconds();
  if (now - times.last_step > times.display_max) times.display_max = now - times.last_step;
  times.last_step = now;
  ++times.steps;
}

// As the probe's memory callbacks do, with their checks as they come due.
static mng_ptr guarded(mng_size_t size) {
  guarded_check_due();
  return guarded_alloc(size);
}
static void unguarded(mng_ptr block, mng_size_t) {
  guarded_free(block);
  guarded_check_due();
}
static mng_ptr heap(mng_size_t size) { return size ? std::calloc(1, size) : nullptr; }
static void unheap(mng_ptr block, mng_size_t) { std::free(block); }

// The whole file in a block of its own, as the probe holds its input.
static unsigned char *read_file(const char *path, std::size_t *size) {
  std::FILE *f = std::fopen(path, "rb");
  if (!f) return nullptr;
  std::size_t capacity = 1 << 16, used = 0;
  unsigned char *data = static_cast<unsigned char *>(std::malloc(capacity));
  while (data) {
    used += std::fread(data + used, 1, capacity - used, f);
    if (used < capacity) break;
    capacity *= 2;
    data = static_cast<unsigned char *>(std::realloc(data, capacity));
  }
  std::fclose(f);
  *size = used;
  return data;
}

static double seconds_of(const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// The process's user and system time so far.
static void user_and_system(double *user, double *system) {
  rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  *user = seconds_of(usage.ru_utime);
  *system = seconds_of(usage.ru_stime);
}

// display or steps where it went through, else slow or error.
static const char *end_name(const PlayResult &result) {
  switch (result.verdict) {
    case PlayVerdict::kPlayed:
      return probe_end_name(result.end);
    case PlayVerdict::kTooSlow:
      return "slow";
    case PlayVerdict::kLibraryError:
      break;
  }
  return "error";
}

int main(int argc, char **argv) {
  bool use_heap = false, limit = true;
  unsigned steps = 0;
  int i = 1;
  for (; i < argc - 1; ++i) {
    if (std::strcmp(argv[i], "--heap") == 0)
      use_heap = true;
    else if (std::strcmp(argv[i], "--no-limit") == 0)
      limit = false;
    else if (std::strcmp(argv[i], "--steps") == 0 && i + 2 < argc)
      steps = unsigned(std::strtoul(argv[++i], nullptr, 10));
    else
      break;
  }
  if (i != argc - 1) {
    std::fprintf(stderr, "usage: library_time [--heap] [--no-limit] [--steps N] FILE\n");
    return 2;
  }
  const rlimit space = {kProbeAddressSpace, kProbeAddressSpace};
  if (limit && setrlimit(RLIMIT_AS, &space) != 0) {
    std::perror("setrlimit");
    return 1;
  }
  std::size_t size = 0;
  unsigned char *file = read_file(argv[i], &size);
  if (!file) {
    std::perror(argv[i]);
    return 1;
  }
  const std::size_t cut = pieces_cut_size(file, size);
  unsigned char *data = static_cast<unsigned char *>(std::malloc(cut));
  if (!data) {
    std::perror("malloc");
    return 1;
  }
  pieces_cut(file, size, data);
  std::free(file);
  size = cut;
  PlayerOptions play = {};
  play.alloc = use_heap ? heap : guarded;
  play.release = use_heap ? unheap : unguarded;
  play.background[0] = play.background[1] = play.background[2] = 0xD6D6;
  play.max_steps = steps;
  play.on_read = note_read;
  play.on_read_end = note_read_end;
  play.on_step = note_step;
  double user_before = 0, system_before = 0, user_after = 0, system_after = 0;
  user_and_system(&user_before, &system_before);
  times.start = times.last_request = player_cpu_seconds();
  const PlayResult result = player_play(data, size, play);
  user_and_system(&user_after, &system_after);
  const double read_s = (times.read_end > 0 ? times.read_end : times.last_request) - times.start;
  std::printf(
      "read_max_s %.4f\ndisplay_max_s %.4f\nread_s %.4f\ndisplay_s %.4f\nsteps %u\n"
      "end %s\nstatus %d\nphase %s\nran_out %d\nuser_s %.4f\nsys_s %.4f\n",
      times.read_max, times.display_max, read_s, times.last_step - times.read_end, times.steps,
      end_name(result), int(result.status), probe_phase_name(result.phase),
      !use_heap && guarded_ran_out() ? 1 : 0, user_after - user_before,
      system_after - system_before);
  std::free(data);
  return 0;
}
