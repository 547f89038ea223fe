// A small writer for MNG, PNG and JNG byte streams, for test fixtures and the
// demo animation. It writes exactly the chunks it is asked for, valid or not,
// so that tests can build both ordinary files and broken ones.
#ifndef MNGWRITER_H
#define MNGWRITER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mngw {

using Bytes = std::vector<std::uint8_t>;

struct Rgba {
  std::uint8_t r, g, b, a;
  bool operator==(const Rgba &o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

// A picture in memory, rows top to bottom.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<Rgba> pixels;

  Image() = default;
  Image(std::uint32_t w, std::uint32_t h, Rgba fill = {0, 0, 0, 255})
      : width(w), height(h), pixels(std::size_t(w) * h, fill) {}
  Rgba &at(std::uint32_t x, std::uint32_t y) { return pixels[std::size_t(y) * width + x]; }
  const Rgba &at(std::uint32_t x, std::uint32_t y) const {
    return pixels[std::size_t(y) * width + x];
  }
  bool has_alpha() const;
};

// A test pattern whose every pixel differs from its neighbours, so that an
// off-by-one in position or channel order shows.
Image pattern(std::uint32_t w, std::uint32_t h, unsigned seed = 0);

void put_be16(Bytes &out, std::uint32_t v);
void put_be32(Bytes &out, std::uint32_t v);
void append(Bytes &out, const Bytes &more);

extern const Bytes kMngSignature;
extern const Bytes kPngSignature;
extern const Bytes kJngSignature;

// One chunk: length, type, data and the CRC-32 of type and data.
Bytes chunk(const char type[4], const Bytes &data);
// A chunk with a length field and CRC given by the caller.
Bytes raw_chunk(std::uint32_t length, const char type[4], const Bytes &data, std::uint32_t crc);
std::uint32_t chunk_crc(const char type[4], const Bytes &data);

// Chunk payloads.
Bytes mhdr(std::uint32_t width, std::uint32_t height, std::uint32_t ticks_per_second,
           std::uint32_t simplicity = 0);
// Framing mode 1; when `delay_ticks` is given it becomes the default delay.
Bytes fram(std::uint8_t mode, const std::uint32_t *delay_ticks = nullptr);
Bytes fram_delay(std::uint32_t delay_ticks);
// A subframe of its own delay, its background restored and its images
// drawn only inside the box from (left, top) to (right, bottom), exclusive.
Bytes fram_clipped(std::uint8_t mode, std::uint32_t delay_ticks, std::int32_t left,
                   std::int32_t right, std::int32_t top, std::int32_t bottom);
Bytes term(std::uint8_t action, std::uint8_t after = 0, std::uint32_t delay = 0,
           std::uint32_t iteration_max = 0);
Bytes loop(std::uint8_t nest, std::uint32_t iterations);
Bytes endl_(std::uint8_t nest);
Bytes back(std::uint16_t r, std::uint16_t g, std::uint16_t b, std::uint8_t mandatory = 0);
Bytes defi(std::uint16_t object_id, std::int32_t x = 0, std::int32_t y = 0);
// The same, for an object stored but not shown until a SHOW names it.
Bytes hidden_defi(std::uint16_t object_id);
Bytes magn(std::uint16_t first, std::uint16_t last, std::uint8_t x_method, std::uint16_t mx,
           std::uint16_t my, std::uint16_t ml, std::uint16_t mr, std::uint16_t mt, std::uint16_t mb,
           std::uint8_t y_method);

// PAST of one source object onto object `dest` at (0, 0): the source placed
// at its offset, clipped by the box from (left, top) to (right, bottom).
Bytes past(std::uint16_t dest, std::uint16_t source, std::int32_t x_offset, std::int32_t y_offset,
           std::int32_t left, std::int32_t right, std::int32_t top, std::int32_t bottom);
// A delta image of object `object`: PNG data (image type 1) changing the
// block of `width` x `height` pixels at (x, y) as `delta_type` says.
Bytes dhdr(std::uint16_t object, std::uint8_t delta_type, std::uint32_t width, std::uint32_t height,
           std::uint32_t x, std::uint32_t y);
Bytes clon(std::uint16_t source, std::uint16_t clone, std::uint8_t clone_type,
           std::uint8_t do_not_show = 0);
Bytes move(std::uint16_t first, std::uint16_t last, std::int32_t x, std::int32_t y);
Bytes clip(std::uint16_t first, std::uint16_t last, std::int32_t left, std::int32_t right,
           std::int32_t top, std::int32_t bottom);
// A basis object of one colour, 16-bit RGBA.
Bytes basi(std::uint32_t width, std::uint32_t height, std::uint8_t bit_depth,
           std::uint8_t colour_type);

// The IHDR, IDAT and IEND chunks of an image, RGB or RGBA as it needs.
Bytes png_chunks(const Image &img, int zlib_level = 6);
// The same image in PNG colour type `colour_type` at `bit_depth` bits a
// sample: grey (0) and grey with alpha (4) take the red channel, scaled to
// the depth; palette (3) takes the image's colours, at most 2^depth of them,
// with their alpha in tRNS where any is not opaque; RGB (2) and RGBA (6) as
// they are. Sixteen-bit samples repeat their byte, so that the picture is
// the same at eight bits.
Bytes png_chunks_as(const Image &img, std::uint8_t colour_type, std::uint8_t bit_depth);
// IHDR, one IDAT of the given already compressed bytes, IEND.
Bytes png_chunks_raw(std::uint32_t width, std::uint32_t height, std::uint8_t color_type,
                     const Bytes &idat);
// The JHDR, JDAT and IEND chunks of an opaque colour JNG image.
Bytes jng_chunks(const Image &img, bool progressive, int quality = 95);
// The same with its alpha channel, 8 bits deflated in IDAT after the JDAT.
Bytes jng_alpha_chunks(const Image &img, int quality = 95);
// The JPEG stream itself.
Bytes jpeg(const Image &img, bool progressive, int quality);
// A JPEG stream of `width` x `height` pixels of `components` samples (1:
// grey, 3: RGB), each row filled in turn by `fill`.
Bytes jpeg_of(std::uint32_t width, std::uint32_t height, int components, bool progressive,
              int quality, const std::function<void(std::uint32_t y, std::uint8_t *row)> &fill);

Bytes zlib_compress(const Bytes &raw, int level);

// Whole files.
Bytes png_file(const Image &img);
Bytes jng_file(const Image &img);
// A JNG file with the image's alpha.
Bytes jng_alpha_file(const Image &img);

// An MNG built up chunk by chunk.
class Mng {
 public:
  Mng(std::uint32_t width, std::uint32_t height, std::uint32_t ticks_per_second = 1000);
  Mng &add(const char type[4], const Bytes &data);
  Mng &add_raw(const Bytes &bytes);
  Mng &image(const Image &img);
  Mng &jng(const Image &img, bool progressive = false);
  // Any chunks, such as an image's of another colour type.
  Mng &chunks(const Bytes &chunks) { return add_raw(chunks); }
  Bytes finish() const;  // with MEND
  Bytes bytes() const;   // as it stands, without MEND

 private:
  Bytes data_;
};

// Still: one image filling the frame.
Bytes still(const Image &img);
// Frames shown one after the other, each for `delay_ms`: played once, ending
// on the last frame, or repeated for ever.
Bytes animation(const std::vector<Image> &frames, std::uint32_t delay_ms, bool loop_forever);
// Frames with a delay each, the delays used in turn, written in ticks of
// `ticks_per_second`.
Bytes timed(const std::vector<Image> &frames, const std::vector<std::uint32_t> &delays_ms,
            bool loop_forever, std::uint32_t ticks_per_second = 1000);

// Frames without FRAM chunks: each shows for one tick of `ticks_per_second`,
// the way ImageMagick writes constant delays.
Bytes one_tick_each(const std::vector<Image> &frames, std::uint32_t ticks_per_second,
                    bool loop_forever);

bool write_file(const std::string &path, const Bytes &bytes);

}  // namespace mngw

#endif
