#include "hostile.h"

#include <iterator>
#include <string>

#include "fixtures.h"

namespace hostile {

namespace {

using mngw::Bytes;
using mngw::Image;
using mngw::Mng;

const Image kSmall = mngw::pattern(4, 4);

Bytes frame_of(std::uint32_t w, std::uint32_t h) { return Mng(w, h).image(kSmall).finish(); }

Bytes magnified(std::uint16_t mx, std::uint16_t my, std::uint16_t ml, std::uint16_t mr,
                std::uint16_t mt, std::uint16_t mb, const Image &img = kSmall) {
  return Mng(64, 64)
      .add("DEFI", mngw::defi(1))
      .image(img)
      .add("MAGN", mngw::magn(1, 1, 1, mx, my, ml, mr, mt, mb, 1))
      .add("SHOW", {})
      .finish();
}

// The shortest file that shows the margin fault: no DEFI, MAGN first.
Bytes magn_margin_159() {
  return Mng(16, 16)
      .add("MAGN", mngw::magn(0, 0, 1, 2, 2, 2, 2, 2, 10000, 1))
      .image(kSmall)
      .finish();
}

Bytes looped(std::uint32_t iterations, const std::uint32_t *delay, std::uint32_t tps = 1000) {
  Mng m(16, 16, tps);
  m.add("LOOP", mngw::loop(0, iterations));
  if (delay) m.add("FRAM", mngw::fram(1, delay));
  return m.image(kSmall).add("ENDL", mngw::endl_(0)).finish();
}

Bytes nested_zero_delay(std::uint32_t outer, std::uint32_t inner) {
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

Bytes nested_timed(std::uint32_t outer, std::uint32_t inner) {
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
Bytes boundaries_first(std::uint32_t width, std::uint32_t height, std::uint32_t iterations,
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
Bytes endless_around(const Bytes &defi, const Bytes &after = {}) {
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
Bytes endless_show(const Bytes &before, const Bytes &show) {
  const std::uint32_t ten = 10;
  return Mng(16, 16).add_raw(before).add("LOOP", mngw::loop(0, 0x7FFFFFFF))
      .add("FRAM", mngw::fram(1, &ten)).add("SHOW", show).add("ENDL", mngw::endl_(0)).finish();
}

// Object 1 stored by `defi`, then changed by a delta image in each 100 ms
// frame of an endless loop.
Bytes endless_deltas(const Bytes &defi) {
  const std::uint32_t hundred = 100;
  Bytes dhdr;
  mngw::put_be16(dhdr, 1);
  dhdr.insert(dhdr.end(), {1, 1});  // a PNG of pixels to add
  for (std::uint32_t v : {kSmall.width, kSmall.height, 0u, 0u}) mngw::put_be32(dhdr, v);
  const Bytes rows(kSmall.height * (1 + 3 * kSmall.width), 1);  // filter 1, small deltas
  return Mng(16, 16).add("DEFI", defi).image(kSmall).add("LOOP", mngw::loop(0, 0x7FFFFFFF))
      .add("FRAM", mngw::fram(1, &hundred)).add("DHDR", dhdr)
      .add("IDAT", mngw::zlib_compress(rows, 6)).add("IEND", {}).add("ENDL", mngw::endl_(0))
      .finish();
}

Bytes stored(const Bytes &defi) {
  Bytes b = mngw::chunk("DEFI", defi);
  mngw::append(b, mngw::png_chunks(kSmall));
  return b;
}

Bytes id_range(std::uint16_t first, std::uint16_t last) {
  Bytes d;
  mngw::put_be16(d, first);
  mngw::put_be16(d, last);
  return d;
}

Bytes magn_ids(std::uint16_t first, std::uint16_t last) {
  return Mng(16, 16).add("MAGN", id_range(first, last)).image(kSmall).finish();
}

// Three 2 x 2 objects, then a MAGN of each of `factors` (X, Y) over them all.
Bytes magnified_again(std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> factors) {
  Mng m(64, 64);
  for (std::uint16_t id = 1; id <= 3; ++id)
    m.add("DEFI", mngw::defi(id)).image(mngw::pattern(2, 2));
  for (const auto &[x, y] : factors)
    m.add("MAGN", mngw::magn(1, 65534, 1, x, y, x, x, y, y, 1));
  return m.add("SHOW", id_range(1, 3)).finish();
}

// A TERM repeating for ever a frame whose FRAM gives a delay to it alone.
Bytes repeated_one_shot(std::uint32_t delay) {
  Bytes fram = {1, 0, 1, 0, 0, 0};  // mode 1, no name, a delay for this subframe
  mngw::put_be32(fram, delay);
  return Mng(16, 16).add("TERM", mngw::term(3, 0, 0, 0x7FFFFFFF)).add("FRAM", fram)
      .image(kSmall).finish();
}

// `n` objects, then `n` MAGN chunks each over every id.
Bytes magn_sweeps(std::uint16_t n) {
  Mng m(64, 64);
  for (std::uint16_t id = 1; id <= n; ++id)
    m.add("DEFI", mngw::defi(id)).image(mngw::pattern(2, 2));
  for (std::uint16_t i = 0; i < n; ++i)
    m.add("MAGN", mngw::magn(1, 65534, 1, 1, 1, 1, 1, 1, 1, 1));
  return m.finish();
}

Bytes show_ids(std::uint16_t first, std::uint16_t last) {
  return Mng(16, 16).image(kSmall).add("SHOW", id_range(first, last)).finish();
}

// A FRAM whose change flags announce a timeout and clipping it does not hold.
Bytes fram_overrun() {
  return Mng(16, 16).add("FRAM", {0, 1, 0, 0, 0xff, 0xff, 0xff}).image(kSmall).finish();
}

Bytes image_of(std::uint32_t w, std::uint32_t h) {
  return Mng(16, 16)
      .add_raw(mngw::png_chunks_raw(w, h, 6, mngw::zlib_compress(Bytes(64, 0), 6)))
      .finish();
}

Bytes empty_loop(std::uint32_t iterations) {
  return Mng(16, 16)
      .add("LOOP", mngw::loop(0, iterations))
      .add("ENDL", mngw::endl_(0))
      .image(kSmall)
      .finish();
}

// A 1-bit grey image of 10000 x 10000 whose data inflates from about 12 KB.
Bytes inflation_bomb() {
  const std::uint32_t side = 10000, row = 1 + side / 8;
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
Bytes wrapping_image() {
  Bytes raw;
  for (int r = 0; r < 4; ++r) {
    raw.push_back(0);
    raw.insert(raw.end(), 65536 * 3, 0x40);
  }
  return Mng(16, 16)
      .add_raw(mngw::png_chunks_raw(65536, 21846, 2, mngw::zlib_compress(raw, 9)))
      .finish();
}

// A progressive JNG followed by `extra` scans with no data at all: each
// still costs the decoder a pass over the whole image.
Bytes jng_scans(std::uint32_t side, int extra) {
  Bytes jpeg = mngw::jpeg(mngw::pattern(side, side), true, 80);
  jpeg.resize(jpeg.size() - 2);  // EOI
  const Bytes sos = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02,
                     0x11, 0x03, 0x11, 0x00, 0x00, 0x10};
  for (int i = 0; i < extra; ++i) mngw::append(jpeg, sos);
  jpeg.insert(jpeg.end(), {0xFF, 0xD9});
  Bytes jhdr;
  mngw::put_be32(jhdr, side);
  mngw::put_be32(jhdr, side);
  jhdr.insert(jhdr.end(), {10, 8, 8, 8, 0, 0, 0, 0});
  return Mng(side, side).add("JHDR", jhdr).add("JDAT", jpeg).add("IEND", {}).finish();
}

Bytes with_chunk_length(std::uint32_t length) {
  Bytes b = Mng(16, 16).bytes();
  mngw::append(b, mngw::raw_chunk(length, "IHDR", Bytes(13, 0), 0));
  return b;
}

// libmng 1.0.10 does not check CRCs: the picture plays as if they were right.
Bytes bad_crc() {
  Bytes b = fixtures::still();
  b[b.size() - 12 - 12 - 2] ^= 0x55;  // the image data's CRC, before IEND and MEND
  return b;
}

Bytes chunk_before_mhdr() {
  Bytes b = mngw::kMngSignature;
  mngw::append(b, mngw::chunk("FRAM", {1}));
  mngw::append(b, mngw::chunk("MHDR", mngw::mhdr(16, 16, 1000)));
  mngw::append(b, mngw::png_chunks(kSmall));
  mngw::append(b, mngw::chunk("MEND", {}));
  return b;
}

Bytes prefix(std::size_t n) {
  const Bytes still = fixtures::still();
  return Bytes(still.begin(), still.begin() + n);
}

}  // namespace

std::vector<Case> cases() {
  const std::uint32_t zero = 0, ten = 10;
  Bytes impostor = mngw::kMngSignature;  // a PNG behind an MNG signature
  mngw::append(impostor, mngw::png_chunks(kSmall));
  std::vector<Case> rows = {
      {"frame 0 x 16", frame_of(0, 16), Outcome::kReadError},
      {"frame 16 x 0", frame_of(16, 0), Outcome::kPlays},
      {"frame 10000 x 10000", frame_of(10000, 10000), Outcome::kPlays},
      {"frame 10001 x 1", frame_of(10001, 1), Outcome::kReadError},
      {"frame 65536 x 65536", frame_of(65536, 65536), Outcome::kReadError},
      {"frame 4294967295 x 4294967295", frame_of(4294967295u, 4294967295u), Outcome::kReadError},
      {"frame 0 x 16777316", frame_of(0, 16777316), Outcome::kReadError},
      {"MAGN bottom margin 10000, 159 bytes", magn_margin_159(), Outcome::kReadError},
      {"MAGN bottom factor above the left", magnified(2, 2, 1, 2, 2, 3), Outcome::kReadError},
      {"MAGN factor 0", magnified(2, 2, 2, 0, 2, 2), Outcome::kReadError},
      {"MAGN factors 2", magnified(2, 2, 2, 2, 2, 2), Outcome::kPlays},
      {"MAGN factors 3 with margins 1", magnified(3, 3, 1, 1, 1, 1), Outcome::kPlays},
      {"MAGN factors 100", magnified(100, 100, 100, 100, 100, 100), Outcome::kPlays},
      {"MAGN factors 1000 on 16 x 16", magnified(1000, 1000, 1000, 1000, 1000, 1000,
                                                 mngw::pattern(16, 16)),
       Outcome::kReadError},
      {"MAGN factors 65535", magnified(65535, 65535, 65535, 65535, 65535, 65535),
       Outcome::kReadError},
      {"object 0 then DEFI of object 1",
       Mng(16, 16).image(kSmall).add("DEFI", mngw::defi(1)).image(kSmall).finish(),
       Outcome::kReadError},
      {"DEFI 0, object 0, then DEFI of object 1",
       Mng(16, 16).add("DEFI", mngw::defi(0)).image(kSmall).add("DEFI", mngw::defi(1))
           .image(kSmall).finish(),
       Outcome::kPlays},
      {"zero-delay LOOP of 0x7FFFFFFF", looped(0x7FFFFFFF, &zero), Outcome::kReadError},
      {"zero-delay LOOP of 100000", looped(100000, &zero), Outcome::kPlays},
      {"nested zero-delay LOOPs 10000 x 1000", nested_zero_delay(10000, 1000),
       Outcome::kReadError},
      {"empty LOOP of 0x7FFFFFFF", empty_loop(0x7FFFFFFF), Outcome::kReadError},
      {"LOOP of 0x7FFFFFFF without FRAM", looped(0x7FFFFFFF, nullptr), Outcome::kPlays},
      {"LOOP of 0x7FFFFFFF, 10 ms frames", looped(0x7FFFFFFF, &ten), Outcome::kPlays},
      {"TERM repeating nothing 1229278789 times",
       Mng(24, 16).add("TERM", mngw::term(3, 0, 0, 0x49454e44)).finish(), Outcome::kReadError},
      {"TERM repeating a delayed frame with nothing in it", [] {
         const std::uint32_t delay = 850;
         return Mng(24, 16).add("TERM", mngw::term(3, 0, 0, 0x7FFFFFFF))
             .add("FRAM", mngw::fram(1, &delay)).finish(); }(),
       Outcome::kReadError},
      {"TERM repeating nothing 1000000 times",
       Mng(24, 16).add("TERM", mngw::term(3, 0, 10, 999999)).finish(), Outcome::kPlays},
      {"TERM repeating a zero-delay frame for ever", [] {
         const std::uint32_t zero = 0;
         return Mng(16, 16).add("TERM", mngw::term(3, 0, 0, 0x7FFFFFFF))
             .add("FRAM", mngw::fram(1, &zero)).image(kSmall).finish(); }(),
       Outcome::kReadError},
      {"TERM repeating a zero-delay frame for ever, 10 ms apart", [] {
         const std::uint32_t zero = 0;
         return Mng(16, 16).add("TERM", mngw::term(3, 0, 10, 0x7FFFFFFF))
             .add("FRAM", mngw::fram(1, &zero)).image(kSmall).finish(); }(),
       Outcome::kPlays},
      {"0 ticks per second", looped(0x7FFFFFFF, &ten, 0), Outcome::kPlays},
      {"LOOP of 1000, 10 ms frames", looped(1000, &ten), Outcome::kPlays},
      {"LOOP of 0x7FFFFFFE, 10 ms frames", looped(0x7FFFFFFE, &ten), Outcome::kReadError},
      {"nested LOOPs 5000 x 5000, 10 ms frames", nested_timed(5000, 5000),
       Outcome::kReadError},
      {"MAGN of objects 1 to 65534", magn_ids(1, 65534), Outcome::kPlays},
      // 12 KB that kept mng_read busy for 4 s: each MAGN looks every object up
      // for every id of its range
      {"100 MAGN of every id over 100 objects", magn_sweeps(100), Outcome::kReadError},
      {"10 MAGN of every id over 10 objects", magn_sweeps(10), Outcome::kPlays},
      // Each MAGN starts from what the last one made.
      {"MAGN by 2305, then by 2049", magnified_again({{2305, 1}, {2049, 1}}),
       Outcome::kReadError},
      {"MAGN by 2, then by 2", magnified_again({{2, 2}, {2, 2}}), Outcome::kPlays},
      {"MAGN by 2100 x 256, then 30 by 1", [] {
         Mng m(64, 64);
         for (std::uint16_t id = 1; id <= 32; ++id)
           m.add("DEFI", mngw::defi(id)).image(mngw::pattern(2, 2));
         m.add("MAGN", mngw::magn(1, 65534, 1, 1, 256, 2100, 1, 1, 1, 1));
         for (int i = 0; i < 30; ++i) m.add("MAGN", mngw::magn(1, 65534, 1, 1, 1, 1, 1, 1, 1, 1));
         return m.finish(); }(),
       Outcome::kReadError},
      {"MAGN of a LOOP of 20 around it", [] {
         return Mng(64, 64).add("DEFI", mngw::defi(1)).image(mngw::pattern(2, 2))
             .add("LOOP", mngw::loop(0, 20)).add("MAGN", mngw::magn(1, 1, 1, 2, 2, 2, 2, 2, 2, 1))
             .add("SHOW", id_range(1, 1)).add("ENDL", mngw::endl_(0)).finish(); }(),
       Outcome::kReadError},
      {"MAGN of an object defined in each pass of a LOOP", [] {
         return Mng(64, 64).add("LOOP", mngw::loop(0, 20)).add("DEFI", mngw::defi(1))
             .image(mngw::pattern(2, 2)).add("MAGN", mngw::magn(1, 1, 1, 2, 2, 2, 2, 2, 2, 1))
             .add("SHOW", id_range(1, 1)).add("ENDL", mngw::endl_(0)).finish(); }(),
       Outcome::kPlays},
      {"MAGN of an object defined with no image", [] {
         return Mng(64, 64).add("DEFI", mngw::defi(1))
             .add("MAGN", mngw::magn(1, 3, 3, 256, 767, 65534, 65534, 65534, 1, 1))
             .add("SHOW", {}).finish(); }(),
       Outcome::kReadError},
      {"TERM repeating a frame of a one-shot zero delay", repeated_one_shot(0),
       Outcome::kReadError},
      {"TERM repeating a frame of a one-shot 10 ms delay", repeated_one_shot(10),
       Outcome::kPlays},
      {"MAGN of one byte", [] {
         // Its CRC begins with 0xFF, which the library reads as the id's low byte.
         Bytes b = Mng(16, 16).bytes();
         mngw::append(b, mngw::raw_chunk(1, "MAGN", {0xFF}, 0xFF9A0000));
         mngw::append(b, mngw::png_chunks(kSmall));
         mngw::append(b, mngw::chunk("MEND", {}));
         return b; }(),
       Outcome::kReadError},
      {"TERM showing the first frame of none", Mng(24, 16).add("TERM", mngw::term(2)).finish(),
       Outcome::kReadError},
      {"TERM showing the first frame", Mng(24, 16).add("TERM", mngw::term(2)).image(kSmall)
           .finish(),
       Outcome::kPlays},
      {"MAGN of objects 1 to 65535", magn_ids(1, 65535), Outcome::kReadError},
      {"SHOW of objects 20480 to 32767", show_ids(20480, 32767), Outcome::kReadError},
      {"SHOW of objects 32752 to 32784", show_ids(32752, 32784), Outcome::kPlays},
      {"nested LOOPs 10000 x 1000, 26 ms frames", [] {
         const std::uint32_t delay = 26;
         return Mng(16, 16).add("FRAM", mngw::fram(1, &delay))
             .add("LOOP", mngw::loop(0, 10000)).add("LOOP", mngw::loop(1, 1000)).image(kSmall)
             .add("ENDL", mngw::endl_(1)).add("ENDL", mngw::endl_(0)).finish(); }(),
       Outcome::kReadError},
      // Before the first image each frame boundary clears the whole frame, and
      // none of it waits: 10 s for the first, 1.6 s for the third.
      {"LOOP of 10486058 FRAM before any image", boundaries_first(16, 16, 10486058, 0x49454E44),
       Outcome::kReadError},
      {"LOOP of 100000 FRAM before any image, 4112 x 16",
       boundaries_first(4112, 16, 100000, 0x49454E44), Outcome::kReadError},
      {"LOOP of 1000 FRAM before any image, 1000 x 1000", boundaries_first(1000, 1000, 1000, 0),
       Outcome::kReadError},
      {"LOOP of 100000 FRAM before any image", boundaries_first(16, 16, 100000, 0),
       Outcome::kPlays},
      {"LOOP of 1000 FRAM after an image, 1000 x 1000", [] {
         const std::uint32_t zero = 0;
         return Mng(1000, 1000).image(kSmall).add("LOOP", mngw::loop(0, 1000))
             .add("FRAM", mngw::fram(1, &zero)).add("ENDL", mngw::endl_(0)).finish(); }(),
       Outcome::kPlays},
      {"zero-delay LOOP of 1000 FRAM and image, 1000 x 1000", [] {
         const std::uint32_t zero = 0;
         return Mng(1000, 1000).add("LOOP", mngw::loop(0, 1000))
             .add("FRAM", mngw::fram(1, &zero)).image(kSmall).add("ENDL", mngw::endl_(0))
             .finish(); }(),
       Outcome::kPlays},
      // A hidden image shows nothing, so its frame's delay is not waited for.
      {"endless LOOP of hidden images", endless_around(mngw::hidden_defi(1)),
       Outcome::kReadError},
      {"endless LOOP of images after a hiding DEFI", [] {
         const std::uint32_t ten = 10;
         return Mng(16, 16).add("DEFI", mngw::hidden_defi(1)).image(kSmall)
             .add("LOOP", mngw::loop(0, 0x7FFFFFFF)).add("FRAM", mngw::fram(1, &ten))
             .image(kSmall).add("ENDL", mngw::endl_(0)).finish(); }(),
       Outcome::kReadError},
      {"TERM repeating hidden images for ever", [] {
         const std::uint32_t ten = 10;
         return Mng(16, 16).add("TERM", mngw::term(3, 0, 10, 0x7FFFFFFF))
             .add("FRAM", mngw::fram(1, &ten)).add("DEFI", mngw::hidden_defi(1)).image(kSmall)
             .finish(); }(),
       Outcome::kReadError},
      {"TERM showing the first frame of hidden images",
       Mng(16, 16).add("TERM", mngw::term(2)).add("DEFI", mngw::hidden_defi(1)).image(kSmall)
           .finish(),
       Outcome::kReadError},
      {"endless LOOP of hidden images, each then shown",
       endless_around(mngw::hidden_defi(1), mngw::chunk("SHOW", id_range(1, 1))),
       Outcome::kPlays},
      {"endless LOOP of object 0 under a hiding DEFI", endless_around(mngw::hidden_defi(0)),
       Outcome::kPlays},
      {"endless LOOP of images hidden by the DEFI after them", [] {
         const std::uint32_t ten = 10;
         return Mng(16, 16).add("DEFI", mngw::defi(0)).add("LOOP", mngw::loop(0, 0x7FFFFFFF))
             .add("FRAM", mngw::fram(1, &ten)).image(kSmall).add("DEFI", mngw::hidden_defi(1))
             .add("ENDL", mngw::endl_(0)).finish(); }(),
       Outcome::kReadError},
      {"endless LOOP of images hidden and shown by DEFI", [] {
         const std::uint32_t ten = 10;
         return Mng(16, 16).add("DEFI", mngw::defi(0)).add("LOOP", mngw::loop(0, 0x7FFFFFFF))
             .add("FRAM", mngw::fram(1, &ten)).image(kSmall).add("DEFI", mngw::hidden_defi(1))
             .image(kSmall).add("DEFI", mngw::defi(2)).add("ENDL", mngw::endl_(0)).finish(); }(),
       Outcome::kPlays},
      {"endless LOOP of images after a DEFI of only an id", [] {
         const std::uint32_t ten = 10;
         return Mng(16, 16).add("DEFI", mngw::hidden_defi(1)).image(kSmall)
             .add("LOOP", mngw::loop(0, 0x7FFFFFFF)).add("FRAM", mngw::fram(1, &ten))
             .add("DEFI", {0, 2}).image(kSmall).add("ENDL", mngw::endl_(0)).finish(); }(),
       Outcome::kPlays},
      {"FRAM announcing more than it holds", fram_overrun(), Outcome::kReadError},
      {"image 1000000 x 1", image_of(1000000, 1), Outcome::kPlays},
      {"endless LOOP around an 8388612 x 4 image", [] {
         return Mng(4096, 4096).add("LOOP", mngw::loop(0, 0x7FFFFFFF))
             .add_raw(mngw::png_chunks_raw(8388612, 4, 2, mngw::zlib_compress(Bytes(64, 0), 6)))
             .add("ENDL", mngw::endl_(0)).finish(); }(),
       Outcome::kPlays},  // each frame a while to draw, the window usable between them
      {"LOOP of 1000 around a 1000 x 1000 image, 10 ms", [] {
         const std::uint32_t ten = 10;
         return Mng(1000, 1000).add("LOOP", mngw::loop(0, 1000)).add("FRAM", mngw::fram(1, &ten))
             .image(mngw::pattern(1000, 1000)).add("ENDL", mngw::endl_(0)).finish(); }(),
       Outcome::kPlays},
      {"zero-delay LOOP of 100000 around a 15597572 x 4 image", [] {
         const std::uint32_t zero = 0;
         return Mng(16, 16).add("LOOP", mngw::loop(0, 100000)).add("FRAM", mngw::fram(1, &zero))
             .add_raw(mngw::png_chunks_raw(15597572, 4, 2, mngw::zlib_compress(Bytes(64, 0), 6)))
             .add("ENDL", mngw::endl_(0)).finish(); }(),
       Outcome::kReadError},
      {"FRAM of framing mode 5 in an endless loop", [] {
         Bytes f = mngw::fram_delay(10);
         f[0] = 5;
         return Mng(16, 16).add("LOOP", mngw::loop(0, 0x7FFFFFFF)).add("FRAM", f).image(kSmall)
             .add("ENDL", mngw::endl_(0)).finish(); }(),
       Outcome::kReadError},
      {"image 403701760 x 0", image_of(403701760, 0), Outcome::kReadError},
      {"image 0 x 4", image_of(0, 4), Outcome::kReadError},
      {"chunk length 0x7FFFFFFF", with_chunk_length(0x7FFFFFFF), Outcome::kReadError},
      {"chunk length 0xFFFFFFFF", with_chunk_length(0xFFFFFFFF), Outcome::kReadError},
      {"bad CRC", bad_crc(), Outcome::kPlays},
      {"chunk before MHDR", chunk_before_mhdr(), Outcome::kPlays},  // shows nothing
      {"second MHDR", Mng(16, 16).add("MHDR", mngw::mhdr(32, 32, 1000)).image(kSmall).finish(),
       Outcome::kReadError},
      {"bytes after MEND", [] { Bytes b = fixtures::still(); b.resize(b.size() + 100, 0xEE);
                                return b; }(),
       Outcome::kPlays},
      {"12 KB inflating to 10000 x 10000", inflation_bomb(), Outcome::kPlays},
      {"image size wrapping at 32 bits", wrapping_image(), Outcome::kReadError},
      {"progressive JNG", jng_scans(256, 0), Outcome::kPlays},
      {"JNG with 1000 empty scans", jng_scans(1000, 1000), Outcome::kReadError},
      {"PNG impostor", mngw::png_file(kSmall), Outcome::kNotMng},
      {"JNG impostor", mngw::jng_file(kSmall), Outcome::kNotMng},
      {"PNG chunks behind the MNG signature", impostor, Outcome::kPlays},  // shows nothing
      {"1 byte", prefix(1), Outcome::kTooShort},
      {"27 bytes", prefix(27), Outcome::kTooShort},
      {"28 bytes", prefix(28), Outcome::kReadError},
  };
  // A SHOW that displays nothing leaves its frame's delay unwaited for.
  const Bytes one = id_range(1, 1), hidden_one = stored(mngw::hidden_defi(1));
  Bytes discarded = hidden_one;
  mngw::append(discarded, mngw::chunk("DISC", {0, 1}));
  const Case shows[] = {
      {"SHOW of no object", endless_show({}, one), Outcome::kReadError},
      {"SHOW of object 0", endless_show(mngw::png_chunks(kSmall), id_range(0, 0)),
       Outcome::kReadError},
      {"SHOW of a discarded object", endless_show(discarded, one), Outcome::kReadError},
      {"empty SHOW, object 1 hidden", endless_show(hidden_one, {}), Outcome::kReadError},
      {"empty SHOW, object 1 shown", endless_show(stored(mngw::defi(1)), {}), Outcome::kPlays},
      {"SHOW of objects 5 to 2, object 3 hidden",
       endless_show(stored(mngw::hidden_defi(3)), id_range(5, 2)), Outcome::kPlays},
      {"SHOW mode 2 of a shown object", endless_show(stored(mngw::defi(1)), {0, 1, 0, 1, 2}),
       Outcome::kPlays},
      {"delta images of a shown object", endless_deltas({0, 1, 0, 1}), Outcome::kPlays},
      {"delta images of a hidden object", endless_deltas({0, 1, 1, 1}), Outcome::kReadError},
  };
  rows.insert(rows.end(), std::begin(shows), std::end(shows));
  // Each SHOW mode on a hidden object: 0 and 6 display it, the others mark
  // or toggle it, and 4, which toggles it into view every other pass, is
  // refused with them.
  constexpr Outcome kModes[] = {Outcome::kPlays,     Outcome::kReadError, Outcome::kReadError,
                                Outcome::kReadError, Outcome::kReadError, Outcome::kReadError,
                                Outcome::kPlays,     Outcome::kReadError, Outcome::kReadError};
  for (std::uint8_t mode = 0; mode < std::size(kModes); ++mode)
    rows.push_back({"SHOW mode " + std::to_string(mode) + " of a hidden object",
                    endless_show(hidden_one, {0, 1, 0, 1, mode}), kModes[mode]});
  return rows;
}

std::vector<mngw::Bytes> truncation_sources() {
  return {fixtures::still(), fixtures::timed(3, 20), fixtures::looping(2, 20)};
}

const char *message_pattern(Outcome outcome) {
  switch (outcome) {
    case Outcome::kPlays: return nullptr;
    case Outcome::kReadError: return "libmng read error";
    case Outcome::kNotMng: return "not mng format";
    case Outcome::kTooShort: return "*assertion 'data_size > 27' failed*";
  }
  return nullptr;
}

bool is_critical(Outcome outcome) { return outcome == Outcome::kTooShort; }

}  // namespace hostile
