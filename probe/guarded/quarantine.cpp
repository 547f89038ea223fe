#include "guarded/quarantine.h"

#include "guarded/blocks.h"
#include "guarded/regions.h"
#include "guarded/slabs.h"

static GuardedQuarantineState &
quarantine ()
{
  return guarded_state.quarantine;
}

/* Units given back. */

static void
ready_run (GuardedRun *run)
{
  run->next = quarantine ().ready[run->pages];
  quarantine ().ready[run->pages] = run;
}

/* Units given back whose slots have all left the queue are ready. */
static void
promote_retired ()
{
  GuardedQuarantineState &q = quarantine ();
  while (q.retired && q.retired->ticket <= q.dequeued)
    {
      GuardedRun *run = q.retired;
      q.retired = run->next;
      if (!q.retired)
        q.retired_newest = nullptr;
      q.retired_bytes -= run->pages * kGuardedPage;
      ready_run (run);
    }
}

void
guarded_quarantine_retire (GuardedRegion *r, std::size_t first, std::size_t pages)
{
  GuardedQuarantineState &q = quarantine ();
  auto *run = static_cast<GuardedRun *> (
      guarded_pool_take (&guarded_state.regions.runs, sizeof (GuardedRun)));
  if (!run)
    return; /* its pages stay untouchable, never used again */
  *run = { r, first, pages, q.enqueued, nullptr };
  (q.retired_newest ? q.retired_newest->next : q.retired) = run;
  q.retired_newest = run;
  q.retired_bytes += pages * kGuardedPage;
}

void
guarded_quarantine_put_run (GuardedRegion *r, std::size_t first, std::size_t pages)
{
  auto *run = static_cast<GuardedRun *> (
      guarded_pool_take (&guarded_state.regions.runs, sizeof (GuardedRun)));
  if (!run)
    return;
  *run = { r, first, pages, 0, nullptr };
  ready_run (run);
}

bool
guarded_quarantine_take_run (std::size_t pages, GuardedRun *out)
{
  GuardedQuarantineState &q = quarantine ();
  std::size_t have = pages;
  while (have <= kGuardedClassTable.most_pages && !q.ready[have])
    ++have;
  if (have > kGuardedClassTable.most_pages)
    return false;
  GuardedRun *run = q.ready[have];
  q.ready[have] = run->next;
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

/* Freed slots. */

/* The unit and slot of the Nth entry from the oldest, or null: its unit
   may have been given back since. */
static GuardedUnit *
queued_unit (std::size_t n, std::size_t *slot_index)
{
  const GuardedQuarantineState &q = quarantine ();
  const std::size_t at = (q.head + n) % kGuardedQuarantineEntries;
  const char *block = q.queued[at];
  GuardedUnit *u = guarded_unit_at (block);
  if (!u || u->klass != q.queued_class[at])
    return nullptr;
  const std::size_t i = std::size_t (block - u->base) / guarded_geometry (u).slot;
  *slot_index = i;
  const std::uint64_t word = i / 64, mask = std::uint64_t (1) << (i % 64);
  const bool waiting = (u->freed_bits[word] & mask) && !(u->released_bits[word] & mask);
  return waiting ? u : nullptr;
}

static void
release_oldest ()
{
  GuardedQuarantineState &q = quarantine ();
  std::size_t i = 0;
  GuardedUnit *u = queued_unit (0, &i);
  q.bytes -= kGuardedClassTable.of[q.queued_class[q.head]].slot;
  q.head = (q.head + 1) % kGuardedQuarantineEntries;
  --q.count;
  ++q.dequeued;
  if (u)
    guarded_slab_release (u, i);
}

static void
keep_bounds ()
{
  GuardedQuarantineState &q = quarantine ();
  while (q.bytes > kGuardedQuarantineBytes)
    release_oldest ();
  guarded_slabs_give_back_dead ();
  while (guarded_state.slabs.readable_quarantined > kGuardedQuarantineReadable && q.count > 0)
    release_oldest ();
  while (q.retired_bytes > kGuardedRetiredBytes && q.retired->ticket > q.dequeued && q.count > 0)
    release_oldest ();
  promote_retired ();
}

void
guarded_quarantine_slab (const char *block, std::size_t klass)
{
  GuardedQuarantineState &q = quarantine ();
  if (q.count == kGuardedQuarantineEntries)
    release_oldest ();
  const std::size_t at = (q.head + q.count) % kGuardedQuarantineEntries;
  q.queued[at] = block;
  q.queued_class[at] = std::uint8_t (klass);
  ++q.count;
  ++q.enqueued;
  q.bytes += kGuardedClassTable.of[klass].slot;
  keep_bounds ();
}

void
guarded_quarantine_slot (GuardedUnit *u)
{
  GuardedQuarantineState &q = quarantine ();
  if (q.slot_count == kGuardedSlotQuarantine)
    {
      guarded_slot_release (q.slot[q.slot_head]);
      q.slot_head = (q.slot_head + 1) % kGuardedSlotQuarantine;
      --q.slot_count;
    }
  q.slot[(q.slot_head + q.slot_count++) % kGuardedSlotQuarantine] = u;
}

/* Paged blocks. */

/* The bytes of a block's pages, without its guard. */
static std::size_t
span_of (const GuardedRegion *r)
{
  return (r->pages - 1) * kGuardedPage;
}

static void
unlink (GuardedRegion *r, GuardedRegion **oldest, GuardedRegion **newest)
{
  (r->older ? r->older->newer : *oldest) = r->newer;
  (r->newer ? r->newer->older : *newest) = r->older;
  r->older = r->newer = nullptr;
}

static void
append (GuardedRegion *r, GuardedRegion **oldest, GuardedRegion **newest)
{
  r->older = *newest;
  r->newer = nullptr;
  (*newest ? (*newest)->newer : *oldest) = r;
  *newest = r;
}

static std::size_t
unmap_oldest_free ()
{
  GuardedQuarantineState &q = quarantine ();
  GuardedRegion *r = q.free;
  const std::size_t span = span_of (r);
  unlink (r, &q.free, &q.free_newest);
  --q.free_count;
  q.free_bytes -= span;
  guarded_block_unmap (r);
  return span;
}

/* A block out of the quarantine: kept while its pages are in memory and
   the free ones fit, else given back. */
static void
set_free (GuardedRegion *r)
{
  GuardedQuarantineState &q = quarantine ();
  const std::size_t span = span_of (r);
  if (!r->resident || span > kGuardedFreeBytes)
    {
      guarded_block_unmap (r);
      return;
    }
  r->state = GuardedBlockState::kFree;
  append (r, &q.free, &q.free_newest);
  ++q.free_count;
  q.free_bytes += span;
  while (q.free_count > kGuardedFreeBlocks || q.free_bytes > kGuardedFreeBytes)
    unmap_oldest_free ();
}

static GuardedRegion *
leave_oldest_block ()
{
  GuardedQuarantineState &q = quarantine ();
  GuardedRegion *r = q.blocks;
  unlink (r, &q.blocks, &q.blocks_newest);
  --q.block_count;
  q.block_space -= span_of (r);
  if (r->resident)
    q.block_bytes -= span_of (r);
  return r;
}

void
guarded_quarantine_block (GuardedRegion *r)
{
  GuardedQuarantineState &q = quarantine ();
  r->state = GuardedBlockState::kQuarantined;
  append (r, &q.blocks, &q.blocks_newest);
  ++q.block_count;
  q.block_space += span_of (r);
  if (r->resident)
    q.block_bytes += span_of (r);
  while (q.block_count > 1
         && (q.block_count > kGuardedBlockQuarantineBlocks
             || q.block_bytes > kGuardedBlockQuarantineBytes
             || q.block_space > kGuardedBlockQuarantineSpace))
    set_free (leave_oldest_block ());
}

GuardedRegion *
guarded_quarantine_take_block (std::size_t pages)
{
  GuardedQuarantineState &q = quarantine ();
  for (GuardedRegion *r = q.free_newest; r; r = r->older)
    if (r->pages == pages)
      {
        unlink (r, &q.free, &q.free_newest);
        --q.free_count;
        q.free_bytes -= span_of (r);
        return r;
      }
  return nullptr;
}

bool
guarded_quarantine_give_back (std::size_t bytes)
{
  GuardedQuarantineState &q = quarantine ();
  std::size_t given = 0;
  while (given < bytes && q.free)
    given += unmap_oldest_free ();
  while (given < bytes && q.blocks)
    {
      GuardedRegion *r = leave_oldest_block ();
      given += span_of (r);
      guarded_block_unmap (r);
    }
  return given > 0;
}
