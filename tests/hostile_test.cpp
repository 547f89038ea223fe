// Hostile files through the view, in process: every row ends as its table
// says, with nothing else logged; a crash or a hang fails the whole run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "flickpane.h"
#include "gtk_harness.h"
#include "hostile.h"

namespace {

using harness::run_until;
using harness::take_message;

struct Window {
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  Flickpane *view = FLICKPANE(flickpane_new());
  Window() { gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view)); }
  ~Window() { gtk_widget_destroy(window); }
  Window(const Window &) = delete;
  Window &operator=(const Window &) = delete;
};

// Loads the bytes into one view `loads` times, letting playback run a
// little after each, destroys the view, and says what was logged beyond the
// message the outcome calls for, once a load.
std::string play(mngw::Bytes bytes, hostile::Outcome outcome, bool show, int loads = 1) {
  {
    Window w;
    if (show) gtk_widget_show_all(w.window);
    for (int i = 0; i < loads; ++i) {
      const gboolean loaded =
          flickpane_load_mng_from_memory(w.view, bytes.data(), guint(bytes.size()));
      if (loaded != (outcome == hostile::Outcome::kPlays))
        return std::string("load returned ") + (loaded ? "TRUE\n" : "FALSE\n") +
               harness::drain_unexpected();
      run_until([&] { return w.view->timeout_ID == 0; }, show ? 300 : 20);
    }
  }
  const char *pattern = hostile::message_pattern(outcome);
  for (int i = 0; pattern && i < loads; ++i)
    if (!take_message(hostile::is_critical(outcome) ? G_LOG_LEVEL_CRITICAL : G_LOG_LEVEL_WARNING,
                      pattern))
      return std::string("no message like '") + pattern + "'\n" + harness::drain_unexpected();
  return harness::drain_unexpected();
}

class HostileTest : public harness::GtkTest {};

// Each row is loaded twice into the same view, which is then destroyed: a
// handle the library cannot release safely must never have been made.
TEST_F(HostileTest, EveryRowEndsAsItsTableSays) {
  for (const hostile::Case &c : hostile::cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(play(c.bytes, c.outcome, true, 2), "");
  }
}

TEST_F(HostileTest, StreamsCutShortAtEveryOffsetAreReadErrors) {
  for (const mngw::Bytes &whole : hostile::truncation_sources()) {
    for (std::size_t n = 0; n < whole.size(); ++n) {
      SCOPED_TRACE("cut to " + std::to_string(n) + " of " + std::to_string(whole.size()));
      const mngw::Bytes cut(whole.begin(), whole.begin() + n);
      const auto outcome = n <= 27 ? hostile::Outcome::kTooShort : hostile::Outcome::kReadError;
      const std::string problems = play(cut, outcome, false);
      ASSERT_EQ(problems, "");
    }
  }
}

// Plays every file in $FLICKVIEW_REPLAY_DIR, such as what the fuzzer found:
// none may crash, hang or log anything but the load's own messages. Run
// under valgrind by fuzz/replay.
TEST_F(HostileTest, ReplaysFilesFromADirectory) {
  const char *dir = std::getenv("FLICKVIEW_REPLAY_DIR");
  if (!dir) GTEST_SKIP() << "FLICKVIEW_REPLAY_DIR is not set";
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    mngw::Bytes bytes{std::istreambuf_iterator<char>(in), {}};
    {
      Window w;
      gtk_widget_show_all(w.window);
      flickpane_load_mng_from_memory(w.view, bytes.data(), guint(bytes.size()));
      run_until([&] { return w.view->timeout_ID == 0; }, 200);
    }
    for (const hostile::Outcome o : {hostile::Outcome::kReadError, hostile::Outcome::kNotMng,
                                     hostile::Outcome::kTooShort})
      take_message(hostile::is_critical(o) ? G_LOG_LEVEL_CRITICAL : G_LOG_LEVEL_WARNING,
                   hostile::message_pattern(o));
    take_message(G_LOG_LEVEL_WARNING, "mng_display_resume() return not good value");
    EXPECT_EQ(harness::drain_unexpected(), "");
  }
}

}  // namespace
