// Fuzz target: one load and a bounded stretch of playback per input, on a
// real display, with AddressSanitizer and UndefinedBehaviorSanitizer on the
// widget's code. libmng itself is not instrumented: what it does to memory
// is seen only where it calls into the C library or into us.
#include "../viewer/flickpane.cpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

GtkWidget *window;

// What hostile input may make the widget say; anything else is a finding.
bool expected(const gchar *message) {
  static const char *const patterns[] = {
      "*assertion 'data_size > 27' failed*",
      "not mng format",
      "error initializing libmng",
      "libmng read error",
      "mng_display_resume() return not good value",
  };
  for (const char *p : patterns)
    if (g_pattern_match_simple(p, message)) return true;
  return false;
}

void on_log(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
  if (!(level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR))) return;
  if (!domain && expected(message)) return;
  std::fprintf(stderr, "unexpected message [%s]: %s\n", domain ? domain : "", message);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  if (!gtk_init_check(argc, argv)) {
    std::fprintf(stderr, "the fuzz target needs an X display ($DISPLAY)\n");
    std::exit(1);
  }
  gdk_rgb_init();
  gtk_widget_set_default_colormap(gdk_rgb_get_cmap());
  g_log_set_default_handler(on_log, nullptr);
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const guint8 *data, size_t size) {
  if (size > G_MAXUINT) return 0;
  GtkWidget *view = flickpane_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  Flickpane *flickpane = FLICKPANE(view);

  std::vector<guchar> bytes(data, data + size);
  flickpane_load_mng_from_memory(flickpane, bytes.data(), guint(size));
  bytes.assign(bytes.size(), 0xA5);  // the view must not read them any more

  // Playback, a frame per step, without waiting for the delays.
  for (int step = 0; step < 64 && flickpane->timeout_ID; ++step) {
    g_source_remove(flickpane->timeout_ID);
    flickpane_animator(flickpane);
  }
  gtk_widget_destroy(view);
  return 0;
}
