/*
 * Makes the mmap, munmap, mprotect and madvise calls and keeps the counts of bytes and mappings in
 * guarded_state in step with them. A new mapping is tried within the budget, tried again while the
 * room hook gives something back, then cut to its alignment. Protecting, dropping and unmapping
 * record a refusal in a flag that nothing here clears, and the counts change only on success.
 */
#include "guarded/pages.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>

/* MADV_GUARD_INSTALL, from Linux 6.13: a fifth of the cost of a page made
   untouchable, and no mapping split. */
static constexpr int kMarkGuard = 102;

static GuardedPagesState &
pages ()
{
  return guarded_state.pages;
}

static bool
noted (bool done)
{
  if (!done)
    pages ().failed = true;
  return done;
}

static void
count_mappings (std::ptrdiff_t change)
{
  pages ().mappings = std::size_t (std::ptrdiff_t (pages ().mappings) + change);
}

/* A mapping of BYTES, or null where the kernel has no room. */
static char *
try_map (std::size_t bytes, bool readable)
{
  if (pages ().held + bytes > kGuardedBudget)
    return nullptr;
  void *p = mmap (nullptr, bytes, readable ? PROT_READ | PROT_WRITE : PROT_NONE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED)
    return nullptr;
  pages ().held += bytes;
  return static_cast<char *> (p);
}

/* The part of the mapping at P of BYTES + SLACK that starts at a multiple
   of ALIGN; the rest given back. */
static char *
trim (char *p, std::size_t bytes, std::size_t slack, std::size_t align)
{
  const std::uintptr_t at = guarded_address (p);
  // The outer remainder turns a whole ALIGN into 0 for an address already aligned. With ALIGN
  // 0x10000 and P ending in 0x3000, 0xd000 bytes go from the front.
  const std::size_t head = std::size_t ((align - at % align) % align);
  if (head > 0 && !noted (munmap (p, head) == 0))
    return p + head;
  if (slack - head > 0 && !noted (munmap (p + head + bytes, slack - head) == 0))
    return p + head;
  pages ().held -= slack;
  return p + head;
}

char *
guarded_pages_map (std::size_t bytes, bool readable, std::size_t align)
{
  const std::size_t slack = align > kGuardedPage ? align : 0;
  for (;;)
    {
      if (char *p = try_map (bytes + slack, readable))
        {
          count_mappings (1);
          return slack ? trim (p, bytes, slack, align) : p;
        }
      // A hook that gave something back earns another try; the loop ends once it reports nothing
      // given.
      if (!pages ().room || !pages ().room (bytes + slack))
        return nullptr;
    }
}

bool
guarded_pages_protect (void *at, std::size_t bytes, GuardedAccess to, std::ptrdiff_t mappings)
{
  const int prot = to == GuardedAccess::kReadWrite ? PROT_READ | PROT_WRITE : PROT_NONE;
  if (!noted (mprotect (at, bytes, prot) == 0))
    return false;
  count_mappings (mappings);
  return true;
}

bool
guarded_pages_drop (void *at, std::size_t bytes)
{
  return noted (madvise (at, bytes, MADV_DONTNEED) == 0);
}

bool
guarded_pages_unmap (void *at, std::size_t bytes, std::size_t mappings)
{
  if (!noted (munmap (at, bytes) == 0))
    return false;
  pages ().held -= bytes;
  count_mappings (-std::ptrdiff_t (mappings));
  return true;
}

bool
guarded_pages_mark (void *at)
{
  if (pages ().marks_refused)
    return false;
  if (madvise (at, kGuardedPage, kMarkGuard) == 0)
    return true;
  // EINVAL means the kernel does not know this advice, so later calls skip it; another error
  // refuses this page alone.
  if (errno == EINVAL)
    pages ().marks_refused = true;
  return false;
}

void
guarded_pages_advise_huge (void *at, std::size_t bytes)
{
  madvise (at, bytes, MADV_HUGEPAGE);
}

bool
guarded_pages_within (std::ptrdiff_t more)
{
  // A change that adds none passes even over the budget, and a negative MORE never reaches the
  // cast, where it would become huge.
  return more <= 0 || pages ().mappings + std::size_t (more) <= kGuardedMappingBudget;
}
