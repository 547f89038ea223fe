/* The probe's sandbox: limits, no descriptors beyond the standard three
   and the view's credit, and a system call filter. */
#ifndef SANDBOX_H
#define SANDBOX_H

#include <cstddef>

#include "contract.h"

/* Ends the process when the one that started it ends.  False if it cannot. */
bool sandbox_follow_parent ();

/* The descriptor the view grants display calls on, where it does. */
constexpr int kSandboxCreditFd = kProbeCreditFd;

/* Limits the process to ADDRESS_SPACE bytes of memory, with no core dump,
   and closes every descriptor above the standard three, and above the
   control descriptor (the credit's, the handed stream's) where CONTROL.
   False if a limit could not be set. */
bool sandbox_limit (std::size_t address_space, bool control);

/* From here on the process may only read its standard input (and the
   credit descriptor where CREDITED), take the stream's descriptor from the
   control descriptor where HANDED, write its standard output and error,
   map and unmap memory that cannot be run, read the clocks, set its
   processor-time alarm and exit; any other system call raises SIGSYS, its
   number in the signal's si_syscall.  False if the filter could not be
   installed. */
bool sandbox_enter (bool credited, bool handed);

/* The name of system call CALL, or empty; safe in a signal handler once
   the filter is in place. */
const char *sandbox_call_name (long call);

#endif /* SANDBOX_H */
