// The built program, run as a user runs it, on the test display.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <jpeglib.h>
#include <libmng.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "hostile.h"
#include "input.h"
#include "mngwriter.h"
#include "probe_runner.h"
#include "process.h"
#include "xwindow.h"

using mngw::Bytes;
using mngw::Image;
using process::Program;
using process::ScratchDir;
using xwindow::Rgb;

// The built program, or the one named by $FLICKVIEW_UNDER_TEST (an
// installed copy).
static const std::string kViewer =
    std::getenv("FLICKVIEW_UNDER_TEST") ? std::getenv("FLICKVIEW_UNDER_TEST") : FLICKVIEW_PATH;
static constexpr int kBorder = 5;  // the window's border width
static constexpr int kFrame = 1;   // the frame's own, each side, as GTK 3's theme draws it

static bool has_display() { return std::getenv("DISPLAY") != nullptr; }

static std::string write(const ScratchDir &dir, const std::string &name, const Bytes &bytes) {
  std::string path = dir.file(name);
  mngw::write_file(path, bytes);
  return path;
}

namespace {

// One run of the viewer with its window on screen.
class Session {
 public:
  // Waits up to `patience` for the window: it comes once the read has been
  // cleared, which a file of many slow chunks makes long.
  explicit Session(const std::string &file, const std::vector<std::string> &extra = {},
                   const std::map<std::string, std::optional<std::string>> &env = {},
                   std::chrono::milliseconds patience = std::chrono::seconds(10))
      : program_(
            [&] {
              std::vector<std::string> argv{kViewer, file};
              argv.insert(argv.end(), extra.begin(), extra.end());
              return argv;
            }(),
            env) {
    xwindow::wait_for(
        [&] {
          window_ = x_.find_window(program_.pid());
          return window_ || !program_.running();
        },
        patience);
  }

  bool has_window() const { return window_.has_value(); }
  Window window() const { return *window_; }
  xwindow::Connection &x() { return x_; }
  Program &program() { return program_; }

  // The window's geometry once it frames a view of `width` x `height`, as
  // it is when it never does: a read that outlasts the load gives the
  // window the header's size only when the header comes.
  xwindow::Geometry framing(std::uint32_t width, std::uint32_t height) {
    xwindow::Geometry g;
    xwindow::wait_for([&] {
      g = x_.geometry(*window_);
      return g.width == int(width) + 2 * (kBorder + kFrame) &&
             g.height == int(height) + 2 * (kBorder + kFrame);
    });
    return g;
  }

  // The window's own colour, inside its border, once it shows the still
  // the session was started on: drawn by then.
  Rgb background() {
    expect_centred(fixtures::frame(0));
    xwindow::Capture c;
    xwindow::wait_for([&] { return !(c = x_.capture(*window_, 1, 1, 1, 1)).pixels.empty(); });
    return c.pixels.empty() ? Rgb{0, 0, 0} : c.at(0, 0);
  }

  // Waits until the picture centred in the window is `expected`; returns
  // what differs if it never is.
  std::string expect_centred(const Image &expected, int tolerance = 0,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::string diff = "no window";
    xwindow::wait_for(
        [&] {
          const xwindow::Geometry g = x_.geometry(*window_);
          const int x0 = (g.width - int(expected.width)) / 2;
          const int y0 = (g.height - int(expected.height)) / 2;
          diff = xwindow::compare(x_.capture(*window_), x0, y0, expected, tolerance);
          return diff.empty();
        },
        timeout);
    return diff;
  }

  // What differs from a run that shows `expected`, ends on a key with status
  // 0 and says nothing; empty if nothing does.
  std::string shows_then_quits(const Image &expected, int tolerance = 0) {
    if (!window_) return "no window: " + program_.err();
    std::string problems = expect_centred(expected, tolerance);
    const std::optional<int> status = quit();
    if (status != 0) problems += " exit status " + (status ? std::to_string(*status) : "none");
    if (!program_.err().empty()) problems += " stderr: " + program_.err();
    return problems;
  }

  // Ends it with a key press, as a user would; its exit status.
  std::optional<int> quit() {
    x_.key(*window_, "Escape");
    return program_.wait();
  }

 private:
  Program program_;
  xwindow::Connection x_;
  std::optional<Window> window_;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_display()) GTEST_SKIP() << "needs an X display";
  }
  ScratchDir dir_;
};

// The tests that take more than a couple of seconds.
class SlowProgramTest : public ProgramTest {};

TEST_F(ProgramTest, WithoutAFileItPrintsTheBanner) {
  Program p({kViewer});
  ASSERT_EQ(p.wait(), 1);
  const int jpeg_minor = JPEG_LIB_VERSION % 10;
  const std::string jpeg = std::to_string(JPEG_LIB_VERSION / 10) +
                           (jpeg_minor ? std::string(1, char('a' + jpeg_minor - 1)) : "");
  const std::string gtk = std::to_string(GTK_MAJOR_VERSION) + "." +
                          std::to_string(GTK_MINOR_VERSION) + "." +
                          std::to_string(GTK_MICRO_VERSION);
  EXPECT_EQ(p.out(), "Usage:  " + kViewer +
                         " <file.mng>\n"
                         "\n"
                         "   Compiled with GTK+ " +
                         gtk + "; using GTK+ " + gtk +
                         ".\n"
                         "   Compiled with libmng " MNG_VERSION_TEXT "; using libmng " +
                         mng_version_text() +
                         ".\n"
                         "   Compiled with zlib " ZLIB_VERSION "; using zlib " +
                         zlibVersion() +
                         ".\n"
                         "   Compiled with libjpeg " +
                         jpeg +
                         ".\n"
                         "\n"
                         "Press Esc or Q, or click mouse button, to quit.\n");
  EXPECT_EQ(p.err(), "");
}

TEST_F(ProgramTest, FilesItCannotReadEndItWithStatusOne) {
  const std::string missing = dir_.file("missing.mng");
  const std::string empty = write(dir_, "empty.mng", {});
  const std::string still = write(dir_, "still.mng", fixtures::still());
  const struct {
    const char *name;
    std::vector<std::string> args;
    bool display;
    std::string err;  // exact, or what it contains when `contains`
    bool contains;
  } cases[] = {
      {"missing file", {missing}, true, missing + ": No such file or directory\n", false},
      {"empty argument", {""}, true, "No such file or directory\n", false},
      {"zero-byte file", {empty}, true, "", false},
      {"directory", {dir_.path()}, true, dir_.path() + ": Is a directory\n", false},
      {"toolkit option before the file",
       {"--sync", still},
       true,
       "--sync: No such file or directory\n",
       false},
      {"no display", {still}, false, "cannot open display", true},
      // Rejected by the toolkit, the options end the program, rather than
      // leave it to open another display than the one they name.
      {"a toolkit option without its value",
       {still, "--display", ":1", "--display"},
       true,
       "Gtk-WARNING **: *: Missing argument for --display\n",
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{kViewer};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::map<std::string, std::optional<std::string>> env;
    if (!c.display) env["DISPLAY"] = std::nullopt;
    Program p(argv, env);
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.out(), "");
    if (c.contains)
      EXPECT_TRUE(g_pattern_match_simple(("*" + c.err + "*").c_str(), p.err().c_str())) << p.err();
    else
      EXPECT_EQ(p.err(), c.err);
  }
}

TEST_F(ProgramTest, UnreadableFileIsReportedAsSuch) {
  const std::string path = write(dir_, "locked.mng", fixtures::still());
  chmod(dir_.path().c_str(), 0755);
  chmod(path.c_str(), 0);
  // Root reads any file: run it as nobody then.
  std::vector<std::string> argv{kViewer, path};
  if (geteuid() == 0)
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  Program p(argv);
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.err(), path + ": Permission denied\n");
}

// What no stream can be costs nothing: a file larger than the probe takes,
// sparse, is refused before a byte of it is read, and a device at once,
// with the system's reason; a FIFO with a writer plays as a file does.
TEST_F(ProgramTest, WhatNoStreamCanBeCostsNothing) {
  const std::string huge = dir_.file("huge.mng");
  {
    std::ofstream out(huge, std::ios::binary);
    out.write(reinterpret_cast<const char *>(mngw::kMngSignature.data()), 8);
  }
  std::filesystem::resize_file(huge, kInputLargest + 1);
  const struct {
    const char *name;
    std::string path, err;
  } cases[] = {
      {"a sparse file over the limit", huge, huge + ": File too large\n"},
      {"a device", "/dev/zero", "/dev/zero: Invalid argument\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    Program p({kViewer, c.path});
    EXPECT_EQ(p.wait(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_LT(p.peak_kb(), 50 * 1024) << "it read the file";
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), c.err);
  }

  const std::string fifo = dir_.file("fifo.mng");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { mngw::write_file(fifo, fixtures::still()); });
  Session s(fifo);
  writer.join();
  EXPECT_EQ(s.shows_then_quits(fixtures::frame(0)), "");
}

// Where the probe cannot run, the view says so once and plays what the check
// lets through.
TEST_F(ProgramTest, WithoutItsProbeItWarnsOnceAndPlaysOnTheCheckAlone) {
  const std::string not_executable = write(dir_, "not-executable", Bytes{'#', '!'});
  const std::string unconfined = dir_.file("unconfined");
  std::ofstream(unconfined) << "#!/bin/sh\necho 'refused reason=sandbox phase=set-up'\n";
  chmod(unconfined.c_str(), 0755);
  const struct {
    const char *name;
    std::string probe;
    std::string why;
  } cases[] = {
      {"missing", dir_.file("no-such-probe"), "No such file or directory"},
      {"not executable", not_executable, "Permission denied"},
      {"unable to confine itself", unconfined, "refused reason=sandbox phase=set-up"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Session s(write(dir_, "still.mng", fixtures::still()), {}, {{"FLICKVIEW_PROBE", c.probe}});
    ASSERT_TRUE(s.has_window()) << s.program().err();
    EXPECT_EQ(s.expect_centred(fixtures::frame(0)), "");
    EXPECT_EQ(s.quit(), 0);
    const std::string err = s.program().err();
    const std::string warning =
        "cannot run the stream probe " + c.probe + ": " + c.why + "; streams are only checked";
    EXPECT_NE(err.find(warning), std::string::npos) << err;
    // Said before the toolkit starts, it names the program all the same.
    EXPECT_TRUE(g_pattern_match_simple("*(flickview:*): WARNING **: *", err.c_str())) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << "more than one message: " << err;
  }
}

// Whether a process is there, running or not yet reaped.
static bool alive(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// A probe that has been handed the stream may have been taken over by it:
// whatever it says or does then, other than take the play further, stops
// the stream, and the view never plays it on its own. Its window answers a
// key at once meanwhile, and the probe goes with the program.
TEST_F(SlowProgramTest, AProbeThatLiesOnceItHasTheStreamGainsNothing) {
  const std::string pid_file = dir_.file("probe-pid");
  const std::string confined =
      "echo $$ > '" + pid_file + "'; printf 'sandbox on\\n'; IFS= read -r _ <&3; ";
  const struct {
    const char *name;
    std::string script;
    bool stops;  // the stream is refused on its own; else the probe waits on
  } cases[] = {
      {"unable to confine itself", confined + "printf 'refused reason=sandbox phase=set-up\\n'",
       true},
      {"exit 127", confined + "exit 127", true},
      {"a flood of reads", confined + "exec yes 'read 0'", true},
      {"a flood of read ends", confined + "exec yes 'readend 0 status=0'", true},
      {"a flood of steps",
       confined + "printf 'readend 0 status=0\\n'; exec yes 'step 0 status=15 frame=1 layer=1 "
                  "time=0 took=0'",
       true},
      {"its alarm off, spinning", confined + "exec sh -c 'while :; do :; done'", true},
      {"its output closed, staying", confined + "exec >&-; exec sleep 600", true},
      {"silent, left running", confined + "exec sleep 600", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string probe = write(dir_, "probe", {});
    std::ofstream(probe) << "#!/bin/sh\n" << c.script << "\n";
    chmod(probe.c_str(), 0755);
    std::filesystem::remove(pid_file);
    Session s(write(dir_, "still.mng", fixtures::still()), {},
              {{"FLICKVIEW_PROBE", probe}, {"FLICKVIEW_PROBE_BUDGET_MS", "100"}});
    ASSERT_TRUE(s.has_window()) << s.program().err();
    pid_t pid = 0;
    ASSERT_TRUE(xwindow::wait_for([&] { return bool(std::ifstream(pid_file) >> pid); }));
    if (c.stops) {
      EXPECT_TRUE(xwindow::wait_for([&] {
        return s.program().err().find("libmng read error") != std::string::npos;
      })) << s.program().err();
      EXPECT_TRUE(xwindow::wait_for([&] { return !alive(pid); })) << "the probe is left";
    }
    // Nothing of the stream was shown: the view never read its header.
    EXPECT_EQ(s.framing(0, 0).width, 2 * (kBorder + kFrame));
    s.x().key_down(s.window(), "space");
    const std::optional<int> status = s.program().wait(std::chrono::milliseconds(500));
    s.x().key_up("space");
    EXPECT_EQ(status, 0);
    // Killed, it goes at once, and the system reaps it.
    EXPECT_TRUE(xwindow::wait_for([&] { return !alive(pid); })) << "the probe outlived the program";
    const std::string err = s.program().err();
    EXPECT_EQ(err.find("cannot run the stream probe"), std::string::npos) << err;
  }
}

// Files the view refuses: the window opens anyway around an empty or black
// view, the message is on standard error, and a key ends it.
TEST_F(ProgramTest, RefusedFilesStillOpenTheWindow) {
  const Bytes still = fixtures::still();
  const struct {
    const char *name;
    Bytes bytes;
    const char *message;
    std::uint32_t width, height;  // of the black area; 0 for an empty view
  } cases[] = {
      {"1 byte", Bytes(still.begin(), still.begin() + 1), "assertion 'data_size > 27' failed", 0,
       0},
      {"27 bytes", Bytes(still.begin(), still.begin() + 27), "assertion 'data_size > 27' failed", 0,
       0},
      {"PNG file", mngw::png_file(fixtures::frame(0)), "not mng format", 0, 0},
      {"JNG file", mngw::jng_file(fixtures::jng_picture()), "not mng format", 0, 0},
      {"truncated stream", fixtures::truncated(), "libmng read error", fixtures::kWidth,
       fixtures::kHeight},
      {"frame 10001 x 1", fixtures::empty_frame(10001, 1), "libmng read error", 0, 0},
      {"frame 65536 x 65536", fixtures::empty_frame(65536, 65536), "libmng read error", 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Session s(write(dir_, "refused", c.bytes));
    ASSERT_TRUE(s.has_window()) << s.program().err();
    EXPECT_EQ(s.x().title(s.window()), "MNG animation");
    // The read may outlast the load, on a slow machine: the window takes
    // the header's size when it comes, and the refusal follows.
    EXPECT_TRUE(xwindow::wait_for([&] {
      return s.program().err().find(c.message) != std::string::npos;
    })) << s.program().err();
    // border and frame shadow around a view of the image's size
    const xwindow::Geometry g = s.framing(c.width, c.height);
    EXPECT_EQ(g.width, int(c.width) + 2 * (kBorder + kFrame));
    EXPECT_EQ(g.height, int(c.height) + 2 * (kBorder + kFrame));
    if (c.width) {
      EXPECT_EQ(s.expect_centred(fixtures::filled(c.width, c.height, {0, 0, 0, 255})), "");
    }
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.program().out(), "");
  }
}

// Whatever the file, the window comes up and a key ends the program within
// a second, whatever the escort is doing, with only the row's own message on
// standard error; a row the view stops playing ahead of a fault stops, and
// is still ended by a key.
class SlowHostileProgramTest : public ProgramTest,
                               public ::testing::WithParamInterface<std::string> {};

}  // namespace

// Whether `err` is one message the row allows, or nothing: the key may
// come first, while the escort is still at what it refuses.
static std::string check_messages(const std::string &err,
                                  const std::vector<hostile::Outcome> &allowed) {
  if (err.empty()) return "";
  if (std::count(err.begin(), err.end(), '\n') != 2) return "more than one message: " + err;
  for (hostile::Outcome o : allowed)
    if (const char *message = hostile::message_pattern(o);
        message &&
        g_pattern_match_simple(("*" + std::string(message) + "*\n").c_str(), err.c_str()))
      return "";
  return "not a message of the row: " + err;
}

namespace {

TEST_P(SlowHostileProgramTest, HostileFilesLeaveTheWindowUsable) {
  for (const hostile::Case &c : hostile::family(GetParam())) {
    SCOPED_TRACE(c.name);
    const std::vector<hostile::Outcome> allowed = hostile::outcomes(c);
    Session s(write(dir_, "hostile.mng", c.bytes), {},
              {{"FLICKVIEW_PROBE_BUDGET_MS", std::to_string(hostile::kTestBudgetMs)}},
              std::chrono::seconds(120));
    ASSERT_TRUE(s.has_window()) << s.program().err();
    if (allowed == std::vector<hostile::Outcome>{hostile::Outcome::kStops}) {
      const char *stops = hostile::message_pattern(hostile::Outcome::kStops);
      EXPECT_TRUE(
          xwindow::wait_for([&] { return s.program().err().find(stops) != std::string::npos; },
                            std::chrono::seconds(60)))
          << "it did not stop: " << s.program().err();
    }
    s.x().key_down(s.window(), "space");
    const std::optional<int> status = s.program().wait(std::chrono::seconds(1));
    s.x().key_up("space");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(check_messages(s.program().err(), allowed), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SlowHostileProgramTest, ::testing::ValuesIn(hostile::family_names()),
                         [](const auto &row) { return row.param; });

}  // namespace

static std::vector<std::string> open_files(pid_t pid) {
  std::vector<std::string> files;
  std::error_code ignored;
  for (const auto &fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored))
    files.push_back(std::filesystem::read_symlink(fd.path(), ignored).string());
  return files;
}

namespace {

// The file is read, closed before the window shows and never changed, and
// the program writes nowhere: not beside the file, not in its home or
// working directory. It opens the file read-only: run as nobody, it plays a
// file nobody may write.
TEST_F(ProgramTest, LeavesTheFileAloneAndWritesNothing) {
  const std::string data_dir = dir_.file("data"), home = dir_.file("home"), cwd = dir_.file("cwd");
  for (const std::string &d : {data_dir, home, cwd}) std::filesystem::create_directory(d);
  const std::string path = data_dir + "/loop.mng";
  const Bytes bytes = fixtures::looping(2, 30);
  mngw::write_file(path, bytes);
  chmod(path.c_str(), 0444);
  for (const std::string &d : {dir_.path(), data_dir, home, cwd}) chmod(d.c_str(), 0777);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  std::map<std::string, std::optional<std::string>> env{{"HOME", home},
                                                        {"XDG_CONFIG_HOME", home + "/.config"},
                                                        {"XDG_CACHE_HOME", home + "/.cache"},
                                                        {"XDG_DATA_HOME", home + "/.local"}};
  std::vector<std::string> argv{kViewer, path};
  if (geteuid() == 0) {
    // Run as nobody, from copies: the build may sit in a folder only its
    // owner may enter.
    const std::string bin = dir_.file("bin");
    std::filesystem::create_directory(bin);
    chmod(bin.c_str(), 0755);
    argv[0] = bin + "/flickview";
    env["FLICKVIEW_PROBE"] = bin + "/flickview-probe";
    std::filesystem::copy_file(kViewer, argv[0]);
    std::filesystem::copy_file(runner::path(), *env["FLICKVIEW_PROBE"]);
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
  }
  const char *cd = "/usr/bin/env";
  argv.insert(argv.begin(), {cd, "-C", cwd});
  Program p(argv, env);
  xwindow::Connection x;
  std::optional<Window> w;
  ASSERT_TRUE(xwindow::wait_for([&] {
    return (w = x.find_window(p.pid())).has_value() || !p.running();
  })) << p.err();
  ASSERT_TRUE(w.has_value()) << p.err();
  for (const std::string &file : open_files(p.pid())) EXPECT_NE(file, path) << "still open";
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(before.st_ino) + " ";
  for (std::string line; std::getline(locks, line);)
    EXPECT_EQ(line.find(inode), std::string::npos) << "locked: " << line;
  x.key(*w, "Escape");
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.err(), "");

  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(Bytes(std::istreambuf_iterator<char>(in), {}) == bytes) << "the file changed";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_dir), {}), 1);
  EXPECT_TRUE(std::filesystem::is_empty(home)) << "wrote into its home";
  EXPECT_TRUE(std::filesystem::is_empty(cwd)) << "wrote into its working directory";
}

TEST_F(ProgramTest, PlaysOnWhenTheFileIsDeletedOrReplaced) {
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "deleted");
    const std::string path = write(dir_, "going.mng", fixtures::looping(2, 30));
    Session s(path);
    ASSERT_TRUE(s.has_window());
    ASSERT_EQ(s.expect_centred(fixtures::frame(0)), "");
    std::filesystem::remove(path);
    if (replace) mngw::write_file(path, Bytes(5000, 0x42));
    // Both frames keep coming.
    EXPECT_EQ(s.expect_centred(fixtures::frame(1)), "");
    EXPECT_EQ(s.expect_centred(fixtures::frame(0)), "");
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.program().err(), "");
  }
}

TEST_F(ProgramTest, ShowsThePictureCentredAtItsNaturalSize) {
  Session probe(write(dir_, "bg.mng", fixtures::still()));
  ASSERT_TRUE(probe.has_window());
  const Rgb bg = probe.background();
  probe.quit();

  for (const fixtures::Picture &c : fixtures::pictures(bg.rgba())) {
    SCOPED_TRACE(c.name);
    Session s(write(dir_, "picture.mng", c.bytes));
    ASSERT_TRUE(s.has_window()) << s.program().err();
    const xwindow::Geometry g = s.framing(c.shows.width, c.shows.height);
    EXPECT_EQ(g.width, int(c.shows.width) + 2 * (kBorder + kFrame));
    EXPECT_EQ(g.height, int(c.shows.height) + 2 * (kBorder + kFrame));
    EXPECT_EQ(s.shows_then_quits(c.shows, c.tolerance), "");
  }
}

// Layers clipped to their own boxes leave the rest of the canvas as it
// started: the window's background, in the first frame and in the next,
// also where the window was shown black while the read went on.
TEST_F(SlowProgramTest, ShowsTheBackgroundWhereNoImageIsInEveryFrame) {
  Session probe(write(dir_, "bg.mng", fixtures::still()));
  ASSERT_TRUE(probe.has_window());
  const Rgb bg = probe.background();
  probe.quit();

  // The first frame stays long enough to be seen however slowly the
  // program runs, under valgrind too; the waits below scale by themselves.
  const std::chrono::milliseconds first = std::chrono::seconds(2);
  const fixtures::Layers layers =
      fixtures::clipped_layers(bg.rgba(), std::uint32_t(process::scaled(first).count()));
  const std::string file = write(dir_, "layers.mng", layers.bytes);
  // A probe that says its sandbox holds and clears the header at once, and
  // the rest 2.5 s later, ten times the load's wait: the window comes up
  // black at the header's size.
  const std::string late = dir_.file("late-probe");
  std::ofstream(late) << "#!/bin/sh\n\"" << runner::path()
                      << "\" \"$@\" | { for l in 1 2; do IFS= read -r l; printf '%s\\n' \"$l\"; "
                         "done; sleep 2.5; exec cat; }\n";
  chmod(late.c_str(), 0755);
  for (const bool prompt : {true, false}) {
    SCOPED_TRACE(prompt ? "read as the window opens" : "read once the window is up");
    std::map<std::string, std::optional<std::string>> env;
    if (!prompt) env["FLICKVIEW_PROBE"] = late;
    Session s(file, {}, env);
    ASSERT_TRUE(s.has_window()) << s.program().err();
    EXPECT_EQ(s.expect_centred(layers.first, 0, first + std::chrono::seconds(prompt ? 0 : 3)), "");
    EXPECT_EQ(s.expect_centred(layers.second, 0, first * 3), "");
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.program().err(), "");
  }
}

}  // namespace

// A still padded with an ancillary chunk to exactly `size` bytes, its end
// chunk last: a lost, doubled or shifted block breaks the stream.
static Bytes still_of_size(std::size_t size) {
  const Bytes body =
      mngw::Mng(fixtures::kWidth, fixtures::kHeight).image(fixtures::frame(0)).bytes();
  const std::size_t overhead = body.size() + 12 + 12;  // the padding chunk's frame, MEND
  Bytes out = body;
  mngw::append(out, mngw::chunk("flPd", Bytes(size - overhead, 0x5A)));
  mngw::append(out, mngw::chunk("MEND", {}));
  return out;
}

namespace {

TEST_F(ProgramTest, ReadsFilesWhole) {
  for (std::size_t size : {4095u, 4096u, 4097u, 8192u, 10000u}) {
    SCOPED_TRACE(size);
    const Bytes bytes = still_of_size(size);
    ASSERT_EQ(bytes.size(), size);
    EXPECT_EQ(Session(write(dir_, "sized.mng", bytes)).shows_then_quits(fixtures::frame(0)), "");
  }
}

TEST_F(ProgramTest, StaysCentredAndUnstretchedInALargerWindow) {
  Session s(write(dir_, "still.mng", fixtures::still()));
  ASSERT_TRUE(s.has_window());
  const Rgb bg = s.background();
  s.x().resize(s.window(), 300, 200);
  ASSERT_TRUE(xwindow::wait_for([&] { return s.x().geometry(s.window()).width == 300; }));
  EXPECT_EQ(s.expect_centred(fixtures::frame(0)), "");
  // The frame's shadow just around the picture, the window's own colour
  // beyond it.
  const int x0 = (300 - int(fixtures::kWidth)) / 2, y0 = (200 - int(fixtures::kHeight)) / 2;
  EXPECT_TRUE(xwindow::wait_for([&] {
    const xwindow::Capture shot = s.x().capture(s.window());
    return shot.width == 300 && shot.height == 200 && shot.at(x0 - kFrame - 1, y0 + 4) == bg &&
           shot.at(x0 + int(fixtures::kWidth) + kFrame, y0 + 4) == bg &&
           shot.at(x0 - 1, y0 + 4) != bg;
  })) << "no frame around the picture, or more than a frame";
  EXPECT_EQ(s.quit(), 0);
}

TEST_F(ProgramTest, PlaysFilesMadeByImageMagick) {
  if (std::system("command -v convert >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ImageMagick";
  const std::string a = write(dir_, "a.png", mngw::png_file(fixtures::frame(0)));
  const std::string b = write(dir_, "b.png", mngw::png_file(fixtures::frame(1)));
  const std::string still = dir_.file("still.mng"), anim = dir_.file("anim.mng");
  ASSERT_EQ(std::system(("convert " + a + " " + still).c_str()), 0);
  ASSERT_EQ(std::system(("convert -delay 5 " + a + " " + b + " " + anim).c_str()), 0);
  EXPECT_EQ(Session(still).shows_then_quits(fixtures::frame(0)), "");
  EXPECT_EQ(Session(anim).shows_then_quits(fixtures::frame(1)), "") << "the second frame";
}

TEST_F(ProgramTest, OnlyTheFirstArgumentIsTheFileAndLaterToolkitOptionsAreTaken) {
  const std::string still = write(dir_, "still.mng", fixtures::still());
  const std::string display = std::getenv("DISPLAY");
  EXPECT_EQ(Session(still, {dir_.file("ignored.mng")}).shows_then_quits(fixtures::frame(0)), "");
  Program p({kViewer, still, "--display", display}, {{"DISPLAY", std::nullopt}});
  xwindow::Connection x;
  std::optional<Window> w;
  ASSERT_TRUE(xwindow::wait_for([&] { return (w = x.find_window(p.pid())).has_value(); }))
      << p.err();
  x.key(*w, "q");
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(SlowProgramTest, AnyKeyClickOrCloseRequestEndsIt) {
  const std::string anim = write(dir_, "loop.mng", fixtures::looping(2, 30));
  enum Kind { kKey, kClick, kClose };
  const struct {
    const char *name;
    Kind kind;
    const char *key;
    int x, y;  // where to click; negative: over the picture
    unsigned button;
  } cases[] = {
      {"Escape", kKey, "Escape", 0, 0, 0},
      {"q", kKey, "q", 0, 0, 0},
      {"a", kKey, "a", 0, 0, 0},
      {"space", kKey, "space", 0, 0, 0},
      {"F5", kKey, "F5", 0, 0, 0},
      {"Shift", kKey, "Shift_L", 0, 0, 0},
      {"left click over the picture", kClick, nullptr, -1, -1, 1},
      {"right click on the border", kClick, nullptr, 2, 2, 3},
      {"middle click", kClick, nullptr, -1, -1, 2},
      {"window manager's close request", kClose, nullptr, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Session s(anim);
    ASSERT_TRUE(s.has_window());
    ASSERT_EQ(s.expect_centred(fixtures::frame(0), 0, std::chrono::seconds(5)), "");
    // Only the press: it alone must end the program.
    switch (c.kind) {
      case kKey:
        s.x().key_down(s.window(), c.key);
        break;
      case kClick: {
        const xwindow::Geometry g = s.x().geometry(s.window());
        s.x().button_down(s.window(), c.x < 0 ? g.width / 2 : c.x, c.y < 0 ? g.height / 2 : c.y,
                          c.button);
        break;
      }
      case kClose:
        s.x().close_request(s.window());
        break;
    }
    const std::optional<int> status = s.program().wait(std::chrono::seconds(5));
    if (c.kind == kKey) s.x().key_up(c.key);
    if (c.kind == kClick) s.x().button_up(c.button);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(s.program().err(), "");
  }
}

}  // namespace

// The streams whose one chunk keeps the library busy in its read until the
// escort's budget: at the start, and after a long sound stretch.
static std::vector<std::pair<std::string, Bytes>> spinning_reads() {
  std::vector<std::pair<std::string, Bytes>> rows;
  for (const char *name :
       {"MOVE of objects 1 to 65535", "CLIP of objects 1 to 65535",
        "PAST from an object that does not exist", "LOOP of 100000 SHOW of every id"})
    for (const hostile::Case &c : hostile::cases())
      if (c.name == name) rows.emplace_back(name, c.bytes);
  mngw::Mng after(16, 16);
  after.add("DEFI", mngw::defi(1)).image(fixtures::frame(0));
  for (int i = 0; i < 3000; ++i) after.add("tEXt", {'k', 0, 'v'});
  rows.emplace_back("CLIP of objects 1 to 65535 after 3000 chunks",
                    after.add("CLIP", mngw::clip(1, 65535, 0, 8, 0, 8)).finish());
  return rows;
}

// The children of a process: its escort's probe.
static std::vector<pid_t> children(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t child; in >> child;) out.push_back(child);
  return out;
}

static bool is_running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string field, state;
  return static_cast<bool>(in >> field >> field >> state) && state != "Z";
}

namespace {

// However long the escort's probe reads, the window comes up at once and a
// key ends the program within a second at every moment of the read. The
// probe's budget is the program's own: the reads last far longer than the
// test.
TEST_F(SlowProgramTest, TheWindowOpensAtOnceAndAnswersAKeyDuringTheRead) {
  for (const auto &[name, bytes] : spinning_reads())
    for (const int moment_ms : {0, 300, 1500}) {
      SCOPED_TRACE(name + ", key after " + std::to_string(moment_ms) + " ms");
      const auto start = std::chrono::steady_clock::now();
      Session s(write(dir_, "spinning.mng", bytes), {}, {{"FLICKVIEW_PROBE_BUDGET_MS", "30000"}});
      ASSERT_TRUE(s.has_window()) << s.program().err();
      EXPECT_LT(std::chrono::steady_clock::now() - start, process::scaled(std::chrono::seconds(5)))
          << "the window waited for the read";
      std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms));
      ASSERT_TRUE(s.program().running()) << s.program().err();
      s.x().key_down(s.window(), "space");
      const std::optional<int> status = s.program().wait(std::chrono::seconds(1));
      s.x().key_up("space");
      EXPECT_EQ(status, 0);
      EXPECT_EQ(s.program().err(), "");
    }
}

// The processor time, in milliseconds, of the program's thread that makes
// its library calls.
static long call_thread_ms(pid_t pid) {
  long ticks = 0;
  std::error_code ignored;
  for (const auto &task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "flickpane") continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() > 12) ticks += std::stol(f[11]) + std::stol(f[12]);  // utime, stime
  }
  return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

// Whether the call still runs: its thread is busy over the next 100 ms.
static bool still_calling(pid_t pid) {
  const long before = call_thread_ms(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return call_thread_ms(pid) > before;
}

// Calls of the view's library that take seconds: a display call of 20000
// frames of no delay after a first picture, and the read call of a LOOP's
// end that walks 1000 passes around a 4000 x 4000 image. Well into one,
// once its thread has spent more time than the calls before it take.
struct LongCall {
  const char *name;
  Bytes bytes;
};
static std::vector<LongCall> long_calls() {
  return {{"a display call", fixtures::long_call(500, 20000)},
          {"a read call", fixtures::long_read(4000, 1000)}};
}
static constexpr long kWellIntoTheCallMs = 300;
// The probe's budget for the calls, which on a slow machine may take longer
// than the program's own.
static const std::map<std::string, std::optional<std::string>> kLongBudget = {
    {"FLICKVIEW_PROBE_BUDGET_MS", "300000"}};

// A key at any moment of a call that lasts seconds ends the program at
// once, with status 0 and its probe gone: the window never waits on the
// view's library.
TEST_F(SlowProgramTest, AKeyEndsItInTheMiddleOfALongCall) {
  for (const LongCall &c : long_calls())
    for (const int moment_ms : {300, 1500}) {
      SCOPED_TRACE(std::string(c.name) + ", a key " + std::to_string(moment_ms) + " ms into it");
      Session s(write(dir_, "long.mng", c.bytes), {}, kLongBudget);
      ASSERT_TRUE(s.has_window()) << s.program().err();
      const pid_t pid = s.program().pid();
      const std::vector<pid_t> probes = children(pid);
      ASSERT_TRUE(xwindow::wait_for([&] { return call_thread_ms(pid) >= kWellIntoTheCallMs; },
                                    std::chrono::seconds(300)));
      std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms));
      ASSERT_TRUE(still_calling(pid)) << "the call was over before the key";
      s.x().key_down(s.window(), "space");
      const std::optional<int> status = s.program().wait(std::chrono::milliseconds(500));
      s.x().key_up("space");
      EXPECT_EQ(status, 0);
      EXPECT_EQ(s.program().err(), "");
      for (pid_t probe : probes)
        EXPECT_TRUE(xwindow::wait_for([&] { return !is_running(probe); }))
            << "probe " << probe << " left";
    }
}

// Covered and uncovered during a call that lasts seconds, the window shows
// the last picture the library reported again.
TEST_F(SlowProgramTest, CoveredDuringALongCallItRepaintsTheLastPicture) {
  const LongCall c = long_calls().front();
  Session s(write(dir_, "long.mng", c.bytes), {}, kLongBudget);
  ASSERT_TRUE(s.has_window()) << s.program().err();
  const Image first = fixtures::long_call_first(500);
  ASSERT_EQ(s.expect_centred(first), "");
  const pid_t pid = s.program().pid();
  ASSERT_TRUE(xwindow::wait_for([&] { return call_thread_ms(pid) >= kWellIntoTheCallMs; },
                                std::chrono::seconds(300)));
  Display *dpy = s.x().display();
  const xwindow::Geometry g = s.x().geometry(s.window());
  const Window cover = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), g.x, g.y, unsigned(g.width),
                                           unsigned(g.height), 0, 0, 0);
  XMapRaised(dpy, cover);
  XSync(dpy, False);
  EXPECT_NE(s.expect_centred(first, 0, std::chrono::milliseconds(200)), "") << "not covered";
  XDestroyWindow(dpy, cover);
  XSync(dpy, False);
  EXPECT_EQ(s.expect_centred(first), "");
  EXPECT_TRUE(still_calling(pid)) << "the call was over before the window was uncovered";
  EXPECT_EQ(s.quit(), 0);
  EXPECT_EQ(s.program().err(), "");
}

// A read the escort's probe gives up ends as a read error does: the
// warning, the window still there until the user quits, and no probe left.
TEST_F(SlowProgramTest, AReadTheProbeGivesUpEndsAsAReadError) {
  for (const auto &[name, bytes] : spinning_reads()) {
    SCOPED_TRACE(name);
    Session s(write(dir_, "spinning.mng", bytes), {},
              {{"FLICKVIEW_PROBE_BUDGET_MS", std::to_string(hostile::kTestBudgetMs)}});
    ASSERT_TRUE(s.has_window()) << s.program().err();
    const std::vector<pid_t> probes = children(s.program().pid());
    EXPECT_TRUE(xwindow::wait_for(
        [&] { return s.program().err().find("libmng read error") != std::string::npos; },
        std::chrono::seconds(60)))
        << s.program().err();
    EXPECT_TRUE(s.program().running());
    EXPECT_EQ(s.quit(), 0);
    const std::string err = s.program().err();
    EXPECT_TRUE(g_pattern_match_simple("*libmng read error\n", err.c_str())) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    for (pid_t probe : probes) EXPECT_FALSE(is_running(probe)) << "probe " << probe << " left";
  }
}

// A legal still whose read takes the probe several times the load's wait:
// the window comes up at once at the still's size, the picture follows as
// the library draws it, and a key during the read ends the program within a
// second, the view's library taking the stream in short pieces.  The window
// is far larger than the screen: moved, it shows the part it brings on.
TEST_F(SlowProgramTest, ALargeStillShowsOnceReadAndAKeyEndsItMeanwhile) {
  mngw::Image still = mngw::pattern(10000, 3000);
  const std::string file = write(dir_, "large.mng", mngw::still(still));
  {
    Session s(file);
    ASSERT_TRUE(s.has_window()) << s.program().err();
    const xwindow::Geometry g = s.framing(10000, 3000);
    EXPECT_EQ(g.width, 10000 + 2 * (kBorder + kFrame));
    EXPECT_EQ(g.height, 3000 + 2 * (kBorder + kFrame));
    const int inset = kBorder + kFrame;
    // The 300 x 300 pixels of the still at (x, y) are in the window there.
    auto shows_part = [&](std::uint32_t x0, std::uint32_t y0) {
      mngw::Image part(300, 300);
      for (std::uint32_t y = 0; y < 300; ++y)
        for (std::uint32_t x = 0; x < 300; ++x) part.at(x, y) = still.at(x0 + x, y0 + y);
      std::string diff;
      xwindow::wait_for(
          [&] {
            diff = xwindow::compare(
                s.x().capture(s.window(), inset + int(x0), inset + int(y0), 300, 300), 0, 0, part);
            return diff.empty();
          },
          std::chrono::seconds(60));
      return diff;
    };
    EXPECT_EQ(shows_part(0, 0), "");
    s.x().move(s.window(), -8000, -2000);
    EXPECT_EQ(shows_part(8200, 2200), "");
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.program().err(), "");
  }
  Session s(file);
  ASSERT_TRUE(s.has_window()) << s.program().err();
  s.x().key_down(s.window(), "space");
  const std::optional<int> status = s.program().wait(std::chrono::seconds(1));
  s.x().key_up("space");
  EXPECT_EQ(status, 0);
}

}  // namespace
