/*
 * Holds freed memory in two rings and two linked lists: slab slots, guarded slots, untouchable
 * paged blocks, and free blocks ready for reuse. Entries join at the newest end, and bounds are
 * restored by letting the oldest go, to the slabs, to the free list or to the kernel. The counts
 * of slots queued and dequeued serve as tickets that tell when the pages of a retired unit may be
 * used again.
 */
#include "guarded/quarantine.h"

#include "guarded/blocks.h"
#include "guarded/regions.h"
#include "guarded/slabs.h"

static GuardedQuarantineState &
quarantine ()
{
  return guarded_state.quarantine;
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
  // The address may now belong to another unit; one of a different class is not the one queued.
  if (!u || u->klass != q.queued_class[at])
    return nullptr;
  const std::size_t i = std::size_t (block - u->base) / guarded_geometry (u).slot;
  *slot_index = i;
  // Slot 70 has its bit in word 1 at place 6. It still waits only if freed and not yet released.
  const std::uint64_t word = i / 64, mask = std::uint64_t (1) << (i % 64);
  const bool waiting = (u->freed_bits[word] & mask) && !(u->released_bits[word] & mask);
  return waiting ? u : nullptr;
}

static void
release_oldest ()
{
  GuardedQuarantineState &q = quarantine ();
  std::size_t i = 0;
  // The entry is looked up before the head moves. Its size is taken from the queued class, because
  // the unit may be gone, and it counts as dequeued even then, since retired units wait on that
  // count.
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
  // Giving dead units back comes first, as it cuts the readable bytes without taking a slot out of
  // the queue; the loop below then releases only for what is still too much.
  guarded_slabs_give_back_dead (q.enqueued);
  while (guarded_state.slabs.readable_quarantined > kGuardedQuarantineReadable && q.count > 0)
    release_oldest ();
  while (guarded_slabs_retired_waiting (q.dequeued) && q.count > 0)
    release_oldest ();
  guarded_slabs_retired_ready (q.dequeued);
}

/* A slot of class KLASS, at BLOCK, freed and poisoned. */
static void
queue_slab (const char *block, std::size_t klass)
{
  GuardedQuarantineState &q = quarantine ();
  // A full ring has to lose its oldest first: the place computed next would otherwise be the head
  // itself.
  if (q.count == kGuardedQuarantineEntries)
    release_oldest ();
  const std::size_t at = (q.head + q.count) % kGuardedQuarantineEntries;
  q.queued[at] = block;
  q.queued_class[at] = std::uint8_t (klass);
  ++q.count;
  // Counted before keep_bounds, so that a unit retired there waits for this slot too.
  ++q.enqueued;
  q.bytes += kGuardedClassTable.of[klass].slot;
  keep_bounds ();
}

/* The guarded slot U, freed and poisoned. */
static void
queue_slot (GuardedUnit *u)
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

void
guarded_quarantine_small (GuardedUnit *u, const char *block)
{
  if (guarded_is_slot (u))
    queue_slot (u);
  else
    queue_slab (block, u->klass);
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
  // A block larger than the whole bound would push out every other free block and then itself.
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
  // Mirrors the sum made when it was queued, so RESIDENT must not change while the block waits.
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
  // The last block stays whatever its size, so one over the bounds still waits until another is
  // freed or room is needed.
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
  // The mapping is reused whole, so only an exact page count matches.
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
  // Free blocks go first, having served their wait. Blocks are given whole, so the total may pass
  // BYTES, or fall short when both lists run empty; the result is true if even one went.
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
