// heap_reference: the differential fuzz target's reference play on
// AddressSanitizer's heap. It takes the probe's command line and stream and
// writes the lines the probe would write if it played as this play does, but
// for the processor time of its verdict: the stream played by the probe's
// player, built with ASan and UBSan, in a process of its own, so that what
// the library does there ends with it.
//
// libmng is a system library that ASan does not instrument, so its own
// loads and stores are not checked; what it passes to the C library
// (memcpy, memset, memmove...) is, and so is every block it frees. Each block
// it frees is kept until the play ends, filled with kFreedByte and poisoned:
// a C library call on it is reported by ASan at once, with its stack; a
// store into it by libmng's own code shows as a changed byte at the next
// read request, display call or the end; a load from it yields the pattern,
// which shows in the picture or the counters, or faults as a pointer. A
// block freed twice, or never handed out, is reported at its free. Each of
// these ends the play with a message on standard error and a status other
// than 0.
#include <sanitizer/asan_interface.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "contract.h"
#include "player.h"

namespace {

// Where the play is: its phase, the last read request, the display calls made.
struct Where {
  ProbePhase phase = ProbePhase::kSetUp;
  std::uint64_t offset = 0;
  unsigned steps = 0;
};

struct Freed {
  std::size_t size;
  Where when;
};

}  // namespace

// One play at a time: the library's allocation callbacks carry no user data.
static std::unordered_map<void *, std::size_t> live;
static std::unordered_map<void *, Freed> freed;
static std::deque<void *> freed_order;
static std::size_t freed_bytes;
static Where now;

namespace {

// Past this much, the oldest freed blocks go back to ASan, checked.
constexpr std::size_t kQuarantineBytes = std::size_t(64) << 20;

}  // namespace

static Where where_now() {
  Where w = now;
  w.phase = player_phase();
  return w;
}

namespace {

// Where W is, in words; no heap, as ASan's hook below may not use it.
struct Text {
  char text[64];
};

}  // namespace

static Text describe(const Where &w) {
  Text t = {};
  switch (w.phase) {
    case ProbePhase::kSetUp:
      std::snprintf(t.text, sizeof t.text, "in the set-up");
      break;
    case ProbePhase::kRead:
      std::snprintf(t.text, sizeof t.text, "in the read, past byte %llu",
                    static_cast<unsigned long long>(w.offset));
      break;
    case ProbePhase::kDisplay:
      std::snprintf(t.text, sizeof t.text, "in display call %u", w.steps);
      break;
    case ProbePhase::kCleanup:
      std::snprintf(t.text, sizeof t.text, "in the clean-up");
      break;
  }
  return t;
}

// How the play ends on a memory error of the library's.
static constexpr int kFound = 3;
static constexpr unsigned char kFreedByte = 0x55;

[[noreturn]] static void finding(const std::string &what) {
  std::fprintf(stderr, "heap_reference: %s\n", what.c_str());
  _exit(kFound);
}

static std::vector<std::uint8_t> read_input() {
  std::vector<std::uint8_t> stream;
  unsigned char buffer[65536];
  for (ssize_t n; (n = read(0, buffer, sizeof buffer)) > 0;)
    stream.insert(stream.end(), buffer, buffer + n);
  return stream;
}

// A line onto standard output, the parent's pipe, as the probe writes it.
static void emit(const ProbeText &line) {
  for (std::size_t done = 0; done < line.length;) {
    const ssize_t n = write(1, line.text + done, line.length - done);
    if (n <= 0) _exit(kFound);
    done += std::size_t(n);
  }
}

// The first byte of SIZE at BYTES that is not kFreedByte, or SIZE; by
// memcmp, which costs far less than a loop the fuzzer instruments.
static std::size_t first_change(const unsigned char *bytes, std::size_t size) {
  static unsigned char pattern[4096];
  if (pattern[0] != kFreedByte) std::memset(pattern, kFreedByte, sizeof pattern);
  for (std::size_t at = 0; at < size; at += sizeof pattern) {
    const std::size_t n = std::min(sizeof pattern, size - at);
    if (std::memcmp(bytes + at, pattern, n) == 0) continue;
    while (bytes[at] == kFreedByte) ++at;
    return at;
  }
  return size;
}

// A freed block whose pattern has changed since it was freed.
static void check_block(void *block, const Freed &f) {
  __asan_unpoison_memory_region(block, f.size);
  const std::size_t at = first_change(static_cast<const unsigned char *>(block), f.size);
  __asan_poison_memory_region(block, f.size);
  if (at == f.size) return;
  finding("byte " + std::to_string(at) + " of a block of " + std::to_string(f.size) +
          " bytes freed " + describe(f.when).text + " was written after its free; seen " +
          describe(where_now()).text);
}

static void check_quarantine() {
  for (const auto &[block, f] : freed) check_block(block, f);
}

static void release_oldest() {
  void *block = freed_order.front();
  freed_order.pop_front();
  const auto it = freed.find(block);
  check_block(block, it->second);
  freed_bytes -= it->second.size;
  __asan_unpoison_memory_region(block, it->second.size);
  freed.erase(it);
  std::free(block);
}

static mng_ptr heap_alloc(mng_size_t size) {
  if (size == 0) return nullptr;
  void *block = std::calloc(1, size);
  if (block) live[block] = size;
  return block;
}

static void heap_free(mng_ptr block, mng_size_t) {
  if (!block) return;
  const auto again = freed.find(block);
  if (again != freed.end())
    finding("a block of " + std::to_string(again->second.size) + " bytes freed " +
            describe(again->second.when).text + " was freed again " + describe(where_now()).text);
  const auto it = live.find(block);
  if (it == live.end())
    finding(std::string("a block it was never given was freed ") + describe(where_now()).text);
  const Freed f = {it->second, where_now()};
  live.erase(it);
  std::memset(block, kFreedByte, f.size);
  __asan_poison_memory_region(block, f.size);
  freed[block] = f;
  freed_order.push_back(block);
  freed_bytes += f.size;
  while (freed_bytes > kQuarantineBytes) release_oldest();
}

static void note_read(void *, std::uint64_t offset) {
  now.offset = offset;
  ProbeText line;
  probe_line_read(&line, offset);
  emit(line);
  check_quarantine();
}

static void note_read_end(void *, std::uint64_t offset, mng_retcode status) {
  ProbeText line;
  probe_line_read_end(&line, offset, std::int32_t(status));
  emit(line);
  check_quarantine();
}

static void note_step(void *user, const PlayStep &s) {
  ProbeLine l = {};
  l.kind = ProbeLineKind::kStep;
  l.step = s.step;
  l.status = std::int32_t(s.status);
  l.frame = s.frame;
  l.layer = s.layer;
  l.playtime = s.playtime;
  l.has_digest = *static_cast<const bool *>(user);
  if (l.has_digest)
    l.digest = std::uint32_t(crc32(crc32(0, Z_NULL, 0), s.canvas, uInt(s.canvas_size)));
  ProbeText line;
  probe_line_step(&line, l);
  emit(line);
  now.steps = s.step + 1;
  check_quarantine();
}

// The verdict the probe writes for RESULT, but for its processor time.
static void emit_verdict(const PlayResult &result) {
  ProbeText line;
  player_verdict(result, 0, live.size(), &line);
  emit(line);
}

// libmng loses a row buffer where it abandons a JPEG image half decoded,
// which the view reclaims: no leak is a finding here.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }

// ASan stops the play on what it finds: where it was then.
extern "C" void __asan_on_error() {
  std::fprintf(stderr, "heap_reference: the play was %s; blocks it freed hold bytes of 0x%02x\n",
               describe(where_now()).text, kFreedByte);
}

int main(int argc, char **argv) {
  ProbeOptions options;
  if (!probe_parse_arguments(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: heap_reference [--background R,G,B] [--digests] [--steps N] < STREAM\n");
    return 2;
  }
  // Nothing stops a play that never ends but its parent, which may go first.
  const pid_t parent = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) return 2;
  static bool digests;
  digests = options.digests;
  PlayerOptions play = {};
  play.alloc = heap_alloc;
  play.release = heap_free;
  for (int i = 0; i < 3; ++i) play.background[i] = options.background[i];
  play.late_ms = options.late_ms;
  play.max_steps = options.max_steps;
  play.on_read = note_read;
  play.on_read_end = note_read_end;
  play.on_step = note_step;
  play.user = &digests;
  const std::vector<std::uint8_t> stream = read_input();
  const PlayResult result = player_play(stream.data(), stream.size(), play);
  check_quarantine();
  emit_verdict(result);
  return 0;
}
