// What the thumbnailer's tests share: the streams it is tried on, with the
// first picture each shows; libmng's first picture drawn in memory, here,
// and scaled as a thumbnail is; and the built thumbnailer run on a file.
#ifndef THUMBS_H
#define THUMBS_H

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mngwriter.h"

namespace thumbs {

using mngw::Bytes;
using mngw::Image;

// A stream, and the first picture it shows as the canvas has it:
// transparent where no image is. An empty `shows` where only libmng can
// say; JPEG is allowed `tolerance` levels in colour.
struct Stream {
  std::string name;
  Bytes bytes;
  Image shows;
  int tolerance = 0;
};

// Stills and animations of each PNG colour type and depth, JNG alone and
// in a stream, with alpha and without, a stream whose BACK shows and one
// whose BACK may not, images smaller than their frame, layers clipped to
// their boxes, a large still and a tall one.
std::vector<Stream> streams();

// libmng's canvas as its first display call leaves it, drawn here on its
// own with the whole stream at once, on an RGBA canvas; empty where the
// library fails the stream.
Image first_picture(const Bytes &stream);

// The size a picture of `width` x `height` takes in a thumbnail of `size`:
// the longer side `size`, the other in proportion, rounded to the nearest
// pixel and at least one; no larger than it is.
std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height,
                                                    unsigned size);
// The picture scaled to that size with gdk-pixbuf's bilinear reduction.
Image fitted(const Image &picture, unsigned size);

// A PNG file as gdk-pixbuf reads it, opaque where it has no alpha; empty
// where it cannot be read.
Image load_png(const std::string &path);

// Where two pictures differ by more than `tolerance` levels in a channel,
// colour not counted where both are transparent; empty where they do not.
std::string difference(const Image &got, const Image &want, int tolerance = 0);

// The built thumbnailer, or the one $FLICKVIEW_THUMBNAILER_UNDER_TEST names.
std::string program();

// One run of it on a stream written to a folder of its own.
struct Run {
  std::optional<int> status;                   // nothing if it did not end in time
  std::string errors;                          // its standard error
  std::vector<std::string> files;              // in its folder afterwards, but the input
  Image picture;                               // the output, if it wrote one
  std::string output;                          // its path
  std::optional<std::uintmax_t> output_bytes;  // its size, if it is there
};
// `input` is how the file is named on its command line: "" for its path,
// or "uri" for a file:// URI.
Run thumbnail(const Bytes &stream, unsigned size,
              const std::map<std::string, std::optional<std::string>> &env = {},
              const std::string &input = "");

}  // namespace thumbs

#endif
