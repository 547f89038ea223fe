/* How a program starts its probe: where the probe is, found from the
   running program's own place, so that the view and the thumbnailer, in a
   bin folder, find the probe in the libexec folder beside it, installed as
   in the build tree; and the one way they spawn it. */
#ifndef COMMON_LAUNCH_H
#define COMMON_LAUNCH_H

#include <sys/types.h>

#include "contract.h"

/* The probe $FLICKVIEW_PROBE names, or the one the program was built
   with, its path fixed relative to the program's folder or absolute;
   empty when there is none. */
const char *probe_locate (void);

/* $FLICKVIEW_PROBE_BUDGET_MS, for tests: every time budget of the probe,
   in milliseconds; 0 for its own budgets. */
unsigned probe_budget_override (void);

/* Starts the probe at PATH with OPTIONS on the stream in INPUT, its
   standard input, its output into OUTPUT, its standard error to nowhere,
   and CREDIT as its descriptor 3 where it is not -1; an error number, or
   0. */
int probe_spawn (const char *path, const ProbeOptions &options, int input, int output, int credit,
                 pid_t *pid);

#endif /* COMMON_LAUNCH_H */
