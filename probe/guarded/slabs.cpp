#include "guarded/slabs.h"

#include <cstring>

#include "guarded/pages.h"
#include "guarded/regions.h"

static GuardedSlabsState &
slabs ()
{
  return guarded_state.slabs;
}

/* Lists of units and bitmaps of slots. */

static void
list_push (GuardedList &list, GuardedUnit *u, GuardedLink GuardedUnit::*link, bool GuardedUnit::*in)
{
  u->*link = { list.tail, nullptr };
  (list.tail ? (list.tail->*link).next : list.head) = u;
  list.tail = u;
  u->*in = true;
}

static void
list_remove (GuardedList &list, GuardedUnit *u, GuardedLink GuardedUnit::*link,
             bool GuardedUnit::*in)
{
  if (!(u->*in))
    return;
  const GuardedLink at = u->*link;
  (at.prev ? (at.prev->*link).next : list.head) = at.next;
  (at.next ? (at.next->*link).prev : list.tail) = at.prev;
  u->*in = false;
}

static void
push_partial (GuardedUnit *u)
{
  if (!u->in_partial)
    list_push (slabs ().classes[u->klass].partial, u, &GuardedUnit::partial,
               &GuardedUnit::in_partial);
}

static void
remove_partial (GuardedUnit *u)
{
  list_remove (slabs ().classes[u->klass].partial, u, &GuardedUnit::partial,
               &GuardedUnit::in_partial);
}

static void
push_poisoned (GuardedUnit *u)
{
  if (!u->in_poisoned)
    list_push (slabs ().poisoned_units, u, &GuardedUnit::poisoned, &GuardedUnit::in_poisoned);
}

static void
remove_poisoned (GuardedUnit *u)
{
  list_remove (slabs ().poisoned_units, u, &GuardedUnit::poisoned, &GuardedUnit::in_poisoned);
}

static void
push_dead (GuardedUnit *u)
{
  list_push (slabs ().dead_units, u, &GuardedUnit::dead, &GuardedUnit::in_dead);
}

static void
remove_dead (GuardedUnit *u)
{
  list_remove (slabs ().dead_units, u, &GuardedUnit::dead, &GuardedUnit::in_dead);
}

static bool
bit (const std::uint64_t *bits, std::size_t i)
{
  return (bits[i / 64] >> (i % 64)) & 1;
}

static void
flip (std::uint64_t *bits, std::size_t i)
{
  bits[i / 64] ^= std::uint64_t (1) << (i % 64);
}

static std::size_t
first_bit (const std::uint64_t *bits)
{
  std::size_t w = 0;
  while (!bits[w])
    ++w;
  return w * 64 + std::size_t (__builtin_ctzll (bits[w]));
}

namespace {

/* Sixteen bytes at a time, as every x86-64 processor compares them. */
typedef std::uint64_t Lanes __attribute__ ((vector_size (16)));

} // namespace

bool
guarded_poisoned (const unsigned char *p, std::size_t bytes)
{
  const Lanes poison = { kGuardedPoisonWord, kGuardedPoisonWord };
  Lanes diff = { 0, 0 };
  std::size_t i = 0;
  for (; i + 64 <= bytes; i += 64)
    {
      Lanes w[4];
      std::memcpy (w, p + i, sizeof w);
      diff |= (w[0] ^ poison) | (w[1] ^ poison) | (w[2] ^ poison) | (w[3] ^ poison);
    }
  for (; i + 16 <= bytes; i += 16)
    {
      Lanes w;
      std::memcpy (&w, p + i, sizeof w);
      diff |= w ^ poison;
    }
  std::uint64_t rest = diff[0] | diff[1];
  for (; i < bytes; ++i)
    rest |= p[i] ^ kGuardedPoisonByte;
  return rest == 0;
}

const GuardedGeometry &
guarded_geometry (const GuardedUnit *u)
{
  return kGuardedClassTable.of[u->klass];
}

bool
guarded_is_slot (const GuardedUnit *u)
{
  return u->klass == kGuardedSlotClass;
}

/* The smallest class whose slots hold SIZE bytes, a byte of red zone and
   the size. */
static std::size_t
class_for (std::size_t size)
{
  const std::size_t need = size + 1 + kGuardedSizeField;
  if (need <= 128)
    return (need + 15) / 16 - 1;
  const std::size_t doubling = std::size_t (63 - __builtin_clzll (need - 1)) - 7;
  const std::size_t base = std::size_t (128) << doubling, step = base / 4;
  return 8 + doubling * 4 + (need - base + step - 1) / step - 1;
}

/* Units given back: untouchable, each with the count of slots queued in
   the quarantine when it was, until the quarantine has let that many go;
   then ready, by pages, to be units again. */

static void
ready_run (GuardedRun *run)
{
  run->next = slabs ().ready[run->pages];
  slabs ().ready[run->pages] = run;
}

/* The PAGES pages of arena R from FIRST, a unit given back once QUEUED
   slots were queued. */
static void
retire_run (GuardedRegion *r, std::size_t first, std::size_t pages, std::uint64_t queued)
{
  GuardedSlabsState &s = slabs ();
  auto *run = static_cast<GuardedRun *> (
      guarded_pool_take (&guarded_state.regions.runs, sizeof (GuardedRun)));
  if (!run)
    return; /* its pages stay untouchable, never used again */
  *run = { r, first, pages, queued, nullptr };
  (s.retired_newest ? s.retired_newest->next : s.retired) = run;
  s.retired_newest = run;
  s.retired_bytes += pages * kGuardedPage;
}

bool
guarded_slabs_retired_waiting (std::uint64_t dequeued)
{
  const GuardedSlabsState &s = slabs ();
  return s.retired_bytes > kGuardedRetiredBytes && s.retired->ticket > dequeued;
}

void
guarded_slabs_retired_ready (std::uint64_t dequeued)
{
  GuardedSlabsState &s = slabs ();
  while (s.retired && s.retired->ticket <= dequeued)
    {
      GuardedRun *run = s.retired;
      s.retired = run->next;
      if (!s.retired)
        s.retired_newest = nullptr;
      s.retired_bytes -= run->pages * kGuardedPage;
      ready_run (run);
    }
}

/* Pages put back, taken and not used. */
static void
put_run (GuardedRegion *r, std::size_t first, std::size_t pages)
{
  auto *run = static_cast<GuardedRun *> (
      guarded_pool_take (&guarded_state.regions.runs, sizeof (GuardedRun)));
  if (!run)
    return;
  *run = { r, first, pages, 0, nullptr };
  ready_run (run);
}

/* PAGES pages of a unit given back that are ready, in *OUT; false where
   there are none. */
static bool
take_run (std::size_t pages, GuardedRun *out)
{
  GuardedSlabsState &s = slabs ();
  std::size_t have = pages;
  while (have <= kGuardedClassTable.most_pages && !s.ready[have])
    ++have;
  if (have > kGuardedClassTable.most_pages)
    return false;
  GuardedRun *run = s.ready[have];
  s.ready[have] = run->next;
  *out = *run;
  out->pages = pages;
  if (have == pages)
    {
      guarded_pool_give (&guarded_state.regions.runs, run);
      return true;
    }
  /* The rest of a longer run stays ready. */
  run->first += pages;
  run->pages -= pages;
  ready_run (run);
  return true;
}

/* Units. */

/* Readable pages for a unit of PAGES pages, from the current batch, or
   that batch made longer over its guard page where nothing was handed out
   after it, or a new batch; a batch ends at a guard page. */
static GuardedRegion *
batch_with (std::size_t pages)
{
  GuardedRegion *r = guarded_state.regions.current;
  if (r && r->batch_end - r->batch >= pages)
    return r;
  const std::size_t count = std::max (kGuardedBatchPages, pages);
  const bool longer
      = r && r->batch_end != 0 && r->batch_end + 1 == r->bump && r->bump + count <= r->pages;
  if (!longer)
    r = guarded_arena_with (count + 1);
  if (!r)
    return nullptr;
  const std::size_t first = longer ? r->batch_end : r->bump;
  if (!guarded_arena_set_access (r, first, count, GuardedAccess::kNone, GuardedAccess::kReadWrite))
    return nullptr;
  guarded_arena_set_roles (r, first, count, GuardedRole::kSpare);
  guarded_arena_set_roles (r, first + count, 1, GuardedRole::kGuard);
  if (!longer)
    r->batch = first;
  r->batch_end = first + count;
  r->bump = first + count + 1;
  return r;
}

/* The pages of a unit given back, readable again, where there are some of
   PAGES; their first in *FIRST. */
static GuardedRegion *
run_with (std::size_t pages, std::size_t *first)
{
  GuardedRun run = {};
  if (!take_run (pages, &run))
    return nullptr;
  GuardedRegion *r = run.region;
  if (!guarded_arena_within (r, run.first, pages, GuardedAccess::kNone, GuardedAccess::kReadWrite)
      || !guarded_arena_set_access (r, run.first, pages, GuardedAccess::kNone,
                                    GuardedAccess::kReadWrite))
    {
      put_run (r, run.first, pages);
      return nullptr;
    }
  *first = run.first;
  return r;
}

static GuardedUnit *
new_unit (std::size_t c)
{
  auto *u = static_cast<GuardedUnit *> (
      guarded_pool_take (&guarded_state.regions.units, sizeof (GuardedUnit)));
  if (!u)
    return nullptr;
  const std::size_t pages = kGuardedClassTable.of[c].pages;
  std::size_t first = 0;
  GuardedRegion *r = run_with (pages, &first);
  if (!r)
    {
      r = batch_with (pages);
      if (!r)
        {
          guarded_pool_give (&guarded_state.regions.units, u);
          return nullptr;
        }
      first = r->batch;
      r->batch += pages;
    }
  u->base = r->base + first * kGuardedPage;
  u->klass = std::uint32_t (c);
  guarded_arena_set_roles (r, first, pages, GuardedRole::kUnit, u);
  return u;
}

static std::size_t
readable ()
{
  return slabs ().readable_quarantined + slabs ().readable_released;
}

/* Slot I of U, live from now with a block of SIZE bytes. */
static char *
hand_out (GuardedUnit *u, std::size_t i, std::size_t size)
{
  const std::size_t slot = guarded_geometry (u).slot;
  char *at = u->base + i * slot;
  const std::uint32_t stored = std::uint32_t (size);
  std::memcpy (at + slot - kGuardedSizeField, &stored, kGuardedSizeField);
  flip (u->live_bits, i);
  if (u->live++ == 0)
    remove_dead (u);
  GuardedSlabsState &s = slabs ();
  if (s.recent_count < kGuardedRecentBlocks)
    s.recent[s.recent_count++] = at;
  else
    s.recent_overflow = true;
  return at;
}

bool
guarded_red_zone_whole (const char *at, std::size_t slot)
{
  std::uint32_t size = 0;
  std::memcpy (&size, at + slot - kGuardedSizeField, kGuardedSizeField);
  const unsigned char *zone = reinterpret_cast<const unsigned char *> (at) + size;
  return size < slot - kGuardedSizeField
         && guarded_poisoned (zone, slot - kGuardedSizeField - size);
}

/* Never used: zero-filled as the kernel gave it; its red zone is made. */
static char *
fresh_slot (GuardedUnit *u, std::size_t size)
{
  const std::size_t i = u->fresh++, slot = guarded_geometry (u).slot;
  std::memset (u->base + i * slot + size, kGuardedPoisonByte, slot - kGuardedSizeField - size);
  return hand_out (u, i, size);
}

/* Freed and out of quarantine: it must still hold its poison, which stays
   as the red zone. */
static char *
reused_slot (GuardedUnit *u, std::size_t size)
{
  const std::size_t i = first_bit (u->released_bits), slot = guarded_geometry (u).slot;
  char *at = u->base + i * slot;
  flip (u->released_bits, i);
  flip (u->freed_bits, i);
  slabs ().readable_released -= slot;
  if (--u->released == 0)
    remove_partial (u);
  if (--u->freed == 0)
    remove_poisoned (u);
  if (!guarded_poisoned (reinterpret_cast<unsigned char *> (at), slot))
    {
      guarded_note (GuardedFault::kFreedMemory);
      std::memset (at + size, kGuardedPoisonByte, slot - kGuardedSizeField - size);
    }
  std::memset (at, 0, size);
  return hand_out (u, i, size);
}

char *
guarded_slab_block (std::size_t size)
{
  const std::size_t c = class_for (size);
  if (c >= kGuardedClasses)
    return nullptr;
  GuardedClassState &k = slabs ().classes[c];
  if (k.partial.head)
    return reused_slot (k.partial.head, size);
  if (!k.current || k.current->fresh == kGuardedClassTable.of[c].slots)
    k.current = new_unit (c);
  return k.current ? fresh_slot (k.current, size) : nullptr;
}

/* Guarded slots: a page each, followed by a guard page, a block ending
   where its page does.  Freed, only the block's bytes are poisoned and
   checked, as the rest of the page is never handed out. */

static const unsigned char *
slot_block_of (const GuardedUnit *u)
{
  return reinterpret_cast<const unsigned char *> (u->base) + kGuardedPage - u->size;
}

/* Slots from page FIRST of R whose guards are marks, in one readable
   mapping; how many. */
static std::size_t
marked_slots (GuardedRegion *r, std::size_t first)
{
  const std::size_t pages = 2 * kGuardedSlotBatch;
  if (!guarded_arena_within (r, first, pages, GuardedAccess::kNone, GuardedAccess::kReadWrite)
      || !guarded_arena_set_access (r, first, pages, GuardedAccess::kNone,
                                    GuardedAccess::kReadWrite))
    return 0;
  std::size_t made = 0;
  for (; made < kGuardedSlotBatch; ++made)
    {
      const std::size_t page = first + 2 * made;
      if (!guarded_pages_mark (r->base + (page + 1) * kGuardedPage))
        break;
      guarded_arena_set_roles (r, page, 1, GuardedRole::kSlot);
      guarded_arena_set_roles (r, page + 1, 1, GuardedRole::kMark);
    }
  const std::size_t rest = first + 2 * made;
  if (made < kGuardedSlotBatch)
    guarded_arena_set_access (r, rest, first + pages - rest, GuardedAccess::kReadWrite,
                              GuardedAccess::kNone);
  return made;
}

/* Slots from page FIRST of R, each readable page between two untouchable
   ones: a system call and two mappings each. */
static std::size_t
protected_slots (GuardedRegion *r, std::size_t first)
{
  std::size_t made = 0;
  for (; made < kGuardedSlotBatch; ++made)
    {
      const std::size_t page = first + 2 * made;
      if (!guarded_arena_within (r, page, 1, GuardedAccess::kNone, GuardedAccess::kReadWrite)
          || !guarded_arena_set_access (r, page, 1, GuardedAccess::kNone,
                                        GuardedAccess::kReadWrite))
        break;
      guarded_arena_set_roles (r, page, 1, GuardedRole::kSlot);
      guarded_arena_set_roles (r, page + 1, 1, GuardedRole::kGuard);
    }
  return made;
}

static bool
slot_batch_made ()
{
  GuardedRegion *r = guarded_arena_with (2 * kGuardedSlotBatch);
  if (!r)
    return false;
  const std::size_t first = r->bump;
  std::size_t made = guarded_state.pages.marks_refused ? 0 : marked_slots (r, first);
  if (made == 0)
    made = protected_slots (r, first);
  r->bump = first + 2 * made;
  slabs ().slot_batch = { r, first, r->bump };
  return made > 0;
}

static GuardedUnit *
new_slot ()
{
  GuardedSlotBatch &batch = slabs ().slot_batch;
  if (batch.next == batch.end && !slot_batch_made ())
    return nullptr;
  auto *u = static_cast<GuardedUnit *> (
      guarded_pool_take (&guarded_state.regions.units, sizeof (GuardedUnit)));
  if (!u)
    return nullptr;
  GuardedRegion *r = batch.region;
  const std::size_t page = batch.next;
  batch.next += 2;
  u->base = r->base + page * kGuardedPage;
  u->klass = std::uint32_t (kGuardedSlotClass);
  guarded_arena_set_roles (r, page, 1, GuardedRole::kUnit, u);
  return u;
}

static char *
slot_hand_out (GuardedUnit *u, std::size_t size)
{
  u->size = std::uint32_t (size);
  u->live = 1;
  ++slabs ().live_slots;
  return u->base + kGuardedPage - size;
}

/* A freed slot out of quarantine where there is one, its old block still
   poisoned, or a fresh one as the kernel zeroed it. */
static char *
slot_block (std::size_t size)
{
  GuardedUnit *u = slabs ().classes[kGuardedSlotClass].partial.head;
  if (!u)
    {
      u = new_slot ();
      return u ? slot_hand_out (u, size) : nullptr;
    }
  remove_partial (u);
  remove_poisoned (u);
  u->freed = u->released = 0;
  if (!guarded_poisoned (slot_block_of (u), u->size))
    guarded_note (GuardedFault::kFreedMemory);
  std::memset (u->base + kGuardedPage - size, 0, size);
  return slot_hand_out (u, size);
}

void
guarded_slot_release (GuardedUnit *u)
{
  u->released = 1;
  push_partial (u);
}

/* Frees U's block at BLOCK, if it is the live one: it is poisoned, for
   the quarantine to hold before it is free. */
static GuardedFreed
free_guarded_slot (GuardedUnit *u, char *block)
{
  if (block != u->base + kGuardedPage - u->size)
    return GuardedFreed::kInvalid;
  if (!u->live)
    return GuardedFreed::kTwice;
  std::memset (block, kGuardedPoisonByte, u->size);
  u->live = 0;
  u->freed = 1;
  --slabs ().live_slots;
  push_poisoned (u);
  return GuardedFreed::kFreed;
}

char *
guarded_small_block (std::size_t size)
{
  if (size <= kGuardedPage && slabs ().live_slots < kGuardedSlots)
    if (char *block = slot_block (size))
      return block;
  return guarded_slab_block (size);
}

/* Units with no live slot, given back once too much freed memory is
   readable. */

static bool
retire_one (GuardedUnit *u, GuardedRegion *r, std::size_t first, std::uint64_t queued)
{
  const GuardedGeometry &g = guarded_geometry (u);
  if (!guarded_arena_within (r, first, g.pages, GuardedAccess::kReadWrite, GuardedAccess::kNone)
      || !guarded_arena_set_access (r, first, g.pages, GuardedAccess::kReadWrite,
                                    GuardedAccess::kNone))
    return false;
  guarded_arena_set_roles (r, first, g.pages, GuardedRole::kRetired);
  slabs ().readable_released -= std::size_t (u->released) * g.slot;
  slabs ().readable_quarantined -= std::size_t (u->freed - u->released) * g.slot;
  remove_partial (u);
  remove_dead (u);
  remove_poisoned (u);
  if (slabs ().classes[u->klass].current == u)
    slabs ().classes[u->klass].current = nullptr;
  guarded_pool_give (&guarded_state.regions.units, u);
  retire_run (r, first, g.pages, queued);
  return true;
}

/* The unit with no live slot on PAGE of R, or null. */
static GuardedUnit *
dead_unit_on (const GuardedRegion *r, std::size_t page)
{
  if (page >= r->pages || r->page[page].role != GuardedRole::kUnit)
    return nullptr;
  GuardedUnit *u = r->page[page].unit;
  return u->live || guarded_is_slot (u) ? nullptr : u;
}

/* Gives U back, then the units with no live slot on either side of it,
   which merge into its mapping, while too much is readable. */
static bool
retire (GuardedUnit *u, std::uint64_t queued)
{
  GuardedRegion *r = guarded_region_at (guarded_address (u->base));
  const std::size_t first = guarded_page_of (r, guarded_address (u->base));
  const std::size_t last = first + guarded_geometry (u).pages;
  if (!retire_one (u, r, first, queued))
    return false;
  for (std::size_t left = first; left > 0 && readable () > kGuardedReadableCap;)
    {
      GuardedUnit *n = dead_unit_on (r, left - 1);
      if (!n)
        break;
      left = guarded_page_of (r, guarded_address (n->base));
      if (!retire_one (n, r, left, queued))
        break;
    }
  for (std::size_t right = last; readable () > kGuardedReadableCap;)
    {
      GuardedUnit *n = dead_unit_on (r, right);
      if (!n)
        break;
      const std::size_t pages = guarded_geometry (n).pages;
      if (!retire_one (n, r, right, queued))
        break;
      right += pages;
    }
  return true;
}

void
guarded_slabs_give_back_dead (std::uint64_t queued)
{
  GuardedList &dead = slabs ().dead_units;
  for (std::size_t refused = 0; dead.head && readable () > kGuardedReadableCap && refused < 8;)
    {
      GuardedUnit *u = dead.head;
      if (retire (u, queued))
        continue;
      ++refused;
      remove_dead (u);
      push_dead (u);
    }
}

void
guarded_slab_release (GuardedUnit *u, std::size_t i)
{
  const std::size_t slot = guarded_geometry (u).slot;
  flip (u->released_bits, i);
  ++u->released;
  slabs ().readable_quarantined -= slot;
  slabs ().readable_released += slot;
  push_partial (u);
}

/* Frees the slot of U at BLOCK, if it is a live one: its red zone is
   checked, and the whole slot poisoned, for the quarantine to queue. */
GuardedFreed
guarded_slab_free (GuardedUnit *u, char *block)
{
  if (guarded_is_slot (u))
    return free_guarded_slot (u, block);
  const GuardedGeometry &g = guarded_geometry (u);
  const std::size_t offset = std::size_t (block - u->base), i = offset / g.slot;
  if (offset % g.slot != 0 || i >= u->fresh)
    return GuardedFreed::kInvalid;
  if (!bit (u->live_bits, i))
    return GuardedFreed::kTwice;
  if (!guarded_red_zone_whole (block, g.slot))
    guarded_note (GuardedFault::kOverrun);
  std::memset (block, kGuardedPoisonByte, g.slot);
  flip (u->live_bits, i);
  flip (u->freed_bits, i);
  ++u->freed;
  slabs ().readable_quarantined += g.slot;
  push_poisoned (u);
  if (--u->live == 0)
    push_dead (u);
  return GuardedFreed::kFreed;
}

/* What the checks look at. */

bool
guarded_unit_zones_whole (const GuardedUnit *u)
{
  if (guarded_is_slot (u))
    return true;
  const std::size_t slot = guarded_geometry (u).slot;
  for (std::size_t w = 0; w < kGuardedWords; ++w)
    for (std::uint64_t bits = u->live_bits[w]; bits; bits &= bits - 1)
      if (!guarded_red_zone_whole (u->base + (w * 64 + std::size_t (__builtin_ctzll (bits))) * slot,
                                   slot))
        return false;
  return true;
}

void
guarded_poison_span (const GuardedUnit *u, const unsigned char **from, std::size_t *bytes)
{
  if (guarded_is_slot (u))
    {
      *from = slot_block_of (u);
      *bytes = u->size;
      return;
    }
  *from = reinterpret_cast<const unsigned char *> (u->base);
  *bytes = guarded_geometry (u).pages * kGuardedPage;
}

bool
guarded_unit_freed_whole (const GuardedUnit *u)
{
  if (guarded_is_slot (u))
    return guarded_poisoned (slot_block_of (u), u->size);
  const std::size_t slot = guarded_geometry (u).slot;
  for (std::size_t w = 0; w < kGuardedWords; ++w)
    for (std::uint64_t bits = u->freed_bits[w]; bits; bits &= bits - 1)
      {
        const std::size_t i = w * 64 + std::size_t (__builtin_ctzll (bits));
        if (!guarded_poisoned (reinterpret_cast<unsigned char *> (u->base + i * slot), slot))
          return false;
      }
  return true;
}
