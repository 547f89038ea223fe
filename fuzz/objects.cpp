/*
 * Turns fuzz bytes into an MNG stream. stream() reads four header fields, then for each op byte
 * cuts a fixed slice of fields and passes it to the handler that kHandlers holds for that op,
 * which appends its chunks to the shared Writer. The Writer also remembers which object the next
 * image goes to and the last format noted for an object; images, clones and deltas update these,
 * and write_delta needs them to size its rows. Pixel data comes from Noise, seeded by a field, so
 * equal input gives an equal stream. Chunks may be cut short or name objects that do not exist, as
 * the fields choose.
 */
#include "objects.h"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace objects {

using mngw::Bytes;
using mngw::put_be16;
using mngw::put_be32;

namespace {

// The fields of the input, or of one op, a byte each; 0 past the end.
class Fields {
 public:
  // Keeps a pointer and does not copy, so the input has to outlive this object and the slices
  // taken from it.
  Fields(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  // At the end the position stays put and 0 comes back, so handlers need no checks for short
  // input.
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // N must not be 0. With the byte 200 and N 16 the pick is 8. A byte reaches 255 at most, so
  // choices beyond 256 could not be picked.
  unsigned pick(unsigned n) { return byte() % n; }
  template <typename T, std::size_t N>
  T of(const T (&choices)[N]) {
    // A value listed twice in a table is picked twice as often, and its later index stays valid
    // for inputs that hold it.
    return choices[pick(unsigned(N))];
  }
  // The next N bytes, as the fields of one op.
  Fields take(std::size_t n) {
    const std::size_t start = std::min(pos_, size_);
    // Near the end of the input the slice is shorter than N, and its missing fields then read as
    // 0.
    const std::size_t length = std::min(n, size_ - start);
    // The parent moves past the whole slice here, so the next op begins at the same place however
    // many fields the handler reads.
    pos_ = start + length;
    return Fields(data_ + start, length);
  }

 private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Pixels, palettes and JPEG qualities: bytes of a generator seeded by one
// field, so that an image costs the input one byte.
class Noise {
 public:
  // The final | 1 keeps the state from being 0, from which the shifts and xors of next() could not
  // get away: they would return 0 for ever.
  explicit Noise(std::uint8_t seed) : state_((seed + 1u) * 2654435761u | 1u) {}
  // A 32-bit xorshift step that hands out the top byte. Each call changes what later calls return,
  // so the order in which a handler draws palette, transparency and pixels is part of the output.
  std::uint8_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return std::uint8_t(state_ >> 24);
  }

 private:
  std::uint32_t state_;
};

}  // namespace

// Samples per pixel, indexed by PNG colour type. Types 1 and 5 do not exist and hold 0; kColours
// does not offer them.
static constexpr std::uint8_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};

namespace {

// What an object holds, as far as the stream has said: what the pixels of a
// delta image of it are made of.
struct Format {
  // These defaults also stand for an object no image was noted for, so a delta image of an unknown
  // object is written as 8-bit RGBA, 16 x 16.
  std::uint8_t colour = 6, depth = 8;
  std::uint32_t width = 16, height = 16;
};

struct Writer {
  Bytes out;
  // Set by write_defi and kept until the next DEFI. Before the first one, images go to object 0.
  std::uint16_t current = 0;  // the object the next image goes to
  std::map<std::uint16_t, Format> formats;

  void add(const char type[4], const Bytes &data) { mngw::append(out, mngw::chunk(type, data)); }
  // Looks up with find and returns a copy, so asking for an unknown object adds no entry, and the
  // caller may change the result freely.
  Format format_of(std::uint16_t id) const {
    const auto it = formats.find(id);
    return it == formats.end() ? Format() : it->second;
  }
};

}  // namespace

static Bytes be32(std::uint32_t v) {
  Bytes d;
  put_be32(d, v);
  return d;
}

// Uses four fields and writes 16 bytes. Negative bounds come out in two's complement, -1 as
// 0xFFFFFFFF. The four are picked independently, so a lower bound may lie above its upper one.
static void put_bounds(Bytes &d, Fields &f) {
  for (int i = 0; i < 4; ++i) put_be32(d, std::uint32_t(f.of(kBounds)));
}

// Rows of WIDTH pixels of CHANNELS samples of DEPTH bits, each behind a
// filter type of its own.
static void put_rows(Bytes &raw, std::uint32_t width, std::uint32_t height, unsigned channels,
                     unsigned depth, Noise &noise) {
  // Rounds up to whole bytes: 15 pixels of one 2-bit sample are 30 bits, and (30 + 7) / 8 gives 4
  // bytes.
  const std::size_t row = (std::size_t(width) * channels * depth + 7) / 8;
  for (std::uint32_t y = 0; y < height; ++y) {
    // PNG has the filter types 0 to 4. The bytes that follow are noise standing for filtered data,
    // so whatever type is drawn fits them.
    raw.push_back(noise.next() % 5);
    for (std::size_t i = 0; i < row; ++i) raw.push_back(noise.next());
  }
}

// The rows of a whole image, in the seven passes of Adam7 when interlaced.
static Bytes image_rows(std::uint32_t width, std::uint32_t height, unsigned channels,
                        unsigned depth, bool interlaced, Noise &noise) {
  // The first pixel of a pass and the steps between its pixels, across and down.
  struct Pass {
    std::uint32_t x, y, dx, dy;
  };
  static constexpr Pass kAdam7[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  Bytes raw;
  if (!interlaced) {
    put_rows(raw, width, height, channels, depth, noise);
    return raw;
  }
  for (const Pass &p : kAdam7) {
    // Counts the columns of the pass, rounding up. For width 13 and the second pass, x 4 and dx 8,
    // it is (13 - 4 + 7) / 8 = 2, the columns 4 and 12. The test in front keeps the unsigned
    // subtraction from wrapping when the image ends before the pass begins.
    const std::uint32_t w = width > p.x ? (width - p.x + p.dx - 1) / p.dx : 0;
    const std::uint32_t h = height > p.y ? (height - p.y + p.dy - 1) / p.dy : 0;
    // A pass without pixels contributes nothing, not even filter bytes; a 1 x 1 image has data in
    // the first pass alone.
    if (w > 0 && h > 0) put_rows(raw, w, h, channels, depth, noise);
  }
  return raw;
}

// The rows compressed, in one IDAT or two.
static void put_idat(Writer &w, const Bytes &raw, bool two) {
  const Bytes z = mngw::zlib_compress(raw, 1);
  // The cut falls anywhere in the compressed data, as a decoder joins consecutive IDATs before
  // inflating: 101 bytes split into 50 and 51. Without TWO, half is the whole size.
  const std::size_t half = two ? z.size() / 2 : z.size();
  w.add("IDAT", Bytes(z.begin(), z.begin() + std::ptrdiff_t(half)));
  if (two) w.add("IDAT", Bytes(z.begin() + std::ptrdiff_t(half), z.end()));
}

static Bytes ihdr(const Format &f, bool interlaced) {
  Bytes d;
  put_be32(d, f.width);
  put_be32(d, f.height);
  d.insert(d.end(), {f.depth, f.colour, 0, 0, std::uint8_t(interlaced ? 1 : 0)});
  return d;
}

static Bytes palette(unsigned entries, Noise &noise) {
  Bytes d;
  for (unsigned i = 0; i < entries * 3; ++i) d.push_back(noise.next());
  return d;
}

// The transparency a colour type takes: a grey or RGB sample, or an alpha
// for each of the first palette entries; none for the types with alpha.
static Bytes transparency(const Format &f, unsigned entries, Noise &noise) {
  // Keeps a sample within its depth, so 4 bits give the mask 15. Depth 16 has a branch of its own.
  const std::uint32_t mask = f.depth >= 16 ? 0xFFFF : (1u << f.depth) - 1;
  const unsigned samples = f.colour == 0 ? 1 : f.colour == 2 ? 3 : 0;
  Bytes d;
  for (unsigned i = 0; i < samples; ++i) {
    // Drawn in a statement of its own because C++ leaves the order of two calls in one expression
    // open, and the bytes could then differ between compilers.
    const std::uint32_t high = noise.next();
    put_be16(d, (high << 8 | noise.next()) & mask);
  }
  if (f.colour == 3)
    for (unsigned i = 0; i < entries; ++i) d.push_back(noise.next());
  return d;
}

// Builds the full 28 bytes first and then cuts them to one of the lengths, a pattern other
// handlers share. Length 12, for instance, keeps the offsets and loses the clipping.
static void write_defi(Fields &f, Writer &w) {
  static constexpr std::size_t kLengths[] = {2, 3, 4, 12, 28};
  const std::uint16_t id = f.of(kIds);
  const std::size_t length = f.of(kLengths);
  Bytes d;
  put_be16(d, id);
  d.push_back(std::uint8_t(f.pick(2)));  // hidden
  d.push_back(std::uint8_t(f.pick(2)));  // concrete
  put_be32(d, std::uint32_t(f.of(kOffsets)));
  put_be32(d, std::uint32_t(f.of(kOffsets)));
  put_bounds(d, f);
  d.resize(length);
  w.add("DEFI", d);
  // Later images are booked under this id in formats until another DEFI comes.
  w.current = id;
}

static void write_png(Fields &f, Writer &w) {
  Format format;
  format.colour = f.of(kColours);
  // The count is 0 for colour types 1 and 5, which would make pick divide by 0; kColours yields
  // neither.
  const Depths &depths = kDepths[format.colour];
  format.depth = depths.depth[f.pick(depths.count)];
  format.width = 1 + f.pick(16);
  format.height = 1 + f.pick(16);
  const std::uint8_t flags = f.byte();
  // A palette holds 1 to 2^depth entries: the byte 255 at depth 2 gives 1 + 255 % 4 = 4. The cap
  // at 8 bits keeps 16-bit images within the 256 entries PNG allows.
  const unsigned entries = 1 + f.byte() % (1u << std::min<unsigned>(format.depth, 8));
  Noise noise(f.byte());
  const bool interlaced = flags & kInterlaced;
  w.add("IHDR", ihdr(format, interlaced));
  if (flags & kGamma) w.add("gAMA", be32(45455));
  // Both bits of kNoPalette have to be set to drop the PLTE, so one alone changes nothing. The
  // palette must be drawn and written before tRNS and IDAT, as PNG orders them.
  if (format.colour == 3 && (flags & kNoPalette) != kNoPalette)
    w.add("PLTE", palette(entries, noise));
  if ((flags & kTransparency) && format.colour <= 3)
    w.add("tRNS", transparency(format, entries, noise));
  put_idat(w,
           image_rows(format.width, format.height, kChannels[format.colour], format.depth,
                      interlaced, noise),
           flags & kTwoIdat);
  w.add("IEND", {});
  // Noted for the deltas and clones that may follow, and overwrites what an earlier image left for
  // the object.
  w.formats[w.current] = format;
}

// A JPEG of noise, grey or colour.
static Bytes jpeg(std::uint32_t width, std::uint32_t height, bool grey, bool progressive,
                  Noise &noise) {
  // Gives a quality from 50 to 95.
  const int quality = int(50 + noise.next() % 46);
  // The callback fills one row per call and takes the noise by reference, so the caller's
  // generator moves on: a JPEG written after this one has other content.
  return mngw::jpeg_of(width, height, grey ? 1 : 3, progressive, quality,
                       [&noise, width, grey](std::uint32_t, std::uint8_t *row) {
                         for (std::size_t i = 0; i < std::size_t(width) * (grey ? 1 : 3); ++i)
                           row[i] = noise.next();
                       });
}

static void write_jng(Fields &f, Writer &w) {
  static constexpr std::uint8_t kJngColours[] = {8, 10, 12, 14};
  static constexpr std::uint8_t kAlphaDepths[] = {1, 2, 4, 8, 16};
  const std::uint8_t colour = f.of(kJngColours);
  const std::uint32_t width = 1 + f.pick(16), height = 1 + f.pick(16);
  const std::uint8_t flags = f.byte();
  // Read even when it goes unused, so that the seed behind it is the same field for every colour.
  const std::uint8_t chosen_depth = f.of(kAlphaDepths);
  Noise noise(f.byte());
  // Colours 12 and 14 are those with alpha. For 8 and 10 the flag kJpegAlpha has no effect.
  const bool alpha = colour >= 12, jpeg_alpha = alpha && (flags & kJpegAlpha);
  const bool progressive = flags & kProgressive;
  // The depth must agree with the data that follows: 0 without alpha, 8 when the alpha is a JPEG,
  // otherwise the chosen depth.
  const std::uint8_t alpha_depth = !alpha ? 0 : jpeg_alpha ? 8 : chosen_depth;
  Bytes jhdr;
  put_be32(jhdr, width);
  put_be32(jhdr, height);
  jhdr.insert(jhdr.end(), {colour, 8, 8, std::uint8_t(progressive ? 8 : 0), alpha_depth,
                           std::uint8_t(jpeg_alpha ? 8 : 0), 0, 0});
  w.add("JHDR", jhdr);
  const Bytes picture = jpeg(width, height, colour == 8 || colour == 12, progressive, noise);
  const std::size_t half = (flags & kTwoJdat) ? picture.size() / 2 : picture.size();
  w.add("JDAT", Bytes(picture.begin(), picture.begin() + std::ptrdiff_t(half)));
  if (half < picture.size())
    w.add("JDAT", Bytes(picture.begin() + std::ptrdiff_t(half), picture.end()));
  // The alpha JPEG is grey and sequential, even when the picture is progressive.
  if (jpeg_alpha) w.add("JDAA", jpeg(width, height, true, false, noise));
  if (alpha && !jpeg_alpha)
    put_idat(w, image_rows(width, height, 1, alpha_depth, false, noise), false);
  w.add("IEND", {});
  Format format;
  // The JNG is noted as RGB or RGBA with the default depth of 8, also when it is grey or its alpha
  // has another depth.
  format.colour = alpha ? 6 : 2;
  format.width = width;
  format.height = height;
  w.formats[w.current] = format;
}

static void write_clon(Fields &f, Writer &w) {
  static constexpr std::size_t kLengths[] = {4, 5, 6, 7, 16};
  const std::uint16_t source = f.of(kIds), clone = f.of(kIds);
  const std::uint8_t type = std::uint8_t(f.pick(3));
  Bytes d;
  put_be16(d, source);
  put_be16(d, clone);
  d.push_back(type);
  d.push_back(std::uint8_t(f.pick(2)));  // hidden
  d.push_back(std::uint8_t(f.pick(2)));  // concrete
  d.push_back(std::uint8_t(f.pick(2)));  // offset absolute or from the source's
  put_be32(d, std::uint32_t(f.of(kOffsets)));
  put_be32(d, std::uint32_t(f.of(kOffsets)));
  d.resize(f.of(kLengths));
  w.add("CLON", d);
  // The clone takes over the source's format, or the default when the source is unknown. This has
  // to come before the erase, which would lose it.
  w.formats[clone] = w.format_of(source);
  if (type == 2) w.formats.erase(source);  // renumbered
}

static void write_disc(Fields &f, Writer &w) {
  const unsigned count = f.pick(4);
  Bytes d;
  // All three ids are read and the first COUNT are kept; a count of 0 gives an empty DISC. The
  // entries in formats stay, so a delta image of a discarded object is still written in its last
  // format.
  for (unsigned i = 0; i < 3; ++i) {
    const std::uint16_t id = f.of(kIds);
    if (i < count) put_be16(d, id);
  }
  w.add("DISC", d);
}

// First and last are picked independently, so the range may run backwards. The lengths cut the 5
// bytes after nothing, the first id, the last id or the mode.
static void write_show(Fields &f, Writer &w) {
  static constexpr std::size_t kLengths[] = {0, 2, 4, 5};
  Bytes d;
  put_be16(d, f.of(kIds));
  put_be16(d, f.of(kIds));
  d.push_back(std::uint8_t(f.pick(8)));
  d.resize(f.of(kLengths));
  w.add("SHOW", d);
}

static void write_past(Fields &f, Writer &w) {
  static constexpr std::uint8_t kOrientations[] = {0, 2, 4, 6, 8};
  Bytes d;
  put_be16(d, f.of(kIds));
  d.push_back(std::uint8_t(f.pick(2)));  // target absolute or relative
  put_be32(d, std::uint32_t(f.of(kOffsets)));
  put_be32(d, std::uint32_t(f.of(kOffsets)));
  const unsigned sources = 1 + f.pick(2);
  // Both sources are read and the second is dropped when one is asked for. A source takes 30 bytes
  // behind the 11 of the target, so the chunk is 41 or 71 bytes long.
  for (unsigned i = 0; i < 2; ++i) {
    Bytes s;
    put_be16(s, f.of(kIds));
    s.push_back(std::uint8_t(f.pick(3)));  // over, replace, under
    s.push_back(f.of(kOrientations));
    s.push_back(std::uint8_t(f.pick(2)));  // offset from the origin or the target
    put_be32(s, std::uint32_t(f.of(kOffsets)));
    put_be32(s, std::uint32_t(f.of(kOffsets)));
    s.push_back(std::uint8_t(f.pick(2)));  // clipping from the origin or the target
    put_bounds(s, f);
    if (i < sources) mngw::append(d, s);
  }
  w.add("PAST", d);
}

static void write_move(Fields &f, Writer &w) {
  Bytes d;
  put_be16(d, f.of(kIds));
  put_be16(d, f.of(kIds));
  d.push_back(std::uint8_t(f.pick(2)));  // absolute or relative
  put_be32(d, std::uint32_t(f.of(kOffsets)));
  put_be32(d, std::uint32_t(f.of(kOffsets)));
  w.add("MOVE", d);
}

static void write_clip(Fields &f, Writer &w) {
  Bytes d;
  put_be16(d, f.of(kIds));
  put_be16(d, f.of(kIds));
  d.push_back(std::uint8_t(f.pick(2)));  // absolute or relative
  put_bounds(d, f);
  w.add("CLIP", d);
}

// What a delta image's rows are made of: the object's samples, its alpha
// alone for the alpha types, its colour alone for the colour types.
static void put_delta_rows(Writer &w, const Format &format, std::uint8_t type, std::uint32_t width,
                           std::uint32_t height, Noise &noise) {
  const bool has_alpha = format.colour == 4 || format.colour == 6;
  unsigned channels = kChannels[format.colour];
  // One channel is written even when the object's format has no alpha. For the colour types below,
  // RGBA drops to 3 channels and grey with alpha to 1, while formats without alpha keep theirs.
  if (type == 2 || type == 5) channels = 1;
  if ((type == 3 || type == 6) && has_alpha) channels -= 1;
  put_idat(w, image_rows(width, height, channels, format.depth, false, noise), false);
}

static void write_delta(Fields &f, Writer &w) {
  static constexpr std::uint8_t kImageTypes[] = {1, 0, 1, 2};
  // 20 is the whole header, 12 stops before the block's position and 4 before its size.
  static constexpr std::size_t kLengths[] = {20, 12, 4};
  const std::uint16_t id = f.of(kIds);
  const std::uint8_t image_type = f.of(kImageTypes), type = std::uint8_t(f.pick(8));
  const std::size_t length = f.of(kLengths);
  const std::uint32_t bw = 1 + f.pick(16), bh = 1 + f.pick(16), bx = f.pick(16), by = f.pick(16);
  const std::uint8_t flags = f.byte();
  Noise noise(f.byte());
  const std::uint8_t other = f.byte();
  Format format = w.format_of(id);
  if (flags & kDeltaOtherFormat) {
    // One byte chooses both parts: 7 gives colour type 3 from 7 % 5 = 2, and depth 2 from 7 / 5 =
    // 1.
    format.colour = kColours[other % 5];
    const Depths &depths = kDepths[format.colour];
    format.depth = depths.depth[(other / 5) % depths.count];
  }
  Bytes d;
  put_be16(d, id);
  d.insert(d.end(), {image_type, type});
  for (std::uint32_t v : {bw, bh, bx, by}) put_be32(d, v);
  d.resize(length);
  w.add("DHDR", d);
  // The whole image is replaced with a header of its own; blocks are not.
  const bool header = (type == 0) != bool(flags & kDeltaHeader);
  // The rows take the block's size when the stream states it, in an IHDR or in a DHDR of 12 bytes
  // or more. Otherwise they take the size noted for the object.
  if (header || length >= 12) {
    format.width = bw;
    format.height = bh;
  }
  if (header) w.add("IHDR", ihdr(format, false));
  // Drawn from the noise even if neither chunk below is written, so PLTE and tRNS agree on the
  // count, 1 to 16.
  const unsigned entries = 1 + noise.next() % 16;
  if (flags & kDeltaPalette) w.add("PLTE", palette(entries, noise));
  if (flags & kDeltaTransparency) w.add("tRNS", transparency(format, entries, noise));
  if (!(flags & kDeltaNoData)) put_delta_rows(w, format, type, format.width, format.height, noise);
  w.add("IEND", {});
  // A replaced image with its own header changes what the object holds. Other deltas leave the
  // noted format as it was, even if their pixels were written in another.
  if (type == 0 && header) w.formats[id] = format;
}

static void write_magn(Fields &f, Writer &w) {
  // Steps through the 18 bytes of the chunk: 5 ends after the x method, 7 after the first factor,
  // 17 before the y method. The factors run from 0 to 4.
  static constexpr std::size_t kLengths[] = {0, 2, 4, 5, 7, 9, 11, 13, 15, 17, 18};
  Bytes d;
  put_be16(d, f.of(kIds));
  put_be16(d, f.of(kIds));
  d.push_back(std::uint8_t(f.pick(6)));  // x method
  for (int i = 0; i < 6; ++i) put_be16(d, f.pick(5));
  d.push_back(std::uint8_t(f.pick(6)));  // y method
  d.resize(f.of(kLengths));
  w.add("MAGN", d);
}

static void write_fram(Fields &f, Writer &w) {
  static constexpr std::uint32_t kTimeouts[] = {0, 1, 0x7FFFFFFF};
  const std::uint8_t mode = std::uint8_t(f.pick(5));
  // The form with a name writes 'a' without the 0 that ends a name, as nothing follows it.
  const unsigned length = f.pick(4);  // nothing, the mode, a name, or everything
  std::uint8_t changes[4];
  for (std::uint8_t &c : changes) c = std::uint8_t(f.pick(3));
  const std::uint32_t delay = f.of(kDelays), timeout = f.of(kTimeouts);
  Bytes d;
  if (length > 0) d.push_back(mode);
  if (length == 2) d.push_back('a');
  if (length == 3) {
    d.push_back(0);  // an empty name ends here
    d.insert(d.end(), changes, changes + 4);
    // A value is written when its change byte is not 0, in the fixed order delay, timeout,
    // clipping, sync id. With the change bytes 2, 0, 0, 0 the chunk is the mode, an empty name,
    // those four bytes and the delay, 10 bytes in all.
    if (changes[0]) put_be32(d, delay);
    if (changes[1]) put_be32(d, timeout);
  }
  // Built whether or not it is used, so that the sync id is always read from the same field.
  Bytes clipping{std::uint8_t(f.pick(2))};  // absolute or relative
  put_bounds(clipping, f);
  const std::uint32_t sync = f.pick(4);
  if (length == 3 && changes[2]) mngw::append(d, clipping);
  if (length == 3 && changes[3]) put_be32(d, sync);
  w.add("FRAM", d);
}

static void write_loop(Fields &f, Writer &w) {
  static constexpr std::uint32_t kCounts[] = {0, 1, 2, 3};
  static constexpr std::size_t kLengths[] = {5, 6, 10, 14};
  // Minimum and maximum are picked apart, so a minimum of 2 may meet a maximum of 1. Lengths 5 and
  // 6 leave both out, and 10 keeps the minimum.
  static constexpr std::uint32_t kMinima[] = {0, 1, 2, 1};
  static constexpr std::uint32_t kMaxima[] = {1, 2, 3, 4};
  Bytes d{std::uint8_t(f.pick(3))};
  put_be32(d, f.of(kCounts));
  const std::size_t length = f.of(kLengths);
  d.push_back(std::uint8_t(f.pick(4)));  // termination
  put_be32(d, f.of(kMinima));
  put_be32(d, f.of(kMaxima));
  d.resize(length);
  w.add("LOOP", d);
}

// The nest level has the same range as in write_loop, 0 to 2, but nothing ties it to a LOOP that
// is open.
static void write_endl(Fields &f, Writer &w) { w.add("ENDL", {std::uint8_t(f.pick(3))}); }

static void write_term(Fields &f, Writer &w) {
  static constexpr std::uint32_t kMaxima[] = {0, 1, 2, 0x7FFFFFFF};
  // The fields are read one declaration at a time, which fixes their order before they are passed
  // on as arguments.
  const std::uint8_t action = std::uint8_t(f.pick(4)), after = std::uint8_t(f.pick(3));
  const std::uint32_t delay = f.of(kDelays), maximum = f.of(kMaxima);
  w.add("TERM", mngw::term(action, after, delay, maximum));
}

static void write_back(Fields &f, Writer &w) {
  static constexpr std::size_t kLengths[] = {6, 7, 9, 10};
  Bytes d;
  // Widens 8 bits to 16 by repeating the byte: 200 becomes 51400, which is 0xC8C8, and 255 becomes
  // 65535.
  for (int i = 0; i < 3; ++i) put_be16(d, f.byte() * 257u);
  d.push_back(std::uint8_t(f.pick(4)));  // mandatory
  put_be16(d, f.of(kIds));
  d.push_back(std::uint8_t(f.pick(2)));  // tiled
  // 6 keeps the colour alone, 7 adds the mandatory byte, 9 the image id and 10 the tiling.
  d.resize(f.of(kLengths));
  w.add("BACK", d);
}

using Handler = void (*)(Fields &, Writer &);
// Indexed by the op byte, so the order must follow Op and kFieldBytes. A new op needs an entry in
// all three; a missing one here would be a null pointer that stream() calls.
static constexpr Handler kHandlers[kOps] = {write_defi, write_png,   write_jng,  write_clon,
                                            write_disc, write_show,  write_past, write_move,
                                            write_clip, write_delta, write_magn, write_fram,
                                            write_loop, write_endl,  write_term, write_back};

mngw::Bytes stream(const std::uint8_t *data, std::size_t size) {
  static constexpr std::uint32_t kTicks[] = {1000, 100, 10, 1, 1000, 50, 25, 0};
  static constexpr std::uint32_t kSimplicity[] = {0, 0, 1, 0x41, 0x1CF, 0x3FF, 0x7F, 0xFFFF};
  Fields f(data, size);
  // Declarators are evaluated from left to right, so the first byte is the width and the second
  // the height.
  const std::uint32_t width = 1 + f.pick(32), height = 1 + f.pick(32);
  const std::uint32_t ticks = f.of(kTicks), simplicity = f.of(kSimplicity);
  Writer w;
  w.out = mngw::kMngSignature;
  w.add("MHDR", mngw::mhdr(width, height, ticks, simplicity));
  // The end is tested before the op byte alone, so an op cut short is still written with zeros for
  // the rest: four header bytes and a 1 give a 1 x 1 grey image of 1 bit. Input beyond the
  // fortieth op is ignored.
  for (std::size_t ops = 0; ops < kMaxOps && !f.done(); ++ops) {
    const unsigned op = f.pick(kOps);
    // The handler gets its slice and not the input itself, so it cannot read into the next op.
    Fields fields = f.take(kFieldBytes[op]);
    kHandlers[op](fields, w);
  }
  // Written on either way out of the loop, so the stream is closed after the last op or at the
  // limit.
  w.add("MEND", {});
  return w.out;
}

}  // namespace objects
