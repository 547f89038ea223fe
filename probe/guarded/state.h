/* The checking allocator's state, one record, and the types its floors
   share: pages (pages.h), the regions it maps (regions.h), slabs
   (slabs.h), paged blocks (blocks.h), the quarantine (quarantine.h) and
   its face with the checks (guarded.h).  Each floor's code keeps its own
   part of the record and reads or sets those of the floors below it,
   never those above: what a floor hands up, it returns, or leaves in its
   own part for the floors above to take. */
#ifndef GUARDED_STATE_H
#define GUARDED_STATE_H

#include <cstddef>
#include <cstdint>

#include "guarded/classes.h"
#include "guarded/shared.h"
#include "guarded/tunables.h"

/* How a free went, in a slab or a paged block. */
enum class GuardedFreed : std::uint8_t
{
  kFreed,
  kTwice,   /* the block was handed out and freed already */
  kInvalid, /* no block starts there */
};

/* What a page of an arena holds, which says how it may be touched. */
enum class GuardedRole : std::uint8_t
{
  kFresh, /* reserved, never handed out */
  kGuard,
  kUnit,
  kSpare, /* readable, in a batch for units */
  kSlot,  /* readable, a guarded slot not yet handed out */
  kMark,  /* a guard page marked in a readable mapping */
  kRetired,
};

enum class GuardedAccess : std::uint8_t
{
  kNone,
  kReadWrite,
  kNotMapped,
};

struct GuardedUnit;

struct GuardedLink
{
  GuardedUnit *prev, *next;
};

struct GuardedList
{
  GuardedUnit *head, *tail;
};

struct GuardedPageRecord
{
  GuardedUnit *unit; /* on each page of a unit */
  GuardedRole role;
};

constexpr std::size_t kGuardedWords = kGuardedMaxSlots / 64;

/* A unit of slots of one class, or a guarded slot. */
struct GuardedUnit
{
  char *base;
  GuardedLink partial, dead, poisoned;
  std::uint32_t klass;
  /* A guarded slot's block, live or freed. */
  std::uint32_t size;
  /* Slots handed out at least once, live, freed and free again, freed. */
  std::uint16_t fresh, live, released, freed;
  bool in_partial, in_dead, in_poisoned;
  std::uint64_t live_bits[kGuardedWords], freed_bits[kGuardedWords], released_bits[kGuardedWords];
};

/* Where a paged block's mapping is. */
enum class GuardedBlockState : std::uint8_t
{
  kLive,
  kQuarantined,
  kFree, /* out of the quarantine, kept for a block of its size */
};

/* A mapping the allocator made: an arena, whose pages it hands out as
   units and guarded slots, or a paged block's own, whose last page is its
   guard. */
struct GuardedRegion
{
  char *base;
  std::size_t pages;
  GuardedPageRecord *page; /* an arena's; null for a paged block */
  std::size_t runs;        /* its kernel mappings */
  /* An arena: pages after BUMP never handed out; the readable pages of
     its batch for units from BATCH to BATCH_END. */
  std::size_t bump, batch, batch_end;
  /* A paged block: its bytes, live or last freed, at the end of the pages
     before the guard. */
  std::size_t size;
  GuardedBlockState state;
  bool resident;                /* its pages may hold what a block wrote */
  bool marked;                  /* its guard is a mark, not a mapping of its own */
  GuardedRegion *older, *newer; /* in the quarantine or among the free */
};

/* Pages of an arena given back by a unit, to be units again. */
struct GuardedRun
{
  GuardedRegion *region;
  std::size_t first, pages;
  std::uint64_t ticket; /* slots queued before it was given back */
  GuardedRun *next;
};

/* Records of one type, taken from mappings of the allocator's own. */
struct GuardedPool
{
  void *spare;
  char *chunk;
  std::size_t left;
};

struct GuardedPagesState
{
  std::size_t held;     /* bytes mapped */
  std::size_t mappings; /* kernel mappings made, at most */
  bool failed;          /* a call the kernel refused */
  bool marks_refused;   /* the kernel marks no guard pages */
  /* Gives back at least BYTES of what the allocator keeps aside; whether
     it gave any. */
  bool (*room) (std::size_t bytes);
};

struct GuardedRegionsState
{
  GuardedRegion **index; /* by address */
  std::size_t count, capacity;
  GuardedPool units, regions, runs;
  GuardedRegion *current; /* the arena pages are taken from */
  GuardedRegion *arenas;  /* the newest; each older through OLDER */
};

struct GuardedClassState
{
  GuardedList partial; /* units with free slots */
  GuardedUnit *current;
};

/* Guarded slots made and not yet handed out: every other page, from
   NEXT. */
struct GuardedSlotBatch
{
  GuardedRegion *region;
  std::size_t next, end;
};

struct GuardedSlabsState
{
  GuardedClassState classes[kGuardedClasses + 1];
  GuardedList dead_units, poisoned_units;
  GuardedSlotBatch slot_batch;
  std::size_t live_slots;
  /* Freed slots still readable: in the quarantine, and free again. */
  std::size_t readable_quarantined, readable_released;
  /* Small blocks handed out since the last check, whose red zones it
     looks at. */
  const char **recent;
  std::size_t recent_count;
  bool recent_overflow;
  /* Units given back, waiting for the slots queued before them to leave
     the quarantine, oldest first; then ready, by pages. */
  GuardedRun *retired, *retired_newest;
  std::size_t retired_bytes;
  GuardedRun *ready[kGuardedClassTable.most_pages + 1];
};

struct GuardedQuarantineState
{
  /* Freed slots in order, oldest at HEAD, and their classes. */
  const char **queued;
  std::uint8_t *queued_class;
  std::size_t head, count, bytes;
  std::uint64_t enqueued, dequeued;
  /* Freed guarded slots, oldest at SLOT_HEAD. */
  GuardedUnit *slot[kGuardedSlotQuarantine];
  std::size_t slot_head, slot_count;
  /* Freed paged blocks, oldest first, and those free again. */
  GuardedRegion *blocks, *blocks_newest;
  std::size_t block_count, block_bytes, block_space;
  GuardedRegion *free, *free_newest;
  std::size_t free_count, free_bytes;
};

struct GuardedChecksState
{
  /* Where the sweep of live red zones goes on from. */
  GuardedRegion *sweep_arena;
  std::size_t sweep_page;
  unsigned due_calls;
  long long last_check_ns;
};

struct GuardedFaceState
{
  bool ready, ran_out;
  std::size_t live; /* blocks handed out and not given back */
  void (*double_free) ();
  void (*invalid_free) ();
};

struct GuardedState
{
  /* The first fault any floor found, which the face reports. */
  GuardedFault found;
  GuardedPagesState pages;
  GuardedRegionsState regions;
  GuardedSlabsState slabs;
  GuardedQuarantineState quarantine;
  GuardedChecksState checks;
  GuardedFaceState face;
};

extern GuardedState guarded_state;

inline std::uintptr_t
guarded_address (const void *p)
{
  return reinterpret_cast<std::uintptr_t> (p);
}

/* The first fault found stays the one reported. */
inline void
guarded_note (GuardedFault fault)
{
  if (guarded_state.found == GuardedFault::kNone)
    guarded_state.found = fault;
}

inline std::size_t
guarded_pages_for (std::size_t bytes)
{
  return (bytes + kGuardedPage - 1) / kGuardedPage;
}

#endif /* GUARDED_STATE_H */
