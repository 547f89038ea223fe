/* The quarantine: what is freed waits here, in the order it was freed and
   within bounds in bytes and in blocks, before its memory is handed out
   again, so that a use of it after its free is seen.

   - Freed slots, poisoned, for kGuardedQuarantineEntries later frees or
     kGuardedQuarantineBytes of them, and while the readable ones stay
     under kGuardedQuarantineReadable.
   - Freed guarded slots, poisoned, behind kGuardedSlotQuarantine later
     ones.
   - Units given back, untouchable, until every slot queued before them
     has left; then their pages make new units.  The slabs keep them, and
     are told how many slots have been queued and how many have left.
   - Freed paged blocks, untouchable, behind kGuardedBlockQuarantineBlocks
     blocks or kGuardedBlockQuarantineBytes freed after them; then free,
     kept for a block of their size, within kGuardedFreeBlocks and
     kGuardedFreeBytes, and their mappings given back beyond.

   Where there is no room for a mapping, what waits here is given back
   first, oldest first: the free blocks, then the quarantined ones.

   The face hands it what the floors below have freed, and takes from it
   what they may hand out again; it calls the slabs and the paged blocks
   to let go of what leaves, and nothing above. */
#ifndef GUARDED_QUARANTINE_H
#define GUARDED_QUARANTINE_H

#include <cstddef>

#include "guarded/state.h"

/* The block at BLOCK in U, a slot or a guarded slot, freed and
   poisoned. */
void guarded_quarantine_small (GuardedUnit *u, const char *block);

/* The paged block of R, freed and untouchable. */
void guarded_quarantine_block (GuardedRegion *r);
/* A free paged block's mapping of PAGES pages, or null. */
GuardedRegion *guarded_quarantine_take_block (std::size_t pages);

/* Gives back at least BYTES of address space that waits here, oldest
   first; whether it gave any. */
bool guarded_quarantine_give_back (std::size_t bytes);

#endif /* GUARDED_QUARANTINE_H */
