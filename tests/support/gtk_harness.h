// The toolkit, really initialised on the test display, with its log watched.
#ifndef GTK_HARNESS_H
#define GTK_HARNESS_H

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace harness {

struct LogMessage {
  std::string domain;
  GLogLevelFlags level;
  std::string text;
};

// Every message logged since the test began, oldest first.
std::vector<LogMessage> &log_messages();
// Takes the first message at `level` whose text matches the glob `pattern`;
// false if there is none.
bool take_message(GLogLevelFlags level, const char *pattern);

// The warnings and critical messages logged and not taken since the last
// call, one per line; the log is emptied.
std::string drain_unexpected();

// Runs the main loop until `done` says yes or `timeout_ms` has passed.
bool run_until(const std::function<bool()> &done, guint timeout_ms = 5000);
// Runs the main loop for `ms` milliseconds, whatever happens.
void run_for(guint ms);

// Each test starts with an empty log and fails on any warning or critical
// message it did not take.
class GtkTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace harness

#endif
