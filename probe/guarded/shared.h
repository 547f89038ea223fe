/* What the checking allocator's face (guarded.h) tells its callers and its
   floors name too: the faults it finds, and how many small blocks at once
   end against a guard page of their own.  It includes nothing of the
   allocator's, so that every floor may. */
#ifndef GUARDED_SHARED_H
#define GUARDED_SHARED_H

#include <cstddef>

/* Small blocks live at once that end against a guard page of their own;
   beyond these, small blocks live in slabs. */
constexpr std::size_t kGuardedSlots = 128;

enum class GuardedFault
{
  kNone,
  kGuardPage,   /* past the end of a block */
  kFreedMemory, /* inside a block given back */
  kOverrun,     /* the red zone after a small block was written */
};

#endif /* GUARDED_SHARED_H */
