// The refuse side: what the library alone does with every row of the
// hostile table, as the probe sees it playing the row by itself with the
// tests' budget, is what the table says; every row the check refuses is one
// the library cannot play; and what the probe finds the library doing to
// memory, valgrind finds too, without the probe's guard pages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "hostile.h"
#include "probe_runner.h"

using hostile::Library;

// Display calls to play a row for: as far as it needs to go, and no more
// than a few of a heavy one.
// The tests' options, with the display calls the row needs.
static ProbeOptions options_for(const hostile::Case &c, bool unconfined = false) {
  ProbeOptions options = runner::test_options();
  options.max_steps = c.reach ? c.reach : c.library == Library::kHeavy ? 3 : runner::kSteps;
  options.unconfined = unconfined;
  return options;
}

namespace {

class SlowRefusals : public ::testing::TestWithParam<std::string> {};

TEST_P(SlowRefusals, TheLibraryAloneDoesWhatTheTableSays) {
  for (const hostile::Case &c : hostile::family(GetParam())) {
    if (c.library == Library::kNotMng) continue;
    SCOPED_TRACE(c.name);
    const runner::Report r = runner::run(c.bytes, options_for(c));
    const Library got = runner::classify(r);
    if (c.library == Library::kHeavy) {
      EXPECT_TRUE(got == Library::kPlays || got == Library::kExhausts) << r.last;
    } else {
      EXPECT_STREQ(hostile::library_name(got), hostile::library_name(c.library)) << r.last;
    }
  }
}

TEST_P(SlowRefusals, ValgrindSeesTheFaultsWithoutGuardPages) {
  if (std::system("command -v valgrind >/dev/null 2>&1") != 0) GTEST_SKIP() << "no valgrind";
  const std::vector<std::string> valgrind = {"valgrind", "-q", "--error-exitcode=99"};
  for (const hostile::Case &c : hostile::family(GetParam())) {
    if (c.library != Library::kFaults) continue;
    SCOPED_TRACE(c.name);
    const runner::Report r = runner::run(c.bytes, options_for(c, true), valgrind);
    const bool invalid = r.errors.find("Invalid ") != std::string::npos;
    EXPECT_TRUE(r.signal != 0 || (r.exit_status != 0 && invalid))
        << "exit status " << r.exit_status << ": " << r.last << "\n"
        << r.errors;
  }
}

// What the check lets through it lets through because the library plays
// it, however long that takes: the heavy magnifications, which the tests'
// budget may cut short, play within the view's own.
TEST(SlowRefusals, TheHeavyMagnificationsPlayInTheViewsBudget) {
  for (const hostile::Case &c : hostile::family("magnification")) {
    if (c.library != Library::kHeavy) continue;
    SCOPED_TRACE(c.name);
    ProbeOptions options = options_for(c);
    options.budget_ms = kProbeStepBudgetMs;
    const runner::Report r = runner::run(c.bytes, options);
    EXPECT_STREQ(hostile::library_name(runner::classify(r)), "plays") << r.last;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SlowRefusals, ::testing::ValuesIn(hostile::family_names()),
                         [](const auto &row) { return row.param; });

// A rule that refused a row the library plays would keep a file from a user
// for nothing.  (Where the library fails a row itself, the check's refusal
// comes to the same.)
TEST(SlowTable, EveryRowTheCheckRefusesTheLibraryCannotPlay) {
  for (const hostile::Case &c : hostile::cases()) {
    if (c.check.empty()) continue;
    SCOPED_TRACE(c.name + ": " + c.check);
    EXPECT_EQ(c.outcome, hostile::Outcome::kReadError);
    EXPECT_NE(c.library, Library::kPlays);
  }
}

}  // namespace
