// wayland_window WIDTH HEIGHT RRGGBB: a GTK 3 window for the Wayland
// support's own test, built for it alone. It shows WIDTH x HEIGHT of one
// colour under the viewer's title, says on standard output which backend
// GDK chose and what WAYLAND_DISPLAY and XDG_RUNTIME_DIR it saw, then
// "ready" once its first frame is painted, and quits with status 0 on any
// key, any button or a close, saying which.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace {

struct Colour {
  double r, g, b;
};

}  // namespace

static void say(const char *line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

static const char *backend(GdkDisplay *display) {
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) return "wayland";
#endif
  return G_OBJECT_TYPE_NAME(display);
}

extern "C" {

static gboolean on_draw(GtkWidget *, cairo_t *cr, gpointer data) {
  const Colour *colour = static_cast<const Colour *>(data);
  cairo_set_source_rgb(cr, colour->r, colour->g, colour->b);
  cairo_paint(cr);
  return TRUE;
}

// The frame clock's first paint after the map: the surface has its
// content, or is about to commit it.
static void on_after_paint(GdkFrameClock *clock, gpointer) {
  say("ready");
  g_signal_handlers_disconnect_by_func(clock, reinterpret_cast<gpointer>(on_after_paint), nullptr);
}

static gboolean on_map(GtkWidget *window, GdkEvent *, gpointer) {
  GdkFrameClock *clock = gtk_widget_get_frame_clock(window);
  g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), nullptr);
  gtk_widget_queue_draw(window);
  return FALSE;
}

static gboolean on_key(GtkWidget *, GdkEvent *, gpointer) {
  say("quit key");
  gtk_main_quit();
  return TRUE;
}

static gboolean on_button(GtkWidget *, GdkEvent *, gpointer) {
  say("quit button");
  gtk_main_quit();
  return TRUE;
}

static gboolean on_delete(GtkWidget *, GdkEvent *, gpointer) {
  say("quit close");
  gtk_main_quit();
  return TRUE;
}

}  // extern "C"

static bool parse_colour(const char *text, Colour *colour) {
  char *end = nullptr;
  const unsigned long rgb = std::strtoul(text, &end, 16);
  if (!*text || *end || rgb > 0xffffff) return false;
  colour->r = double((rgb >> 16) & 0xff) / 255.0;
  colour->g = double((rgb >> 8) & 0xff) / 255.0;
  colour->b = double(rgb & 0xff) / 255.0;
  return true;
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  Colour colour{};
  if (argc != 4 || !parse_colour(argv[3], &colour)) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT RRGGBB\n", argv[0]);
    return 2;
  }
  std::printf("backend %s\n", backend(gdk_display_get_default()));
  for (const char *name : {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"})
    std::printf("%s=%s\n", name, g_getenv(name) ? g_getenv(name) : "");
  std::fflush(stdout);

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "MNG animation");
  GtkWidget *area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, std::atoi(argv[1]), std::atoi(argv[2]));
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_widget_add_events(window, GDK_KEY_PRESS_MASK | GDK_BUTTON_PRESS_MASK);
  g_signal_connect(area, "draw", G_CALLBACK(on_draw), &colour);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "button-press-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
