/*
 * Judges one PNG or APNG file by reading its chunks directly and by running outside decoders as
 * child processes, then compares both with the pictures a play should have shown. The decoders
 * leave raw RGBA canvases, delays and digests, and the delays are used to give each decoded frame
 * to one expected picture. That frame-to-picture list, taken first from apngdis, is then the key
 * for comparing the pixels, the digests and the frame controls. Failures come back as gtest
 * results or fatal assertions, so a step that needs an earlier one's data must not run after it
 * failed.
 */
#include "judges.h"

#include <glib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numeric>
#include <sstream>

#include "process.h"

namespace judges {

// Only when both alphas are 0 is colour ignored: (10,20,30,0) equals (0,0,0,0), but (0,0,0,0) and
// (0,0,0,255) differ.
bool same_pixel(const unsigned char *a, const unsigned char *b) {
  return (a[3] == 0 && b[3] == 0) || std::memcmp(a, b, 4) == 0;
}

bool same_canvas(const Canvas &a, const Canvas &b) {
  // The sizes must agree before the loop, which indexes B by the length of A.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i += 4)
    if (!same_pixel(&a[i], &b[i])) return false;
  return true;
}

// Compares each frame with the last entry only, so A, B, A stays three pictures, while A for 40
// ms, A for 40 ms, B for 100 ms gives A for 80 and B for 100. Two neighbours in the result
// therefore differ somewhere, which difference() depends on. The result points into the caller's
// canvases, which must outlive it, and there must be a delay for each frame.
std::vector<Shown> folded(const std::vector<const Canvas *> &frames,
                          const std::vector<double> &delays_ms) {
  std::vector<Shown> shown;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!shown.empty() && same_canvas(*shown.back().canvas, *frames[i]))
      shown.back().ms += delays_ms[i];
    else
      shown.push_back({frames[i], delays_ms[i]});
  }
  return shown;
}

static std::uint32_t be32(const unsigned char *p) {
  // Each byte is widened before its shift: as a plain int, a first byte of 128 or more would be
  // shifted into the sign bit.
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
static std::uint16_t be16(const unsigned char *p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// Starts from a fresh Walk, so what was gathered before the failure is dropped and only the error
// is set.
static Walk failed(const std::string &why) {
  Walk w;
  w.error = why;
  return w;
}

// What one chunk says, for the walk.
static void take_chunk(const std::string &type, const unsigned char *data, std::uint32_t length,
                       Walk *w) {
  if (type == "IHDR")
    w->width = be32(data), w->height = be32(data + 4), w->bit_depth = data[8],
    w->colour_type = data[9];
  if (type == "acTL") w->animated = true, w->num_frames = be32(data), w->num_plays = be32(data + 4);
  // The data is binary and may hold zero bytes, so the length is given rather than left to a
  // terminator.
  if (type == "tRNS") w->trns.assign(reinterpret_cast<const char *>(data), length);
  if (type == "PLTE") w->plte.assign(reinterpret_cast<const char *>(data), length);
}

Walk walk(const std::string &file) {
  Walk w;
  const auto *bytes = reinterpret_cast<const unsigned char *>(file.data());
  if (file.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return failed("no signature");
  std::size_t at = 8;
  std::uint32_t sequence = 0;
  bool data_seen = false, ended = false;
  // 12 is the smallest chunk: length, type and CRC at 4 bytes each. Stopping at IEND leaves
  // anything after it unread, which the test of the end position then catches.
  while (at + 12 <= file.size() && !ended) {
    const std::uint32_t length = be32(bytes + at);
    const std::string type = file.substr(at + 4, 4);
    // Must come before the CRC, which reads the whole chunk.
    if (at + 12 + length > file.size()) return failed(type + " cut off");
    const unsigned char *data = bytes + at + 8;
    // A PNG CRC covers the type and the data but not the length field, hence the start at the type
    // and the 4 bytes more.
    if (crc32(0, bytes + at + 4, length + 4) != be32(data + length)) return failed(type + " CRC");
    take_chunk(type, data, length, &w);
    // fcTL and fdAT share one count from 0, and the && moves it on for these two types alone: fcTL
    // 0, IDAT, fcTL 1, fdAT 2.
    if ((type == "fcTL" || type == "fdAT") && be32(data) != sequence++)
      return failed(type + " out of sequence");
    if (type == "fcTL") {
      if (length != 26) return failed("fcTL length");
      w.controls.push_back({be32(data + 4), be32(data + 8), be32(data + 12), be32(data + 16),
                            be16(data + 20), be16(data + 22), data[24], data[25]});
    }
    // In an animation exactly one fcTL must come before the image data, which makes IDAT the first
    // frame. Several IDAT chunks in a row pass, since the count of controls stays at 1 between
    // them.
    if (type == "IDAT" && w.num_frames && w.controls.size() != 1)
      return failed("IDAT is not frame 1");
    data_seen = data_seen || type == "IDAT";
    ended = type == "IEND";
    at += 12 + length;
  }
  if (!ended || at != file.size() || !data_seen) return failed("no IEND at the end");
  // A still passes with 0 on both sides; an fcTL in a file without acTL fails here.
  if (w.num_frames != w.controls.size()) return failed("acTL counts other frames");
  return w;
}

// Cuts the file into whole canvases and leaves out a shorter rest: with 16 bytes a canvas, 40
// bytes give two frames. The canvas size must be above 0, as the loop advances by it.
static std::vector<Canvas> read_frames(const std::string &raw, std::size_t canvas_bytes) {
  const std::string all = process::read_all(raw);
  std::vector<Canvas> frames;
  for (std::size_t at = 0; at + canvas_bytes <= all.size(); at += canvas_bytes)
    frames.emplace_back(all.begin() + long(at), all.begin() + long(at + canvas_bytes));
  return frames;
}

// The limit for each child process, not for a whole judgement.
constexpr std::chrono::seconds kJudgeTime{120};

// Anything on the error stream fails the run, even with exit status 0, so a decoder's warning
// counts against the file. A status of -2 in the message means that wait() gave none.
static testing::AssertionResult ran(process::Program &p) {
  const std::optional<int> status = p.wait(kJudgeTime);
  if (status == 0 && p.err().empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "status " << status.value_or(-2) << ": " << p.err();
}

static const std::string kPython = PYTHON3_PATH;
static const std::string kJudge = APNG_JUDGE_PATH;

// The script writes the frames to a raw file beside the input and prints the play count, then for
// each frame a word, its delay, its disposal and its blending. The ASSERT macros return from this
// function alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE. The same holds for apngdis() and
// ffmpeg().
void pillow(const std::string &file, std::size_t canvas_bytes, Decoded *d) {
  const std::string raw = file + ".pillow";
  process::Program p({kPython, kJudge, "play", file, raw});
  ASSERT_TRUE(ran(p));
  std::istringstream lines(p.out());
  std::string word, loop;
  lines >> word >> loop;
  ASSERT_EQ(word, "loop");
  // With "None" the count stays unset, which keeps a missing count apart from a count of 0.
  if (loop != "None") d->loop = std::stol(loop);
  for (double ms; lines >> word >> ms;) {
    std::string dispose, blend;
    lines >> dispose >> blend;
    // A still has neither.
    if (dispose != "None") {
      // The delay is pushed after these checks, so the size of ms is still the index of this
      // frame.
      EXPECT_EQ(dispose, "0") << "frame " << d->ms.size();
    }
    if (blend != "None") {
      EXPECT_EQ(blend, "0") << "frame " << d->ms.size();
    }
    d->ms.push_back(ms);
  }
  d->frames = read_frames(raw, canvas_bytes);
}

// Two steps: apngdis unpacks the frames under the prefix "shown", then the script gathers them
// from the file's folder into one raw file and prints each delay as a fraction. The path needs a
// slash, or the folder would come out as the file's own name.
void apngdis(const std::string &file, std::size_t canvas_bytes, Decoded *d) {
  process::Program dis({APNGDIS_PATH, file, "shown"});
  ASSERT_EQ(dis.wait(kJudgeTime), 0) << dis.out() << dis.err();
  const std::string folder = file.substr(0, file.rfind('/'));
  const std::string raw = file + ".apngdis";
  process::Program p({kPython, kJudge, "dir", folder, "shown", raw});
  ASSERT_TRUE(ran(p));
  std::istringstream lines(p.out());
  for (std::string word, fraction; lines >> word >> fraction;) {
    // stoul stops at the slash, so "3/100" gives 3 here and 100 from the text after it: 30 ms.
    const unsigned long num = std::stoul(fraction),
                        den = std::stoul(fraction.substr(fraction.find('/') + 1));
    ASSERT_NE(den, 0u) << "frame " << d->ms.size();
    // Keeps the delays whole, so that judge_play can group them with no tolerance: 1/3 of a second
    // fails here, as 1000 leaves 1 over.
    ASSERT_EQ(num * 1000 % den, 0u) << fraction << " is no whole number of ms";
    const unsigned long ms = num * 1000 / den;
    d->ms.push_back(double(ms));
  }
  d->frames = read_frames(raw, canvas_bytes);
}

// FFmpeg's APNG demuxer, told to keep every delay as the file has it: no
// rate limit, and no default for delays of 0; a still PNG has another
// demuxer, without them.
static const std::vector<std::string> kExactDelays = {"-max_fps", "0", "-default_fps", "0"};

// The start of a command for ffmpeg or ffprobe. Options before -i apply to the input, so the
// demuxer's delay options have to go in ahead of the file name; the callers add their output
// options after it.
static std::vector<std::string> ffmpeg_command(const std::string &program,
                                               const std::string &file) {
  std::vector<std::string> words = {program, "-v", "error"};
  if (program == FFMPEG_PATH) words.push_back("-nostdin");
  if (walk(process::read_all(file)).animated)
    words.insert(words.end(), kExactDelays.begin(), kExactDelays.end());
  words.insert(words.end(), {"-i", file});
  return words;
}

// Three runs over the same file: raw frames, digests, durations. The first two share their output
// options, so a digest stands for the same RGBA bytes as the raw frame of the same index.
void ffmpeg(const std::string &file, std::size_t canvas_bytes, Decoded *d) {
  const std::string raw = file + ".ffmpeg", sums = file + ".framemd5";
  // Numbered frames: FFmpeg would make two frames' times the same where
  // their delays are short.
  const std::vector<std::string> output = {"-vf",      "setpts=N/TB", "-fps_mode", "passthrough",
                                           "-pix_fmt", "rgba",        "-y"};
  std::vector<std::string> decode = ffmpeg_command(FFMPEG_PATH, file);
  decode.insert(decode.end(), output.begin(), output.end());
  decode.insert(decode.end(), {"-f", "rawvideo", raw});
  process::Program p(decode);
  ASSERT_TRUE(ran(p));
  d->frames = read_frames(raw, canvas_bytes);

  std::vector<std::string> digest = ffmpeg_command(FFMPEG_PATH, file);
  digest.insert(digest.end(), output.begin(), output.end());
  digest.insert(digest.end(), {"-f", "framemd5", sums});
  process::Program m(digest);
  ASSERT_TRUE(ran(m));
  std::istringstream md5_lines(process::read_all(sums));
  // Header lines of framemd5 begin with '#'; in the others the digest is the last field, after the
  // last space.
  for (std::string line; std::getline(md5_lines, line);)
    if (!line.empty() && line[0] != '#') d->md5.push_back(line.substr(line.rfind(' ') + 1));

  std::vector<std::string> probe = ffmpeg_command(FFPROBE_PATH, file);
  probe.insert(probe.end(), {"-select_streams", "v", "-show_entries", "frame=pkt_duration_time",
                             "-of", "csv=p=0"});
  process::Program q(probe);
  ASSERT_TRUE(ran(q));
  std::istringstream seconds(q.out());
  // Seconds become ms. Reading ends at the first word that is not a number, so ms may hold fewer
  // entries than frames.
  for (double s; seconds >> s;) d->ms.push_back(s * 1000);
}

std::vector<Canvas> pillow_stills(const std::vector<std::string> &files, std::size_t canvas_bytes) {
  // The folder goes when the function returns, after the frames have been read into memory.
  process::ScratchDir dir;
  std::vector<std::string> args{kPython, kJudge, "stills", dir.file("stills.raw")};
  args.insert(args.end(), files.begin(), files.end());
  process::Program p(args);
  // EXPECT, since ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(ran(p));
  return read_frames(dir.file("stills.raw"), canvas_bytes);
}

// Takes frames in order for each picture until their delays reach its own. Pictures of 100 and 50
// ms with frames of 60, 40 and 50 ms give the owners 0, 0, 1. OWNERS is appended to, so it should
// come in empty; the tolerance is a fraction of the picture's delay.
testing::AssertionResult group(const std::vector<Shown> &shown, const std::vector<double> &ms,
                               double tolerance, std::vector<std::size_t> *owners) {
  std::size_t j = 0;
  for (std::size_t k = 0; k < shown.size(); ++k) {
    double sum = 0;
    // The body runs before the test, so a picture of 0 ms still takes one frame.
    do {
      if (j == ms.size()) return testing::AssertionFailure() << "frames end in picture " << k;
      owners->push_back(k);
      sum += ms[j++];
    } while (sum < shown[k].ms - tolerance * shown[k].ms);
    // Catches frames that overshoot: 60 and 60 ms against a picture of 100 give 120.
    if (std::fabs(sum - shown[k].ms) > tolerance * shown[k].ms)
      return testing::AssertionFailure()
             << "picture " << k << " shown for " << sum << " ms, not " << shown[k].ms;
  }
  if (j != ms.size()) return testing::AssertionFailure() << ms.size() - j << " frames too many";
  return testing::AssertionSuccess();
}

// Both canvases of a pair must have the same size, as the loop indexes the frame by the length of
// the picture. WIDTH only turns the byte offset into a position for the message: at width 10,
// offset 92 is pixel 23, so (3, 2).
testing::AssertionResult frames_match(const char *judge, const std::vector<Shown> &shown,
                                      const std::vector<std::size_t> &owners,
                                      const std::vector<Canvas> &frames, std::uint32_t width) {
  if (frames.size() != owners.size())
    return testing::AssertionFailure()
           << judge << " decoded " << frames.size() << " frames, not " << owners.size();
  for (std::size_t j = 0; j < frames.size(); ++j) {
    const Canvas &want = *shown[owners[j]].canvas;
    for (std::size_t i = 0; i < want.size(); i += 4)
      if (!same_pixel(&want[i], &frames[j][i]))
        return testing::AssertionFailure()
               << judge << " frame " << j << " at (" << i / 4 % width << ", " << i / 4 / width
               << ") is " << int(frames[j][i]) << "," << int(frames[j][i + 1]) << ","
               << int(frames[j][i + 2]) << "," << int(frames[j][i + 3]) << ", not " << int(want[i])
               << "," << int(want[i + 1]) << "," << int(want[i + 2]) << "," << int(want[i + 3]);
  }
  return testing::AssertionSuccess();
}

// The RGBA the file stores its transparent pixels as: the key of tRNS, or
// the palette's transparent entry, or 0.
static void transparent_colour(const Walk &w, unsigned char rgba[4]) {
  std::memset(rgba, 0, 4);
  const auto *t = reinterpret_cast<const unsigned char *>(w.trns.data());
  // tRNS holds 16-bit big-endian samples, of which the low bytes are taken: 0,16,0,32,0,48 gives
  // 16, 32, 48. Alpha stays 0.
  if (w.colour_type == 0 && w.trns.size() == 2) rgba[0] = rgba[1] = rgba[2] = t[1];
  if (w.colour_type == 2 && w.trns.size() == 6) rgba[0] = t[1], rgba[1] = t[3], rgba[2] = t[5];
  if (w.colour_type != 3) return;
  // tRNS may be shorter than the palette, and its entry i belongs to the three palette bytes at 3
  // * i. The first entry with alpha 0 wins.
  for (std::size_t i = 0; i < w.trns.size() && 3 * i + 2 < w.plte.size(); ++i)
    if (t[i] == 0) {
      std::memcpy(rgba, w.plte.data() + 3 * i, 3);
      return;
    }
}

// A digest covers every byte, so it cannot overlook the colour under transparent pixels as
// same_pixel does. The expected picture is therefore repainted with the file's transparent colour
// before it is hashed.
testing::AssertionResult digests_match(const Walk &w, const std::vector<Shown> &shown,
                                       const std::vector<std::size_t> &owners,
                                       const std::vector<std::string> &md5) {
  if (md5.size() != owners.size())
    return testing::AssertionFailure()
           << "FFmpeg gave " << md5.size() << " digests, not " << owners.size();
  unsigned char clear[4];
  transparent_colour(w, clear);
  for (std::size_t j = 0; j < md5.size(); ++j) {
    // A copy, because the canvas is shared with the other comparisons.
    Canvas stored = *shown[owners[j]].canvas;
    for (std::size_t i = 0; i < stored.size(); i += 4)
      if (stored[i + 3] == 0) std::memcpy(&stored[i], clear, 4);
    gchar *want = g_compute_checksum_for_data(G_CHECKSUM_MD5, stored.data(), stored.size());
    const bool same = md5[j] == want;
    // Copied before the GLib string is freed, since the message below still needs it.
    const std::string wanted = want;
    g_free(want);
    if (!same)
      return testing::AssertionFailure()
             << "frame " << j << " digest " << md5[j] << ", not " << wanted;
  }
  return testing::AssertionSuccess();
}

// The canvases must differ in at least one pixel: otherwise the edges keep their starting values
// and the unsigned width and height wrap round. Differences at (2, 1) and (5, 3) give 4 x 3 at (2,
// 1).
Control difference(const Canvas &a, const Canvas &b, std::uint32_t width, std::uint32_t height) {
  // The edges start inside out, so the first differing pixel sets all four.
  std::uint32_t left = width, top = height, right = 0, bottom = 0;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t i = (std::size_t(y) * width + x) * 4;
      if (same_pixel(&a[i], &b[i])) continue;
      left = std::min(left, x), right = std::max(right, x);
      top = std::min(top, y), bottom = std::max(bottom, y);
    }
  return {right - left + 1, bottom - top + 1, left, top, 0, 0, 0, 0};
}

// Needs an owner for each control. Owners start at 0 and never go down, so where one changes it is
// at least 1 and the picture before it exists.
testing::AssertionResult controls_match(const Walk &w, const std::vector<Shown> &shown,
                                        const std::vector<std::size_t> &owners) {
  for (std::size_t j = 0; j < w.controls.size(); ++j) {
    const Control &c = w.controls[j];
    Control want{1, 1, 0, 0, 0, 0, 0, 0};
    // The first frame must cover the whole canvas, whatever it shows.
    if (j == 0)
      want = {w.width, w.height, 0, 0, 0, 0, 0, 0};
    else if (owners[j] != owners[j - 1])
      want = difference(*shown[owners[j] - 1].canvas, *shown[owners[j]].canvas, w.width, w.height);
    if (c.width != want.width || c.height != want.height || c.x != want.x || c.y != want.y)
      return testing::AssertionFailure()
             << "frame " << j << " is " << c.width << "x" << c.height << "+" << c.x << "+" << c.y
             << ", not " << want.width << "x" << want.height << "+" << want.x << "+" << want.y;
    // gcd(0, den) is den, so a delay of 0 has to be stored as 0/1; 10/100 fails where 1/10 passes.
    // A zero denominator needs its own test, because gcd(1, 0) is 1.
    if (c.dispose != 0 || c.blend != 0 || c.den == 0 || std::gcd(c.num, c.den) != 1)
      return testing::AssertionFailure()
             << "frame " << j << ": dispose " << int(c.dispose) << " blend " << int(c.blend)
             << " delay " << c.num << "/" << c.den;
  }
  return testing::AssertionSuccess();
}

// A still: one picture, no frames; Pillow and FFmpeg read it as it is.
static void judge_still(const std::string &path, const Walk &w, const std::vector<Shown> &shown,
                        std::uint32_t width) {
  // Fatal, because the canvas of the first picture is used right after.
  ASSERT_EQ(shown.size(), 1u) << "a still holds one picture";
  EXPECT_EQ(w.num_frames, 0u);
  const std::size_t canvas_bytes = shown[0].canvas->size();
  const std::vector<std::size_t> owners = {0};
  EXPECT_TRUE(frames_match("Pillow", shown, owners, pillow_stills({path}, canvas_bytes), width));
  Decoded by_ffmpeg;
  ASSERT_NO_FATAL_FAILURE(ffmpeg(path, canvas_bytes, &by_ffmpeg));
  EXPECT_TRUE(frames_match("FFmpeg", shown, owners, by_ffmpeg.frames, width));
  EXPECT_TRUE(digests_match(w, shown, owners, by_ffmpeg.md5));
}

void judge_play(const std::string &path, const std::vector<Shown> &shown, std::uint32_t width,
                std::uint32_t height, std::uint32_t num_plays) {
  const Walk w = walk(process::read_all(path));
  // Fatal, because a failed walk carries nothing but its error.
  ASSERT_EQ(w.error, "");
  EXPECT_EQ(w.width, width);
  EXPECT_EQ(w.height, height);
  if (!w.animated) return judge_still(path, w, shown, width);
  EXPECT_EQ(w.num_plays, num_plays);
  const std::size_t canvas_bytes = std::size_t(width) * height * 4;

  Decoded by_apngdis, by_pillow, by_ffmpeg;
  // apngdis goes first: its delays are whole ms, so the grouping is exact, and the owners it
  // yields serve all later comparisons.
  ASSERT_NO_FATAL_FAILURE(apngdis(path, canvas_bytes, &by_apngdis));
  std::vector<std::size_t> owners;
  ASSERT_TRUE(group(shown, by_apngdis.ms, 0, &owners));
  EXPECT_TRUE(frames_match("apngdis", shown, owners, by_apngdis.frames, width));
  EXPECT_TRUE(controls_match(w, shown, owners));

  ASSERT_NO_FATAL_FAILURE(pillow(path, canvas_bytes, &by_pillow));
  std::vector<std::size_t> pillow_owners;
  // Pillow's delays are grouped on their own and must lead to the same owners, with room for
  // rounding in floating point.
  EXPECT_TRUE(group(shown, by_pillow.ms, 1e-9, &pillow_owners));
  EXPECT_EQ(pillow_owners, owners);
  EXPECT_TRUE(frames_match("Pillow", shown, owners, by_pillow.frames, width));
  // Compared as an optional, so a count Pillow did not report fails even when 0 is expected.
  EXPECT_EQ(by_pillow.loop, std::optional<long>(num_plays));

  ASSERT_NO_FATAL_FAILURE(ffmpeg(path, canvas_bytes, &by_ffmpeg));
  // ffprobe shows a delay of 0 as 1 ms, and says nothing of some beyond a
  // day: its delays are held against the play's where they are all
  // ordinary, from 10 ms to a day.
  const bool ordinary = std::all_of(shown.begin(), shown.end(),
                                    [](const Shown &s) { return s.ms >= 10 && s.ms <= 86400e3; });
  if (ordinary) {
    std::vector<std::size_t> ffmpeg_owners;
    EXPECT_TRUE(group(shown, by_ffmpeg.ms, 1e-6, &ffmpeg_owners));
    EXPECT_EQ(ffmpeg_owners, owners);
  }
  // Uses the owners from apngdis, so the pixels and digests are judged even where the delays from
  // ffprobe were passed over.
  EXPECT_TRUE(frames_match("FFmpeg", shown, owners, by_ffmpeg.frames, width));
  EXPECT_TRUE(digests_match(w, shown, owners, by_ffmpeg.md5));
}

}  // namespace judges
