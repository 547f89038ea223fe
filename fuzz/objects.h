// Object streams: MNG streams made from fuzz bytes, chunk by chunk, for the
// differential fuzz target. The fuzz bytes choose what comes and its fields,
// and every input makes a stream: an MHDR, up to kMaxOps chunks or images
// over objects 0 to 4 and 65535, then MEND.
//
// The input is read byte by byte, each byte a field, and a byte past its end
// reads as 0: the frame's width and height (1 to 32), its ticks a second and
// its simplicity; then, for as long as the input goes, an op byte (Op, modulo
// kOps) and a fixed number of field bytes for that op (kFieldBytes), each
// field picked modulo the count of its choices. An op's fields are read
// whether or not the chunk it writes uses them all, so that a change to one
// op leaves the ops after it as they were.
#ifndef FUZZ_OBJECTS_H
#define FUZZ_OBJECTS_H

#include <cstddef>
#include <cstdint>

#include "mngwriter.h"

namespace objects {

enum Op : std::uint8_t {
  kDefi,   // id, length, hidden, concrete, x, y, clipping (4)
  kPng,    // colour type, depth, width, height, flags, palette size, pixels
  kJng,    // colour type, width, height, flags, alpha depth, pixels
  kClon,   // source, clone, type, hidden, concrete, offset kind, x, y, length
  kDisc,   // count, ids (3)
  kShow,   // first, last, mode, length
  kPast,   // target, offset kind, x, y, sources, then two sources of 11 each:
           //   id, composition, orientation, offset origin, x, y,
           //   clipping origin, clipping (4)
  kMove,   // first, last, offset kind, x, y
  kClip,   // first, last, kind, clipping (4)
  kDelta,  // object, image type, delta type, length, block width, height,
           //   x, y, flags, pixels, format
  kMagn,   // first, last, x method, factors (6), y method, length
  kFram,   // mode, length, changes (4), delay, timeout, clipping kind,
           //   clipping (4), sync id
  kLoop,   // nest, count, length, termination, minimum, maximum
  kEndl,   // nest
  kTerm,   // action, after, delay, maximum
  kBack,   // red, green, blue, mandatory, image, tile, length
  kOps,
};

// The choices of the fields that several ops share.
// Objects 1 to 4 most, object 0 (which is not abstract), and the last id.
constexpr std::uint16_t kIds[] = {1, 2, 0, 3, 1, 2, 4, 65535};
constexpr std::int32_t kOffsets[] = {0, 1,  2,  3,   -1,  -2,   4,          -4,
                                     8, -8, 16, -16, 100, -100, 0x7FFFFFFF, -0x7FFFFFFF - 1};
constexpr std::int32_t kBounds[] = {0,  1,  2,  4,  7,   8,    12,         16,
                                    24, 32, -1, -8, 100, -100, 0x7FFFFFFF, -0x7FFFFFFF};
// Ticks, of FRAM and TERM.
constexpr std::uint32_t kDelays[] = {0, 1, 2, 5, 10, 100, 1, 3};
// PNG colour types, and the bit depths each allows.
constexpr std::uint8_t kColours[] = {0, 2, 3, 4, 6};
struct Depths {
  unsigned count;
  std::uint8_t depth[5];
};
constexpr Depths kDepths[7] = {{5, {1, 2, 4, 8, 16}}, {}, {2, {8, 16}}, {4, {1, 2, 4, 8}},
                               {2, {8, 16}},          {}, {2, {8, 16}}};

// The field bytes after each op's byte.
constexpr std::uint8_t kFieldBytes[kOps] = {10, 7, 6, 9, 4, 4, 27, 5, 7, 11, 11, 14, 6, 1, 4, 7};
// The bytes before the first op.
constexpr std::size_t kHeaderBytes = 4;
constexpr std::size_t kMaxOps = 40;

// Flags of a PNG image.
enum PngFlag : std::uint8_t {
  kInterlaced = 1,
  kTransparency = 2,  // tRNS
  kTwoIdat = 4,
  kGamma = 8,            // gAMA
  kNoPalette = 16 | 32,  // both bits: a palette image without its PLTE
};
// Flags of a delta image.
enum DeltaFlag : std::uint8_t {
  kDeltaHeader = 1,  // an IHDR inside
  kDeltaPalette = 2,
  kDeltaTransparency = 4,
  kDeltaNoData = 8,       // no IDAT
  kDeltaOtherFormat = 16  // pixels in the format of the field "format", not the object's
};
// Flags of a JNG image.
enum JngFlag : std::uint8_t {
  kProgressive = 1,
  kJpegAlpha = 2,  // alpha in JDAA, not in IDAT
  kTwoJdat = 4,
};

// The stream the input stands for.
mngw::Bytes stream(const std::uint8_t *data, std::size_t size);

}  // namespace objects

#endif
