// alloc_cost: what the probe's checking allocator costs against the C heap.
//
//   alloc_cost [--filter]
//   alloc_cost --streams DIR
//
// For each size, the nanoseconds of one allocation and one free, with 16
// blocks live at a time (each new block's first and last bytes written),
// through guarded_alloc / guarded_free and through calloc / free; blocks
// of up to a page are then in guarded slots, and once more with as many
// other blocks held as there are guarded slots, in slabs; then the
// microseconds of guarded_check with 1 MB and 10 MB of freed small slots
// still readable. Each figure is the median of 5 runs in a child of its
// own, which starts with a fresh allocator. --filter runs the guarded ones
// under a system call filter like the probe's, whose every call costs a
// little more. --streams writes the streams of many blocks to compare
// library_time and library_time --heap on: many_chunks.mng, 10000 tiny
// ancillary chunks before a 64 x 64 image, many_frames.mng, 4000 frames of
// 8 x 8, and many_frames_16.mng, 5000 frames of 16 x 16.
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "guarded/guarded.h"
#include "mngwriter.h"

static bool filtered = false;

// A filter in the probe's manner: every call goes through it, memory calls
// among the allowed ones.
static void enter_filter() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  const scmp_arg_cmp mapping[] = {{2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0}};
  for (const int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)})
    seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, call, 1, mapping);
  for (const int call : {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(execve)})
    seccomp_rule_add(filter, SCMP_ACT_KILL_PROCESS, call, 0);
  seccomp_load(filter);
  seccomp_release(filter);
}

static double now_ns() {
  return std::chrono::duration<double, std::nano>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

struct Allocator {
  void *(*alloc)(std::size_t);
  void (*release)(void *);
};

}  // namespace

static void *heap_alloc(std::size_t size) { return std::calloc(1, size); }

static const Allocator kGuarded = {guarded_alloc, guarded_free};
static const Allocator kHeap = {heap_alloc, std::free};

// Nanoseconds per allocation and free of SIZE bytes, 16 live at a time,
// with HELD blocks of 24 bytes live throughout.
static double pair_ns(const Allocator &a, std::size_t size, std::size_t pairs, std::size_t held) {
  std::vector<void *> kept(held);
  for (void *&p : kept) p = a.alloc(24);
  void *live[16] = {};
  const double start = now_ns();
  for (std::size_t i = 0; i < pairs; ++i) {
    void *&slot = live[i % 16];
    a.release(slot);
    auto *block = static_cast<unsigned char *>(a.alloc(size));
    if (!block) std::abort();
    block[0] = block[size - 1] = 1;
    slot = block;
  }
  const double elapsed = now_ns() - start;
  for (void *p : live) a.release(p);
  for (void *p : kept) a.release(p);
  return elapsed / double(pairs);
}

// Microseconds of guarded_check with BYTES of freed slots of 256 bytes
// readable: every other block freed, so that no slab is all freed.
static double check_us(std::size_t bytes) {
  std::vector<void *> blocks(2 * bytes / 256);
  for (void *&p : blocks) p = guarded_alloc(250);
  for (std::size_t i = 0; i < blocks.size(); i += 2) guarded_free(blocks[i]);
  constexpr int kRounds = 50;
  const double start = now_ns();
  for (int i = 0; i < kRounds; ++i)
    if (guarded_check() != GuardedFault::kNone) std::abort();
  return (now_ns() - start) / kRounds / 1000;
}

// The median of 5 runs of MEASURE, each in a child of its own.
template <typename Measure>
static double median_of_children(Measure measure) {
  std::vector<double> runs;
  for (int run = 0; run < 5; ++run) {
    int ends[2];
    if (pipe(ends) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
      if (filtered) enter_filter();
      const double figure = measure();
      if (write(ends[1], &figure, sizeof figure) != sizeof figure) _exit(1);
      _exit(0);
    }
    close(ends[1]);
    double figure = 0;
    if (read(ends[0], &figure, sizeof figure) != sizeof figure) figure = -1;
    close(ends[0]);
    waitpid(pid, nullptr, 0);
    runs.push_back(figure);
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

static bool write_streams(const std::string &dir) {
  mngw::Mng chunks(64, 64);
  for (int i = 0; i < 10000; ++i) chunks.add("tEXt", {'k', 0, 'v'});
  std::vector<mngw::Image> frames, frames_16;
  for (unsigned i = 0; i < 4000; ++i) frames.push_back(mngw::pattern(8, 8, i));
  for (unsigned i = 0; i < 5000; ++i) frames_16.push_back(mngw::pattern(16, 16, i));
  return mngw::write_file(dir + "/many_chunks.mng", chunks.image(mngw::pattern(64, 64)).finish()) &&
         mngw::write_file(dir + "/many_frames.mng", mngw::one_tick_each(frames, 100, false)) &&
         mngw::write_file(dir + "/many_frames_16.mng", mngw::one_tick_each(frames_16, 100, false));
}

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "--streams") == 0) return write_streams(argv[2]) ? 0 : 1;
  filtered = argc > 1 && std::strcmp(argv[1], "--filter") == 0;
  const struct {
    std::size_t size;
    const char *kind;
    std::size_t pairs, held;
  } sizes[] = {{16, "slot", 2000000, 0},    {16, "slab", 2000000, kGuardedSlots},
               {120, "slot", 2000000, 0},   {120, "slab", 2000000, kGuardedSlots},
               {1000, "slot", 1000000, 0},  {1000, "slab", 1000000, kGuardedSlots},
               {4000, "slot", 500000, 0},   {4000, "slab", 500000, kGuardedSlots},
               {5000, "slab", 200000, 0},   {60000, "slab", 50000, 0},
               {100000, "paged", 5000, 0},  {1 << 20, "paged", 2000, 0},
               {4 << 20, "paged", 2000, 0}, {16 << 20, "paged", 200, 0}};
  std::printf("%-10s %-12s %12s %12s %8s\n", "bytes", "kind", "guarded_ns", "heap_ns", "ratio");
  for (const auto &s : sizes) {
    const double guarded =
        median_of_children([&] { return pair_ns(kGuarded, s.size, s.pairs, s.held); });
    filtered = false;
    const double heap = median_of_children([&] { return pair_ns(kHeap, s.size, s.pairs, s.held); });
    filtered = argc > 1;
    std::printf("%-10zu %-12s %12.1f %12.1f %8.2f\n", s.size, s.kind, guarded, heap,
                guarded / heap);
  }
  for (const std::size_t mb : {1, 10})
    std::printf("guarded_check with %zu MB of freed slots readable: %.1f us\n", mb,
                median_of_children([&] { return check_us(mb << 20); }));
  return 0;
}
