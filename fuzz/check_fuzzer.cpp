// Fuzz target over the stream check, with no display: each input the check
// lets through is played with libmng alone into a memory canvas, as the
// probe plays it, for a few frames. A crash, a sanitizer report, a timeout
// or running out of memory is a stream the check misses, for the probe to
// refuse; fuzz/replay-probe says whether it does.
#include <stdio.h>

#include <libmng.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ledger.h"
#include "player.h"
#include "streamcheck.h"

// libmng is not instrumented: these counters tell libFuzzer what the check
// and the library made of an input.
static __attribute__((used, section("__libfuzzer_extra_counters"))) unsigned char counters[4096];

static void count(unsigned region, unsigned long value) {
  counters[region * 1024 + value % 1024]++;
}

// The pairs of chunk types in a row, as far as the stream goes.
static void count_chunks(const unsigned char *data, std::size_t size) {
  unsigned long previous = 0;
  for (std::size_t pos = 8; pos + 12 <= size;) {
    const unsigned long length = (unsigned long)data[pos] << 24 |
                                 (unsigned long)data[pos + 1] << 16 |
                                 (unsigned long)data[pos + 2] << 8 | data[pos + 3];
    unsigned long type = 0;
    std::memcpy(&type, data + pos + 4, 4);
    count(0, previous * 31 + type);
    previous = type;
    if (length > size - pos - 12) break;
    pos += 12 + length;
  }
}

// Memory as the view has it: what the library loses goes with the play.
static const int owner = 0;
static mng_ptr alloc(mng_size_t n) { return ledger_alloc(n); }
static void release(mng_ptr p, mng_size_t) { ledger_free(p); }

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size) {
  static const unsigned char signature[8] = {0x8A, 'M', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (size < 28 || std::memcmp(data, signature, 8) != 0) return 0;
  count_chunks(data, size);
  const StreamVerdict verdict = stream_check(data, size, 10000, 10000);
  count(1, unsigned(verdict.rule));
  if (verdict.rule != StreamRule::kSound) return 0;

  PlayerOptions options = {};
  options.alloc = alloc;
  options.release = release;
  options.background[0] = options.background[1] = options.background[2] = 0xD6D6;
  options.max_steps = 64;
  LedgerScope scope(&owner);
  const PlayResult result = player_play(data, size, options);
  ledger_release(&owner);
  count(2, unsigned(result.end) * 64 + std::min(result.steps, 63u));
  count(3, unsigned(result.status));
  return 0;
}
