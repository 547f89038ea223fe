// export_floor: the least an export of a file can cost, for the exporter's
// targets: libmng alone drawing the frames of one play, as many display
// calls as the probe makes, on the C heap, then zlib compressing what an
// APNG of them has to hold, each frame's changed rectangle once.
//
//   export_floor --steps N --frames F FILE
//
// N is the display calls the probe made of the play, F the frames the
// exporter writes (flickview-export --info says both): the first F that
// change something are kept, transparent pixels as 0, as the exporter
// holds them. The first frame is the whole canvas, each later one the
// smallest rectangle that differs from the frame before. Its rows are
// packed as the exporter's file stores them, to the nearest of three forms
// (an index a pixel where the play has at most 256 colours, else RGB where
// every pixel is opaque, else RGBA), unfiltered, and compressed at zlib's
// level 9, the exporter's, with zlib's own search lengths.
//
// Prints, in seconds of processor time, library_s (the play) and compress_s
// (the packing and the compression), with frames, the rectangles' pixels
// and the compressed bytes.
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pieces.h"
#include "player.h"

namespace {

using Canvas = std::vector<unsigned char>;

struct Frames {
  unsigned wanted = 0;
  std::uint32_t width = 0, height = 0;
  std::vector<Canvas> kept;
};

struct Rect {
  std::uint32_t x, y, width, height;
};

// How the rows are stored: bytes a pixel, and the colours where indexed.
struct Form {
  unsigned bytes = 4;
  std::vector<std::uint32_t> colours;
};

}  // namespace

static double cpu_seconds() {
  timespec t = {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

static std::uint32_t pixel(const unsigned char *p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

// Each step that changes something, up to the frames wanted.
static void keep_step(void *user, const PlayStep &step) {
  auto *frames = static_cast<Frames *>(user);
  if (frames->kept.size() >= frames->wanted || !step.canvas) return;
  Canvas canvas(step.canvas, step.canvas + step.canvas_size);
  for (std::size_t i = 3; i < canvas.size(); i += 4)
    if (canvas[i] == 0) std::memset(&canvas[i - 3], 0, 4);
  if (!frames->kept.empty() && frames->kept.back() == canvas) return;
  frames->width = step.width;
  frames->height = step.height;
  frames->kept.push_back(std::move(canvas));
}

static mng_ptr heap(mng_size_t size) { return size ? std::calloc(1, size) : nullptr; }
static void unheap(mng_ptr block, mng_size_t) { std::free(block); }

static Form form_of(const Frames &frames) {
  Form form;
  bool opaque = true, few = true;
  std::uint32_t last = 0;
  for (const Canvas &c : frames.kept)
    for (std::size_t i = 0; i < c.size(); i += 4) {
      opaque = opaque && c[i + 3] == 255;
      const std::uint32_t v = pixel(&c[i]);
      if (!few || (v == last && !form.colours.empty())) continue;
      last = v;
      if (std::find(form.colours.begin(), form.colours.end(), v) == form.colours.end())
        form.colours.push_back(v);
      few = form.colours.size() <= 256;
    }
  form.bytes = few ? 1 : opaque ? 3 : 4;
  return form;
}

// The smallest rectangle in which NOW differs from BEFORE; empty where
// nothing does.
static Rect changed(const Canvas &before, const Canvas &now, std::uint32_t width,
                    std::uint32_t height) {
  std::uint32_t left = width, right = 0, top = height, bottom = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    const unsigned char *a = &before[std::size_t(y) * width * 4],
                        *b = &now[std::size_t(y) * width * 4];
    if (std::memcmp(a, b, std::size_t(width) * 4) == 0) continue;
    top = std::min(top, y), bottom = y;
    for (std::uint32_t x = 0; x < width; ++x)
      if (std::memcmp(a + x * 4, b + x * 4, 4) != 0)
        left = std::min(left, x), right = std::max(right, x);
  }
  if (top > bottom) return Rect{0, 0, 0, 0};
  return Rect{left, top, right - left + 1, bottom - top + 1};
}

// The rectangle's rows, each behind a filter byte of 0, compressed.
static std::size_t compress_rect(const Canvas &canvas, std::uint32_t width, Rect r,
                                 const Form &form, std::vector<unsigned char> *rows) {
  rows->clear();
  for (std::uint32_t y = r.y; y < r.y + r.height; ++y) {
    rows->push_back(0);
    const unsigned char *p = &canvas[(std::size_t(y) * width + r.x) * 4];
    for (std::uint32_t x = 0; x < r.width; ++x, p += 4) {
      if (form.bytes == 1)
        rows->push_back(static_cast<unsigned char>(
            std::find(form.colours.begin(), form.colours.end(), pixel(p)) - form.colours.begin()));
      else
        rows->insert(rows->end(), p, p + form.bytes);
    }
  }
  z_stream z = {};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  std::vector<unsigned char> out(deflateBound(&z, uLong(rows->size())));
  z.next_in = rows->data();
  z.avail_in = uInt(rows->size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  const bool ended = deflate(&z, Z_FINISH) == Z_STREAM_END;
  const std::size_t size = z.total_out;
  deflateEnd(&z);
  return ended ? size : 0;
}

// The whole file in a block of its own, cut as the probe cuts it.
static std::vector<unsigned char> read_cut(const char *path) {
  std::vector<unsigned char> file, cut;
  std::FILE *f = std::fopen(path, "rb");
  if (!f) return cut;
  unsigned char block[1 << 16];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;)
    file.insert(file.end(), block, block + n);
  std::fclose(f);
  cut.resize(pieces_cut_size(file.data(), file.size()));
  pieces_cut(file.data(), file.size(), cut.data());
  return cut;
}

int main(int argc, char **argv) {
  if (argc != 6 || std::strcmp(argv[1], "--steps") != 0 || std::strcmp(argv[3], "--frames") != 0) {
    std::fprintf(stderr, "usage: export_floor --steps N --frames F FILE\n");
    return 2;
  }
  const std::vector<unsigned char> data = read_cut(argv[5]);
  if (data.empty()) {
    std::perror(argv[5]);
    return 1;
  }
  Frames frames;
  frames.wanted = unsigned(std::strtoul(argv[4], nullptr, 10));
  PlayerOptions play = {};
  play.alloc = heap;
  play.release = unheap;
  play.background[0] = play.background[1] = play.background[2] = 0xD6D6;
  play.alpha = true;
  play.max_steps = unsigned(std::strtoul(argv[2], nullptr, 10));
  play.on_step = keep_step;
  play.user = &frames;
  const double start = cpu_seconds();
  const PlayResult result = player_play(data.data(), data.size(), play);
  const double played = cpu_seconds();
  const Form form = form_of(frames);
  std::vector<unsigned char> rows;
  std::size_t compressed = 0, pixels = 0;
  for (std::size_t i = 0; i < frames.kept.size(); ++i) {
    const Rect r = i ? changed(frames.kept[i - 1], frames.kept[i], frames.width, frames.height)
                     : Rect{0, 0, frames.width, frames.height};
    compressed += compress_rect(frames.kept[i], frames.width, r, form, &rows);
    pixels += std::size_t(r.width) * r.height;
  }
  const double done = cpu_seconds();
  std::printf(
      "library_s %.4f\ncompress_s %.4f\nsteps %u\nframes %zu\nbytes_a_pixel %u\n"
      "pixels %zu\ncompressed %zu\n",
      played - start, done - played, result.steps, frames.kept.size(), form.bytes, pixels,
      compressed);
  return result.verdict == PlayVerdict::kPlayed && frames.kept.size() == frames.wanted ? 0 : 1;
}
