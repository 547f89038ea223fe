/* The player: plays an MNG stream with libmng alone, through the callbacks
   the view gives it, into a canvas in memory, with a clock that jumps to
   each timer's deadline at once. */
#ifndef PLAYER_H
#define PLAYER_H

#include <stdio.h> /* libmng.h needs FILE */

#include <libmng.h>

#include <cstddef>
#include <cstdint>

struct PlayerOptions
{
  /* Where the library's memory, and the canvas, come from: zero-filled. */
  mng_memalloc alloc;
  mng_memfree release;
  /* The view's background colour, 16 bits a component. */
  mng_uint16 background[3];
  /* The horizon: the play stops, as played, once the frames have come
     round again exactly (pictures, delays and memory) after a whole pass
     through a stream without LOOP chunks, or after this many
     frames (at most kPlayerMaxFrames), this much animation time, or at the
     first frame boundary after this much processor time. */
  unsigned max_frames;
  std::uint64_t max_animation_ms;
  double work_seconds;
  /* Neither the read and first display together, before the view's window
     can appear, nor any later resumption may take more processor time.
     When ALARM is set, a call that does is interrupted with SIGPROF. */
  double call_seconds;
  bool alarm;
  /* Called with the canvas each time a frame is shown; may be null. */
  void (*on_frame) (void *user, const unsigned char *canvas, std::size_t size);
  void *user;
};

enum class PlayPhase : std::uint8_t
{
  kSetUp,
  kRead,
  kDisplay,
  kCleanup,
};

constexpr unsigned kPlayerMaxFrames = 4096;

enum class PlayEnd : std::uint8_t
{
  kDisplayEnded,  /* the display ran to its end */
  kPeriod,        /* its frames repeat */
  kFrameHorizon,
  kTimeHorizon,
  kWorkHorizon,
  kSlowCall,      /* a library call took longer than call_seconds */
  kLibraryError,  /* a library call failed */
};

struct PlayResult
{
  PlayEnd end;
  PlayPhase phase;     /* of the call that failed or was slow */
  mng_retcode status;  /* of that call */
  unsigned frames;
  unsigned period;     /* frames in a repeat, for kPeriod */
  std::uint64_t animation_ms;
  double slowest_call; /* processor seconds */
};

/* Plays the SIZE bytes at DATA; the handle is cleaned up before it
   returns. */
PlayResult player_play (const std::uint8_t *data, std::size_t size, const PlayerOptions &options);

/* What the player is doing now, for a signal handler to report. */
PlayPhase player_phase ();
const char *player_phase_name (PlayPhase phase);

/* Processor time used by the process so far, in seconds. */
double player_cpu_seconds ();

#endif /* PLAYER_H */
