/*
 * Plays a stream through the player with an allocator that tracks each block, and returns the play
 * as probe lines. heap_play hands its callbacks to player_play: allocation and release move blocks
 * from the live map to the quarantine, while the read and step callbacks add lines and recheck the
 * quarantine. All of it shares file-level state, so plays must not overlap, and each must end in
 * release_all before the next starts. A finding aborts the process instead of returning.
 */
#include "heap_play.h"

#include <sanitizer/asan_interface.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>

#include "player.h"

namespace {

// Where the play is: its phase, the last read request, the display calls made.
struct Where {
  PlayPhase phase = PlayPhase::kSetUp;
  std::uint64_t offset = 0;
  unsigned steps = 0;
};

struct Freed {
  std::size_t size;
  Where when;
};

// One play at a time: the library's allocation callbacks carry no user data.
std::unordered_map<void *, std::size_t> live;
// Holds the same blocks as freed_order, which keeps their age; freed_bytes is the sum of their
// sizes. Change the three together.
std::unordered_map<void *, Freed> freed;
std::deque<void *> freed_order;
std::size_t freed_bytes;
// Its phase stays at the default: where_now asks the player for the current one.
Where now;
bool playing;
// Points at heap_play's local vector, so the callbacks may use it only while player_play runs.
std::vector<ProbeLine> *lines;

// Past this much, the oldest freed blocks go back to ASan, checked.
constexpr std::size_t kQuarantineBytes = std::size_t(64) << 20;

Where where_now() {
  Where w = now;
  w.phase = player_phase();
  return w;
}

// Where W is, in words; no heap, as ASan's hook below may not use it.
struct Text {
  // The longest text, the read's with a 20-digit offset, takes 44 bytes with its terminator.
  char text[64];
};

Text describe(const Where &w) {
  Text t = {};
  switch (w.phase) {
    case PlayPhase::kSetUp:
      std::snprintf(t.text, sizeof t.text, "in the set-up");
      break;
    case PlayPhase::kRead:
      std::snprintf(t.text, sizeof t.text, "in the read, past byte %llu",
                    static_cast<unsigned long long>(w.offset));
      break;
    case PlayPhase::kDisplay:
      std::snprintf(t.text, sizeof t.text, "in display call %u", w.steps);
      break;
    case PlayPhase::kCleanup:
      std::snprintf(t.text, sizeof t.text, "in the clean-up");
      break;
  }
  return t;
}

// Must not return: heap_free would go on to use an end iterator.
[[noreturn]] void finding(const std::string &what) {
  std::fprintf(stderr, "diff_fuzzer: the reference on ASan's heap, where the probe played: %s\n",
               what.c_str());
  std::abort();
}

// The first byte of SIZE at BYTES that is not kFreedByte, or SIZE; by
// memcmp, which costs far less than a loop the fuzzer instruments.
std::size_t first_change(const unsigned char *bytes, std::size_t size) {
  static unsigned char pattern[4096];
  if (pattern[0] != kFreedByte) std::memset(pattern, kFreedByte, sizeof pattern);
  // A change at byte 4100 of 5000 passes the first 4096 bytes, fails the compare of the other 904,
  // and is then found bytewise from 4096. That inner loop needs no bound, as memcmp has just seen
  // a difference.
  for (std::size_t at = 0; at < size; at += sizeof pattern) {
    const std::size_t n = std::min(sizeof pattern, size - at);
    if (std::memcmp(bytes + at, pattern, n) == 0) continue;
    while (bytes[at] == kFreedByte) ++at;
    return at;
  }
  return size;
}

// A freed block whose pattern has changed since it was freed.
void check_block(void *block, const Freed &f) {
  // ASan checks memcmp's arguments, so the block has to be readable during the compare.
  __asan_unpoison_memory_region(block, f.size);
  const std::size_t at = first_change(static_cast<const unsigned char *>(block), f.size);
  __asan_poison_memory_region(block, f.size);
  if (at == f.size) return;
  finding("byte " + std::to_string(at) + " of a block of " + std::to_string(f.size) +
          " bytes freed " + describe(f.when).text + " was written after its free; seen " +
          describe(where_now()).text);
}

void check_quarantine() {
  for (const auto &[block, f] : freed) check_block(block, f);
}

// Needs a non-empty quarantine, which freed_bytes above the limit implies. The size is read before
// erase, which ends the iterator's life.
void release_oldest() {
  void *block = freed_order.front();
  freed_order.pop_front();
  const auto it = freed.find(block);
  check_block(block, it->second);
  freed_bytes -= it->second.size;
  __asan_unpoison_memory_region(block, it->second.size);
  freed.erase(it);
  std::free(block);
}

mng_ptr heap_alloc(mng_size_t size) {
  if (size == 0) return nullptr;
  // Zeroed, as libmng expects of its allocation callback.
  void *block = std::calloc(1, size);
  if (block) live[block] = size;
  return block;
}

void heap_free(mng_ptr block, mng_size_t) {
  if (!block) return;
  // A quarantined block is not yet back with ASan, so calloc cannot have handed its address out
  // again: a match here is a second free.
  const auto again = freed.find(block);
  if (again != freed.end())
    finding("a block of " + std::to_string(again->second.size) + " bytes freed " +
            describe(again->second.when).text + " was freed again " + describe(where_now()).text);
  const auto it = live.find(block);
  if (it == live.end())
    finding(std::string("a block it was never given was freed ") + describe(where_now()).text);
  // The size comes from our own record, not from the caller's argument, and is copied before the
  // entry goes.
  const Freed f = {it->second, where_now()};
  live.erase(it);
  // Filled before it is poisoned, or ASan would report this very memset.
  std::memset(block, kFreedByte, f.size);
  __asan_poison_memory_region(block, f.size);
  freed[block] = f;
  freed_order.push_back(block);
  // With 60 MiB held, freeing 8 MiB makes 68, and the oldest blocks go until at most 64 remain.
  freed_bytes += f.size;
  while (freed_bytes > kQuarantineBytes) release_oldest();
}

void note_read(void *, std::uint64_t offset) {
  now.offset = offset;
  ProbeLine l = {};
  l.kind = ProbeLineKind::kRead;
  l.offset = offset;
  lines->push_back(l);
  check_quarantine();
}

void note_read_end(void *, std::uint64_t offset, mng_retcode status) {
  ProbeLine l = {};
  l.kind = ProbeLineKind::kReadEnd;
  l.offset = offset;
  l.status = std::int32_t(status);
  lines->push_back(l);
  check_quarantine();
}

void note_step(void *user, const PlayStep &s) {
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
  lines->push_back(l);
  // After step 0 this is 1, so what follows is reported as display call 1.
  now.steps = s.step + 1;
  check_quarantine();
}

// The verdict the probe writes for RESULT, but for its processor time.
ProbeLine verdict(const PlayResult &result) {
  ProbeLine l = {};
  if (result.end == PlayEnd::kLibraryError) {
    l.kind = ProbeLineKind::kFailed;
    l.status = std::int32_t(result.status);
    std::snprintf(l.phase, sizeof l.phase, "%s", player_phase_name(result.phase));
    return l;
  }
  l.kind = ProbeLineKind::kPlayed;
  l.step = result.steps;
  l.end = result.end == PlayEnd::kPeriod  ? ProbeEnd::kPeriod
          : result.end == PlayEnd::kSteps ? ProbeEnd::kSteps
                                          : ProbeEnd::kDisplay;
  l.ms = result.animation_ms;
  // Counted before release_all empties the map.
  l.leaked = live.size();
  return l;
}

// Everything back to ASan, what the library lost included.
void release_all() {
  for (const auto &[block, f] : freed) {
    __asan_unpoison_memory_region(block, f.size);
    std::free(block);
  }
  for (const auto &[block, size] : live) std::free(block);
  freed.clear();
  freed_order.clear();
  live.clear();
  freed_bytes = 0;
}

}  // namespace

// ASan stops the process on what it finds: where the play was then.
extern "C" void __asan_on_error() {
  // Errors outside a play get no note, as the position would mean nothing.
  if (!playing) return;
  std::fprintf(stderr,
               "diff_fuzzer: the reference on ASan's heap, where the probe played, was %s; "
               "blocks it freed hold bytes of 0x%02x\n",
               describe(where_now()).text, kFreedByte);
}

std::vector<ProbeLine> heap_play(const mngw::Bytes &stream, const ProbeOptions &options) {
  // Static, as the step callback reads it through the user pointer; set afresh for each play.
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

  std::vector<ProbeLine> out;
  lines = &out;
  now = Where();
  playing = true;
  const PlayResult result = player_play(stream.data(), stream.size(), play);
  // Catches writes made since the last callback, the clean-up's included; release_all frees
  // without checking.
  check_quarantine();
  out.push_back(verdict(result));
  playing = false;
  // Entries left behind would make a reused address look freed twice in the next play.
  release_all();
  return out;
}
