// The built thumbnailer: on the streams of every kind it draws libmng's
// first picture, scaled as gdk-pixbuf scales it, transparent where no image
// is; what it cannot draw costs the thumbnail and nothing more: no output,
// one line on standard error, no probe left running, whatever the stream
// or the probe does. No display is needed.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "hostile.h"
#include "pieces.h"
#include "probe_runner.h"
#include "process.h"
#include "thumbs.h"

using thumbs::Image;

// The tests' budget for every probe call.
static const std::map<std::string, std::optional<std::string>> kBudget = {
    {"FLICKVIEW_PROBE_BUDGET_MS", std::to_string(hostile::kTestBudgetMs)}};

static std::string listed(const std::vector<std::string> &files) {
  std::string out;
  for (const std::string &f : files) out += f + " ";
  return out;
}

// What a run that wrote its thumbnail left: the output alone, nothing said.
static std::string wrote_whole(const thumbs::Run &r) {
  std::string problems;
  if (r.status != 0) problems += "exit status " + std::to_string(r.status.value_or(-1)) + "\n";
  if (!r.errors.empty()) problems += "said: " + r.errors;
  if (r.files != std::vector<std::string>{"out.png"}) problems += "left: " + listed(r.files) + "\n";
  return problems;
}

// What a run that gave up left: no file, exit status 1, and one line that
// names the program and the input and holds `reason`.
static std::string gave_up(const thumbs::Run &r, const std::string &reason) {
  std::string problems;
  if (r.status != 1) problems += "exit status " + std::to_string(r.status.value_or(-1)) + "\n";
  if (!r.files.empty()) problems += "left: " + listed(r.files) + "\n";
  const bool one_line = !r.errors.empty() && r.errors.find('\n') == r.errors.size() - 1;
  if (!one_line || r.errors.rfind("flickview-thumbnailer: ", 0) != 0 ||
      r.errors.find(reason) == std::string::npos)
    problems += "said: " + r.errors + " where one line with \"" + reason + "\" was wanted\n";
  return problems;
}

// The test's children now: once the thumbnailer has ended and been reaped,
// any is a probe it left, come to the test as their subreaper.
static std::vector<pid_t> children() {
  std::vector<pid_t> out;
  const std::string parent = "PPid:\t" + std::to_string(getpid()) + "\n";
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (process::read_all(entry.path() / "status").find(parent) != std::string::npos)
      out.push_back(pid_t(std::stol(name)));
  }
  return out;
}

// What the thumbnailer left running or unreaped; all of it is ended.
static std::string left_running() {
  std::string out;
  for (pid_t pid : children()) {
    out += "left process " + std::to_string(pid) + "\n";
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return out;
}

namespace {

class Thumbnailer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override { EXPECT_EQ(left_running(), ""); }
};

// The same, for tests that spend the probe's budget.
class SlowThumbnailer : public Thumbnailer {};

// At the picture's own size, the thumbnail is the first picture as the
// stream shows it, and as libmng alone draws it here; at 128 and 256, the
// latter scaled as gdk-pixbuf scales it.
TEST_F(Thumbnailer, DrawsLibmngsFirstPictureOfEachStream) {
  for (const thumbs::Stream &s : thumbs::streams()) {
    SCOPED_TRACE(s.name);
    const Image reference = thumbs::first_picture(s.bytes);
    ASSERT_EQ(thumbs::difference(reference, s.shows, s.tolerance), "");
    const unsigned own = std::max(s.shows.width, s.shows.height);
    for (unsigned size : {own, 128u, 256u}) {
      SCOPED_TRACE("size " + std::to_string(size));
      const thumbs::Run r = thumbs::thumbnail(s.bytes, size);
      EXPECT_EQ(wrote_whole(r), "");
      EXPECT_EQ(thumbs::difference(r.picture, thumbs::fitted(reference, size)), "");
    }
  }
}

// The longer side takes SIZE, the other its share of it, to the nearest
// pixel and at least one; a picture within SIZE keeps its size.
TEST_F(Thumbnailer, FitsTheSizeKeepingTheAspectAndNeverEnlarges) {
  const struct {
    std::uint32_t width, height;
    unsigned size;
    std::uint32_t want_width, want_height;
  } cases[] = {
      {1000, 500, 128, 128, 64}, {500, 1000, 256, 128, 256}, {24, 16, 128, 24, 16},
      {128, 128, 128, 128, 128}, {129, 64, 128, 128, 64},    {3000, 10, 128, 128, 1},
      {300, 301, 100, 100, 100}, {64, 64, 256, 64, 64},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " at " +
                 std::to_string(c.size));
    EXPECT_EQ(thumbs::fitted_size(c.width, c.height, c.size),
              std::make_pair(c.want_width, c.want_height));
    const Image picture = mngw::pattern(c.width, c.height, 2);
    const thumbs::Run r = thumbs::thumbnail(mngw::still(picture), c.size);
    EXPECT_EQ(wrote_whole(r), "");
    EXPECT_EQ(r.picture.width, c.want_width);
    EXPECT_EQ(r.picture.height, c.want_height);
  }
}

// Its input may be a file:// URI, escaped as URIs are.
TEST_F(Thumbnailer, TakesAFileUri) {
  const mngw::Bytes still = fixtures::still();
  const thumbs::Run r = thumbs::thumbnail(still, 128, {}, "uri");
  EXPECT_EQ(wrote_whole(r), "");
  EXPECT_EQ(thumbs::difference(r.picture, fixtures::frame(0)), "");
}

TEST_F(Thumbnailer, RefusesWrongCommandLinesWithItsUsage) {
  process::ScratchDir dir;
  const std::string in = dir.file("in.mng"), out = dir.file("out.png");
  mngw::write_file(in, fixtures::still());
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"-s", "128", in},
      {"-s", "0", in, out},
      {"-s", "-5", in, out},
      {"-s", "12x", in, out},
      {"-s", "100000", in, out},
      {"-x", "128", in, out},
      {"-s", "128", in, out, "more"},
      {"-s", "128", "", out},
  };
  for (const auto &words : lines) {
    std::vector<std::string> argv = {thumbs::program()};
    argv.insert(argv.end(), words.begin(), words.end());
    SCOPED_TRACE(listed(argv));
    process::Program p(argv);
    EXPECT_EQ(p.wait(), 2);
    EXPECT_EQ(p.err().rfind("usage: flickview-thumbnailer -s SIZE INPUT OUTPUT\n", 0), 0u)
        << p.err();
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

static mngw::Bytes row(const std::string &name) {
  for (const hostile::Case &c : hostile::cases())
    if (c.name == name) return c.bytes;
  ADD_FAILURE() << "no row " << name;
  return {};
}

// A file it cannot read, or that is no stream it is for, or that the check,
// the library or the probe refuses: no thumbnail, and why on one line.
TEST_F(SlowThumbnailer, BadInputCostsTheThumbnailAndNothingMore) {
  const struct {
    const char *name;
    mngw::Bytes bytes;
    const char *reason;
  } cases[] = {
      {"empty", {}, "not an MNG or JNG stream"},
      {"a PNG file", mngw::png_file(fixtures::frame(0)), "not an MNG or JNG stream"},
      {"cut short", fixtures::truncated(), "the probe: failed status=14 phase=read"},
      {"refused by the check", row("frame 0 x 16"),
       "refused by the stream check: frame-zero-width at the IHDR chunk"},
      {"crashing libmng", row("PAST from a negative offset"),
       "the probe: refused reason=signal:SIGSEGV phase=read"},
      {"never ending", row("MOVE of objects 1 to 65535"),
       "the probe: refused reason=time phase=read"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gave_up(thumbs::thumbnail(c.bytes, 128, kBudget), c.reason), "");
  }
}

TEST_F(Thumbnailer, SaysWhyAFileCannotBeReadOrWritten) {
  process::ScratchDir dir;
  const std::string in = dir.file("in.mng");
  mngw::write_file(in, fixtures::still());
  const struct {
    std::string input, output, reason;
  } cases[] = {
      {dir.file("missing.mng"), dir.file("out.png"), "No such file"},
      {dir.path(), dir.file("out.png"), "Is a directory"},
      {"file:relative", dir.file("out.png"), "flickview-thumbnailer: file:relative: "},
      {in, dir.file("no folder/out.png"), "cannot create " + dir.file("no folder/out.png.")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input + " to " + c.output);
    process::Program p({thumbs::program(), "-s", "128", c.input, c.output});
    EXPECT_EQ(p.wait(), 1);
    const std::string said = p.err();
    EXPECT_NE(said.find(c.reason), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_FALSE(std::filesystem::exists(c.output));
  }
  std::vector<std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
    files.push_back(entry.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"in.mng"});
}

// A probe that says what the contract does not allow, or nothing, is not
// believed: it is ended, and there is no thumbnail.
TEST_F(Thumbnailer, BelievesNothingTheProbeMustNotSay) {
  process::ScratchDir dir;
  const std::string pid_file = dir.file("pid");
  const struct {
    const char *name;
    std::string script;
    const char *reason;
  } cases[] = {
      {"silent", "echo $$ > '" + pid_file + "'; exec sleep 600",
       "the probe said nothing for 1000 ms"},
      {"a canvas too wide", "printf 'canvas 10001 1 bytes=40004\\n'",
       "the probe handed back a canvas of 10001 x 1"},
      {"an empty canvas",
       "printf 'canvas 0 5 bytes=0\\nplayed steps=1 end=steps ms=0 cpu=0 leaked=0\\n'",
       "canvas of 0 x 5"},
      {"two canvases", "printf 'canvas 1 1 bytes=4\\nAAAAcanvas 1 1 bytes=4\\nAAAA'",
       "canvas of 1 x 1"},
      {"a canvas cut short", "printf 'canvas 2 2 bytes=16\\nAAAA'",
       "the probe ended within its canvas"},
      {"played without a canvas", "printf 'played steps=1 end=steps ms=0 cpu=0 leaked=0\\n'",
       "the probe played no picture"},
      {"a canvas, then no verdict", "printf 'canvas 1 1 bytes=4\\nAAAA'",
       "the probe ended without a verdict"},
      {"a line it never writes", "printf 'credit 5\\n'",
       "the probe said what it must not: credit 5"},
      {"a line too long", "exec head -c 5000 /dev/zero", "the probe said a line too long"},
      {"its verdict", "printf 'canvas 1 1 bytes=4\\nAAAArefused reason=time phase=read\\n'",
       "the probe: refused reason=time phase=read"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string probe = dir.file("probe");
    mngw::write_file(probe, {});
    {
      std::ofstream script(probe);
      script << "#!/bin/sh\n" << c.script << "\n";
    }
    std::filesystem::permissions(probe, std::filesystem::perms::owner_all);
    const auto start = std::chrono::steady_clock::now();
    const thumbs::Run r = thumbs::thumbnail(
        fixtures::still(), 128, {{"FLICKVIEW_PROBE", probe}, {"FLICKVIEW_PROBE_BUDGET_MS", "100"}});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(gave_up(r, c.reason), "");
    // Ten times its budget of silence, and no less; the wait allows ten
    // times that.
    if (std::strcmp(c.name, "silent") == 0) {
      EXPECT_GE(took, std::chrono::milliseconds(1000));
    }
    EXPECT_LT(took, std::chrono::seconds(100));
    EXPECT_EQ(left_running(), "");
  }
}

// Bad input costs the thumbnail and nothing more, for every row of the
// hostile table: where the check or the probe on its first display call
// refuses the row, there is none; where the probe draws it, the thumbnail
// is drawn. Heavy rows may go either way.
class SlowThumbnailerHostile : public Thumbnailer,
                               public ::testing::WithParamInterface<std::string> {};

// Whether the probe, as the thumbnailer runs it, draws the row's first
// picture.
static bool probe_draws(const mngw::Bytes &bytes) {
  mngw::Bytes cut(pieces_cut_size(bytes.data(), bytes.size()));
  pieces_cut(bytes.data(), bytes.size(), cut.data());
  ProbeOptions options = {};
  options.canvas = true;
  options.budget_ms = hostile::kTestBudgetMs;
  const runner::Report r = runner::run(cut, options);
  return r.verdict().kind == ProbeLineKind::kPlayed && !r.canvas.empty();
}

static bool is_stream(const mngw::Bytes &bytes) {
  auto starts = [&bytes](const mngw::Bytes &signature) {
    return bytes.size() >= 8 && std::equal(signature.begin(), signature.end(), bytes.begin());
  };
  return starts(mngw::kMngSignature) || starts(mngw::kJngSignature);
}

TEST_P(SlowThumbnailerHostile, EveryRowCostsTheThumbnailAtMost) {
  for (const hostile::Case &c : hostile::family(GetParam())) {
    SCOPED_TRACE(c.name);
    const thumbs::Run r = thumbs::thumbnail(c.bytes, 128, kBudget);
    ASSERT_TRUE(r.status.has_value()) << "it did not end";
    EXPECT_EQ(left_running(), "");
    if (r.status == 0) {
      EXPECT_EQ(wrote_whole(r), "");
      const auto fits = r.picture.width > 0 && r.picture.width <= 128 && r.picture.height > 0 &&
                        r.picture.height <= 128;
      EXPECT_TRUE(fits) << r.picture.width << " x " << r.picture.height;
    } else {
      EXPECT_EQ(gave_up(r, ""), "");
    }
    if (c.library == hostile::Library::kHeavy) continue;
    const bool drawn = is_stream(c.bytes) && c.check.empty() && probe_draws(c.bytes);
    EXPECT_EQ(r.status == 0, drawn) << r.errors;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SlowThumbnailerHostile, ::testing::ValuesIn(hostile::family_names()),
                         [](const auto &row) { return row.param; });

}  // namespace
