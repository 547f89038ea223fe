/* The ledger of libmng's memory.  libmng 1.0.10 loses a row buffer when it
   abandons a JPEG image half decoded.  So that an owner of a library handle
   still gives back all the handle took, each block the library gets is
   charged to the owner on whose behalf the library asked for it, and what
   is still charged to it once the handle is released can be freed too. */
#ifndef LEDGER_H
#define LEDGER_H

#include <cstddef>

/* A zero-filled block from the toolkit allocator, charged to the owner of
   the calling thread's innermost live LedgerScope; null for 0 bytes or
   more than can be had.  Any thread may allocate and free. */
void *ledger_alloc (std::size_t size);
/* Gives back a block from ledger_alloc; null is ignored. */
void ledger_free (void *block);
/* Gives back every block still charged to OWNER. */
void ledger_release (const void *owner);
/* Runs CLEANUP (DATA), which releases what OWNER holds, charging what it
   allocates to OWNER and holding back every block it frees; then gives
   back every block charged to OWNER, each once.  A cleanup that frees a
   block twice, or reads one it has freed, touches only live memory. */
void ledger_release_after (const void *owner, void (*cleanup) (void *), void *data);

/* For its lifetime, charges what the library allocates on this thread to
   OWNER: the library's allocation callback has no other way to know on
   whose behalf it runs. */
class LedgerScope
{
public:
  explicit LedgerScope (const void *owner);
  ~LedgerScope ();
  LedgerScope (const LedgerScope &) = delete;
  LedgerScope &operator= (const LedgerScope &) = delete;

private:
  const void *previous_;
};

#endif /* LEDGER_H */
