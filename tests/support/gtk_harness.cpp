/*
 * Runs GoogleTest tests against a real GTK on an X display, with GLib's log collected in one
 * static list. The entry point starts the display, initialises GTK and installs the log handler
 * before any test body runs. Tests then turn the main loop and take the messages they expect, and
 * what remains is judged at teardown.
 */
#include "gtk_harness.h"

#include <cstdio>

#include "xserver.h"

namespace harness {

std::vector<LogMessage> &log_messages() {
  static std::vector<LogMessage> messages;
  return messages;
}

static void record(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
  // The mask drops flags such as G_LOG_FLAG_FATAL, so take_message can compare levels with ==.
  log_messages().push_back(
      {domain ? domain : "", GLogLevelFlags(level & G_LOG_LEVEL_MASK), message ? message : ""});
}

bool take_message(GLogLevelFlags level, const char *pattern) {
  auto &messages = log_messages();
  for (auto it = messages.begin(); it != messages.end(); ++it)
    if (it->level == level && g_pattern_match_simple(pattern, it->text.c_str())) {
      messages.erase(it);
      return true;
    }
  return false;
}

std::string drain_unexpected() {
  std::string out;
  for (const LogMessage &m : log_messages())
    if (m.level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL))
      out += std::string(m.level == G_LOG_LEVEL_WARNING ? "warning" : "critical") + " [" +
             m.domain + "]: " + m.text + "\n";
  log_messages().clear();
  return out;
}

bool run_until(const std::function<bool()> &done, guint timeout_ms) {
  bool expired = false;
  const guint id = g_timeout_add(
      timeout_ms,
      [](gpointer flag) -> gboolean {
        *static_cast<bool *>(flag) = true;
        return FALSE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(NULL, TRUE);
  // A fired timeout is already gone, having returned FALSE, and removing it again would log a
  // critical. One still pending must go, as it points at the local `expired`.
  if (!expired) g_source_remove(id);
  return done();
}

void run_for(guint ms) {
  run_until([] { return false; }, ms);
}

void GtkTest::SetUp() {
  // Events left pending run first, so what they log is cleared and not blamed on this test.
  while (g_main_context_iteration(NULL, FALSE)) {
  }
  log_messages().clear();
}

void GtkTest::TearDown() {
  const std::string unexpected = drain_unexpected();
  if (!unexpected.empty()) ADD_FAILURE() << "unexpected messages:\n" << unexpected;
}

}  // namespace harness

int main(int argc, char **argv) {
  xserver::rerun_wrapped(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  // Listing tests needs no display, so it comes before one is started.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  if (!xserver::start()) return 1;
  // As the program runs it: no accessibility bus, no OpenGL.
  g_setenv("NO_AT_BRIDGE", "1", TRUE);
  g_setenv("GDK_GL", "disable", TRUE);
  // Must precede gtk_init_check, which opens the display.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "these tests need an X display ($DISPLAY)\n");
    return 1;
  }
  g_log_set_default_handler(harness::record, nullptr);
  return RUN_ALL_TESTS();
}
