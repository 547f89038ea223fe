// Running flickview-probe, or a program that takes its command line and
// writes its lines (heap_reference), on a stream, as the view runs the
// probe: the stream on its standard input, its lines read from a pipe as it
// writes them, each through the contract's parser. What it writes on its
// standard error is kept, to be told with a finding.
#ifndef FUZZ_PROBE_PIPE_H
#define FUZZ_PROBE_PIPE_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "contract.h"
#include "mngwriter.h"

// A probe started, its lines not yet read.
struct PipedProbe {
  pid_t pid = -1;
  int out = -1;  // the pipe of its standard output
  int err = -1;  // a file in memory, its standard error
};

struct ProbeRun {
  std::vector<ProbeLine> lines;
  std::string errors;  // its standard error
  bool started = false;
  bool stalled = false;  // said nothing for the silence given, and was killed
  int signal = 0;        // what ended it, if a signal did
  int exit_status = 0;
};

// Starts the probe at PATH with OPTIONS on STREAM.
PipedProbe start_probe(const char *path, const ProbeOptions &options, const mngw::Bytes &stream);
// Reads its lines to their end and waits for it; one that says
// nothing for SILENCE_MS is killed.
ProbeRun finish_probe(PipedProbe *child, unsigned silence_ms);
// Kills it, for a play no longer wanted.
void stop_probe(PipedProbe *child);

// The verdict: the last line if it is one, else a line of kind kUnknown.
ProbeLine verdict_of(const ProbeRun &run);

#endif
