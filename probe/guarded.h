/* Guarded memory for the probe: every block ends against a page that may
   not be touched, so that reading or writing past it faults at once; a
   freed block stays untouchable for a while, and a block freed twice is
   noticed. */
#ifndef GUARDED_H
#define GUARDED_H

#include <cstddef>

/* A zero-filled block of SIZE bytes whose last byte lies just before a
   guard page; null for 0 bytes, and null, noted, when memory runs out. */
void *guarded_alloc (std::size_t size);
/* Gives a block back; one that is not live calls the double-free hook,
   which does not return.  Null is ignored. */
void guarded_free (void *block);
void guarded_set_double_free_hook (void (*hook) ());

/* Whether an allocation has failed for want of memory. */
bool guarded_ran_out ();
/* Blocks handed out and not given back. */
std::size_t guarded_live_blocks ();

enum class GuardedFault
{
  kNone,
  kGuardPage,   /* past the end of a block */
  kFreedMemory, /* inside a block given back */
};
/* Where ADDRESS lies; safe in a signal handler. */
GuardedFault guarded_classify (const void *address);

#endif /* GUARDED_H */
