// Fuzz target: one load and a bounded stretch of playback per input, on a
// real display, with AddressSanitizer and UndefinedBehaviorSanitizer on the
// widget's code. libmng itself is not instrumented: what it does to memory
// is seen only where it calls into the C library or into us.
#include "flickpane.h"
#include "ledger.h"
#include "streamcheck.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static GtkWidget *window;

// libmng is not instrumented, so the fuzzer sees its own coverage only in
// our code. These counters tell it what the library made of an input: the
// read's status, the chunk it stopped at, and the chunk pairs it kept.
static __attribute__((used, section("__libfuzzer_extra_counters"))) guint8 library_counters[4096];

static void count(guint region, guint64 value) { library_counters[region * 1024 + value % 1024]++; }

namespace {

struct CounterInput {
  const guint8 *data;
  size_t size, pos;
  mng_chunkid previous;
};

}  // namespace

// The counters' handle takes its memory as the view's does, from the ledger,
// so that what the library loses is reclaimed.
static const int counter_owner = 0;
static mng_ptr counter_alloc(mng_size_t n) { return ledger_alloc(n); }
static void counter_free(mng_ptr p, mng_size_t) { ledger_free(p); }
static mng_bool counter_stream(mng_handle) { return MNG_TRUE; }
static mng_bool counter_read(mng_handle h, mng_ptr buffer, mng_uint32 wanted, mng_uint32p got) {
  auto *in = static_cast<CounterInput *>(mng_get_userdata(h));
  const size_t n = std::min<size_t>(wanted, in->size - in->pos);
  if (n == 0) return MNG_FALSE;
  std::memcpy(buffer, in->data + in->pos, n);
  in->pos += n;
  *got = mng_uint32(n);
  return MNG_TRUE;
}
static mng_bool counter_chunk(mng_handle h, mng_handle, mng_chunkid id, mng_uint32) {
  auto *in = static_cast<CounterInput *>(mng_get_userdata(h));
  count(2, guint64(in->previous) * 31 + guint64(id));
  in->previous = id;
  return MNG_TRUE;
}

// Reads the input with a plain handle of its own, for the counters only.
static void count_library(const guint8 *data, size_t size) {
  CounterInput in = {data, size, 0, 0};
  LedgerScope call(&counter_owner);
  mng_handle h = mng_initialize(&in, counter_alloc, counter_free, MNG_NULL);
  mng_setcb_openstream(h, counter_stream);
  mng_setcb_closestream(h, counter_stream);
  mng_setcb_readdata(h, counter_read);
  const mng_retcode status = mng_read(h);
  count(0, guint64(status));
  mng_int8 severity;
  mng_chunkid chunk;
  mng_uint32 sequence;
  mng_int32 extra1, extra2;
  mng_pchar text;
  if (status != MNG_NOERROR) {
    mng_getlasterror(h, &severity, &chunk, &sequence, &extra1, &extra2, &text);
    count(1, guint64(chunk) * 7 + guint64(extra1 & 0xff));
  } else {
    mng_iterate_chunks(h, 0, counter_chunk);
  }
  mng_cleanup(&h);
  ledger_release(&counter_owner);
}

// What hostile input may make the widget say; anything else is a finding.
static bool expected(const gchar *message) {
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

static void on_log(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
  if (!(level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR))) return;
  if (!domain && expected(message)) return;
  std::fprintf(stderr, "unexpected message [%s]: %s\n", domain ? domain : "", message);
  std::abort();
}

// Runs the view's pending timeout now, as if its delay had passed.
static bool step(Flickpane *flickpane) {
  GSource *source = g_main_context_find_source_by_id(nullptr, flickpane->timeout_ID);
  if (!source) return false;
  g_source_set_ready_time(source, 0);
  const guint before = flickpane->timeout_ID;
  while (flickpane->timeout_ID == before && g_main_context_iteration(nullptr, FALSE)) {
  }
  return flickpane->timeout_ID != before;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  g_setenv("NO_AT_BRIDGE", "1", TRUE);
  g_setenv("GDK_GL", "disable", TRUE);
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(argc, argv)) {
    std::fprintf(stderr, "the fuzz target needs an X display ($DISPLAY)\n");
    std::exit(1);
  }
  g_log_set_default_handler(on_log, nullptr);
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const guint8 *data, size_t size) {
  if (size > G_MAXUINT) return 0;
  GtkWidget *view = flickpane_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  Flickpane *flickpane = FLICKPANE(view);

  // What the view refuses up front is not read here either: the library
  // would hang or corrupt memory on it.
  if (size > 8 && stream_check(data, size, 10000, 10000).rule == StreamRule::kSound)
    count_library(data, size);

  std::vector<guchar> bytes(data, data + size);
  flickpane_load_mng_from_memory(flickpane, bytes.data(), guint(size));
  bytes.assign(bytes.size(), 0xA5);  // the view must not read them any more

  // Playback, a frame per step, without waiting for the delays; a second of
  // it at most, since one huge frame may take a while to draw.
  const gint64 until = g_get_monotonic_time() + G_USEC_PER_SEC;
  for (int steps = 0; steps < 64 && flickpane->timeout_ID && g_get_monotonic_time() < until;
       ++steps)
    if (!step(flickpane)) break;
  gtk_widget_destroy(view);
  return 0;
}
