/* Slabs: small blocks, in slots of one size class cut from units of a
   few pages of an arena, each slot ending with a red zone and its block's
   size; and, while fewer than kGuardedSlots are live, blocks of up to a
   page in guarded slots, a page each before a guard page, the block
   ending where its page does.

   A freed slot is filled with poison and queued in the quarantine, which
   says when it is free again; handed out again, it must still hold its
   poison.  A unit whose slots are all freed is given back (untouchable,
   its pages dropped) once too much freed memory would stay readable, and
   its pages become a unit again once the slots queued before it have left
   the quarantine. */
#ifndef GUARDED_SLABS_H
#define GUARDED_SLABS_H

#include <cstddef>

#include "guarded/state.h"

/* How a free went. */
enum class GuardedFreed : std::uint8_t
{
  kFreed,
  kTwice,   /* the block was handed out and freed already */
  kInvalid, /* no block starts there */
};

/* A small block of SIZE bytes (under kGuardedPagedFrom): in a guarded
   slot where one is to be had, else in a slab.  Null where there is no
   room. */
char *guarded_small_block (std::size_t size);
/* A block of SIZE bytes in a slab, for a paged block once the mapping
   budget is spent; null where no class holds it or there is no room. */
char *guarded_slab_block (std::size_t size);
GuardedFreed guarded_slab_free (GuardedUnit *u, char *block);

/* The quarantine's: slot I of U is free to hand out again; the guarded
   slot U is. */
void guarded_slab_release (GuardedUnit *u, std::size_t i);
void guarded_slot_release (GuardedUnit *u);
/* Gives back units with no live slot while too much freed memory is
   readable. */
void guarded_slabs_give_back_dead ();

/* What the checks look at. */
const GuardedGeometry &guarded_geometry (const GuardedUnit *u);
bool guarded_is_slot (const GuardedUnit *u);
/* Whether the BYTES at P all hold the poison. */
bool guarded_poisoned (const unsigned char *p, std::size_t bytes);
/* Whether the red zone after the live block in the slot at AT is whole. */
bool guarded_red_zone_whole (const char *at, std::size_t slot);
/* Whether every live block of U has its red zone whole; every freed slot
   its poison. */
bool guarded_unit_zones_whole (const GuardedUnit *u);
bool guarded_unit_freed_whole (const GuardedUnit *u);
/* The bytes of U that hold poison while freed: a guarded slot's block, or
   the whole unit. */
void guarded_poison_span (const GuardedUnit *u, const unsigned char **from, std::size_t *bytes);

#endif /* GUARDED_SLABS_H */
