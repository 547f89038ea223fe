// Real decoders as the judges of an APNG file, each run as a child: Pillow
// (frames as it composes them, their delays, disposal, blending and the
// play count), FFmpeg (ffprobe's frames and their durations, and each
// decoded frame's MD5 from -f framemd5) and apngdis (each frame as a PNG
// and its delay); and the file's own chunks, walked here. What they show
// is held against the pictures a play is meant to show, each for its
// delay.
#ifndef JUDGES_H
#define JUDGES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace judges {

// RGBA, 4 bytes a pixel, rows top to bottom.
using Canvas = std::vector<unsigned char>;

// Transparent pixels show the same whatever their colour.
bool same_pixel(const unsigned char *a, const unsigned char *b);
bool same_canvas(const Canvas &a, const Canvas &b);

// A picture a play shows, and for how long.
struct Shown {
  const Canvas *canvas;
  double ms;
};

// The pictures of frames shown in turn, each for its delay, those that
// change nothing folded into the one before.
std::vector<Shown> folded(const std::vector<const Canvas *> &frames,
                          const std::vector<double> &delays_ms);

// A frame control of the file.
struct Control {
  std::uint32_t width, height, x, y;
  std::uint16_t num, den;
  unsigned char dispose, blend;
};

// The file's chunks as written: their CRCs, the sequence numbers and the
// frame controls, what IHDR, acTL and tRNS say.
struct Walk {
  std::string error;
  unsigned char bit_depth = 0, colour_type = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t num_frames = 0, num_plays = 0;
  bool animated = false;
  std::vector<Control> controls;
  std::string trns;  // the tRNS chunk's data
  std::string plte;  // the PLTE chunk's data
};
Walk walk(const std::string &file);

// What a decoder made of a file: its frames, what it says of their delays
// (in ms) and of the play count.
struct Decoded {
  std::vector<Canvas> frames;
  std::vector<double> ms;
  std::optional<long> loop;
  std::vector<std::string> md5;  // FFmpeg's, of each frame's RGBA
};

void pillow(const std::string &file, std::size_t canvas_bytes, Decoded *d);
void apngdis(const std::string &file, std::size_t canvas_bytes, Decoded *d);
// FFmpeg decodes the frames as raw RGBA, ffprobe gives their durations,
// framemd5 their digests; its demuxer is told to keep every delay.
void ffmpeg(const std::string &file, std::size_t canvas_bytes, Decoded *d);

// Pillow's reading of a still PNG, or of each of several, as RGBA.
std::vector<Canvas> pillow_stills(const std::vector<std::string> &files, std::size_t canvas_bytes);

// Which shown picture each decoded frame belongs to, from the delays: the
// frames of a picture shown in parts add up to its delay.
testing::AssertionResult group(const std::vector<Shown> &shown, const std::vector<double> &ms,
                               double tolerance, std::vector<std::size_t> *owners);
// Each decoded frame is its picture.
testing::AssertionResult frames_match(const char *judge, const std::vector<Shown> &shown,
                                      const std::vector<std::size_t> &owners,
                                      const std::vector<Canvas> &frames, std::uint32_t width);
// FFmpeg's digests are those of the pictures, transparent pixels as the
// file stores them.
testing::AssertionResult digests_match(const Walk &w, const std::vector<Shown> &shown,
                                       const std::vector<std::size_t> &owners,
                                       const std::vector<std::string> &md5);
// The smallest rectangle outside which A and B show the same, as a
// control without delay.
Control difference(const Canvas &a, const Canvas &b, std::uint32_t width, std::uint32_t height);

// Each picture is the rectangle that changed, its repeats 1 x 1 at the
// origin; delays in lowest terms; dispose_op none, blend_op source.
testing::AssertionResult controls_match(const Walk &w, const std::vector<Shown> &shown,
                                        const std::vector<std::size_t> &owners);

// All of it: the file at PATH holds the pictures SHOWN, for NUM_PLAYS, as
// every judge decodes it; a still PNG, where the file has no acTL, the one
// picture.
void judge_play(const std::string &path, const std::vector<Shown> &shown, std::uint32_t width,
                std::uint32_t height, std::uint32_t num_plays);

}  // namespace judges

#endif
