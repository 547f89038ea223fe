// Hostile files through the view, in process, a family of rows a test: every
// row ends as its table says, with nothing else logged, loaded twice into one
// view that is then destroyed; a crash or a hang fails the whole run. Built
// a second time with the stream check left out (HOSTILE_WITHOUT_CHECK),
// where the escort alone keeps every row from harming the view.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "flickpane.h"
#include "gtk_harness.h"
#include "hostile.h"
#include "play.h"
#include "view_window.h"

using harness::play_through;
using harness::take_message;

#ifdef HOSTILE_WITHOUT_CHECK
static constexpr bool kChecked = false;
#else
static constexpr bool kChecked = true;
#endif

using harness::ViewWindow;

static bool allows(const std::vector<hostile::Outcome> &allowed, hostile::Outcome o) {
  return std::find(allowed.begin(), allowed.end(), o) != allowed.end();
}

// Loads the row into one view `loads` times, playing it through after
// each, destroys the view, and says what went otherwise than the table
// allows: per load, one of its messages, or none where it may play.
static std::string play(const hostile::Case &c, int loads) {
  const std::vector<hostile::Outcome> allowed = hostile::outcomes(c, kChecked);
  const unsigned steps = std::max(c.reach, 60u);
  std::string problems;
  {
    ViewWindow w;
    gtk_widget_show_all(w.window);
    for (int i = 0; i < loads; ++i) {
      mngw::Bytes bytes = c.bytes;
      const gboolean loaded =
          flickpane_load_mng_from_memory(w.view, bytes.data(), guint(bytes.size()));
      const bool refused = !loaded;
      if (refused && !allows(allowed, hostile::Outcome::kReadError) &&
          !allows(allowed, hostile::Outcome::kNotMng) &&
          !allows(allowed, hostile::Outcome::kTooShort))
        problems += "the load refused it\n";
      play_through(w.view, steps, 120);
    }
  }
  int messages = 0;
  for (hostile::Outcome o : allowed) {
    const char *pattern = hostile::message_pattern(o);
    const GLogLevelFlags level =
        hostile::is_critical(o) ? G_LOG_LEVEL_CRITICAL : G_LOG_LEVEL_WARNING;
    while (pattern && take_message(level, pattern)) ++messages;
  }
  const bool may_play = allows(allowed, hostile::Outcome::kPlays);
  if (messages > loads || (!may_play && messages < loads))
    problems += std::to_string(messages) + " messages for " + std::to_string(loads) + " loads\n";
  return problems + harness::drain_unexpected();
}

// The escort's budget: the tests' own, for which the rows are classed; the
// view without the check has a lower one still, so that it plays every row
// in seconds: refusing a row and playing it both pass there.
static void set_budget() {
  setenv("FLICKVIEW_PROBE_BUDGET_MS",
         kChecked ? std::to_string(hostile::kTestBudgetMs).c_str() : "200", 1);
}

namespace {

class SlowHostileTest : public harness::GtkTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    harness::GtkTest::SetUp();
    set_budget();
  }
};

// Each row is loaded twice into the same view, which is then destroyed: the
// second load and the release find nothing the first one left unsafe.
TEST_P(SlowHostileTest, EveryRowEndsAsItsTableSays) {
  for (const hostile::Case &c : hostile::family(GetParam())) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(play(c, 2), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SlowHostileTest, ::testing::ValuesIn(hostile::family_names()),
                         [](const auto &row) { return row.param; });

class CutShortTest : public harness::GtkTest {
 protected:
  void SetUp() override {
    harness::GtkTest::SetUp();
    set_budget();
  }
};

class SlowCutShort : public CutShortTest, public ::testing::WithParamInterface<std::size_t> {};

// Each source a test of its own, so that they run side by side.
TEST_P(SlowCutShort, StreamsCutShortAtEveryOffsetAreReadErrors) {
  const mngw::Bytes whole = hostile::truncation_sources().at(GetParam());
  for (std::size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE("cut to " + std::to_string(n) + " of " + std::to_string(whole.size()));
    hostile::Case cut = {"cut", mngw::Bytes(whole.begin(), whole.begin() + n),
                         n <= 27 ? hostile::Outcome::kTooShort : hostile::Outcome::kReadError, "",
                         hostile::Library::kRefuses};
    ASSERT_EQ(play(cut, 1), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, SlowCutShort,
                         ::testing::Range(std::size_t(0), hostile::truncation_sources().size()));

// Plays every file in $FLICKVIEW_REPLAY_DIR, such as what the fuzzer found:
// none may crash, hang or log anything but the load's own messages. Run
// under valgrind by fuzz/replay.
TEST_F(CutShortTest, ReplaysFilesFromADirectory) {
  const char *dir = std::getenv("FLICKVIEW_REPLAY_DIR");
  if (!dir) GTEST_SKIP() << "FLICKVIEW_REPLAY_DIR is not set";
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    mngw::Bytes bytes{std::istreambuf_iterator<char>(in), {}};
    {
      ViewWindow w;
      gtk_widget_show_all(w.window);
      flickpane_load_mng_from_memory(w.view, bytes.data(), guint(bytes.size()));
      play_through(w.view, 200, 30);
    }
    for (const hostile::Outcome o : {hostile::Outcome::kReadError, hostile::Outcome::kStops,
                                     hostile::Outcome::kNotMng, hostile::Outcome::kTooShort})
      while (take_message(hostile::is_critical(o) ? G_LOG_LEVEL_CRITICAL : G_LOG_LEVEL_WARNING,
                          hostile::message_pattern(o))) {
      }
    EXPECT_EQ(harness::drain_unexpected(), "");
  }
}

}  // namespace
