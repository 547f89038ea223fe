// floor: what libmng and the X server cost on their own, through the same
// callback contract as the viewer but with nothing else around it.
//
//   floor decode FILE FRAMES   read the stream, then display FRAMES frames
//                              into a memory canvas, timers answered at once;
//                              prints read_ms, frame_cpu_ms, frames, rss_kb
//   floor paint FILE N PID     N full-frame paints of the first frame in a
//                              window, each as the view paints a frame: the
//                              canvas copied into the shown picture, a cairo
//                              paint of it (RGB24) on the window, a flush;
//                              prints paint_cpu_ms and, for server PID,
//                              server_cpu_ms, each per paint
//   floor show FILE            start the toolkit, read the stream, show the
//                              first frame in a window, run until killed
//
// Built also as floor_decode, with the decoding alone and no toolkit, for
// the memory libmng needs by itself.
#include <stdio.h>

#ifdef FLOOR_DECODE_ONLY
#include <glib.h>
#else
#include <gtk/gtk.h>
#endif
#include <libmng.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Decoder {
  std::vector<guchar> input;
  std::size_t pos = 0;
  // BGRX8, as the view's: cairo's RGB24 on a little-endian machine.
  std::vector<guchar> canvas;
  mng_uint32 width = 0, height = 0, ticks = 0, delay = 0;
  int frames = 0;
};

}  // namespace

static Decoder *of(mng_handle h) { return static_cast<Decoder *>(mng_get_userdata(h)); }
static mng_ptr alloc(mng_size_t n) { return n ? g_malloc0(n) : nullptr; }
static void release(mng_ptr p, mng_size_t) { g_free(p); }
static mng_bool stream(mng_handle) { return MNG_TRUE; }
static mng_bool read_data(mng_handle h, mng_ptr buffer, mng_uint32 n, mng_uint32p got) {
  Decoder *d = of(h);
  const std::size_t left = d->input.size() - d->pos;
  if (!left) return MNG_FALSE;
  *got = mng_uint32(std::min<std::size_t>(n, left));
  std::memcpy(buffer, d->input.data() + d->pos, *got);
  d->pos += *got;
  return MNG_TRUE;
}
static mng_bool header(mng_handle h, mng_uint32 w, mng_uint32 hh) {
  Decoder *d = of(h);
  d->width = w;
  d->height = hh;
  d->canvas.assign(std::size_t(w) * hh * 4, 0);
  return MNG_TRUE;
}
static mng_ptr line(mng_handle h, mng_uint32 row) {
  return of(h)->canvas.data() + std::size_t(row) * of(h)->width * 4;
}
static mng_bool refresh(mng_handle, mng_uint32, mng_uint32, mng_uint32, mng_uint32) {
  return MNG_TRUE;
}
static mng_uint32 ticks(mng_handle h) { return of(h)->ticks; }
static mng_bool timer(mng_handle h, mng_uint32 delay) {
  of(h)->delay = delay;
  ++of(h)->frames;
  return MNG_TRUE;
}

static mng_handle open_decoder(Decoder &d, const char *path) {
  std::ifstream in(path, std::ios::binary);
  d.input.assign(std::istreambuf_iterator<char>(in), {});
  mng_handle h = mng_initialize(&d, alloc, release, MNG_NULL);
  mng_setcb_openstream(h, stream);
  mng_setcb_closestream(h, stream);
  mng_setcb_readdata(h, read_data);
  mng_setcb_processheader(h, header);
  mng_setcb_gettickcount(h, ticks);
  mng_setcb_settimer(h, timer);
  mng_setcb_getcanvasline(h, line);
  mng_setcb_refresh(h, refresh);
  mng_set_canvasstyle(h, MNG_CANVAS_BGRX8);
  return h;
}

static double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

#ifndef FLOOR_DECODE_ONLY
static double process_cpu_ms(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns / 1e6;
}

#endif

// The peak of this process image: ru_maxrss would include the parent's from
// before the exec.
static long peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

static int decode(const char *path, int frames) {
  Decoder d;
  mng_handle h = open_decoder(d, path);
  const auto t0 = std::chrono::steady_clock::now();
  if (mng_read(h) != MNG_NOERROR) return 1;
  const double read_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const double cpu0 = cpu_ms();
  mng_retcode status = mng_display(h);
  while (status == MNG_NEEDTIMERWAIT && d.frames < frames) {
    d.ticks += d.delay;
    status = mng_display_resume(h);
  }
  const double cpu = cpu_ms() - cpu0;
  std::printf("read_ms %.3f\nframe_cpu_ms %.4f\nframes %d\nrss_kb %ld\n", read_ms,
              cpu / std::max(d.frames, 1), d.frames, peak_rss_kb());
  mng_cleanup(&h);
  return 0;
}

#ifndef FLOOR_DECODE_ONLY

namespace {

struct Shown {
  Decoder d;
  std::vector<guchar> shown;  // the picture painted, as the view's
  cairo_surface_t *surface = nullptr;
  GtkWidget *area = nullptr;
};

}  // namespace

static void copy_shown(Shown &s) {
  std::memcpy(s.shown.data(), s.d.canvas.data(), s.shown.size());
  cairo_surface_mark_dirty(s.surface);
}

static void paint_surface(cairo_t *cr, Shown &s) {
  cairo_set_source_surface(cr, s.surface, 0, 0);
  cairo_rectangle(cr, 0, 0, double(s.d.width), double(s.d.height));
  cairo_fill(cr);
}

// As the view paints a refreshed frame, without the frame clock's wait: the
// copy into the shown picture, a cairo paint of it on the window, a flush.
static void paint_frame(Shown &s) {
  copy_shown(s);
  GdkWindow *window = gtk_widget_get_window(s.area);
  cairo_region_t *region = gdk_window_get_visible_region(window);
  GdkDrawingContext *context = gdk_window_begin_draw_frame(window, region);
  paint_surface(gdk_drawing_context_get_cairo_context(context), s);
  gdk_window_end_draw_frame(window, context);
  cairo_region_destroy(region);
  gdk_display_flush(gdk_window_get_display(window));
}

static gboolean on_draw(GtkWidget *, cairo_t *cr, gpointer data) {
  paint_surface(cr, *static_cast<Shown *>(data));
  return TRUE;
}

static GtkWidget *window_for(Shown &s) {
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  s.area = gtk_drawing_area_new();
  gtk_widget_set_size_request(s.area, gint(s.d.width), gint(s.d.height));
  gtk_container_add(GTK_CONTAINER(window), s.area);
  g_signal_connect(s.area, "draw", G_CALLBACK(on_draw), &s);
  return window;
}

static int show_or_paint(int argc, char **argv, bool paint) {
  // What the view keeps the toolkit from opening, kept from the floor too.
  g_setenv("NO_AT_BRIDGE", "1", TRUE);
  g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
  g_setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", TRUE);
  g_setenv("GDK_GL", "disable", TRUE);
  gtk_init(&argc, &argv);
  Shown s;
  mng_handle h = open_decoder(s.d, argv[2]);
  if (mng_read(h) != MNG_NOERROR) return 1;
  mng_display(h);
  s.shown.assign(s.d.canvas.size(), 0);
  s.surface = cairo_image_surface_create_for_data(
      s.shown.data(), CAIRO_FORMAT_RGB24, int(s.d.width), int(s.d.height), int(s.d.width * 4));
  copy_shown(s);
  GtkWidget *window = window_for(s);
  gtk_widget_show_all(window);
  if (!paint) {
    gtk_main();
    return 0;
  }
  while (!gtk_widget_get_mapped(s.area) || gtk_events_pending()) gtk_main_iteration();
  const int n = std::atoi(argv[3]);
  const long server = std::atol(argv[4]);
  const double cpu0 = cpu_ms(), server0 = process_cpu_ms(server);
  for (int i = 0; i < n; ++i) paint_frame(s);
  std::printf("paint_cpu_ms %.4f\nserver_cpu_ms %.4f\n", (cpu_ms() - cpu0) / n,
              (process_cpu_ms(server) - server0) / n);
  cairo_surface_destroy(s.surface);
  mng_cleanup(&h);
  return 0;
}

#endif

int main(int argc, char **argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "decode" && argc == 4) return decode(argv[2], std::atoi(argv[3]));
#ifndef FLOOR_DECODE_ONLY
  if (mode == "paint" && argc == 5) return show_or_paint(argc, argv, true);
  if (mode == "show" && argc == 3) return show_or_paint(argc, argv, false);
#endif
  std::fprintf(stderr, "usage: floor decode FILE FRAMES | paint FILE N SERVER_PID | show FILE\n");
  return 2;
}
