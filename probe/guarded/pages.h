/* Pages: the one unit of the checking allocator that maps, protects,
   advises and unmaps memory, with the only calls the probe's filter
   allows (no memory that may be run), and that counts what it holds: the
   bytes mapped, within kGuardedBudget, and the kernel mappings made.

   One error policy.  Where there is no room for a mapping (the budget, or
   the kernel's limit on the probe's address space), what the allocator
   keeps aside is given back first (the room hook, which the face sets to
   the quarantine's: the one call from a floor to one above it, made
   through a pointer, never an include) and the mapping tried again in
   place; with nothing left to give, the caller gets null and an
   allocation fails, as memory running out.  Any other call the kernel
   refuses leaves the pages as they were, returns false and is noted:
   guarded_ran_out then reports it, since the allocator can no longer keep
   what it promises, and the probe refuses the stream for memory, never
   as a fault of the stream. */
#ifndef GUARDED_PAGES_H
#define GUARDED_PAGES_H

#include <cstddef>

#include "guarded/state.h"

/* BYTES of fresh pages, a multiple of the page, readable or untouchable,
   starting at a multiple of ALIGN (a power of two, the page or more);
   one kernel mapping more.  Null where there is no room. */
char *guarded_pages_map (std::size_t bytes, bool readable, std::size_t align = kGuardedPage);

/* Makes BYTES at AT readable or untouchable (kernel mappings changing by
   MAPPINGS), keeping what they hold. */
bool guarded_pages_protect (void *at, std::size_t bytes, GuardedAccess to, std::ptrdiff_t mappings);

/* Drops what BYTES at AT hold: they read as zero when next touched. */
bool guarded_pages_drop (void *at, std::size_t bytes);

/* Gives BYTES at AT back to the kernel, MAPPINGS kernel mappings fewer. */
bool guarded_pages_unmap (void *at, std::size_t bytes, std::size_t mappings);

/* Marks the page at AT, in a readable mapping, to fault when touched,
   without splitting the mapping; false where the kernel cannot (before
   Linux 6.13), which is not a failure. */
bool guarded_pages_mark (void *at);

/* Asks for huge pages under BYTES at AT; only advice. */
void guarded_pages_advise_huge (void *at, std::size_t bytes);

/* Whether MORE kernel mappings fit in the budget. */
bool guarded_pages_within (std::ptrdiff_t more);

#endif /* GUARDED_PAGES_H */
