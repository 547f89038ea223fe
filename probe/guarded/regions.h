/* Regions: every mapping the checking allocator holds, found by address
   (also from a signal handler), and the records it keeps of them.

   An arena is a large mapping reserved untouchable and made readable piece
   by piece for units and guarded slots.  Every page of it has a role,
   which says how it may be touched, so that the kernel mappings it makes
   (runs of pages of equal access) are counted exactly and kept within the
   mapping budget.  Arenas are kept for the whole play; the pages of units
   given back are used again.  A paged block has a mapping of its own,
   given back whole. */
#ifndef GUARDED_REGIONS_H
#define GUARDED_REGIONS_H

#include <cstddef>

#include "guarded/state.h"

/* The region holding ADDRESS, or null. */
GuardedRegion *guarded_region_at (std::uintptr_t address);
/* The page of arena R holding ADDRESS. */
std::size_t guarded_page_of (const GuardedRegion *r, std::uintptr_t address);
/* The unit whose page holds P, or null. */
GuardedUnit *guarded_unit_at (const void *p);

bool guarded_index_insert (GuardedRegion *r);
void guarded_index_remove (GuardedRegion *r);

/* Records from a pool, zeroed; null where no room is left for them. */
void *guarded_pool_take (GuardedPool *pool, std::size_t size);
void guarded_pool_give (GuardedPool *pool, void *item);

/* An arena with PAGES fresh pages after its last, the current one if it
   has them. */
GuardedRegion *guarded_arena_with (std::size_t pages);

GuardedAccess guarded_access_at (const GuardedRegion *r, std::size_t page);
/* Whether arena R's pages [FIRST, FIRST + COUNT), all of access FROM, may
   become TO within the mapping budget. */
bool guarded_arena_within (const GuardedRegion *r, std::size_t first, std::size_t count,
                           GuardedAccess from, GuardedAccess to);
/* Makes those pages readable or untouchable; untouchable, what they hold
   is dropped unless KEEP.  Their roles are set after. */
bool guarded_arena_set_access (GuardedRegion *r, std::size_t first, std::size_t count,
                               GuardedAccess from, GuardedAccess to, bool keep = false);
void guarded_arena_set_roles (GuardedRegion *r, std::size_t first, std::size_t count,
                              GuardedRole role, GuardedUnit *unit = nullptr);

#endif /* GUARDED_REGIONS_H */
