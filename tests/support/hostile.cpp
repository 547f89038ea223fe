#include "hostile.h"

#include <iterator>
#include <string>
#include <utility>

#include "fixtures.h"

namespace hostile {

using mngw::Bytes;
using mngw::Image;
using mngw::Mng;

static const Image kSmall = mngw::pattern(4, 4);

static Bytes frame_of(std::uint32_t w, std::uint32_t h) { return Mng(w, h).image(kSmall).finish(); }

static Bytes magnified(std::uint16_t mx, std::uint16_t my, std::uint16_t ml, std::uint16_t mr,
                       std::uint16_t mt, std::uint16_t mb, const Image &img = kSmall) {
  return Mng(64, 64)
      .add("DEFI", mngw::defi(1))
      .image(img)
      .add("MAGN", mngw::magn(1, 1, 1, mx, my, ml, mr, mt, mb, 1))
      .add("SHOW", {})
      .finish();
}

// The 16 x 16 pattern, in PNG colour type `colour_type` at `depth` bits, and
// half transparent where it has alpha, magnified by `factor` every way.
static Bytes magnified_as(std::uint8_t colour_type, std::uint8_t depth, std::uint16_t factor) {
  Image img = mngw::pattern(16, 16);
  if (colour_type == 4 || colour_type == 6)
    for (mngw::Rgba &p : img.pixels) p.a = 128;
  return Mng(64, 64)
      .add("DEFI", mngw::defi(1))
      .chunks(mngw::png_chunks_as(img, colour_type, depth))
      .add("MAGN", mngw::magn(1, 1, 1, factor, factor, factor, factor, factor, factor, 1))
      .add("SHOW", {})
      .finish();
}

// Object 1 magnified by a MAGN of exactly `data`, whatever its length, and
// the given CRC, which the library does not check.
static Bytes magn_raw(const Bytes &data, std::uint32_t crc) {
  Bytes b = Mng(64, 64).add("DEFI", mngw::defi(1)).image(kSmall).bytes();
  mngw::append(b, mngw::raw_chunk(std::uint32_t(data.size()), "MAGN", data, crc));
  mngw::append(b, mngw::chunk("SHOW", {}));
  mngw::append(b, mngw::chunk("MEND", {}));
  return b;
}

// The shortest file that shows the margin fault: no DEFI, MAGN first.
static Bytes magn_margin_159() {
  return Mng(16, 16)
      .add("MAGN", mngw::magn(0, 0, 1, 2, 2, 2, 2, 2, 10000, 1))
      .image(kSmall)
      .finish();
}

static Bytes looped(std::uint32_t iterations, const std::uint32_t *delay,
                    std::uint32_t tps = 1000) {
  Mng m(16, 16, tps);
  m.add("LOOP", mngw::loop(0, iterations));
  if (delay) m.add("FRAM", mngw::fram(1, delay));
  return m.image(kSmall).add("ENDL", mngw::endl_(0)).finish();
}

static Bytes nested_zero_delay(std::uint32_t outer, std::uint32_t inner) {
  const std::uint32_t zero = 0;
  return Mng(16, 16)
      .add("FRAM", mngw::fram(1, &zero))
      .add("LOOP", mngw::loop(0, outer))
      .add("LOOP", mngw::loop(1, inner))
      .image(kSmall)
      .add("ENDL", mngw::endl_(1))
      .add("ENDL", mngw::endl_(0))
      .finish();
}

static Bytes nested_timed(std::uint32_t outer, std::uint32_t inner) {
  const std::uint32_t ten = 10;
  return Mng(16, 16)
      .add("LOOP", mngw::loop(0, outer))
      .add("LOOP", mngw::loop(1, inner))
      .add("FRAM", mngw::fram(1, &ten))
      .image(kSmall)
      .add("ENDL", mngw::endl_(1))
      .add("ENDL", mngw::endl_(0))
      .finish();
}

// `iterations` frame boundaries of `delay` ticks on a `width` x `height`
// frame, before its first image.
static Bytes boundaries_first(std::uint32_t width, std::uint32_t height, std::uint32_t iterations,
                              std::uint32_t delay) {
  return Mng(width, height)
      .add("LOOP", mngw::loop(0, iterations))
      .add("FRAM", mngw::fram(1, &delay))
      .add("ENDL", mngw::endl_(0))
      .image(kSmall)
      .finish();
}

// An endless loop of 10 ms frames around an image defined by `defi`, then
// what `after` adds.
static Bytes endless_around(const Bytes &defi, const Bytes &after = {}) {
  const std::uint32_t ten = 10;
  Mng m(16, 16);
  m.add("LOOP", mngw::loop(0, 0x7FFFFFFF)).add("FRAM", mngw::fram(1, &ten));
  if (!defi.empty()) m.add("DEFI", defi);
  m.image(kSmall);
  if (!after.empty()) m.add_raw(after);
  return m.add("ENDL", mngw::endl_(0)).finish();
}

// What `before` stores, then an endless loop of 10 ms frames each showing
// it with a SHOW of `show`.
static Bytes endless_show(const Bytes &before, const Bytes &show) {
  const std::uint32_t ten = 10;
  return Mng(16, 16)
      .add_raw(before)
      .add("LOOP", mngw::loop(0, 0x7FFFFFFF))
      .add("FRAM", mngw::fram(1, &ten))
      .add("SHOW", show)
      .add("ENDL", mngw::endl_(0))
      .finish();
}

// Object 1 stored by `defi`, then changed by a delta image in each 100 ms
// frame of an endless loop.
static Bytes endless_deltas(const Bytes &defi) {
  const std::uint32_t hundred = 100;
  Bytes dhdr;
  mngw::put_be16(dhdr, 1);
  dhdr.insert(dhdr.end(), {1, 1});  // a PNG of pixels to add
  for (std::uint32_t v : {kSmall.width, kSmall.height, 0u, 0u}) mngw::put_be32(dhdr, v);
  const Bytes rows(std::size_t(kSmall.height) * (1 + 3 * kSmall.width),
                   1);  // filter 1, small deltas
  return Mng(16, 16)
      .add("DEFI", defi)
      .image(kSmall)
      .add("LOOP", mngw::loop(0, 0x7FFFFFFF))
      .add("FRAM", mngw::fram(1, &hundred))
      .add("DHDR", dhdr)
      .add("IDAT", mngw::zlib_compress(rows, 6))
      .add("IEND", {})
      .add("ENDL", mngw::endl_(0))
      .finish();
}

static Bytes stored(const Bytes &defi) {
  Bytes b = mngw::chunk("DEFI", defi);
  mngw::append(b, mngw::png_chunks(kSmall));
  return b;
}

static Bytes id_range(std::uint16_t first, std::uint16_t last) {
  Bytes d;
  mngw::put_be16(d, first);
  mngw::put_be16(d, last);
  return d;
}

static Bytes magn_ids(std::uint16_t first, std::uint16_t last) {
  return Mng(16, 16).add("MAGN", id_range(first, last)).image(kSmall).finish();
}

// Three 2 x 2 objects, then a MAGN of each of `factors` (X, Y) over them all.
static Bytes magnified_again(
    std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> factors) {
  Mng m(64, 64);
  for (std::uint16_t id = 1; id <= 3; ++id)
    m.add("DEFI", mngw::defi(id)).image(mngw::pattern(2, 2));
  for (const auto &[x, y] : factors) m.add("MAGN", mngw::magn(1, 65534, 1, x, y, x, x, y, y, 1));
  return m.add("SHOW", id_range(1, 3)).finish();
}

// A TERM repeating for ever a frame whose FRAM gives a delay to it alone.
static Bytes repeated_one_shot(std::uint32_t delay) {
  Bytes fram = {1, 0, 1, 0, 0, 0};  // mode 1, no name, a delay for this subframe
  mngw::put_be32(fram, delay);
  return Mng(16, 16)
      .add("TERM", mngw::term(3, 0, 0, 0x7FFFFFFF))
      .add("FRAM", fram)
      .image(kSmall)
      .finish();
}

// `objects` objects of 2 x 2, a MAGN `first` over every id, then `repeats`
// MAGN of factor 1 over every id.
static Bytes remagnified(std::uint16_t objects, const Bytes &first, int repeats) {
  Mng m(64, 64);
  for (std::uint16_t id = 1; id <= objects; ++id)
    m.add("DEFI", mngw::defi(id)).image(mngw::pattern(2, 2));
  m.add("MAGN", first);
  for (int i = 0; i < repeats; ++i) m.add("MAGN", mngw::magn(1, 65534, 1, 1, 1, 1, 1, 1, 1, 1));
  return m.finish();
}

// `n` objects, then `n` MAGN chunks each over every id.
static Bytes magn_sweeps(std::uint16_t n) {
  return remagnified(n, mngw::magn(1, 65534, 1, 1, 1, 1, 1, 1, 1, 1), n - 1);
}

// `objects` objects widened by a left margin of `margin`, then `repeats`
// MAGN of factor 1.
static Bytes widened(std::uint16_t objects, std::uint16_t margin, int repeats) {
  return remagnified(objects, mngw::magn(1, 65534, 1, 1, 1, margin, 1, 1, 1, 1), repeats);
}

static Bytes show_ids(std::uint16_t first, std::uint16_t last) {
  return Mng(16, 16).image(kSmall).add("SHOW", id_range(first, last)).finish();
}

// A FRAM whose change flags announce a timeout and clipping it does not hold.
static Bytes fram_overrun() {
  return Mng(16, 16).add("FRAM", {0, 1, 0, 0, 0xff, 0xff, 0xff}).image(kSmall).finish();
}

static Bytes image_of(std::uint32_t w, std::uint32_t h) {
  return Mng(16, 16)
      .add_raw(mngw::png_chunks_raw(w, h, 6, mngw::zlib_compress(Bytes(64, 0), 6)))
      .finish();
}

static Bytes empty_loop(std::uint32_t iterations) {
  return Mng(16, 16)
      .add("LOOP", mngw::loop(0, iterations))
      .add("ENDL", mngw::endl_(0))
      .image(kSmall)
      .finish();
}

// A 1-bit grey image of `side` x `side` whose data inflates from a few KB.
static Bytes inflation_bomb(std::uint32_t side) {
  const std::uint32_t row = 1 + side / 8;
  Bytes raw(std::size_t(row) * side, 0);
  Bytes ihdr;
  mngw::put_be32(ihdr, side);
  mngw::put_be32(ihdr, side);
  ihdr.insert(ihdr.end(), {1, 0, 0, 0, 0});
  return Mng(side, side)
      .add("IHDR", ihdr)
      .add("IDAT", mngw::zlib_compress(raw, 9))
      .add("IEND", {})
      .finish();
}

// An image whose byte count wraps at 32 bits: 65536 x 21846 RGB pixels are
// 2^32 + 131072 bytes.
static Bytes wrapping_image() {
  Bytes raw;
  for (int r = 0; r < 4; ++r) {
    raw.push_back(0);
    raw.insert(raw.end(), std::size_t(65536) * 3, 0x40);
  }
  return Mng(16, 16)
      .add_raw(mngw::png_chunks_raw(65536, 21846, 2, mngw::zlib_compress(raw, 9)))
      .finish();
}

// A progressive JNG followed by `extra` scans with no data at all: each
// still costs the decoder a pass over the whole image.
static Bytes jng_scans(std::uint32_t side, int extra) {
  Bytes jpeg = mngw::jpeg(mngw::pattern(side, side), true, 80);
  jpeg.resize(jpeg.size() - 2);  // EOI
  const Bytes sos = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00,
                     0x02, 0x11, 0x03, 0x11, 0x00, 0x00, 0x10};
  for (int i = 0; i < extra; ++i) mngw::append(jpeg, sos);
  jpeg.insert(jpeg.end(), {0xFF, 0xD9});
  Bytes jhdr;
  mngw::put_be32(jhdr, side);
  mngw::put_be32(jhdr, side);
  jhdr.insert(jhdr.end(), {10, 8, 8, 8, 0, 0, 0, 0});
  return Mng(side, side).add("JHDR", jhdr).add("JDAT", jpeg).add("IEND", {}).finish();
}

static Bytes with_chunk_length(std::uint32_t length) {
  Bytes b = Mng(16, 16).bytes();
  mngw::append(b, mngw::raw_chunk(length, "IHDR", Bytes(13, 0), 0));
  return b;
}

// libmng 1.0.10 does not check CRCs: the picture plays as if they were right.
static Bytes bad_crc() {
  Bytes b = fixtures::still();
  b[b.size() - 12 - 12 - 2] ^= 0x55;  // the image data's CRC, before IEND and MEND
  return b;
}

static Bytes chunk_before_mhdr() {
  Bytes b = mngw::kMngSignature;
  mngw::append(b, mngw::chunk("FRAM", {1}));
  mngw::append(b, mngw::chunk("MHDR", mngw::mhdr(16, 16, 1000)));
  mngw::append(b, mngw::png_chunks(kSmall));
  mngw::append(b, mngw::chunk("MEND", {}));
  return b;
}

// Object 1, concrete so that delta images may change it, with a 16 x 16
// image, with alpha when `alpha`.
static Bytes concrete_object(bool alpha) {
  Bytes d = mngw::defi(1);
  d[3] = 1;  // concrete
  Image img = mngw::pattern(16, 16);
  if (alpha)
    for (mngw::Rgba &p : img.pixels) p.a = 200;
  Bytes b = mngw::chunk("DEFI", d);
  mngw::append(b, mngw::png_chunks(img));
  return b;
}

// A delta image of object 1 of `delta_type` on the 8 x 2 block at (x, y):
// rows of small differences, one byte a pixel for alpha alone.
static Bytes delta_of(std::uint8_t delta_type, std::uint32_t x, std::uint32_t y) {
  const bool alpha_only = delta_type == 2 || delta_type == 5;
  const std::uint32_t row = 1 + 8 * (alpha_only ? 1 : 4);
  Bytes rows(std::size_t(2) * row, 1);
  rows[0] = rows[row] = 0;  // no filter
  return Mng(16, 16)
      .add_raw(concrete_object(true))
      .add("DHDR", mngw::dhdr(1, delta_type, 8, 2, x, y))
      .add("IDAT", mngw::zlib_compress(rows, 6))
      .add("IEND", {})
      .finish();
}

// Object 1 over the frame, object 2 a 4 x 4 image kept hidden, then a PAST
// of object `source` onto object 1 at (x, y), its clipping box as wide as it
// goes.
static Bytes pasted(std::uint16_t source, std::int32_t x, std::int32_t y) {
  return Mng(16, 16)
      .add("DEFI", mngw::defi(1))
      .image(mngw::pattern(16, 16))
      .add("DEFI", mngw::hidden_defi(2))
      .image(kSmall)
      .add("PAST", mngw::past(1, source, x, y, -0x7FFFFFFF, 0x7FFFFFFF, -0x7FFFFFFF, 0x7FFFFFFF))
      .add("SHOW", id_range(1, 1))
      .finish();
}

// A `width` x `height` grey and alpha image of `depth` bits, one colour.
static Bytes grey_alpha(std::uint32_t width, std::uint32_t height, std::uint8_t depth) {
  Bytes ihdr;
  mngw::put_be32(ihdr, width);
  mngw::put_be32(ihdr, height);
  ihdr.insert(ihdr.end(), {depth, 4, 0, 0, 0});
  const std::size_t row = 1 + std::size_t(width) * 2 * depth / 8;
  Bytes rows(std::size_t(height) * row, 0x40);
  for (std::uint32_t y = 0; y < height; ++y) rows[y * row] = 0;  // no filter
  Bytes b = mngw::chunk("IHDR", ihdr);
  mngw::append(b, mngw::chunk("IDAT", mngw::zlib_compress(rows, 6)));
  mngw::append(b, mngw::chunk("IEND", {}));
  return b;
}

// Object 1 a 100 x 30 grey and alpha image of `depth` bits, object 2 a
// hidden 4 x 4 one, then a PAST of 2 onto 1, in each of `passes` passes of
// a LOOP (without one for 0). libmng makes object 1 RGBA to paste onto it:
// from 16 bits, it writes 8 bytes a pixel into the 12000 bytes it made, 4
// a pixel, a block in a slab; the first pass makes it, the others only
// paste.
static Bytes pasted_onto_grey_alpha(std::uint8_t depth, std::uint32_t passes) {
  Mng m(64, 64);
  m.add("DEFI", mngw::defi(1)).add_raw(grey_alpha(100, 30, depth));
  m.add("DEFI", mngw::hidden_defi(2)).image(kSmall);
  if (passes) m.add("LOOP", mngw::loop(0, passes));
  m.add("PAST", mngw::past(1, 2, 0, 0, -0x7FFFFFFF, 0x7FFFFFFF, -0x7FFFFFFF, 0x7FFFFFFF));
  if (passes) m.add("ENDL", mngw::endl_(0));
  return m.add("SHOW", id_range(1, 1)).finish();
}

// A LOOP of `passes` around a 1000 x 1000 RGBA image, which libmng holds
// in a block of 4 MB made and freed each pass: in frames of 1 ms, the
// display plays the passes; hidden, the read walks them all in one call.
static Bytes large_image_loop(std::uint32_t passes, bool hidden) {
  Image image = mngw::pattern(1000, 1000);
  for (mngw::Rgba &p : image.pixels) p.a = 200;
  const std::uint32_t one = 1;
  Mng m(1000, 1000);
  m.add("LOOP", mngw::loop(0, passes));
  if (hidden)
    m.add("DEFI", mngw::hidden_defi(1));
  else
    m.add("FRAM", mngw::fram(1, &one));
  return m.image(image).add("ENDL", mngw::endl_(0)).finish();
}

// Object 1 stored, then `n` passes of a LOOP around the chunk.
static Bytes looped_chunk(std::uint32_t n, const char type[4], const Bytes &data) {
  return Mng(16, 16)
      .add("DEFI", mngw::defi(1))
      .image(kSmall)
      .add("LOOP", mngw::loop(0, n))
      .add(type, data)
      .add("ENDL", mngw::endl_(0))
      .finish();
}

// A hidden image and the chunk, all repeated `n` times by TERM.
static Bytes repeated_chunk(std::uint32_t n, const char type[4], const Bytes &data) {
  return Mng(16, 16)
      .add("TERM", mngw::term(3, 0, 0, n))
      .add("DEFI", mngw::hidden_defi(1))
      .image(kSmall)
      .add(type, data)
      .finish();
}

// Two 1000 x 1000 objects, and `n` passes of a PAST of the one onto the other.
static Bytes pasted_in_loop(std::uint32_t n) {
  return Mng(1000, 1000)
      .add("DEFI", mngw::defi(1))
      .image(mngw::pattern(1000, 1000))
      .add("DEFI", mngw::hidden_defi(2))
      .image(mngw::pattern(1000, 1000, 3))
      .add("LOOP", mngw::loop(0, n))
      .add("PAST", mngw::past(1, 2, 0, 0, 0, 1000, 0, 1000))
      .add("ENDL", mngw::endl_(0))
      .finish();
}

// `count` hidden basis objects of `side` x `side` 16-bit RGBA pixels, the
// first as a BASI and the others as its full clones when `cloned`.
static Bytes basis_objects(int count, std::uint32_t side, bool cloned) {
  Mng m(16, 16);
  for (int i = 1; i <= count; ++i) {
    if (cloned && i > 1) {
      m.add("CLON", mngw::clon(1, std::uint16_t(i), 0, 1));
      continue;
    }
    m.add("DEFI", mngw::hidden_defi(std::uint16_t(i)))
        .add("BASI", mngw::basi(side, side, 16, 6))
        .add("IEND", {});
  }
  return m.finish();
}

// A 16-bit grey image `width` pixels wide and 5 rows high, with a gAMA.
static Bytes wide_grey16(std::uint32_t width, bool gamma) {
  Bytes ihdr;
  mngw::put_be32(ihdr, width);
  mngw::put_be32(ihdr, 5);
  ihdr.insert(ihdr.end(), {16, 0, 0, 0, 0});
  Bytes gama;
  mngw::put_be32(gama, 45455);
  Mng m(16, 16);
  if (gamma) m.add("gAMA", gama);
  return m.add("IHDR", ihdr)
      .add("IDAT", mngw::zlib_compress(Bytes(std::size_t(5) * (1 + width * 2), 0), 9))
      .add("IEND", {})
      .finish();
}

// A delta image of object 1, the 16 x 16 concrete object with alpha, of
// type 1 on the 8 x 2 block at (x, 0).
static Bytes delta_rows(std::uint32_t x) {
  Bytes rows(std::size_t(2) * 33, 1);
  rows[0] = rows[33] = 0;
  Bytes b = mngw::chunk("DHDR", mngw::dhdr(1, 1, 8, 2, x, 0));
  mngw::append(b, mngw::chunk("IDAT", mngw::zlib_compress(rows, 6)));
  mngw::append(b, mngw::chunk("IEND", {}));
  return b;
}

// A `w` x `h` frame: object 1 stored from `img` and shown in `frames`
// frames of 1 ms each, empty SHOWs, then what `after` adds.
static Bytes after_frames(std::uint32_t w, std::uint32_t h, const Bytes &object, int frames,
                          const Bytes &after) {
  const std::uint32_t one = 1;
  Mng m(w, h);
  m.add("FRAM", mngw::fram(1, &one)).add_raw(object);
  for (int i = 0; i < frames; ++i) m.add("SHOW", {});
  return m.add_raw(after).finish();
}

// A 2000 x 2000 object of one colour, stored hidden as object `id`.
static Bytes large_object(std::uint16_t id, bool hidden) {
  Bytes b = mngw::chunk("DEFI", hidden ? mngw::hidden_defi(id) : mngw::defi(id));
  mngw::append(b, mngw::png_chunks(Image(2000, 2000, {40, 90, 160, 255}), 9));
  return b;
}

// After 3001 frames of a small image in a 2000 x 2000 frame, `shows`
// passes of a zero-delay LOOP showing a 2000 x 2000 object.
static Bytes shows_after_frames(std::uint32_t shows) {
  const std::uint32_t zero = 0;
  Bytes after = large_object(2, true);
  mngw::append(after, mngw::chunk("FRAM", mngw::fram(1, &zero)));
  mngw::append(after, mngw::chunk("LOOP", mngw::loop(0, shows)));
  mngw::append(after, mngw::chunk("SHOW", id_range(2, 2)));
  mngw::append(after, mngw::chunk("ENDL", mngw::endl_(0)));
  return after_frames(2000, 2000, stored(mngw::defi(1)), 3001, after);
}

static Bytes prefix(std::size_t n) {
  const Bytes still = fixtures::still();
  return Bytes(still.begin(), still.begin() + n);
}

static constexpr std::uint32_t kZero = 0, kTen = 10;
// Past the 3001 frames of 1 ms that the rows far ahead start with.
static constexpr unsigned kFarReach = 3010;

// Frame sizes, as the header gives them.
static std::vector<Case> frames() {
  return {
      {"frame 0 x 16", frame_of(0, 16), Outcome::kReadError, "frame-zero-width", Library::kFaults},
      {"frame 0 x 16 with nothing in it", Mng(0, 16).finish(), Outcome::kPlays},
      {"frame 16 x 0", frame_of(16, 0), Outcome::kPlays},
      {"frame 10000 x 10000", frame_of(10000, 10000), Outcome::kReadError, "", Library::kHeavy},
      {"frame 10001 x 1", frame_of(10001, 1), Outcome::kReadError, "", Library::kRefuses},
      {"frame 65536 x 65536", frame_of(65536, 65536), Outcome::kReadError, "", Library::kRefuses},
      {"frame 4294967295 x 4294967295", frame_of(4294967295u, 4294967295u), Outcome::kReadError, "",
       Library::kRefuses},
      {"frame 0 x 16777316", frame_of(0, 16777316), Outcome::kReadError, "frame-zero-width",
       Library::kRefuses},
  };
}

// MAGN: its factors and margins, and fields cut short.
static std::vector<Case> magnification() {
  return {
      {"MAGN bottom margin 10000, 159 bytes", magn_margin_159(), Outcome::kReadError,
       "magn-bottom-above-left", Library::kFaults},
      {"MAGN bottom factor above the left", magnified(2, 2, 1, 2, 2, 3), Outcome::kReadError,
       "magn-bottom-above-left", Library::kFaults},
      {"MAGN factor 0", magnified(2, 2, 2, 0, 2, 2), Outcome::kReadError, "magn-zero-factor",
       Library::kFaults},
      {"MAGN factors 2", magnified(2, 2, 2, 2, 2, 2), Outcome::kPlays},
      {"MAGN factors 3 with margins 1", magnified(3, 3, 1, 1, 1, 1), Outcome::kPlays},
      {"MAGN factors 100", magnified(100, 100, 100, 100, 100, 100), Outcome::kPlays},
      // The library keeps a magnified object in its own colour type, and
      // counts its bytes in 32 bits: 23184 x 23184 grey pixels it holds,
      // as it does 8000 x 8000 RGB ones, given time; the same in 16-bit
      // RGBA wrap the count, and 32000 x 32000 RGBA pixels are more than
      // the probe's memory.
      {"MAGN factors 500 on 16 x 16",
       magnified(500, 500, 500, 500, 500, 500, mngw::pattern(16, 16)), Outcome::kReadError, "",
       Library::kHeavy},
      {"MAGN factors 1449 on 16 x 16 grey", magnified_as(0, 8, 1449), Outcome::kReadError, "",
       Library::kHeavy},
      {"MAGN factors 1449 on 16 x 16 of 16-bit RGBA", magnified_as(6, 16, 1449),
       Outcome::kReadError, "magn-outgrows", Library::kFaults},
      {"MAGN factors 2000 on 16 x 16 RGBA", magnified_as(6, 8, 2000), Outcome::kReadError,
       "magn-outgrows", Library::kExhausts},
      {"MAGN factors 65535", magnified(65535, 65535, 65535, 65535, 65535, 65535),
       Outcome::kReadError, "magn-outgrows", Library::kExhausts},
      // How the library reads MAGN fields cut short, and methods 0.
      {"MAGN of 10 bytes, X method 0", magn_raw({0, 1, 0, 1, 0, 0, 2, 0, 2, 0}, 0),
       Outcome::kPlays},
      {"MAGN of 10 bytes, its left factor cut", magn_raw({0, 1, 0, 1, 1, 0, 2, 0, 2, 0}, 0),
       Outcome::kPlays},
      {"MAGN of 3 bytes, its last id completed by the CRC", magn_raw({0, 1, 0xFF}, 0xFF000000),
       Outcome::kReadError, "magn-last-id", Library::kExhausts},
      {"MAGN of 3 bytes, its last id completed otherwise", magn_raw({0, 1, 0x00}, 0x01000000),
       Outcome::kPlays},
      {"MAGN of one byte",
       [] {
         // Its CRC begins with 0xFF, which the library reads as the id's low byte.
         Bytes b = Mng(16, 16).bytes();
         mngw::append(b, mngw::raw_chunk(1, "MAGN", {0xFF}, 0xFF9A0000));
         mngw::append(b, mngw::png_chunks(kSmall));
         mngw::append(b, mngw::chunk("MEND", {}));
         return b;
       }(),
       Outcome::kReadError, "magn-last-id", Library::kExhausts},
      {"MAGN of methods 0, zero factors",
       Mng(64, 64)
           .add("DEFI", mngw::defi(1))
           .image(kSmall)
           .add("MAGN", mngw::magn(1, 1, 0, 0, 0, 0, 0, 0, 0, 0))
           .add("SHOW", {})
           .finish(),
       Outcome::kPlays},
      {"MAGN of X method 0, a zero Y factor",
       Mng(64, 64)
           .add("DEFI", mngw::defi(1))
           .image(kSmall)
           .add("MAGN", mngw::magn(1, 1, 0, 2, 0, 2, 2, 2, 2, 1))
           .add("SHOW", {})
           .finish(),
       Outcome::kReadError, "magn-zero-factor", Library::kFaults},
      {"MAGN by 2 of an object defined with no image",
       Mng(64, 64)
           .add("DEFI", mngw::defi(1))
           .add("MAGN", mngw::magn(1, 1, 1, 2, 2, 2, 2, 2, 2, 1))
           .add("SHOW", {})
           .finish(),
       Outcome::kPlays},
      {"MAGN of an object defined with no image",
       Mng(64, 64)
           .add("DEFI", mngw::defi(1))
           .add("MAGN", mngw::magn(1, 3, 3, 256, 767, 65534, 65534, 65534, 1, 1))
           .add("SHOW", {})
           .finish(),
       Outcome::kReadError, "magn-of-empty-object", Library::kExhausts},
  };
}

// MAGN over ranges of ids, and MAGN of what earlier ones made.
static std::vector<Case> magnification_work() {
  return {
      {"MAGN of objects 1 to 65534", magn_ids(1, 65534), Outcome::kPlays},
      {"MAGN of objects 1 to 65535", magn_ids(1, 65535), Outcome::kReadError, "magn-last-id",
       Library::kExhausts},
      // Each MAGN looks every object up for every id of its range: no one
      // chunk is slow, the read of them all takes its time.
      {"30 MAGN of every id over 30 objects", magn_sweeps(30), Outcome::kPlays},
      {"10 MAGN of every id over 10 objects", magn_sweeps(10), Outcome::kPlays},
      {"LOOP of 100000 MAGN of every id", looped_chunk(100000, "MAGN", id_range(1, 65534)),
       Outcome::kReadError, "", Library::kExhausts},
      // Each MAGN starts from what the last one made.
      {"MAGN by 2305, then by 2049", magnified_again({{2305, 1}, {2049, 1}}), Outcome::kReadError,
       "magn-pixels", Library::kExhausts},
      {"MAGN by 2, then by 2", magnified_again({{2, 2}, {2, 2}}), Outcome::kPlays},
      {"MAGN by 2100 x 256, then 30 by 1",
       remagnified(32, mngw::magn(1, 65534, 1, 1, 256, 2100, 1, 1, 1, 1), 30), Outcome::kReadError,
       "", Library::kHeavy},
      // Magnifying costs the library the square of an object's width.
      {"36 objects widened to 2050, then 49 MAGN of every id", widened(36, 2049, 49),
       Outcome::kReadError, "", Library::kHeavy},
      {"10 objects widened to 500, then 8 MAGN of every id", widened(10, 499, 8), Outcome::kPlays},
      {"MAGN of a LOOP of 20 around it",
       Mng(64, 64)
           .add("DEFI", mngw::defi(1))
           .image(mngw::pattern(2, 2))
           .add("LOOP", mngw::loop(0, 20))
           .add("MAGN", mngw::magn(1, 1, 1, 2, 2, 2, 2, 2, 2, 1))
           .add("SHOW", id_range(1, 1))
           .add("ENDL", mngw::endl_(0))
           .finish(),
       Outcome::kReadError, "magn-outgrows", Library::kExhausts},
      {"MAGN of an object defined in each pass of a LOOP",
       Mng(64, 64)
           .add("LOOP", mngw::loop(0, 20))
           .add("DEFI", mngw::defi(1))
           .image(mngw::pattern(2, 2))
           .add("MAGN", mngw::magn(1, 1, 1, 2, 2, 2, 2, 2, 2, 1))
           .add("SHOW", id_range(1, 1))
           .add("ENDL", mngw::endl_(0))
           .finish(),
       Outcome::kPlays},
  };
}

// Object 1 cloned as object 2 by a CLON of `clone_type`, then stored again.
static Bytes cloned_then_stored(std::uint8_t clone_type) {
  return Mng(16, 16)
      .add("DEFI", mngw::defi(1))
      .image(mngw::pattern(16, 16))
      .add("CLON", mngw::clon(1, 2, clone_type))
      .add("DEFI", mngw::defi(1))
      .image(mngw::pattern(16, 16, 2))
      .add("SHOW", id_range(1, 1))
      .finish();
}

// Objects: object 0 and DEFI, clones, pastes, and ranges of ids.
static std::vector<Case> objects() {
  return {
      {"object 0 then DEFI of object 1",
       Mng(16, 16).image(kSmall).add("DEFI", mngw::defi(1)).image(kSmall).finish(),
       Outcome::kReadError, "defi-after-object-0", Library::kFaults},
      {"object 0 of no pixels, then DEFI of object 1",
       Mng(16, 16)
           .add_raw(mngw::png_chunks_raw(37120, 0, 2, mngw::zlib_compress(Bytes(64, 0), 6)))
           .add("DEFI", mngw::defi(1))
           .image(kSmall)
           .finish(),
       Outcome::kReadError, "defi-after-object-0", Library::kFaults},
      {"DEFI 0, object 0, then DEFI of object 1",
       Mng(16, 16)
           .add("DEFI", mngw::defi(0))
           .image(kSmall)
           .add("DEFI", mngw::defi(1))
           .image(kSmall)
           .finish(),
       Outcome::kPlays},
      {"PAST from a negative offset", pasted(2, -4, -4), Outcome::kReadError, "", Library::kFaults},
      {"PAST from a positive offset", pasted(2, 2, 2), Outcome::kPlays},
      // A write past a small block, in a slab, then a long call of the
      // library: found within a small part of the budget, not at its end.
      {"PAST onto a 16-bit grey and alpha object", pasted_onto_grey_alpha(16, 0),
       Outcome::kReadError, "", Library::kFaults},
      {"PAST onto an 8-bit grey and alpha object", pasted_onto_grey_alpha(8, 0), Outcome::kPlays},
      {"PAST onto a 16-bit grey and alpha object in a LOOP of 1000000000",
       pasted_onto_grey_alpha(16, 1000000000), Outcome::kReadError, "", Library::kFaults},
      {"PAST onto an 8-bit grey and alpha object in a LOOP of 1000000000",
       pasted_onto_grey_alpha(8, 1000000000), Outcome::kReadError, "", Library::kExhausts},
      {"PAST from an object that does not exist", pasted(7, 0, 0), Outcome::kReadError, "",
       Library::kExhausts},
      // The library frees a block twice only in its release, which the view
      // makes safe: the picture plays.
      {"partial CLON, then the object stored again", cloned_then_stored(1), Outcome::kPlays, "",
       Library::kFaults},
      {"full CLON, then the object stored again", cloned_then_stored(0), Outcome::kPlays},
      {"MOVE of objects 1 to 65535",
       Mng(16, 16)
           .add("DEFI", mngw::defi(1))
           .image(kSmall)
           .add("MOVE", mngw::move(1, 65535, 2, 2))
           .finish(),
       Outcome::kReadError, "", Library::kExhausts},
      {"MOVE of objects 1 to 65534",
       Mng(16, 16)
           .add("DEFI", mngw::defi(1))
           .image(kSmall)
           .add("MOVE", mngw::move(1, 65534, 2, 2))
           .finish(),
       Outcome::kPlays},
      {"CLIP of objects 1 to 65535",
       Mng(16, 16)
           .add("DEFI", mngw::defi(1))
           .image(kSmall)
           .add("CLIP", mngw::clip(1, 65535, 0, 8, 0, 8))
           .finish(),
       Outcome::kReadError, "", Library::kExhausts},
      {"CLIP of objects 1 to 65534",
       Mng(16, 16)
           .add("DEFI", mngw::defi(1))
           .image(kSmall)
           .add("CLIP", mngw::clip(1, 65534, 0, 8, 0, 8))
           .finish(),
       Outcome::kPlays},
      // The library writes the image's details into the object the DISC has
      // just freed.
      {"DEFI of object 1, its DISC, then an image",
       Mng(16, 16).add("DEFI", mngw::defi(1)).add("DISC", {0, 1}).image(kSmall).finish(),
       Outcome::kReadError, "", Library::kFaults},
      {"DEFI of object 1, an image, then its DISC",
       Mng(16, 16).add("DEFI", mngw::defi(1)).image(kSmall).add("DISC", {0, 1}).finish(),
       Outcome::kPlays},
  };
}

// Chunks over every id, repeated by LOOP or TERM.
static std::vector<Case> repeated_ranges() {
  const Bytes shows_all = {0, 1, 0x7F, 0xFE, 3};  // SHOW of objects 1 to 32766, marking them
  return {
      {"LOOP of 100000 MOVE of every id", looped_chunk(100000, "MOVE", mngw::move(1, 65534, 1, 1)),
       Outcome::kReadError, "", Library::kExhausts},
      {"LOOP of 100 MOVE of every id", looped_chunk(100, "MOVE", mngw::move(1, 65534, 1, 1)),
       Outcome::kPlays},
      {"LOOP of 100000 CLIP of every id",
       looped_chunk(100000, "CLIP", mngw::clip(1, 65534, 0, 8, 0, 8)), Outcome::kReadError, "",
       Library::kExhausts},
      {"LOOP of 100000 SHOW of every id", looped_chunk(100000, "SHOW", id_range(1, 32766)),
       Outcome::kReadError, "", Library::kExhausts},
      {"TERM repeating a MOVE of every id 100000 times",
       repeated_chunk(100000, "MOVE", mngw::move(1, 65534, 1, 1)), Outcome::kReadError, "",
       Library::kExhausts},
      {"TERM repeating a MOVE of every id 100 times",
       repeated_chunk(100, "MOVE", mngw::move(1, 65534, 1, 1)), Outcome::kPlays},
      {"TERM repeating a SHOW of every id 100000 times", repeated_chunk(100000, "SHOW", shows_all),
       Outcome::kReadError, "", Library::kExhausts},
      {"LOOP of 1000 PAST of 1000 x 1000", pasted_in_loop(1000), Outcome::kReadError, "",
       Library::kHeavy},
      {"LOOP of 10 PAST of 1000 x 1000", pasted_in_loop(10), Outcome::kPlays},
  };
}

// LOOPs: counts, nesting and delays.
static std::vector<Case> loops() {
  return {
      {"zero-delay LOOP of 0x7FFFFFFF", looped(0x7FFFFFFF, &kZero), Outcome::kReadError,
       "loop-display", Library::kExhausts},
      {"zero-delay LOOP of 100000", looped(100000, &kZero), Outcome::kPlays},
      {"nested zero-delay LOOPs 10000 x 1000", nested_zero_delay(10000, 1000), Outcome::kReadError,
       "", Library::kHeavy},
      {"empty LOOP of 0x7FFFFFFF", empty_loop(0x7FFFFFFF), Outcome::kReadError, "",
       Library::kExhausts},
      {"LOOP of 0x7FFFFFFF without FRAM", looped(0x7FFFFFFF, nullptr), Outcome::kPlays},
      {"LOOP of 0x7FFFFFFF, 10 ms frames", looped(0x7FFFFFFF, &kTen), Outcome::kPlays},
      {"0 ticks per second", looped(0x7FFFFFFF, &kTen, 0), Outcome::kPlays},
      {"LOOP of 1000, 10 ms frames", looped(1000, &kTen), Outcome::kPlays},
      {"LOOP of 0x7FFFFFFE, 10 ms frames", looped(0x7FFFFFFE, &kTen), Outcome::kReadError,
       "loop-read", Library::kExhausts},
      {"nested LOOPs 5000 x 5000, 10 ms frames", nested_timed(5000, 5000), Outcome::kReadError, "",
       Library::kHeavy},
      {"nested LOOPs 10000 x 1000, 26 ms frames",
       [] {
         const std::uint32_t delay = 26;
         return Mng(16, 16)
             .add("FRAM", mngw::fram(1, &delay))
             .add("LOOP", mngw::loop(0, 10000))
             .add("LOOP", mngw::loop(1, 1000))
             .image(kSmall)
             .add("ENDL", mngw::endl_(1))
             .add("ENDL", mngw::endl_(0))
             .finish();
       }(),
       Outcome::kReadError, "", Library::kHeavy},
      {"LOOP of 1000 around a 1000 x 1000 image, 10 ms",
       Mng(1000, 1000)
           .add("LOOP", mngw::loop(0, 1000))
           .add("FRAM", mngw::fram(1, &kTen))
           .image(mngw::pattern(1000, 1000))
           .add("ENDL", mngw::endl_(0))
           .finish(),
       Outcome::kReadError, "", Library::kHeavy},
      // each frame a while to draw, the window usable between them
      {"endless LOOP around an 8388612 x 4 image",
       Mng(4096, 4096)
           .add("LOOP", mngw::loop(0, 0x7FFFFFFF))
           .add_raw(mngw::png_chunks_raw(8388612, 4, 2, mngw::zlib_compress(Bytes(64, 0), 6)))
           .add("ENDL", mngw::endl_(0))
           .finish(),
       Outcome::kReadError, "", Library::kHeavy},
      {"zero-delay LOOP of 100000 around a 15597572 x 4 image",
       Mng(16, 16)
           .add("LOOP", mngw::loop(0, 100000))
           .add("FRAM", mngw::fram(1, &kZero))
           .add_raw(mngw::png_chunks_raw(15597572, 4, 2, mngw::zlib_compress(Bytes(64, 0), 6)))
           .add("ENDL", mngw::endl_(0))
           .finish(),
       Outcome::kReadError, "loop-read", Library::kExhausts},
  };
}

// Before the first image each frame boundary clears the whole frame, and
// none of it waits.
static std::vector<Case> clearing() {
  return {
      {"LOOP of 10486058 FRAM before any image", boundaries_first(16, 16, 10486058, 0x49454E44),
       Outcome::kReadError, "", Library::kHeavy},
      {"LOOP of 100000 FRAM before any image, 4112 x 16",
       boundaries_first(4112, 16, 100000, 0x49454E44), Outcome::kReadError, "", Library::kHeavy},
      {"LOOP of 1000 FRAM before any image, 1000 x 1000", boundaries_first(1000, 1000, 1000, 0),
       Outcome::kReadError, "", Library::kHeavy},
      {"LOOP of 10000 FRAM before any image", boundaries_first(16, 16, 10000, 0), Outcome::kPlays},
      {"LOOP of 20 FRAM before any image, 1000 x 1000", boundaries_first(1000, 1000, 20, 0),
       Outcome::kPlays},
      {"LOOP of 2000 FRAM before any image, 1000 x 1000", boundaries_first(1000, 1000, 2000, 0),
       Outcome::kReadError, "", Library::kHeavy},
      {"LOOP of 1000 FRAM after an image, 1000 x 1000",
       Mng(1000, 1000)
           .image(kSmall)
           .add("LOOP", mngw::loop(0, 1000))
           .add("FRAM", mngw::fram(1, &kZero))
           .add("ENDL", mngw::endl_(0))
           .finish(),
       Outcome::kPlays},
      {"zero-delay LOOP of 1000 FRAM and image, 1000 x 1000",
       Mng(1000, 1000)
           .add("LOOP", mngw::loop(0, 1000))
           .add("FRAM", mngw::fram(1, &kZero))
           .image(kSmall)
           .add("ENDL", mngw::endl_(0))
           .finish(),
       Outcome::kPlays},
  };
}

// TERM: what it repeats, and where it stands.
static std::vector<Case> terms() {
  Bytes one_shot_zero = {1, 0, 1, 0, 0, 0, 0, 0, 0, 0};  // mode 1, a delay of 0 for this subframe
  Bytes mode5 = mngw::fram_delay(10);
  mode5[0] = 5;
  return {
      {"TERM repeating nothing 1229278789 times",
       Mng(24, 16).add("TERM", mngw::term(3, 0, 0, 0x49454e44)).finish(), Outcome::kReadError, "",
       Library::kExhausts},
      {"TERM repeating nothing 100000 times",
       Mng(24, 16).add("TERM", mngw::term(3, 0, 10, 99999)).finish(), Outcome::kPlays},
      {"TERM repeating a delayed frame with nothing in it",
       [] {
         const std::uint32_t delay = 850;
         return Mng(24, 16)
             .add("TERM", mngw::term(3, 0, 0, 0x7FFFFFFF))
             .add("FRAM", mngw::fram(1, &delay))
             .finish();
       }(),
       Outcome::kReadError, "term-repeat", Library::kExhausts},
      {"TERM repeating a zero-delay frame for ever",
       Mng(16, 16)
           .add("TERM", mngw::term(3, 0, 0, 0x7FFFFFFF))
           .add("FRAM", mngw::fram(1, &kZero))
           .image(kSmall)
           .finish(),
       Outcome::kReadError, "term-repeat", Library::kExhausts},
      {"TERM repeating a zero-delay frame for ever, 10 ms apart",
       Mng(16, 16)
           .add("TERM", mngw::term(3, 0, 10, 0x7FFFFFFF))
           .add("FRAM", mngw::fram(1, &kZero))
           .image(kSmall)
           .finish(),
       Outcome::kPlays},
      {"TERM repeating a frame of a one-shot zero delay", repeated_one_shot(0), Outcome::kReadError,
       "term-repeat", Library::kExhausts},
      {"TERM repeating a frame of a one-shot 10 ms delay", repeated_one_shot(10), Outcome::kPlays},
      {"TERM repeating a frame of framing mode 5 for ever",
       Mng(16, 16)
           .add("TERM", mngw::term(3, 0, 0, 0x7FFFFFFF))
           .add("FRAM", mode5)
           .image(kSmall)
           .finish(),
       Outcome::kReadError, "term-repeat", Library::kExhausts},
      {"TERM showing the first frame of none", Mng(24, 16).add("TERM", mngw::term(2)).finish(),
       Outcome::kReadError, "term-first-of-none", Library::kExhausts},
      {"TERM showing the first frame",
       Mng(24, 16).add("TERM", mngw::term(2)).image(kSmall).finish(), Outcome::kPlays},
      {"TERM after the images, showing the first frame",
       Mng(16, 16).image(kSmall).add("TERM", mngw::term(2)).finish(), Outcome::kReadError, "",
       Library::kExhausts},
      {"TERM after the images, repeating them",
       Mng(16, 16).image(kSmall).add("TERM", mngw::term(3, 0, 10, 0x7FFFFFFF)).finish(),
       Outcome::kReadError, "", Library::kExhausts},
      {"TERM after the images, showing the last frame",
       Mng(16, 16).image(kSmall).add("TERM", mngw::term(0)).finish(), Outcome::kPlays},
      {"one-shot FRAM delay of 0 over two images, repeated",
       Mng(16, 16)
           .add("TERM", mngw::term(3, 0, 0, 0x7FFFFFFF))
           .add("FRAM", mngw::fram(1, &kTen))
           .add("FRAM", one_shot_zero)
           .image(kSmall)
           .image(kSmall)
           .finish(),
       Outcome::kReadError, "", Library::kExhausts},
  };
}

// Hidden images in endless loops: a frame that shows nothing has its delay
// left unwaited for.
static std::vector<Case> visibility() {
  return {
      {"endless LOOP of hidden images", endless_around(mngw::hidden_defi(1)), Outcome::kReadError,
       "loop-display", Library::kExhausts},
      {"endless LOOP of images after a hiding DEFI",
       Mng(16, 16)
           .add("DEFI", mngw::hidden_defi(1))
           .image(kSmall)
           .add("LOOP", mngw::loop(0, 0x7FFFFFFF))
           .add("FRAM", mngw::fram(1, &kTen))
           .image(kSmall)
           .add("ENDL", mngw::endl_(0))
           .finish(),
       Outcome::kReadError, "loop-display", Library::kExhausts},
      {"TERM repeating hidden images for ever",
       Mng(16, 16)
           .add("TERM", mngw::term(3, 0, 10, 0x7FFFFFFF))
           .add("FRAM", mngw::fram(1, &kTen))
           .add("DEFI", mngw::hidden_defi(1))
           .image(kSmall)
           .finish(),
       Outcome::kReadError, "term-repeat", Library::kExhausts},
      {"TERM showing the first frame of hidden images",
       Mng(16, 16)
           .add("TERM", mngw::term(2))
           .add("DEFI", mngw::hidden_defi(1))
           .image(kSmall)
           .finish(),
       Outcome::kReadError, "term-first-of-none", Library::kExhausts},
      {"endless LOOP of hidden images, each then shown",
       endless_around(mngw::hidden_defi(1), mngw::chunk("SHOW", id_range(1, 1))), Outcome::kPlays},
      {"endless LOOP of object 0 under a hiding DEFI", endless_around(mngw::hidden_defi(0)),
       Outcome::kPlays},
      {"endless LOOP of images hidden by the DEFI after them",
       Mng(16, 16)
           .add("DEFI", mngw::defi(0))
           .add("LOOP", mngw::loop(0, 0x7FFFFFFF))
           .add("FRAM", mngw::fram(1, &kTen))
           .image(kSmall)
           .add("DEFI", mngw::hidden_defi(1))
           .add("ENDL", mngw::endl_(0))
           .finish(),
       Outcome::kReadError, "loop-display", Library::kExhausts},
      {"endless LOOP of images hidden and shown by DEFI",
       Mng(16, 16)
           .add("DEFI", mngw::defi(0))
           .add("LOOP", mngw::loop(0, 0x7FFFFFFF))
           .add("FRAM", mngw::fram(1, &kTen))
           .image(kSmall)
           .add("DEFI", mngw::hidden_defi(1))
           .image(kSmall)
           .add("DEFI", mngw::defi(2))
           .add("ENDL", mngw::endl_(0))
           .finish(),
       Outcome::kPlays},
      {"endless LOOP of images after a DEFI of only an id",
       Mng(16, 16)
           .add("DEFI", mngw::hidden_defi(1))
           .image(kSmall)
           .add("LOOP", mngw::loop(0, 0x7FFFFFFF))
           .add("FRAM", mngw::fram(1, &kTen))
           .add("DEFI", {0, 2})
           .image(kSmall)
           .add("ENDL", mngw::endl_(0))
           .finish(),
       Outcome::kPlays},
      {"delta images of a shown object", endless_deltas({0, 1, 0, 1}), Outcome::kPlays},
      {"delta images of a hidden object", endless_deltas({0, 1, 1, 1}), Outcome::kReadError, "",
       Library::kExhausts},
  };
}

// SHOW: of what, and in which mode.
static std::vector<Case> shows() {
  const Bytes one = id_range(1, 1), hidden_one = stored(mngw::hidden_defi(1));
  Bytes discarded = hidden_one;
  mngw::append(discarded, mngw::chunk("DISC", {0, 1}));
  Bytes other_hidden = stored(mngw::defi(1));
  mngw::append(other_hidden, stored(mngw::hidden_defi(2)));
  Bytes other_discarded = stored(mngw::defi(1));
  mngw::append(other_discarded, stored(mngw::defi(2)));
  mngw::append(other_discarded, mngw::chunk("DISC", {0, 2}));
  std::vector<Case> rows = {
      {"SHOW of objects 20480 to 32767", show_ids(20480, 32767), Outcome::kReadError,
       "show-last-id", Library::kExhausts},
      {"SHOW of objects 32752 to 32784", show_ids(32752, 32784), Outcome::kPlays},
      {"SHOW of no object", endless_show({}, one), Outcome::kReadError, "loop-display",
       Library::kExhausts},
      {"SHOW of object 0", endless_show(mngw::png_chunks(kSmall), id_range(0, 0)),
       Outcome::kReadError, "loop-display", Library::kExhausts},
      {"SHOW of a discarded object", endless_show(discarded, one), Outcome::kReadError, "",
       Library::kExhausts},
      {"empty SHOW, object 1 hidden", endless_show(hidden_one, {}), Outcome::kReadError, "",
       Library::kExhausts},
      {"empty SHOW, object 1 shown", endless_show(stored(mngw::defi(1)), {}), Outcome::kPlays},
      {"SHOW of objects 5 to 2, object 3 hidden",
       endless_show(stored(mngw::hidden_defi(3)), id_range(5, 2)), Outcome::kPlays},
      {"SHOW mode 2 of a shown object", endless_show(stored(mngw::defi(1)), {0, 1, 0, 1, 2}),
       Outcome::kPlays},
      // Whether objects of a SHOW are hidden or discarded elsewhere in the
      // stream, which the check does not follow.
      {"SHOW mode 2 of a shown object, another hidden", endless_show(other_hidden, {0, 1, 0, 1, 2}),
       Outcome::kPlays},
      {"SHOW of an object, another discarded", endless_show(other_discarded, one), Outcome::kPlays},
  };
  // Each SHOW mode on a hidden object: 0 and 6 display it, 4 toggles it
  // into view every other pass, and the others mark or toggle it and show
  // nothing, which the check sees, but for mode 2, which shows the range's
  // visible objects and leaves it to the escort to find there are none.
  struct ModeRow {
    Outcome outcome = Outcome::kPlays;
    const char *check = "";
    Library library = Library::kPlays;
  };
  const ModeRow hang = {Outcome::kReadError, "loop-display", Library::kExhausts};
  const ModeRow kModes[] = {
      {}, hang, {Outcome::kReadError, "", Library::kExhausts}, hang, {}, hang, {}, hang, hang};
  for (std::size_t mode = 0; mode < std::size(kModes); ++mode)
    rows.push_back({"SHOW mode " + std::to_string(mode) + " of a hidden object",
                    endless_show(hidden_one, {0, 1, 0, 1, std::uint8_t(mode)}),
                    kModes[mode].outcome, kModes[mode].check, kModes[mode].library});
  return rows;
}

// FRAM: fields announced and missing, and framing modes.
static std::vector<Case> framing() {
  Bytes mode5 = mngw::fram_delay(10);
  mode5[0] = 5;
  return {
      {"FRAM announcing more than it holds", fram_overrun(), Outcome::kReadError, "fram-overrun",
       Library::kRefuses},
      // What the check's fuzz target found: the sync-id list sized from less
      // than nothing.
      {"FRAM announcing a timeout it lacks, then sync ids",
       Mng(16, 16).add("FRAM", {1, 0, 2, 1, 0, 0x22, 0, 0, 0, 10}).image(kSmall).finish(),
       Outcome::kReadError, "fram-overrun", Library::kExhausts},
      {"FRAM announcing a delay it lacks, then sync ids",
       Mng(16, 16).add("FRAM", {1, 0, 2, 0, 0, 1, 0, 0}).image(kSmall).finish(),
       Outcome::kReadError, "fram-overrun", Library::kRefuses},
      {"FRAM of a name, a clipping it lacks, then sync ids",
       Mng(16, 16).add("FRAM", {0, 2, 4, 4, 0, 0, 0, 2, 8, 2}).image(kSmall).finish(),
       Outcome::kReadError, "fram-overrun", Library::kExhausts},
      {"FRAM announcing a timeout it lacks, no sync ids",
       Mng(16, 16).add("FRAM", {1, 0, 2, 1, 0, 0, 0, 0, 0, 10}).image(kSmall).finish(),
       Outcome::kReadError, "", Library::kRefuses},
      {"FRAM of a delay and sync ids",
       Mng(16, 16).add("FRAM", {1, 0, 2, 0, 0, 1, 0, 0, 0, 10, 0, 0, 0, 5}).image(kSmall).finish(),
       Outcome::kPlays},
      // A framing mode the library does not know makes it ignore the delays.
      {"FRAM of framing mode 5 in an endless loop",
       Mng(16, 16)
           .add("LOOP", mngw::loop(0, 0x7FFFFFFF))
           .add("FRAM", mode5)
           .image(kSmall)
           .add("ENDL", mngw::endl_(0))
           .finish(),
       Outcome::kReadError, "loop-display", Library::kExhausts},
      {"FRAM of framing mode 5, played once",
       Mng(16, 16)
           .add("FRAM", mode5)
           .image(kSmall)
           .add("FRAM", mode5)
           .image(mngw::pattern(4, 4, 2))
           .finish(),
       Outcome::kPlays},
  };
}

// Images: their sizes, what their data inflates to, and large objects.
static std::vector<Case> images() {
  return {
      {"image 1000000 x 1", image_of(1000000, 1), Outcome::kPlays},
      {"image 403701760 x 0", image_of(403701760, 0), Outcome::kReadError, "image-too-large",
       Library::kExhausts},
      {"image 0 x 4", image_of(0, 4), Outcome::kReadError, "", Library::kRefuses},
      {"image size wrapping at 32 bits", wrapping_image(), Outcome::kReadError, "image-too-large",
       Library::kFaults},
      {"1 KB inflating to 2000 x 2000", inflation_bomb(2000), Outcome::kPlays},
      {"12 KB inflating to 10000 x 10000", inflation_bomb(10000), Outcome::kReadError, "",
       Library::kHeavy},
      {"three 10000 x 10000 RGBA16 objects", basis_objects(3, 10000, false), Outcome::kReadError,
       "", Library::kHeavy},
      {"one and two clones of a 10000 x 10000 RGBA16 object", basis_objects(3, 10000, true),
       Outcome::kReadError, "", Library::kHeavy},
      {"one 10000 x 10000 RGBA16 object", basis_objects(1, 10000, false), Outcome::kReadError, "",
       Library::kHeavy},
      {"one 1000 x 1000 RGBA16 object", basis_objects(1, 1000, false), Outcome::kPlays},
      {"20000000 x 5 16-bit grey image with gAMA", wide_grey16(20000000, true), Outcome::kReadError,
       "", Library::kHeavy},
      {"100000 x 5 16-bit grey image with gAMA", wide_grey16(100000, true), Outcome::kPlays},
      {"progressive JNG", jng_scans(256, 0), Outcome::kPlays},
      {"JNG with 3000 empty scans", jng_scans(1000, 3000), Outcome::kReadError, "",
       Library::kHeavy},
      {"JNG with 1000 empty scans", jng_scans(1000, 1000), Outcome::kReadError, "",
       Library::kHeavy},
  };
}

// A 16 x 16 image with the colour chunks given, each a type and its data.
static Bytes coloured(std::initializer_list<std::pair<const char *, Bytes>> colour) {
  Bytes image = mngw::png_chunks(mngw::pattern(16, 16));
  const std::size_t ihdr = 12 + 13;  // the colour chunks go after it
  Bytes b(image.begin(), image.begin() + ihdr);
  for (const auto &[type, data] : colour) mngw::append(b, mngw::chunk(type, data));
  b.insert(b.end(), image.begin() + ihdr, image.end());
  return Mng(16, 16).add_raw(b).finish();
}

static Bytes be32s(std::initializer_list<std::uint32_t> values) {
  Bytes b;
  for (std::uint32_t v : values) mngw::put_be32(b, v);
  return b;
}

// Colour management: libmng has lcms make the profiles, which must work
// inside the escort's sandbox as in the view.
static std::vector<Case> colours() {
  const Bytes gamma = be32s({45455});
  const Bytes chromaticities = be32s({31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000});
  return {
      {"image with gAMA", coloured({{"gAMA", gamma}}), Outcome::kPlays},
      {"image with gAMA and cHRM", coloured({{"gAMA", gamma}, {"cHRM", chromaticities}}),
       Outcome::kPlays},
      {"image with sRGB", coloured({{"sRGB", {0}}}), Outcome::kPlays},
  };
}

// Delta images whose block wraps at 32 bits, beside sound ones.
static std::vector<Case> deltas() {
  std::vector<Case> rows;
  for (std::uint8_t type : {std::uint8_t(1), std::uint8_t(2), std::uint8_t(4), std::uint8_t(5)}) {
    rows.push_back({"delta type " + std::to_string(type) + " at x 2^32 - 8",
                    delta_of(type, 0xFFFFFFF8u, 0), Outcome::kReadError, "", Library::kFaults});
    rows.push_back({"delta type " + std::to_string(type) + " at (4, 4)", delta_of(type, 4, 4),
                    Outcome::kPlays});
  }
  // The same picture six times: a play that stopped once frames repeat
  // would never reach the delta image.
  Mng m(16, 16);
  m.add_raw(concrete_object(true));
  for (int i = 0; i < 6; ++i) m.add("SHOW", id_range(1, 1));
  rows.push_back({"pictures repeating before a delta image at x 2^32 - 8",
                  m.add_raw(delta_rows(0xFFFFFFF8u)).finish(), Outcome::kStops, "",
                  Library::kFaults});
  return rows;
}

// The stream itself: chunk lengths, CRCs, order, and what is not an MNG.
static std::vector<Case> streams() {
  Bytes impostor = mngw::kMngSignature;  // a PNG behind an MNG signature
  mngw::append(impostor, mngw::png_chunks(kSmall));
  return {
      {"chunk length 0x7FFFFFFF", with_chunk_length(0x7FFFFFFF), Outcome::kReadError, "",
       Library::kRefuses},
      {"chunk length 0xFFFFFFFF", with_chunk_length(0xFFFFFFFF), Outcome::kReadError, "",
       Library::kRefuses},
      {"bad CRC", bad_crc(), Outcome::kPlays},
      {"chunk before MHDR", chunk_before_mhdr(), Outcome::kPlays},  // shows nothing
      {"second MHDR", Mng(16, 16).add("MHDR", mngw::mhdr(32, 32, 1000)).image(kSmall).finish(),
       Outcome::kReadError, "", Library::kRefuses},
      {"bytes after MEND",
       [] {
         Bytes b = fixtures::still();
         b.resize(b.size() + 100, 0xEE);
         return b;
       }(),
       Outcome::kPlays},
      {"PNG impostor", mngw::png_file(kSmall), Outcome::kNotMng, "", Library::kNotMng},
      {"JNG impostor", mngw::jng_file(kSmall), Outcome::kNotMng, "", Library::kNotMng},
      {"PNG chunks behind the MNG signature", impostor, Outcome::kPlays},  // shows nothing
      {"1 byte", prefix(1), Outcome::kTooShort, "", Library::kNotMng},
      {"27 bytes", prefix(27), Outcome::kTooShort, "", Library::kNotMng},
      {"28 bytes", prefix(28), Outcome::kReadError, "", Library::kRefuses},
  };
}

// Under an endless TERM, a PAST of object 1 into hidden object 2 whose
// target moves `drift` pixels a pass from the last one (target delta type
// 2), the source placed `start` pixels from the target: pasted further left
// each pass, it reaches x = -1 in pass start + 1.
static Bytes drifting_past(std::int32_t drift, std::int32_t start) {
  Bytes past;
  mngw::put_be16(past, 2);
  past.push_back(2);  // target relative to the last PAST's
  mngw::put_be32(past, std::uint32_t(drift));
  mngw::put_be32(past, 0);
  mngw::put_be16(past, 1);
  past.insert(past.end(), {0, 0, 1});  // over, as it is, offset from the target
  mngw::put_be32(past, std::uint32_t(start));
  mngw::put_be32(past, 0);
  past.push_back(0);
  for (std::int32_t v : {-0x7FFFFFFF, 0x7FFFFFFF, -0x7FFFFFFF, 0x7FFFFFFF})
    mngw::put_be32(past, std::uint32_t(v));
  Bytes hidden = mngw::hidden_defi(2);
  return Mng(16, 16)
      .add("TERM", mngw::term(3, 0, 10, 0x7FFFFFFF))
      .add("DEFI", mngw::defi(1))
      .image(mngw::pattern(16, 16))
      .add("DEFI", hidden)
      .image(mngw::pattern(4, 4, 3))
      .add("FRAM", mngw::fram_delay(10))
      .add("PAST", past)
      .add("SHOW", id_range(1, 1))
      .finish();
}

// Under an endless TERM, 40 hidden objects, two pictures in turn, shown by
// one SHOW in 40 frames of 10 ms, then a delta image of object 1 at (x, 0).
static Bytes one_show_of_40(std::uint32_t x) {
  Mng m(16, 16);
  m.add("TERM", mngw::term(3, 0, 10, 0x7FFFFFFF)).add("FRAM", mngw::fram_delay(10));
  for (std::uint16_t id = 1; id <= 40; ++id) {
    Bytes defi = mngw::hidden_defi(id);
    defi[3] = 1;  // concrete
    m.add("DEFI", defi).image(mngw::pattern(16, 16, id % 2u));
  }
  Bytes show = id_range(1, 40);
  show.push_back(0);
  return m.add("SHOW", show).add_raw(delta_rows(x)).finish();
}

// Passes of an endless animation that look alike and are not: what the
// library keeps changes, or a pass holds more frames than chunks, before a
// fault. The escort goes on for as long as the view plays.
static std::vector<Case> passes() {
  return {
      {"PAST drifting a pixel left a pass, under an endless TERM", drifting_past(-1, 40),
       Outcome::kStops, "", Library::kFaults, 100},
      {"PAST drifting a pixel right a pass, under an endless TERM", drifting_past(1, 40),
       Outcome::kPlays, "", Library::kPlays, 100},
      {"one SHOW of 40 frames alike two by two, then a delta image at x 2^32 - 8",
       one_show_of_40(0xFFFFFFF8u), Outcome::kStops, "", Library::kFaults, 50},
      {"one SHOW of 40 frames alike two by two, then a delta image at (4, 0)", one_show_of_40(4),
       Outcome::kPlays, "", Library::kPlays, 100},
  };
}

// Long animations and many small blocks: nothing short of the memory budget
// limits what plays.
static std::vector<Case> many() {
  std::vector<Image> frames;
  for (unsigned i = 0; i < 5000; ++i) frames.push_back(mngw::pattern(16, 16, i % 7));
  Mng texts(64, 64);
  for (int i = 0; i < 17000; ++i) texts.add("tEXt", {'a', 0, 'b'});
  return {
      {"5000 frames of 16 x 16, as ImageMagick writes them", mngw::one_tick_each(frames, 25, false),
       Outcome::kPlays},
      {"17000 text chunks before a 64 x 64 image: 51000 blocks",
       texts.image(mngw::pattern(64, 64)).finish(), Outcome::kPlays},
  };
}

// Plays that make and free far more than the memory budget, 4 MB at a
// time: what is live counts, not what was ever made.
static std::vector<Case> long_plays() {
  return {
      // 4.8 GB, a display call a pass
      {"LOOP of 1200 frames of 1 ms around a 1000 x 1000 RGBA image", large_image_loop(1200, false),
       Outcome::kPlays, "", Library::kPlays, 1210},
      // 40 GB in one read call, which takes the library about a second
      {"LOOP of 10000 around a hidden 1000 x 1000 RGBA image", large_image_loop(10000, true),
       Outcome::kReadError, "", Library::kHeavy},
  };
}

// What comes after thousands of frames, or after large ones: the escort is
// still ahead of the view there.
static std::vector<Case> far_ahead() {
  const Bytes small = stored(mngw::defi(1));
  auto after_3001 = [&](const Bytes &after) { return after_frames(16, 16, small, 3001, after); };
  auto large_after_60 = [](const Bytes &after) {
    return after_frames(2000, 2000, large_object(1, false), 60, after);
  };
  return {
      {"TERM after 3001 frames, showing the first frame",
       after_3001(mngw::chunk("TERM", mngw::term(2))), Outcome::kStops, "", Library::kExhausts,
       kFarReach},
      {"TERM after 3001 frames, repeating them",
       after_3001(mngw::chunk("TERM", mngw::term(3, 0, 10, 0x7FFFFFFF))), Outcome::kStops, "",
       Library::kExhausts, kFarReach},
      {"TERM after 3001 frames, showing the last frame",
       after_3001(mngw::chunk("TERM", mngw::term(0))), Outcome::kPlays, "", Library::kPlays,
       kFarReach},
      {"TERM after 60 frames of 2000 x 2000, showing the first frame",
       large_after_60(mngw::chunk("TERM", mngw::term(2))), Outcome::kStops, "", Library::kExhausts,
       70},
      {"TERM after 60 frames of 2000 x 2000, showing the last frame",
       large_after_60(mngw::chunk("TERM", mngw::term(0))), Outcome::kPlays, "", Library::kPlays,
       70},
      {"zero-delay LOOP of 260 SHOWs of 2000 x 2000 after 3001 frames", shows_after_frames(260),
       Outcome::kStops, "", Library::kHeavy, kFarReach},
      {"zero-delay LOOP of 2 SHOWs of 2000 x 2000 after 3001 frames", shows_after_frames(2),
       Outcome::kPlays, "", Library::kPlays, kFarReach},
      {"delta image at x 2^32 - 8 after 3001 frames",
       after_frames(16, 16, concrete_object(true), 3001, delta_rows(0xFFFFFFF8u)), Outcome::kStops,
       "", Library::kFaults, kFarReach},
      {"delta image at (4, 0) after 3001 frames",
       after_frames(16, 16, concrete_object(true), 3001, delta_rows(4)), Outcome::kPlays, "",
       Library::kPlays, kFarReach},
  };
}

namespace {

struct Family {
  const char *name;
  std::vector<Case> (*rows)();
};

}  // namespace

static constexpr Family kFamilies[] = {
    {"frames", frames},
    {"magnification", magnification},
    {"magnification_work", magnification_work},
    {"objects", objects},
    {"repeated_ranges", repeated_ranges},
    {"loops", loops},
    {"clearing", clearing},
    {"terms", terms},
    {"visibility", visibility},
    {"shows", shows},
    {"framing", framing},
    {"images", images},
    {"colours", colours},
    {"deltas", deltas},
    {"streams", streams},
    {"far_ahead", far_ahead},
    {"passes", passes},
    {"many", many},
    {"long_plays", long_plays},
};

std::vector<std::string> family_names() {
  std::vector<std::string> names;
  for (const Family &f : kFamilies) names.push_back(f.name);
  return names;
}

std::vector<Case> family(const std::string &name) {
  for (const Family &f : kFamilies)
    if (name == f.name) return f.rows();
  return {};
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const Family &f : kFamilies)
    for (Case &c : f.rows()) all.push_back(std::move(c));
  return all;
}

std::vector<mngw::Bytes> truncation_sources() {
  return {fixtures::still(), fixtures::timed(3, 20), fixtures::looping(2, 20)};
}

const char *library_name(Library library) {
  switch (library) {
    case Library::kPlays:
      return "plays";
    case Library::kRefuses:
      return "refuses";
    case Library::kFaults:
      return "faults";
    case Library::kExhausts:
      return "exhausts";
    case Library::kHeavy:
      return "heavy";
    case Library::kNotMng:
      return "not MNG";
  }
  return "?";
}

const char *outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::kPlays:
      return "plays";
    case Outcome::kReadError:
      return "read error";
    case Outcome::kStops:
      return "stops";
    case Outcome::kNotMng:
      return "not MNG";
    case Outcome::kTooShort:
      return "too short";
  }
  return "?";
}

std::vector<Outcome> outcomes(const Case &c, bool checked) {
  if (c.outcome == Outcome::kNotMng || c.outcome == Outcome::kTooShort) return {c.outcome};
  if (c.check.empty() || checked) {
    if (!c.check.empty()) return {Outcome::kReadError};
    // A heavy row is played, or refused for time at whichever call goes
    // over the budget on this machine: the first (a read error) or a later.
    if (c.library == Library::kHeavy)
      return {Outcome::kPlays, Outcome::kReadError, Outcome::kStops};
    return {c.outcome};
  }
  // The escort alone, with budgets of its own: it stops a fault or a hang
  // before the view gets there, wherever that is; anything else it may
  // play, or refuse for time.
  if ((c.library == Library::kFaults || c.library == Library::kExhausts) &&
      c.outcome != Outcome::kPlays)
    return {Outcome::kReadError, Outcome::kStops};
  return {Outcome::kPlays, Outcome::kReadError, Outcome::kStops};
}

const char *message_pattern(Outcome outcome) {
  switch (outcome) {
    case Outcome::kPlays:
      return nullptr;
    case Outcome::kReadError:
      return "libmng read error";
    case Outcome::kStops:
      return "mng_display_resume() return not good value";
    case Outcome::kNotMng:
      return "not mng format";
    case Outcome::kTooShort:
      return "*assertion 'data_size > 27' failed*";
  }
  return nullptr;
}

bool is_critical(Outcome outcome) { return outcome == Outcome::kTooShort; }

}  // namespace hostile
