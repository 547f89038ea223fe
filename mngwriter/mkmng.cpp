// mkmng: writes MNG files made with the test suite's writer.
//
//   mkmng demo FILE                 the looping demo animation
//   mkmng still W H FILE            one still image
//   mkmng anim W H DELAYS N LOOP FILE [TPS]
//                                   N frames; DELAYS is a comma-separated list
//                                   of milliseconds used in turn; LOOP is 0 or
//                                   1; TPS ticks a second (1000)
//   mkmng ticks W H TPS N LOOP FILE N frames of one tick each, no FRAM
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "mngwriter.h"

using mngw::Image;
using mngw::Rgba;

// A ball that circles over a slowly turning colour wash, drawn with soft
// edges so that its motion reads well at 25 frames a second.
static Image demo_frame(std::uint32_t w, std::uint32_t h, int i, int n) {
  const double t = 2.0 * M_PI * i / n;
  const double cx = w / 2.0 + std::cos(t) * w * 0.3;
  const double cy = h / 2.0 + std::sin(t) * h * 0.3;
  const double radius = h * 0.16;
  Image img(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const double u = double(x) / w, v = double(y) / h;
      double r = 40 + 60 * (1 + std::sin(t + u * 3)), g = 30 + 50 * v,
             b = 90 + 70 * (1 + std::cos(t - v * 2)) / 2;
      const double d = std::hypot(x - cx, y - cy);
      const double k = std::clamp((radius - d) / 2.0, 0.0, 1.0);
      r = r * (1 - k) + 250 * k;
      g = g * (1 - k) + 200 * k;
      b = b * (1 - k) + 60 * k;
      img.at(x, y) = {std::uint8_t(r), std::uint8_t(g), std::uint8_t(b), 255};
    }
  return img;
}

static std::vector<std::uint32_t> parse_delays(const std::string &text) {
  std::vector<std::uint32_t> delays;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) delays.push_back(std::uint32_t(std::stoul(item)));
  return delays;
}

static int usage() {
  std::fprintf(stderr,
               "usage: mkmng demo FILE\n"
               "       mkmng still W H FILE\n"
               "       mkmng anim W H DELAYS N LOOP FILE [TPS]\n"
               "       mkmng ticks W H TPS N LOOP FILE\n");
  return 2;
}

int main(int argc, char **argv) {
  if (argc < 3) return usage();
  const std::string kind = argv[1];
  mngw::Bytes out;
  std::string path;
  if (kind == "demo" && argc == 3) {
    std::vector<Image> frames;
    frames.reserve(48);
    for (int i = 0; i < 48; ++i) frames.push_back(demo_frame(240, 160, i, 48));
    out = mngw::animation(frames, 40, true);
    path = argv[2];
  } else if (kind == "still" && argc == 5) {
    out = mngw::still(
        mngw::pattern(std::uint32_t(std::stoul(argv[2])), std::uint32_t(std::stoul(argv[3]))));
    path = argv[4];
  } else if (kind == "anim" && (argc == 8 || argc == 9)) {
    const std::uint32_t w = std::uint32_t(std::stoul(argv[2])),
                        h = std::uint32_t(std::stoul(argv[3]));
    std::vector<Image> frames;
    for (int i = 0; i < std::stoi(argv[5]); ++i) frames.push_back(mngw::pattern(w, h, i));
    out = mngw::timed(frames, parse_delays(argv[4]), std::string(argv[6]) == "1",
                      argc == 9 ? std::uint32_t(std::stoul(argv[8])) : 1000);
    path = argv[7];
  } else if (kind == "ticks" && argc == 8) {
    const std::uint32_t w = std::uint32_t(std::stoul(argv[2])),
                        h = std::uint32_t(std::stoul(argv[3]));
    std::vector<Image> frames;
    for (int i = 0; i < std::stoi(argv[5]); ++i) frames.push_back(mngw::pattern(w, h, i));
    out = mngw::one_tick_each(frames, std::uint32_t(std::stoul(argv[4])),
                              std::string(argv[6]) == "1");
    path = argv[7];
  } else {
    return usage();
  }
  if (!mngw::write_file(path, out)) {
    std::perror(path.c_str());
    return 1;
  }
  return 0;
}
