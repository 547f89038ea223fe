// Files from anywhere: each made by the writer, with the outcome the viewer
// must give for it. None may crash it, hang it or make it touch memory it
// does not own. The rows come in families, one short table each.
#ifndef HOSTILE_H
#define HOSTILE_H

#include <string>
#include <vector>

#include "mngwriter.h"

namespace hostile {

// What the view does with a row.
enum class Outcome {
  kPlays,      // decoded and shown, nothing logged
  kReadError,  // warning "libmng read error": nothing shown
  kStops,      // plays, then stops on its last frame with the warning
               // "mng_display_resume() return not good value"
  kNotMng,     // warning "not mng format"
  kTooShort,   // critical "data_size > 27"
};

// What libmng alone does with a row, as the probe sees it when it plays the
// row by itself with the tests' budget (kTestBudgetMs for every call).
enum class Library {
  kPlays,     // plays it: no call takes a tenth of the budget
  kRefuses,   // fails it itself, cleanly, and fails it the same way in the view
  kFaults,    // crashes, or touches memory it does not own: a signal, a guard
              // page, freed memory, a block freed twice
  kExhausts,  // a call never ends, or takes ten times the budget, or the
              // memory limit is reached
  kHeavy,     // a call takes between a tenth of the budget and ten times it:
              // played or refused for time, as the machine goes
  kNotMng,    // never sees it: the view refuses it first
};

// The probe's budget for every call in the tests that play the table: the
// tests set it (rows that never end cost it each time), and the rows' classes
// hold for it.
constexpr unsigned kTestBudgetMs = 1000;

struct Case {
  std::string name;
  mngw::Bytes bytes;
  // With the check; kPlays or the refusal a heavy row may get.
  Outcome outcome;
  // The check's rule that refuses the row; empty where the check lets it
  // through to the escort and the library.
  std::string check = "";
  Library library = Library::kPlays;
  // Display calls a play must make to come to what the row is about; 0 for
  // a few.
  unsigned reach = 0;
};

// The families of rows, by name; and the rows of one, or of all.
std::vector<std::string> family_names();
std::vector<Case> family(const std::string &name);
std::vector<Case> cases();
// The stream cut short at every offset; the outcome depends on where.
std::vector<mngw::Bytes> truncation_sources();

const char *library_name(Library library);
const char *outcome_name(Outcome outcome);

// The outcomes the view may give the row: with the check, or with the
// escort alone (every refusal either way, and playing, for a row the check
// refuses but the library may play).
std::vector<Outcome> outcomes(const Case &c, bool checked = true);

// The log level and glob of the message an outcome logs; nothing for kPlays.
const char *message_pattern(Outcome outcome);
bool is_critical(Outcome outcome);

}  // namespace hostile

#endif
