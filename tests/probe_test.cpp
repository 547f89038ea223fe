// The probe on its own: what it reports for each way the library can fail,
// its sandbox, and the frames it plays.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "fixtures.h"
#include "hostile.h"
#include "launch.h"
#include "probe_runner.h"
#include "process.h"

extern char **environ;

static const mngw::Rgba kBackground = {0xdc, 0xda, 0xd5, 255};
// The tests' options, on the background above, with the canvas digests.
static ProbeOptions on_background() {
  ProbeOptions options = runner::test_options();
  options.background[0] = 0xdcdc;
  options.background[1] = 0xdada;
  options.background[2] = 0xd5d5;
  options.digests = true;
  return options;
}

// The tests' options with at most `steps` display calls.
static ProbeOptions with_steps(unsigned steps) {
  ProbeOptions options = runner::test_options();
  options.max_steps = steps;
  return options;
}

static mngw::Bytes row(const std::string &name) {
  static const std::vector<hostile::Case> all = hostile::cases();
  for (const hostile::Case &c : all)
    if (c.name == name) return c.bytes;
  ADD_FAILURE() << "no row " << name;
  return {};
}

// Calls `done` until it holds, for ten seconds at most.
template <typename Done>
static bool wait_until(Done done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    usleep(5000);
  }
  return done();
}

namespace {

TEST(SlowProbe, ReportsEachWayTheLibraryFails) {
  const struct {
    const char *row;
    const char *verdict;
  } cases[] = {
      {"PAST from a negative offset", "refused reason=signal:SIGSEGV phase=read"},
      {"frame 0 x 16", "refused reason=guard-page phase=display"},
      {"image size wrapping at 32 bits", "refused reason=guard-page phase=read"},
      {"partial CLON, then the object stored again", "refused reason=freed-memory phase=cleanup"},
      // a pointer read out of a freed block, followed
      {"object 0 then DEFI of object 1", "refused reason=signal:SIGBUS phase=display"},
      {"DEFI of object 1, its DISC, then an image", "refused reason=signal:SIGSEGV phase=read"},
      {"MAGN factor 0", "refused reason=guard-page phase=display"},
      // found as the read goes on, long before its budget
      {"PAST onto a 16-bit grey and alpha object in a LOOP of 1000000000",
       "refused reason=overrun phase=read"},
      {"PAST onto an 8-bit grey and alpha object in a LOOP of 1000000000",
       "refused reason=time phase=read"},
      {"image 403701760 x 0", "refused reason=memory phase=read"},
      {"MAGN factors 65535", "refused reason=memory phase=display"},
      {"MAGN of one byte", "refused reason=time phase=read"},
      {"TERM after the images, showing the first frame", "refused reason=time phase=display"},
      {"28 bytes", "failed status=14 phase=read"},
      {"second MHDR", "failed status=1029 phase=read"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.row);
    const runner::Report r = runner::run(row(c.row));
    EXPECT_EQ(r.last, c.verdict);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.errors, "");
  }
}

// First it says its sandbox holds; as it goes it says how far its read has
// got, where the read ended, and each display call, with the library's
// counters; then its verdict.
TEST(Probe, SaysHowFarItHasGot) {
  const mngw::Bytes b = fixtures::timed(3, 40);
  const runner::Report r = runner::run(b);
  ASSERT_GE(r.lines.size(), 4u) << r.output;
  EXPECT_EQ(r.lines[0].kind, ProbeLineKind::kSandbox);
  EXPECT_TRUE(r.lines[0].sandboxed);
  std::uint64_t last_read = 0;
  std::size_t i = 1;
  for (; i < r.lines.size() && r.lines[i].kind == ProbeLineKind::kRead; ++i) {
    EXPECT_GT(r.lines[i].offset, last_read) << "line " << i;
    last_read = r.lines[i].offset;
  }
  ASSERT_LT(i, r.lines.size());
  EXPECT_EQ(r.lines[i].kind, ProbeLineKind::kReadEnd);
  EXPECT_EQ(r.lines[i].offset, b.size());
  EXPECT_EQ(r.lines[i].status, 0);
  const std::vector<ProbeLine> steps = r.steps();
  ASSERT_EQ(steps.size(), 4u) << r.output;  // three frames, then the end
  for (unsigned k = 0; k < steps.size(); ++k) EXPECT_EQ(steps[k].step, k);
  EXPECT_EQ(steps[0].status, 15);  // MNG_NEEDTIMERWAIT
  EXPECT_EQ(steps[3].status, 0);   // MNG_NOERROR
  EXPECT_EQ(steps[2].playtime, 80u);
  EXPECT_EQ(r.verdict().kind, ProbeLineKind::kPlayed);
  EXPECT_EQ(r.verdict().end, ProbeEnd::kDisplay);
  EXPECT_EQ(r.verdict().step, 4u);
}

// Plays each fixture and gives the CRC of the canvas after every display
// call; the canvas starts as the background it was given.
TEST(Probe, PlaysTheFixturesFrameByFrame) {
  const fixtures::Layers layers = fixtures::clipped_layers(kBackground, 40);
  const struct {
    const char *name;
    mngw::Bytes bytes;
    std::vector<mngw::Image> frames;  // the last is shown again as the display ends
    ProbeEnd end;
  } cases[] = {
      {"still", fixtures::still(), {fixtures::frame(0), fixtures::frame(0)}, ProbeEnd::kDisplay},
      {"timed",
       fixtures::timed(3, 40),
       {fixtures::frame(0), fixtures::frame(1), fixtures::frame(2), fixtures::frame(2)},
       ProbeEnd::kDisplay},
      // for ever, until the horizon
      {"looping",
       fixtures::looping(2, 30),
       {fixtures::frame(0), fixtures::frame(1), fixtures::frame(0), fixtures::frame(1),
        fixtures::frame(0), fixtures::frame(1), fixtures::frame(0), fixtures::frame(1),
        fixtures::frame(0), fixtures::frame(1), fixtures::frame(0)},
       ProbeEnd::kSteps},
      {"clipped layers",
       layers.bytes,
       {layers.first, layers.second, layers.second},
       ProbeEnd::kDisplay},
      {"fully transparent",
       fixtures::fully_transparent(),
       {fixtures::filled(fixtures::kWidth, fixtures::kHeight, kBackground),
        fixtures::filled(fixtures::kWidth, fixtures::kHeight, kBackground)},
       ProbeEnd::kDisplay},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ProbeOptions options = on_background();
    if (c.end == ProbeEnd::kSteps) options.max_steps = unsigned(c.frames.size());
    const runner::Report r = runner::run(c.bytes, options);
    ASSERT_EQ(r.verdict().kind, ProbeLineKind::kPlayed) << r.last;
    EXPECT_EQ(r.verdict().end, c.end) << r.last;
    std::vector<std::uint32_t> want;
    for (const mngw::Image &f : c.frames) want.push_back(runner::digest(f));
    EXPECT_EQ(runner::digests(r), want) << r.output;
  }
}

// RGBA bytes as they show: the colour of a clear pixel is none.
static std::string seen(const std::string &rgba) {
  std::string out = rgba;
  for (std::size_t i = 0; i + 3 < out.size(); i += 4)
    if (out[i + 3] == 0) out[i] = out[i + 1] = out[i + 2] = 0;
  return out;
}

static std::string rgba_of(const mngw::Image &img) {
  std::string out;
  for (const mngw::Rgba &p : img.pixels) out += {char(p.r), char(p.g), char(p.b), char(p.a)};
  return seen(out);
}

// With --canvas it hands back the canvas of its first display call, on an
// RGBA canvas left clear where no image is, and makes no other: the
// first frame of an animation, a still whole, an image's alpha as it is,
// whatever the view's background.
TEST(Probe, HandsBackTheFirstPictureWithCanvas) {
  const mngw::Image clear(fixtures::kWidth, fixtures::kHeight, {0, 0, 0, 0});
  const struct {
    const char *name;
    mngw::Bytes bytes;
    mngw::Image first;
  } cases[] = {
      {"timed", fixtures::timed(3, 40), fixtures::frame(0)},
      {"looping", fixtures::looping(2, 30), fixtures::frame(0)},
      {"still", fixtures::still(), fixtures::frame(0)},
      {"partly transparent", fixtures::partly_transparent(), fixtures::partly_transparent_image()},
      {"fully transparent", fixtures::fully_transparent(), clear},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ProbeOptions options = on_background();
    options.canvas = true;
    const runner::Report r = runner::run(c.bytes, options);
    const std::vector<ProbeLine> steps = r.steps();
    ASSERT_EQ(steps.size(), 1u) << r.output;
    ASSERT_GE(r.lines.size(), 3u);
    const ProbeLine &canvas = r.lines[r.lines.size() - 2];
    EXPECT_EQ(canvas.kind, ProbeLineKind::kCanvas);
    EXPECT_EQ(canvas.width, c.first.width);
    EXPECT_EQ(canvas.height, c.first.height);
    EXPECT_EQ(seen(r.canvas), rgba_of(c.first));
    EXPECT_EQ(r.verdict().kind, ProbeLineKind::kPlayed) << r.last;
    // a still's first call, too, returns at a timer
    EXPECT_EQ(steps[0].status, 15);
    EXPECT_EQ(r.verdict().step, 1u);
    EXPECT_EQ(r.verdict().end, ProbeEnd::kSteps) << r.last;
  }
}

// The canvas line says how many bytes follow, and nothing else is read as
// one.
TEST(Probe, ItsCanvasLineIsWrittenAndReadBackAsTheBytesThatFollow) {
  ProbeText text = {};
  probe_line_canvas(&text, 24, 16);
  EXPECT_EQ(std::string(text.text, text.length), "canvas 24 16 bytes=1536\n");
  const ProbeLine line = probe_parse_line(text.text, text.length - 1);
  EXPECT_EQ(line.kind, ProbeLineKind::kCanvas);
  EXPECT_EQ(line.width, 24u);
  EXPECT_EQ(line.height, 16u);
  EXPECT_EQ(line.offset, 1536u);
  ProbeText again = {};
  probe_line_write(&again, line);
  EXPECT_EQ(std::string(again.text, again.length), std::string(text.text, text.length));
  for (const char *wrong : {"canvas 24 16 bytes=1535", "canvas 24 16", "canvas 24 bytes=96",
                            "canvas 24 16 bytes=1536 more", "canvas -1 16 bytes=1536",
                            "canvas 4294967295 4294967295 bytes=0"}) {
    SCOPED_TRACE(wrong);
    EXPECT_EQ(probe_parse_line(wrong, std::strlen(wrong)).kind, ProbeLineKind::kUnknown);
  }
  ProbeOptions options = {};
  options.canvas = true;
  ProbeArgText words = {};
  char *argv[kProbeMaxArgs];
  probe_arguments("probe", options, &words, argv);
  int argc = 0;
  while (argv[argc]) ++argc;
  ProbeOptions parsed = {};
  ASSERT_TRUE(probe_parse_arguments(argc, argv, &parsed));
  EXPECT_TRUE(parsed.canvas);
}

// The probe escorts a stream for as long as its display goes on: an endless
// animation, however alike its frames, to the horizon it is given; one
// that repeats a number of times, to its end; and a fault that comes only
// after pictures repeated many times is met.
TEST(SlowProbe, PlaysForAsLongAsTheDisplayGoesOn) {
  runner::Report r = runner::run(fixtures::looping(3, 20), on_background());
  EXPECT_EQ(r.last.rfind("played steps=400 end=steps ", 0), 0u) << r.last;
  r = runner::run(row("LOOP of 0x7FFFFFFF, 10 ms frames"));
  EXPECT_EQ(r.last.rfind("played steps=400 end=steps ", 0), 0u) << r.last;
  const mngw::Bytes five_times = mngw::Mng(16, 16)
                                     .add("TERM", mngw::term(3, 0, 0, 4))
                                     .add("FRAM", mngw::fram_delay(10))
                                     .image(mngw::pattern(4, 4))
                                     .add("FRAM", mngw::fram_delay(10))
                                     .image(mngw::pattern(4, 4, 2))
                                     .finish();
  r = runner::run(five_times);
  EXPECT_EQ(r.last.rfind("played steps=9 end=display ", 0), 0u) << r.output;
  r = runner::run(row("pictures repeating before a delta image at x 2^32 - 8"));
  EXPECT_EQ(r.last, "refused reason=signal:SIGSEGV phase=display");
}

// Plays that make and free a 4 MB block a pass, over and over, 4.8 GB in
// 1200 display calls and 40 GB in one read call, play to their end within
// the probe's own budgets: freed memory is used again, at the heap's pace.
TEST(SlowProbe, PlaysLoopsOfLargeBlocksToTheirEnd) {
  const struct {
    const char *row;
    const char *played;
  } cases[] = {
      {"LOOP of 1200 frames of 1 ms around a 1000 x 1000 RGBA image",
       "played steps=1201 end=display "},
      {"LOOP of 10000 around a hidden 1000 x 1000 RGBA image", "played steps=1 end=display "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.row);
    ProbeOptions options = with_steps(2000);
    options.budget_ms = 0;
    const runner::Report r = runner::run(row(c.row), options);
    EXPECT_EQ(r.last.rfind(c.played, 0), 0u) << r.last;
  }
}

// The view's library runs on a real clock, late by what drawing and a busy
// machine cost; the probe's on one that jumps to each deadline. Either way
// each display call goes as far as the next timer, no further: the same
// results and counters, call after call, however late the clock.
TEST(SlowProbe, JumpingAndLateClocksMakeTheSameSteps) {
  std::vector<std::pair<std::string, mngw::Bytes>> streams = {
      {"still", fixtures::still()},
      {"timed", fixtures::timed(3, 40)},
      {"looping", fixtures::looping(3, 30)},
      {"clipped layers", fixtures::clipped_layers(kBackground, 40).bytes},
  };
  for (const hostile::Case &c : hostile::cases())
    if (c.outcome == hostile::Outcome::kPlays && c.library == hostile::Library::kPlays)
      streams.push_back({c.name, c.bytes});
  auto steps_of = [](const runner::Report &r) {
    std::vector<std::string> out;
    for (ProbeLine s : r.steps()) {
      s.took_ms = 0;  // the machine's, not the library's
      ProbeText t;
      probe_line_step(&t, s);
      out.emplace_back(t.text, t.length);
    }
    return out;
  };
  for (const auto &[name, bytes] : streams) {
    SCOPED_TRACE(name);
    const runner::Report jumping = runner::run(bytes, with_steps(60));
    for (const unsigned late : {7u, 1000u}) {
      ProbeOptions options = with_steps(60);
      options.late_ms = late;
      const runner::Report r = runner::run(bytes, options);
      EXPECT_EQ(steps_of(r), steps_of(jumping)) << "late by " << late << " ms";
    }
  }
}

// A test-only request to open a file, made once the filter is in place, is
// stopped before the file exists, and the probe names the call it was
// stopped at; without the sandbox the same request opens it, which the
// probe reports.
TEST(Probe, TheFilterStopsAProbeThatOpensAFileAndNamesTheCall) {
  process::ScratchDir dir;
  const std::string file = dir.file("opened");

  ProbeOptions options = runner::test_options();
  options.test_open = file.c_str();
  runner::Report r = runner::run(fixtures::still(), options);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.output, "refused reason=syscall:openat phase=set-up\n");
  EXPECT_EQ(runner::classify(r), hostile::Library::kFaults);
  EXPECT_FALSE(std::filesystem::exists(file));

  options.unconfined = true;
  r = runner::run(fixtures::still(), options);
  EXPECT_EQ(r.last, "refused reason=syscall:open phase=set-up");
  EXPECT_TRUE(std::filesystem::exists(file));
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
  std::string path = runner::path();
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

// Its processor time, in clock ticks, and its state, from /proc.
static std::pair<long, char> cpu_and_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {-1, '?'};
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  char state = '?';
  long utime = 0, stime = 0;
  fields >> state;
  for (int i = 0; i < 10; ++i) fields >> field;  // ppid ... cmajflt
  fields >> utime >> stime;
  return {utime + stime, state};
}

// What a probe started by its programs' launcher says, a line at a time.
static std::vector<std::string> said_by(ProbeChild *child, ProbeReader *reader, std::size_t lines) {
  std::vector<std::string> out;
  wait_until([&] {
    probe_reader_fill(reader, child->output);
    ProbeLine line;
    char text[256];
    while (out.size() < lines &&
           probe_reader_take(reader, &line, text, sizeof text) == ProbeTake::kLine)
      out.emplace_back(text);
    return out.size() >= lines || reader->eof;
  });
  return out;
}

// The descriptors a process holds, by number.
static std::vector<int> descriptors(pid_t pid) {
  std::vector<int> out;
  for (const auto &fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    out.push_back(std::stoi(fd.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

// Started by its programs, it confines itself and says so while it has no
// byte of the stream, and waits; handed the stream, a sealed file nobody
// can change, it plays it. A hand-over that is not the stream's is refused.
TEST(Probe, IsHandedItsStreamOnlyOnceConfined) {
  const mngw::Bytes b = fixtures::timed(3, 40);
  ProbeChild child;
  ASSERT_EQ(probe_start(runner::path().c_str(), runner::test_options(), b.data(), b.size(), &child),
            0);
  ProbeReader reader = {};
  EXPECT_EQ(said_by(&child, &reader, 1), std::vector<std::string>{"sandbox on"});
  EXPECT_TRUE(wait_until([&] { return cpu_and_state(child.pid).second == 'S'; }));
  EXPECT_EQ(descriptors(child.pid), (std::vector<int>{1, 2, 3})) << "it holds more than its own";
  EXPECT_EQ(reader.used, 0u) << "it said more before it had the stream";

  ASSERT_TRUE(probe_hand_over(&child));
  EXPECT_EQ(child.stream, -1) << "the launcher keeps the stream's file";
  const std::vector<std::string> lines = said_by(&child, &reader, 100);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "readend " + std::to_string(b.size()) + " status=0"),
      lines.end());
  EXPECT_EQ(lines.back().rfind("played steps=4 end=display", 0), 0u) << lines.back();
  probe_end(&child);
  EXPECT_EQ(child.pid, 0);

  const struct {
    const char *name;
    std::string line;
  } wrong[] = {{"a line without the file", "stream 10\n"}, {"not the stream's line", "credit 3\n"}};
  for (const auto &w : wrong) {
    SCOPED_TRACE(w.name);
    ASSERT_EQ(
        probe_start(runner::path().c_str(), runner::test_options(), b.data(), b.size(), &child), 0);
    ProbeReader r = {};
    EXPECT_EQ(said_by(&child, &r, 1), std::vector<std::string>{"sandbox on"});
    ProbeText text = {};
    std::memcpy(text.text, w.line.data(), w.line.size());
    text.length = w.line.size();
    EXPECT_TRUE(probe_tell(&child, text));
    EXPECT_EQ(said_by(&child, &r, 1),
              std::vector<std::string>{"refused reason=input phase=set-up"});
    probe_end(&child);
  }
}

namespace {

// What a probe granted display calls on its descriptor 3 has said so far.
class CreditedProbe {
 public:
  explicit CreditedProbe(const mngw::Bytes &stream) : in_(process::temp_path("credited")) {
    mngw::write_file(in_, stream);
    int out[2], credit[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(credit), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, credit[0], 3);
    std::string path = runner::path();
    ProbeOptions options = {};
    options.credited = true;
    ProbeArgText text = {};
    char *argv[kProbeMaxArgs];
    probe_arguments(path.c_str(), options, &text, argv);
    EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(credit[0]);
    out_ = out[0];
    credit_ = credit[1];
    fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~CreditedProbe() {
    if (credit_ >= 0) close(credit_);
    close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove(in_);
  }
  CreditedProbe(const CreditedProbe &) = delete;
  CreditedProbe &operator=(const CreditedProbe &) = delete;

  pid_t pid() const { return pid_; }
  void grant(unsigned calls) {
    ProbeText line;
    probe_line_credit(&line, calls);
    EXPECT_EQ(write(credit_, line.text, line.length), ssize_t(line.length));
  }
  void close_credit() {
    close(credit_);
    credit_ = -1;
  }
  // The display calls it has reported, once what it says has settled.
  unsigned steps() {
    char buffer[4096];
    for (ssize_t n; (n = read(out_, buffer, sizeof buffer)) > 0;) said_.append(buffer, n);
    unsigned count = 0;
    std::istringstream lines(said_);
    for (std::string l; std::getline(lines, l);)
      if (probe_parse_line(l.data(), l.size()).kind == ProbeLineKind::kStep) ++count;
    return count;
  }
  bool ended() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

 private:
  std::string in_;
  pid_t pid_ = -1;
  int out_ = -1, credit_ = -1;
  std::string said_;
};

// A probe granted display calls makes those and then waits, costing no
// processor time, for more; granted more, it goes on; and once the view
// closes its credit, it ends.
TEST(SlowProbe, WaitsForItsCreditAndEndsWithTheView) {
  CreditedProbe p(row("LOOP of 0x7FFFFFFF, 10 ms frames"));
  p.grant(3);
  ASSERT_TRUE(wait_until([&] { return p.steps() == 3 && cpu_and_state(p.pid()).second == 'S'; }));
  const long before = cpu_and_state(p.pid()).first;
  usleep(300 * 1000);
  const std::pair<long, char> after = cpu_and_state(p.pid());
  EXPECT_EQ(after.second, 'S');
  EXPECT_EQ(after.first, before) << "it spent processor time waiting";
  EXPECT_EQ(p.steps(), 3u) << "it went beyond its credit";

  p.grant(10);
  EXPECT_TRUE(wait_until([&] { return p.steps() == 10; }));
  p.close_credit();
  EXPECT_TRUE(wait_until([&] { return p.ended(); })) << "it outlived its view";
}

}  // namespace
