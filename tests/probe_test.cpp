// The probe on its own: what it reports for each way the library can fail,
// its sandbox, and the frames it plays.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures.h"
#include "hostile.h"
#include "probe_runner.h"

extern char **environ;

namespace {

const mngw::Rgba kBackground = {0xdc, 0xda, 0xd5, 255};
const std::vector<std::string> kOnBackground = {"--background", "0xdcdc,0xdada,0xd5d5",
                                                "--digests"};

mngw::Bytes row(const std::string &name) {
  static const std::vector<hostile::Case> all = hostile::cases();
  for (const hostile::Case &c : all)
    if (c.name == name) return c.bytes;
  ADD_FAILURE() << "no row " << name;
  return {};
}

bool starts_with(const std::string &s, const std::string &prefix) {
  return s.rfind(prefix, 0) == 0;
}

TEST(Probe, ReportsEachWayTheLibraryFails) {
  const struct {
    const char *row;
    const char *report;
  } cases[] = {
      {"PAST from a negative offset", "refused reason=signal:SIGSEGV phase=read"},
      {"frame 0 x 16", "refused reason=guard-page phase=display"},
      {"image size wrapping at 32 bits", "refused reason=guard-page phase=read"},
      {"partial CLON, then the object stored again", "refused reason=double-free phase=cleanup"},
      {"image 403701760 x 0", "refused reason=memory phase=read"},
      {"MAGN factors 65535", "refused reason=memory phase=display"},
      {"MAGN of one byte", "refused reason=time phase=read"},
      {"TERM after the images, showing the first frame", "refused reason=time phase=display"},
      {"28 bytes", "refused reason=library:4 phase=read"},
      {"second MHDR", "refused reason=library:1029 phase=read"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.row);
    const probe::Report r = probe::run(row(c.row));
    EXPECT_EQ(r.line, c.report);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.errors, "");
  }
}

// Plays each fixture and reports the CRC of every frame it showed; the
// canvas starts as the background it was given.
TEST(Probe, PlaysTheFixturesFrameByFrame) {
  const fixtures::Layers layers = fixtures::clipped_layers(kBackground, 40);
  const struct {
    const char *name;
    mngw::Bytes bytes;
    std::vector<mngw::Image> frames;
    const char *end;
  } cases[] = {
      {"still", fixtures::still(), {fixtures::frame(0)}, "display"},
      {"timed", fixtures::timed(3, 40), {fixtures::frame(0), fixtures::frame(1), fixtures::frame(2)},
       "display"},
      // seven chunks that can make a frame, then the same two frames twice
      {"looping", fixtures::looping(2, 30),
       {fixtures::frame(0), fixtures::frame(1), fixtures::frame(0), fixtures::frame(1),
        fixtures::frame(0), fixtures::frame(1), fixtures::frame(0), fixtures::frame(1),
        fixtures::frame(0), fixtures::frame(1), fixtures::frame(0)},
       "period"},
      {"clipped layers", layers.bytes, {layers.first, layers.second}, "display"},
      {"fully transparent", fixtures::fully_transparent(),
       {fixtures::filled(fixtures::kWidth, fixtures::kHeight, kBackground)}, "display"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const probe::Report r = probe::run(c.bytes, kOnBackground);
    ASSERT_TRUE(starts_with(r.line, "played ")) << r.line;
    EXPECT_NE(r.line.find(std::string(" end=") + c.end + " "), std::string::npos) << r.line;
    std::vector<std::uint32_t> want;
    for (const mngw::Image &f : c.frames) want.push_back(probe::digest(f));
    EXPECT_EQ(probe::digests(r.line), want) << r.line;
  }
}

// An endless animation ends the play once its frames come round exactly,
// twice, after a whole pass through the stream: nine chunks that can make a
// frame (MHDR, TERM, three FRAM and images, MEND) and twice three frames.
// Where LOOP chunks may repeat part of it, the play goes to its horizon;
// and pictures that repeat within a pass do not end it.
TEST(Probe, StopsAnEndlessAnimationOnlyOnceItHasComeRound) {
  probe::Report r = probe::run(fixtures::looping(3, 20), kOnBackground);
  EXPECT_TRUE(starts_with(r.line, "played frames=15 end=period period=3 ")) << r.line;
  r = probe::run(row("LOOP of 0x7FFFFFFF, 10 ms frames"));
  EXPECT_TRUE(starts_with(r.line, "played frames=3000 end=frames ")) << r.line;
  r = probe::run(row("pictures repeating before a delta image at x 2^32 - 8"));
  EXPECT_EQ(r.line, "refused reason=signal:SIGSEGV phase=display");
}

// A test-only request to open a file, made once the filter is in place,
// ends the probe with SIGSYS before the file exists; without the sandbox
// the same request opens it, which the probe reports.
TEST(Probe, TheFilterEndsAProbeThatOpensAFile) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "flickview-filter";
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "opened").string();
  std::filesystem::remove(file);

  probe::Report r = probe::run(fixtures::still(), {"--test-open-after-filter", file});
  EXPECT_EQ(r.signal, SIGSYS);
  EXPECT_EQ(r.line, "");
  EXPECT_FALSE(std::filesystem::exists(file));

  r = probe::run(fixtures::still(), {"--unconfined", "--test-open-after-filter", file});
  EXPECT_EQ(r.line, "refused reason=sandbox:open phase=set-up");
  EXPECT_TRUE(std::filesystem::exists(file));
  std::filesystem::remove_all(dir);
}

// The probe closes a descriptor it was handed before it reads a byte: the
// pipe it held reaches its end while the probe still waits for input.
TEST(Probe, ClosesEveryDescriptorButTheStandardThree) {
  int input[2], extra[2];
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(pipe(extra), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, extra[1], 5);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string path = probe::path();
  char *argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  close(extra[1]);

  pollfd closed = {extra[0], POLLIN, 0};
  char byte;
  ASSERT_EQ(poll(&closed, 1, 10000), 1) << "descriptor 5 still open in the probe";
  EXPECT_EQ(read(extra[0], &byte, 1), 0);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the probe did not wait for its input";
  close(input[1]);
  waitpid(pid, &status, 0);
  close(extra[0]);
}

}  // namespace
