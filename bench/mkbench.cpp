// mkbench: writes the benchmark's own files with the test suite's writer,
// those mkmng does not make.
//
//   mkbench loop W H DELAY N FILE     N frames of DELAY ms in a LOOP of
//                                     0x7FFFFFFF iterations: it never comes
//                                     round, so its probe plays for ever
//   mkbench png TYPE DEPTH SIZE [i] [fN] FILE
//                                     a SIZE x SIZE still of PNG colour TYPE
//                                     and bit DEPTH, interlaced with i: the
//                                     same row over and over, behind filter
//                                     N (4, Paeth, the slowest to undo)
//   mkbench jng SIZE FILE             a SIZE x SIZE JNG still
//   mkbench frames SIZE N [SIZE N ...] FILE
//                                     N frames of SIZE x SIZE RGBA each, then
//                                     the next sizes, each frame its own
//                                     content, played once
//   mkbench text N SIZE FILE          N small tEXt chunks, then a SIZE x SIZE
//                                     still
//   mkbench idats SIZE N FILE         a SIZE x SIZE still, its image data in
//                                     N IDAT chunks
//   mkbench hold MS SIZE N FILE       N frames of SIZE x SIZE RGBA, each its
//                                     own content, the first shown for MS ms,
//                                     the others 100 ms, played once
//   mkbench walked N SIZE FILE        a LOOP of N passes around a hidden
//                                     SIZE x SIZE RGBA image and no frame:
//                                     the read walks every pass, each making
//                                     and freeing the image's block (4 MB at
//                                     1000 x 1000)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "mngwriter.h"

using mngw::Bytes;

static int channels_of(int type) {
  switch (type) {
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 1;
  }
}

static bool valid_depth(int type, int depth) {
  switch (type) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

static std::size_t row_bytes(std::uint32_t width, int type, int depth) {
  return (std::size_t(width) * std::size_t(channels_of(type)) * std::size_t(depth) + 7) / 8;
}

// One row's bytes, the same every row: periodic well within the deflate
// window, so that rows longer than the window still compress, and distinct
// for each seed.
static Bytes row_of(std::size_t length, unsigned seed) {
  Bytes row(length);
  for (std::size_t i = 0; i < length; ++i)
    row[i] = std::uint8_t((i % 997) * 131 + (i % 997) / 7 + seed * 71);
  return row;
}

// The zlib stream of HEIGHT rows of WIDTH pixels, each behind filter byte
// FILTER; interlaced, the seven passes' rows in turn.
static Bytes idat_of(std::uint32_t width, std::uint32_t height, int type, int depth,
                     bool interlaced, std::uint8_t filter, unsigned seed) {
  struct Pass {
    std::uint32_t x0, y0, dx, dy;
  };
  static const Pass kAdam7[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  static const Pass kWhole[] = {{0, 0, 1, 1}};
  const Pass *passes = interlaced ? kAdam7 : kWhole;
  const int count = interlaced ? 7 : 1;
  Bytes raw;
  for (int p = 0; p < count; ++p) {
    const Pass &s = passes[p];
    if (width <= s.x0 || height <= s.y0) continue;
    const std::uint32_t w = (width - s.x0 + s.dx - 1) / s.dx;
    const std::uint32_t h = (height - s.y0 + s.dy - 1) / s.dy;
    Bytes row = row_of(row_bytes(w, type, depth), seed);
    row.insert(row.begin(), filter);
    raw.reserve(raw.size() + row.size() * h);
    for (std::uint32_t y = 0; y < h; ++y) raw.insert(raw.end(), row.begin(), row.end());
  }
  return mngw::zlib_compress(raw, 6);
}

static Bytes png_image(std::uint32_t width, std::uint32_t height, int type, int depth,
                       bool interlaced, std::uint8_t filter, unsigned seed) {
  Bytes ihdr;
  mngw::put_be32(ihdr, width);
  mngw::put_be32(ihdr, height);
  ihdr.insert(ihdr.end(),
              {std::uint8_t(depth), std::uint8_t(type), 0, 0, std::uint8_t(interlaced ? 1 : 0)});
  Bytes out = mngw::chunk("IHDR", ihdr);
  if (type == 3) {  // a full palette: every index the rows hold has a colour
    Bytes plte;
    for (int i = 0; i < 1 << depth; ++i)
      plte.insert(plte.end(), {std::uint8_t(i * 37), std::uint8_t(255 - i), std::uint8_t(i * 11)});
    mngw::append(out, mngw::chunk("PLTE", plte));
  }
  mngw::append(out,
               mngw::chunk("IDAT", idat_of(width, height, type, depth, interlaced, filter, seed)));
  mngw::append(out, mngw::chunk("IEND", {}));
  return out;
}

// Chunks with each of TYPE cut in parts of at most PART bytes, as writers
// cut their data: libmng takes no chunk far beyond that.
static Bytes split_chunks(const Bytes &chunks, const char type[4], std::size_t part) {
  Bytes out;
  for (std::size_t pos = 0; pos + 12 <= chunks.size();) {
    const std::size_t length = std::size_t(chunks[pos]) << 24 | std::size_t(chunks[pos + 1]) << 16 |
                               std::size_t(chunks[pos + 2]) << 8 | chunks[pos + 3];
    const auto data = chunks.begin() + std::ptrdiff_t(pos + 8);
    if (std::memcmp(&chunks[pos + 4], type, 4) != 0)
      out.insert(out.end(), chunks.begin() + std::ptrdiff_t(pos),
                 data + std::ptrdiff_t(length + 4));
    else
      for (std::size_t at = 0; at < length; at += part) {
        const auto from = data + std::ptrdiff_t(at);
        mngw::append(
            out,
            mngw::chunk(type, Bytes(from, from + std::ptrdiff_t(std::min(part, length - at)))));
      }
    pos += 12 + length;
  }
  return out;
}

static Bytes endless_loop(std::uint32_t w, std::uint32_t h, std::uint32_t delay_ms, int frames) {
  mngw::Mng mng(w, h);
  mng.add("LOOP", mngw::loop(0, 0x7FFFFFFF));
  for (int i = 0; i < frames; ++i) {
    mng.add("FRAM", mngw::fram_delay(delay_ms));
    mng.image(mngw::pattern(w, h, unsigned(i)));
  }
  mng.add("ENDL", mngw::endl_(0));
  return mng.finish();
}

static Bytes large_frames(const std::vector<std::pair<std::uint32_t, int>> &runs) {
  std::uint32_t largest = 0;
  for (const auto &r : runs) largest = std::max(largest, r.first);
  mngw::Mng mng(largest, largest);
  unsigned seed = 0;
  for (const auto &r : runs)
    for (int i = 0; i < r.second; ++i) {
      mng.add("FRAM", mngw::fram_delay(40));
      mng.add_raw(png_image(r.first, r.first, 6, 8, false, 4, ++seed));
    }
  return mng.finish();
}

static Bytes many_texts(int count, std::uint32_t size) {
  mngw::Mng mng(size, size);
  for (int i = 0; i < count; ++i) {
    const std::string text = "Comment" + std::string(1, '\0') + std::to_string(i);
    mng.add("tEXt", Bytes(text.begin(), text.end()));
  }
  mng.image(mngw::pattern(size, size));
  return mng.finish();
}

static Bytes many_idats(std::uint32_t size, std::size_t count) {
  const Bytes chunks = mngw::png_chunks(mngw::pattern(size, size));
  // IHDR's 25 bytes and IEND's 12 are not image data
  const std::size_t data = chunks.size() - 25 - 12 - 12;
  return mngw::Mng(size, size)
      .add_raw(split_chunks(chunks, "IDAT", (data + count - 1) / count))
      .finish();
}

static Bytes held_first(std::uint32_t ms, std::uint32_t size, int frames) {
  mngw::Mng mng(size, size);
  for (int i = 0; i < frames; ++i) {
    mng.add("FRAM", mngw::fram_delay(i == 0 ? ms : 100));
    mng.add_raw(png_image(size, size, 6, 8, false, 4, unsigned(i) + 1));
  }
  return mng.finish();
}

static Bytes walked_loop(std::uint32_t passes, std::uint32_t size) {
  mngw::Image image = mngw::pattern(size, size);
  for (mngw::Rgba &p : image.pixels) p.a = 200;
  return mngw::Mng(size, size)
      .add("LOOP", mngw::loop(0, passes))
      .add("DEFI", mngw::hidden_defi(1))
      .image(image)
      .add("ENDL", mngw::endl_(0))
      .finish();
}

static std::uint32_t number(const char *text) {
  return std::uint32_t(std::strtoul(text, nullptr, 10));
}

static int usage() {
  std::fprintf(stderr,
               "usage: mkbench loop W H DELAY N FILE\n"
               "       mkbench png TYPE DEPTH SIZE [i] [fN] FILE\n"
               "       mkbench jng SIZE FILE\n"
               "       mkbench frames SIZE N [SIZE N ...] FILE\n"
               "       mkbench text N SIZE FILE\n"
               "       mkbench idats SIZE N FILE\n"
               "       mkbench hold MS SIZE N FILE\n"
               "       mkbench walked N SIZE FILE\n");
  return 2;
}

int main(int argc, char **argv) {
  if (argc < 3) return usage();
  const std::string kind = argv[1];
  Bytes out;
  std::string path;
  if (kind == "loop" && argc == 7) {
    out = endless_loop(number(argv[2]), number(argv[3]), number(argv[4]), int(number(argv[5])));
    path = argv[6];
  } else if (kind == "png" && argc >= 6) {
    const int type = int(number(argv[2])), depth = int(number(argv[3]));
    const std::uint32_t size = number(argv[4]);
    bool interlaced = false;
    std::uint8_t filter = 4;
    for (int i = 5; i < argc - 1; ++i) {
      if (std::strcmp(argv[i], "i") == 0)
        interlaced = true;
      else if (argv[i][0] == 'f' && argv[i][1] >= '0' && argv[i][1] <= '4' && !argv[i][2])
        filter = std::uint8_t(argv[i][1] - '0');
      else
        return usage();
    }
    if (!valid_depth(type, depth)) return usage();
    out = mngw::Mng(size, size)
              .add_raw(png_image(size, size, type, depth, interlaced, filter, 0))
              .finish();
    path = argv[argc - 1];
  } else if (kind == "jng" && argc == 4) {
    const std::uint32_t size = number(argv[2]);
    out = mngw::Mng(size, size)
              .add_raw(
                  split_chunks(mngw::jng_chunks(mngw::pattern(size, size), false), "JDAT", 1 << 20))
              .finish();
    path = argv[3];
  } else if (kind == "frames" && argc >= 5 && argc % 2 == 1) {
    std::vector<std::pair<std::uint32_t, int>> runs;
    for (int i = 2; i + 2 < argc; i += 2)
      runs.emplace_back(number(argv[i]), int(number(argv[i + 1])));
    out = large_frames(runs);
    path = argv[argc - 1];
  } else if (kind == "text" && argc == 5) {
    out = many_texts(int(number(argv[2])), number(argv[3]));
    path = argv[4];
  } else if (kind == "idats" && argc == 5) {
    out = many_idats(number(argv[2]), number(argv[3]));
    path = argv[4];
  } else if (kind == "hold" && argc == 6) {
    out = held_first(number(argv[2]), number(argv[3]), int(number(argv[4])));
    path = argv[5];
  } else if (kind == "walked" && argc == 5) {
    out = walked_loop(number(argv[2]), number(argv[3]));
    path = argv[4];
  } else {
    return usage();
  }
  if (!mngw::write_file(path, out)) {
    std::perror(path.c_str());
    return 1;
  }
  return 0;
}
