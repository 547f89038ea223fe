// mkobjects seeds DIR: writes the seed inputs of the differential fuzz
// target into DIR, a file each, named after what its stream holds.
// mkobjects stream INPUT OUTPUT: writes the MNG stream that the fuzz input
// INPUT stands for, to play it through the probe, the view or valgrind.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "objects.h"

using Input = std::vector<std::uint8_t>;

// Turns a value back into the field byte that makes objects.cpp pick it, the inverse of
// Fields::of. The first match wins, so id 1, which stands in kIds at 0 and 4, gives 0. A value not
// in the table is reported on stderr and becomes 0, the first choice, and the run goes on with its
// exit status unchanged.
template <typename T, std::size_t N>
static std::uint8_t index_of(const T (&choices)[N], T value) {
  for (std::size_t i = 0; i < N; ++i)
    if (choices[i] == value) return std::uint8_t(i);
  std::fprintf(stderr, "mkobjects: no such choice\n");
  return 0;
}

// The table has to be the one the op's handler reads that field with: 65535 becomes 7 through
// kIds, and 7 means something else in kOffsets.
static std::uint8_t id(std::uint16_t v) { return index_of(objects::kIds, v); }
static std::uint8_t at(std::int32_t v) { return index_of(objects::kOffsets, v); }
static std::uint8_t bound(std::int32_t v) { return index_of(objects::kBounds, v); }
static std::uint8_t ticks(std::uint32_t v) { return index_of(objects::kDelays, v); }
static std::uint8_t colour(std::uint8_t v) { return index_of(objects::kColours, v); }
// The index depends on the colour type, since each has its own list: 16 bits is 4 for type 0 but 1
// for type 2. A depth the type lacks gives 0 without a message. COLOUR_TYPE indexes kDepths
// directly, so it must be 0 to 6.
static std::uint8_t depth(std::uint8_t colour_type, std::uint8_t v) {
  const objects::Depths &d = objects::kDepths[colour_type];
  for (unsigned i = 0; i < d.count; ++i)
    if (d.depth[i] == v) return std::uint8_t(i);
  return 0;
}

// A frame of WIDTH x HEIGHT, 1000 ticks a second.
static Input frame(std::uint8_t width, std::uint8_t height) {
  // The four bytes stream() reads before any op, so a seed has to begin with them. Sizes are
  // stored less one because stream() adds one after the modulo: 16 is stored as 15. The two zeros
  // pick the first entries of the ticks and simplicity tables.
  return {std::uint8_t(width - 1), std::uint8_t(height - 1), 0, 0};
}

// One op and its fields, the fields it leaves out 0.
static Input op(objects::Op o, Input fields) {
  // Surplus fields are reported and then cut by the resize. The result is the op byte and exactly
  // kFieldBytes[o] more, and that fixed size is what lets ops be joined without moving the ones
  // behind.
  if (fields.size() > objects::kFieldBytes[o]) std::fprintf(stderr, "mkobjects: too many fields\n");
  fields.resize(objects::kFieldBytes[o]);
  fields.insert(fields.begin(), std::uint8_t(o));
  return fields;
}

namespace {

// Takes the left side by value and appends to it, so a chain of frame and ops grows from left to
// right in stream order.
Input operator+(Input a, const Input &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// A DEFI of object ID, its whole 28 bytes, shown and abstract, at (X, Y).
static Input defi(std::uint16_t object, std::int32_t x = 0, std::int32_t y = 0) {
  // The 4 is an index into the lengths of write_defi, {2, 3, 4, 12, 28}, and so means 28 bytes.
  // The two zeros after it are hidden and concrete. The clipping runs from 0 to 0x7FFFFFFF both
  // ways.
  return op(objects::kDefi, {id(object), 4, 0, 0, at(x), at(y), bound(0), bound(0x7FFFFFFF),
                             bound(0), bound(0x7FFFFFFF)});
}

// A PNG image of SIZE x SIZE pixels.
static Input png(std::uint8_t colour_type, std::uint8_t bits, std::uint8_t size,
                 std::uint8_t flags = 0, std::uint8_t seed = 1) {
  // The 255 asks for the fullest palette the depth allows: write_png computes 1 + 255 % 2^depth,
  // which is 2 entries at 1 bit, 16 at 4 bits and 256 at 8. SIZE must be 1 to 16, as the field is
  // taken modulo 16.
  return op(objects::kPng, {colour(colour_type), depth(colour_type, bits), std::uint8_t(size - 1),
                            std::uint8_t(size - 1), flags, 255, seed});
}

static Input jng(std::uint8_t jng_colour, std::uint8_t size, std::uint8_t flags,
                 std::uint8_t alpha) {
  // These two tables repeat those in write_jng and must keep the same order, since the stream gets
  // an index and not the value. The 7 at the end of the op is the seed of the noise.
  static constexpr std::uint8_t kJngColours[] = {8, 10, 12, 14};
  static constexpr std::uint8_t kAlphaDepths[] = {1, 2, 4, 8, 16};
  return op(objects::kJng, {index_of(kJngColours, jng_colour), std::uint8_t(size - 1),
                            std::uint8_t(size - 1), flags, index_of(kAlphaDepths, alpha), 7});
}

// A FRAM of framing mode MODE whose delay of DELAY ticks is the default.
static Input fram(std::uint8_t mode, std::uint32_t delay) {
  // The 3 selects the full form of the chunk, and the 2 after it is the change byte of the delay,
  // which has to be nonzero for write_fram to emit the delay. The three zeros leave out timeout,
  // clipping and sync ids.
  return op(objects::kFram, {mode, 3, 2, 0, 0, 0, ticks(delay)});
}

// Object 1 at (0, 0), a 16 x 16 RGBA image: what most seeds change.
static Input object_one() { return frame(16, 16) + defi(1) + png(6, 8, 16); }

namespace {

// The name becomes the file name in write_seeds, so it has to be unique across the three groups: a
// second seed of the same name would overwrite the first.
struct Seed {
  const char *name;
  Input input;
};

}  // namespace

// No seed here has a DEFI, so its images all go to object 0, the object a Writer starts with.
// Sizes such as 15 at 2 bits or 13 at 4 bits give rows that end inside a byte.
static std::vector<Seed> images() {
  using objects::kInterlaced;
  using objects::kTransparency;
  return {
      {"png-grey", frame(16, 16) + png(0, 1, 16) + png(0, 2, 15) + png(0, 4, 14) +
                       png(0, 8, 13, kTransparency) + png(0, 16, 12)},
      {"png-palette", frame(16, 16) + png(3, 1, 16, kTransparency) + png(3, 2, 9) +
                          png(3, 4, 10, kTransparency) + png(3, 8, 16)},
      {"png-colour", frame(16, 16) + png(2, 8, 16, kTransparency) + png(2, 16, 11) + png(4, 8, 16) +
                         png(4, 16, 7) + png(6, 8, 16) + png(6, 16, 5)},
      {"png-interlaced", frame(16, 16) + png(0, 1, 16, kInterlaced) + png(3, 4, 13, kInterlaced) +
                             png(2, 16, 9, kInterlaced) + png(6, 8, 16, kInterlaced)},
      {"png-gamma-two-idat", frame(8, 8) + png(6, 16, 8, objects::kGamma | objects::kTwoIdat)},
      {"png-palette-without-plte", frame(8, 8) + png(3, 8, 8, objects::kNoPalette)},
      {"jng-colour", frame(16, 16) + jng(10, 16, 0, 8) + jng(10, 12, objects::kTwoJdat, 8)},
      {"jng-grey-progressive", frame(16, 16) + jng(8, 16, objects::kProgressive, 8)},
      {"jng-alpha-idat", frame(16, 16) + jng(14, 16, 0, 8) + jng(12, 9, 0, 1) + jng(14, 5, 0, 16)},
      {"jng-alpha-jdaa", frame(16, 16) + jng(14, 16, objects::kJpegAlpha, 8)},
  };
}

// Seeds for the chunks that define, copy, show, move and clip objects. Numbers without a helper
// around them are raw field bytes: an index into a table local to the handler, or a value taken
// modulo its count.
static std::vector<Seed> objects_seeds() {
  using objects::kDefi;
  // Length fields decide how much of a chunk is left. In the first seed {id(2), 1, 1} picks length
  // 3, the id and the hidden byte. The last CLON of the renumber seed picks index 2, length 6,
  // which ends before the offsets. {0, 0, 0, 0} for SHOW gives an empty chunk.
  return {
      {"defi-hidden-then-shown", frame(16, 16) + op(kDefi, {id(2), 1, 1}) + png(2, 8, 8) +
                                     op(objects::kShow, {id(2), id(2), 0, 3})},
      {"defi-offsets-clipping",
       frame(32, 32) +
           op(kDefi, {id(1), 4, 0, 1, at(8), at(-4), bound(2), bound(24), bound(1), bound(16)}) +
           png(6, 8, 16)},
      {"defi-object-0", frame(16, 16) + op(kDefi, {id(0), 0}) + png(0, 8, 16)},
      {"clon-full-partial-renumber",
       object_one() + op(objects::kClon, {id(1), id(2), 0, 0, 1, 0, at(4), at(4), 4}) +
           op(objects::kClon, {id(1), id(3), 1, 0, 0, 1, at(-2), at(2), 4}) +
           op(objects::kClon, {id(3), id(4), 2, 0, 0, 0, 0, 0, 2})},
      {"disc-after-image", object_one() + op(objects::kDisc, {1, id(1)})},
      {"disc-all", object_one() + defi(2) + png(2, 8, 8) + op(objects::kDisc, {0})},
      {"show-modes", object_one() + op(objects::kShow, {id(1), id(1), 2, 3}) +
                         op(objects::kShow, {id(1), id(2), 4, 3}) +
                         op(objects::kShow, {0, 0, 0, 0})},
      {"past-over-replace-under",
       object_one() + op(kDefi, {id(2), 4, 1}) + png(6, 8, 8, 0, 9) +
           op(objects::kPast,
              {id(1), 0, at(0), at(0), 1,
               // over, as it is, from the origin, at (4, 4)
               id(2), 0, 0, 0, at(4), at(4), 0, bound(0), bound(16), bound(0), bound(16),
               // replace, flipped, from the target, at (-2, 8), clipped
               id(2), 1, 2, 1, at(-2), at(8), 1, bound(1), bound(12), bound(2), bound(12)}) +
           op(objects::kPast, {id(1), 1, at(1), at(1), 0, id(2), 2, 8, 0, at(0), at(0), 0, bound(0),
                               bound(8), bound(0), bound(8)})},
      {"move-absolute-relative", object_one() +
                                     op(objects::kMove, {id(1), id(1), 0, at(4), at(2)}) +
                                     op(objects::kMove, {id(1), id(2), 1, at(-1), at(3)})},
      {"clip-absolute-relative",
       object_one() +
           op(objects::kClip, {id(1), id(1), 0, bound(2), bound(12), bound(1), bound(8)}) +
           op(objects::kClip, {id(1), id(1), 1, bound(1), bound(-1), bound(0), bound(-1)})},
  };
}

// Seeds for delta images, magnification, framing, loops, termination and background. The delta
// seeds share one prefix that makes object 1 a 16 x 16 RGBA image, so their pixel data is written
// in that format.
static std::vector<Seed> deltas_and_frames() {
  using objects::kDelta;
  // A concrete object 1, for delta images.
  const Input concrete = frame(16, 16) + op(objects::kDefi, {id(1), 4, 0, 1}) + png(6, 8, 16);
  // Delta block sizes are stored less one, but positions are not: in the first seed 7, 1, 4, 4 is
  // a block of 8 x 2 pixels at (4, 4), and the 3 at the end seeds its noise. In the MAGN seed each
  // MAGN stands before the DEFI and image of the object it names.
  return {
      {"delta-pixel-addition", concrete + op(kDelta, {id(1), 0, 1, 0, 7, 1, 4, 4, 0, 3})},
      {"delta-alpha-colour", concrete + op(kDelta, {id(1), 0, 2, 0, 15, 15, 0, 0, 0, 4}) +
                                 op(kDelta, {id(1), 0, 3, 0, 3, 3, 2, 2, 0, 5}) +
                                 op(kDelta, {id(1), 0, 6, 1, 15, 15})},
      {"delta-replacement",
       concrete + op(kDelta, {id(1), 0, 4, 0, 3, 1, 1, 1, objects::kDeltaPalette, 7}) +
           op(kDelta, {id(1), 0, 5, 0, 3, 3, 0, 0, 0, 8})},
      // libmng fails it (colour type out of range): a failure to agree on.
      {"delta-whole-image", concrete + op(kDelta, {id(1), 0, 0, 2, 7, 7, 0, 0, 0, 6})},
      {"delta-no-change",
       concrete + op(kDelta, {id(1), 0, 7, 2, 0, 0, 0, 0, objects::kDeltaNoData})},
      {"magn-methods",
       frame(32, 32) + op(objects::kMagn, {id(1), id(1), 1, 2, 2, 1, 1, 1, 1, 1, 10}) + defi(1) +
           png(6, 8, 8) + op(objects::kMagn, {id(2), id(2), 2, 3, 1, 2, 2, 2, 2, 4, 10}) + defi(2) +
           png(2, 8, 4) + op(objects::kMagn, {id(3), id(3), 5, 2, 3, 1, 1, 1, 1, 3, 10}) + defi(3) +
           png(0, 8, 4)},
      {"fram-modes-delays", frame(16, 16) + fram(1, 10) + png(2, 8, 16, 0, 1) + fram(2, 5) +
                                png(2, 8, 16, 0, 2) + fram(3, 100) + png(2, 8, 16, 0, 3) +
                                fram(4, 1) + png(2, 8, 16, 0, 4)},
      {"fram-clipping-timeout-sync",
       frame(16, 16) +
           op(objects::kFram,
              {1, 3, 1, 2, 1, 1, ticks(10), 1, 0, bound(2), bound(12), bound(2), bound(12), 1}) +
           png(6, 8, 16) + op(objects::kFram, {2, 2}) + png(6, 8, 16, 0, 5)},
      {"loop-nested", frame(16, 16) + op(objects::kLoop, {0, 2, 0}) + fram(1, 10) + png(2, 8, 16) +
                          op(objects::kLoop, {1, 1, 2, 1, 1, 2}) + png(2, 8, 8, 0, 2) +
                          op(objects::kEndl, {1}) + op(objects::kEndl, {0})},
      {"term-forever", frame(16, 16) + op(objects::kTerm, {3, 0, ticks(10), 3}) + fram(1, 10) +
                           png(2, 8, 16) + fram(1, 10) + png(2, 8, 16, 0, 2)},
      {"term-last-frame", frame(16, 16) + op(objects::kTerm, {1}) + fram(1, 5) + png(6, 8, 16)},
      {"back-mandatory-image", frame(16, 16) + op(objects::kDefi, {id(2), 4, 1, 1}) + png(2, 8, 4) +
                                   op(objects::kBack, {200, 100, 50, 1, id(2), 1, 3}) +
                                   png(6, 8, 8)},
      {"back-plain", frame(16, 16) + op(objects::kBack, {10, 20, 30, 0, 0, 0, 0}) + png(4, 8, 8)},
  };
}

// DIR has to exist already, as opening a file does not create its directory. A file that cannot be
// opened makes the result false, but the seeds after it are still written.
static bool write_seeds(const std::string &dir) {
  bool ok = true;
  for (const auto &group : {images(), objects_seeds(), deltas_and_frames()})
    for (const Seed &s : group) {
      // Binary mode keeps bytes of value 10 from being translated on platforms that do so for
      // text, and trunc replaces a longer file from an earlier run.
      std::ofstream out(dir + "/" + s.name, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char *>(s.input.data()), std::streamsize(s.input.size()));
      ok &= bool(out);
    }
  return ok;
}

static bool write_stream(const char *input, const char *output) {
  std::ifstream in(input, std::ios::binary);
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function named bytes.
  const Input bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failed open sets the fail bit, so this tells a file that cannot be opened from an empty one.
  // An empty input is valid and gives a 1 x 1 stream of MHDR and MEND alone.
  return in.good() || in.eof()
             ? mngw::write_file(output, objects::stream(bytes.data(), bytes.size()))
             : false;
}

int main(int argc, char **argv) {
  // The exit status is 0 on success, 1 when reading or writing failed and 2 for a wrong command
  // line. argc counts the program's name, hence 3 and 4.
  if (argc == 3 && std::strcmp(argv[1], "seeds") == 0) return write_seeds(argv[2]) ? 0 : 1;
  if (argc == 4 && std::strcmp(argv[1], "stream") == 0)
    return write_stream(argv[2], argv[3]) ? 0 : 1;
  std::fprintf(stderr, "usage: mkobjects seeds DIR | mkobjects stream INPUT OUTPUT\n");
  return 2;
}
