// The view widget and its decoder callbacks, in process, on a real display.
//
// The widget's source is compiled into this test so that its private
// callbacks can be driven directly as well as through the library.
#include "../viewer/flickpane.cpp"  // NOLINT(bugprone-suspicious-include): its private parts

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "gtk_harness.h"
#include "play.h"
#include "probe_runner.h"
#include "process.h"
#include "view_window.h"
#include "xwindow.h"

using harness::run_for;
using harness::run_until;
using harness::take_message;
using mngw::Bytes;
using mngw::Image;
using xwindow::Rgb;

using harness::ViewWindow;

static xwindow::Capture as_capture(const Image &img) {
  xwindow::Capture c;
  c.width = int(img.width);
  c.height = int(img.height);
  for (const mngw::Rgba &p : img.pixels) c.pixels.push_back({p.r, p.g, p.b});
  return c;
}

static std::string compare_images(const Image &actual, const Image &expected, int tolerance = 0) {
  if (actual.width != expected.width || actual.height != expected.height)
    return "size " + std::to_string(actual.width) + "x" + std::to_string(actual.height) +
           ", want " + std::to_string(expected.width) + "x" + std::to_string(expected.height);
  return xwindow::compare(as_capture(actual), 0, 0, expected, tolerance);
}

static Image filled(std::uint32_t w, std::uint32_t h, Rgb c) {
  return fixtures::filled(w, h, c.rgba());
}

static bool finalized_flag = false;
static void note_finalized(gpointer, GObject *) { finalized_flag = true; }

namespace {

class ViewTest : public harness::GtkTest {};

// Both the view's preferred width and height: minimum and natural alike.
static std::vector<int> preferred(GtkWidget *widget) {
  int min_w = -1, nat_w = -1, min_h = -1, nat_h = -1;
  gtk_widget_get_preferred_width(widget, &min_w, &nat_w);
  gtk_widget_get_preferred_height(widget, &min_h, &nat_h);
  return {min_w, nat_w, min_h, nat_h};
}

// GTK 3 keeps a widget's size requests until it is told they changed, which
// it hears only while the widget is visible.
TEST_F(ViewTest, AsksForNothingBeforeAHeaderAndTheImageSizeAfterIt) {
  ViewWindow v;
  gtk_widget_show(v.widget());
  EXPECT_EQ(preferred(v.widget()), (std::vector<int>{0, 0, 0, 0}));

  ASSERT_TRUE(v.load(fixtures::still()));
  const int w = int(fixtures::kWidth), h = int(fixtures::kHeight);
  EXPECT_EQ(preferred(v.widget()), (std::vector<int>{w, w, h, h}));
}

// Where the view's own window lies in its parent's, and its size.
static std::vector<int> placed(GtkWidget *widget) {
  GdkWindow *window = gtk_widget_get_window(widget);
  gint x = 0, y = 0;
  gdk_window_get_position(window, &x, &y);
  return {x, y, gdk_window_get_width(window), gdk_window_get_height(window)};
}

TEST_F(ViewTest, WindowFollowsTheAllocationWhetherRealizedBeforeOrAfter) {
  {
    ViewWindow v;
    gtk_widget_show(v.widget());
    GtkAllocation alloc = {3, 4, 20, 10};
    gtk_widget_realize(v.window);
    flickpane_size_allocate(v.widget(), &alloc);
    EXPECT_EQ(gtk_widget_get_window(v.widget()), nullptr)
        << "allocation before realization made a window";
    flickpane_realize(v.widget());
    EXPECT_NE(gtk_widget_get_window(v.widget()), gtk_widget_get_window(v.window));
    EXPECT_EQ(placed(v.widget()), (std::vector<int>{3, 4, 20, 10}));
  }
  {
    // Realized before any allocation: a toplevel realized allocates its
    // visible children first, so the view is shown only afterwards.
    ViewWindow v;
    ASSERT_TRUE(v.load(fixtures::still()));
    gtk_widget_realize(v.window);
    flickpane_realize(v.widget());
    EXPECT_EQ(placed(v.widget()), (std::vector<int>{-1, -1, 1, 1}));
    gtk_widget_show(v.widget());
    GtkAllocation alloc = {5, 6, 24, 16};
    flickpane_size_allocate(v.widget(), &alloc);
    EXPECT_EQ(placed(v.widget()), (std::vector<int>{5, 6, 24, 16}));
  }
}

// What a draw clipped to `area` paints: the canvas inside `painted`, and
// nothing elsewhere, where what is behind the view shows.
struct DrawCase {
  const char *name;
  bool header;
  GdkRectangle area;
  GdkRectangle painted;  // width 0: nothing
};

// The view drawn into a surface of its own, cleared to `behind` first, with
// the context clipped to `area`.
static Image drawn(GtkWidget *widget, int width, int height, GdkRectangle area, Rgb behind) {
  cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t *cr = cairo_create(surface);
  cairo_set_source_rgb(cr, behind.r / 255.0, behind.g / 255.0, behind.b / 255.0);
  cairo_paint(cr);
  gdk_cairo_rectangle(cr, &area);
  cairo_clip(cr);
  EXPECT_FALSE(flickpane_draw(widget, cr));
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  Image out{std::uint32_t(width), std::uint32_t(height)};
  const unsigned char *data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::uint32_t p = *reinterpret_cast<const std::uint32_t *>(
          data + std::ptrdiff_t(y) * stride + std::ptrdiff_t(x) * 4);
      out.at(std::uint32_t(x), std::uint32_t(y)) = {std::uint8_t(p >> 16), std::uint8_t(p >> 8),
                                                    std::uint8_t(p), 255};
    }
  cairo_surface_destroy(surface);
  return out;
}

TEST_F(ViewTest, DrawPaintsOnlyWhereTheAreaMeetsTheImage) {
  constexpr int kViewW = 140, kViewH = 80;
  const DrawCase cases[] = {
      {"inside", true, {10, 5, 20, 10}, {10, 5, 20, 10}},
      {"whole image", true, {0, 0, 100, 50}, {0, 0, 100, 50}},
      {"partly outside", true, {90, 40, 30, 30}, {90, 40, 10, 10}},
      {"above and left", true, {-5, -5, 10, 10}, {0, 0, 5, 5}},
      {"wholly outside", true, {110, 55, 20, 20}, {0, 0, 0, 0}},
      {"before any header", false, {0, 0, 60, 40}, {0, 0, 0, 0}},
  };
  const Image picture = mngw::pattern(100, 50, 3);
  const Rgb behind = {0x12, 0x34, 0x56};
  for (const DrawCase &c : cases) {
    SCOPED_TRACE(c.name);
    ViewWindow v;
    gtk_widget_set_size_request(v.widget(), kViewW, kViewH);
    if (c.header) {
      ASSERT_TRUE(v.load(mngw::still(picture)));
    }
    ASSERT_TRUE(v.show());
    ASSERT_TRUE(run_until([&] { return harness::ended(v.view); }));

    Image expected = filled(kViewW, kViewH, behind);
    for (int y = 0; y < c.painted.height; ++y)
      for (int x = 0; x < c.painted.width; ++x)
        expected.at(c.painted.x + x, c.painted.y + y) =
            picture.at(c.painted.x + x, c.painted.y + y);
    EXPECT_EQ(compare_images(drawn(v.widget(), kViewW, kViewH, c.area, behind), expected), "");
  }
}

// On the screen too, the view shows the window's own colour around the
// picture.
TEST_F(ViewTest, TheWindowsColourShowsAroundThePicture) {
  constexpr int kViewW = 140, kViewH = 80;
  const Image picture = mngw::pattern(100, 50, 3);
  ViewWindow v;
  gtk_widget_set_size_request(v.widget(), kViewW, kViewH);
  ASSERT_TRUE(v.load(mngw::still(picture)));
  ASSERT_TRUE(v.show());
  ASSERT_TRUE(run_until([&] { return harness::ended(v.view); }));
  Image expected = filled(kViewW, kViewH, v.background());
  for (std::uint32_t y = 0; y < picture.height; ++y)
    for (std::uint32_t x = 0; x < picture.width; ++x) expected.at(x, y) = picture.at(x, y);
  std::string diff;
  EXPECT_TRUE(run_until([&] {
    return (diff = xwindow::compare(v.screen(kViewW, kViewH), 0, 0, expected)).empty();
  })) << diff;
}

TEST_F(ViewTest, DrawOfAnUnrealizedViewPaintsNothing) {
  ViewWindow v;
  const Rgb behind = {1, 2, 3};
  EXPECT_EQ(
      compare_images(drawn(v.widget(), 10, 10, {0, 0, 10, 10}, behind), filled(10, 10, behind)),
      "");
  EXPECT_FALSE(flickpane_draw(v.widget(), nullptr));
  EXPECT_TRUE(take_message(G_LOG_LEVEL_CRITICAL, "*assertion 'cr != NULL' failed*"));
}

TEST_F(ViewTest, PaintingAnUnrealizedViewIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto paint_unrealized = [] {
    ViewWindow v;
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    cairo_t *cr = cairo_create(surface);
    GdkRectangle area{0, 0, 1, 1};
    flickpane_paint(v.view, cr, &area);
  };
  EXPECT_DEATH(paint_unrealized(), "gtk_widget_get_realized \\(GTK_WIDGET \\(flickpane\\)\\)");
}

struct ReadCase {
  const char *name;
  guint to_eat, eaten;  // the piece's end, and what the library has had
  bool food;
  mng_uint32 requested;
  mng_bool result;
  mng_uint32 delivered;  // also the count stored, when the result is true
};

TEST_F(ViewTest, ReadCallbackServesWhatThePieceHasLeft) {
  const ReadCase cases[] = {
      {"exact", 10, 0, true, 10, MNG_TRUE, 10},
      {"from the middle", 10, 4, true, 3, MNG_TRUE, 3},
      {"the piece's last bytes", 10, 6, true, 8, MNG_TRUE, 4},
      {"the piece taken: more follows with the next call", 10, 10, true, 1, MNG_TRUE, 0},
      {"no input", 10, 0, false, 4, MNG_FALSE, 0},
  };
  guchar input[16];
  for (int i = 0; i < 16; ++i) input[i] = guchar(0xA0 + i);
  for (const ReadCase &c : cases) {
    SCOPED_TRACE(c.name);
    FlickpanePlay play{};
    mng_handle h = mng_initialize(&play, mng_malloc_callback, mng_free_callback, MNG_NULL);
    ASSERT_NE(h, nullptr);
    play.food = c.food ? input : nullptr;
    play.size = sizeof input;  // the piece ends before the stream does
    play.limit = c.to_eat;
    play.eaten = c.eaten;
    guchar buffer[16];
    std::memset(buffer, 0x55, sizeof buffer);
    mng_uint32 got = 12345;

    EXPECT_EQ(mng_read_data_callback(h, buffer, c.requested, &got), c.result);
    if (c.result) {
      EXPECT_EQ(got, c.delivered);
      EXPECT_EQ(0, std::memcmp(buffer, input + c.eaten, c.delivered));
    } else {
      EXPECT_EQ(got, 12345u) << "count written on a failed read";
    }
    EXPECT_EQ(buffer[c.delivered], 0x55) << "wrote past what it delivered";
    EXPECT_EQ(play.eaten, c.eaten + c.delivered);
    mng_cleanup(&h);
  }
}

TEST_F(ViewTest, TickCountIsWholeMillisecondsModulo32Bits) {
  const struct {
    gdouble seconds;
    guint32 ms;
  } cases[] = {
      {0.0, 0},
      {0.9995, 999},
      {1.0005, 1000},
      {1.5, 1500},
      {4294967.2955, 4294967295u},  // the last count before the wrap
      {4294967.2965, 0},
      {4294968.7965, 1500},
  };
  for (const auto &c : cases) EXPECT_EQ(flickpane_milliseconds(c.seconds), c.ms) << c.seconds;
}

// The load's checks, in the order they are made: the first failing one is
// the one reported.
struct LoadCase {
  const char *name;
  bool null_view;
  bool null_data;
  Bytes bytes;
  GLogLevelFlags level;
  const char *message;
};

}  // namespace

static Bytes prefix(const Bytes &b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); }

namespace {

TEST_F(ViewTest, LoadRefusesWhatItCannotPlayBeforeTouchingTheView) {
  Bytes png = mngw::png_file(fixtures::frame(0));
  Bytes jng = mngw::jng_file(fixtures::jng_picture());
  const LoadCase cases[] = {
      {"not a view", true, false, fixtures::still(), G_LOG_LEVEL_CRITICAL,
       "*assertion 'IS_FLICKPANE (flickpane)' failed*"},
      {"null data, short size", false, true, Bytes(5), G_LOG_LEVEL_CRITICAL,
       "*assertion 'data_size > 27' failed*"},
      {"null data", false, true, Bytes(100), G_LOG_LEVEL_CRITICAL,
       "*assertion 'data_to_eat != NULL' failed*"},
      {"27 bytes", false, false, prefix(fixtures::still(), 27), G_LOG_LEVEL_CRITICAL,
       "*assertion 'data_size > 27' failed*"},
      {"empty", false, false, Bytes(), G_LOG_LEVEL_CRITICAL, "*assertion 'data_size > 27' failed*"},
      {"PNG signature", false, false, png, G_LOG_LEVEL_WARNING, "not mng format"},
      {"JNG signature", false, false, jng, G_LOG_LEVEL_WARNING, "not mng format"},
      {"signature off by one bit", false, false,
       [] {
         Bytes b = fixtures::still();
         b[7] ^= 1;
         return b;
       }(),
       G_LOG_LEVEL_WARNING, "not mng format"},
  };
  for (const LoadCase &c : cases) {
    SCOPED_TRACE(c.name);
    ViewWindow v;
    Bytes bytes = c.bytes;
    EXPECT_FALSE(flickpane_load_mng_from_memory(
        c.null_view ? nullptr : v.view, c.null_data ? nullptr : bytes.data(), guint(bytes.size())));
    EXPECT_TRUE(take_message(c.level, c.message));
    EXPECT_FALSE(gtk_widget_get_realized(v.widget()));
    EXPECT_EQ(v.view->MNG_handle, nullptr);
    EXPECT_EQ(v.view->width, 0u);
    EXPECT_EQ(v.view->MNG_drawing_buffer, nullptr);
  }
}

TEST_F(ViewTest, FailedReadReleasesTheHandleAndKeepsTheHeaderSize) {
  const struct {
    const char *name;
    Bytes bytes;
    guint width, height;  // 0: no header accepted
  } cases[] = {
      {"28 bytes starting with the signature", prefix(fixtures::still(), 28), 0, 0},
      {"cut off in the image data", fixtures::truncated(), fixtures::kWidth, fixtures::kHeight},
      {"frame 10001 x 1", fixtures::empty_frame(10001, 1), 0, 0},
      {"frame 1 x 10001", fixtures::empty_frame(1, 10001), 0, 0},
      {"frame 65536 x 65536", fixtures::empty_frame(65536, 65536), 0, 0},
      {"frame 4294967295 x 4294967295", fixtures::empty_frame(4294967295u, 4294967295u), 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ViewWindow v;
    EXPECT_FALSE(v.load(c.bytes));
    EXPECT_TRUE(take_message(G_LOG_LEVEL_WARNING, "libmng read error"));
    EXPECT_EQ(v.view->MNG_handle, nullptr);
    EXPECT_EQ(v.view->mng_food, nullptr);
    EXPECT_EQ(v.view->width, c.width);
    EXPECT_EQ(v.view->height, c.height);
    if (c.width) {
      ASSERT_NE(v.view->MNG_drawing_buffer, nullptr);
      EXPECT_EQ(compare_images(v.canvas(), filled(c.width, c.height, {0, 0, 0})), "");
    } else {
      EXPECT_EQ(v.view->MNG_drawing_buffer, nullptr);
    }
    EXPECT_EQ(v.view->timeout_ID, 0u);
  }
}

TEST_F(ViewTest, FrameOfTheMaximumSizeIsAccepted) {
  // Nothing to draw: the display ends at once (MNG_NOERROR), which is success.
  ViewWindow v;
  EXPECT_TRUE(v.load(fixtures::empty_frame(10000, 10000)));
  EXPECT_EQ(v.view->width, 10000u);
  EXPECT_EQ(v.view->height, 10000u);
  ASSERT_TRUE(run_until([&] { return harness::ended(v.view); }));
}

TEST_F(ViewTest, StillImageEndsWithOneShortTimeout) {
  ViewWindow v;
  ASSERT_TRUE(v.load(fixtures::still()));
  const guint first = v.view->timeout_ID;
  ASSERT_NE(first, 0u) << "no timeout pending after the load";
  ASSERT_TRUE(run_until([&] { return harness::ended(v.view); }, 1000));
  EXPECT_EQ(g_main_context_find_source_by_id(NULL, first), nullptr);
  run_for(30);
  EXPECT_EQ(v.view->timeout_ID, 0u) << "a timeout was armed after the end";
  EXPECT_EQ(compare_images(v.canvas(), fixtures::frame(0)), "");
}

TEST_F(ViewTest, TimedAnimationChainsTimeoutsAndEndsOnItsLastFrame) {
  ViewWindow v;
  ASSERT_TRUE(v.show());
  ASSERT_TRUE(v.load(fixtures::timed(3, 40)));
  std::set<guint> ids;
  std::set<int> first_bytes;
  ASSERT_TRUE(run_until(
      [&] {
        if (v.view->timeout_ID) ids.insert(v.view->timeout_ID);
        if (harness::first_blue(v.view) >= 0) first_bytes.insert(harness::first_blue(v.view));
        return harness::ended(v.view);
      },
      3000));
  EXPECT_GE(ids.size(), 3u) << "one timeout per frame, and the final short one";
  EXPECT_EQ(first_bytes.size(), 3u) << "each frame was shown";
  const Image last = fixtures::frame(2);
  EXPECT_EQ(compare_images(v.canvas(), last), "");
  // On the screen with the window's next frame.
  std::string diff;
  EXPECT_TRUE(run_until([&] {
    return (diff = xwindow::compare(v.screen(last.width, last.height), 0, 0, last)).empty();
  })) << diff;
  run_for(60);
  EXPECT_EQ(v.view->timeout_ID, 0u);
}

TEST_F(ViewTest, LoopingAnimationKeepsATimeoutPending) {
  ViewWindow v;
  ASSERT_TRUE(v.load(fixtures::looping(2, 20)));
  // The shown picture, not the canvas: a call may be drawing on that.
  int changes = 0;
  int last = harness::first_blue(v.view);
  run_until(
      [&] {
        const int now = harness::first_blue(v.view);
        if (now != last) ++changes;
        last = now;
        return changes >= 4;
      },
      3000);
  EXPECT_GE(changes, 4);
  // Between calls a timeout is pending; during one it is armed when the
  // call returns.
  EXPECT_TRUE(run_until([&] { return !harness::calling(v.view) && v.view->timeout_ID; }, 3000));
  EXPECT_FALSE(harness::ended(v.view));
}

TEST_F(ViewTest, PicturesAreComposedOverTheBackground) {
  ViewWindow v0;
  gtk_widget_realize(v0.widget());
  const Rgb bg = v0.background();
  for (const fixtures::Picture &c : fixtures::pictures(bg.rgba())) {
    SCOPED_TRACE(c.name);
    ViewWindow v;
    ASSERT_TRUE(v.load(c.bytes));
    ASSERT_TRUE(run_until([&] { return harness::ended(v.view); }, 3000));
    EXPECT_EQ(compare_images(v.canvas(), c.shows, c.tolerance), "");
  }
}

TEST_F(ViewTest, FailedResumeStopsOnTheCurrentFrameWithNoTimeoutLeft) {
  auto *v = new ViewWindow;
  ASSERT_TRUE(v->load(fixtures::looping(2, 20)));
  const Image shown = v->canvas();
  // A reset handle refuses to resume, as a display gone wrong would.
  ASSERT_EQ(mng_reset(v->view->MNG_handle), MNG_NOERROR);
  bool said = false;
  EXPECT_TRUE(run_until(
      [&] {
        return said = said || take_message(G_LOG_LEVEL_WARNING,
                                           "mng_display_resume() return not good value");
      },
      2000));
  EXPECT_EQ(v->view->timeout_ID, 0u);
  run_for(60);
  EXPECT_EQ(v->view->timeout_ID, 0u) << "playback went on";
  EXPECT_EQ(compare_images(v->canvas(), shown), "");
  delete v;  // removes no spent timeout: the toolkit would report it
}

TEST_F(ViewTest, FinalizingRemovesThePendingTimeoutBeforeTheHandleGoes) {
  auto *v = new ViewWindow;
  ASSERT_TRUE(v->load(fixtures::looping(2, 20)));
  const guint pending = v->view->timeout_ID;
  ASSERT_NE(pending, 0u);
  finalized_flag = false;
  g_object_weak_ref(G_OBJECT(v->view), note_finalized, nullptr);
  delete v;
  EXPECT_TRUE(finalized_flag);
  EXPECT_EQ(g_main_context_find_source_by_id(NULL, pending), nullptr);
  run_for(80);  // a leftover timeout would fire on the freed view here
}

TEST_F(ViewTest, FinalizingAfterTheEndRemovesNothing) {
  // The timeout that ended the display is gone; removing its id again would
  // be reported by the toolkit.
  auto *v = new ViewWindow;
  ASSERT_TRUE(v->load(fixtures::still()));
  ASSERT_TRUE(run_until([&] { return harness::ended(v->view); }));
  delete v;
}

TEST_F(ViewTest, FinalizingAnUnusedViewOnlyReleasesTheStopwatch) {
  GtkWidget *w = flickpane_new();
  g_object_ref_sink(w);
  finalized_flag = false;
  g_object_weak_ref(G_OBJECT(w), note_finalized, nullptr);
  g_object_unref(w);
  EXPECT_TRUE(finalized_flag);
}

}  // namespace

// Whether this process has any child but its X server, running or ended
// and not reaped.
static bool has_children() {
  const std::string self = std::to_string(getpid());
  std::error_code ignored;
  for (const auto &entry : std::filesystem::directory_iterator("/proc", ignored)) {
    std::ifstream in(entry.path() / "stat");
    std::string pid, comm, state, ppid;
    if (!(in >> pid >> comm >> state >> ppid) || ppid != self) continue;
    if (comm != "(Xvfb)") return true;
  }
  return false;
}

namespace {

// A stand-in for the probe: a script that runs the real one and passes on
// what it says, changed by a filter of its own, with the environment given.
class FakeProbe {
 public:
  // `filter` reads the probe's lines on standard input and writes what the
  // view is to see, a line at a time; `more` adds words to the probe's
  // command line.
  explicit FakeProbe(const std::string &filter, std::map<std::string, std::string> env = {},
                     const std::string &more = "")
      : env_(std::move(env)) {
    const std::string script = dir_.file("probe");
    std::ofstream(script) << "#!/bin/sh\n\"" << runner::path() << "\" \"$@\" " << more << " | "
                          << filter << "\n";
    chmod(script.c_str(), 0755);
    env_["FLICKVIEW_PROBE"] = script;
    for (const auto &[name, value] : env_) setenv(name.c_str(), value.c_str(), 1);
  }
  ~FakeProbe() {
    for (const auto &entry : env_) unsetenv(entry.first.c_str());
  }
  FakeProbe(const FakeProbe &) = delete;
  FakeProbe &operator=(const FakeProbe &) = delete;

 private:
  process::ScratchDir dir_;
  std::map<std::string, std::string> env_;
};

}  // namespace

// A probe's line changed into another, and nothing said after it.
static std::string replacing(const std::string &line, const std::string &with) {
  return "sed -u '/^" + line + "/{s/.*/" + with + "/;q}'";
}

// Three frames of 40 ms each, played once.
static constexpr unsigned kSteps = 4;

namespace {

// The load waits for its probe and reaps it, whatever the probe did: played
// the stream, refused it, or never answered, when it is given up once it has
// been silent for ten times its budget.
TEST_F(ViewTest, TheLoadLeavesNoProbeBehind) {
  ASSERT_FALSE(has_children());
  {
    ViewWindow v;
    ASSERT_TRUE(v.load(fixtures::still()));
    harness::play_through(v.view, 10);
    EXPECT_FALSE(has_children());
  }
  {
    ViewWindow v;
    setenv("FLICKVIEW_PROBE_BUDGET_MS", "100", 1);
    mngw::Bytes b = mngw::Mng(16, 16).add("TERM", mngw::term(2)).finish();  // hangs the library
    EXPECT_FALSE(v.load(b));
    EXPECT_TRUE(take_message(G_LOG_LEVEL_WARNING, "libmng read error"));
    EXPECT_FALSE(has_children());
    unsetenv("FLICKVIEW_PROBE_BUDGET_MS");
  }
  {
    FakeProbe silent("cat >/dev/null; exec sleep 600", {{"FLICKVIEW_PROBE_BUDGET_MS", "50"}});
    ViewWindow v;
    EXPECT_FALSE(v.load(fixtures::still()));
    EXPECT_TRUE(take_message(G_LOG_LEVEL_WARNING, "libmng read error"));
    EXPECT_EQ(v.view->MNG_handle, nullptr);
    EXPECT_EQ(v.view->width, 0u);
    EXPECT_FALSE(has_children());
  }
  {
    ViewWindow v;  // destroyed while its escort waits for it to catch up
    const std::uint32_t ten = 10;
    ASSERT_TRUE(v.load(mngw::Mng(16, 16)
                           .add("LOOP", mngw::loop(0, 0x7FFFFFFF))
                           .add("FRAM", mngw::fram(1, &ten))
                           .image(fixtures::frame(0))
                           .add("ENDL", mngw::endl_(0))
                           .finish()));
    harness::run_for(50);
    EXPECT_TRUE(has_children());
  }
  EXPECT_FALSE(has_children());
}

}  // namespace

// Whether the view's read waits for its escort to let it go on.
static bool waiting_to_read(const Flickpane *view) {
  return view->priv->phase == FLICKPANE_READING && !harness::calling(view);
}

// A stream of many pieces: three frames of incompressible pixels.
static Bytes many_pieces() {
  std::vector<Image> frames;
  for (unsigned i = 0; i < 3; ++i) frames.push_back(mngw::pattern(200, 200, i));
  return mngw::animation(frames, 40, false);
}

namespace {

// The view's library never takes bytes the probe's has not read through: a
// probe that says nothing past its first piece leaves the view's read there,
// the main loop going on, until it is given up.
TEST_F(ViewTest, TheReadGoesNoFurtherThanTheProbesHasGone) {
  process::ScratchDir dir;
  const std::string said = dir.file("said");
  FakeProbe held(
      "while IFS= read -r line; do printf '%s\\n' \"$line\"; case $line in \"read \"*) "
      "echo \"${line#read }\" >" +
          said + "; exec sleep 600;; esac; done",
      {{"FLICKVIEW_PROBE_BUDGET_MS", "300"}});
  ViewWindow v;
  const Bytes b = many_pieces();
  ASSERT_TRUE(flickpane_load_mng_from_memory(v.view, Bytes(b).data(), guint(b.size())));
  // Waiting again once it has read: before its first read the view waits
  // too, for the call to start. The probe, silent, is given up after ten
  // budgets, 3 s: long after, on a loaded machine too.
  std::string first;
  ASSERT_TRUE(run_until([&] {
    first = process::read_all(said);
    return !first.empty() && v.view->bytes_eaten > 0 && waiting_to_read(v.view);
  }));
  const guint cleared = guint(std::stoul(first));
  EXPECT_LT(cleared, b.size());
  EXPECT_LE(v.view->bytes_eaten, cleared);
  EXPECT_EQ(v.view->width, 200u) << "the first piece was not read";
  ASSERT_TRUE(run_until([&] { return !harness::busy(v.view); }, 30000));
  EXPECT_TRUE(take_message(G_LOG_LEVEL_WARNING, "libmng read error"));
  EXPECT_EQ(v.view->MNG_handle, nullptr);
  EXPECT_EQ(v.view->width, 200u);
}

// A read in progress, waiting for its escort or going on from the main
// loop, gives way to another load and to the view's end: what it held is
// released, and the next stream plays.
TEST_F(ViewTest, LoadingAgainOrDestroyingDuringTheReadIsSafe) {
  const Bytes b = many_pieces();
  for (const bool again : {true, false}) {
    SCOPED_TRACE(again ? "loaded again" : "destroyed");
    ViewWindow v;
    {
      FakeProbe held(
          "while IFS= read -r line; do printf '%s\\n' \"$line\"; case $line in "
          "\"read \"*) exec sleep 600;; esac; done");
      ASSERT_TRUE(flickpane_load_mng_from_memory(v.view, Bytes(b).data(), guint(b.size())));
      ASSERT_TRUE(run_until([&] { return waiting_to_read(v.view); }));
    }
    if (!again) continue;
    ASSERT_TRUE(v.load(fixtures::timed(3, 40)));
    harness::play_through(v.view, kSteps);
    EXPECT_EQ(compare_images(v.canvas(), fixtures::frame(2)), "");
  }
  for (const bool again : {true, false}) {
    SCOPED_TRACE(again ? "loaded again from the main loop" : "destroyed from the main loop");
    ViewWindow v;
    ASSERT_TRUE(flickpane_load_mng_from_memory(v.view, Bytes(b).data(), guint(b.size())));
    // As soon as a stretch of the read runs, or the read has ended.
    run_until([&] { return harness::calling(v.view) || !harness::busy(v.view); });
    if (!again) continue;
    ASSERT_TRUE(v.load(fixtures::still()));
    harness::play_through(v.view, 2);
    EXPECT_EQ(compare_images(v.canvas(), fixtures::frame(0)), "");
  }
  EXPECT_FALSE(has_children());
}

}  // namespace

// A refresh held at a gate the test opens: a display call that lasts for as
// long as the test wants.
static pthread_mutex_t gate_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gate_moved = PTHREAD_COND_INITIALIZER;
static bool gate_open = true, gate_reached = false;

extern "C" {
static mng_bool gated_refresh(mng_handle h, mng_uint32 x, mng_uint32 y, mng_uint32 w,
                              mng_uint32 height) {
  pthread_mutex_lock(&gate_lock);
  gate_reached = true;
  pthread_cond_broadcast(&gate_moved);
  g_main_context_wakeup(nullptr);  // the test waits in the main loop
  while (!gate_open) pthread_cond_wait(&gate_moved, &gate_lock);
  pthread_mutex_unlock(&gate_lock);
  return mng_refresh_callback(h, x, y, w, height);
}
}

static void close_gate() {
  pthread_mutex_lock(&gate_lock);
  gate_open = false;
  gate_reached = false;
  pthread_mutex_unlock(&gate_lock);
}

static bool at_gate() {
  pthread_mutex_lock(&gate_lock);
  const bool reached = gate_reached;
  pthread_mutex_unlock(&gate_lock);
  return reached;
}

static void open_gate() {
  pthread_mutex_lock(&gate_lock);
  gate_open = true;
  pthread_cond_broadcast(&gate_moved);
  pthread_mutex_unlock(&gate_lock);
}

// Whether a timeout of 20 ms fires within a few seconds.
static bool the_main_loop_goes_on() {
  bool ticked = false;
  g_timeout_add(
      20,
      [](gpointer flag) -> gboolean {
        *static_cast<bool *>(flag) = true;
        return FALSE;
      },
      &ticked);
  return run_until([&] { return ticked; }, 5000);
}

// Whether `done` comes to hold within ten seconds, the main loop running:
// for what happens off it, and wakes nothing in it.
static bool eventually(const std::function<bool()> &done) {
  const gint64 end = g_get_monotonic_time() + gint64(10) * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(1000);
  }
  return done();
}

// The threads that make views' library calls.
static int call_threads() {
  int count = 0;
  std::error_code ignored;
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    count += std::getline(comm, name) && name == "flickpane";
  }
  return count;
}

// Plays the first frame of three, then starts the next display call and
// holds it at the gate, in the library's refresh. Each frame stays two
// seconds, so that the second is still on the screen to be seen once the
// call has returned, on a slow machine too: the tests make the timeouts
// due at once where they need them.
static void hold_the_second_call(ViewWindow &v) {
  ASSERT_TRUE(v.load(fixtures::timed(3, 2000)));
  ASSERT_EQ(harness::display_step(v.view), 1u);
  close_gate();
  ASSERT_EQ(mng_setcb_refresh(v.view->MNG_handle, gated_refresh), MNG_NOERROR);
  ASSERT_TRUE(harness::fire_timeout(v.view));
  ASSERT_TRUE(run_until(at_gate, 30000)) << "the second call never came to its refresh";
  ASSERT_TRUE(harness::calling(v.view));
}

namespace {

// The library's calls run beside the main loop: while one runs, timeouts
// fire, a draw paints the picture last reported, and the call's own report
// is painted once it comes.
TEST_F(ViewTest, ACallRunsBesideTheMainLoopWhichAnswersAndPaintsMeanwhile) {
  ViewWindow v;
  ASSERT_TRUE(v.show());
  hold_the_second_call(v);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(the_main_loop_goes_on()) << "the main loop stood still";
  const Image first = fixtures::frame(0);
  const int w = int(first.width), h = int(first.height);
  EXPECT_EQ(compare_images(drawn(v.widget(), w, h, {0, 0, w, h}, {0, 0, 0}), first), "");
  EXPECT_TRUE(run_until([&] { return xwindow::compare(v.screen(w, h), 0, 0, first).empty(); }))
      << "the picture last reported is not on the screen";
  EXPECT_TRUE(harness::calling(v.view));

  open_gate();
  ASSERT_TRUE(run_until([&] { return harness::display_step(v.view) == 2; }));
  const Image second = fixtures::frame(1);
  EXPECT_TRUE(run_until([&] {
    return xwindow::compare(v.screen(second.width, second.height), 0, 0, second).empty();
  })) << "the call's report was not painted";
  harness::play_through(v.view, kSteps);
  EXPECT_EQ(compare_images(v.canvas(), fixtures::frame(2)), "");
}

// A view destroyed or loaded again during a call waits for nothing: the call
// finishes on its thread, which then releases what it held, and the next
// stream plays meanwhile.
TEST_F(ViewTest, DestroyingOrLoadingAgainDuringACallWaitsForNothing) {
  for (const bool again : {true, false}) {
    SCOPED_TRACE(again ? "loaded again" : "destroyed");
    ASSERT_TRUE(eventually([] { return call_threads() == 0; })) << "earlier views' threads stay";
    auto *v = new ViewWindow;
    hold_the_second_call(*v);
    if (HasFatalFailure()) return;
    if (again) {
      ASSERT_TRUE(v->load(fixtures::still()));
      harness::play_through(v->view, 2);
      EXPECT_EQ(compare_images(v->canvas(), fixtures::frame(0)), "");
      EXPECT_TRUE(at_gate()) << "the load waited for the call";
    }
    delete v;
    EXPECT_GE(call_threads(), 1) << "the call's thread has gone before its call";
    open_gate();
    EXPECT_TRUE(eventually([] { return call_threads() == 0; })) << "a call's thread stays";
  }
  EXPECT_FALSE(has_children());
}

// A display call the probe has not come through yet waits, the main loop
// going on meanwhile, and is made from it as soon as the probe has.
TEST_F(ViewTest, AStepNotYetClearedIsTakenUpFromTheMainLoop) {
  process::ScratchDir dir;
  const std::string gate = dir.file("gate");
  FakeProbe slow("while IFS= read -r line; do case $line in \"step 1 \"*) while [ ! -e " + gate +
                 " ]; do sleep 0.01; done;; esac; printf '%s\\n' \"$line\"; done");
  ViewWindow v;
  ASSERT_TRUE(v.show());
  ASSERT_TRUE(v.load(fixtures::timed(3, 40)));
  ASSERT_TRUE(run_until([&] { return harness::display_step(v.view) == 1; }));
  harness::fire_timeout(v.view);
  EXPECT_TRUE(harness::busy(v.view));
  EXPECT_EQ(v.view->timeout_ID, 0u);
  EXPECT_TRUE(the_main_loop_goes_on()) << "the main loop stood still";
  EXPECT_EQ(harness::display_step(v.view), 1u);
  EXPECT_EQ(compare_images(v.canvas(), fixtures::frame(0)), "");

  std::ofstream(gate) << "";
  ASSERT_TRUE(run_until([&] { return harness::display_step(v.view) == 2; }));
  EXPECT_FALSE(harness::busy(v.view));
  EXPECT_EQ(compare_images(v.canvas(), fixtures::frame(1)), "");
  harness::play_through(v.view, kSteps);
  EXPECT_EQ(compare_images(v.canvas(), fixtures::frame(2)), "");
}

// What the probe finds ahead of the view stops the view before it: on the
// last picture drawn, with the warning of a failed resumption, or as a read
// error where nothing was drawn yet; and so does a probe whose library came
// out of a call otherwise than the view's did. The view stays usable: a
// second load plays, and it is destroyed safely.
TEST_F(ViewTest, AFaultAheadStopsTheViewBeforeIt) {
  const struct {
    const char *name;
    std::string filter;
    unsigned steps;  // display calls the view makes
    const char *message;
    bool handle;  // the view keeps its handle
  } cases[] = {
      {"a fault after the second frame",
       replacing("step 2 ", "refused reason=signal:SIGSEGV phase=display"), 2,
       "mng_display_resume() return not good value", true},
      {"a fault before the first frame",
       replacing("step 0 ", "refused reason=guard-page phase=display"), 0, "libmng read error",
       false},
      {"the probe gone without a word", "sed -u '/^step 1 /Q'", 1,
       "mng_display_resume() return not good value", true},
      {"counters that differ", "sed -u 's/^\\(step 1 .*\\) frame=[0-9]*/\\1 frame=999/'", 2,
       "mng_display_resume() return not good value", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ViewWindow v;
    {
      FakeProbe faulty(c.filter);
      v.load(fixtures::timed(3, 40));
      harness::play_through(v.view, kSteps);
      EXPECT_TRUE(take_message(G_LOG_LEVEL_WARNING, c.message));
      EXPECT_EQ(harness::display_step(v.view), c.steps);
      EXPECT_EQ(v.view->timeout_ID, 0u);
      EXPECT_FALSE(harness::busy(v.view));
      EXPECT_EQ(v.view->MNG_handle != nullptr, c.handle);
      const Image shown = c.steps ? fixtures::frame(c.steps - 1)
                                  : filled(fixtures::kWidth, fixtures::kHeight, {0, 0, 0});
      EXPECT_EQ(compare_images(v.canvas(), shown), "");
      harness::run_for(100);
      EXPECT_EQ(harness::display_step(v.view), c.steps) << "playback went on";
    }
    ASSERT_TRUE(v.load(fixtures::timed(3, 40)));
    harness::play_through(v.view, kSteps);
    EXPECT_EQ(compare_images(v.canvas(), fixtures::frame(2)), "");
  }
}

// A system call the probe's filter stops is a fault like any other: the
// stream is refused, and the debug message names the call.
TEST_F(ViewTest, ACallTheProbesFilterStopsIsNamed) {
  process::ScratchDir dir;
  FakeProbe opening("cat", {}, "--test-open-after-filter " + dir.file("opened"));
  ViewWindow v;
  EXPECT_FALSE(v.load(fixtures::still()));
  EXPECT_TRUE(take_message(G_LOG_LEVEL_WARNING, "libmng read error"));
  EXPECT_TRUE(take_message(G_LOG_LEVEL_DEBUG, "*refused reason=syscall:openat phase=set-up*"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("opened")));
}

// An escort started before the load, on the stream's bytes and without the
// view's colour, is the view's: its probe draws the first picture as the
// view does, over the colour the view names it late. One started on other
// bytes is ended, and the view plays with an escort of its own.
TEST_F(ViewTest, AnEscortStartedBeforeTheLoadIsTakenOver) {
  process::ScratchDir dir;
  const std::string said = dir.file("said");
  FakeProbe teed("tee " + said, {}, "--digests");
  const Bytes partly = fixtures::partly_transparent();
  {
    ViewWindow v;
    Bytes bytes = partly;
    Escort *escort = escort_start(bytes.data(), bytes.size(), nullptr);
    ASSERT_NE(escort, nullptr);
    ASSERT_TRUE(flickpane_load_mng_escorted(v.view, bytes.data(), guint(bytes.size()), escort));
    v.settle();
    ASSERT_TRUE(run_until([&] { return harness::ended(v.view); }));
    const Image shown = v.canvas();
    EXPECT_EQ(compare_images(shown, fixtures::over(fixtures::partly_transparent_image(),
                                                   v.background().rgba())),
              "");
    std::istringstream lines(process::read_all(said));
    std::string line;
    while (std::getline(lines, line) && line.rfind("step 0 ", 0) != 0) {
    }
    const ProbeLine first = probe_parse_line(line.data(), line.size());
    ASSERT_EQ(first.kind, ProbeLineKind::kStep) << process::read_all(said);
    EXPECT_EQ(first.digest, v.canvas_digest()) << "the probe drew over another colour";
  }
  EXPECT_FALSE(has_children());
  {
    ViewWindow v;
    Bytes other = fixtures::still(), bytes = fixtures::timed(3, 40);
    Escort *escort = escort_start(other.data(), other.size(), nullptr);
    ASSERT_TRUE(flickpane_load_mng_escorted(v.view, bytes.data(), guint(bytes.size()), escort));
    harness::play_through(v.view, kSteps);
    EXPECT_EQ(compare_images(v.canvas(), fixtures::frame(2)), "");
  }
  EXPECT_FALSE(has_children());
}

TEST_F(ViewTest, LoadingAgainWhileAnimatingReplacesTheTimeoutChain) {
  ViewWindow v;
  ASSERT_TRUE(v.load(fixtures::looping(2, 20)));
  const guint old = v.view->timeout_ID;
  ASSERT_NE(old, 0u);
  ASSERT_TRUE(v.load(fixtures::timed(2, 20)));
  EXPECT_EQ(g_main_context_find_source_by_id(NULL, old), nullptr);
  ASSERT_TRUE(run_until([&] { return harness::ended(v.view); }, 3000));
  run_for(60);
  EXPECT_EQ(v.view->timeout_ID, 0u) << "the first animation is still running";
  EXPECT_EQ(compare_images(v.canvas(), fixtures::frame(1)), "");
}

}  // namespace
