/*
 * Puts a hidden header in front of each block handed out and links it into one circular list
 * shared by the threads, tagged with the owner current on the allocating thread. A single free
 * unlinks its own block, while a release by owner sweeps the list for what is left. One lock
 * guards the links; the current owner and the holding flag are per thread and need none.
 */
#include "ledger.h"

#include <glib.h>
#include <pthread.h>

namespace {

struct Block
{
  Block *prev, *next;
  const void *owner;
  gsize unused; /* keeps the block after the header 16-byte aligned */
};

} // namespace

static_assert (sizeof (Block) % 16 == 0, "blocks stay aligned");

/* Every block, of every owner; each thread charges its own owner's. */
static Block blocks = { &blocks, &blocks, NULL, 0 };
/* POSIX's lock, which a data-race checker sees. */
static pthread_mutex_t blocks_lock = PTHREAD_MUTEX_INITIALIZER;
static thread_local const void *current_owner = NULL;
/* Within ledger_release_after: this thread's frees wait for the release. */
static thread_local bool holding = false;

LedgerScope::LedgerScope (const void *owner) : previous_ (current_owner) { current_owner = owner; }

LedgerScope::~LedgerScope () { current_owner = previous_; }

void *
ledger_alloc (std::size_t size)
{
  // The second test keeps the sum with the header from wrapping round to a small allocation.
  if (size == 0 || size > G_MAXSIZE - sizeof (Block))
    return NULL;
  Block *block = static_cast<Block *> (g_malloc0 (sizeof (Block) + size));
  block->owner = current_owner;
  pthread_mutex_lock (&blocks_lock);
  block->prev = &blocks;
  block->next = blocks.next;
  blocks.next->prev = block;
  blocks.next = block;
  pthread_mutex_unlock (&blocks_lock);
  return block + 1;
}

void
ledger_free (void *pointer)
{
  if (!pointer || holding)
    return;
  Block *block = static_cast<Block *> (pointer) - 1;
  pthread_mutex_lock (&blocks_lock);
  block->prev->next = block->next;
  block->next->prev = block->prev;
  pthread_mutex_unlock (&blocks_lock);
  g_free (block);
}

void
ledger_release (const void *owner)
{
  // Matches move to a private list headed on the stack, so the lock is not held while they are
  // freed.
  Block mine = { &mine, &mine, NULL, 0 };
  pthread_mutex_lock (&blocks_lock);
  for (Block *block = blocks.next; block != &blocks;)
    {
      Block *next = block->next;
      if (block->owner == owner)
        {
          block->prev->next = block->next;
          block->next->prev = block->prev;
          block->next = mine.next;
          mine.next = block;
        }
      block = next;
    }
  pthread_mutex_unlock (&blocks_lock);
  for (Block *block = mine.next; block != &mine;)
    {
      Block *next = block->next;
      // Not ledger_free, which would unlink the block a second time, and do nothing while an outer
      // ledger_release_after is holding.
      g_free (block);
      block = next;
    }
}

void
ledger_release_after (const void *owner, void (*cleanup) (void *), void *data)
{
  LedgerScope scope (owner);
  // Saved and restored, so that a nested call does not end the outer one's holding.
  const bool was_holding = holding;
  holding = true;
  cleanup (data);
  holding = was_holding;
  ledger_release (owner);
}
