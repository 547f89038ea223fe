/*
 * Supplies both sides of a thumbnail test: the picture expected and the picture the thumbnailer
 * wrote. streams() builds streams together with their expected first pictures, and first_picture()
 * gets one from libmng through callbacks that share a Player. fitted() scales such a picture to
 * thumbnail size, thumbnail() runs the program in a scratch folder and loads its PNG, and
 * difference() puts into words where two pictures part.
 */
#include "thumbs.h"

#include <stdio.h>  // libmng.h needs FILE

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libmng.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "fixtures.h"
#include "process.h"

namespace thumbs {

namespace {

// The in-memory player: the whole stream handed over at once.
struct Player {
  // Borrowed: the stream must outlive the libmng handle that reads from it.
  const Bytes *stream;
  std::size_t read;
  Image canvas;
  // libmng draws into this buffer through row pointers; first_picture() copies it into `canvas` at
  // the end.
  std::vector<std::uint8_t> rgba;
};

}  // namespace

static Player *player_of(mng_handle h) { return static_cast<Player *>(mng_get_userdata(h)); }

extern "C" {

// libmng counts on zeroed memory, hence calloc and not malloc.
static mng_ptr mng_alloc(mng_size_t size) { return std::calloc(1, size); }

static void mng_free(mng_ptr block, mng_size_t) { std::free(block); }

static mng_bool mng_stream(mng_handle) { return MNG_TRUE; }

static mng_bool mng_read_data(mng_handle h, mng_ptr buffer, mng_uint32 wanted, mng_uint32p got) {
  Player *p = player_of(h);
  // The count is cut to what is left: with 10 bytes, 8 of them read and 4 wanted, 2 are handed
  // over. At the end of the stream the callback still succeeds, with a count of 0.
  const std::size_t n = std::min<std::size_t>(wanted, p->stream->size() - p->read);
  std::memcpy(buffer, p->stream->data() + p->read, n);
  p->read += n;
  *got = mng_uint32(n);
  return MNG_TRUE;
}

// The buffer gets its size here, before libmng asks for rows to draw on. It starts fully
// transparent, so places no image covers stay clear.
static mng_bool mng_header(mng_handle h, mng_uint32 width, mng_uint32 height) {
  Player *p = player_of(h);
  p->canvas = Image(width, height, {0, 0, 0, 0});
  p->rgba.assign(std::size_t(width) * height * 4, 0);
  return MNG_TRUE;
}

// Rows are packed at 4 bytes a pixel, matching the RGBA8 canvas style set in first_picture(). The
// pointer holds until mng_header assigns the buffer anew.
static mng_ptr mng_canvas_line(mng_handle h, mng_uint32 line) {
  Player *p = player_of(h);
  return p->rgba.data() + std::size_t(line) * p->canvas.width * 4;
}

// Nothing to do: the pixels are already in the player's buffer.
static mng_bool mng_refresh(mng_handle, mng_uint32, mng_uint32, mng_uint32, mng_uint32) {
  return MNG_TRUE;
}

static mng_uint32 mng_ticks(mng_handle) { return 0; }

// The delay is accepted but no timer is started, and nothing resumes the play, so an animation
// stays at its first wait.
static mng_bool mng_timer(mng_handle, mng_uint32) { return MNG_TRUE; }
}

Image first_picture(const Bytes &stream) {
  Player p = {&stream, 0, {}, {}};
  mng_handle h = mng_initialize(&p, mng_alloc, mng_free, MNG_NULL);
  // The chain stops at the first call that fails, and a null handle never reaches the setters.
  const bool set_up = h && mng_setcb_openstream(h, mng_stream) == MNG_NOERROR &&
                      mng_setcb_closestream(h, mng_stream) == MNG_NOERROR &&
                      mng_setcb_readdata(h, mng_read_data) == MNG_NOERROR &&
                      mng_setcb_processheader(h, mng_header) == MNG_NOERROR &&
                      mng_setcb_getcanvasline(h, mng_canvas_line) == MNG_NOERROR &&
                      mng_setcb_refresh(h, mng_refresh) == MNG_NOERROR &&
                      mng_setcb_gettickcount(h, mng_ticks) == MNG_NOERROR &&
                      mng_setcb_settimer(h, mng_timer) == MNG_NOERROR &&
                      mng_set_canvasstyle(h, MNG_CANVAS_RGBA8) == MNG_NOERROR;
  // Any failure in setting up or reading becomes one error code, so a single test below covers
  // them all.
  const mng_retcode shown =
      set_up && mng_read(h) == MNG_NOERROR ? mng_display(h) : MNG_APPMISCERROR;
  // The handle can go before the pixels are copied, as they belong to the Player and not to
  // libmng.
  mng_cleanup(&h);
  // An animation that stops to wait for its timer has shown its first picture, so that code counts
  // as success too.
  if (shown != MNG_NOERROR && shown != MNG_NEEDTIMERWAIT) return {};
  for (std::size_t i = 0; i < p.canvas.pixels.size(); ++i)
    p.canvas.pixels[i] = {p.rgba[i * 4], p.rgba[i * 4 + 1], p.rgba[i * 4 + 2], p.rgba[i * 4 + 3]};
  return p.canvas;
}

std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height,
                                                    unsigned size) {
  // 64 bits keep the products in `side` from overflowing.
  const std::uint64_t longer = std::max(width, height);
  // A picture that fits is not enlarged. An empty one also returns here, before its longer side of
  // 0 could become a divisor.
  if (longer <= size) return {width, height};
  auto side = [&](std::uint64_t n) {
    // Adding half the divisor rounds to the nearest: 30 x 300 at size 128 gives (7680 + 300) / 600
    // = 13 for the width, where the exact value is 12.8. At 1 x 1000 the width would come to 0 and
    // is raised to 1.
    return std::max<std::uint32_t>(1, std::uint32_t((2 * n * size + longer) / (2 * longer)));
  };
  return {side(width), side(height)};
}

// The caller owns the returned pixbuf and must unref it.
static GdkPixbuf *pixbuf_of(const Image &img) {
  GdkPixbuf *out = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, int(img.width), int(img.height));
  // Rows may be padded, so offsets go by the rowstride and not by width times 4.
  const int stride = gdk_pixbuf_get_rowstride(out);
  guchar *pixels = gdk_pixbuf_get_pixels(out);
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const mngw::Rgba &p = img.at(x, y);
      guchar *q = pixels + std::size_t(y) * std::size_t(stride) + std::size_t(x) * 4;
      q[0] = p.r, q[1] = p.g, q[2] = p.b, q[3] = p.a;
    }
  return out;
}

static Image image_of(const GdkPixbuf *pixbuf) {
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar *pixels = gdk_pixbuf_read_pixels(pixbuf);
  Image out(std::uint32_t(gdk_pixbuf_get_width(pixbuf)),
            std::uint32_t(gdk_pixbuf_get_height(pixbuf)));
  for (std::uint32_t y = 0; y < out.height; ++y)
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const guchar *q =
          pixels + std::size_t(y) * std::size_t(stride) + std::size_t(x) * std::size_t(channels);
      // Without an alpha channel a pixel has 3 bytes, and q[3] would belong to the next pixel or
      // lie past the end.
      out.at(x, y) = {q[0], q[1], q[2], channels == 4 ? q[3] : std::uint8_t(255)};
    }
  return out;
}

Image fitted(const Image &picture, unsigned size) {
  const auto [width, height] = fitted_size(picture.width, picture.height, size);
  // A picture that keeps its size is returned untouched, so no resampling can alter it and no
  // pixbuf of zero size is asked for.
  if (width == picture.width && height == picture.height) return picture;
  GdkPixbuf *whole = pixbuf_of(picture);
  GdkPixbuf *scaled = gdk_pixbuf_scale_simple(whole, int(width), int(height), GDK_INTERP_BILINEAR);
  Image out = image_of(scaled);
  g_object_unref(scaled);
  g_object_unref(whole);
  return out;
}

Image load_png(const std::string &path) {
  GdkPixbuf *pixbuf = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (!pixbuf) return {};
  Image out = image_of(pixbuf);
  g_object_unref(pixbuf);
  return out;
}

std::string difference(const Image &got, const Image &want, int tolerance) {
  std::ostringstream out;
  // Pictures of unequal size have no pixels to pair, so only the sizes are reported.
  if (got.width != want.width || got.height != want.height) {
    out << got.width << " x " << got.height << " where " << want.width << " x " << want.height
        << " was wanted";
    return out.str();
  }
  // Counts every differing pixel, though only the first 4 are written out: with 6, the text ends
  // with "and 2 more pixels".
  int shown = 0;
  for (std::uint32_t y = 0; y < got.height; ++y)
    for (std::uint32_t x = 0; x < got.width; ++x) {
      const mngw::Rgba &g = got.at(x, y), &w = want.at(x, y);
      // A gap equal to the tolerance passes: at 6, levels 10 and 16 agree and 10 and 17 do not.
      auto off = [tolerance](int a, int b) { return std::abs(a - b) > tolerance; };
      const bool colour =
          !(g.a == 0 && w.a == 0) && (off(g.r, w.r) || off(g.g, w.g) || off(g.b, w.b));
      // Alpha is compared even where colour is not. `shown` goes up only for a pixel that differs,
      // since the || is reached only then.
      if ((!colour && !off(g.a, w.a)) || shown++ >= 4) continue;
      out << "(" << x << ", " << y << ") is " << int(g.r) << "," << int(g.g) << "," << int(g.b)
          << "/" << int(g.a) << ", not " << int(w.r) << "," << int(w.g) << "," << int(w.b) << "/"
          << int(w.a) << "\n";
    }
  if (shown > 4) out << "and " << shown - 4 << " more pixels\n";
  return out.str();
}

std::string program() {
  const char *chosen = std::getenv("FLICKVIEW_THUMBNAILER_UNDER_TEST");
  return chosen && *chosen ? chosen : FLICKVIEW_THUMBNAILER_PATH;
}

Run thumbnail(const Bytes &stream, unsigned size,
              const std::map<std::string, std::optional<std::string>> &env,
              const std::string &input) {
  // The folder goes when this function returns, so the picture, size and file names are gathered
  // first; run.output then names a file that no longer exists.
  process::ScratchDir dir;
  // The space in the name puts quoting to the test: in a URI it has to become %20, while slashes
  // stay as they are.
  const std::string in = dir.file("in put.mng");
  mngw::write_file(in, stream);
  Run run;
  run.output = dir.file("out.png");
  std::string named = in;
  if (input == "uri") {
    gchar *escaped = g_uri_escape_string(in.c_str(), "/", FALSE);
    named = std::string("file://") + escaped;
    g_free(escaped);
  }
  // Declared after `dir` and so destroyed before it: a thumbnailer that overran its time is killed
  // before its folder is removed.
  process::Program thumbnailer({program(), "-s", std::to_string(size), named, run.output}, env);
  run.status = thumbnailer.wait(std::chrono::seconds(120));
  run.errors = thumbnailer.err();
  // Whatever else lies in the folder is listed, so leftover files show up beside the output. The
  // order is whatever the directory gives.
  for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
    if (entry.path() != in) run.files.push_back(entry.path().filename());
  if (std::filesystem::exists(run.output)) {
    run.output_bytes = std::filesystem::file_size(run.output);
    run.picture = load_png(run.output);
  }
  return run;
}

// The picture of `img` in PNG colour type `type` at `depth` bits, as it
// shows: grey from the red channel at the levels the depth has.
static Image as_type(Image img, std::uint8_t type, std::uint8_t depth) {
  // The highest level of the depth: 3 at 2 bits, and 255 at both 8 and 16 since pixels here hold 8
  // bits.
  const int top = (1 << std::min<int>(depth, 8)) - 1;
  for (mngw::Rgba &p : img.pixels) {
    if (type == 0 || type == 4) {
      // Rounds to the nearest level and spreads it back over 0 to 255: at 2 bits, red 100 gives
      // 427 / 255 = 1, then 255 / 3 = 85.
      const std::uint8_t level = std::uint8_t((p.r * top + 127) / 255 * 255 / top);
      p.r = p.g = p.b = level;
    }
    // Types 0 and 2 carry no alpha channel, so their pixels are opaque.
    if (type == 0 || type == 2) p.a = 255;
  }
  return img;
}

// A picture for colour type `type`: every pixel its own colour where the
// type has room, alpha from clear to opaque where it has alpha.
static Image source_for(std::uint8_t type, std::uint8_t depth, unsigned seed) {
  Image img = mngw::pattern(40, 30, seed);
  if (type == 3) {
    // At most 40 colours are used, fewer where the depth has no room: 2 at 1 bit, 16 at 4 bits.
    // Red and green wrap past 255, but blue reaches only 39 * 5 + 3 = 198, so no two colours are
    // alike.
    const unsigned colours = 1u << std::min<unsigned>(depth, 8);
    for (std::size_t i = 0; i < img.pixels.size(); ++i) {
      // The seed shifts the sequence, so frames with neighbouring seeds differ.
      const unsigned c = unsigned(i + seed) % std::min(colours, 40u);
      img.pixels[i] = {std::uint8_t(c * 37), std::uint8_t(255 - c * 11), std::uint8_t(c * 5 + 3),
                       std::uint8_t(depth == 8 ? c * 255 / 39 : 255)};
    }
  }
  // The alpha runs from 0 at the top left to 255 at the bottom right, where x + y is 39 + 29 = 68,
  // the same as the divisor 40 + 30 - 2.
  if (type == 4 || type == 6)
    for (std::uint32_t y = 0; y < img.height; ++y)
      for (std::uint32_t x = 0; x < img.width; ++x)
        img.at(x, y).a = std::uint8_t((x + y) * 255 / (img.width + img.height - 2));
  return as_type(img, type, depth);
}

static std::vector<Stream> colour_types() {
  const struct {
    std::uint8_t type, depth;
    const char *name;
  } kinds[] = {
      {0, 1, "grey 1"},
      {0, 2, "grey 2"},
      {0, 4, "grey 4"},
      {0, 8, "grey 8"},
      {0, 16, "grey 16"},
      {2, 8, "RGB 8"},
      {2, 16, "RGB 16"},
      {3, 1, "palette 1"},
      {3, 2, "palette 2"},
      {3, 4, "palette 4"},
      {3, 8, "palette 8 with tRNS"},
      {4, 8, "grey and alpha 8"},
      {4, 16, "grey and alpha 16"},
      {6, 8, "RGBA 8"},
      {6, 16, "RGBA 16"},
  };
  std::vector<Stream> out;
  for (const auto &k : kinds) {
    // Seed 0 is also the animation's first frame, so one picture is the answer for both streams.
    // The later frames have seeds 1 and 2, so a thumbnail taken from the wrong frame can be told
    // apart.
    const Image first = source_for(k.type, k.depth, 0);
    out.push_back({std::string("still, ") + k.name,
                   mngw::Mng(40, 30).chunks(mngw::png_chunks_as(first, k.type, k.depth)).finish(),
                   first});
    mngw::Mng animation(40, 30);
    for (unsigned i = 0; i < 3; ++i)
      animation.add("FRAM", mngw::fram_delay(100))
          .chunks(mngw::png_chunks_as(source_for(k.type, k.depth, i), k.type, k.depth));
    out.push_back({std::string("animation, ") + k.name, animation.finish(), first});
  }
  return out;
}

// `inner` placed at (x, y) in a transparent frame, or one of `fill`.
static Image framed(const Image &inner, std::uint32_t width, std::uint32_t height, std::uint32_t x0,
                    std::uint32_t y0, mngw::Rgba fill = {0, 0, 0, 0}) {
  // Pixels are copied over `fill` with their alpha, not blended with it, and `inner` must fit
  // inside the frame at its offset.
  Image out(width, height, fill);
  for (std::uint32_t y = 0; y < inner.height; ++y)
    for (std::uint32_t x = 0; x < inner.width; ++x) out.at(x0 + x, y0 + y) = inner.at(x, y);
  return out;
}

// The background is red in 16-bit samples, which the expected picture in arranged() has as 255, 0,
// 0. Only the mandatory flag differs between the two streams made here.
static Bytes inset_with_back(std::uint8_t mandatory) {
  return mngw::Mng(fixtures::kFrameWidth, fixtures::kFrameHeight)
      .add("BACK", mngw::back(0xFFFF, 0, 0, mandatory))
      .add("DEFI", mngw::defi(1, fixtures::kInsetX, fixtures::kInsetY))
      .image(fixtures::inset_image())
      .finish();
}

static std::vector<Stream> arranged() {
  using namespace fixtures;
  const Image inset = framed(inset_image(), kFrameWidth, kFrameHeight, kInsetX, kInsetY);
  Image jng_alpha = jng_picture();
  // Alpha climbs evenly from 0 at the first pixel to 255 at the last.
  for (std::size_t i = 0; i < jng_alpha.pixels.size(); ++i)
    jng_alpha.pixels[i].a = std::uint8_t(i * 255 / (jng_alpha.pixels.size() - 1));
  Image first_layer = mngw::pattern(10, 8, 3);
  for (std::size_t i = 0; i < first_layer.pixels.size(); i += 3) first_layer.pixels[i].a = 0;
  // The JNG entries allow 6 levels because JPEG loses detail; the others keep tolerance 0 and must
  // match exactly.
  return {
      {"smaller than SIZE", still(), frame(0)},
      {"partly transparent", partly_transparent(), partly_transparent_image()},
      {"fully transparent", fully_transparent(), Image(kWidth, kHeight, {0, 0, 0, 0})},
      {"JNG file", mngw::jng_file(jng_picture()), jng_picture(), 6},
      {"JNG file with alpha", mngw::jng_alpha_file(jng_alpha), jng_alpha, 6},
      {"JNG with alpha in a stream",
       mngw::Mng(kWidth, kHeight).chunks(mngw::jng_alpha_chunks(jng_alpha)).finish(), jng_alpha, 6},
      {"smaller than its frame", smaller_than_frame(), inset},
      {"BACK mandatory: it shows", inset_with_back(1),
       framed(inset_image(), kFrameWidth, kFrameHeight, kInsetX, kInsetY, {255, 0, 0, 255})},
      {"BACK not mandatory: the frame stays clear", inset_with_back(0), inset},
      {"layers clipped to their boxes: the first", clipped_layers({9, 9, 9, 255}, 40).bytes,
       framed(first_layer, 40, 30, 16, 10)},
      {"large still", mngw::still(mngw::pattern(1600, 1200, 4)), mngw::pattern(1600, 1200, 4)},
      {"tall still", mngw::still(mngw::pattern(30, 300, 5)), mngw::pattern(30, 300, 5)},
  };
}

std::vector<Stream> streams() {
  std::vector<Stream> out = colour_types();
  for (Stream &s : arranged()) out.push_back(std::move(s));
  return out;
}

}  // namespace thumbs
