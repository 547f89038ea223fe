// Files from anywhere: each made by the writer, with the outcome the viewer
// must give for it. None may crash it, hang it or make it touch memory it
// does not own.
#ifndef HOSTILE_H
#define HOSTILE_H

#include <string>
#include <vector>

#include "mngwriter.h"

namespace hostile {

enum class Outcome {
  kPlays,        // decoded and shown, nothing logged
  kReadError,    // warning "libmng read error"
  kNotMng,       // warning "not mng format"
  kTooShort,     // critical "data_size > 27"
};

struct Case {
  std::string name;
  mngw::Bytes bytes;
  Outcome outcome;
};

// One row per construct.
std::vector<Case> cases();
// The stream cut short at every offset; the outcome depends on where.
std::vector<mngw::Bytes> truncation_sources();

// The log level and glob of the message an outcome logs; nothing for kPlays.
const char *message_pattern(Outcome outcome);
bool is_critical(Outcome outcome);

}  // namespace hostile

#endif
