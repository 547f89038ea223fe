#include "guarded.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

/* Memory comes in arenas, large mappings reserved untouchable and made
   readable piece by piece, and in mappings of their own for the largest
   blocks.  Every page of an arena has a role, which says how it may be
   touched, so that the kernel mappings the arena makes (runs of pages of
   equal access) are counted exactly and kept within kMappingBudget.

   Paged blocks take the pages after the last ones handed out, followed by
   a guard page, and are never moved back over: freed, they are made
   untouchable at once, and their pages given back or, for the last
   megabyte of blocks up to 256 KB, moved under new blocks at their own
   fresh addresses.
   Slabs are units of a few pages holding slots of one class, taken from
   batches of readable pages.  A freed slot is poisoned and queued; once the
   readable freed slots pass a cap, units with no live slot are given back
   and made untouchable, and the oldest queued slots become free to hand out
   again.
   Guarded slots are units of one slot, a page long, each followed by a
   guard page, taken from batches made of every other page; a small block
   of up to a page ends where its slot's page does while fewer than
   kGuardedSlots blocks are in them, and is otherwise in a slab.  Freed,
   its block is poisoned and waits behind the kSlotQuarantine slots freed
   after it before it is free again; slots are never given back, so that
   their pages, and the system calls and first faults they cost, stay
   bounded.  Address space is only given back, oldest first, when a
   mapping would otherwise fail. */
static constexpr std::size_t kPage = 4096;

namespace {

/* A paged block costs a few system calls and a fresh page or more each
   time, some 15 microseconds here against a fraction of one for a slot:
   libmng's zlib state (7 KB) and window (32 KB), made for every image,
   stay in slabs.  */
constexpr std::size_t kPagedFrom = std::size_t (64) << 10;
constexpr std::size_t kOwnMappingFrom = std::size_t (8) << 20;

} // namespace

static constexpr std::size_t kArenaPages = 16384;
static constexpr std::size_t kBatchPages = 32;
/* Guarded slots made at once, and the freed ones that wait before they
   are handed out again: at most kGuardedSlots and these are ever made. */
static constexpr std::size_t kSlotBatch = 32;
static constexpr std::size_t kSlotQuarantine = 64;
/* Slots of 16 bytes up to 1 MiB: small blocks, and paged ones once the
   mapping budget is spent. */
static constexpr std::size_t kClasses = 60;
/* Guarded slots are units of their own class: one slot, a page long. */
static constexpr std::size_t kSlotClass = kClasses;
static constexpr std::size_t kMaxSlots = 256;
static constexpr std::size_t kWords = kMaxSlots / 64;
/* Each slot ends with its block's size, after a red zone of a byte or
   more. */
static constexpr std::size_t kSizeField = 4;
/* As an address, 0xA5 in every byte is non-canonical on x86-64: a pointer
   read out of a freed slot faults when followed. */
static constexpr unsigned char kPoisonByte = 0xA5;
static constexpr std::uint64_t kPoisonWord = 0xA5A5A5A5A5A5A5A5u;

namespace {

/* Freed slots wait for this many later frees, or this many bytes of
   them, and for the quarantined ones still readable to pass a cap. */
constexpr std::size_t kQuarantineEntries = std::size_t (1) << 16;
constexpr std::size_t kQuarantineBytes = std::size_t (8) << 20;
constexpr std::size_t kQuarantineReadable = std::size_t (1) << 20;
/* Freed slots kept readable, quarantined or free, before units holding no
   live block are given back. */
constexpr std::size_t kReadableCap = std::size_t (3) << 19;
/* Small blocks handed out since the last check, whose red zones it
   checks; past this many it checks every live one. */
constexpr std::size_t kRecentBlocks = std::size_t (1) << 15;

} // namespace

/* Pages of freed paged blocks kept in memory to be moved under new ones,
   of blocks up to a size: a new block is zeroed, which brings in every page
   of it that was never touched. */
static constexpr std::size_t kRecycledBlocks = 64;

namespace {

constexpr std::size_t kRecycledBytes = std::size_t (1) << 20;
constexpr std::size_t kRecycledBlock = std::size_t (256) << 10;

} // namespace

/* Kernel mappings this allocator may make (the kernel allows 65530). */
static constexpr std::size_t kMappingBudget = 16384;

namespace {

/* Address space held before freed space is given back, as the probe's
   limit would make it. */
constexpr std::size_t kAddressBudget = std::size_t (3) << 30;

enum Role : std::uint8_t
{
  kFresh, /* reserved, never handed out */
  kGuard,
  kBlock,
  kFreed,
  kUnit,
  kSpare, /* readable, in a batch for units */
  kSlot,  /* readable, a guarded slot not yet handed out */
  kMark,  /* a guard page marked in a readable mapping */
  kRetired,
  kUnmapped,
};

enum Access
{
  kNoAccess,
  kReadWrite,
  kNotMapped,
};

} // namespace

static constexpr Access kAccessOf[] = { kNoAccess,  kNoAccess,  kReadWrite, kNoAccess, kReadWrite,
                                        kReadWrite, kReadWrite, kReadWrite, kNoAccess, kNotMapped };
static_assert (sizeof kAccessOf / sizeof *kAccessOf == kUnmapped + 1, "an access for each role");

namespace {

struct Geometry
{
  std::size_t slot, pages, slots;
};

} // namespace

/* The fewest pages from which slots of SLOT bytes waste a sixteenth or
   less, or else the least waste. */
static constexpr Geometry
geometry_of (std::size_t slot)
{
  const std::size_t least = (slot + kPage - 1) / kPage;
  Geometry best = { slot, least, 1 };
  std::size_t best_waste = least * kPage - slot;
  for (std::size_t pages = least; pages < least + 16; ++pages)
    {
      const std::size_t bytes = pages * kPage;
      const std::size_t slots = std::min (kMaxSlots, bytes / slot);
      const std::size_t waste = bytes - slots * slot;
      if (waste * 16 <= bytes)
        return { slot, pages, slots };
      if (waste * best.pages < best_waste * pages)
        {
          best = { slot, pages, slots };
          best_waste = waste;
        }
    }
  return best;
}

/* 16 to 128 bytes by 16, then four classes to each doubling. */
static constexpr std::size_t
slot_of_class (std::size_t c)
{
  if (c < 8)
    return 16 * (c + 1);
  const std::size_t base = std::size_t (128) << ((c - 8) / 4);
  return base + ((c - 8) % 4 + 1) * (base / 4);
}

namespace {

struct ClassTable
{
  Geometry of[kClasses + 1];
};

} // namespace

static constexpr ClassTable
make_classes ()
{
  ClassTable table = {};
  for (std::size_t c = 0; c < kClasses; ++c)
    table.of[c] = geometry_of (slot_of_class (c));
  table.of[kSlotClass] = { kPage, 1, 1 };
  return table;
}

static constexpr ClassTable kClassTable = make_classes ();
static_assert (kClassTable.of[kClasses - 1].slot == std::size_t (1) << 20, "classes to 1 MiB");

namespace {

struct Unit;

struct Link
{
  Unit *prev, *next;
};

struct List
{
  Unit *head, *tail;
};

/* What an arena's page holds: a block's size on its first page, or a
   unit on each of its pages. */
struct Page
{
  Unit *unit;
  std::uint32_t size;
  Role role;
};

struct Unit
{
  char *base;
  Link partial, dead, poisoned;
  std::uint32_t klass;
  /* A guarded slot's block, live or freed. */
  std::uint32_t size;
  /* Slots handed out at least once, live, freed and free again, freed. */
  std::uint16_t fresh, live, released, freed;
  bool in_partial, in_dead, in_poisoned;
  std::uint64_t live_bits[kWords], freed_bits[kWords], released_bits[kWords];
};

struct Region
{
  char *base;
  std::size_t pages;
  Page *page; /* null for a block's own mapping */
  std::size_t bump, batch, batch_end;
  std::size_t runs, mapped; /* its kernel mappings, its pages still mapped */
  Region *newer;            /* arenas, and freed own mappings, oldest first */
  std::size_t size;         /* of an own mapping's block */
  bool live;
};

/* Regions by address, each with the furthest end of it and those before
   it: a region may lie in pages given back from an older one. */
struct Indexed
{
  Region *region;
  std::uintptr_t reach;
};

template <typename T> struct Pool
{
  T *spare;
  char *chunk;
  std::size_t left;
};

struct ClassState
{
  List partial; /* units with free slots */
  Unit *current;
};

struct Chain
{
  Region *oldest, *newest;
};

} // namespace

static Indexed *index_;
static std::size_t index_count, index_capacity;
static Pool<Unit> unit_pool;
static Pool<Region> region_pool;
static ClassState classes[kClasses + 1];
static List dead_units, poisoned_units;
static Chain arenas, freed_own;
static Region *current;
static const char **queued;
static std::uint8_t *queued_class;
static const char **recent;
static std::size_t recent_count;
static bool recent_overflow;
static std::size_t quarantine_head, quarantine_count, quarantine_bytes;
static std::size_t readable_quarantined, readable_released;
static std::size_t mappings, held;
static std::size_t live;
static bool ran_out;

namespace {

/* Slots made and not yet handed out: every other page, from NEXT. */
struct SlotBatch
{
  Region *region;
  std::size_t next, end;
};

} // namespace

static SlotBatch slot_batch;
static std::size_t live_slots;

namespace {

/* Freed guarded slots, oldest first. */
struct SlotQueue
{
  Unit *unit[kSlotQuarantine];
  std::size_t head, count;
};

} // namespace

static SlotQueue slot_queue;
static GuardedFault found = GuardedFault::kNone;
static void (*double_free_hook) ();

static std::uintptr_t
address_of (const void *p)
{
  return reinterpret_cast<std::uintptr_t> (p);
}

static std::uintptr_t
end_of (const Region *r)
{
  return address_of (r->base) + r->pages * kPage;
}

static Role
role_at (const Region *r, std::size_t page)
{
  return r->page[page].role;
}

static void
set_role (Region *r, std::size_t page, Role role, Unit *unit = nullptr, std::uint32_t size = 0)
{
  r->page[page] = { unit, size, role };
}

static Access
access_at (const Region *r, std::size_t page)
{
  return page < r->pages ? kAccessOf[role_at (r, page)] : kNotMapped;
}

/* The region holding address A, not counting pages given back. */
static Region *
region_at (std::uintptr_t a)
{
  std::size_t low = 0, high = index_count;
  while (low < high)
    {
      const std::size_t middle = (low + high) / 2;
      if (address_of (index_[middle].region->base) <= a)
        low = middle + 1;
      else
        high = middle;
    }
  for (std::size_t i = low; i-- > 0 && index_[i].reach > a;)
    {
      Region *r = index_[i].region;
      if (a >= end_of (r))
        continue;
      if (r->page && role_at (r, (a - address_of (r->base)) / kPage) == kUnmapped)
        return nullptr;
      return r;
    }
  return nullptr;
}

/* Address space, memory and kernel mappings. */

static bool reclaim (std::size_t bytes);

/* BYTES of readable memory, giving back freed address space where it does
   not fit. */
static char *
map_room (std::size_t bytes)
{
  for (;;)
    {
      if (held + bytes <= kAddressBudget)
        {
          void *p = mmap (nullptr, bytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
          if (p != MAP_FAILED)
            {
              held += bytes;
              return static_cast<char *> (p);
            }
        }
      if (!reclaim (bytes))
        return nullptr;
    }
}

static void
unmap_room (void *p, std::size_t bytes)
{
  if (munmap (p, bytes) == 0)
    held -= bytes;
}

/* Memory of the allocator's own, a mapping each. */
static char *
map_own (std::size_t bytes)
{
  char *p = map_room (bytes);
  if (p)
    ++mappings;
  return p;
}

template <typename T>
static T *
pool_take (Pool<T> &pool)
{
  constexpr std::size_t kChunk = std::size_t (1) << 20;
  T *item = pool.spare;
  if (item)
    pool.spare = *reinterpret_cast<T **> (item);
  else
    {
      if (pool.left < sizeof (T))
        {
          pool.chunk = map_own (kChunk);
          if (!pool.chunk)
            return nullptr;
          pool.left = kChunk;
        }
      item = reinterpret_cast<T *> (pool.chunk);
      pool.chunk += sizeof (T);
      pool.left -= sizeof (T);
    }
  *item = {};
  return item;
}

template <typename T>
static void
pool_give (Pool<T> &pool, T *item)
{
  *reinterpret_cast<T **> (item) = pool.spare;
  pool.spare = item;
}

/* The index of regions by address. */

static void
index_reach_from (std::size_t i)
{
  for (; i < index_count; ++i)
    {
      const std::uintptr_t before = i ? index_[i - 1].reach : 0;
      index_[i].reach = std::max (before, end_of (index_[i].region));
    }
}

static bool
index_grow ()
{
  const std::size_t capacity = index_capacity ? index_capacity * 2 : 512;
  Indexed *grown = reinterpret_cast<Indexed *> (map_own (capacity * sizeof (Indexed)));
  if (!grown)
    return false;
  if (index_)
    {
      std::memcpy (grown, index_, index_count * sizeof (Indexed));
      unmap_room (index_, index_capacity * sizeof (Indexed));
      --mappings;
    }
  index_ = grown;
  index_capacity = capacity;
  return true;
}

static bool
index_insert (Region *r)
{
  if (index_count == index_capacity && !index_grow ())
    return false;
  std::size_t i = index_count;
  for (; i > 0 && index_[i - 1].region->base > r->base; --i)
    index_[i] = index_[i - 1];
  index_[i].region = r;
  ++index_count;
  index_reach_from (i);
  return true;
}

static void
index_remove (Region *r)
{
  std::size_t i = 0;
  while (i < index_count && index_[i].region != r)
    ++i;
  if (i == index_count)
    return;
  std::memmove (index_ + i, index_ + i + 1, (index_count - i - 1) * sizeof (Indexed));
  --index_count;
  index_reach_from (i);
}

static void
chain_append (Chain &chain, Region *r)
{
  r->newer = nullptr;
  (chain.newest ? chain.newest->newer : chain.oldest) = r;
  chain.newest = r;
}

static void
chain_remove (Chain &chain, Region *r)
{
  Region *before = nullptr;
  for (Region *at = chain.oldest; at && at != r; at = at->newer)
    before = at;
  (before ? before->newer : chain.oldest) = r->newer;
  if (chain.newest == r)
    chain.newest = before;
}

/* How the kernel mappings of R change when its pages [FIRST, FIRST +
   COUNT), all of access FROM, become TO: pieces of equal access next to
   each other are one mapping. */
static std::ptrdiff_t
runs_change (const Region *r, std::size_t first, std::size_t count, Access from, Access to)
{
  const Access before = first ? access_at (r, first - 1) : kNotMapped;
  const Access after = access_at (r, first + count);
  auto starts = [before, after] (Access a) {
    return std::ptrdiff_t (a != kNotMapped && before != a)
           + std::ptrdiff_t (after != kNotMapped && after != a);
  };
  return starts (to) - starts (from);
}

static bool
within_budget (const Region *r, std::size_t first, std::size_t count, Access from, Access to)
{
  const std::ptrdiff_t change = runs_change (r, first, count, from, to);
  return change <= 0 || mappings + std::size_t (change) <= kMappingBudget;
}

/* Makes the pages readable, untouchable and given back (or kept in
   memory, with KEEP), or unmapped; their roles are set after. */
static bool
set_access (Region *r, std::size_t first, std::size_t count, Access from, Access to,
            bool keep = false)
{
  char *at = r->base + first * kPage;
  const std::size_t bytes = count * kPage;
  const std::ptrdiff_t change = runs_change (r, first, count, from, to);
  bool done;
  if (to == kReadWrite)
    done = mprotect (at, bytes, PROT_READ | PROT_WRITE) == 0;
  else if (to == kNoAccess)
    done
        = mprotect (at, bytes, PROT_NONE) == 0 && (keep || madvise (at, bytes, MADV_DONTNEED) == 0);
  else
    done = munmap (at, bytes) == 0;
  if (!done)
    return false;
  r->runs = std::size_t (std::ptrdiff_t (r->runs) + change);
  mappings = std::size_t (std::ptrdiff_t (mappings) + change);
  if (to == kNotMapped)
    {
      r->mapped -= count;
      held -= bytes;
    }
  return true;
}

static void
set_roles (Region *r, std::size_t first, std::size_t count, Role role, Unit *unit = nullptr)
{
  for (std::size_t i = 0; i < count; ++i)
    set_role (r, first + i, role, unit);
}

namespace {

/* Pages of freed paged blocks, untouchable but still in memory, oldest
   first.  A new block takes them over at its own address, where the
   kernel moves them without faulting each page in again, and where they
   were gets fresh untouchable pages: no address is used twice. */

struct Recycled
{
  Region *region;
  std::size_t first, pages;
};

} // namespace

static Recycled recycled[kRecycledBlocks];
static std::size_t recycled_count, recycled_bytes;

/* Fresh untouchable pages over PAGES pages of R, which the kernel merges
   into the mappings beside them; given back if they cannot be had. */
static void
cover (Region *r, std::size_t first, std::size_t pages)
{
  void *at = r->base + first * kPage;
  if (mmap (at, pages * kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
            -1, 0)
      == MAP_FAILED)
    madvise (at, pages * kPage, MADV_DONTNEED);
}

static void
forget_recycled (std::size_t i)
{
  recycled_bytes -= recycled[i].pages * kPage;
  std::memmove (recycled + i, recycled + i + 1, (--recycled_count - i) * sizeof (Recycled));
}

/* Keeps the pages of a block just made untouchable, giving back the
   oldest kept beyond the cap; false where it is too large to keep. */
static bool
keep_pages (Region *r, std::size_t first, std::size_t pages)
{
  if (pages * kPage > kRecycledBlock)
    return false;
  while (recycled_count == kRecycledBlocks || recycled_bytes + pages * kPage > kRecycledBytes)
    {
      /* Pages moved once are a mapping of their own until covered. */
      cover (recycled[0].region, recycled[0].first, recycled[0].pages);
      forget_recycled (0);
    }
  recycled[recycled_count++] = { r, first, pages };
  recycled_bytes += pages * kPage;
  return true;
}

static void
give_back_recycled ()
{
  while (recycled_count > 0)
    {
      cover (recycled[0].region, recycled[0].first, recycled[0].pages);
      forget_recycled (0);
    }
}

/* Moves the smallest kept block's pages of PAGES or more to fresh pages
   of R, readable; false where none is kept or the move fails. */
static bool
recycle_into (Region *r, std::size_t first, std::size_t pages)
{
  std::size_t best = recycled_count;
  for (std::size_t i = 0; i < recycled_count; ++i)
    if (recycled[i].pages >= pages
        && (best == recycled_count || recycled[i].pages < recycled[best].pages))
      best = i;
  if (best == recycled_count)
    return false;
  const Recycled from = recycled[best];
  forget_recycled (best);
  char *source = from.region->base + from.first * kPage, *target = r->base + first * kPage;
  const std::ptrdiff_t change = runs_change (r, first, pages, kNoAccess, kReadWrite);
  const bool moved
      = mremap (source, from.pages * kPage, pages * kPage, MREMAP_MAYMOVE | MREMAP_FIXED, target)
        != MAP_FAILED;
  cover (from.region, from.first, from.pages);
  if (!moved || mprotect (target, pages * kPage, PROT_READ | PROT_WRITE) != 0)
    {
      cover (r, first, pages);
      return false;
    }
  r->runs = std::size_t (std::ptrdiff_t (r->runs) + change);
  mappings = std::size_t (std::ptrdiff_t (mappings) + change);
  return true;
}

/* Arenas. */

/* The whole mapping is touched once before it is made untouchable, so
   that every piece later split off it shares the kernel's record of its
   memory: pieces of equal access next to each other then always merge
   back into one mapping, as runs_change counts them. */
static Region *
new_arena (std::size_t pages)
{
  Region *r = pool_take (region_pool);
  if (!r)
    return nullptr;
  r->page = reinterpret_cast<Page *> (map_own (pages * sizeof (Page)));
  r->base = r->page ? map_room (pages * kPage) : nullptr;
  if (r->base)
    {
      r->base[0] = 1;
      if (mprotect (r->base, pages * kPage, PROT_NONE) == 0
          && madvise (r->base, kPage, MADV_DONTNEED) == 0)
        {
          r->pages = r->mapped = pages;
          r->runs = 1;
          ++mappings;
          if (index_insert (r))
            {
              chain_append (arenas, r);
              return r;
            }
          --mappings;
        }
      unmap_room (r->base, pages * kPage);
    }
  if (r->page)
    {
      unmap_room (r->page, pages * sizeof (Page));
      --mappings;
    }
  pool_give (region_pool, r);
  return nullptr;
}

/* An arena with PAGES fresh pages after its last, the current one if it
   has them. */
static Region *
arena_with (std::size_t pages)
{
  if (current && current->bump + pages <= current->pages)
    return current;
  Region *r = new_arena (kArenaPages);
  if (!r)
    r = new_arena (pages);
  if (r)
    current = r;
  return r;
}

static void
drop_region (Region *r)
{
  index_remove (r);
  if (r->page)
    {
      chain_remove (arenas, r);
      unmap_room (r->page, r->pages * sizeof (Page));
      --mappings;
    }
  if (r == current)
    current = nullptr;
  pool_give (region_pool, r);
}

/* Paged blocks: pages after the last ones handed out, and a guard page. */

static std::size_t
pages_for (std::size_t size)
{
  return (size + kPage - 1) / kPage;
}

/* Null with *REFUSED set where the mapping budget is spent. */
static char *
paged_block (std::size_t size, bool *refused)
{
  const std::size_t pages = pages_for (size);
  Region *r = arena_with (pages + 1);
  if (!r)
    return nullptr;
  const std::size_t first = r->bump;
  *refused = !within_budget (r, first, pages, kNoAccess, kReadWrite);
  if (*refused)
    return nullptr;
  const bool reused = recycle_into (r, first, pages);
  if (!reused && !set_access (r, first, pages, kNoAccess, kReadWrite))
    return nullptr;
  set_role (r, first, kBlock, nullptr, std::uint32_t (size));
  set_roles (r, first + 1, pages - 1, kBlock);
  set_role (r, first + pages, kGuard);
  r->bump += pages + 1;
  char *block = r->base + (first + pages) * kPage - size;
  if (reused)
    std::memset (block, 0, size);
  return block;
}

static bool
free_paged (Region *r, std::size_t first, const char *block)
{
  const std::size_t size = r->page[first].size;
  const std::size_t pages = pages_for (size);
  if (size == 0 || block != r->base + (first + pages) * kPage - size)
    return false;
  const bool keep = pages * kPage <= kRecycledBlock;
  if (set_access (r, first, pages, kReadWrite, kNoAccess, keep) && keep)
    keep_pages (r, first, pages);
  set_roles (r, first, pages + 1, kFreed);
  return true;
}

/* The largest blocks: a mapping each, its last page the guard. */
static char *
own_block (std::size_t size)
{
  const std::size_t pages = pages_for (size);
  Region *r = pool_take (region_pool);
  char *base = r ? map_room ((pages + 1) * kPage) : nullptr;
  if (base && mprotect (base + pages * kPage, kPage, PROT_NONE) == 0)
    {
      r->base = base;
      r->pages = r->mapped = pages + 1;
      r->size = size;
      r->live = true;
      r->runs = 2;
      mappings += 2;
      if (index_insert (r))
        return base + pages * kPage - size;
      mappings -= 2;
    }
  if (base)
    unmap_room (base, (pages + 1) * kPage);
  if (r)
    pool_give (region_pool, r);
  return nullptr;
}

static bool
free_own (Region *r, const char *block)
{
  const std::size_t pages = r->pages - 1;
  if (!r->live || block != r->base + pages * kPage - r->size)
    return false;
  if (mprotect (r->base, pages * kPage, PROT_NONE) == 0)
    {
      madvise (r->base, pages * kPage, MADV_DONTNEED);
      r->runs = 1;
      --mappings;
    }
  r->live = false;
  chain_append (freed_own, r);
  return true;
}

/* Lists of units and bitmaps of slots. */

static void
list_push (List &list, Unit *u, Link Unit::*link, bool Unit::*in)
{
  u->*link = { list.tail, nullptr };
  (list.tail ? (list.tail->*link).next : list.head) = u;
  list.tail = u;
  u->*in = true;
}

static void
list_remove (List &list, Unit *u, Link Unit::*link, bool Unit::*in)
{
  if (!(u->*in))
    return;
  const Link at = u->*link;
  (at.prev ? (at.prev->*link).next : list.head) = at.next;
  (at.next ? (at.next->*link).prev : list.tail) = at.prev;
  u->*in = false;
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

/* Whether the BYTES at P all hold the poison. */
static bool
poisoned (const unsigned char *p, std::size_t bytes)
{
  const Lanes poison = { kPoisonWord, kPoisonWord };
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
    rest |= p[i] ^ kPoisonByte;
  return rest == 0;
}

static void
note (GuardedFault fault)
{
  if (found == GuardedFault::kNone)
    found = fault;
}

/* Units of slots. */

static const Geometry &
geometry (const Unit *u)
{
  return kClassTable.of[u->klass];
}

/* The smallest class whose slots hold SIZE bytes, a byte of red zone and
   the size. */
static std::size_t
class_for (std::size_t size)
{
  const std::size_t need = size + 1 + kSizeField;
  if (need <= 128)
    return (need + 15) / 16 - 1;
  const std::size_t doubling = std::size_t (63 - __builtin_clzll (need - 1)) - 7;
  const std::size_t base = std::size_t (128) << doubling, step = base / 4;
  return 8 + doubling * 4 + (need - base + step - 1) / step - 1;
}

/* Readable pages for a unit of PAGES pages, from the current batch, or
   that batch made longer over its guard page where nothing was handed out
   after it, or a new batch; a batch ends at a guard page. */
static Region *
batch_with (std::size_t pages)
{
  Region *r = current;
  if (r && r->batch_end - r->batch >= pages)
    return r;
  const std::size_t count = std::max (kBatchPages, pages);
  const bool longer
      = r && r->batch_end != 0 && r->batch_end + 1 == r->bump && r->bump + count <= r->pages;
  if (!longer)
    r = arena_with (count + 1);
  if (!r)
    return nullptr;
  const std::size_t first = longer ? r->batch_end : r->bump;
  if (!set_access (r, first, count, kNoAccess, kReadWrite))
    return nullptr;
  set_roles (r, first, count, kSpare);
  set_role (r, first + count, kGuard);
  if (!longer)
    r->batch = first;
  r->batch_end = first + count;
  r->bump = first + count + 1;
  return r;
}

static Unit *
new_unit (std::size_t c)
{
  Unit *u = pool_take (unit_pool);
  if (!u)
    return nullptr;
  const std::size_t pages = kClassTable.of[c].pages;
  Region *r = batch_with (pages);
  if (!r)
    {
      pool_give (unit_pool, u);
      return nullptr;
    }
  u->base = r->base + r->batch * kPage;
  u->klass = std::uint32_t (c);
  set_roles (r, r->batch, pages, kUnit, u);
  r->batch += pages;
  return u;
}

static Unit *
unit_at (const char *p)
{
  const Region *r = region_at (address_of (p));
  if (!r || !r->page)
    return nullptr;
  const Page &page = r->page[(address_of (p) - address_of (r->base)) / kPage];
  return page.role == kUnit ? page.unit : nullptr;
}

static std::size_t
readable ()
{
  return readable_quarantined + readable_released;
}

/* Slot I of U, live from now with a block of SIZE bytes. */
static char *
hand_out (Unit *u, std::size_t i, std::size_t size)
{
  const std::size_t slot = geometry (u).slot;
  char *at = u->base + i * slot;
  const std::uint32_t stored = std::uint32_t (size);
  std::memcpy (at + slot - kSizeField, &stored, kSizeField);
  flip (u->live_bits, i);
  if (u->live++ == 0)
    list_remove (dead_units, u, &Unit::dead, &Unit::in_dead);
  if (recent_count < kRecentBlocks)
    recent[recent_count++] = at;
  else
    recent_overflow = true;
  return at;
}

/* Whether the red zone after the live block in the slot at AT is whole. */
static bool
red_zone_whole (const char *at, std::size_t slot)
{
  std::uint32_t size = 0;
  std::memcpy (&size, at + slot - kSizeField, kSizeField);
  const unsigned char *zone = reinterpret_cast<const unsigned char *> (at) + size;
  return size < slot - kSizeField && poisoned (zone, slot - kSizeField - size);
}

/* Never used: zero-filled as the kernel gave it; its red zone is made. */
static char *
fresh_slot (Unit *u, std::size_t size)
{
  const std::size_t i = u->fresh++, slot = geometry (u).slot;
  std::memset (u->base + i * slot + size, kPoisonByte, slot - kSizeField - size);
  return hand_out (u, i, size);
}

/* Freed and out of quarantine: it must still hold its poison, which
   stays as the red zone. */
static char *
reused_slot (Unit *u, std::size_t size)
{
  const std::size_t i = first_bit (u->released_bits), slot = geometry (u).slot;
  char *at = u->base + i * slot;
  flip (u->released_bits, i);
  flip (u->freed_bits, i);
  readable_released -= slot;
  if (--u->released == 0)
    list_remove (classes[u->klass].partial, u, &Unit::partial, &Unit::in_partial);
  if (--u->freed == 0)
    list_remove (poisoned_units, u, &Unit::poisoned, &Unit::in_poisoned);
  if (!poisoned (reinterpret_cast<unsigned char *> (at), slot))
    {
      note (GuardedFault::kFreedMemory);
      std::memset (at + size, kPoisonByte, slot - kSizeField - size);
    }
  std::memset (at, 0, size);
  return hand_out (u, i, size);
}

static char *
slab_block (std::size_t size)
{
  const std::size_t c = class_for (size);
  ClassState &k = classes[c];
  if (k.partial.head)
    return reused_slot (k.partial.head, size);
  if (!k.current || k.current->fresh == kClassTable.of[c].slots)
    k.current = new_unit (c);
  return k.current ? fresh_slot (k.current, size) : nullptr;
}

/* Guarded slots: a page each, followed by a guard page, a block ending
   where its page does.  Freed, only the block's bytes are poisoned and
   checked, as the rest of the page is never handed out. */

static bool
is_slot (const Unit *u)
{
  return u->klass == kSlotClass;
}

static const unsigned char *
slot_block_of (const Unit *u)
{
  return reinterpret_cast<const unsigned char *> (u->base) + kPage - u->size;
}

/* Since Linux 6.13 a page of a readable mapping can be marked to fault
   when touched, without splitting the mapping: a fifth of the cost of a
   page made untouchable, which is what older kernels get. */
static constexpr int kMarkGuard = 102; /* MADV_GUARD_INSTALL */
static bool marks_refused;

/* Slots from page FIRST of R whose guards are marks, in one readable
   mapping; how many. */
static std::size_t
marked_slots (Region *r, std::size_t first)
{
  const std::size_t pages = 2 * kSlotBatch;
  if (!within_budget (r, first, pages, kNoAccess, kReadWrite)
      || !set_access (r, first, pages, kNoAccess, kReadWrite))
    return 0;
  std::size_t made = 0;
  for (; made < kSlotBatch; ++made)
    {
      const std::size_t page = first + 2 * made;
      if (madvise (r->base + (page + 1) * kPage, kPage, kMarkGuard) != 0)
        {
          marks_refused = marks_refused || (made == 0 && errno == EINVAL);
          break;
        }
      set_role (r, page, kSlot);
      set_role (r, page + 1, kMark);
    }
  const std::size_t rest = first + 2 * made;
  if (made < kSlotBatch)
    set_access (r, rest, first + pages - rest, kReadWrite, kNoAccess);
  return made;
}

/* Slots from page FIRST of R, each readable page between two untouchable
   ones: a system call and two mappings each. */
static std::size_t
protected_slots (Region *r, std::size_t first)
{
  std::size_t made = 0;
  for (; made < kSlotBatch; ++made)
    {
      const std::size_t page = first + 2 * made;
      if (!within_budget (r, page, 1, kNoAccess, kReadWrite)
          || !set_access (r, page, 1, kNoAccess, kReadWrite))
        break;
      set_role (r, page, kSlot);
      set_role (r, page + 1, kGuard);
    }
  return made;
}

static bool
slot_batch_made ()
{
  Region *r = arena_with (2 * kSlotBatch);
  if (!r)
    return false;
  const std::size_t first = r->bump;
  std::size_t made = marks_refused ? 0 : marked_slots (r, first);
  if (made == 0)
    made = protected_slots (r, first);
  r->bump = first + 2 * made;
  slot_batch = { r, first, r->bump };
  return made > 0;
}

static Unit *
new_slot ()
{
  if (slot_batch.next == slot_batch.end && !slot_batch_made ())
    return nullptr;
  Unit *u = pool_take (unit_pool);
  if (!u)
    return nullptr;
  Region *r = slot_batch.region;
  const std::size_t page = slot_batch.next;
  slot_batch.next += 2;
  u->base = r->base + page * kPage;
  u->klass = std::uint32_t (kSlotClass);
  set_role (r, page, kUnit, u);
  return u;
}

static char *
slot_hand_out (Unit *u, std::size_t size)
{
  u->size = std::uint32_t (size);
  u->live = 1;
  ++live_slots;
  return u->base + kPage - size;
}

/* A freed slot out of quarantine where there is one, its old block still
   poisoned, or a fresh one as the kernel zeroed it. */
static char *
slot_block (std::size_t size)
{
  List &free_slots = classes[kSlotClass].partial;
  Unit *u = free_slots.head;
  if (!u)
    {
      u = new_slot ();
      return u ? slot_hand_out (u, size) : nullptr;
    }
  list_remove (free_slots, u, &Unit::partial, &Unit::in_partial);
  list_remove (poisoned_units, u, &Unit::poisoned, &Unit::in_poisoned);
  u->freed = u->released = 0;
  if (!poisoned (slot_block_of (u), u->size))
    note (GuardedFault::kFreedMemory);
  std::memset (u->base + kPage - size, 0, size);
  return slot_hand_out (u, size);
}

/* Frees U's block at BLOCK, if it is the live one: it is poisoned and
   waits for kSlotQuarantine later frees of slots before it is free. */
static bool
free_guarded_slot (Unit *u, char *block)
{
  if (!u->live || block != u->base + kPage - u->size)
    return false;
  std::memset (block, kPoisonByte, u->size);
  u->live = 0;
  u->freed = 1;
  --live_slots;
  list_push (poisoned_units, u, &Unit::poisoned, &Unit::in_poisoned);
  std::size_t &count = slot_queue.count;
  if (count == kSlotQuarantine)
    {
      Unit *oldest = slot_queue.unit[slot_queue.head];
      oldest->released = 1;
      list_push (classes[kSlotClass].partial, oldest, &Unit::partial, &Unit::in_partial);
      slot_queue.head = (slot_queue.head + 1) % kSlotQuarantine;
      --count;
    }
  slot_queue.unit[(slot_queue.head + count++) % kSlotQuarantine] = u;
  return true;
}

/* Blocks of up to a page against a guard page while slots are few, else
   in slabs. */
static char *
small_block (std::size_t size)
{
  if (size <= kPage && live_slots < kGuardedSlots)
    if (char *block = slot_block (size))
      return block;
  return slab_block (size);
}

/* The quarantine: the freed blocks in order, and their classes. */

/* The unit and slot of the Nth entry from the oldest, or null: its unit
   may have been given back since. */
static Unit *
queued_unit (std::size_t n, std::size_t *slot_index)
{
  const std::size_t at = (quarantine_head + n) % kQuarantineEntries;
  const char *block = queued[at];
  Unit *u = unit_at (block);
  if (!u || u->klass != queued_class[at])
    return nullptr;
  const std::size_t i = std::size_t (block - u->base) / geometry (u).slot;
  *slot_index = i;
  return bit (u->freed_bits, i) && !bit (u->released_bits, i) ? u : nullptr;
}

static void
release_oldest ()
{
  std::size_t i = 0;
  Unit *u = queued_unit (0, &i);
  quarantine_bytes -= kClassTable.of[queued_class[quarantine_head]].slot;
  quarantine_head = (quarantine_head + 1) % kQuarantineEntries;
  --quarantine_count;
  if (!u)
    return;
  const std::size_t slot = geometry (u).slot;
  flip (u->released_bits, i);
  ++u->released;
  readable_quarantined -= slot;
  readable_released += slot;
  if (!u->in_partial)
    list_push (classes[u->klass].partial, u, &Unit::partial, &Unit::in_partial);
}

static void
enqueue (const char *block, std::size_t c)
{
  if (quarantine_count == kQuarantineEntries)
    release_oldest ();
  const std::size_t at = (quarantine_head + quarantine_count) % kQuarantineEntries;
  queued[at] = block;
  queued_class[at] = std::uint8_t (c);
  ++quarantine_count;
  quarantine_bytes += kClassTable.of[c].slot;
}

/* Drops the entries of units given back, once their pages may be mapped
   again. */
static void
compact_quarantine ()
{
  std::size_t kept = 0;
  for (std::size_t n = 0; n < quarantine_count; ++n)
    {
      const std::size_t from = (quarantine_head + n) % kQuarantineEntries;
      const std::size_t to = (quarantine_head + kept) % kQuarantineEntries;
      std::size_t i = 0;
      if (!queued_unit (n, &i))
        {
          quarantine_bytes -= kClassTable.of[queued_class[from]].slot;
          continue;
        }
      queued[to] = queued[from];
      queued_class[to] = queued_class[from];
      ++kept;
    }
  quarantine_count = kept;
}

/* Units with no live slot, given back once too much freed memory is
   readable.  Their addresses are not used again while address space lasts. */

static bool
retire_one (Unit *u, Region *r, std::size_t first)
{
  const Geometry &g = geometry (u);
  if (!within_budget (r, first, g.pages, kReadWrite, kNoAccess)
      || !set_access (r, first, g.pages, kReadWrite, kNoAccess))
    return false;
  set_roles (r, first, g.pages, kRetired);
  readable_released -= std::size_t (u->released) * g.slot;
  readable_quarantined -= std::size_t (u->freed - u->released) * g.slot;
  list_remove (classes[u->klass].partial, u, &Unit::partial, &Unit::in_partial);
  list_remove (dead_units, u, &Unit::dead, &Unit::in_dead);
  list_remove (poisoned_units, u, &Unit::poisoned, &Unit::in_poisoned);
  if (classes[u->klass].current == u)
    classes[u->klass].current = nullptr;
  pool_give (unit_pool, u);
  return true;
}

/* The unit with no live slot on PAGE of R, or null. */
static Unit *
dead_unit_on (const Region *r, std::size_t page)
{
  if (page >= r->pages || role_at (r, page) != kUnit)
    return nullptr;
  Unit *u = r->page[page].unit;
  return u->live || is_slot (u) ? nullptr : u;
}

/* Gives U back, then the units with no live slot on either side of it,
   which merge into its mapping, while too much is readable. */
static bool
retire (Unit *u)
{
  Region *r = region_at (address_of (u->base));
  const std::size_t first = std::size_t (u->base - r->base) / kPage;
  const std::size_t last = first + geometry (u).pages;
  if (!retire_one (u, r, first))
    return false;
  for (std::size_t left = first; left > 0 && readable () > kReadableCap;)
    {
      Unit *n = dead_unit_on (r, left - 1);
      if (!n)
        break;
      left = std::size_t (n->base - r->base) / kPage;
      if (!retire_one (n, r, left))
        break;
    }
  for (std::size_t right = last; readable () > kReadableCap;)
    {
      Unit *n = dead_unit_on (r, right);
      if (!n)
        break;
      right += geometry (n).pages;
      if (!retire_one (n, r, right - geometry (n).pages))
        break;
    }
  return true;
}

static void
give_back_dead ()
{
  for (std::size_t refused = 0; dead_units.head && readable () > kReadableCap && refused < 8;)
    {
      Unit *u = dead_units.head;
      if (retire (u))
        continue;
      ++refused;
      list_remove (dead_units, u, &Unit::dead, &Unit::in_dead);
      list_push (dead_units, u, &Unit::dead, &Unit::in_dead);
    }
}

static void
keep_bounds ()
{
  while (quarantine_bytes > kQuarantineBytes)
    release_oldest ();
  give_back_dead ();
  while (readable_quarantined > kQuarantineReadable && quarantine_count > 0)
    release_oldest ();
}

/* Frees the slot of U at BLOCK, if it is a live one: its red zone is
   checked, and the whole slot poisoned and queued. */
static bool
free_slot (Unit *u, char *block)
{
  if (is_slot (u))
    return free_guarded_slot (u, block);
  const Geometry &g = geometry (u);
  const std::size_t offset = std::size_t (block - u->base), i = offset / g.slot;
  if (offset % g.slot != 0 || i >= u->fresh || !bit (u->live_bits, i))
    return false;
  if (!red_zone_whole (block, g.slot))
    note (GuardedFault::kOverrun);
  std::memset (block, kPoisonByte, g.slot);
  flip (u->live_bits, i);
  flip (u->freed_bits, i);
  ++u->freed;
  readable_quarantined += g.slot;
  if (!u->in_poisoned)
    list_push (poisoned_units, u, &Unit::poisoned, &Unit::in_poisoned);
  if (--u->live == 0)
    list_push (dead_units, u, &Unit::dead, &Unit::in_dead);
  enqueue (block, u->klass);
  keep_bounds ();
  return true;
}

/* Giving address space back, when a mapping would otherwise fail. */

static bool
punchable (const Region *r, std::size_t page)
{
  switch (role_at (r, page))
    {
    case kFresh:
    case kFreed:
    case kRetired:
      return true;
    case kSpare:
      return r != current || page < r->batch || page >= r->batch_end;
    default:
      return false;
    }
}

/* Unmaps every run of pages of R that holds nothing; the bytes given
   back. */
static std::size_t
punch (Region *r)
{
  std::size_t given = 0;
  for (std::size_t i = 0; i < r->pages;)
    {
      std::size_t j = i;
      while (j < r->pages && punchable (r, j) && access_at (r, j) == access_at (r, i))
        ++j;
      if (j == i)
        ++i;
      else if (set_access (r, i, j - i, access_at (r, i), kNotMapped))
        {
          set_roles (r, i, j - i, kUnmapped);
          given += (j - i) * kPage;
        }
      i = std::max (i, j);
    }
  if (r == current)
    current = nullptr;
  if (r->mapped == 0)
    drop_region (r);
  return given;
}

/* Gives back at least BYTES of freed address space, oldest first: the
   largest blocks' own mappings, then arenas; whether any was. */
static bool
reclaim (std::size_t bytes)
{
  give_back_recycled ();
  std::size_t given = 0;
  while (given < bytes && freed_own.oldest)
    {
      Region *r = freed_own.oldest;
      chain_remove (freed_own, r);
      given += r->pages * kPage;
      unmap_room (r->base, r->pages * kPage);
      mappings -= r->runs;
      drop_region (r);
    }
  for (Region *r = arenas.oldest; r && given < bytes;)
    {
      Region *next = r->newer;
      given += punch (r);
      r = next;
    }
  if (given > 0)
    compact_quarantine ();
  return given > 0;
}

/* Paged blocks, or slots once the mapping budget is spent. */
static char *
paged (std::size_t size)
{
  if (size >= kOwnMappingFrom)
    return own_block (size);
  bool refused = false;
  char *block = paged_block (size, &refused);
  if (block || !refused)
    return block;
  return class_for (size) < kClasses ? slab_block (size) : own_block (size);
}

static bool
free_any (char *block)
{
  Region *r = region_at (address_of (block));
  if (!r)
    return false;
  if (!r->page)
    return free_own (r, block);
  const std::size_t page = (address_of (block) - address_of (r->base)) / kPage;
  switch (role_at (r, page))
    {
    case kBlock:
      return free_paged (r, page, block);
    case kUnit:
      return free_slot (r->page[page].unit, block);
    default:
      return false;
    }
}

static bool
ready ()
{
  if (queued)
    return true;
  if (sysconf (_SC_PAGESIZE) != long (kPage))
    return false;
  constexpr std::size_t kQueued = kQuarantineEntries * sizeof (const char *);
  constexpr std::size_t kRecent = kRecentBlocks * sizeof (const char *);
  char *room = map_own (kQueued + kRecent + kQuarantineEntries);
  if (!room)
    return false;
  queued = reinterpret_cast<const char **> (room);
  recent = reinterpret_cast<const char **> (room + kQueued);
  queued_class = reinterpret_cast<std::uint8_t *> (room + kQueued + kRecent);
  return true;
}

/* What guarded_check looks at. */

static bool
unit_zones_whole (const Unit *u)
{
  if (is_slot (u))
    return true;
  const std::size_t slot = geometry (u).slot;
  for (std::size_t w = 0; w < kWords; ++w)
    for (std::uint64_t bits = u->live_bits[w]; bits; bits &= bits - 1)
      if (!red_zone_whole (u->base + (w * 64 + std::size_t (__builtin_ctzll (bits))) * slot, slot))
        return false;
  return true;
}

/* The red zones of every live small block. */
static bool
live_zones_whole ()
{
  for (const Region *r = arenas.oldest; r; r = r->newer)
    for (std::size_t page = 0; page < r->bump; ++page)
      {
        const Unit *u = r->page[page].unit;
        if (role_at (r, page) == kUnit && u->base == r->base + page * kPage
            && !unit_zones_whole (u))
          return false;
      }
  return true;
}

/* The red zones of the small blocks handed out since the last check and
   still live. */
static bool
recent_zones_whole ()
{
  for (std::size_t n = 0; n < recent_count; ++n)
    {
      const Unit *u = unit_at (recent[n]);
      if (!u)
        continue;
      const std::size_t slot = geometry (u).slot;
      const std::size_t i = std::size_t (recent[n] - u->base) / slot;
      if (bit (u->live_bits, i) && !red_zone_whole (recent[n], slot))
        return false;
    }
  return true;
}

/* The bytes of U that hold poison while freed: a guarded slot's block,
   or the whole unit. */
static void
poison_span (const Unit *u, const unsigned char **from, std::size_t *bytes)
{
  if (is_slot (u))
    {
      *from = slot_block_of (u);
      *bytes = u->size;
      return;
    }
  *from = reinterpret_cast<const unsigned char *> (u->base);
  *bytes = geometry (u).pages * kPage;
}

static bool
unit_freed_whole (const Unit *u)
{
  if (is_slot (u))
    return poisoned (slot_block_of (u), u->size);
  const std::size_t slot = geometry (u).slot;
  for (std::size_t w = 0; w < kWords; ++w)
    for (std::uint64_t bits = u->freed_bits[w]; bits; bits &= bits - 1)
      {
        const std::size_t i = w * 64 + std::size_t (__builtin_ctzll (bits));
        if (!poisoned (reinterpret_cast<unsigned char *> (u->base + i * slot), slot))
          return false;
      }
  return true;
}

/* Whether every freed slot still readable holds its poison. */
static bool
freed_slots_whole ()
{
  for (const Unit *u = poisoned_units.head; u; u = u->poisoned.next)
    {
      /* The next unit's slots, read while these are checked. */
      if (const Unit *next = u->poisoned.next)
        {
          const unsigned char *from = nullptr;
          std::size_t bytes = 0;
          poison_span (next, &from, &bytes);
          for (std::size_t line = 0; line < bytes; line += 64)
            __builtin_prefetch (from + line);
        }
      if (!unit_freed_whole (u))
        return false;
    }
  return true;
}

void *
guarded_alloc (std::size_t size)
{
  if (size == 0)
    return nullptr;
  char *block = nullptr;
  if (size <= kAddressBudget && ready ())
    block = size < kPagedFrom ? small_block (size) : paged (size);
  if (!block)
    {
      ran_out = true;
      return nullptr;
    }
  ++live;
  return block;
}

void
guarded_free (void *block)
{
  if (!block)
    return;
  if (free_any (static_cast<char *> (block)))
    {
      --live;
      return;
    }
  if (double_free_hook)
    double_free_hook ();
}

void
guarded_set_double_free_hook (void (*hook) ())
{
  double_free_hook = hook;
}

bool
guarded_ran_out ()
{
  return ran_out;
}

std::size_t
guarded_live_blocks ()
{
  return live;
}

GuardedFault
guarded_classify (const void *address)
{
  const std::uintptr_t a = address_of (address);
  const Region *r = region_at (a);
  if (!r)
    return GuardedFault::kNone;
  const std::size_t page = (a - address_of (r->base)) / kPage;
  if (!r->page)
    {
      if (!r->live)
        return GuardedFault::kFreedMemory;
      return page + 1 == r->pages ? GuardedFault::kGuardPage : GuardedFault::kNone;
    }
  switch (role_at (r, page))
    {
    case kFresh:
    case kGuard:
    case kMark:
      return GuardedFault::kGuardPage;
    case kFreed:
    case kRetired:
      return GuardedFault::kFreedMemory;
    default:
      return GuardedFault::kNone;
    }
}

GuardedFault
guarded_check ()
{
  if (found == GuardedFault::kNone
      && !(recent_overflow ? live_zones_whole () : recent_zones_whole ()))
    found = GuardedFault::kOverrun;
  recent_count = 0;
  recent_overflow = false;
  if (found == GuardedFault::kNone && !freed_slots_whole ())
    found = GuardedFault::kFreedMemory;
  return found;
}
