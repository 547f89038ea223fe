// The probe's checking allocator: a use of a freed block, or a write past
// a block's end, is found at every size; it scales to millions of blocks
// within the probe's address space and gives its freed memory back. Every
// case runs in a child of its own, whose fault a SIGSEGV handler classifies
// as the probe's does.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "contract.h"
#include "guarded/guarded.h"
#include "guarded/tunables.h"
#include "mngwriter.h"
#include "player.h"

static const char *fault_name(GuardedFault fault) {
  switch (fault) {
    case GuardedFault::kNone:
      return "none";
    case GuardedFault::kGuardPage:
      return "guard-page";
    case GuardedFault::kFreedMemory:
      return "freed-memory";
    case GuardedFault::kOverrun:
      return "overrun";
  }
  return "?";
}

// A child's exit status says how it ended.
static constexpr int kFaulted = 10;          // + the fault guarded_classify gave
static constexpr int kPoisonedPointer = 20;  // a fault on a non-canonical address
static constexpr int kChecked = 30;          // + what guarded_check said at the end
static constexpr int kDoubleFree = 40;
static constexpr int kInvalidFree = 41;

extern "C" void on_fault(int, siginfo_t *info, void *) {
  if (info->si_code == SI_KERNEL) _exit(kPoisonedPointer);
  _exit(kFaulted + int(guarded_classify(info->si_addr)));
}

static void on_double_free() { _exit(kDoubleFree); }
static void on_invalid_free() { _exit(kInvalidFree); }

static std::string ending(int status) {
  if (!WIFEXITED(status)) return "signal " + std::to_string(WTERMSIG(status));
  const int code = WEXITSTATUS(status);
  if (code >= kFaulted && code < kFaulted + 4)
    return std::string("fault:") + fault_name(GuardedFault(code - kFaulted));
  if (code == kPoisonedPointer) return "poisoned-pointer";
  if (code >= kChecked && code < kChecked + 4)
    return std::string("check:") + fault_name(GuardedFault(code - kChecked));
  if (code == kDoubleFree) return "double-free";
  if (code == kInvalidFree) return "invalid-free";
  return "exit " + std::to_string(code);
}

// Runs `body` in a child with the handlers in place; how it ended, and what
// it wrote to `report` (a pipe to the parent).
template <typename Body>
static std::string in_child(Body body, std::string *report = nullptr) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return "no pipe";
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_ends[0]);
    struct sigaction action = {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, nullptr);
    sigaction(SIGBUS, &action, nullptr);
    guarded_set_double_free_hook(on_double_free);
    guarded_set_invalid_free_hook(on_invalid_free);
    body(pipe_ends[1]);
    _exit(kChecked + int(guarded_check()));
  }
  close(pipe_ends[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(pipe_ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (report) *report = text;
  return ending(status);
}

static void say(int fd, const std::string &line) {
  if (write(fd, line.data(), line.size()) < 0) _exit(1);
}

// The size of other blocks than one of `size` bytes, which never take its
// slot: of another class, and out of the guarded slots where it is in one.
static std::size_t other_than(std::size_t size) { return size <= 4096 ? 6000 : 300; }

// Several megabytes of allocations and frees of `other` bytes, and paged
// blocks, which take over the pages of those freed before: half as many as
// the paged blocks freed that a freed one waits behind.
static void churn(std::size_t other) {
  std::vector<void *> kept(64, nullptr);
  const std::size_t count = (std::size_t(16) << 20) / other;
  const std::size_t paged_every = count / (kGuardedBlockQuarantineBlocks / 2) + 1;
  for (std::size_t i = 0; i < count; ++i) {
    guarded_free(kept[i % kept.size()]);
    kept[i % kept.size()] = guarded_alloc(i % paged_every == 0 ? other + 100000 : other);
  }
  for (void *p : kept) guarded_free(p);
}

// Several megabytes of blocks freed together, as a frame's are.
static void burst(std::size_t size) {
  const std::size_t other = other_than(size);
  std::vector<void *> blocks((std::size_t(8) << 20) / other);
  for (void *&p : blocks) p = guarded_alloc(other);
  for (void *p : blocks) guarded_free(p);
}

static volatile char sink;

// Reads a pointer out of the block, and follows it.
static void read_after_free(char *block, std::size_t) {
  volatile char *pointer;
  std::memcpy(&pointer, block, sizeof pointer);
  sink = *pointer;
}

static void write_after_free(char *block, std::size_t size) {
  static_cast<volatile char *>(block)[size / 2] = 1;
}

namespace {

// Where a block lives while fewer than kGuardedSlots are: up to a page in
// a guarded slot, up to 64 KB in a slab, and past that in pages of its own.
enum class Kind { kSlot, kSlab, kPaged };

struct Size {
  std::size_t bytes;
  Kind kind;
};

}  // namespace

static const Size kSizes[] = {
    {16, Kind::kSlot},      {45, Kind::kSlot},       {48, Kind::kSlot},
    {120, Kind::kSlot},     {1000, Kind::kSlot},     {4000, Kind::kSlot},
    {4096, Kind::kSlot},    {5000, Kind::kSlab},     {60000, Kind::kSlab},
    {100000, Kind::kPaged}, {1 << 20, Kind::kPaged}, {(16 << 20) + 5, Kind::kPaged}};

namespace {

TEST(Guarded, FindsEveryUseOfAFreedBlock) {
  const struct {
    const char *what;
    void (*use)(char *, std::size_t);
    const char *small, *paged;
  } uses[] = {
      {"read", read_after_free, "poisoned-pointer", "fault:freed-memory"},
      {"write", write_after_free, "check:freed-memory", "fault:freed-memory"},
  };
  for (const Size &size : kSizes)
    for (const auto &use : uses)
      for (const bool later : {false, true}) {
        const std::string end = in_child([&](int) {
          char *block = static_cast<char *>(guarded_alloc(size.bytes));
          void *beside = guarded_alloc(size.bytes);  // keeps a small block's slab in use
          guarded_free(block);
          if (later) churn(other_than(size.bytes));
          use.use(block, size.bytes);
          guarded_free(beside);
        });
        EXPECT_EQ(end, size.kind == Kind::kPaged ? use.paged : use.small)
            << use.what << " after free of " << size.bytes << " bytes" << (later ? ", later" : "");
      }
}

}  // namespace

// Blocks handed out and kept, which leave no guarded slot for the next.
static void take_every_guarded_slot() {
  for (std::size_t i = 0; i < kGuardedSlots; ++i) guarded_alloc(24);
}

namespace {

// A slab whose slots are all freed is given back, out of reach at once,
// once more freed memory than the cap would stay readable.
TEST(Guarded, FaultsAtOnceInASlabGivenBack) {
  for (const std::size_t bytes : {16, 120, 1000, 5000, 60000}) {
    const std::string end = in_child([&](int) {
      take_every_guarded_slot();
      char *block = static_cast<char *>(guarded_alloc(bytes));
      guarded_free(block);
      burst(bytes);
      read_after_free(block, bytes);
    });
    EXPECT_EQ(end, "fault:freed-memory") << bytes << " bytes";
  }
}

// A block in a slab has a red zone, checked when it is freed, and by the
// next guarded_check if the block was handed out since the one before;
// every other block ends against a guard page.
TEST(Guarded, FindsAWriteOnePastTheEnd) {
  const struct {
    const char *when;
    std::size_t others;  // blocks handed out after it
    bool freed;
  } cases[] = {{"freed", 0, true}, {"live", 0, false}, {"live, among many", 40000, false}};
  for (const Size &size : kSizes)
    for (const auto &c : cases) {
      const std::string end = in_child([&](int) {
        char *block = static_cast<char *>(guarded_alloc(size.bytes));
        for (std::size_t i = 0; i < c.others; ++i) guarded_alloc(24);
        static_cast<volatile char *>(block)[size.bytes] = 1;
        if (c.freed) guarded_free(block);
      });
      EXPECT_EQ(end, size.kind == Kind::kSlab ? "check:overrun" : "fault:guard-page")
          << size.bytes << " bytes, " << c.when;
    }
}

// A read one byte past the end faults at once where the block ends against
// a guard page; in a slab's red zone it goes unseen.
TEST(Guarded, FaultsAtOnceOnAReadOnePastTheEnd) {
  for (const Size &size : kSizes) {
    const std::string end = in_child([&](int) {
      const char *block = static_cast<char *>(guarded_alloc(size.bytes));
      sink = static_cast<const volatile char *>(block)[size.bytes];
    });
    EXPECT_EQ(end, size.kind == Kind::kSlab ? "check:none" : "fault:guard-page")
        << size.bytes << " bytes";
  }
}

// The guarded slots last while fewer than kGuardedSlots blocks are live in
// them; the next small block is in a slab, whose red zone finds a write past
// its end but not a read.
TEST(Guarded, PutsSmallBlocksInSlabsOnceTheGuardedSlotsAreLive) {
  const struct {
    std::size_t before, freed;  // blocks handed out before it, and of those freed
    const char *read, *write;
  } cases[] = {{kGuardedSlots - 1, 0, "fault:guard-page", "fault:guard-page"},
               {kGuardedSlots, 0, "check:none", "check:overrun"},
               {kGuardedSlots, 1, "fault:guard-page", "fault:guard-page"}};
  for (const Size &size : kSizes) {
    if (size.kind != Kind::kSlot) continue;
    for (const auto &c : cases)
      for (const bool write : {false, true}) {
        const std::string end = in_child([&](int) {
          std::vector<void *> before;
          for (std::size_t i = 0; i < c.before; ++i) before.push_back(guarded_alloc(24));
          for (std::size_t i = 0; i < c.freed; ++i) guarded_free(before[i]);
          volatile char *past = static_cast<char *>(guarded_alloc(size.bytes)) + size.bytes;
          if (write)
            *past = 1;
          else
            sink = *past;
        });
        EXPECT_EQ(end, write ? c.write : c.read)
            << (write ? "write" : "read") << " past " << size.bytes << " bytes after " << c.before
            << " blocks, " << c.freed << " freed";
      }
  }
}

// A block freed twice is known from its own state; an address where no
// block starts is not a block freed twice, whether the block around it is
// live or freed.
TEST(Guarded, CallsTheHookOnADoubleOrInvalidFree) {
  const struct {
    std::size_t offset;
    bool freed_first;
    const char *hook;
  } cases[] = {{0, true, "double-free"}, {8, false, "invalid-free"}, {8, true, "invalid-free"}};
  for (const Size &size : kSizes)
    for (const auto &c : cases) {
      const std::string end = in_child([&](int) {
        char *block = static_cast<char *>(guarded_alloc(size.bytes));
        if (c.freed_first) guarded_free(block);
        guarded_free(block + c.offset);
      });
      EXPECT_EQ(end, c.hook) << size.bytes << " bytes, " << c.offset << " in"
                             << (c.freed_first ? ", freed first" : "");
    }
}

}  // namespace

// A block against a guard page is aligned as far as its size allows, up to
// 16 bytes; one in a slab to 16.
static std::size_t alignment_of(const Size &size) {
  if (size.kind == Kind::kSlab) return 16;
  std::size_t alignment = 1;
  while (alignment < 16 && size.bytes % (2 * alignment) == 0) alignment *= 2;
  return alignment;
}

namespace {

TEST(Guarded, HandsOutZeroFilledAlignedBlocks) {
  std::string report;
  const std::string end = in_child(
      [](int fd) {
        if (guarded_alloc(0) != nullptr) say(fd, "a block for 0 bytes\n");
        for (int round = 0; round < 2; ++round) {
          for (const Size &size : kSizes) {
            char *block = static_cast<char *>(guarded_alloc(size.bytes));
            for (std::size_t i = 0; i < size.bytes; ++i)
              if (block[i] != 0) {
                say(fd, std::to_string(size.bytes) + " bytes not zero\n");
                break;
              }
            if (reinterpret_cast<std::uintptr_t>(block) % alignment_of(size) != 0)
              say(fd, std::to_string(size.bytes) + " bytes misaligned\n");
            std::memset(block, 0x5A, size.bytes);
            guarded_free(block);
            churn(300);  // round two may reuse the slots
          }
        }
        if (guarded_live_blocks() != 0) say(fd, "blocks still live\n");
      },
      &report);
  EXPECT_EQ(end, "check:none");
  EXPECT_EQ(report, "");
}

}  // namespace

static mngw::Bytes defined_image(bool discard) {
  mngw::Mng stream(16, 16);
  stream.add("DEFI", mngw::defi(1));
  if (discard) stream.add("DISC", {0, 1});
  return stream.image(mngw::pattern(4, 4)).finish();
}

namespace {

// libmng writes into an object freed by DISC when the next image comes,
// and reads 3 bytes past a block of 48 when it shows a frame 0 pixels wide.
TEST(Guarded, FindsWhatTheLibraryDoesWrongInAStream) {
  const struct {
    const char *what;
    mngw::Bytes bytes;
    const char *found;
  } cases[] = {
      {"DEFI, DISC, image", defined_image(true), "poisoned-pointer"},
      {"DEFI, image", defined_image(false), "check:none"},
      {"frame 0 x 16", mngw::Mng(0, 16).image(mngw::pattern(4, 4)).finish(), "fault:guard-page"},
      {"frame 16 x 0", mngw::Mng(16, 0).image(mngw::pattern(4, 4)).finish(), "check:none"},
  };
  for (const auto &c : cases) {
    const mngw::Bytes &bytes = c.bytes;
    const std::string end = in_child([&](int) {
      PlayerOptions play = {};
      play.alloc = [](mng_size_t size) -> mng_ptr { return guarded_alloc(size); };
      play.release = [](mng_ptr block, mng_size_t) { guarded_free(block); };
      play.on_read = [](void *, std::uint64_t) {
        if (guarded_check() != GuardedFault::kNone) _exit(kChecked + int(guarded_check()));
      };
      play.on_step = [](void *, const PlayStep &) {
        if (guarded_check() != GuardedFault::kNone) _exit(kChecked + int(guarded_check()));
      };
      const PlayResult result = player_play(bytes.data(), bytes.size(), play);
      if (result.verdict != PlayVerdict::kPlayed || result.end != ProbeEnd::kDisplay) _exit(1);
    });
    EXPECT_EQ(end, c.found) << c.what;
  }
}

}  // namespace

static std::size_t mappings() {
  std::ifstream maps("/proc/self/maps");
  std::size_t lines = 0;
  for (std::string line; std::getline(maps, line);) ++lines;
  return lines;
}

static std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * std::size_t(sysconf(_SC_PAGESIZE));
}

// A block's first and last bytes say which block it is.
static void tag(unsigned char *block, std::size_t size, std::uint64_t serial) {
  std::memcpy(block, &serial, sizeof serial);
  block[size - 1] = static_cast<unsigned char>(serial);
}

static bool tagged(const unsigned char *block, std::size_t size, std::uint64_t serial) {
  std::uint64_t stored;
  std::memcpy(&stored, block, sizeof stored);
  return stored == serial && block[size - 1] == static_cast<unsigned char>(serial);
}

namespace {

struct Live {
  unsigned char *block;
  std::size_t size;
  std::uint64_t serial;
};

}  // namespace

// Mostly small, one in a hundred of 5000 bytes, one in 2000 paged.
static std::size_t size_of(std::uint64_t draw) {
  if (draw % 2000 == 1) return 70000 + draw % 1000;
  return draw % 100 == 0 ? 5000 : 8 + draw % 500;
}

// Frees a live block at random, once half of `most` are live, and always
// at `most`; says on `fd` if its tags were overwritten.
static void free_some(std::vector<Live> &live, std::size_t most, std::uint64_t draw, int fd) {
  if (live.size() < most && (live.size() <= most / 2 || draw % 3 != 0)) return;
  Live &victim = live[(draw >> 20) % live.size()];
  if (!tagged(victim.block, victim.size, victim.serial))
    say(fd, "block " + std::to_string(victim.serial) + " overwritten\n");
  guarded_free(victim.block);
  victim = live.back();
  live.pop_back();
}

// ALLOCATIONS blocks of mixed sizes, up to MOST live; says on `fd` the most
// mappings seen and the resident bytes gained once all are freed.
static void run(std::size_t most, std::size_t allocations, int fd) {
  std::vector<Live> live(most);
  live.clear();
  const std::size_t resident_before = resident_bytes();
  std::mt19937_64 random(7);
  std::size_t most_mappings = 0;
  for (std::uint64_t serial = 8; serial < allocations + 8; ++serial) {
    const std::uint64_t draw = random();
    const std::size_t size = size_of(draw);
    auto *block = static_cast<unsigned char *>(guarded_alloc(size));
    if (!block || block[0] != 0 || block[size - 1] != 0)
      return say(fd, "block " + std::to_string(serial) + " missing or not zero\n");
    tag(block, size, serial);
    free_some(live, most, draw, fd);
    live.push_back({block, size, serial});
    if (serial % 250000 == 0) most_mappings = std::max(most_mappings, mappings());
  }
  most_mappings = std::max(most_mappings, mappings());
  for (const Live &l : live) guarded_free(l.block);
  say(fd, "mappings " + std::to_string(most_mappings) + "\n");
  say(fd, "resident " + std::to_string(resident_bytes() - resident_before) + "\n");
  if (guarded_live_blocks() != 0 || guarded_ran_out()) say(fd, "blocks left\n");
}

namespace {

// A freed guarded slot waits before it is handed out again, and is then:
// however many small blocks come and go, the slots stay a few hundred,
// two mappings each.
TEST(Guarded, HandsOutGuardedSlotsAgainOnlyAfterTheirQuarantine) {
  std::string report;
  const std::string end = in_child(
      [](int fd) {
        void *first = guarded_alloc(48);
        guarded_free(first);
        if (guarded_alloc(48) == first) say(fd, "handed out again at once\n");
        const std::size_t before = mappings();
        void *live[16] = {};
        for (std::size_t i = 0; i < 200000; ++i) {
          guarded_free(live[i % 16]);
          live[i % 16] = guarded_alloc(16 + i % 4000);
        }
        say(fd, "mappings " + std::to_string(mappings() - before) + "\n");
      },
      &report);
  EXPECT_EQ(end, "check:none");
  std::size_t more = 0;
  ASSERT_EQ(std::sscanf(report.c_str(), "mappings %zu\n", &more), 1) << report;
  EXPECT_LT(more, 4 * kGuardedSlots) << report;
}

TEST(SlowGuarded, HoldsHalfAMillionBlocksAndMillionsOverARun) {
  std::string report;
  const std::string end = in_child([](int fd) { run(500000, 5000000, fd); }, &report);
  EXPECT_EQ(end, "check:none");
  std::size_t most_mappings = 0, resident = 0;
  ASSERT_EQ(std::sscanf(report.c_str(), "mappings %zu\nresident %zu\n", &most_mappings, &resident),
            2)
      << report;
  EXPECT_LT(most_mappings, 20000u);
  EXPECT_LT(resident, std::size_t(16) << 20) << "resident after freeing everything";
  std::printf("most mappings %zu, resident after %zu KiB\n", most_mappings, resident >> 10);
}

// Each live paged block takes one or two kernel mappings (two where the
// kernel marks no guard pages): past the allocator's budget, blocks of
// that size go to slabs, and what the red zone finds.
TEST(Guarded, KeepsMappingsBoundedWithManyLivePagedBlocks) {
  constexpr std::size_t kBlocks = kGuardedMappingBudget + 600, kBytes = 70000;
  std::string report;
  const std::string end = in_child(
      [](int fd) {
        std::vector<unsigned char *> blocks;
        for (std::size_t i = 0; i < kBlocks; ++i) {
          auto *block = static_cast<unsigned char *>(guarded_alloc(kBytes));
          if (!block) return say(fd, "no block\n");
          block[0] = block[kBytes - 1] = 1;
          blocks.push_back(block);
        }
        say(fd, "mappings " + std::to_string(mappings()) + "\n");
        blocks.back()[kBytes] = 1;
        for (unsigned char *block : blocks) guarded_free(block);
        if (guarded_live_blocks() != 0) say(fd, "blocks left\n");
      },
      &report);
  EXPECT_EQ(end, "check:overrun");
  std::size_t most_mappings = 0;
  ASSERT_EQ(std::sscanf(report.c_str(), "mappings %zu\n", &most_mappings), 1) << report;
  EXPECT_LT(most_mappings, 20000u) << report;
  std::printf("mappings with %zu live blocks of %zu bytes: %zu\n", kBlocks, kBytes, most_mappings);
}

TEST(Guarded, ReusesFreedAddressSpaceWhenTheLimitComes) {
  constexpr std::size_t kGiB = std::size_t(1) << 30;
  const struct {
    const char *what;
    std::size_t size, count;
  } cases[] = {{"a block of its own mapping", kGiB * 9 / 5, 1},
               {"paged blocks in arenas", std::size_t(1) << 20, 1800}};
  for (const auto &c : cases) {
    std::string report;
    const std::string end = in_child(
        [&](int fd) {
          const rlimit limit = {kProbeAddressSpace, kProbeAddressSpace};
          if (setrlimit(RLIMIT_AS, &limit) != 0) say(fd, "no limit\n");
          std::vector<void *> blocks;
          for (std::size_t i = 0; i < c.count; ++i) blocks.push_back(guarded_alloc(c.size));
          for (void *p : blocks) guarded_free(p);
          if (!guarded_alloc(kGiB * 9 / 5) || guarded_ran_out()) say(fd, "no room\n");
          if (guarded_alloc(2 * kGiB) || !guarded_ran_out()) say(fd, "room beyond the limit\n");
        },
        &report);
    EXPECT_EQ(end, "check:none") << c.what;
    EXPECT_EQ(report, "") << c.what;
  }
}

}  // namespace

// Bytes of address space the process holds, as its limit counts them.
static std::size_t address_space() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  statm >> size;
  return size * std::size_t(sysconf(_SC_PAGESIZE));
}

static void limit_address_space(int fd, std::size_t bytes) {
  const rlimit limit = {bytes, bytes};
  if (setrlimit(RLIMIT_AS, &limit) != 0) say(fd, "no limit\n");
}

// What a round of a long play makes and frees: a burst of small blocks
// freed together (their units given back), some in slabs beside it, a 4 MB
// block and a 100 KB one, whose pages are used again, and one of 256 MiB,
// first and last bytes written. Its bytes.
static std::size_t play_round() {
  constexpr std::size_t kLarge = std::size_t(256) << 20, kBurst = 2000;
  std::size_t made = 0;
  std::vector<void *> burst(kBurst);
  for (std::size_t i = 0; i < kBurst; ++i) {
    burst[i] = guarded_alloc(100 + i % 900);
    made += 100 + i % 900;
  }
  for (void *p : burst) guarded_free(p);
  for (const std::size_t size : {std::size_t(4) << 20, std::size_t(100000), kLarge}) {
    auto *block = static_cast<unsigned char *>(guarded_alloc(size));
    if (!block) return made;
    block[0] = block[size - 1] = 1;
    guarded_free(block);
    made += size;
  }
  return made;
}

namespace {

// What a play makes and frees has no limit: a terabyte and more, in
// blocks of every size, within the probe's address space; the address
// space held and the kernel mappings grow no further over the second half
// of the play than over the first.
TEST(SlowGuarded, MakesAndFreesATerabyteWithinItsAddressSpace) {
  std::string report;
  const std::string end = in_child(
      [](int fd) {
        limit_address_space(fd, kProbeAddressSpace);
        constexpr std::size_t kTiB = std::size_t(1) << 40;
        std::size_t made = 0, held[2] = {}, maps[2] = {};
        for (std::size_t round = 0; made < kTiB; ++round) {
          made += play_round();
          const int half = made < kTiB / 2 ? 0 : 1;
          held[half] = std::max(held[half], guarded_held_bytes());
          if (round % 64 == 0) maps[half] = std::max(maps[half], mappings());
        }
        if (guarded_ran_out() || guarded_live_blocks() != 0) say(fd, "ran out\n");
        say(fd, "made " + std::to_string(made >> 30) + " GiB; held " + std::to_string(held[0]) +
                    " then " + std::to_string(held[1]) + "; mappings " + std::to_string(maps[0]) +
                    " then " + std::to_string(maps[1]) + "\n");
      },
      &report);
  EXPECT_EQ(end, "check:none");
  std::size_t made_gib = 0, held[2] = {}, maps[2] = {};
  ASSERT_EQ(std::sscanf(report.c_str(), "made %zu GiB; held %zu then %zu; mappings %zu then %zu\n",
                        &made_gib, &held[0], &held[1], &maps[0], &maps[1]),
            5)
      << report;
  EXPECT_GE(made_gib, 1024u);
  EXPECT_LE(held[1], held[0]) << report;
  // a 256 MiB block live, one quarantined, and the small blocks' arena
  EXPECT_LT(held[0], std::size_t(768) << 20) << report;
  EXPECT_LE(maps[1], maps[0] + 32) << report;
  std::printf("%s", report.c_str());
}

// A freed paged block's pages are handed out again only once it has left
// the quarantine: behind kGuardedBlockQuarantineBlocks blocks freed after
// it, or as many as kGuardedBlockQuarantineBytes hold; then the next block
// of its size takes them, zero-filled.
TEST(Guarded, HandsOutAFreedBlocksPagesAgainOnlyAfterItsQuarantine) {
  for (const std::size_t size : {std::size_t(100000), std::size_t(1) << 20, std::size_t(4) << 20}) {
    const std::size_t span = (size + 4095) / 4096 * 4096;
    const std::size_t waits =
        std::min(kGuardedBlockQuarantineBlocks, kGuardedBlockQuarantineBytes / span);
    std::string report;
    const std::string end = in_child(
        [size](int fd) {
          auto *first = static_cast<unsigned char *>(guarded_alloc(size));
          std::memset(first, 0x5A, size);
          guarded_free(first);
          for (std::size_t n = 1; n <= 2 * kGuardedBlockQuarantineBlocks; ++n) {
            auto *next = static_cast<unsigned char *>(guarded_alloc(size));
            if (next == first) {
              for (std::size_t i = 0; i < size; ++i)
                if (next[i] != 0) return say(fd, "not zero-filled\n");
              return say(fd, "again after " + std::to_string(n - 1) + "\n");
            }
            guarded_free(next);
          }
        },
        &report);
    EXPECT_EQ(end, "check:none") << size;
    EXPECT_EQ(report, "again after " + std::to_string(waits) + "\n") << size << " bytes";
  }
}

}  // namespace

// Runs `body` with the address space limited to what the process holds
// and `room` more.
template <typename Body>
static void within(int fd, std::size_t room, Body body) {
  limit_address_space(fd, address_space() + room);
  body();
}

namespace {

// Its own limits are its own: where its budget, its address space or its
// tables run out, an allocation fails and the allocator says it ran out
// (the probe then refuses the stream for memory), and the blocks it handed
// out still go back as ever, none taken for a block freed twice.
TEST(Guarded, RunsOutOfItsOwnRoomWithoutBlamingTheFrees) {
  constexpr std::size_t kMiB = std::size_t(1) << 20;
  const struct {
    const char *limit;
    std::size_t room;    // address space beyond what the process holds
    std::size_t size;    // of the blocks made until one fails
    std::size_t before;  // blocks it makes at least before one fails
  } cases[] = {
      {"its budget", std::size_t(8) << 30, kGuardedBudget / 3 + 1, 2},
      {"the address space", 256 * kMiB, 16 * kMiB, 8},
      // The quarantine's tables are made with the first block; the records
      // of the regions, a megabyte at a time, do not fit.
      {"its tables", 3 * kMiB / 2, 100000, 0},
  };
  for (const auto &c : cases) {
    std::string report;
    const std::string end = in_child(
        [&](int fd) {
          within(fd, c.room, [&] {
            std::vector<void *> blocks;
            while (void *p = guarded_alloc(c.size)) blocks.push_back(p);
            if (!guarded_ran_out()) say(fd, "not said to have run out\n");
            say(fd, "made " + std::to_string(blocks.size()) + "\n");
            for (void *p : blocks) guarded_free(p);
            if (guarded_live_blocks() != 0) say(fd, "blocks still live\n");
          });
        },
        &report);
    EXPECT_EQ(end, "check:none") << c.limit;
    std::size_t made = 0;
    ASSERT_EQ(std::sscanf(report.c_str(), "made %zu\n", &made), 1) << c.limit << ": " << report;
    EXPECT_GE(made, c.before) << c.limit;
    EXPECT_EQ(report, "made " + std::to_string(made) + "\n") << c.limit;
  }
}

// Freed space comes back when the address space runs short: blocks freed
// and waiting in the quarantine are given back for a new one that would
// not fit otherwise.
TEST(Guarded, GivesBackWhatWaitsWhenTheAddressSpaceRunsShort) {
  std::string report;
  const std::string end = in_child(
      [](int fd) {
        within(fd, std::size_t(256) << 20, [fd] {
          for (int round = 0; round < 20; ++round) {
            void *block = guarded_alloc(std::size_t(200) << 20);
            if (!block) return say(fd, "no room in round " + std::to_string(round) + "\n");
            guarded_free(block);
          }
          if (guarded_ran_out()) say(fd, "ran out\n");
        });
      },
      &report);
  EXPECT_EQ(end, "check:none");
  EXPECT_EQ(report, "");
}

// A write past a small block handed out long ago, live still, is found by
// the checks in turn, within as many of them as it takes to go over every
// page of the arenas, a few hundred pages each; and guarded_check_due makes
// them as the allocations go on.
TEST(Guarded, FindsAWritePastALongLiveBlockWithinAFewChecks) {
  std::string report;
  const std::string end = in_child(
      [](int fd) {
        take_every_guarded_slot();
        auto *block = static_cast<char *>(guarded_alloc(5000));
        std::vector<void *> others(100000);
        for (std::size_t i = 0; i < others.size(); ++i) others[i] = guarded_alloc(24 + i % 200);
        if (guarded_check() != GuardedFault::kNone) return say(fd, "fault before\n");
        block[5000] = 1;
        int checks = 1;
        while (guarded_check() == GuardedFault::kNone && checks < 1000) ++checks;
        say(fd, "checks " + std::to_string(checks) + "\n");
      },
      &report);
  EXPECT_EQ(end, "check:overrun");
  int checks = 0;
  ASSERT_EQ(std::sscanf(report.c_str(), "checks %d\n", &checks), 1) << report;
  // 100000 blocks of up to 224 bytes fill some 4000 pages
  EXPECT_LE(checks, 8000 / int(kGuardedSweepPages) + 2) << report;

  const std::string due = in_child([](int) {
    take_every_guarded_slot();
    auto *block = static_cast<char *>(guarded_alloc(5000));
    guarded_check();
    block[5000] = 1;
    for (int round = 0; round < 100; ++round) {
      usleep(useconds_t(kGuardedDueNs / 1000));
      for (unsigned i = 0; i < kGuardedDueCalls; ++i) {
        guarded_free(guarded_alloc(24));
        if (guarded_check_due() != GuardedFault::kNone) _exit(kChecked + int(guarded_check_due()));
      }
    }
    _exit(1);
  });
  EXPECT_EQ(due, "check:overrun");
}

}  // namespace
