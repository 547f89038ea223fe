// The built flickview-export, end to end: for the suite's streams, each
// frame Pillow, FFmpeg and apngdis decode from what it writes is libmng's
// canvas at that step of the play, played here with the player alone, for
// the delay libmng asked for then, and the play count is the stream's;
// --frames writes the same pictures and delays, --info and --json say what
// the stream holds and how libmng plays it; a stream it cannot export costs
// no output, one line, status 1 and no process left running.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "hostile.h"
#include "judges.h"
#include "player.h"
#include "process.h"
#include "thumbs.h"
#include "writers.h"

namespace {

using judges::Canvas;
using mngw::Bytes;
using mngw::Image;
using mngw::Mng;

// libmng's play of a stream: the canvas each display call leaves at a
// timer or at the end, and the delay it asked for then.
struct Reference {
  std::uint32_t width = 0, height = 0;
  std::vector<Canvas> canvases;
  std::vector<double> delays;
  std::vector<judges::Shown> shown() const {
    std::vector<const Canvas *> frames;
    for (const Canvas &c : canvases) frames.push_back(&c);
    return judges::folded(frames, delays);
  }
};

extern "C" {
static void take_step(void *user, const PlayStep &s) {
  auto *r = static_cast<Reference *>(user);
  if (s.status != kProbeStatusTimer && s.status != kProbeStatusEnded) return;
  r->width = s.width, r->height = s.height;
  r->canvases.emplace_back(s.canvas, s.canvas + s.canvas_size);
  r->delays.push_back(s.timed ? s.delay : 0);
}
}

// The first STEPS display calls of the stream's play, or all of it for 0,
// with libmng alone on an RGBA canvas, its transparent pixels made alike.
Reference libmng_play(const Bytes &stream, unsigned steps) {
  Reference r;
  PlayerOptions options = {};
  options.alloc = [](mng_size_t size) -> mng_ptr { return std::calloc(1, size); };
  options.release = [](mng_ptr block, mng_size_t) { std::free(block); };
  options.alpha = true;
  options.max_steps = steps ? steps : 20000;
  options.on_step = take_step;
  options.user = &r;
  const PlayResult result = player_play(stream.data(), stream.size(), options);
  EXPECT_EQ(result.verdict, PlayVerdict::kPlayed);
  for (Canvas &c : r.canvases)
    for (std::size_t i = 0; i < c.size(); i += 4)
      if (c[i + 3] == 0) std::memset(&c[i], 0, 4);
  return r;
}

std::string exporter() {
  const char *chosen = std::getenv("FLICKVIEW_EXPORT_UNDER_TEST");
  return chosen && *chosen ? chosen : FLICKVIEW_EXPORT_PATH;
}

// The built probe, and the tests' budget for every call.
const std::map<std::string, std::optional<std::string>> kEnvironment = {
    {"FLICKVIEW_PROBE", FLICKVIEW_PROBE_PATH},
    {"FLICKVIEW_PROBE_BUDGET_MS", std::to_string(hostile::kTestBudgetMs)}};

struct Exported {
  std::optional<int> status;
  std::string out, errors;
  std::vector<std::string> files;  // in its folder afterwards, but the input
};

// One run of the exporter, in the folder of DIR, on IN written there, with
// ARGS after it, in which "@" stands for the folder.
Exported export_run(const process::ScratchDir &dir, const Bytes &in,
                    const std::vector<std::string> &args) {
  mngw::write_file(dir.file("in.mng"), in);
  std::vector<std::string> argv = {exporter()};
  for (const std::string &a : args)
    argv.push_back(a.rfind('@', 0) == 0 ? dir.path() + "/" + a.substr(1) : a);
  process::Program p(argv, kEnvironment);
  Exported r;
  r.status = p.wait(std::chrono::seconds(300));
  r.out = p.out(), r.errors = p.err();
  for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
    if (entry.path().filename() != "in.mng") r.files.push_back(entry.path().filename());
  std::sort(r.files.begin(), r.files.end());
  return r;
}

// The notes a run writes: its lines on standard error.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The test's children once the exporter has been reaped: any is a process
// it left, come to the test as their subreaper; all are ended.
std::string left_running() {
  std::string out;
  const std::string parent = "PPid:\t" + std::to_string(getpid()) + "\n";
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (process::read_all(entry.path() / "status").find(parent) == std::string::npos) continue;
    out += "left process " + name + "\n";
    const pid_t pid = pid_t(std::stol(name));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return out;
}

class Export : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override { EXPECT_EQ(left_running(), ""); }
};

// The streams of the tests' animations, made here.

Image tinted(std::uint32_t w, std::uint32_t h, unsigned seed) { return mngw::pattern(w, h, seed); }

// Frames of DELAYS each, in a stream that CHUNKS wrap: before, and after.
Bytes framed(const std::vector<std::uint32_t> &delays, const std::vector<Bytes> &before,
             const std::vector<Bytes> &after, std::uint32_t side = 16) {
  Mng m(side, side);
  for (const Bytes &b : before) m.add_raw(b);
  for (std::size_t i = 0; i < delays.size(); ++i)
    m.add("FRAM", mngw::fram_delay(delays[i])).image(tinted(side, side, unsigned(i) + 1));
  for (const Bytes &b : after) m.add_raw(b);
  return m.finish();
}

Bytes term(std::uint8_t action, std::uint8_t after, std::uint32_t delay, std::uint32_t times) {
  return mngw::chunk("TERM", mngw::term(action, after, delay, times));
}
Bytes loop(std::uint32_t times) { return mngw::chunk("LOOP", mngw::loop(0, times)); }
Bytes endl_() { return mngw::chunk("ENDL", mngw::endl_(0)); }

// A 16 x 16 object shown, then a delta image of it: the 8 x 2 block at
// (4, 6) replaced by new pixels, shown as the next frame.
Bytes delta_image() {
  Bytes defi = mngw::defi(1);
  defi[3] = 1;  // concrete: a delta image may change it
  const std::uint32_t row = 1 + 8 * 3;
  Bytes rows(std::size_t(2) * row, 0);
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (i % row) rows[i] = std::uint8_t(i * 37);
  return Mng(16, 16)
      .add("FRAM", mngw::fram_delay(50))
      .add("DEFI", defi)
      .image(tinted(16, 16, 3))
      .add("FRAM", mngw::fram_delay(70))
      .add("DHDR", mngw::dhdr(1, 4, 8, 2, 4, 6))
      .add("IDAT", mngw::zlib_compress(rows, 6))
      .add("IEND", {})
      .finish();
}

// A 4 x 4 object magnified by 3 and by 5, each a frame.
Bytes magnified() {
  Mng m(24, 24);
  const std::uint16_t factors[] = {3, 5};
  for (std::uint16_t f : factors)
    m.add("FRAM", mngw::fram_delay(60))
        .add("DEFI", mngw::hidden_defi(1))
        .image(tinted(4, 4, f))
        .add("MAGN", mngw::magn(1, 1, 1, f, f, f, f, f, f, 1))
        .add("SHOW", {0, 1, 0, 1});
  return m.finish();
}

// A 16 x 16 object, a 4 x 4 one pasted onto it at (3, 5), shown.
Bytes pasted() {
  return Mng(16, 16)
      .add("FRAM", mngw::fram_delay(40))
      .add("DEFI", mngw::defi(1))
      .image(tinted(16, 16, 1))
      .add("FRAM", mngw::fram_delay(40))
      .add("DEFI", mngw::hidden_defi(2))
      .image(tinted(4, 4, 2))
      .add("PAST", mngw::past(1, 2, 3, 5, -0x7FFFFFFF, 0x7FFFFFFF, -0x7FFFFFFF, 0x7FFFFFFF))
      .add("SHOW", {0, 1, 0, 1})
      .finish();
}

// Frames that show each a dot over the same picture, 5000 of them.
Bytes long_play() {
  Mng m(8, 8);
  for (unsigned i = 0; i < 5000; ++i) {
    Image img = tinted(8, 8, 7);
    img.at(i % 8, i / 8 % 8) = {255, std::uint8_t(i / 64), 0, 255};
    m.add("FRAM", mngw::fram_delay(i % 40 + 1)).image(img);
  }
  return m.finish();
}

// A stream, how many display calls one play of it takes in libmng (0: all
// of them), the play count its APNG says, and what the exporter is to say
// of what APNG cannot hold.
struct Row {
  std::string name;
  Bytes bytes;
  unsigned steps = 0;
  std::uint32_t plays = 1;
  std::string note = "";
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

std::vector<Row> rows() {
  std::vector<Row> out;
  for (thumbs::Stream &s : thumbs::streams()) out.push_back({s.name, std::move(s.bytes)});
  const std::vector<std::uint32_t> three = {40, 70, 25};
  const std::vector<Row> more = {
      {"timed frames", fixtures::timed(4, 40)},
      {"frames of their own delays", framed({10, 1, 333, 65536}, {}, {})},
      {"frames of one tick at 7 a second",
       mngw::one_tick_each({tinted(16, 16, 1), tinted(16, 16, 2)}, 7, false)},
      {"layers clipped to their boxes", fixtures::clipped_layers({9, 9, 9, 255}, 40).bytes},
      {"delta image", delta_image()},
      {"MAGN", magnified()},
      {"PAST", pasted()},
      {"TERM: show the last frame", framed(three, {term(0, 0, 0, 0)}, {})},
      {"TERM: clear the display", framed(three, {term(1, 0, 0, 0)}, {})},
      {"TERM: show the first frame", framed(three, {term(2, 0, 0, 0)}, {})},
      {"TERM: repeat for ever", framed(three, {term(3, 0, 100, 0x7FFFFFFF)}, {}), 3, 0},
      {"TERM: repeat 3 times, then the last frame", framed(three, {term(3, 0, 0, 3)}, {}), 3, 3},
      {"TERM: repeat 3 times, then clear", framed(three, {term(3, 1, 50, 3)}, {}), 3, 3,
       "clears the display after its last play"},
      {"TERM: repeat 2 times, then the first frame", framed(three, {term(3, 2, 0, 2)}, {}), 3, 2,
       "shows its first frame again"},
      {"TERM: repeat once, then the first frame", framed(three, {term(3, 2, 0, 1)}, {})},
      {"LOOP around it all, 4 passes", framed(three, {loop(4)}, {endl_()}), 3, 4},
      {"LOOP around it all, for ever", fixtures::looping(3, 30), 3, 0},
      {"LOOP around a part", framed(three, {}, {loop(2), endl_()}), 0, 1},
      {"LOOP that never ends after a first frame",
       Mng(16, 16)
           .add("FRAM", mngw::fram_delay(80))
           .image(tinted(16, 16, 9))
           .add("LOOP", mngw::loop(0, 0x7FFFFFFF))
           .add("FRAM", mngw::fram_delay(30))
           .image(tinted(16, 16, 1))
           .add("FRAM", mngw::fram_delay(30))
           .image(tinted(16, 16, 2))
           .add("ENDL", mngw::endl_(0))
           .finish(),
       3, 0, "plays again with every repeat"},
  };
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

class Exports : public Export, public ::testing::WithParamInterface<Row> {};

// The APNG is libmng's play, frame for frame and delay for delay, as each
// decoder reads it; and the frames' folder holds the same.
void expect_exports_libmngs_play(const Row &row) {
  const Reference want = libmng_play(row.bytes, row.steps);
  ASSERT_FALSE(want.canvases.empty());
  process::ScratchDir dir;
  const Exported r = export_run(dir, row.bytes, {"--frames", "@frames", "@in.mng", "@out.png"});
  ASSERT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(r.files, (std::vector<std::string>{"frames", "out.png"}));
  if (row.note.empty()) {
    EXPECT_EQ(r.errors, "");
  } else {
    EXPECT_EQ(lines_of(r.errors).size(), 1u) << r.errors;
    EXPECT_NE(r.errors.find(row.note), std::string::npos) << r.errors;
  }
  const std::vector<judges::Shown> shown = want.shown();
  if (row.plays > 1) {
    // libmng's whole play is that many passes, and perhaps a last picture.
    const std::size_t all = libmng_play(row.bytes, 0).shown().size();
    EXPECT_GE(all, row.plays * shown.size());
    EXPECT_LE(all, row.plays * shown.size() + 1);
  }
  judges::judge_play(dir.file("out.png"), shown, want.width, want.height, row.plays);

  // Every picture whole, numbered, with its delay.
  std::vector<std::string> files;
  std::vector<std::size_t> owners;
  for (std::size_t k = 0; k < shown.size(); ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "frame-%04zu.png", k + 1);
    files.push_back(dir.file("frames/") + name);
    owners.push_back(k);
  }
  std::vector<std::string> listed;
  for (const auto &e : std::filesystem::directory_iterator(dir.file("frames")))
    if (e.path().filename() != "delays.txt") listed.push_back(e.path().string());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, files);
  EXPECT_TRUE(judges::frames_match(
      "Pillow", shown, owners, judges::pillow_stills(files, want.canvases[0].size()), want.width));
  std::string delays;
  for (const judges::Shown &s : shown) delays += std::to_string(std::uint64_t(s.ms)) + "\n";
  EXPECT_EQ(process::read_all(dir.file("frames/delays.txt")), delays);
}

TEST_P(Exports, DecodersShowLibmngsPlay) { expect_exports_libmngs_play(GetParam()); }

// How one play of each file of another writer goes, as its writer makes
// it: the display calls of one pass and the play count. ImageMagick and
// GraphicsMagick write a TERM that repeats for ever unless told a count. A
// name is a writer's file, or a kind of file of every writer. Where the
// export is known to differ from libmng's play, it says why (the manual
// page's BUGS): the file is exported, but not held to the play.
struct WrittenPlay {
  const char *name;
  unsigned steps;
  std::uint32_t plays;
  const char *differs = nullptr;
};
constexpr const char *kUnshownLast =
    "its pass ends with layers of no delay, which libmng never shows, and the export shows them "
    "10 ms at its end";
constexpr WrittenPlay kWrittenPlays[] = {
    {"GraphicsMagick: page offsets", 1, 0, kUnshownLast},
    {"GraphicsMagick: dispose previous", 1, 0, kUnshownLast},
    {"advmng: palette", 0, 1},
    {"advmng: alpha", 0, 1},
    {"delay 5", 3, 0},
    {"delay 10, loop 0", 3, 0},
    {"delay 20, loop 2", 3, 2},
    {"still", 0, 1},
    {"alternating delays", 2, 0},
    {"palette", 3, 0},
    {"gray", 3, 0},
    {"alpha", 3, 0},
    {"page offsets", 3, 0},
    {"dispose background", 3, 0},
    {"dispose previous", 2, 0},
    {"10 frames a second", 0, 1},
    {"rgb", 0, 1},
    {"alpha removed", 0, 1},
    {"scroll search", 0, 1},
    {"extra compression", 0, 1},
};

// The files other writers make, which the view's suite plays, export as
// libmng plays them.
TEST_F(Export, SlowFilesOfOtherWritersExportAsLibmngPlaysThem) {
  process::ScratchDir dir;
  std::vector<writers::Stream> files;
  const auto add = [&](std::vector<writers::Stream> more) {
    std::move(more.begin(), more.end(), std::back_inserter(files));
  };
  if (writers::have("convert")) add(writers::magick(dir, "convert", "ImageMagick"));
  if (writers::have("gm")) add(writers::magick(dir, "gm convert", "GraphicsMagick"));
  if (writers::have("advmng")) add(writers::advancecomp(dir));
  if (files.empty()) GTEST_SKIP() << "no other MNG writer";
  for (const writers::Stream &f : files) {
    if (f.library_stops) continue;
    SCOPED_TRACE(f.name);
    const std::string kind = f.name.substr(f.name.find(": ") + 2);
    const auto *play =
        std::find_if(std::begin(kWrittenPlays), std::end(kWrittenPlays),
                     [&](const WrittenPlay &w) { return f.name == w.name || kind == w.name; });
    ASSERT_NE(play, std::end(kWrittenPlays)) << "how does it play?";
    if (play->differs) {
      process::ScratchDir out;
      const Exported r = export_run(out, f.bytes, {"@in.mng", "@out.png"});
      EXPECT_EQ(r.status, 0) << r.errors;
      const Reference want = libmng_play(f.bytes, play->steps);
      EXPECT_EQ(want.shown().size(), 1u) << "no longer " << play->differs;
      continue;
    }
    expect_exports_libmngs_play({f.name, f.bytes, play->steps, play->plays});
  }
}

// The chunks of a stream by type, counted here, in the order types first
// come, MEND included.
std::vector<std::pair<std::string, std::uint64_t>> chunk_counts(const Bytes &stream) {
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  for (std::size_t at = 8; at + 12 <= stream.size();) {
    const std::uint32_t length = std::uint32_t(stream[at]) << 24 | stream[at + 1] << 16 |
                                 stream[at + 2] << 8 | stream[at + 3];
    const std::string type(stream.begin() + long(at + 4), stream.begin() + long(at + 8));
    auto known =
        std::find_if(counts.begin(), counts.end(), [&](const auto &c) { return c.first == type; });
    if (known == counts.end())
      counts.push_back({type, 1});
    else
      known->second++;
    at += 12 + std::size_t(length);
  }
  return counts;
}

// A frame of one play as --info and --json are to say it: its delay and
// the rectangle it changes.
struct InfoFrame {
  std::uint64_t ms;
  judges::Control box;
};

std::vector<InfoFrame> info_frames(const Reference &r) {
  std::vector<InfoFrame> out;
  const std::vector<judges::Shown> shown = r.shown();
  for (std::size_t k = 0; k < shown.size(); ++k) {
    judges::Control box = {r.width, r.height, 0, 0, 0, 0, 0, 0};
    if (k) box = judges::difference(*shown[k - 1].canvas, *shown[k].canvas, r.width, r.height);
    out.push_back({std::uint64_t(shown[k].ms), box});
  }
  return out;
}

// The JSON --json writes, parsed; its root object, or null.
struct Json {
  JsonParser *parser = json_parser_new();
  JsonObject *root = nullptr;
  explicit Json(const std::string &text) {
    if (json_parser_load_from_data(parser, text.c_str(), gssize(text.size()), nullptr) &&
        JSON_NODE_HOLDS_OBJECT(json_parser_get_root(parser)))
      root = json_node_get_object(json_parser_get_root(parser));
  }
  ~Json() { g_object_unref(parser); }
  Json(const Json &) = delete;
  Json &operator=(const Json &) = delete;
};

std::int64_t member(JsonObject *o, const char *name) { return json_object_get_int_member(o, name); }

// --json and --info say of each stream its header, its chunks, that the
// check and the probe accept it, how often it plays and the frames of one
// play, as libmng plays it, with their delays and changed rectangles.
TEST_P(Exports, InfoSaysWhatTheStreamHoldsAndHowLibmngPlaysIt) {
  const Row &row = GetParam();
  const std::vector<InfoFrame> frames = info_frames(libmng_play(row.bytes, row.steps));
  process::ScratchDir dir;
  const Exported j = export_run(dir, row.bytes, {"--info", "--json", "@in.mng"});
  ASSERT_EQ(j.status, 0) << j.errors;
  EXPECT_EQ(j.files, std::vector<std::string>{});
  Json json(j.out);
  ASSERT_NE(json.root, nullptr) << j.out;
  EXPECT_EQ(member(json.root, "bytes"), std::int64_t(row.bytes.size()));
  const bool jng = row.bytes[1] == 'J';
  EXPECT_STREQ(json_object_get_string_member(json.root, "format"), jng ? "JNG" : "MNG");
  JsonObject *header = json_object_get_object_member(json.root, "header");
  ASSERT_NE(header, nullptr);
  const std::uint32_t width = std::uint32_t(member(header, "width"));
  const std::uint32_t height = std::uint32_t(member(header, "height"));
  JsonObject *chunks = json_object_get_object_member(json.root, "chunks");
  GList *types = json_object_get_members(chunks);
  std::vector<std::pair<std::string, std::uint64_t>> said;
  for (GList *t = types; t; t = t->next)
    said.push_back({static_cast<const char *>(t->data),
                    std::uint64_t(member(chunks, static_cast<const char *>(t->data)))});
  g_list_free(types);
  EXPECT_EQ(said, chunk_counts(row.bytes));
  EXPECT_TRUE(json_object_get_boolean_member(json_object_get_object_member(json.root, "check"),
                                             "accepted"));
  EXPECT_TRUE(json_object_get_boolean_member(json_object_get_object_member(json.root, "probe"),
                                             "accepted"));
  EXPECT_EQ(member(json.root, "plays"), std::int64_t(row.plays));
  JsonObject *play = json_object_get_object_member(json.root, "play");
  ASSERT_NE(play, nullptr);
  JsonArray *list = json_object_get_array_member(play, "frame_list");
  ASSERT_EQ(json_array_get_length(list), frames.size());
  std::uint64_t duration = 0;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    SCOPED_TRACE("frame " + std::to_string(k + 1));
    JsonObject *f = json_array_get_object_element(list, guint(k));
    EXPECT_EQ(member(f, "delay_ms"), std::int64_t(frames[k].ms));
    EXPECT_EQ(member(f, "x"), frames[k].box.x);
    EXPECT_EQ(member(f, "y"), frames[k].box.y);
    EXPECT_EQ(member(f, "width"), frames[k].box.width);
    EXPECT_EQ(member(f, "height"), frames[k].box.height);
    duration += frames[k].ms;
  }
  EXPECT_EQ(member(play, "frames"), std::int64_t(frames.size()));
  EXPECT_EQ(member(play, "duration_ms"), std::int64_t(duration));
  EXPECT_EQ(json_array_get_length(json_object_get_array_member(json.root, "notes")),
            row.note.empty() ? 0u : 1u);

  // The text says the same, a line a fact.
  const Exported t = export_run(dir, row.bytes, {"--info", "@in.mng"});
  ASSERT_EQ(t.status, 0) << t.errors;
  const std::vector<std::string> lines = lines_of(t.out);
  std::ostringstream head;
  head << "* " << dir.file("in.mng") << " " << row.bytes.size()
       << " bytes: " << (jng ? "JNG" : "MNG") << ", " << width << " x " << height;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind(head.str(), 0), 0u) << lines[0];
  std::vector<std::string> frame_lines;
  for (const std::string &l : lines)
    if (l.rfind("  + frame ", 0) == 0) frame_lines.push_back(l);
  ASSERT_EQ(frame_lines.size(), frames.size()) << t.out;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    std::ostringstream want;
    want << "  + frame " << k + 1 << ": " << frames[k].box.width << " x " << frames[k].box.height
         << " at " << frames[k].box.x << "," << frames[k].box.y << ", " << frames[k].ms << " ms";
    EXPECT_EQ(frame_lines[k], want.str());
  }
  std::ostringstream summary;
  summary << "  one play: " << frames.size() << " frames, " << duration << " ms, in ";
  EXPECT_NE(t.out.find(summary.str()), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("  stream check: accepts it\n"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("  probe: plays it: played "), std::string::npos) << t.out;
  const std::string plays = row.plays == 0   ? "  plays for ever"
                            : row.plays == 1 ? "  plays once\n"
                                             : "  plays " + std::to_string(row.plays) + " times";
  EXPECT_NE(t.out.find(plays), std::string::npos) << t.out;
}

// What a run that gave up left: status 1, nothing in its folder, and one
// line that names the program and the input.
std::string gave_up(const Exported &r, const std::string &in) {
  std::string problems;
  if (r.status != 1) problems += "exit status " + std::to_string(r.status.value_or(-2)) + "\n";
  if (!r.files.empty()) problems += "left " + std::to_string(r.files.size()) + " files\n";
  const std::vector<std::string> said = lines_of(r.errors);
  if (said.size() != 1 || said[0].rfind("flickview-export: " + in + ": ", 0) != 0)
    problems += "said: " + r.errors;
  return problems;
}

class Hostile : public Export, public ::testing::WithParamInterface<std::string> {};

// Whether a stream holds a chunk of TYPE.
bool holds(const Bytes &stream, const char *type) {
  for (const auto &[t, n] : chunk_counts(stream))
    if (t == type) return true;
  return false;
}

// Whatever the row, the exporter writes a whole APNG or gives up with one
// line, status 1 and nothing left, within the probe's budgets. A row that
// is no stream, that libmng cannot read, or on which it faults, is given
// up, unless it is heavy (played or refused for time, as the machine
// goes) or repeats: the exporter plays one pass of what repeats,
// where the view meets the fault in a later one.
TEST_P(Hostile, RowsCostNoOutputAndOneLine) {
  for (const hostile::Case &c : hostile::family(GetParam())) {
    SCOPED_TRACE(c.name);
    process::ScratchDir dir;
    const Exported r = export_run(dir, c.bytes, {"@in.mng", "@out.png"});
    ASSERT_TRUE(r.status.has_value()) << "still running";
    // The view takes no JNG file; the exporter does.
    const bool jng = c.bytes.size() > 1 && c.bytes[1] == 'J';
    const bool fails =
        c.library != hostile::Library::kHeavy &&
        (c.library == hostile::Library::kFaults ||
         (c.library == hostile::Library::kNotMng && !jng) ||
         c.outcome == hostile::Outcome::kTooShort || c.outcome == hostile::Outcome::kReadError);
    const bool repeats = holds(c.bytes, "TERM") || holds(c.bytes, "LOOP");
    if (r.status == 0 && (!fails || repeats)) {
      EXPECT_EQ(r.files, std::vector<std::string>{"out.png"});
      EXPECT_EQ(judges::walk(process::read_all(dir.file("out.png"))).error, "");
      continue;
    }
    EXPECT_EQ(gave_up(r, dir.file("in.mng")), "")
        << hostile::outcome_name(c.outcome) << " " << hostile::library_name(c.library);
  }
}

INSTANTIATE_TEST_SUITE_P(SlowFamilies, Hostile, ::testing::ValuesIn(hostile::family_names()),
                         [](const testing::TestParamInfo<std::string> &family) {
                           std::string name;
                           for (char c : family.param)
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// OUT may not be IN by any of its names; IN is left as it was, and no
// OUT is made. An input that cannot be read, or is no stream, costs the
// same.
TEST_F(Export, RefusesToWriteOverItsInputAndWhatItCannotRead) {
  process::ScratchDir dir;
  const Bytes stream = fixtures::timed(3, 40);
  mngw::write_file(dir.file("in.mng"), stream);
  ASSERT_EQ(link(dir.file("in.mng").c_str(), dir.file("hard.mng").c_str()), 0);
  ASSERT_EQ(symlink("in.mng", dir.file("soft.mng").c_str()), 0);
  for (const char *out : {"@in.mng", "@hard.mng", "@soft.mng"}) {
    SCOPED_TRACE(out);
    const Exported r = export_run(dir, stream, {"@in.mng", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_of(r.errors).size(), 1u) << r.errors;
    EXPECT_EQ(r.files, (std::vector<std::string>{"hard.mng", "soft.mng"}));
    EXPECT_EQ(process::read_all(dir.file("in.mng")), std::string(stream.begin(), stream.end()));
  }
  process::ScratchDir other;
  const Exported missing = export_run(other, stream, {"@none.mng", "@out.png"});
  EXPECT_EQ(gave_up(missing, other.file("none.mng")), "");
  const Exported png = export_run(other, mngw::png_file(tinted(4, 4, 1)), {"@in.mng", "@out.png"});
  EXPECT_EQ(gave_up(png, other.file("in.mng")), "");
  EXPECT_NE(png.errors.find("not an MNG or JNG stream"), std::string::npos) << png.errors;
}

TEST_F(Export, RefusesWrongCommandLinesWithItsUsage) {
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"@in.mng"},
      {"--json", "@in.mng", "@out.png"},
      {"--info", "@in.mng", "@out.png"},
      {"--frames"},
      {"--frames", "@f", "--info", "@in.mng"},
      {"--size", "@in.mng", "@out.png"},
      {"@in.mng", "@out.png", "@more"},
      {"", "@out.png"},
  };
  for (const auto &words : lines) {
    process::ScratchDir dir;
    const Exported r = export_run(dir, fixtures::still(), words);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.errors.rfind("usage: flickview-export [--frames DIR] IN.mng [OUT.png]\n", 0), 0u)
        << r.errors;
    EXPECT_EQ(r.files, std::vector<std::string>{});
  }
}

// A play of more display calls than the limit stops there, says so in
// one line and in --info, and is written as far as it got.
TEST_F(Export, SlowPlayPastTheLimitStopsThere) {
  Mng m(8, 8);
  m.add("FRAM", mngw::fram_delay(5)).image(tinted(8, 8, 1));
  m.add("LOOP", mngw::loop(0, 60000));
  m.add("FRAM", mngw::fram_delay(1)).image(tinted(8, 8, 2));
  m.add("FRAM", mngw::fram_delay(1)).image(tinted(8, 8, 3));
  m.add("ENDL", mngw::endl_(0));
  m.add("FRAM", mngw::fram_delay(5)).image(tinted(8, 8, 4));
  const Bytes stream = m.finish();
  process::ScratchDir dir;
  const Exported r = export_run(dir, stream, {"@in.mng", "@out.png"});
  ASSERT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(r.errors, "flickview-export: " + dir.file("in.mng") +
                          ": the play stops at the limit of 100000 display calls\n");
  const judges::Walk w = judges::walk(process::read_all(dir.file("out.png")));
  EXPECT_EQ(w.num_frames, 100000u);
  EXPECT_EQ(w.num_plays, 1u);
  const Exported info = export_run(dir, stream, {"--info", "--json", "@in.mng"});
  Json json(info.out);
  ASSERT_NE(json.root, nullptr) << info.out;
  JsonObject *play = json_object_get_object_member(json.root, "play");
  EXPECT_STREQ(json_object_get_string_member(play, "stopped_at"), "frames");
  EXPECT_EQ(member(play, "display_calls"), 100000);
}

std::string row_name(const testing::TestParamInfo<Row> &info) {
  std::string name;
  for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Streams, Exports, ::testing::ValuesIn(rows()), row_name);
INSTANTIATE_TEST_SUITE_P(Slow, Exports, ::testing::Values(Row{"5000 frames", long_play()}),
                         row_name);

}  // namespace
