// The accept side: every stream of a corpus of valid files, from our writer
// and from other programs' MNG writers, passes the check and the probe, and
// the view shows, frame for frame, what the library alone draws.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures.h"
#include "flickpane.h"
#include "gtk_harness.h"
#include "hostile.h"
#include "play.h"
#include "probe_runner.h"
#include "process.h"
#include "view_window.h"
#include "streamcheck.h"
#include "writers.h"

using mngw::Bytes;
using mngw::Image;

using process::ScratchDir;
using writers::advancecomp;
using writers::gimp;
using writers::have;
using writers::magick;
using writers::Stream;

using harness::ViewWindow;

namespace {

class AcceptTest : public harness::GtkTest {
 protected:
  // The stream passes the check and the probe, and the view's canvas at
  // each frame is the probe's.
  void expect_plays_as_the_probe(const Stream &s) {
    SCOPED_TRACE(s.name);
    ASSERT_FALSE(s.bytes.empty()) << "the writer made nothing";
    const StreamVerdict v = stream_check(s.bytes.data(), s.bytes.size(), 10000, 10000);
    EXPECT_EQ(v.rule, StreamRule::kSound) << stream_rule_name(v.rule) << " at " << v.chunk;

    ViewWindow w;
    const runner::Report r = runner::run(s.bytes, w.as_the_view());
    Bytes bytes = s.bytes;
    if (s.library_stops) {
      // The view fails it as the library does: in the read, with its warning;
      // in the display, with nothing to say.
      ASSERT_EQ(r.verdict().kind, ProbeLineKind::kFailed) << r.last;
      EXPECT_FALSE(flickpane_load_mng_from_memory(w.view, bytes.data(), guint(bytes.size())));
      w.settle();
      if (r.verdict().phase == ProbePhase::kRead) {
        EXPECT_TRUE(harness::take_message(G_LOG_LEVEL_WARNING, "libmng read error"));
      }
      return;
    }
    ASSERT_EQ(r.verdict().kind, ProbeLineKind::kPlayed) << r.last;
    const std::vector<std::uint32_t> want = runner::digests(r);

    ASSERT_TRUE(flickpane_load_mng_from_memory(w.view, bytes.data(), guint(bytes.size())));
    w.settle();
    std::vector<std::uint32_t> shown;
    if (!want.empty()) shown.push_back(w.canvas_digest());
    while (shown.size() < want.size() && w.view->timeout_ID && w.step())
      shown.push_back(w.canvas_digest());
    EXPECT_EQ(shown, want) << r.last;
    // Each frame, and only the frames: the call that ends the display draws
    // nothing new.
    std::size_t frame = 0;
    for (const ProbeLine &step : r.steps()) {
      if (s.frames.empty() || step.status != MNG_NEEDTIMERWAIT) continue;
      EXPECT_EQ(step.digest, s.frames[frame % s.frames.size()])
          << "frame " << frame << " is not the source's";
      ++frame;
    }
  }
};

// The tests that take more than a couple of seconds.
class SlowAcceptTest : public AcceptTest {};

TEST_F(SlowAcceptTest, OurFixturesAndTheRowsThatMustPlay) {
  std::vector<Stream> corpus = {
      {"still", fixtures::still()},
      {"timed", fixtures::timed(3, 40)},
      {"looping", fixtures::looping(3, 30)},
      {"clipped layers", fixtures::clipped_layers({0, 0, 0, 255}, 40).bytes},
  };
  for (const fixtures::Picture &p : fixtures::pictures({0, 0, 0, 255}))
    corpus.push_back({p.name, p.bytes});
  for (const hostile::Case &c : hostile::cases())
    if (c.outcome == hostile::Outcome::kPlays && c.library == hostile::Library::kPlays)
      corpus.push_back({c.name, c.bytes});
  for (const Stream &s : corpus) expect_plays_as_the_probe(s);
}

TEST_F(SlowAcceptTest, FilesFromImageMagick) {
  if (!have("convert")) GTEST_SKIP() << "no ImageMagick";
  ScratchDir dir;
  for (const Stream &s : magick(dir, "convert", "ImageMagick")) expect_plays_as_the_probe(s);
}

TEST_F(SlowAcceptTest, FilesFromGraphicsMagick) {
  if (!have("gm")) GTEST_SKIP() << "no GraphicsMagick";
  ScratchDir dir;
  for (const Stream &s : magick(dir, "gm convert", "GraphicsMagick")) expect_plays_as_the_probe(s);
}

TEST_F(AcceptTest, FilesFromAdvancecomp) {
  if (!have("advmng")) GTEST_SKIP() << "no advancecomp";
  ScratchDir dir;
  for (const Stream &s : advancecomp(dir)) expect_plays_as_the_probe(s);
}

TEST_F(SlowAcceptTest, FilesFromGimp) {
  if (!have("gimp-console")) GTEST_SKIP() << "no GIMP";
  ScratchDir dir;
  for (const Stream &s : gimp(dir)) expect_plays_as_the_probe(s);
}

}  // namespace
