// The reference play in process: the stream played by the probe's player on
// AddressSanitizer's heap, its lines made as the probe makes them.
//
// libmng is a system library that ASan does not instrument, so its own
// loads and stores are not checked; what it passes to the C library
// (memcpy, memset, memmove...) is, and so is every block it frees. Each block
// it frees is kept in a quarantine of ours until the play ends, filled with
// kFreedByte and poisoned: a C library call on it is reported by ASan at once,
// with its stack; a store into it by libmng's own code shows as a changed byte
// at the next read request, display call or the end; a load from it yields
// the pattern, which shows in the picture or the counters, or faults as a
// pointer. A block freed twice, or never handed out, is reported at its free.
#ifndef FUZZ_HEAP_PLAY_H
#define FUZZ_HEAP_PLAY_H

#include <vector>

#include "contract.h"
#include "mngwriter.h"

constexpr unsigned char kFreedByte = 0x55;

// The lines the probe would write with OPTIONS (its background, digests and
// horizon) if it played as this play does; any memory error found aborts
// with a message that says what and where.
std::vector<ProbeLine> heap_play(const mngw::Bytes &stream, const ProbeOptions &options);

#endif
