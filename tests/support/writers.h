// Files from other programs' MNG writers: ImageMagick, GraphicsMagick,
// advancecomp and GIMP, each run on frames the test draws, as a user makes
// them.
#ifndef WRITERS_H
#define WRITERS_H

#include <cstdint>
#include <string>
#include <vector>

#include "mngwriter.h"
#include "process.h"

namespace writers {

struct Stream {
  std::string name;
  mngw::Bytes bytes;
  // The library alone stops on it, as it does in the view: one of the
  // decoder's known limits.
  bool library_stops = false;
  // What its frames must show, in turn, where the writer keeps its source
  // frames as they are.
  std::vector<std::uint32_t> frames = {};
};

// Whether PROGRAM is on the path.
bool have(const char *program);

// ImageMagick's or GraphicsMagick's MNG writer, CONVERT its command,
// WRITER its name in the streams' names: delays, loops, a still, palette,
// grey, alpha, page offsets and disposal.
std::vector<Stream> magick(const process::ScratchDir &dir, const std::string &convert,
                           const std::string &writer);

// advancecomp's advmng: its kinds of MNG, from full to very low complexity.
std::vector<Stream> advancecomp(const process::ScratchDir &dir);

// GIMP's MNG export, which writes through libmng itself, run once in batch
// mode for every file: layers of frames, offsets, and its own options.
std::vector<Stream> gimp(const process::ScratchDir &dir);

}  // namespace writers

#endif
