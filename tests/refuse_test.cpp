// The refuse side: what the library alone does with every row of the
// hostile table, as the probe sees it playing the row by itself, is what the
// table says; every row the check refuses is one the library cannot play;
// and what the probe finds the library doing to memory, valgrind finds too,
// without the probe's guard pages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "hostile.h"
#include "probe_runner.h"

namespace {

TEST(Refusals, TheLibraryAloneDoesWhatTheTableSays) {
  for (const hostile::Case &c : hostile::cases()) {
    if (c.library == hostile::Library::kNotMng) continue;
    SCOPED_TRACE(c.name);
    const probe::Report r = probe::run(c.bytes);
    EXPECT_STREQ(hostile::library_name(probe::classify(r)), hostile::library_name(c.library))
        << r.line;
  }
}

// A rule that refused a row the library plays would keep a file from a user
// for nothing.  (Where the library fails a row itself, the check's refusal
// comes to the same.)
TEST(Refusals, EveryRowTheCheckRefusesTheLibraryCannotPlay) {
  for (const hostile::Case &c : hostile::cases()) {
    if (c.check.empty()) continue;
    SCOPED_TRACE(c.name + ": " + c.check);
    EXPECT_EQ(c.outcome, hostile::Outcome::kReadError);
    EXPECT_NE(c.library, hostile::Library::kPlays);
  }
}

TEST(Refusals, ValgrindSeesTheFaultsWithoutGuardPages) {
  if (std::system("command -v valgrind >/dev/null 2>&1") != 0) GTEST_SKIP() << "no valgrind";
  const std::vector<std::string> valgrind = {"valgrind", "-q", "--error-exitcode=99"};
  for (const hostile::Case &c : hostile::cases()) {
    if (c.library != hostile::Library::kFaults) continue;
    SCOPED_TRACE(c.name);
    const probe::Report r = probe::run(c.bytes, {"--unconfined"}, valgrind);
    const bool invalid = r.errors.find("Invalid ") != std::string::npos;
    EXPECT_TRUE(r.signal != 0 || (r.exit_status != 0 && invalid))
        << "exit status " << r.exit_status << ": " << r.line << "\n" << r.errors;
  }
}

}  // namespace
