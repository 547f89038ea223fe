// The exporter's APNG encoder against real decoders: Pillow, FFmpeg and
// apngdis each decode what it writes, and every frame they show must be the
// play's canvas at that point, for as long as the play shows it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "apng.h"
#include "judges.h"
#include "process.h"

namespace {

using judges::Canvas;
using judges::Shown;

// RGBA picture in row order, four bytes a pixel with no padding between rows; apng_survey_add and
// apng_writer_add take its bare data pointer, so its size must be that of the play.
struct Frame {
  Canvas rgba;
  std::uint32_t delay_ms;
};

struct Play {
  std::uint32_t width, height;
  std::vector<Frame> frames;
};

// Copied byte for byte into a canvas, so the order of the members and the size of four bytes are
// the stored pixel layout.
struct Rgba {
  unsigned char r, g, b, a;
};

// Calls COLOUR once for each pixel, row by row. Pixel (x, y) lands at byte (y * width + x) * 4, so
// in a canvas 24 wide (2, 1) starts at byte 104.
Canvas paint(std::uint32_t width, std::uint32_t height,
             const std::function<Rgba(std::uint32_t, std::uint32_t)> &colour) {
  Canvas c(std::size_t(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const Rgba p = colour(x, y);
      std::memcpy(&c[(std::size_t(y) * width + x) * 4], &p, 4);
    }
  return c;
}

// Checks no bounds: x and y must lie inside the canvas C was painted with, and WIDTH must be that
// canvas's own, or the pixel lands elsewhere.
void set_pixel(Canvas &c, std::uint32_t width, std::uint32_t x, std::uint32_t y, Rgba p) {
  std::memcpy(&c[(std::size_t(y) * width + x) * 4], &p, 4);
}

// Wraps instead of clamping: 300 gives 44. The painters rely on this for patterns that run past
// 255.
unsigned char byte(std::uint32_t v) { return static_cast<unsigned char>(v & 0xff); }

// The fixtures. Each makes the frames of a play; the table says what it is
// meant to reach.

// Alpha from 0 to 255 over many colours.
Play translucent_still() {
  // Red and green alone tell all 384 pixels apart, too many for a palette's 256 entries. Alpha is
  // 0 at (0, 0), 255 at (20, 5), and wraps beyond that, so neither a palette nor a colour key can
  // hold it.
  return {24,
          16,
          {{paint(24, 16,
                  [](std::uint32_t x, std::uint32_t y) {
                    return Rgba{byte(x * 10), byte(y * 15), byte(x * y), byte(x * 11 + y * 7)};
                  }),
            100}}};
}

// Opaque, every pixel its own colour, the whole picture shifting.
Play opaque_gradients() {
  // Each frame has 768 distinct colours, since red differs by column and green by row. With no
  // alpha that leaves plain truecolour, type 2.
  Play p{32, 24, {}};
  for (std::uint32_t i = 0; i < 4; ++i)
    p.frames.push_back(
        {paint(32, 24,
               [i](std::uint32_t x, std::uint32_t y) {
                 return Rgba{byte((x + i) * 8), byte(y * 10), byte((x + y) * 3), 255};
               }),
         40 + 10 * i});
  return p;
}

// A few colours; frames that repeat, one of them with other colours where
// it is transparent, and delays that add up past 32 bits.
Play repeated_frames() {
  // HIDDEN changes just the colour under alpha 0, which nobody sees, so pictures that differ in it
  // alone must count as the same.
  auto picture = [](unsigned shift, unsigned char hidden) {
    return paint(20, 10, [=](std::uint32_t x, std::uint32_t y) {
      if ((x + y) % 5 == 0) return Rgba{hidden, byte(hidden * 3), 7, 0};
      return Rgba{byte(((x + shift) / 4) * 60), byte(y * 20), 90, 255};
    });
  };
  const Canvas a = picture(0, 0), b = picture(3, 0), c = picture(7, 0);
  // The second frame looks like the first, and the three of b follow each other with delays of 1,
  // 2 and 3, 6 ms together. The last two add up to 8589934590 ms, more than a 32-bit sum can hold.
  return {20,
          10,
          {{a, 100},
           {picture(0, 200), 150},
           {b, 1},
           {b, 2},
           {b, 3},
           {a, 0},
           {c, 4294967295u},
           {c, 4294967295u}}};
}

// Every pixel its own colour or transparent; one pixel changes at each
// corner in turn, then all four at once.
Play corners() {
  // 15 opaque columns of 20 rows make 300 colours, too many for a palette, and alpha is 0 or 255,
  // so a colour key will do. Opaque black stands at (0, 0), so the key cannot be the black of the
  // transparent pixels.
  const Canvas base = paint(20, 20, [](std::uint32_t x, std::uint32_t y) {
    if (x > 6 && x < 12) return Rgba{0, 0, 0, 0};
    return Rgba{byte(x * 12), byte(y * 12), byte(x * y), 255};
  });
  Play p{20, 20, {{base, 10}}};
  const std::uint32_t at[4][2] = {{0, 0}, {19, 0}, {0, 19}, {19, 19}};
  Canvas all = base;
  for (const auto &corner : at) {
    // Each frame starts again from the base, so from the second corner on a step also restores the
    // corner before: two pixels far apart change. The canvas "all" gathers its four corners over
    // the loop instead.
    Canvas c = base;
    set_pixel(c, 20, corner[0], corner[1], Rgba{255, 255, 254, 255});
    set_pixel(all, 20, corner[0], corner[1], Rgba{1, 2, 3, 255});
    p.frames.push_back({c, 10});
  }
  p.frames.push_back({all, 10});
  return p;
}

// A sprite with soft edges moving over nothing.
Play soft_sprite() {
  Play p{24, 24, {}};
  for (std::uint32_t i = 0; i < 6; ++i)
    p.frames.push_back({paint(24, 24,
                              [i](std::uint32_t x, std::uint32_t y) {
                                const int dx = int(x) - int(6 + 2 * i), dy = int(y) - 12;
                                // Squared distance from a centre that moves two pixels a frame. In
                                // frame 0, (11, 12) gives 25 and alpha 160, (12, 12) gives 36 and
                                // alpha 64, and (13, 12) gives 49 and nothing. Three alphas over
                                // six shades stay well within a palette.
                                const int d = dx * dx + dy * dy;
                                if (d > 36) return Rgba{9, 9, 9, 0};
                                const unsigned char a = d > 25 ? 64 : d > 16 ? 160 : 255;
                                return Rgba{200, byte(i * 30), 40, a};
                              }),
                        30});
  return p;
}

// Grey levels, every one of them.
Play grey_levels() {
  Play p{32, 8, {}};
  for (std::uint32_t i = 0; i < 3; ++i)
    p.frames.push_back({paint(32, 8,
                              [i](std::uint32_t x, std::uint32_t y) {
                                // x * 8 + y runs through 0 to 255 exactly once over the 32 x 8
                                // pixels; i * 5 wraps round and only moves the levels about.
                                const unsigned char v = byte(x * 8 + y + i * 5);
                                return Rgba{v, v, v, 255};
                              }),
                        25});
  return p;
}

// Black and white squares, moving.
Play black_and_white() {
  Play p{17, 9, {}};
  for (std::uint32_t i = 0; i < 3; ++i)
    p.frames.push_back({paint(17, 9,
                              [i](std::uint32_t x, std::uint32_t y) {
                                // Squares of three pixels. The table still expects eight bits for
                                // these two levels, not one.
                                const unsigned char v = ((x + i) / 3 + y / 3) % 2 ? 255 : 0;
                                return Rgba{v, v, v, 255};
                              }),
                        50});
  return p;
}

// Fifteen grey levels, which four bits hold, with holes.
Play greys_with_holes() {
  Play p{30, 10, {}};
  for (std::uint32_t i = 0; i < 3; ++i)
    p.frames.push_back({paint(30, 10,
                              [i](std::uint32_t x, std::uint32_t y) {
                                // The hidden colour is not a grey, yet the table expects a keyed
                                // grey file: what lies under alpha 0 must not push the plan to
                                // truecolour.
                                if ((x + i) % 7 == 0) return Rgba{50, 0, 0, 0};
                                // Levels 0 to 14 times 17 end at 238, so 255 is free among the
                                // opaque greys.
                                const unsigned char v = byte(((x + y + i) % 15) * 17);
                                return Rgba{v, v, v, 255};
                              }),
                        20});
  return p;
}

// Grey in more than 256 shades of alpha and level.
Play translucent_grey() {
  Play p{32, 32, {}};
  for (std::uint32_t i = 0; i < 2; ++i)
    p.frames.push_back({paint(32, 32,
                              [i](std::uint32_t x, std::uint32_t y) {
                                // 32 levels against 32 alphas from 1 to 249 give 1024 pairs,
                                // beyond a palette, so grey with alpha, type 4, is the form left.
                                const unsigned char v = byte((x + i) * 8);
                                return Rgba{v, v, v, byte(y * 8 + 1)};
                              }),
                        60});
  return p;
}

// Two colours, neither grey.
Play two_colours() {
  Play p{13, 5, {}};
  for (std::uint32_t i = 0; i < 3; ++i)
    p.frames.push_back(
        {paint(13, 5,
               [i](std::uint32_t x, std::uint32_t y) {
                 return (x * y + i) % 3 ? Rgba{255, 0, 0, 255} : Rgba{0, 0, 255, 255};
               }),
         15});
  return p;
}

// 200 colours.
Play two_hundred_colours() {
  Play p{20, 20, {}};
  for (std::uint32_t i = 0; i < 3; ++i)
    p.frames.push_back({paint(20, 20,
                              [i](std::uint32_t x, std::uint32_t y) {
                                // n covers 0 to 199 twice in the 400 pixels, and blue is n itself,
                                // so no two values of n share a colour.
                                const std::uint32_t n = (y * 20 + x + i * 7) % 200;
                                return Rgba{byte(n * 37), byte(n * 11), byte(n), 255};
                              }),
                        33});
  return p;
}

// Every delay that is hard to hold, one frame each.
Play hard_delays() {
  // An APNG delay is a fraction of two 16-bit numbers. 65535 is the last that fits as plain
  // milliseconds; 65536 must be reduced, to 8192/125 s. 4294967295 ms is longer than the 65535 s a
  // single frame can hold.
  const std::uint32_t delays[] = {0, 1, 7, 1000, 65535, 65536, 100000, 4294967295u};
  Play p{12, 12, {}};
  std::uint32_t i = 0;
  for (std::uint32_t delay : delays) {
    p.frames.push_back(
        {paint(12, 12,
               [i](std::uint32_t x, std::uint32_t y) {
                 // The yellow pixel moves down the diagonal with the frame, so neighbouring frames
                 // differ and no delay is folded into another. The 12 x 12 canvas has room for the
                 // eight steps.
                 return x == i && y == i ? Rgba{255, 255, 0, 255} : Rgba{0, 80, byte(y * 20), 255};
               }),
         delay});
    i++;
  }
  return p;
}

// 5000 frames: a dot walking over a small picture.
Play long_play() {
  Play p{8, 8, {}};
  for (std::uint32_t i = 0; i < 5000; ++i)
    p.frames.push_back({paint(8, 8,
                              [i](std::uint32_t x, std::uint32_t y) {
                                // The dot takes a new shade after each lap of 64 frames, 79 in
                                // all. With the 64 background colours that makes 143, still within
                                // a palette.
                                if (y * 8 + x == i % 64) return Rgba{255, byte(i / 64), 0, 255};
                                return Rgba{byte(x * 30), byte(y * 30), 60, 255};
                              }),
                        i % 40});
  return p;
}

// Holes of alpha ALPHA, each frame in another place.
Play strip(std::uint32_t width, std::uint32_t height, unsigned char alpha) {
  Play p{width, height, {}};
  for (std::uint32_t i = 0; i < 3; ++i)
    p.frames.push_back({paint(width, height,
                              [i, alpha](std::uint32_t x, std::uint32_t y) {
                                // One side is 1, so n is the position along the strip, whichever
                                // way it runs. The holes cover 0 to 299, 4000 to 4299 and 8000 to
                                // 8299.
                                const std::uint32_t n = x + y;
                                if (n >= 4000 * i && n < 4000 * i + 300)
                                  return Rgba{byte(n), 0, 0, alpha};
                                // The low and high bytes of n make each position its own colour,
                                // which rules out a palette. Then alpha decides: 100 needs full
                                // RGBA, 0 can be keyed.
                                return Rgba{byte(n), byte(n >> 8), byte(n * 7), 255};
                              }),
                        80});
  return p;
}
Play wide() { return strip(10000, 1, 100); }
Play tall() { return strip(1, 10000, 0); }

struct Case {
  const char *name;
  // A function, not a Play, so the frames are painted when the test runs and not when the table is
  // set up.
  Play (*make)();
  // As in APNG's own field, 0 means the play repeats without end.
  std::uint32_t num_plays;
  // The stored form the survey is meant to choose.
  std::uint8_t colour_type, bit_depth;
  bool keyed;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const Case kCases[] = {
    {"translucent_still", translucent_still, 1, 6, 8, false},
    {"opaque_gradients", opaque_gradients, 0, 2, 8, false},
    {"repeated_frames", repeated_frames, 3, 3, 8, false},
    {"corners", corners, 1, 2, 8, true},
    {"soft_sprite", soft_sprite, 0, 3, 8, false},
    {"grey_levels", grey_levels, 1, 0, 8, false},
    {"black_and_white", black_and_white, 3, 0, 8, false},
    {"greys_with_holes", greys_with_holes, 1, 0, 8, true},
    {"translucent_grey", translucent_grey, 1, 4, 8, false},
    {"two_colours", two_colours, 0, 3, 8, false},
    {"two_hundred_colours", two_hundred_colours, 1, 3, 8, false},
    {"hard_delays", hard_delays, 1, 3, 8, false},
    {"wide", wide, 0, 6, 8, false},
    {"tall", tall, 3, 2, 8, true},
};
const Case kSlowCases[] = {
    {"long_play", long_play, 0, 3, 8, false},
};

// What the play shows: its frames with those that change nothing folded
// into the one before.
std::vector<Shown> shown_of(const Play &play) {
  std::vector<const Canvas *> frames;
  // Doubles hold the sum of two 32-bit delays exactly.
  std::vector<double> delays;
  for (const Frame &f : play.frames) frames.push_back(&f.rgba), delays.push_back(f.delay_ms);
  return judges::folded(frames, delays);
}

// The encoder's sink: DATA is the std::string to add to, and true tells the encoder to go on.
bool append(void *data, const unsigned char *bytes, std::size_t length) {
  static_cast<std::string *>(data)->append(reinterpret_cast<const char *>(bytes), length);
  return true;
}

class ApngPlays : public testing::TestWithParam<Case> {};

TEST_P(ApngPlays, DecodersShowEveryFrameForItsDelay) {
  const Case &row = GetParam();
  const Play play = row.make();
  const std::vector<Shown> shown = shown_of(play);

  ApngSurvey *survey = apng_survey_new(play.width, play.height);
  ASSERT_NE(survey, nullptr);
  // Two passes: the survey must see every frame before the plan exists, and the writer then gets
  // the same frames in the same order.
  for (const Frame &f : play.frames)
    ASSERT_TRUE(apng_survey_add(survey, f.rgba.data(), f.delay_ms));
  ApngPlan plan;
  ASSERT_TRUE(apng_survey_finish(survey, &plan));
  apng_survey_free(survey);
  EXPECT_EQ(plan.format.colour_type, row.colour_type);
  EXPECT_EQ(plan.format.bit_depth, row.bit_depth);
  EXPECT_EQ(plan.format.keyed, row.keyed);

  std::string file;
  ApngWriter *writer = apng_writer_new(&plan, row.num_plays, append, &file);
  ASSERT_NE(writer, nullptr);
  for (const Frame &f : play.frames)
    ASSERT_TRUE(apng_writer_add(writer, f.rgba.data(), f.delay_ms));
  ASSERT_TRUE(apng_writer_finish(writer));
  apng_writer_free(writer);

  const judges::Walk w = judges::walk(file);
  ASSERT_EQ(w.error, "");
  EXPECT_EQ(w.colour_type, row.colour_type);
  EXPECT_EQ(w.bit_depth, row.bit_depth);
  EXPECT_EQ(w.num_plays, row.num_plays);
  // Compared with the plan, not with the play's own count, which may differ where frames are
  // folded.
  EXPECT_EQ(w.num_frames, plan.frames);

  process::ScratchDir dir;
  const std::string path = dir.file("play.png");
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // decoder opens it.
  std::ofstream(path, std::ios::binary) << file;
  judges::judge_play(path, shown, play.width, play.height, row.num_plays);
}

// Every picture of the play as a still, in its own stored form.
TEST_P(ApngPlays, StillsDecodeToEachPicture) {
  const Play play = GetParam().make();
  const std::vector<Shown> shown = shown_of(play);
  process::ScratchDir dir;
  std::vector<std::string> files;
  for (std::size_t k = 0; k < shown.size(); ++k) {
    std::string file;
    ASSERT_TRUE(apng_write_png(shown[k].canvas->data(), play.width, play.height, append, &file));
    const judges::Walk w = judges::walk(file);
    ASSERT_EQ(w.error, "");
    ASSERT_EQ(w.num_frames, 0u) << "a still has no frames";
    files.push_back(dir.file("still" + std::to_string(k) + ".png"));
    std::ofstream(files.back(), std::ios::binary) << file;
  }
  // Still k must match shown picture k, so the owners are simply 0, 1, 2 and so on.
  std::vector<std::size_t> owners(shown.size());
  std::iota(owners.begin(), owners.end(), 0);
  EXPECT_TRUE(judges::frames_match("Pillow", shown, owners,
                                   judges::pillow_stills(files, play.frames[0].rgba.size()),
                                   play.width));
}

std::string case_name(const testing::TestParamInfo<Case> &row) { return row.param.name; }
INSTANTIATE_TEST_SUITE_P(Apng, ApngPlays, testing::ValuesIn(kCases), case_name);
INSTANTIATE_TEST_SUITE_P(Slow, ApngPlays, testing::ValuesIn(kSlowCases), case_name);

bool refuse(void *, const unsigned char *, std::size_t) { return false; }

// What the encoder must not write: sizes out of range, plans it cannot
// keep, frames other than the survey's, a sink that fails.
TEST(Apng, RefusesWhatItCannotWrite) {
  for (auto [width, height] : {std::pair{0u, 1u}, {1u, 0u}, {10001u, 1u}, {1u, 10001u}}) {
    EXPECT_EQ(apng_survey_new(width, height), nullptr) << width << "x" << height;
    std::string file;
    // One pixel is enough, because the size must be refused before any pixels are read.
    const unsigned char pixel[4] = {0, 0, 0, 255};
    EXPECT_FALSE(apng_write_png(pixel, width, height, append, &file)) << width << "x" << height;
  }

  ApngSurvey *survey = apng_survey_new(4, 4);
  ApngPlan plan;
  // The same survey goes on to take frames below, so a failed finish must leave it usable.
  EXPECT_FALSE(apng_survey_finish(survey, &plan)) << "a play without frames";
  const Canvas red = paint(4, 4, [](auto, auto) { return Rgba{255, 0, 0, 255}; });
  const Canvas blue = paint(4, 4, [](auto, auto) { return Rgba{0, 0, 255, 255}; });
  const Canvas green = paint(4, 4, [](auto, auto) { return Rgba{0, 255, 0, 255}; });
  ASSERT_TRUE(apng_survey_add(survey, red.data(), 10));
  ASSERT_TRUE(apng_survey_add(survey, blue.data(), 10));
  ASSERT_TRUE(apng_survey_finish(survey, &plan));
  apng_survey_free(survey);

  std::string file;
  EXPECT_EQ(apng_writer_new(&plan, 0x80000000u, append, &file), nullptr) << "num_plays";
  // The null result means the writer already sends bytes to its sink while it is being made.
  EXPECT_EQ(apng_writer_new(&plan, 0, refuse, nullptr), nullptr) << "a sink that fails";
  ApngPlan none = plan;
  none.frames = 0;
  EXPECT_EQ(apng_writer_new(&none, 0, append, &file), nullptr) << "no frames";

  // A frame more than planned; a colour the palette lacks; a frame fewer.
  const std::vector<std::vector<const Canvas *>> wrong = {
      {&red, &blue, &red}, {&red, &green}, {&red}};
  for (const auto &frames : wrong) {
    ApngWriter *writer = apng_writer_new(&plan, 0, append, &file);
    ASSERT_NE(writer, nullptr);
    bool ok = true;
    // The add comes before "&& ok" so that each frame is offered even after one was refused.
    for (const Canvas *c : frames) ok = apng_writer_add(writer, c->data(), 10) && ok;
    // Either step may refuse. With a frame too few the adds may all succeed, and then finish has
    // to fail.
    EXPECT_FALSE(ok && apng_writer_finish(writer)) << frames.size() << " frames";
    apng_writer_free(writer);
  }
}

}  // namespace
