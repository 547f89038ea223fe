/*
 * Builds MNG, PNG and JNG streams in memory as byte vectors and can write them to disk. Payload
 * builders return only a chunk's data; chunk() wraps it with length, type and CRC, and append()
 * joins the results into a stream. Image encoders turn an Image into a run of chunks without a
 * signature, so the same run serves inside an MNG or, behind a signature, as a file of its own.
 * Mng gathers chunks in the order of the calls, and still(), timed() and one_tick_each() drive it
 * from pictures to a finished animation. Payload values are not checked against the formats.
 */
#include "mngwriter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <jpeglib.h>
#include <zlib.h>

namespace mngw {

// These vectors are filled during static initialisation, so a global in another source file must
// not rely on them in its own initialiser.
const Bytes kMngSignature = {0x8A, 'M', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
const Bytes kPngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
const Bytes kJngSignature = {0x8B, 'J', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// An image without pixels counts as opaque. One pixel below 255 is enough to move the whole image
// to a colour type with alpha in png_chunks().
bool Image::has_alpha() const {
  return std::any_of(pixels.begin(), pixels.end(), [](const Rgba &p) { return p.a != 255; });
}

// Sums wrap at 256. A step right moves red by 7 and a step down moves green by 13, so neighbours
// differ even across a wrap. With seed 1, pixel (2, 1) is red 14+31=45, green 13+17=30, blue
// 15+59+3=77.
Image pattern(std::uint32_t w, std::uint32_t h, unsigned seed) {
  Image img(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      img.at(x, y) = {std::uint8_t(x * 7 + seed * 31), std::uint8_t(y * 13 + seed * 17),
                      std::uint8_t((x ^ y) * 5 + seed * 59 + 3), 255};
  return img;
}

// Keeps the low 16 bits and drops the rest: 0x12345 is written as 23 45.
void put_be16(Bytes &out, std::uint32_t v) {
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v));
}

// High byte first: 258 gives 00 00 01 02. The shift must stay signed, since the loop ends when it
// falls to -8.
void put_be32(Bytes &out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}

// `more` must not be `out` itself, as inserting a vector's own range into it is undefined.
void append(Bytes &out, const Bytes &more) { out.insert(out.end(), more.begin(), more.end()); }

// The length field is left out of the sum, so raw_chunk() can carry a false length beside a
// correct CRC.
std::uint32_t chunk_crc(const char type[4], const Bytes &data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef *>(type), 4);
  // zlib's crc32 returns its start value when given a null buffer, and an empty vector may have
  // one. Without this test an empty chunk such as IEND could lose the sum over its type.
  if (!data.empty()) crc = crc32(crc, data.data(), uInt(data.size()));
  return std::uint32_t(crc);
}

// Exactly four bytes of `type` are copied, so a literal's terminating zero stays out of the
// stream. `length` need not match the data.
Bytes raw_chunk(std::uint32_t length, const char type[4], const Bytes &data, std::uint32_t crc) {
  Bytes out;
  put_be32(out, length);
  out.insert(out.end(), type, type + 4);
  append(out, data);
  put_be32(out, crc);
  return out;
}

// The length counts the data alone, not type or CRC: an empty chunk has length 0 and takes 12
// bytes.
Bytes chunk(const char type[4], const Bytes &data) {
  return raw_chunk(std::uint32_t(data.size()), type, data, chunk_crc(type, data));
}

// Seven 32-bit fields, 28 bytes; their order is the format's and must not change.
Bytes mhdr(std::uint32_t width, std::uint32_t height, std::uint32_t ticks_per_second,
           std::uint32_t simplicity) {
  Bytes d;
  put_be32(d, width);
  put_be32(d, height);
  put_be32(d, ticks_per_second);
  put_be32(d, 0);  // nominal layer count: unspecified
  put_be32(d, 0);  // nominal frame count
  put_be32(d, 0);  // nominal play time
  put_be32(d, simplicity);
  return d;
}

// A null `delay_ticks` gives a payload of the mode byte alone, which leaves the delay in force
// untouched. Otherwise the payload is 10 bytes.
Bytes fram(std::uint8_t mode, const std::uint32_t *delay_ticks) {
  Bytes d{mode};
  if (!delay_ticks) return d;
  // empty name, separator, then the four change flags: delay becomes default
  d.insert(d.end(), {0, 2, 0, 0, 0});
  put_be32(d, *delay_ticks);
  return d;
}

// Passing an address keeps a delay of 0 distinct from no delay: 0 is still written out.
Bytes fram_delay(std::uint32_t delay_ticks) { return fram(1, &delay_ticks); }

// The optional fields must follow in the order of their flags, delay before clipping, for 27 bytes
// in all. Edges go out as left, right, top, bottom; a negative one is written in two's complement,
// -1 as FF FF FF FF.
Bytes fram_clipped(std::uint8_t mode, std::uint32_t delay_ticks, std::int32_t left,
                   std::int32_t right, std::int32_t top, std::int32_t bottom) {
  // empty name, separator; delay and clipping for this subframe only
  Bytes d{mode, 0, 1, 0, 1, 0};
  put_be32(d, delay_ticks);
  d.push_back(0);  // absolute boundaries
  for (std::int32_t v : {left, right, top, bottom}) put_be32(d, std::uint32_t(v));
  return d;
}

Bytes term(std::uint8_t action, std::uint8_t after, std::uint32_t delay,
           std::uint32_t iteration_max) {
  Bytes d{action};
  // Only action 3, repeating, has further fields; for another action the remaining arguments are
  // ignored and the payload is one byte.
  if (action != 3) return d;
  d.push_back(after);
  put_be32(d, delay);
  put_be32(d, iteration_max);
  return d;
}

Bytes loop(std::uint8_t nest, std::uint32_t iterations) {
  Bytes d{nest};
  put_be32(d, iterations);
  return d;
}

// `nest` must equal the level given to the loop() that this chunk closes.
Bytes endl_(std::uint8_t nest) { return Bytes{nest}; }

// Samples are 16 bits wide, so full intensity is 65535; passing 255 gives nearly black.
Bytes back(std::uint16_t r, std::uint16_t g, std::uint16_t b, std::uint8_t mandatory) {
  Bytes d;
  put_be16(d, r);
  put_be16(d, g);
  put_be16(d, b);
  d.push_back(mandatory);
  return d;
}

Bytes defi(std::uint16_t object_id, std::int32_t x, std::int32_t y) {
  Bytes d;
  put_be16(d, object_id);
  d.push_back(0);  // shown
  d.push_back(0);  // abstract
  put_be32(d, std::uint32_t(x));
  put_be32(d, std::uint32_t(y));
  return d;
}

Bytes hidden_defi(std::uint16_t object_id) {
  Bytes d = defi(object_id);
  // Byte 2 comes right after the two-byte object id, so this depends on the field order in defi().
  d[2] = 1;  // do not show
  return d;
}

// An 11-byte head for the target is followed by one 30-byte source record, 41 bytes in all.
Bytes past(std::uint16_t dest, std::uint16_t source, std::int32_t x_offset, std::int32_t y_offset,
           std::int32_t left, std::int32_t right, std::int32_t top, std::int32_t bottom) {
  Bytes d;
  put_be16(d, dest);
  d.push_back(0);  // target given absolutely
  put_be32(d, 0);
  put_be32(d, 0);
  put_be16(d, source);
  d.insert(d.end(), {0, 0, 0});  // composited over, as it is, offset from the origin
  put_be32(d, std::uint32_t(x_offset));
  put_be32(d, std::uint32_t(y_offset));
  d.push_back(0);  // boundaries from the origin
  for (std::int32_t v : {left, right, top, bottom}) put_be32(d, std::uint32_t(v));
  return d;
}

// The 1 is the image type, PNG data; size comes before position, for 20 bytes.
Bytes dhdr(std::uint16_t object, std::uint8_t delta_type, std::uint32_t width, std::uint32_t height,
           std::uint32_t x, std::uint32_t y) {
  Bytes d;
  put_be16(d, object);
  d.insert(d.end(), {1, delta_type});
  for (std::uint32_t v : {width, height, x, y}) put_be32(d, v);
  return d;
}

Bytes clon(std::uint16_t source, std::uint16_t clone, std::uint8_t clone_type,
           std::uint8_t do_not_show) {
  Bytes d;
  put_be16(d, source);
  put_be16(d, clone);
  d.insert(d.end(), {clone_type, do_not_show});
  return d;
}

// The object range includes both `first` and `last`; pass the same id twice to move one object.
Bytes move(std::uint16_t first, std::uint16_t last, std::int32_t x, std::int32_t y) {
  Bytes d;
  put_be16(d, first);
  put_be16(d, last);
  d.push_back(0);  // absolute
  put_be32(d, std::uint32_t(x));
  put_be32(d, std::uint32_t(y));
  return d;
}

Bytes clip(std::uint16_t first, std::uint16_t last, std::int32_t left, std::int32_t right,
           std::int32_t top, std::int32_t bottom) {
  Bytes d;
  put_be16(d, first);
  put_be16(d, last);
  d.push_back(0);  // absolute
  for (std::int32_t v : {left, right, top, bottom}) put_be32(d, std::uint32_t(v));
  return d;
}

// The first 13 bytes are laid out like an IHDR, followed by the colour and the viewable flag.
Bytes basi(std::uint32_t width, std::uint32_t height, std::uint8_t bit_depth,
           std::uint8_t colour_type) {
  Bytes d;
  put_be32(d, width);
  put_be32(d, height);
  d.insert(d.end(), {bit_depth, colour_type, 0, 0, 0});
  // The samples stay 16 bits wide whatever `bit_depth` is. The six colour bytes all differ, so
  // swapped bytes or channels show; alpha is full.
  for (std::uint32_t v : {0x1234u, 0x5678u, 0x9ABCu, 0xFFFFu}) put_be16(d, v);
  d.push_back(1);  // viewable
  return d;
}

// The two methods stand apart in the payload: x before the six 16-bit factors, y after them.
Bytes magn(std::uint16_t first, std::uint16_t last, std::uint8_t x_method, std::uint16_t mx,
           std::uint16_t my, std::uint16_t ml, std::uint16_t mr, std::uint16_t mt, std::uint16_t mb,
           std::uint8_t y_method) {
  Bytes d;
  put_be16(d, first);
  put_be16(d, last);
  d.push_back(x_method);
  for (std::uint16_t v : {mx, my, ml, mr, mt, mb}) put_be16(d, v);
  d.push_back(y_method);
  return d;
}

// compressBound gives the worst case, so the output has room even for data that grows. `size` goes
// in as the capacity and comes back as the length used, to which the vector is then cut.
Bytes zlib_compress(const Bytes &raw, int level) {
  uLongf size = compressBound(uLong(raw.size()));
  Bytes out(size);
  compress2(out.data(), &size, raw.data(), uLong(raw.size()), level);
  out.resize(size);
  return out;
}

// `idat` is not compared with the size or colour type, so it can hold too few rows or no valid
// zlib data. The depth is fixed at 8 bits.
Bytes png_chunks_raw(std::uint32_t width, std::uint32_t height, std::uint8_t color_type,
                     const Bytes &idat) {
  Bytes ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, color_type, 0, 0, 0});
  Bytes out = chunk("IHDR", ihdr);
  append(out, chunk("IDAT", idat));
  append(out, chunk("IEND", {}));
  return out;
}

Bytes png_chunks(const Image &img, int zlib_level) {
  const bool alpha = img.has_alpha();
  Bytes raw;
  // One filter byte and 3 or 4 bytes a pixel for each row: a 2 x 2 opaque image needs 2 * (1 + 6)
  // = 14 bytes.
  raw.reserve(std::size_t(img.height) * (1 + img.width * (alpha ? 4 : 3)));
  for (std::uint32_t y = 0; y < img.height; ++y) {
    raw.push_back(0);  // filter: none
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const Rgba &p = img.at(x, y);
      raw.insert(raw.end(), {p.r, p.g, p.b});
      if (alpha) raw.push_back(p.a);
    }
  }
  return png_chunks_raw(img.width, img.height, alpha ? 6 : 2, zlib_compress(raw, zlib_level));
}

// The samples of one pixel in the colour type, at 8 bits; a palette
// pixel is its index.
static void samples_of(const Rgba &p, std::uint8_t colour_type, std::uint8_t bit_depth,
                       const std::vector<Rgba> &palette, std::vector<std::uint32_t> &out) {
  // The largest grey value at this depth: 1 at 1 bit, 15 at 4 bits. Depth 16 is held to 255
  // because pack_row() does the widening.
  const std::uint32_t top = (1u << std::min<std::uint8_t>(bit_depth, 8)) - 1;
  // Adding 127 rounds to the nearest step: 128 at 2 bits gives (384 + 127) / 255 = 2. At 8 bits
  // the value is unchanged.
  auto scaled = [top](std::uint8_t v) { return (std::uint32_t(v) * top + 127) / 255; };
  // Only grey is scaled. Types 2, 4 and 6 keep 8-bit samples and so need a depth of 8 or 16.
  switch (colour_type) {
    case 0:
      out.push_back(scaled(p.r));
      break;
    case 2:
      out.insert(out.end(), {p.r, p.g, p.b});
      break;
    case 3:
      // The search always succeeds, because png_chunks_as() has put every colour of the image in
      // the palette first.
      out.push_back(std::uint32_t(std::find(palette.begin(), palette.end(), p) - palette.begin()));
      break;
    case 4:
      out.insert(out.end(), {p.r, p.a});
      break;
    default:
      out.insert(out.end(), {p.r, p.g, p.b, p.a});
      break;
  }
}

// One row of samples, packed at `bit_depth` bits behind the filter byte.
static void pack_row(const std::vector<std::uint32_t> &samples, std::uint8_t bit_depth,
                     Bytes &raw) {
  raw.push_back(0);  // filter: none
  if (bit_depth == 16) {
    for (std::uint32_t v : samples) raw.insert(raw.end(), {std::uint8_t(v), std::uint8_t(v)});
    return;
  }
  // The first sample ends up in the highest bits: at 2 bits, 1 2 3 0 packs to 0x6C. The depth must
  // divide 8, or `used` would step past 8 and no byte would be written there.
  unsigned bits = 0, used = 0;
  for (std::uint32_t v : samples) {
    bits = bits << bit_depth | v;
    used += bit_depth;
    if (used == 8) {
      raw.push_back(std::uint8_t(bits));
      bits = used = 0;
    }
  }
  // A row ends on a whole byte, its last bits padded with zeros: 1 0 1 at 1 bit becomes 101
  // shifted left by 5, 0xA0.
  if (used > 0) raw.push_back(std::uint8_t(bits << (8 - used)));
}

Bytes png_chunks_as(const Image &img, std::uint8_t colour_type, std::uint8_t bit_depth) {
  std::vector<Rgba> palette;
  // Entries are in order of first appearance and compared with alpha, so one colour at two
  // opacities takes two entries.
  if (colour_type == 3)
    for (const Rgba &p : img.pixels)
      if (std::find(palette.begin(), palette.end(), p) == palette.end()) palette.push_back(p);
  Bytes raw;
  for (std::uint32_t y = 0; y < img.height; ++y) {
    std::vector<std::uint32_t> samples;
    for (std::uint32_t x = 0; x < img.width; ++x)
      samples_of(img.at(x, y), colour_type, bit_depth, palette, samples);
    pack_row(samples, bit_depth, raw);
  }
  Bytes ihdr;
  put_be32(ihdr, img.width);
  put_be32(ihdr, img.height);
  ihdr.insert(ihdr.end(), {bit_depth, colour_type, 0, 0, 0});
  Bytes out = chunk("IHDR", ihdr);
  if (colour_type == 3) {
    Bytes plte, trns;
    for (const Rgba &p : palette) {
      plte.insert(plte.end(), {p.r, p.g, p.b});
      trns.push_back(p.a);
    }
    append(out, chunk("PLTE", plte));
    // PNG wants PLTE before tRNS and both before IDAT. The alpha values match the palette entries
    // by position.
    if (img.has_alpha()) append(out, chunk("tRNS", trns));
  }
  append(out, chunk("IDAT", zlib_compress(raw, 6)));
  append(out, chunk("IEND", {}));
  return out;
}

// libjpeg's standard error handler ends the process, so a failure does not come back to the
// caller. `components` other than 1 is declared as RGB and should be 3.
Bytes jpeg_of(std::uint32_t width, std::uint32_t height, int components, bool progressive,
              int quality, const std::function<void(std::uint32_t y, std::uint8_t *row)> &fill) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char *buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer libjpeg allocates the memory itself and leaves it to the caller to free.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on the input colour space, so that is set before; quality and progression
  // change the defaults, so they come after.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(std::size_t(width) * unsigned(components));
  // jpeg_write_scanlines advances next_scanline, which ends the loop. The row buffer is reused, so
  // `fill` must set every sample or the previous row's remain.
  while (cinfo.next_scanline < cinfo.image_height) {
    fill(cinfo.next_scanline, row.data());
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  // Pointer and size are final only after jpeg_finish_compress, so the copy is made here and the
  // buffer freed afterwards.
  Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

// Alpha is dropped; jng_alpha_chunks() stores it separately.
Bytes jpeg(const Image &img, bool progressive, int quality) {
  return jpeg_of(img.width, img.height, 3, progressive, quality,
                 [&img](std::uint32_t y, std::uint8_t *row) {
                   for (std::uint32_t x = 0; x < img.width; ++x, row += 3) {
                     const Rgba &p = img.at(x, y);
                     row[0] = p.r;
                     row[1] = p.g;
                     row[2] = p.b;
                   }
                 });
}

// `progressive` sets both the interlace byte of JHDR and the coding of the JPEG stream, which have
// to agree.
Bytes jng_chunks(const Image &img, bool progressive, int quality) {
  Bytes jhdr;
  put_be32(jhdr, img.width);
  put_be32(jhdr, img.height);
  // colour, 8-bit samples, JPEG compression, interlace, then no alpha
  jhdr.insert(jhdr.end(), {10, 8, 8, std::uint8_t(progressive ? 8 : 0), 0, 0, 0, 0});
  Bytes out = chunk("JHDR", jhdr);
  append(out, chunk("JDAT", jpeg(img, progressive, quality)));
  append(out, chunk("IEND", {}));
  return out;
}

Bytes jng_alpha_chunks(const Image &img, int quality) {
  Bytes jhdr;
  put_be32(jhdr, img.width);
  put_be32(jhdr, img.height);
  // colour and alpha, 8-bit samples, JPEG compression, sequential; 8-bit
  // alpha, deflated, no filter method but PNG's, not interlaced
  jhdr.insert(jhdr.end(), {14, 8, 8, 0, 8, 0, 0, 0});
  // Laid out like 8-bit grey PNG rows, each 1 + width bytes before compression.
  Bytes alpha;
  for (std::uint32_t y = 0; y < img.height; ++y) {
    alpha.push_back(0);  // filter: none
    for (std::uint32_t x = 0; x < img.width; ++x) alpha.push_back(img.at(x, y).a);
  }
  Bytes out = chunk("JHDR", jhdr);
  append(out, chunk("JDAT", jpeg(img, false, quality)));
  append(out, chunk("IDAT", zlib_compress(alpha, 6)));
  append(out, chunk("IEND", {}));
  return out;
}

Bytes png_file(const Image &img) {
  Bytes out = kPngSignature;
  append(out, png_chunks(img));
  return out;
}

Bytes jng_file(const Image &img) {
  Bytes out = kJngSignature;
  append(out, jng_chunks(img, false));
  return out;
}

Bytes jng_alpha_file(const Image &img) {
  Bytes out = kJngSignature;
  append(out, jng_alpha_chunks(img));
  return out;
}

// The signature and MHDR go in at construction, so whatever is added later follows them as the
// format requires.
Mng::Mng(std::uint32_t width, std::uint32_t height, std::uint32_t ticks_per_second)
    : data_(kMngSignature) {
  add("MHDR", mhdr(width, height, ticks_per_second));
}

Mng &Mng::add(const char type[4], const Bytes &data) {
  append(data_, chunk(type, data));
  return *this;
}

Mng &Mng::add_raw(const Bytes &bytes) {
  append(data_, bytes);
  return *this;
}

Mng &Mng::image(const Image &img) { return add_raw(png_chunks(img)); }

Mng &Mng::jng(const Image &img, bool progressive) { return add_raw(jng_chunks(img, progressive)); }

// Works on a copy, so chunks can still be added afterwards and finish() called again, each result
// having one MEND from here.
Bytes Mng::finish() const {
  Bytes out = data_;
  append(out, chunk("MEND", {}));
  return out;
}

Bytes Mng::bytes() const { return data_; }

// The temporary Mng lives to the end of the expression, and finish() returns bytes of its own, so
// nothing refers to it afterwards.
Bytes still(const Image &img) { return Mng(img.width, img.height).image(img).finish(); }

// `frames` and `delays_ms` must not be empty: the first frame gives the size of the animation, and
// the delay index is taken modulo the number of delays.
Bytes timed(const std::vector<Image> &frames, const std::vector<std::uint32_t> &delays_ms,
            bool loop_forever, std::uint32_t ticks_per_second) {
  const Image &first = frames.front();
  Mng mng(first.width, first.height, ticks_per_second);
  if (loop_forever) mng.add("TERM", term(3, 0, 0, 0x7FFFFFFF));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Three frames with delays 40 and 80 get 40, 80, 40. The 64-bit type keeps the product below
    // from overflowing: 5000 ms at 1000000 ticks is 5000000000 before the division.
    const std::uint64_t ms = delays_ms[i % delays_ms.size()];
    // FRAM comes before its image so that the delay applies to it. Division rounds down: 33 ms at
    // 100 ticks a second gives 3 ticks, and 5 ms gives 0.
    mng.add("FRAM", fram_delay(std::uint32_t(ms * ticks_per_second / 1000)));
    mng.image(frames[i]);
  }
  return mng.finish();
}

// At the default 1000 ticks a second, one tick is one millisecond, so the delay is written
// unrounded.
Bytes animation(const std::vector<Image> &frames, std::uint32_t delay_ms, bool loop_forever) {
  return timed(frames, {delay_ms}, loop_forever);
}

// The tick rate alone sets the speed: 25 ticks a second shows each frame for 40 ms. `frames` must
// not be empty.
Bytes one_tick_each(const std::vector<Image> &frames, std::uint32_t ticks_per_second,
                    bool loop_forever) {
  Mng mng(frames.front().width, frames.front().height, ticks_per_second);
  if (loop_forever) mng.add("TERM", term(3, 0, 0, 0x7FFFFFFF));
  for (const Image &img : frames) mng.image(img);
  return mng.finish();
}

// Replaces an existing file. If opening fails, the write does nothing and the stream's failed
// state gives false.
bool write_file(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

}  // namespace mngw
