/* Following a probe's play from the side of a program that waits for it,
   the thumbnailer and the exporter: the probe started on the stream and
   handed it once its first line says its sandbox holds, each line it
   writes taken only where the contract lets it take the play further
   (ProbeCourse), the bytes a canvas or frame line announces read into
   the program's own room, and the probe ended once it stops, breaches
   the contract, spends too much processor time without a line that
   takes the play further, or does nothing and says nothing for too
   long.  A probe that works is never ended by the wall clock alone, a
   busy machine may give it little, unless the program sets a deadline
   for the whole run. */
#ifndef COMMON_FOLLOW_H
#define COMMON_FOLLOW_H

#include <cstddef>
#include <cstdint>

#include "contract.h"
#include "launch.h"

/* What the program does with what the probe says; each returns false,
   with the reason given to probe_follow_fail, to stop the run. */
struct ProbeFollowHooks
{
  /* A line the course took, its verdict included, but the first; may be
     null. */
  bool (*line) (void *user, const ProbeLine &line);
  /* For a canvas or frame line: room for the LINE.offset bytes that
     follow it; null to stop. */
  unsigned char *(*room) (void *user, const ProbeLine &line);
  /* They have all come. */
  bool (*bytes) (void *user, const ProbeLine &line);
  void *user;
};

struct ProbeFollow
{
  ProbeChild child;
  ProbeReader reader;
  ProbeCourse course;
  unsigned stall_ms;
  std::uint64_t cpu_limit_ms, cpu_at_progress;
  std::int64_t deadline_us; /* of the whole run, on the monotonic clock; 0: none */
  std::int64_t quiet_since_us;
  std::uint64_t cpu_quiet;
  ProbeLine pending;     /* the line whose bytes are coming */
  unsigned char *room;   /* where they go */
  std::size_t want, got; /* how many, and how many have come */
  bool failed;
  char text[128];   /* the last line, for a reason */
  char reason[192]; /* why the run stopped */
};

/* Starts the probe at PROBE with OPTIONS on the SIZE bytes at STREAM, to
   hand back what HAND_BACK says, its display calls all granted but for
   the canvas's one.  Every call within OPTIONS.budget_ms of processor
   time (0: the probe's own budgets); where RUN_FACTOR is not 0, the whole
   run within RUN_FACTOR times its budget and kProbeMarginMs, in wall
   time.  False, with the reason in F->reason, where it cannot be
   started. */
bool probe_follow_start (ProbeFollow *f, const char *probe, ProbeOptions options,
                         const std::uint8_t *stream, std::size_t size, ProbeHandBack hand_back,
                         unsigned run_factor);

/* Follows the probe to its verdict, which must be that it played the
   stream; false, with the reason in F->reason, where it is not, or the
   run stopped before. */
bool probe_follow_run (ProbeFollow *f, const ProbeFollowHooks &hooks);

/* Ends the probe, whatever it does; safe on one never started. */
void probe_follow_end (ProbeFollow *f);

/* Gives F the reason the run stops, as printf formats it: false, for a
   hook to return.  The first reason given stays. */
bool probe_follow_fail (ProbeFollow *f, const char *format, ...)
    __attribute__ ((format (printf, 2, 3)));

#endif /* COMMON_FOLLOW_H */
