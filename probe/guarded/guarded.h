/* Checking memory for the probe: every use of a block after it is freed,
   and every write past its end, is found, at once where pages can be made
   untouchable, and otherwise by guarded_check, or when the block is freed
   or its slot handed out again; a read past the end, where the block ends
   against a guard page.

   Blocks of 64 KB or more have a mapping of their own ending at a guard
   page, so that a read or write past the end faults at once; freed, their
   pages are made untouchable at once and wait in a quarantine (32 blocks
   or 4 MB freed after them); out of it, a mapping is kept, its pages in
   memory, for the next block of its size (a few), or given back whole.
   Blocks of up to a page end against a guard page too, each in a page of
   its own, while fewer than kGuardedSlots of them are live; other small
   blocks live in slabs of one size class, with a red zone after each,
   checked when it is freed.  A freed small block is filled with a poison
   whose every 8 bytes are a non-canonical address, so that a pointer read
   out of it faults when followed; it waits in a quarantine before its
   slot is handed out again, and is checked then.  Slabs whose slots are
   all freed are given back and made untouchable once more than a megabyte
   and a half of freed slots would stay readable, and their pages used
   again once the slots freed before them have left the quarantine; the
   pages of guarded slots, a few hundred at most, are kept.

   What it holds, live blocks and what it keeps aside (bounded), stays
   within the probe's 3 GiB, however much is made and freed over a play.
   Only the memory calls the probe's filter allows are used, and the
   kernel mappings made stay bounded however many blocks there are.  This
   face, with its checks, stands on floors that call down only: the
   quarantine; slabs and paged blocks; regions; pages; under them all the
   types they share (shared.h, state.h), the size classes (classes.h) and
   the tunables (tunables.h). */
#ifndef GUARDED_H
#define GUARDED_H

#include <cstddef>

#include "guarded/shared.h"

/* A zero-filled block of SIZE bytes; null for 0 bytes, and null, noted,
   when memory runs out.  One that ends just before a guard page is
   aligned as far as its size allows, up to 16 bytes (a size that is a
   multiple of 8 to 8, ...), and one in a slab to 16 bytes. */
void *guarded_alloc (std::size_t size);
/* Gives a block back.  A block handed out and freed already calls the
   double-free hook; an address where no block handed out starts calls the
   invalid-free hook.  Neither hook returns; without one, the free is
   ignored.  Null is ignored. */
void guarded_free (void *block);
void guarded_set_double_free_hook (void (*hook) ());
void guarded_set_invalid_free_hook (void (*hook) ());

/* Whether the allocator's memory ran out: an allocation failed for want
   of room (its budget, its address space or its tables), or a call the
   kernel refused left it unable to keep what it promises. */
bool guarded_ran_out ();
/* Blocks handed out and not given back. */
std::size_t guarded_live_blocks ();
/* Bytes of address space it holds: live blocks, and what it keeps aside. */
std::size_t guarded_held_bytes ();

/* Where ADDRESS lies; safe in a signal handler. */
GuardedFault guarded_classify (const void *address);
/* The first fault found so far; kNone while there is none.  It checks now
   that every freed slot not yet handed out again still holds its poison,
   that the red zones of the small blocks handed out since the last check
   are whole, and those of a few hundred pages of other live blocks, in
   turn; and it reports a slot found written after it was freed when it
   was handed out again, and a red zone found written when its block was
   freed.  Its cost grows with the freed small memory still readable,
   which is kept to a megabyte and a half in slabs and to the blocks freed
   in the guarded slots, and with the blocks handed out since the last
   check. */
GuardedFault guarded_check ();
/* guarded_check when one is due: a few hundredths of a second after the
   last, or once the blocks handed out since would be too many to follow;
   else the fault found so far.  Cheap enough to call with every
   allocation, so that a fault is found within a fraction of a second of
   the library's work however long its call. */
GuardedFault guarded_check_due ();

#endif /* GUARDED_H */
