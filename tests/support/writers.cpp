/*
 * Makes MNG streams with other programs, so that the tests can play files this project's own
 * writer did not produce. The frames are drawn from known patterns and saved as PNG files in a
 * scratch folder, the programs are run on them through the shell, and the results are read back
 * into memory. A stream carries the digests of the source frames where the command should keep
 * them unchanged, and an empty list elsewhere. A command that fails is recorded as a test failure,
 * but the run goes on.
 */
#include "writers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "probe_runner.h"

namespace writers {

using mngw::Bytes;
using mngw::Image;
using process::ScratchDir;

bool have(const char *program) {
  // `command -v` is built into the shell, so the check needs no other tool. The name goes in
  // unquoted and must be a plain word.
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

static Bytes read_file(const std::string &path) {
  // A file that cannot be opened gives no bytes rather than an error, so a failed writer still
  // yields a stream, an empty one.
  std::ifstream in(path, std::ios::binary);
  return Bytes{std::istreambuf_iterator<char>(in), {}};
}

namespace {

// The frames the test draws for other writers: patterns that differ in
// every pixel and from frame to frame, one with transparent pixels, and a
// small one to place at an offset.
struct Frames {
  // Paths of the PNG files, not pixels; both lists hold three.
  std::vector<std::string> rgb, alpha;
  std::string small;
};

}  // namespace

static Frames draw_frames(const ScratchDir &dir) {
  Frames f;
  // The pattern numbers are 0 to 2 here, 10 to 12 for the frames with alpha and 7 for the small
  // one, so no two files are drawn from the same number.
  for (unsigned i = 0; i < 3; ++i) {
    f.rgb.push_back(dir.file("frame" + std::to_string(i) + ".png"));
    mngw::write_file(f.rgb.back(), mngw::png_file(mngw::pattern(40, 30, i)));
    Image a = mngw::pattern(40, 30, 10 + i);
    // Every third pixel in reading order is transparent. As 40 is not a multiple of 3, the columns
    // shift from row to row: row 0 starts at column 0, row 1 at column 2, row 2 at column 1.
    for (std::size_t p = 0; p < a.pixels.size(); ++p) a.pixels[p].a = p % 3 ? 255 : 0;
    f.alpha.push_back(dir.file("alpha" + std::to_string(i) + ".png"));
    mngw::write_file(f.alpha.back(), mngw::png_file(a));
  }
  f.small = dir.file("small.png");
  mngw::write_file(f.small, mngw::png_file(mngw::pattern(12, 8, 7)));
  return f;
}

static std::string join(const std::vector<std::string> &words) {
  std::string out;
  // Each word gets a space before it, so the result can be appended straight to a command. Nothing
  // is quoted, so the paths must hold no spaces.
  for (const std::string &w : words) out += " " + w;
  return out;
}

// The digests of the source frames the writers get.
static std::vector<std::uint32_t> source_frames() {
  std::vector<std::uint32_t> out;
  // The size and numbers must stay those of the rgb frames in draw_frames, or the digests describe
  // frames no writer was given.
  for (unsigned i = 0; i < 3; ++i) out.push_back(runner::digest(mngw::pattern(40, 30, i)));
  return out;
}

// Runs each `command OUTPUT` of a writer; the files it made, of which the
// first `plain` keep the source frames as they are.
static std::vector<Stream> write_with(
    const ScratchDir &dir, const std::string &writer,
    const std::vector<std::pair<std::string, std::string>> &commands, std::size_t plain) {
  std::vector<Stream> out;
  for (const auto &[name, command] : commands) {
    // Numbered by the streams made so far: made0.mng, made1.mng and so on.
    const std::string file = dir.file("made" + std::to_string(out.size()) + ".mng");
    const std::string line = command + " " + file + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    // The size is read before this stream is added, so with `plain` 3 the entries 0, 1 and 2 get
    // the digests.
    out.push_back({writer + ": " + name, read_file(file), false,
                   out.size() < plain ? source_frames() : std::vector<std::uint32_t>{}});
  }
  return out;
}

std::vector<Stream> magick(const ScratchDir &dir, const std::string &convert,
                           const std::string &writer) {
  const Frames f = draw_frames(dir);
  const std::string anim = join(f.rgb), alpha = join(f.alpha);
  // The order matters: the 3 at the end says that the first three commands keep all three frames
  // as drawn, so one that changes colours, count or placement belongs after them. Delays are in
  // hundredths of a second. In "page offsets" the 12x8 frame at +20+15 covers columns 20 to 31 and
  // rows 15 to 22 of the 40x30 page.
  return write_with(
      dir, writer,
      {{"delay 5", convert + " -delay 5" + anim},
       {"delay 10, loop 0", convert + " -delay 10 -loop 0" + anim},
       {"delay 20, loop 2", convert + " -delay 20 -loop 2" + anim},
       {"still", convert + " " + f.rgb[0]},
       {"alternating delays", convert + " -delay 5 " + f.rgb[0] + " -delay 15 " + f.rgb[1]},
       {"palette", convert + " -delay 10" + anim + " -colors 16 -type Palette"},
       {"gray", convert + " -delay 10" + anim + " -colorspace Gray"},
       {"alpha", convert + " -delay 10 -loop 0" + alpha},
       {"page offsets", convert + " -delay 10 -page 40x30+0+0 " + f.rgb[0] + " -page 40x30+20+15 " +
                            f.small + " -page 40x30+3+4 " + f.small},
       {"dispose background", convert + " -delay 10 -dispose Background" + alpha},
       {"dispose previous", convert + " -delay 10 -dispose Previous -page 40x30+0+0 " + f.rgb[0] +
                                " -page 40x30+5+5 " + f.small}},
      3);
}

std::vector<Stream> advancecomp(const ScratchDir &dir) {
  const Frames f = draw_frames(dir);
  const std::string anim = join(f.rgb), alpha = join(f.alpha);
  std::vector<std::pair<std::string, std::string>> commands;
  // Its MNG-LC and MNG-VLC files hold palette images with no palette for
  // them, and its uncompressed delta images libmng refuses to apply.
  const struct {
    const char *name, *options, *frames;
    // Set for the kinds the library does not play to the end; it is passed on in the stream, which
    // then carries no digests.
    bool library_stops;
  } kinds[] = {
      {"10 frames a second", "", "rgb", false},
      {"palette", "-r", "rgb", false},
      {"rgb", "-e", "rgb", false},
      {"alpha", "", "alpha", false},
      {"alpha removed", "-n", "alpha", false},
      {"low complexity", "-c", "rgb", true},
      {"very low complexity", "-C", "rgb", true},
      {"scroll search", "-s 4x4", "rgb", false},
      {"stored", "-0", "rgb", true},
      {"extra compression", "-3", "rgb", false},
  };
  // A std::string, so that the comparison below is of the text and not of two pointers.
  const std::string rgb = "rgb";
  for (const auto &k : kinds)
    commands.push_back({k.name, std::string("advmng -q -f ") + k.options + " -a 10"});
  std::vector<Stream> out;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::string file = dir.file("adv" + std::to_string(i) + ".mng");
    // advmng takes its output before the frames, where write_with would put it last.
    const std::string line = commands[i].second + " " + file +
                             (std::string(kinds[i].frames) == "rgb" ? anim : alpha) +
                             " >/dev/null 2>&1";
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    const bool plain = kinds[i].frames == rgb && !kinds[i].library_stops;
    out.push_back({"advmng: " + commands[i].first, read_file(file), kinds[i].library_stops,
                   plain ? source_frames() : std::vector<std::uint32_t>{}});
  }
  return out;
}

std::vector<Stream> gimp(const ScratchDir &dir) {
  const Frames f = draw_frames(dir);
  struct Export {
    const char *name;
    bool small_layer;     // the last layer is small and placed at an offset
    const char *options;  // interlace compression quality smoothing loop delay chunks dispose bkgd
                          // gama phys time
  };
  const Export exports[] = {
      {"layers, looping", false, "0 9 0.75 0.0 1 100 0 1 0 0 0 0"},
      {"layers, once", false, "0 9 0.75 0.0 0 60 0 1 0 0 0 0"},
      {"combined layers", false, "0 9 0.75 0.0 1 50 0 0 0 0 0 0"},
      {"interlaced, with bKGD gAMA pHYs tIME", false, "1 6 0.75 0.0 1 80 0 1 1 1 1 1"},
      {"JNG layers", false, "0 9 0.80 0.0 1 100 1 1 0 0 0 0"},
      {"small layer at an offset", true, "0 9 0.75 0.0 1 100 0 1 0 0 0 0"},
      {"small layer at an offset, combined", true, "0 9 0.75 0.0 1 100 0 0 0 0 0 0"},
  };
  // All the exports go into one script, so GIMP is started once. Each is a let* form that loads
  // the first frame, adds two layers, and saves the image under its own number.
  std::string script;
  for (std::size_t i = 0; i < std::size(exports); ++i) {
    const Export &e = exports[i];
    const std::string out = dir.file("gimp" + std::to_string(i) + ".mng");
    script += "(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE \"" + f.rgb[0] + "\" \"" +
              f.rgb[0] + "\")))\n       (layer (car (gimp-image-get-active-layer image))))\n";
    // The middle layer has transparent pixels in either case, so the result is not simply the
    // source frames and no digests are given.
    const std::vector<std::string> more = e.small_layer
                                              ? std::vector<std::string>{f.alpha[1], f.small}
                                              : std::vector<std::string>{f.alpha[1], f.rgb[2]};
    for (std::size_t l = 0; l < more.size(); ++l) {
      // Procedures return lists, hence the car. Position -1 inserts above the active layer, so the
      // layers stack in the order of `more`.
      script += "  (set! layer (car (gimp-file-load-layer RUN-NONINTERACTIVE image \"" + more[l] +
                "\")))\n  (gimp-image-insert-layer image layer 0 -1)\n";
      // Only the last layer is moved, after it is in the image: at (17, 9) its 12x8 pixels cover
      // columns 17 to 28 and rows 9 to 16.
      if (e.small_layer && l + 1 == more.size())
        script += "  (gimp-layer-set-offsets layer 17 9)\n";
    }
    // The options follow in the order the procedure takes them: in the first export, the 1 and 100
    // after "0.0" are the loop and the delay.
    script += "  (file-mng-save RUN-NONINTERACTIVE image layer \"" + out + "\" \"" + out + "\" " +
              e.options + "))\n";
  }
  script += "(gimp-quit 0)\n";
  const std::string script_file = dir.file("export.scm");
  std::ofstream(script_file) << script;
  // HOME is the scratch folder, so the user's own GIMP settings are neither read nor changed. "-b
  // -" takes the script from standard input.
  const std::string line =
      "HOME=" + dir.file("") + " gimp-console -i -d -f -b - < " + script_file + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(line.c_str()), 0) << line;
  std::vector<Stream> out;
  // Read back by the same index that named the files, so an export that made none gives an empty
  // stream under its own name.
  for (std::size_t i = 0; i < std::size(exports); ++i)
    out.push_back({std::string("GIMP: ") + exports[i].name,
                   read_file(dir.file("gimp" + std::to_string(i) + ".mng"))});
  return out;
}

}  // namespace writers
