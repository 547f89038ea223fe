// The MNG streams the tests play, made with the writer.
#ifndef FIXTURES_H
#define FIXTURES_H

#include "mngwriter.h"

namespace fixtures {

using mngw::Bytes;
using mngw::Image;

constexpr std::uint32_t kWidth = 24;
constexpr std::uint32_t kHeight = 16;

// Frame i of the animations: a pattern that differs from every other frame.
Image frame(unsigned i);

Bytes still();
// `frames` frames of `delay_ms` each, played once.
Bytes timed(unsigned frames = 3, std::uint32_t delay_ms = 40);
Bytes looping(unsigned frames = 2, std::uint32_t delay_ms = 30);

// Alpha from 0 to 255 across the picture, to be mixed over the background.
Image partly_transparent_image();
Bytes partly_transparent();
Bytes fully_transparent();

// A JNG picture inside an MNG; smooth, so that JPEG keeps it within a few
// levels.
Image jng_picture();
Bytes jng_embedded();

// A 16 x 12 image placed at (8, 6) in a 32 x 24 frame.
constexpr std::uint32_t kFrameWidth = 32, kFrameHeight = 24, kInsetX = 8, kInsetY = 6;
Image inset_image();
Bytes smaller_than_frame();

// Two layers, each clipped by its frame to its own box, as GIMP writes
// them: a 10 x 8 image with transparent pixels at (16, 10), shown for
// `first_ms`, then an 8 x 6 one at (4, 4), on a 40 x 30 canvas that no
// image covers whole. `first` and `second` are the frames shown over
// `background`.
struct Layers {
  Bytes bytes;
  Image first, second;
};
Layers clipped_layers(mngw::Rgba background, std::uint32_t first_ms);

// A picture of one colour.
Image filled(std::uint32_t width, std::uint32_t height, mngw::Rgba colour);
// The image as it shows: opaque, its alpha mixed over `background`.
Image over(const Image &img, mngw::Rgba background);

// A stream and the picture it shows once its display has ended, on a view
// whose background is `background`; JPEG is allowed a few levels.
struct Picture {
  const char *name;
  Bytes bytes;
  Image shows;
  int tolerance;
};
std::vector<Picture> pictures(mngw::Rgba background);

// A `side` x `side` picture shown for 100 ms, then one display call that
// draws `shows` frames of no delay, each a hidden object shown again: a
// call that takes as long as one likes, before and after which the frame
// shows a picture of its own.
Image long_call_first(std::uint32_t side);
Image long_call_last(std::uint32_t side);
Bytes long_call(std::uint32_t side, std::uint32_t shows);
// A LOOP of `passes` around a hidden `side` x `side` image and no frame:
// the read call of its end walks every pass, one long call.
Bytes long_read(std::uint32_t side, std::uint32_t passes);

// The still cut off in the middle of its image data.
Bytes truncated();
// A header for a frame of the given size, and nothing in it.
Bytes empty_frame(std::uint32_t width, std::uint32_t height);

}  // namespace fixtures

#endif
