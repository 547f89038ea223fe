/* The probe's play of a stream, for the exporter: started on the stream
   (the copy that plays once, scan.h), then followed, once the process
   has confined itself, to its verdict, every frame it hands back taken
   into a Play (play.h).  What the probe says is believed no further than
   the contract lets it go (follow.h); a play that reaches a limit ends
   the probe there, and is kept as far as it got. */
#ifndef EXPORTER_RUN_H
#define EXPORTER_RUN_H

#include <cstddef>
#include <cstdint>

#include "follow.h"
#include "play.h"

struct Run
{
  ProbeFollow follow;
  Play *play;
  bool played;              /* the probe's verdict is that it played the stream */
  const char *limit;        /* the limit the play reached, or null */
  std::int32_t statuses[2]; /* of the last two display calls, the last second */
  char verdict[128];        /* the probe's verdict, as it wrote it */
  char reason[192];         /* why there is no play */
};

/* Starts the probe at PROBE on the SIZE bytes at STREAM, every call within
   BUDGET_MS (0: its own budgets), its frames into PLAY; false, with the
   reason in RUN->reason, where it cannot be started. */
bool run_start (Run *run, const char *probe, const std::uint8_t *stream, std::size_t size,
                unsigned budget_ms, Play *play);

/* Follows it to its verdict, or to a limit of the play, and ends it;
   false, with the reason in RUN->reason, where there is no play to
   keep. */
bool run_finish (Run *run);

#endif /* EXPORTER_RUN_H */
