/* Running the probe, flickview-probe, on a stream: it plays the stream
   once in a sandboxed process of its own and says whether it played. */
#ifndef PROBERUN_H
#define PROBERUN_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct ProbeRun
{
  pid_t pid;     /* 0 once reaped */
  int report;    /* its standard output; -1 once closed */
};

enum class ProbeVerdict
{
  kPlayed,
  kLibraryError, /* the library itself failed the stream, cleanly */
  kRefused,      /* the library crashed, touched memory it must not, or ran
                    out of time or memory */
  kUnavailable,  /* it could not be started or could not confine itself */
};

/* The probe this program was built with: the one in its libexec folder,
   unless $FLICKVIEW_PROBE names another.  Empty when there is none. */
const char *probe_path ();

/* Starts the probe at PATH on the SIZE bytes at DATA, for a view whose
   background is BACKGROUND (16 bits a component).  False, with the
   system's reason in *ERROR, if it could not be started. */
bool probe_start (ProbeRun *run, const char *path, const std::uint8_t *data, std::size_t size,
                  const std::uint16_t background[3], int *error);

/* Waits up to DEADLINE_MS for its report, copied into REPORT (at most
   SIZE bytes, NUL-terminated), and reaps it, killed if it is still
   running. */
ProbeVerdict probe_finish (ProbeRun *run, int deadline_ms, char *report, std::size_t size);

/* Kills and reaps it without waiting for a report. */
void probe_abandon (ProbeRun *run);

#endif /* PROBERUN_H */
