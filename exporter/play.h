/* One play as the probe hands it back (contract.h, --frames): the canvas
   each display call leaves at a timer or at the end, and the delay the
   library asks for then, kept as what changed from step to step, so that
   the play can be gone through again, as often as the encoder's passes
   need, without the probe.

   Pixels the library leaves transparent are held as 0, whatever colour it
   gave them: two canvases that show the same are the same bytes.  A step
   that changes nothing is folded into the one before, its delay added:
   the frames of the play are the steps that change something. */
#ifndef EXPORTER_PLAY_H
#define EXPORTER_PLAY_H

#include <cstddef>
#include <cstdint>

#include "contract.h"

/* At most this many display calls are followed, and at most this many
   bytes of what they changed held: a longer play stops there. */
constexpr std::uint32_t kPlayMaxSteps = 100000;
constexpr std::uint64_t kPlayMaxHeld = std::uint64_t (2) << 30;

struct Play;

/* A frame of the play, as it is gone through. */
struct PlayFrame
{
  const unsigned char *canvas; /* the whole canvas, RGBA */
  std::uint32_t width, height;
  std::uint32_t index;    /* 0 for the first */
  std::uint64_t delay_ms; /* its own and those of the steps folded into it */
  ProbeBox change;        /* the smallest rectangle that differs from the frame before;
                             the whole canvas for the first */
};

Play *play_new (void);
void play_free (Play *play);

/* Room for the bytes of the frame line LINE, the next the course took;
   null where they cannot be held (PLAY_FULL then says whether for the
   limits). */
unsigned char *play_room (Play *play, const ProbeLine &line);

/* Takes them in, once they have all come; false where the memory cannot
   be had. */
bool play_take (Play *play, const ProbeLine &line);

/* Whether the play has reached a limit, and why, or null. */
const char *play_full (const Play *play);

/* Drops the last COUNT steps, which were not the stream's. */
void play_drop (Play *play, std::uint32_t count);

/* The steps held, the frames they make and their whole time. */
std::uint32_t play_steps (const Play *play);
std::uint32_t play_frames (const Play *play);
std::uint64_t play_duration_ms (const Play *play);
std::uint32_t play_width (const Play *play);
std::uint32_t play_height (const Play *play);

/* Goes through the play from its start, calling EACH with every frame and
   its whole delay; false as soon as EACH returns false, or where the
   memory for a canvas cannot be had. */
bool play_replay (Play *play, bool (*each) (void *user, const PlayFrame &frame), void *user);

#endif /* EXPORTER_PLAY_H */
