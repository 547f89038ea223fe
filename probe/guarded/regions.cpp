/*
 * Keeps a sorted array of region pointers and answers address lookups by binary search; the page
 * table of an arena then gives the role and unit of a page. Records come from pools carved out of
 * mapped chunks, with returned items linked through their own first bytes. For arenas, a change of
 * access is weighed by the mappings it adds, then made, and only then are the roles rewritten,
 * since the count is worked out from the roles as they stood.
 */
#include "guarded/regions.h"

#include <cstring>

#include "guarded/pages.h"

static GuardedRegionsState &
regions ()
{
  return guarded_state.regions;
}

// Indexed by the value of GuardedRole, so the order must follow the enum; the assertion below
// checks only the length. Entry 0 must be kNone, since the page table of a new arena is all zero.
static constexpr GuardedAccess kAccessOf[] = {
  GuardedAccess::kNone,      GuardedAccess::kNone,      GuardedAccess::kReadWrite,
  GuardedAccess::kReadWrite, GuardedAccess::kReadWrite, GuardedAccess::kReadWrite,
  GuardedAccess::kNone,
};
static_assert (sizeof kAccessOf / sizeof *kAccessOf == std::size_t (GuardedRole::kRetired) + 1,
               "an access for each role");

static std::uintptr_t
end_of (const GuardedRegion *r)
{
  return guarded_address (r->base) + r->pages * kGuardedPage;
}

/* The first region of the index whose base is above A. */
static std::size_t
index_after (std::uintptr_t a)
{
  // Entries below LOW have bases at or under A, and those from HIGH on lie above it. With bases
  // 0x1000, 0x5000 and 0x9000 and A 0x5000, LOW goes to 2, then HIGH to 2, and 2 is returned.
  std::size_t low = 0, high = regions ().count;
  while (low < high)
    {
      const std::size_t middle = (low + high) / 2;
      if (guarded_address (regions ().index[middle]->base) <= a)
        low = middle + 1;
      else
        high = middle;
    }
  return low;
}

GuardedRegion *
guarded_region_at (std::uintptr_t address)
{
  const std::size_t after = index_after (address);
  if (after == 0)
    return nullptr;
  // With no overlap, only the last region starting at or below the address can hold it.
  GuardedRegion *r = regions ().index[after - 1];
  return address < end_of (r) ? r : nullptr;
}

std::size_t
guarded_page_of (const GuardedRegion *r, std::uintptr_t address)
{
  return (address - guarded_address (r->base)) / kGuardedPage;
}

GuardedUnit *
guarded_unit_at (const void *p)
{
  const GuardedRegion *r = guarded_region_at (guarded_address (p));
  if (!r || !r->page)
    return nullptr;
  const GuardedPageRecord &page = r->page[guarded_page_of (r, guarded_address (p))];
  return page.role == GuardedRole::kUnit ? page.unit : nullptr;
}

/* The index of regions by address: they never overlap, since each is
   given back whole.  Its entries are pointers. */

static constexpr std::size_t kEntry = sizeof (std::uintptr_t);
static_assert (sizeof (std::uintptr_t) == sizeof (void *), "an entry is a pointer");

static bool
index_grow ()
{
  GuardedRegionsState &s = regions ();
  const std::size_t capacity = s.capacity ? s.capacity * 2 : 512;
  const std::size_t bytes = capacity * kEntry;
  auto *grown = reinterpret_cast<GuardedRegion **> (guarded_pages_map (bytes, true));
  if (!grown)
    return false;
  if (s.index)
    {
      std::memcpy (grown, s.index, s.count * kEntry);
      guarded_pages_unmap (s.index, s.capacity * kEntry, 1);
    }
  s.index = grown;
  s.capacity = capacity;
  return true;
}

bool
guarded_index_insert (GuardedRegion *r)
{
  GuardedRegionsState &s = regions ();
  if (s.count == s.capacity && !index_grow ())
    return false;
  // The place is found only after any growth, since making room for the larger index can take
  // entries out of it.
  const std::size_t at = index_after (guarded_address (r->base));
  std::memmove (s.index + at + 1, s.index + at, (s.count - at) * kEntry);
  s.index[at] = r;
  ++s.count;
  return true;
}

void
guarded_index_remove (GuardedRegion *r)
{
  GuardedRegionsState &s = regions ();
  const std::size_t after = index_after (guarded_address (r->base));
  if (after == 0 || s.index[after - 1] != r)
    return;
  std::memmove (s.index + after - 1, s.index + after, (s.count - after) * kEntry);
  --s.count;
}

/* Pools. */

void *
guarded_pool_take (GuardedPool *pool, std::size_t size)
{
  constexpr std::size_t kChunk = std::size_t (1) << 20;
  void *item = pool->spare;
  if (item)
    std::memcpy (&pool->spare, item, sizeof pool->spare);
  else
    {
      // What is left of a chunk too short for an item is abandoned. A pool must serve one SIZE, as
      // spare items are handed out without a check of theirs.
      if (pool->left < size)
        {
          pool->chunk = guarded_pages_map (kChunk, true);
          if (!pool->chunk)
            return nullptr;
          pool->left = kChunk;
        }
      item = pool->chunk;
      pool->chunk += size;
      pool->left -= size;
    }
  std::memset (item, 0, size);
  return item;
}

void
guarded_pool_give (GuardedPool *pool, void *item)
{
  // The link overwrites the start of the item, which must be at least a pointer long and no longer
  // in use by the caller.
  std::memcpy (item, &pool->spare, sizeof pool->spare);
  pool->spare = item;
}

/* Arenas. */

/* The whole mapping is touched once before it is made untouchable, so
   that every piece later split off it shares the kernel's record of its
   memory: pieces of equal access next to each other then always merge
   back into one mapping, as runs_change counts them. */
static GuardedRegion *
new_arena (std::size_t pages)
{
  auto *r = static_cast<GuardedRegion *> (
      guarded_pool_take (&regions ().regions, sizeof (GuardedRegion)));
  if (!r)
    return nullptr;
  const std::size_t table = pages * sizeof (GuardedPageRecord);
  r->page = reinterpret_cast<GuardedPageRecord *> (guarded_pages_map (table, true));
  r->base = r->page ? guarded_pages_map (pages * kGuardedPage, true) : nullptr;
  if (r->base)
    {
      r->base[0] = 1;
      r->pages = pages;
      r->runs = 1;
      // Insertion comes last, so a failure at any step leaves nothing in the index to undo.
      if (guarded_pages_protect (r->base, pages * kGuardedPage, GuardedAccess::kNone, 0)
          && guarded_pages_drop (r->base, kGuardedPage) && guarded_index_insert (r))
        {
          r->older = regions ().arenas;
          regions ().arenas = r;
          return r;
        }
      guarded_pages_unmap (r->base, pages * kGuardedPage, 1);
    }
  if (r->page)
    guarded_pages_unmap (r->page, table, 1);
  guarded_pool_give (&regions ().regions, r);
  return nullptr;
}

GuardedRegion *
guarded_arena_with (std::size_t pages)
{
  GuardedRegion *r = regions ().current;
  if (r && r->bump + pages <= r->pages)
    return r;
  // A request above the usual size gets an arena as large as it needs. The pages after the old
  // arena's bump are not handed out here once it stops being current.
  r = new_arena (std::max (kGuardedArenaPages, pages));
  if (r)
    regions ().current = r;
  return r;
}

GuardedAccess
guarded_access_at (const GuardedRegion *r, std::size_t page)
{
  return page < r->pages ? kAccessOf[std::size_t (r->page[page].role)] : GuardedAccess::kNotMapped;
}

/* How the kernel mappings of R change when its pages [FIRST, FIRST +
   COUNT), all of access FROM, become TO: pieces of equal access next to
   each other are one mapping. */
static std::ptrdiff_t
runs_change (const GuardedRegion *r, std::size_t first, std::size_t count, GuardedAccess from,
             GuardedAccess to)
{
  const GuardedAccess before = first ? guarded_access_at (r, first - 1) : GuardedAccess::kNotMapped;
  const GuardedAccess after = guarded_access_at (r, first + count);
  auto starts = [before, after] (GuardedAccess a) {
    return std::ptrdiff_t (a != GuardedAccess::kNotMapped && before != a)
           + std::ptrdiff_t (after != GuardedAccess::kNotMapped && after != a);
  };
  // One untouchable page between two untouchable ones made readable has 2 boundaries against 0, so
  // 2 mappings more. With a readable page on its left it is 1 against 1, so no change.
  return starts (to) - starts (from);
}

bool
guarded_arena_within (const GuardedRegion *r, std::size_t first, std::size_t count,
                      GuardedAccess from, GuardedAccess to)
{
  return guarded_pages_within (runs_change (r, first, count, from, to));
}

bool
guarded_arena_set_access (GuardedRegion *r, std::size_t first, std::size_t count,
                          GuardedAccess from, GuardedAccess to, bool keep)
{
  char *at = r->base + first * kGuardedPage;
  const std::size_t bytes = count * kGuardedPage;
  // Worked out while the roles are still the old ones; a refused call then leaves RUNS and the
  // roles as they were.
  const std::ptrdiff_t change = runs_change (r, first, count, from, to);
  if (!guarded_pages_protect (at, bytes, to, change))
    return false;
  r->runs = std::size_t (std::ptrdiff_t (r->runs) + change);
  if (to == GuardedAccess::kNone && !keep)
    guarded_pages_drop (at, bytes);
  return true;
}

void
guarded_arena_set_roles (GuardedRegion *r, std::size_t first, std::size_t count, GuardedRole role,
                         GuardedUnit *unit)
{
  // The unit is written with the role, so pages leaving kUnit lose their old pointer unless given
  // another.
  for (std::size_t i = 0; i < count; ++i)
    r->page[first + i] = { unit, role };
}
