/* The player: plays an MNG stream with libmng alone, through the callbacks
   the view gives it, into a canvas in memory, with a clock that jumps to
   each timer's deadline at once.  It reads the stream piece by piece, as
   the view does (pieces.h), says how far it has got after every piece and
   every display call, and plays until the display ends or it is
   stopped. */
#ifndef PLAYER_H
#define PLAYER_H

#include <stdio.h> /* libmng.h needs FILE */

#include <libmng.h>

#include <cstddef>
#include <cstdint>

#include "contract.h"

/* One display call: its number (0 is mng_display), its result, the
   library's counters after it, and the delay it asked for. */
struct PlayStep
{
  unsigned step;
  mng_retcode status;
  mng_uint32 frame, layer, playtime;
  /* The delay the library asked for on its timer callback during the call,
     in milliseconds, the last where it asked more than once; 0 where it
     asked none (TIMED false). */
  mng_uint32 delay;
  bool timed;
  double seconds; /* of processor time the call took */
  const unsigned char *canvas;
  std::size_t canvas_size;
  mng_uint32 width, height; /* of the canvas */
};

struct PlayerOptions
{
  /* Where the library's memory, and the canvas, come from: zero-filled. */
  mng_memalloc alloc;
  mng_memfree release;
  /* The view's background colour, 16 bits a component; BEFORE_STEP may
     change it before the first display call. */
  mng_uint16 background[3];
  /* An RGBA canvas, left transparent where no image is (canvas.h), in
     place of the view's RGB one. */
  bool alpha;
  /* Processor time one read call (one piece) and one display call may
     take; 0 for no limit.  When ALARM is set, a call that goes over is
     interrupted with SIGPROF. */
  double read_budget, step_budget;
  bool alarm;
  /* The clock runs late by this many milliseconds each time the library
     reads it, and each timer fires that much late: the view's real clock
     as a busy machine has it.  0: the clock stands still within a call. */
  unsigned late_ms;
  /* Stop after this many display calls; 0 for none. */
  unsigned max_steps;
  /* Told of every piece read with more to come, with the end of the
     pieces read so far; of the end of the read, with all it took and its
     result; of every display call about to be made, which it may hold
     back; and of every display call made.  Any may be null. */
  void (*on_read) (void *user, std::uint64_t offset);
  void (*on_read_end) (void *user, std::uint64_t offset, mng_retcode status);
  void (*before_step) (void *user, unsigned step);
  void (*on_step) (void *user, const PlayStep &step);
  void *user;
};

/* How a play came out, as the probe's verdict says it. */
enum class PlayVerdict : std::uint8_t
{
  kPlayed,       /* it went through: END says how it ended */
  kTooSlow,      /* a call went over its budget */
  kLibraryError, /* a library call failed */
};

struct PlayResult
{
  PlayVerdict verdict;
  ProbeEnd end;
  ProbePhase phase;    /* of the call that failed or was slow */
  mng_retcode status;  /* of that call */
  std::uint64_t read;  /* the end of the pieces the read took */
  unsigned steps;      /* display calls made */
  double call_seconds; /* of processor time the last call took */
  std::uint64_t animation_ms;
};

/* Plays the SIZE bytes at DATA; the handle is cleaned up before it
   returns. */
PlayResult player_play (const std::uint8_t *data, std::size_t size, const PlayerOptions &options);

/* The verdict line of RESULT, a play that went through or that the
   library failed, as the probe writes it: played, with CPU_MS of processor
   time and LEAKED blocks left, or failed.  A play that went over a budget
   is refused instead, which is the probe's to say. */
void player_verdict (const PlayResult &result, std::uint64_t cpu_ms, std::uint64_t leaked,
                     ProbeText *out);

/* What the player is doing now, for a signal handler to report. */
ProbePhase player_phase ();

/* Processor time used by the process so far, in seconds. */
double player_cpu_seconds ();

#endif /* PLAYER_H */
