/* The size classes of the slabs: the slot of each class, and the pages a
   unit of it takes, worked out as the program is compiled. */
#ifndef GUARDED_CLASSES_H
#define GUARDED_CLASSES_H

#include <algorithm>
#include <cstddef>

#include "guarded/tunables.h"

struct GuardedGeometry
{
  std::size_t slot, pages, slots;
};

/* Guarded slots are units of their own class: one slot, a page long. */
constexpr std::size_t kGuardedSlotClass = kGuardedClasses;

/* The fewest pages from which slots of SLOT bytes waste a sixteenth or
   less, or else the least waste. */
constexpr GuardedGeometry
guarded_geometry_of (std::size_t slot)
{
  const std::size_t least = (slot + kGuardedPage - 1) / kGuardedPage;
  GuardedGeometry best = { slot, least, 1 };
  std::size_t best_waste = least * kGuardedPage - slot;
  for (std::size_t pages = least; pages < least + 16; ++pages)
    {
      const std::size_t bytes = pages * kGuardedPage;
      const std::size_t slots = std::min (kGuardedMaxSlots, bytes / slot);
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
constexpr std::size_t
guarded_slot_of_class (std::size_t c)
{
  if (c < 8)
    return 16 * (c + 1);
  const std::size_t base = std::size_t (128) << ((c - 8) / 4);
  return base + ((c - 8) % 4 + 1) * (base / 4);
}

struct GuardedClassTable
{
  GuardedGeometry of[kGuardedClasses + 1];
  std::size_t most_pages;
};

constexpr GuardedClassTable
guarded_make_classes ()
{
  GuardedClassTable table = {};
  for (std::size_t c = 0; c < kGuardedClasses; ++c)
    {
      table.of[c] = guarded_geometry_of (guarded_slot_of_class (c));
      table.most_pages = std::max (table.most_pages, table.of[c].pages);
    }
  table.of[kGuardedSlotClass] = { kGuardedPage, 1, 1 };
  return table;
}

constexpr GuardedClassTable kGuardedClassTable = guarded_make_classes ();
static_assert (kGuardedClassTable.of[kGuardedClasses - 1].slot == std::size_t (1) << 20,
               "classes to 1 MiB");

#endif /* GUARDED_CLASSES_H */
