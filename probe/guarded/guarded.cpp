/* The checking allocator's face: what it hands out, where, and its
   checks.  Small blocks come from the slabs, paged ones have mappings of
   their own (guarded/blocks.h), and a paged block past the mapping budget
   goes to a slab where a class holds it.  What the slabs and the paged
   blocks free, the face puts in the quarantine; a paged block's mapping
   kept there, the face takes for the next block of its pages. */
#include "guarded/guarded.h"

#include <time.h>
#include <unistd.h>

#include "guarded/blocks.h"
#include "guarded/pages.h"
#include "guarded/quarantine.h"
#include "guarded/regions.h"
#include "guarded/slabs.h"

GuardedState guarded_state;

static GuardedFaceState &
face ()
{
  return guarded_state.face;
}

static GuardedChecksState &
checks ()
{
  return guarded_state.checks;
}

/* The tables of the quarantine and the checks, made once. */
static bool
ready ()
{
  if (face ().ready)
    return true;
  if (sysconf (_SC_PAGESIZE) != long (kGuardedPage))
    return false;
  guarded_state.pages.room = guarded_quarantine_give_back;
  constexpr std::size_t kQueued = kGuardedQuarantineEntries * sizeof (const char *);
  constexpr std::size_t kRecent = kGuardedRecentBlocks * sizeof (const char *);
  constexpr std::size_t kBytes = kQueued + kRecent + kGuardedQuarantineEntries;
  char *room = guarded_pages_map ((kBytes + kGuardedPage - 1) / kGuardedPage * kGuardedPage, true);
  if (!room)
    return false;
  guarded_state.quarantine.queued = reinterpret_cast<const char **> (room);
  guarded_state.slabs.recent = reinterpret_cast<const char **> (room + kQueued);
  guarded_state.quarantine.queued_class
      = reinterpret_cast<std::uint8_t *> (room + kQueued + kRecent);
  face ().ready = true;
  return true;
}

static char *
paged (std::size_t size)
{
  if (!guarded_pages_within (2))
    if (char *block = guarded_slab_block (size))
      return block;
  return guarded_paged_block (size, guarded_quarantine_take_block (guarded_paged_pages (size)));
}

void *
guarded_alloc (std::size_t size)
{
  if (size == 0)
    return nullptr;
  char *block = nullptr;
  if (size <= kGuardedBudget && ready ())
    block = size < kGuardedPagedFrom ? guarded_small_block (size) : paged (size);
  if (!block)
    {
      face ().ran_out = true;
      return nullptr;
    }
  ++face ().live;
  return block;
}

static GuardedFreed
free_any (char *block)
{
  GuardedRegion *r = guarded_region_at (guarded_address (block));
  if (!r)
    return GuardedFreed::kInvalid;
  if (!r->page)
    {
      const GuardedFreed freed = guarded_paged_free (r, block);
      if (freed == GuardedFreed::kFreed)
        guarded_quarantine_block (r);
      return freed;
    }
  const GuardedPageRecord &page = r->page[guarded_page_of (r, guarded_address (block))];
  if (page.role != GuardedRole::kUnit)
    return GuardedFreed::kInvalid;
  GuardedUnit *u = page.unit;
  const GuardedFreed freed = guarded_slab_free (u, block);
  if (freed == GuardedFreed::kFreed)
    guarded_quarantine_small (u, block);
  return freed;
}

void
guarded_free (void *block)
{
  if (!block)
    return;
  switch (free_any (static_cast<char *> (block)))
    {
    case GuardedFreed::kFreed:
      --face ().live;
      return;
    case GuardedFreed::kTwice:
      if (face ().double_free)
        face ().double_free ();
      return;
    case GuardedFreed::kInvalid:
      if (face ().invalid_free)
        face ().invalid_free ();
      return;
    }
}

void
guarded_set_double_free_hook (void (*hook) ())
{
  face ().double_free = hook;
}

void
guarded_set_invalid_free_hook (void (*hook) ())
{
  face ().invalid_free = hook;
}

bool
guarded_ran_out ()
{
  return face ().ran_out || guarded_state.pages.failed;
}

std::size_t
guarded_live_blocks ()
{
  return face ().live;
}

std::size_t
guarded_held_bytes ()
{
  return guarded_state.pages.held;
}

GuardedFault
guarded_classify (const void *address)
{
  const std::uintptr_t a = guarded_address (address);
  const GuardedRegion *r = guarded_region_at (a);
  if (!r)
    return GuardedFault::kNone;
  if (!r->page)
    return guarded_paged_classify (r, a);
  switch (r->page[guarded_page_of (r, a)].role)
    {
    case GuardedRole::kFresh:
    case GuardedRole::kGuard:
    case GuardedRole::kMark:
      return GuardedFault::kGuardPage;
    case GuardedRole::kRetired:
      return GuardedFault::kFreedMemory;
    default:
      return GuardedFault::kNone;
    }
}

/* What guarded_check looks at. */

/* The unit that starts on PAGE of arena R, if a unit of slots does. */
static const GuardedUnit *
unit_starting (const GuardedRegion *r, std::size_t page)
{
  const GuardedPageRecord &p = r->page[page];
  if (p.role != GuardedRole::kUnit || p.unit->base != r->base + page * kGuardedPage
      || guarded_is_slot (p.unit))
    return nullptr;
  return p.unit;
}

/* The red zones of every live small block. */
static bool
live_zones_whole ()
{
  for (const GuardedRegion *r = guarded_state.regions.arenas; r; r = r->older)
    for (std::size_t page = 0; page < r->bump; ++page)
      {
        const GuardedUnit *u = unit_starting (r, page);
        if (u && !guarded_unit_zones_whole (u))
          return false;
      }
  return true;
}

/* The red zones of the live small blocks on the next kGuardedSweepPages
   pages of the arenas, going on from where the last sweep stopped. */
static bool
swept_zones_whole ()
{
  GuardedChecksState &c = checks ();
  for (std::size_t seen = 0; seen < kGuardedSweepPages; ++seen)
    {
      if (!c.sweep_arena || c.sweep_page >= c.sweep_arena->bump)
        {
          c.sweep_arena = c.sweep_arena ? c.sweep_arena->older : nullptr;
          if (!c.sweep_arena)
            c.sweep_arena = guarded_state.regions.arenas;
          c.sweep_page = 0;
          if (!c.sweep_arena)
            return true;
          continue;
        }
      const GuardedUnit *u = unit_starting (c.sweep_arena, c.sweep_page++);
      if (u && !guarded_unit_zones_whole (u))
        return false;
    }
  return true;
}

/* The red zones of the small blocks handed out since the last check and
   still live. */
static bool
recent_zones_whole ()
{
  const GuardedSlabsState &c = guarded_state.slabs;
  for (std::size_t n = 0; n < c.recent_count; ++n)
    {
      const GuardedUnit *u = guarded_unit_at (c.recent[n]);
      if (!u)
        continue;
      const std::size_t slot = guarded_geometry (u).slot;
      const std::size_t i = std::size_t (c.recent[n] - u->base) / slot;
      const bool live = (u->live_bits[i / 64] >> (i % 64)) & 1;
      if (live && !guarded_red_zone_whole (c.recent[n], slot))
        return false;
    }
  return true;
}

/* Whether every freed slot still readable holds its poison. */
static bool
freed_slots_whole ()
{
  for (const GuardedUnit *u = guarded_state.slabs.poisoned_units.head; u; u = u->poisoned.next)
    {
      /* The next unit's slots, read while these are checked. */
      if (const GuardedUnit *next = u->poisoned.next)
        {
          const unsigned char *from = nullptr;
          std::size_t bytes = 0;
          guarded_poison_span (next, &from, &bytes);
          for (std::size_t line = 0; line < bytes; line += 64)
            __builtin_prefetch (from + line);
        }
      if (!guarded_unit_freed_whole (u))
        return false;
    }
  return true;
}

static long long
monotonic_ns ()
{
  timespec t = {};
  clock_gettime (CLOCK_MONOTONIC, &t);
  return static_cast<long long> (t.tv_sec) * 1000000000 + t.tv_nsec;
}

GuardedFault
guarded_check ()
{
  GuardedFault &found = guarded_state.found;
  GuardedSlabsState &s = guarded_state.slabs;
  if (found == GuardedFault::kNone
      && !(s.recent_overflow ? live_zones_whole () : recent_zones_whole ()))
    found = GuardedFault::kOverrun;
  s.recent_count = 0;
  s.recent_overflow = false;
  if (found == GuardedFault::kNone && !swept_zones_whole ())
    found = GuardedFault::kOverrun;
  if (found == GuardedFault::kNone && !freed_slots_whole ())
    found = GuardedFault::kFreedMemory;
  checks ().last_check_ns = monotonic_ns ();
  return found;
}

GuardedFault
guarded_check_due ()
{
  GuardedChecksState &c = checks ();
  const GuardedFault found = guarded_state.found;
  if (found != GuardedFault::kNone || ++c.due_calls < kGuardedDueCalls)
    return found;
  c.due_calls = 0;
  const GuardedSlabsState &s = guarded_state.slabs;
  if (s.recent_overflow || s.recent_count + kGuardedDueCalls >= kGuardedRecentBlocks
      || monotonic_ns () - c.last_check_ns >= kGuardedDueNs)
    return guarded_check ();
  return found;
}
