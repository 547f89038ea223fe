/* The first picture of a stream, as the probe hands it back: the probe
   plays the stream with libmng alone, in its sandbox, until its first
   display call returns, and writes that call's canvas on its pipe
   (contract.h, --canvas).  Nothing the probe says is trusted beyond what
   the contract allows: each line must take the play further, the canvas is
   taken only with the probe's verdict that it played the stream, at most
   the largest canvas, within a deadline for the whole run, and the probe
   is ended and reaped whatever it does. */
#ifndef SNAPSHOT_H
#define SNAPSHOT_H

#include <cstddef>
#include <cstdint>

/* The library's largest canvas, which the probe leaves at its default. */
constexpr std::uint32_t kSnapshotLargest = 10000;

/* The whole run, the read and the first display call, within this many
   times the processor time the probe may spend without a word (its
   longest budget and kProbeMarginMs), in wall time: far beyond what either
   takes on a busy machine, and an end to a probe that never stops. */
constexpr unsigned kSnapshotRunFactor = 20;

struct Snapshot
{
  unsigned char *pixels; /* RGBA, 4 bytes a pixel, rows top to bottom; g_free it */
  std::uint32_t width, height;
  char reason[192]; /* why there is none, one line */
};

typedef struct _SnapshotRun SnapshotRun;

/* Starts the probe at PROBE on the SIZE bytes at STREAM (cut into pieces
   as the view cuts them), every call within BUDGET_MS of processor time
   (0: the probe's own budgets).  Null, with the reason in SHOT->reason,
   where it cannot be started. */
SnapshotRun *snapshot_start (const char *probe, const std::uint8_t *stream, std::size_t size,
                             unsigned budget_ms, Snapshot *shot);

/* Follows RUN to the probe's verdict and takes its first picture into
   *SHOT; the probe is ended and RUN freed.  False, with the reason in
   SHOT->reason, where there is no picture. */
bool snapshot_finish (SnapshotRun *run, Snapshot *shot);

#endif /* SNAPSHOT_H */
