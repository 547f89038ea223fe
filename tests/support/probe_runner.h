// Running flickview-probe on a stream, as the view does, or under a wrapper.
#ifndef PROBE_RUNNER_H
#define PROBE_RUNNER_H

#include <cstdint>
#include <string>
#include <vector>

#include "hostile.h"
#include "mngwriter.h"

namespace probe {

struct Report {
  std::string line;    // standard output, without its newline
  std::string errors;  // standard error
  int exit_status = -1;
  int signal = 0;      // what ended it, if a signal did
};

// The built probe, or the one named by $FLICKVIEW_PROBE.
std::string path();

// Runs the probe with `args` on `bytes` as its standard input, after the
// words of `wrapper` (such as valgrind and its options), if any.
Report run(const mngw::Bytes &bytes, const std::vector<std::string> &args = {},
           const std::vector<std::string> &wrapper = {});

// What the report says the library did.
hostile::Library classify(const Report &report);

// The frame digests of a report made with --digests.
std::vector<std::uint32_t> digests(const std::string &line);
// The digest the probe gives a canvas: the CRC-32 of its RGB bytes.
std::uint32_t digest(const mngw::Image &picture);
std::uint32_t digest(const unsigned char *rgb, std::size_t size);

}  // namespace probe

#endif
