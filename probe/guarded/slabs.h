/* Slabs: small blocks, in slots of one size class cut from units of a
   few pages of an arena, each slot ending with a red zone and its block's
   size; and, while fewer than kGuardedSlots are live, blocks of up to a
   page in guarded slots, a page each before a guard page, the block
   ending where its page does.

   A freed slot is filled with poison, and the face queues it in the
   quarantine, which says when it is free again; handed out again, it must
   still hold its poison.  A unit whose slots are all freed is given back
   (untouchable, its pages dropped) once too much freed memory would stay
   readable, and its pages become a unit again once the slots queued
   before it have left the quarantine: the slabs keep the units given
   back, and the quarantine, above, tells them how far its queue has come.
   They call nothing above them. */
#ifndef GUARDED_SLABS_H
#define GUARDED_SLABS_H

#include <cstddef>

#include "guarded/state.h"

/* A small block of SIZE bytes (under kGuardedPagedFrom): in a guarded
   slot where one is to be had, else in a slab.  Null where there is no
   room. */
char *guarded_small_block (std::size_t size);
/* A block of SIZE bytes in a slab, for a paged block once the mapping
   budget is spent; null where no class holds it or there is no room. */
char *guarded_slab_block (std::size_t size);
/* Frees the block at BLOCK in U, poisoned; the quarantine is then to hold
   it (a guarded slot as such, another by its class). */
GuardedFreed guarded_slab_free (GuardedUnit *u, char *block);

/* The quarantine's: slot I of U is free to hand out again; the guarded
   slot U is. */
void guarded_slab_release (GuardedUnit *u, std::size_t i);
void guarded_slot_release (GuardedUnit *u);
/* Gives back units with no live slot while too much freed memory is
   readable, QUEUED slots having been queued so far: their pages wait for
   those to leave the quarantine. */
void guarded_slabs_give_back_dead (std::uint64_t queued);
/* Whether more than kGuardedRetiredBytes of units given back still wait,
   the first DEQUEUED slots queued having left the quarantine. */
bool guarded_slabs_retired_waiting (std::uint64_t dequeued);
/* The units given back whose slots have left, DEQUEUED of them: their
   pages are ready to make units again. */
void guarded_slabs_retired_ready (std::uint64_t dequeued);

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
