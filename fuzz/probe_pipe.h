// Running flickview-probe on a stream, as the view does: the stream on its
// standard input, its lines read from a pipe as it writes them, each through
// the contract's parser.
#ifndef FUZZ_PROBE_PIPE_H
#define FUZZ_PROBE_PIPE_H

#include <sys/types.h>

#include <vector>

#include "contract.h"
#include "mngwriter.h"

struct ProbeRun {
  std::vector<ProbeLine> lines;
  bool started = false;
  bool stalled = false;  // said nothing for the silence given, and was killed
  int signal = 0;        // what ended it, if a signal did
};

// A probe started on a stream, its lines not yet read.
struct ProbeChild {
  pid_t pid = -1;
  int out = -1;  // the pipe of its standard output
};

// Starts the probe at PATH with OPTIONS on STREAM.
ProbeChild start_probe(const char *path, const ProbeOptions &options, const mngw::Bytes &stream);
// Reads its lines to their end and waits for it; one that says nothing for
// SILENCE_MS is killed.
ProbeRun finish_probe(ProbeChild *child, unsigned silence_ms);
// Kills it, for a play no longer wanted.
void stop_probe(ProbeChild *child);

// The verdict: the last line if it is one, else a line of kind kUnknown.
ProbeLine verdict_of(const ProbeRun &run);

#endif
