/* How a program starts its probe, hands it its stream, watches it and ends
   it: the one way for the view, the thumbnailer and every other program.

   Where the probe is comes from the running program's own place, so that
   the view and the thumbnailer, in a bin folder, find the probe in the
   libexec folder beside it, installed as in the build tree.

   The probe gets nothing of the stream until it has confined itself and
   said so in its first line (contract.h): a probe that says it cannot, or
   cannot be started at all, has seen no byte of it.  Once it has the
   stream, a stream may have taken it over: its program believes only what
   takes the play further (ProbeCourse), ends it past its budget of
   processor time, whatever its alarm, and never waits long for it to
   go. */
#ifndef COMMON_LAUNCH_H
#define COMMON_LAUNCH_H

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "contract.h"

/* The probe $FLICKVIEW_PROBE names, for tests and tools, or null: the one
   reading of it. */
const char *probe_named (void);

/* The probe $FLICKVIEW_PROBE names, or the one the program was built
   with, its path fixed relative to the program's folder or absolute;
   empty when there is none. */
const char *probe_locate (void);

/* $FLICKVIEW_PROBE_BUDGET_MS, for tests: every time budget of the probe,
   in milliseconds; 0 for its own budgets. */
unsigned probe_budget_override (void);

/* The longest time budget of a probe run with BUDGET_MS (0: its own). */
unsigned probe_budget_ms (unsigned budget_ms);

/* A probe started on a stream, from its program's side. */
struct ProbeChild
{
  pid_t pid;   /* 0 once reaped */
  int pidfd;   /* what it is signalled through, where the kernel offers it */
  int output;  /* what it says, read without blocking */
  int control; /* its descriptor 3: the stream, then the view's credit */
  int stream;  /* the stream's sealed file, until it is handed over */
  std::uint64_t stream_bytes;
  clockid_t cpu; /* its processor-time clock */
  bool has_cpu;
};

/* Starts the probe at PATH with OPTIONS (handed is set) on the SIZE bytes
   at DATA, which it will play cut into pieces as the view cuts them: its
   standard input empty, its output into CHILD->output, its standard error
   to nowhere, descriptor 3 the control socket.  Zero, or the error number
   of what failed, the spawn's own among them: then nothing runs. */
int probe_start (const char *path, ProbeOptions options, const std::uint8_t *data, std::size_t size,
                 ProbeChild *child);

/* Hands the probe its stream, once its first line has said its sandbox
   holds; false where the socket refuses it. */
bool probe_hand_over (ProbeChild *child);

/* Writes LINE to the probe's control socket without waiting and without
   SIGPIPE; false where it is refused. */
bool probe_tell (ProbeChild *child, const ProbeText &line);

/* The processor time the probe has spent so far, in milliseconds; 0 where
   the clock cannot be read (the child gone). */
std::uint64_t probe_cpu_ms (const ProbeChild *child);

/* Ends the probe: killed, its descriptors closed and reaped, waiting for
   it at most a short while; one that is not gone by then is reaped by a
   later probe_end or probe_reap_ended.  Safe on a child never started or
   already ended. */
void probe_end (ProbeChild *child);

/* Reaps, without waiting, the probes ended earlier that had not gone yet. */
void probe_reap_ended (void);

/* The probe's output, a line at a time. */
struct ProbeReader
{
  char buffer[4096];
  std::size_t used;
  bool eof;
};

enum class ProbeTake : std::uint8_t
{
  kLine,    /* *LINE holds the next line, *TEXT its words */
  kNone,    /* no whole line has come yet */
  kTooLong, /* the buffer is full without one */
};

/* The next whole line of READER, parsed into *LINE and copied, cut to
   ROOM bytes, into TEXT. */
ProbeTake probe_reader_take (ProbeReader *reader, ProbeLine *line, char *text, std::size_t room);

/* Takes into READER what FD has to say now: false where nothing came (it
   would block); at its end, READER->eof. */
bool probe_reader_fill (ProbeReader *reader, int fd);

#endif /* COMMON_LAUNCH_H */
