#include "guarded/blocks.h"

#include <cstring>

#include "guarded/pages.h"
#include "guarded/regions.h"

static constexpr std::size_t kHugeBytes = kGuardedHugePages * kGuardedPage;

/* The pages before the guard for a block of PAGES pages: whole huge pages
   where that wastes an eighth of the block or less; the rest in memory
   would cost more than the kernel's slower protection of 4 KiB pages. */
static std::size_t
span_for (std::size_t pages)
{
  if (pages < kGuardedHugePages)
    return pages;
  const std::size_t whole = (pages + kGuardedHugePages - 1) / kGuardedHugePages * kGuardedHugePages;
  return (whole - pages) * 8 <= pages ? whole : pages;
}

static char *
block_in (const GuardedRegion *r, std::size_t size)
{
  return r->base + (r->pages - 1) * kGuardedPage - size;
}

/* The pages whose access changes as the block is freed and handed out:
   with a marked guard the whole mapping, which stays one; else those
   before the guard. */
static std::size_t
changing (const GuardedRegion *r)
{
  return (r->marked ? r->pages : r->pages - 1) * kGuardedPage;
}

void
guarded_block_unmap (GuardedRegion *r)
{
  guarded_index_remove (r);
  guarded_pages_unmap (r->base, r->pages * kGuardedPage, r->runs);
  guarded_pool_give (&guarded_state.regions.regions, r);
}

/* A fresh mapping of SPAN pages and a guard. */
static GuardedRegion *
new_region (std::size_t span)
{
  auto *r = static_cast<GuardedRegion *> (
      guarded_pool_take (&guarded_state.regions.regions, sizeof (GuardedRegion)));
  if (!r)
    return nullptr;
  const bool huge = span >= kGuardedHugePages;
  r->pages = span + 1;
  r->base = guarded_pages_map (r->pages * kGuardedPage, true, huge ? kHugeBytes : kGuardedPage);
  if (!r->base)
    {
      guarded_pool_give (&guarded_state.regions.regions, r);
      return nullptr;
    }
  char *guard = r->base + span * kGuardedPage;
  r->runs = 1;
  r->marked = guarded_pages_mark (guard);
  const bool guarded
      = r->marked || guarded_pages_protect (guard, kGuardedPage, GuardedAccess::kNone, 1);
  if (!r->marked)
    r->runs = 2;
  if (huge)
    guarded_pages_advise_huge (r->base, span * kGuardedPage);
  if (guarded && guarded_index_insert (r))
    return r;
  guarded_pages_unmap (r->base, r->pages * kGuardedPage, r->runs);
  guarded_pool_give (&guarded_state.regions.regions, r);
  return nullptr;
}

/* The free mapping R, readable again. */
static GuardedRegion *
reused_region (GuardedRegion *r)
{
  if (!r)
    return nullptr;
  if (guarded_pages_protect (r->base, changing (r), GuardedAccess::kReadWrite, r->marked ? 0 : 1))
    {
      r->runs = r->marked ? 1 : 2;
      return r;
    }
  guarded_block_unmap (r);
  return nullptr;
}

std::size_t
guarded_paged_pages (std::size_t size)
{
  return span_for (guarded_pages_for (size)) + 1;
}

char *
guarded_paged_block (std::size_t size, GuardedRegion *kept)
{
  const std::size_t span = span_for (guarded_pages_for (size));
  GuardedRegion *r = reused_region (kept);
  const bool resident = r && r->resident;
  if (!r)
    r = new_region (span);
  if (!r)
    return nullptr;
  r->state = GuardedBlockState::kLive;
  r->size = size;
  r->resident = true;
  char *block = block_in (r, size);
  if (resident)
    std::memset (block, 0, size);
  return block;
}

GuardedFreed
guarded_paged_free (GuardedRegion *r, char *block)
{
  if (block != block_in (r, r->size))
    return GuardedFreed::kInvalid;
  if (r->state != GuardedBlockState::kLive)
    return GuardedFreed::kTwice;
  if (guarded_pages_protect (r->base, changing (r), GuardedAccess::kNone, r->marked ? 0 : -1))
    r->runs = 1;
  const std::size_t span = (r->pages - 1) * kGuardedPage;
  if (span > kGuardedBlockQuarantineBytes && guarded_pages_drop (r->base, span))
    r->resident = false;
  return GuardedFreed::kFreed;
}

GuardedFault
guarded_paged_classify (const GuardedRegion *r, std::uintptr_t address)
{
  if (r->state != GuardedBlockState::kLive)
    return GuardedFault::kFreedMemory;
  return guarded_page_of (r, address) + 1 == r->pages ? GuardedFault::kGuardPage
                                                      : GuardedFault::kNone;
}
