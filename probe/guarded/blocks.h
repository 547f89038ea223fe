/* Paged blocks, of kGuardedPagedFrom bytes and more: each in a mapping of
   its own whose last page is a guard, the block ending where the guard
   begins, so that a read or write past its end faults at once.  Freed, its
   pages are made untouchable at once, and the face puts it in the
   quarantine; out of it, the mapping is kept, its pages in memory, for
   the next block of the same pages, which takes it over with one system
   call and no fault, or else given back whole.  Blocks of a few megabytes
   lie on huge pages, which the kernel protects at a fraction of the cost.
   They call nothing above them: the face asks the quarantine for a kept
   mapping and hands it here. */
#ifndef GUARDED_BLOCKS_H
#define GUARDED_BLOCKS_H

#include <cstddef>

#include "guarded/state.h"

/* The pages of the mapping, its guard among them, of a block of SIZE
   bytes. */
std::size_t guarded_paged_pages (std::size_t size);
/* A zero-filled block of SIZE bytes, in KEPT where it is not null (a
   mapping of guarded_paged_pages (SIZE) pages, freed and out of the
   quarantine) and can be made readable again, else in a new mapping; null
   where there is no room. */
char *guarded_paged_block (std::size_t size, GuardedRegion *kept);
/* Frees the block at BLOCK in the paged block's mapping R, untouchable;
   the quarantine is then to hold it. */
GuardedFreed guarded_paged_free (GuardedRegion *r, char *block);
/* What touching ADDRESS in R means. */
GuardedFault guarded_paged_classify (const GuardedRegion *r, std::uintptr_t address);
/* Gives R's mapping back, and its record. */
void guarded_block_unmap (GuardedRegion *r);

#endif /* GUARDED_BLOCKS_H */
