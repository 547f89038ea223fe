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

// What libmng alone does with a row, as the probe sees it when it plays the
// row by itself.
enum class Library {
  kPlays,     // plays it within the budget
  kRefuses,   // fails it itself, cleanly, and fails it the same way in the view
  kFaults,    // crashes, or touches memory it does not own: a signal, a guard
              // page, freed memory, a block freed twice
  kExhausts,  // runs past the time budget or the memory limit
  kNotMng,    // never sees it: the view refuses it first
};

struct Case {
  std::string name;
  mngw::Bytes bytes;
  Outcome outcome;
  // The check's rule that refuses the row; empty where the check lets it
  // through to the probe and the library.
  std::string check = "";
  Library library = Library::kPlays;
};

// One row per construct.
std::vector<Case> cases();
// The stream cut short at every offset; the outcome depends on where.
std::vector<mngw::Bytes> truncation_sources();

const char *library_name(Library library);

// The log level and glob of the message an outcome logs; nothing for kPlays.
const char *message_pattern(Outcome outcome);
bool is_critical(Outcome outcome);

}  // namespace hostile

#endif
