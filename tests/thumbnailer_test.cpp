// The built thumbnailer: on the streams of every kind it draws libmng's
// first picture, scaled as gdk-pixbuf scales it, transparent where no image
// is; what it cannot draw costs the thumbnail and nothing more: no output,
// or an empty one, one line on standard error, no probe left running,
// whatever the stream or the probe does. No display is needed.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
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
#include "input.h"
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

// What a run that gave up left: no thumbnail (its output empty, where it
// got as far as opening it), exit status 1, and one line that names the
// program and the input and holds `reason`.
static std::string gave_up(const thumbs::Run &r, const std::string &reason) {
  std::string problems;
  if (r.status != 1) problems += "exit status " + std::to_string(r.status.value_or(-1)) + "\n";
  const bool emptied = r.files == std::vector<std::string>{"out.png"} && r.output_bytes == 0u;
  if (!r.files.empty() && !emptied) problems += "left: " + listed(r.files) + "\n";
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

// The text chunks of a PNG file, by key, as gdk-pixbuf reads them.
static std::map<std::string, std::string> text_of(const std::string &png) {
  std::map<std::string, std::string> keys;
  GdkPixbuf *pixbuf = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!pixbuf) return keys;
  for (const char *key : {"Thumb::URI", "Thumb::MTime", "Thumb::Size", "Thumb::Mimetype",
                          "Thumb::Image::Width", "Thumb::Image::Height", "Software"})
    if (const char *value = gdk_pixbuf_get_option(pixbuf, (std::string("tEXt::") + key).c_str()))
      keys[key] = value;
  g_object_unref(pixbuf);
  return keys;
}

// Given a file:// URI and, as its OUTPUT, its file in a thumbnail cache (as
// PCManFM-Qt runs it), the thumbnail carries freedesktop.org's thumbnail
// keys: a caller that keeps OUTPUT knows when it is out of date. Given a
// path, the URI is made from its absolute path.
TEST_F(Thumbnailer, KeysTheThumbnailToItsFile) {
  process::ScratchDir dir;
  const std::string in = dir.file("a walk.mng"), jng = dir.file("b.jng");
  mngw::write_file(in, mngw::still(mngw::pattern(300, 200, 1)));
  mngw::write_file(jng, mngw::jng_file(fixtures::jng_picture()));
  gchar *escaped = g_filename_to_uri(in.c_str(), nullptr, nullptr);
  const std::string uri = escaped;
  g_free(escaped);
  gchar *md5 = g_compute_checksum_for_string(G_CHECKSUM_MD5, uri.c_str(), -1);
  const std::string cache = dir.file("cache/thumbnails/normal");
  std::filesystem::create_directories(cache);
  const std::string out = cache + "/" + md5 + ".png";
  g_free(md5);
  struct stat st = {};
  ASSERT_EQ(stat(in.c_str(), &st), 0);
  process::Program p({thumbs::program(), "-s", "128", uri, out});
  ASSERT_EQ(p.wait(), 0) << p.err();
  const std::map<std::string, std::string> want = {
      {"Thumb::URI", uri},
      {"Thumb::MTime", std::to_string(st.st_mtim.tv_sec)},
      {"Thumb::Size", std::to_string(st.st_size)},
      {"Thumb::Mimetype", "video/x-mng"},
      {"Thumb::Image::Width", "300"},
      {"Thumb::Image::Height", "200"},
      {"Software", "flickview-thumbnailer " FLICKVIEW_VERSION},
  };
  EXPECT_EQ(text_of(out), want);

  // By a relative path, from its folder.
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  process::Program by_path({thumbs::program(), "-s", "64", "b.jng", out});
  EXPECT_EQ(by_path.wait(), 0) << by_path.err();
  std::filesystem::current_path(cwd);
  const std::map<std::string, std::string> keys = text_of(out);
  escaped = g_filename_to_uri(jng.c_str(), nullptr, nullptr);
  EXPECT_EQ(keys.count("Thumb::URI") ? keys.at("Thumb::URI") : "", escaped);
  g_free(escaped);
  EXPECT_EQ(keys.count("Thumb::Mimetype") ? keys.at("Thumb::Mimetype") : "", "image/x-jng");
}

// What no thumbnail can be drawn from costs nothing: an OUTPUT that is the
// INPUT, by its path, a hard link or a symbolic link, is refused and the
// input stays byte for byte; a FIFO nobody writes is refused at once, and
// so is a sparse file larger than the probe takes, with nothing read. An
// OUTPUT that exists is written in place: the same file, its inode kept.
TEST_F(Thumbnailer, WhatNoThumbnailCanBeDrawnFromCostsNothing) {
  process::ScratchDir dir;
  const std::string in = dir.file("in.mng");
  const mngw::Bytes still = fixtures::still();
  mngw::write_file(in, still);
  std::filesystem::create_hard_link(in, dir.file("linked.png"));
  std::filesystem::create_symlink(in, dir.file("symlinked.png"));
  const std::string fifo = dir.file("fifo.mng"), huge = dir.file("huge.mng");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    std::ofstream out(huge, std::ios::binary);
    out.write(reinterpret_cast<const char *>(mngw::kMngSignature.data()), 8);
  }
  std::filesystem::resize_file(huge, kInputLargest + 1);
  const struct {
    const char *name;
    std::string input, output, reason;
  } cases[] = {
      {"OUTPUT is INPUT", in, in, "the thumbnail would be written over the file itself"},
      {"OUTPUT a hard link to INPUT", in, dir.file("linked.png"),
       "the thumbnail would be written over the file itself"},
      {"OUTPUT a symbolic link to INPUT", in, dir.file("symlinked.png"),
       "the thumbnail would be written over the file itself"},
      {"a FIFO nobody writes", fifo, dir.file("out.png"), "not a regular file"},
      {"a device", "/dev/zero", dir.file("out.png"), "not a regular file"},
      {"a sparse file over the limit", huge, dir.file("out.png"), "too large for the probe"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    process::Program p({thumbs::program(), "-s", "128", c.input, c.output});
    EXPECT_EQ(p.wait(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_LT(p.peak_kb(), 50 * 1024) << "it read the file";
    EXPECT_NE(p.err().find(c.reason), std::string::npos) << p.err();
    EXPECT_EQ(process::read_all(in), std::string(still.begin(), still.end()))
        << "the input changed";
  }

  const std::string out = dir.file("kept.png");
  mngw::write_file(out, mngw::Bytes(100000, 'x'));
  struct stat before = {}, after = {};
  ASSERT_EQ(stat(out.c_str(), &before), 0);
  process::Program p({thumbs::program(), "-s", "128", in, out});
  EXPECT_EQ(p.wait(), 0) << p.err();
  ASSERT_EQ(stat(out.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_LT(after.st_size, before.st_size) << "the old bytes stay after the PNG";
  EXPECT_EQ(thumbs::difference(thumbs::load_png(out), fixtures::frame(0)), "");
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
      {in, dir.file("no folder/out.png"), "cannot open " + dir.file("no folder/out.png: ")},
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
// believed: it is ended, and there is no thumbnail. Before its first line it
// has none of the stream; from then on it may have been taken over by it,
// and whatever it says that does not take the play further, floods and
// silences, an alarm turned off, output closed, ends the run within its
// deadline.
TEST_F(SlowThumbnailer, BelievesNothingTheProbeMustNotSay) {
  process::ScratchDir dir;
  const std::string pid_file = dir.file("pid");
  // Confined, it is handed its stream; then it has read it and drawn its
  // first picture. Each script is one process, as the probe is.
  const std::string confined = "printf 'sandbox on\\n'; IFS= read -r _ <&3; ";
  const std::string drawn =
      confined +
      "printf 'readend 0 status=0\\nstep 0 status=15 frame=1 layer=1 time=0 took=0\\n'; ";
  const struct {
    const char *name;
    std::string script;
    const char *reason;
  } cases[] = {
      {"silent", "echo $$ > '" + pid_file + "'; exec sleep 600",
       "the probe said nothing for 1000 ms"},
      {"unable to confine itself", "printf 'refused reason=sandbox phase=set-up\\n'",
       "the probe: refused reason=sandbox phase=set-up"},
      {"not confined", "printf 'sandbox off\\n'", "the probe is not confined"},
      {"a line before its sandbox", "printf 'read 5\\n'",
       "the probe said what it must not: read 5"},
      {"unable to confine itself, once it has the stream",
       confined + "printf 'refused reason=sandbox phase=set-up\\n'",
       "the probe: refused reason=sandbox phase=set-up"},
      {"exit 127, once it has the stream", confined + "exit 127",
       "the probe ended without a verdict"},
      {"a flood of reads", confined + "exec yes 'read 0'",
       "the probe said what it must not: read 0"},
      {"a flood of read ends", confined + "exec yes 'readend 0 status=0'",
       "the probe said what it must not: readend 0 status=0"},
      {"a flood of steps", drawn + "exec yes 'step 0 status=15 frame=1 layer=1 time=0 took=0'",
       "the probe said what it must not: step 0"},
      {"a step beyond the first",
       drawn + "printf 'step 1 status=15 frame=1 layer=1 time=0 took=0\\n'",
       "the probe said what it must not: step 1"},
      {"its alarm off, spinning", confined + "exec sh -c 'while :; do :; done'",
       "ms of processor time without a word"},
      {"its output closed, staying", confined + "exec >&-; exec sleep 600",
       "the probe ended without a verdict"},
      {"a NUL in a line", confined + "printf 'read 5\\0junk\\n'",
       "the probe said what it must not: read 5"},
      {"a canvas too wide", drawn + "printf 'canvas 10001 1 bytes=40004\\n'",
       "the probe handed back a canvas of 10001 x 1"},
      {"a canvas whose size overflows",
       drawn + "printf 'canvas 4294967295 4294967295 bytes=18446744039349813252\\n'",
       "the probe said what it must not: canvas 4294967295 4294967295"},
      {"an empty canvas",
       drawn + "printf 'canvas 0 5 bytes=0\\nplayed steps=1 end=steps ms=0 cpu=0 leaked=0\\n'",
       "canvas of 0 x 5"},
      {"two canvases", drawn + "printf 'canvas 1 1 bytes=4\\nAAAAcanvas 1 1 bytes=4\\nAAAA'",
       "the probe said what it must not: canvas 1 1"},
      {"a canvas cut short", drawn + "printf 'canvas 2 2 bytes=16\\nAAAA'",
       "the probe ended within its canvas"},
      {"played without a canvas",
       drawn + "printf 'played steps=1 end=steps ms=0 cpu=0 leaked=0\\n'",
       "the probe said what it must not: played"},
      {"a canvas, then no verdict", drawn + "printf 'canvas 1 1 bytes=4\\nAAAA'",
       "the probe ended without a verdict"},
      {"a line it never writes", confined + "printf 'credit 5\\n'",
       "the probe said what it must not: credit 5"},
      {"a line too long", confined + "exec head -c 5000 /dev/zero",
       "the probe said a line too long"},
      {"its verdict",
       drawn + "printf 'canvas 1 1 bytes=4\\nAAAArefused reason=time phase=display\\n'",
       "the probe: refused reason=time phase=display"},
  };
  // Its budget, and the whole run's deadline, twenty times its budget and
  // its margin of processor time.
  constexpr unsigned budget_ms = 100;
  const auto deadline = std::chrono::milliseconds(20 * (budget_ms + kProbeMarginMs));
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
        fixtures::still(), 128,
        {{"FLICKVIEW_PROBE", probe}, {"FLICKVIEW_PROBE_BUDGET_MS", std::to_string(budget_ms)}});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(gave_up(r, c.reason), "");
    // Ten times its budget of silence, and no less.
    if (std::strcmp(c.name, "silent") == 0) {
      EXPECT_GE(took, std::chrono::milliseconds(10 * budget_ms));
    }
    EXPECT_LT(took, deadline);
    EXPECT_EQ(left_running(), "");
  }
}

// The kernel's Landlock ABI, or 0 where it has none.
static int landlock_abi() {
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u /* the version */);
  return abi > 0 ? int(abi) : 0;
}

// Once its input is read, its output open and its probe started, the
// thumbnailer confines itself, run by hand outside any factory's sandbox:
// code that took over what reads the probe's picture opens no file,
// starts no program, makes no socket and signals no other process.
TEST_F(SlowThumbnailer, ConfinesItselfOnceItsProbeRuns) {
  process::ScratchDir dir;
  mngw::write_file(dir.file("existing"), {'x'});
  const std::string in = dir.file("in.mng"), log = dir.file("attempts");
  mngw::write_file(in, fixtures::still());
  const std::string probe = dir.file("probe");
  std::ofstream(probe) << "#!/bin/sh\nprintf 'sandbox on\\n'; IFS= read -r _ <&3; exec sleep 600\n";
  std::filesystem::permissions(probe, std::filesystem::perms::owner_all);
  process::Program victim({"/bin/sleep", "120"});
  process::Program t({thumbs::program(), "-s", "128", in, dir.file("out.png")},
                     {{"FLICKVIEW_PROBE", probe},
                      {"FLICKVIEW_PROBE_BUDGET_MS", "300"},
                      {"LD_PRELOAD", FLICKVIEW_THUMBNAILER_ATTEMPTS},
                      {"FLICKVIEW_ATTEMPTS_LOG", log},
                      {"FLICKVIEW_ATTEMPTS_DIR", dir.path()},
                      {"FLICKVIEW_ATTEMPTS_PID", std::to_string(victim.pid())}});
  std::string status;
  for (int i = 0; i < 1000 && process::read_all(log).find("done\n") == std::string::npos; ++i)
    usleep(10000);
  // It waits for its probe, which says nothing for three seconds.
  status = process::read_all("/proc/" + std::to_string(t.pid()) + "/status");
  EXPECT_NE(status.find("NoNewPrivs:\t1\n"), std::string::npos) << status;
  EXPECT_NE(status.find("Seccomp:\t2\n"), std::string::npos) << status;
  EXPECT_EQ(t.wait(std::chrono::seconds(60)), 1);
  const std::string files = landlock_abi() > 0 ? "13" : "0";
  EXPECT_EQ(process::read_all(log), "read a file: " + files + "\ncreate a file: " + files +
                                        "\nopen a socket: 1\nsignal a process: 1\n"
                                        "start a program: 1\ndone\n");
  EXPECT_TRUE(victim.running());
  EXPECT_FALSE(std::filesystem::exists(dir.file("created")));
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
