#include "fixtures.h"

namespace fixtures {

Image frame(unsigned i) { return mngw::pattern(kWidth, kHeight, i); }

Bytes still() { return mngw::still(frame(0)); }

Bytes timed(unsigned frames, std::uint32_t delay_ms) {
  std::vector<Image> images;
  for (unsigned i = 0; i < frames; ++i) images.push_back(frame(i));
  return mngw::animation(images, delay_ms, false);
}

Bytes looping(unsigned frames, std::uint32_t delay_ms) {
  std::vector<Image> images;
  for (unsigned i = 0; i < frames; ++i) images.push_back(frame(i));
  return mngw::animation(images, delay_ms, true);
}

Image partly_transparent_image() {
  Image img = frame(5);
  // The pixel's index in reading order is scaled by the last index, 383 for 24 x 16, so the first
  // pixel gets alpha 0 and the last exactly 255.
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x)
      img.at(x, y).a = std::uint8_t((x + y * img.width) * 255 / (img.width * img.height - 1));
  return img;
}

Bytes partly_transparent() { return mngw::still(partly_transparent_image()); }

Bytes fully_transparent() { return mngw::still(Image(kWidth, kHeight, {200, 10, 10, 0})); }

Image jng_picture() {
  Image img(kWidth, kHeight);
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x)
      img.at(x, y) = {std::uint8_t(100 + x), std::uint8_t(60 + y), 150, 255};
  return img;
}

Bytes jng_embedded() { return mngw::Mng(kWidth, kHeight).jng(jng_picture()).finish(); }

Image inset_image() { return mngw::pattern(16, 12, 9); }

Bytes smaller_than_frame() {
  return mngw::Mng(kFrameWidth, kFrameHeight)
      .add("DEFI", mngw::defi(1, kInsetX, kInsetY))
      .image(inset_image())
      .finish();
}

Image filled(std::uint32_t width, std::uint32_t height, mngw::Rgba colour) {
  colour.a = 255;
  return Image(width, height, colour);
}

Image over(const Image &img, mngw::Rgba bg) {
  Image out = img;
  // Adding 127 before the division rounds to the nearest level: 200 at alpha 100 over 10 gives
  // 21550 / 255, about 84.5, and comes out as 85, not 84. Alpha 0 gives exactly `back`, and 255
  // exactly `fg`.
  auto mix = [](int fg, int a, int back) {
    return std::uint8_t((fg * a + back * (255 - a) + 127) / 255);
  };
  for (mngw::Rgba &p : out.pixels)
    p = {mix(p.r, p.a, bg.r), mix(p.g, p.a, bg.g), mix(p.b, p.a, bg.b), 255};
  return out;
}

Layers clipped_layers(mngw::Rgba bg, std::uint32_t first_ms) {
  constexpr std::uint32_t kCanvasW = 40, kCanvasH = 30;
  struct Layer {
    Image img;
    std::uint32_t x, y, delay_ms;
  };
  Layer layers[] = {{mngw::pattern(10, 8, 3), 16, 10, first_ms},
                    {mngw::pattern(8, 6, 4), 4, 4, 100}};
  for (std::size_t i = 0; i < layers[0].img.pixels.size(); i += 3) layers[0].img.pixels[i].a = 0;

  mngw::Mng mng(kCanvasW, kCanvasH);
  Image shown = filled(kCanvasW, kCanvasH, bg);
  std::vector<Image> frames;
  for (const Layer &l : layers) {
    mng.add("FRAM",
            mngw::fram_clipped(3, l.delay_ms, std::int32_t(l.x), std::int32_t(l.x + l.img.width),
                               std::int32_t(l.y), std::int32_t(l.y + l.img.height)))
        .add("DEFI", mngw::defi(1, std::int32_t(l.x), std::int32_t(l.y)))
        .image(l.img);
    // Mixing straight over bg is right only because the two boxes do not overlap (x 16 to 25 and 4
    // to 11). `shown` is not reset between layers, so the second frame still holds the first
    // layer.
    const Image layer = over(l.img, bg);
    for (std::uint32_t y = 0; y < layer.height; ++y)
      for (std::uint32_t x = 0; x < layer.width; ++x) shown.at(l.x + x, l.y + y) = layer.at(x, y);
    frames.push_back(shown);
  }
  return {mng.finish(), frames[0], frames[1]};
}

std::vector<Picture> pictures(mngw::Rgba bg) {
  Image inset = filled(kFrameWidth, kFrameHeight, bg);
  const Image small = inset_image();
  for (std::uint32_t y = 0; y < small.height; ++y)
    for (std::uint32_t x = 0; x < small.width; ++x)
      inset.at(kInsetX + x, kInsetY + y) = small.at(x, y);
  // The last field is the tolerance in levels: 1 where partial alpha is rounded, 6 for JPEG, and 0
  // where the match must be exact.
  return {
      {"still", still(), frame(0), 0},
      {"last frame of a timed animation", timed(3, 60), frame(2), 0},
      {"partly transparent", partly_transparent(), over(partly_transparent_image(), bg), 1},
      {"fully transparent", fully_transparent(), filled(kWidth, kHeight, bg), 0},
      {"smaller than its frame", smaller_than_frame(), inset, 0},
      {"embedded JNG", jng_embedded(), jng_picture(), 6},
      {"layers clipped to their boxes", clipped_layers(bg, 40).bytes, clipped_layers(bg, 40).second,
       0},
  };
}

Image long_call_first(std::uint32_t side) { return Image(side, side, {200, 60, 40, 255}); }
Image long_call_last(std::uint32_t side) { return Image(side, side, {40, 90, 200, 255}); }

Bytes long_call(std::uint32_t side, std::uint32_t shows) {
  const std::uint32_t first_ms = 100, none = 0;
  Bytes range;
  mngw::put_be16(range, 2);
  mngw::put_be16(range, 2);
  return mngw::Mng(side, side)
      .add("FRAM", mngw::fram(1, &first_ms))
      .add("DEFI", mngw::defi(1))
      .image(long_call_first(side))
      .add("DEFI", mngw::hidden_defi(2))
      .chunks(mngw::png_chunks(long_call_last(side)))
      .add("FRAM", mngw::fram(1, &none))
      .add("LOOP", mngw::loop(0, shows))
      .add("SHOW", range)
      .add("ENDL", mngw::endl_(0))
      .finish();
}

Bytes long_read(std::uint32_t side, std::uint32_t passes) {
  return mngw::Mng(side, side)
      .add("LOOP", mngw::loop(0, passes))
      .add("DEFI", mngw::hidden_defi(1))
      .image(Image(side, side, {90, 160, 40, 200}))
      .add("ENDL", mngw::endl_(0))
      .finish();
}

Bytes truncated() {
  Bytes b = still();
  // The last 40 bytes are MEND and IEND, 12 each, the 4-byte CRC of the image data, and 12 bytes
  // of that data.
  b.resize(b.size() - 40);
  return b;
}

Bytes empty_frame(std::uint32_t width, std::uint32_t height) {
  return mngw::Mng(width, height).finish();
}

}  // namespace fixtures
