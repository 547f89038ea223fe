#include "guarded.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

/* Each block lies in pages of its own, followed by a guard page that may
   not be touched.  The block ends where the guard begins, aligned as far as
   its size allows (up to a page), which is as far as anything of that size
   needs.

   System calls are what guarding costs, so the pages are kept for reuse.
   Blocks of up to kPooledPages pages come from slabs whose guard pages are
   set once, and go back to a free list of their page count.  Larger blocks
   have a mapping each, made untouchable when they are freed, their pages
   handed back to the system, and kept for reuse of the same size.  Either
   way a freed block waits in a quarantine first, so that freeing it again
   is noticed; only the small ones keep memory there. */
struct Entry
{
  char *block;       /* null: an empty slot */
  char *base;        /* of its pages */
  std::size_t pages; /* before the guard */
  std::size_t size;
  bool freed;
  bool resident; /* freed and large: its pages still hold memory */
};

constexpr std::size_t kPooledPages = 16;
constexpr std::size_t kSlabBlocks = 32;
/* Open addressing by block address; the kernel lets a process have about
   65000 mappings, two a block. */
constexpr std::size_t kSlotBits = 17;
constexpr std::size_t kSlots = std::size_t (1) << kSlotBits;
constexpr std::size_t kQuarantineBlocks = 1024;
constexpr std::size_t kQuarantineBytes = std::size_t (8) << 20;
/* Large blocks kept for reuse hold no memory beyond this much: a block
   freed and made again at once is zeroed here, not faulted in page by page
   by the system each time. */
constexpr std::size_t kResidentBytes = std::size_t (16) << 20;
constexpr std::size_t kQuarantineAddressSpace = std::size_t (16) << 20;
/* Large mappings kept for reuse, and how much of them. */
constexpr std::size_t kSpareMappings = 64;
constexpr std::size_t kSpareBytes = std::size_t (512) << 20;

struct Spare
{
  char *base;
  std::size_t pages;
  bool resident;
};

Entry *table;
char *quarantine[kQuarantineBlocks];
std::size_t quarantine_head, quarantine_count, quarantine_bytes, quarantine_space;
/* Free pooled blocks by page count, as the base of their pages, chained
   through their first word. */
char *free_lists[kPooledPages + 1];
Spare spares[kSpareMappings];
std::size_t spare_count, spare_bytes, resident_bytes;
std::size_t live;
bool ran_out;
void (*double_free_hook) ();

std::size_t
page_size ()
{
  static const std::size_t size = std::size_t (sysconf (_SC_PAGESIZE));
  return size;
}

std::size_t
slot_of (const char *block)
{
  const std::uint64_t address = reinterpret_cast<std::uintptr_t> (block);
  return std::size_t (((address >> 3) * 0x9E3779B97F4A7C15u) >> (64 - kSlotBits));
}

Entry *
find (const char *block)
{
  if (!table)
    return nullptr;
  for (std::size_t i = slot_of (block);; i = (i + 1) % kSlots)
    {
      if (table[i].block == block)
        return &table[i];
      if (!table[i].block)
        return nullptr;
    }
}

bool
insert (const Entry &entry)
{
  if (!table)
    {
      void *t = mmap (nullptr, kSlots * sizeof (Entry), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (t == MAP_FAILED)
        return false;
      table = static_cast<Entry *> (t);
    }
  if (live + quarantine_count >= kSlots / 2)
    return false;
  std::size_t i = slot_of (entry.block);
  while (table[i].block)
    i = (i + 1) % kSlots;
  table[i] = entry;
  return true;
}

/* Removes an entry, moving back the ones after it that belong before the
   hole, so that no search stops short. */
void
erase (Entry *entry)
{
  std::size_t hole = std::size_t (entry - table);
  table[hole] = {};
  for (std::size_t i = (hole + 1) % kSlots; table[i].block; i = (i + 1) % kSlots)
    {
      const std::size_t home = slot_of (table[i].block);
      const bool stays = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
      if (stays)
        continue;
      table[hole] = table[i];
      table[i] = {};
      hole = i;
    }
}

void *
map (std::size_t bytes, int protection)
{
  void *p = mmap (nullptr, bytes, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

/* The free list of PAGES pages goes through the first word of each. */
void
push_free (std::size_t pages, char *base)
{
  *reinterpret_cast<char **> (base) = free_lists[pages];
  free_lists[pages] = base;
}

char *
pop_free (std::size_t pages)
{
  char *base = free_lists[pages];
  free_lists[pages] = *reinterpret_cast<char **> (base);
  *reinterpret_cast<char **> (base) = nullptr;
  return base;
}

/* A slab of blocks of PAGES pages, onto their free list. */
bool
grow_pool (std::size_t pages)
{
  const std::size_t page = page_size (), stride = (pages + 1) * page;
  char *slab = static_cast<char *> (map (stride * kSlabBlocks, PROT_READ | PROT_WRITE));
  if (!slab)
    return false;
  for (std::size_t i = 0; i < kSlabBlocks; ++i)
    if (mprotect (slab + i * stride + pages * page, page, PROT_NONE) != 0)
      return false;
  for (std::size_t i = kSlabBlocks; i-- > 0;)
    {
      char *base = slab + i * stride;
      push_free (pages, base);
    }
  return true;
}

/* The pages for a block of PAGES pages, zero-filled up to the guard from
   FILL_FROM bytes before it. */
char *
take_pages (std::size_t pages, std::size_t fill_from)
{
  const std::size_t page = page_size ();
  if (pages <= kPooledPages)
    {
      if (!free_lists[pages] && !grow_pool (pages))
        return nullptr;
      char *base = pop_free (pages);
      std::memset (base + pages * page - fill_from, 0, fill_from);
      return base;
    }
  for (std::size_t i = 0; i < spare_count; ++i)
    if (spares[i].pages == pages)
      {
        char *base = spares[i].base;
        const bool resident = spares[i].resident;
        spares[i] = spares[--spare_count];
        spare_bytes -= pages * page;
        if (mprotect (base, pages * page, PROT_READ | PROT_WRITE) != 0)
          return nullptr;
        /* pages handed back to the system come back zero-filled */
        if (resident)
          {
            resident_bytes -= pages * page;
            std::memset (base + pages * page - fill_from, 0, fill_from);
          }
        return base;
      }
  char *mapping = static_cast<char *> (map ((pages + 1) * page, PROT_READ | PROT_WRITE));
  if (!mapping)
    return nullptr;
  if (mprotect (mapping + pages * page, page, PROT_NONE) != 0)
    {
      munmap (mapping, (pages + 1) * page);
      return nullptr;
    }
  return mapping;
}

/* A block out of quarantine: its pages can be had again. */
void
give_back (const Entry &e)
{
  const std::size_t page = page_size ();
  if (e.pages <= kPooledPages)
    {
      push_free (e.pages, e.base);
      return;
    }
  const std::size_t bytes = e.pages * page;
  while (spare_count > 0 && (spare_count == kSpareMappings || spare_bytes + bytes > kSpareBytes))
    {
      const Spare &oldest = spares[0];
      munmap (oldest.base, (oldest.pages + 1) * page);
      spare_bytes -= oldest.pages * page;
      if (oldest.resident)
        resident_bytes -= oldest.pages * page;
      spares[0] = spares[--spare_count];
    }
  if (bytes > kSpareBytes)
    {
      munmap (e.base, bytes + page);
      return;
    }
  bool resident = e.resident;
  if (resident && resident_bytes + bytes > kResidentBytes)
    {
      madvise (e.base, bytes, MADV_DONTNEED);
      resident = false;
    }
  if (resident)
    resident_bytes += bytes;
  spares[spare_count++] = { e.base, e.pages, resident };
  spare_bytes += bytes;
}

void
release_oldest ()
{
  Entry *oldest = find (quarantine[quarantine_head]);
  quarantine_head = (quarantine_head + 1) % kQuarantineBlocks;
  --quarantine_count;
  if (!oldest)
    return;
  const Entry e = *oldest;
  if (e.pages <= kPooledPages)
    quarantine_bytes -= e.pages * page_size ();
  else
    quarantine_space -= e.pages * page_size ();
  erase (oldest);
  give_back (e);
}

/* Address space runs out before memory does: what is kept for reuse, and
   what waits in quarantine, goes first. */
void
reclaim ()
{
  while (quarantine_count > 0)
    release_oldest ();
  const std::size_t page = page_size ();
  for (std::size_t i = 0; i < spare_count; ++i)
    munmap (spares[i].base, (spares[i].pages + 1) * page);
  spare_count = 0;
  spare_bytes = 0;
  resident_bytes = 0;
}

} // namespace

void *
guarded_alloc (std::size_t size)
{
  if (size == 0)
    return nullptr;
  const std::size_t page = page_size ();
  if (size > SIZE_MAX / 4)
    {
      ran_out = true;
      return nullptr;
    }
  const std::size_t pages = (size + page - 1) / page;
  char *base = take_pages (pages, size);
  if (!base)
    {
      reclaim ();
      base = take_pages (pages, size);
    }
  if (!base)
    {
      ran_out = true;
      return nullptr;
    }
  const Entry entry = { base + pages * page - size, base, pages, size, false, false };
  if (!insert (entry))
    {
      give_back (entry);
      ran_out = true;
      return nullptr;
    }
  ++live;
  return entry.block;
}

void
guarded_free (void *pointer)
{
  if (!pointer)
    return;
  Entry *entry = find (static_cast<char *> (pointer));
  if (!entry || entry->freed)
    {
      if (double_free_hook)
        double_free_hook ();
      return;
    }
  --live;
  entry->freed = true;
  /* Large blocks cannot be read or written once freed. */
  const bool pooled = entry->pages <= kPooledPages;
  if (!pooled)
    {
      const std::size_t bytes = entry->pages * page_size ();
      mprotect (entry->base, bytes, PROT_NONE);
      entry->resident = bytes <= kQuarantineAddressSpace;
      if (!entry->resident)
        madvise (entry->base, bytes, MADV_DONTNEED);
    }
  char *const block = entry->block;
  const std::size_t bytes = entry->pages * page_size ();
  if (quarantine_count == kQuarantineBlocks)
    release_oldest ();
  quarantine[(quarantine_head + quarantine_count) % kQuarantineBlocks] = block;
  ++quarantine_count;
  (pooled ? quarantine_bytes : quarantine_space) += bytes;
  while ((quarantine_bytes > kQuarantineBytes || quarantine_space > kQuarantineAddressSpace)
         && quarantine_count > 1)
    release_oldest ();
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
  auto at = [] (const void *p) { return reinterpret_cast<std::uintptr_t> (p); };
  const std::uintptr_t a = at (address);
  const std::size_t page = page_size ();
  for (std::size_t i = 0; table && i < kSlots; ++i)
    {
      const Entry &e = table[i];
      const std::uintptr_t base = at (e.base), guard = base + e.pages * page;
      if (!e.block || a < base || a >= guard + page)
        continue;
      if (a >= guard)
        return GuardedFault::kGuardPage;
      return e.freed ? GuardedFault::kFreedMemory : GuardedFault::kNone;
    }
  /* Inside a large block given back and kept for reuse. */
  for (std::size_t i = 0; i < spare_count; ++i)
    if (a >= at (spares[i].base) && a < at (spares[i].base) + (spares[i].pages + 1) * page)
      return GuardedFault::kFreedMemory;
  return GuardedFault::kNone;
}
