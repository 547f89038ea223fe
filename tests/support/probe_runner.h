// Running flickview-probe on a stream, as the view does, or under a wrapper,
// and reading what it said through the contract's own parser.
#ifndef PROBE_RUNNER_H
#define PROBE_RUNNER_H

#include <cstdint>
#include <string>
#include <vector>

#include "contract.h"
#include "hostile.h"
#include "mngwriter.h"

namespace runner {

struct Report {
  std::string output;            // standard output, whole
  std::vector<ProbeLine> lines;  // as parsed, one a line
  std::string canvas;            // with --canvas: the bytes after its canvas line
  std::string last;              // its last line, the verdict, without newline
  std::string errors;            // standard error
  int exit_status = -1;
  int signal = 0;  // what ended it, if a signal did

  const ProbeLine &verdict() const;  // kUnknown if there is none
  std::vector<ProbeLine> steps() const;
};

// The built probe, or the one named by $FLICKVIEW_PROBE.
std::string path();

// The horizon the tests give a play: a file never makes the probe wait for a
// reader, so that an endless animation would never end.
constexpr unsigned kSteps = 400;

// The options the tests play a stream with, unless they say otherwise: at
// most kSteps display calls, with the tests' budget.
ProbeOptions test_options();

// Runs the probe with `options` on `bytes` as its standard input, after the
// words of `wrapper` (such as valgrind and its options), if any.
Report run(const mngw::Bytes &bytes, const ProbeOptions &options = test_options(),
           const std::vector<std::string> &wrapper = {});

// What the report says the library did.
hostile::Library classify(const Report &report);

// The canvas digests of a report made with --digests, a step each.
std::vector<std::uint32_t> digests(const Report &report);
// The digest the probe gives a canvas: the CRC-32 of its bytes, 4 a pixel,
// blue, green, red and 0xFF.
std::uint32_t digest(const mngw::Image &picture);
std::uint32_t digest(const unsigned char *canvas, std::size_t size);

}  // namespace runner

#endif
