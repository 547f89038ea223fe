/* The exporter's output, from a play held whole (play.h): the APNG, in
   the encoder's two passes over the play (apng.h), a still PNG where the
   play has a single frame; and, for --frames, every frame as a whole PNG
   of its own, numbered from 1, with a file of their delays in
   milliseconds, one a line. */
#ifndef EXPORTER_ENCODE_H
#define EXPORTER_ENCODE_H

#include <cstddef>
#include <cstdint>

#include "play.h"

/* The file of delays in the frames' folder. */
constexpr const char *kEncodeDelays = "delays.txt";

/* The name of frame INDEX (0 for the first) of a play of FRAMES frames:
   "frame-" and its number from 1, of at least four digits and as many as
   the last needs, ".png". */
void encode_frame_name (std::uint32_t index, std::uint32_t frames, char *name, std::size_t room);

/* Writes PLAY, to be played NUM_PLAYS times (0: for ever), to OUT, where
   OUT is not -1, and its frames into the open folder FRAMES, where that
   is not -1; false, with the reason in WHY, where it cannot. */
bool encode_play (Play *play, std::uint32_t num_plays, int out, int frames, char *why,
                  std::size_t room);

#endif /* EXPORTER_ENCODE_H */
