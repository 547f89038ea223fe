/* The checking allocator's tunables, each with the reason for its value.
   Sizes are in bytes unless they say pages. */
#ifndef GUARDED_TUNABLES_H
#define GUARDED_TUNABLES_H

#include <cstddef>
#include <cstdint>

#include "contract.h"

/* The page the kernel protects; any other size and the allocator hands
   out nothing. */
constexpr std::size_t kGuardedPage = 4096;

/* What the allocator may hold in all, live blocks and what it keeps aside:
   the probe's own address space. */
constexpr std::size_t kGuardedBudget = kProbeAddressSpace;

/* Kernel mappings the allocator may make: the kernel allows 65530 to a
   process, and the C library and libmng need some of their own. */
constexpr std::size_t kGuardedMappingBudget = 16384;

/* Blocks from this size have pages of their own: each costs a system call
   or two when it is handed out or freed, some microseconds, against a
   fraction of one for a slot, so that libmng's zlib state (7 KB) and window
   (32 KB), made for every image, stay in slabs. */
constexpr std::size_t kGuardedPagedFrom = std::size_t (64) << 10;

/* Arenas, the mappings slabs are cut from: few mappings for many units. */
constexpr std::size_t kGuardedArenaPages = 16384;
/* Pages made readable at once for units: one system call for many. */
constexpr std::size_t kGuardedBatchPages = 32;

/* Slots of 16 bytes up to 1 MiB: small blocks, and paged ones once the
   mapping budget is spent. */
constexpr std::size_t kGuardedClasses = 60;
/* Slots a unit holds at most: four words of bits each for its states. */
constexpr std::size_t kGuardedMaxSlots = 256;
/* Each slot ends with its block's size, after a red zone of a byte or
   more. */
constexpr std::size_t kGuardedSizeField = 4;
/* As an address, 0xA5 in every byte is non-canonical on x86-64: a pointer
   read out of a freed slot faults when followed. */
constexpr unsigned char kGuardedPoisonByte = 0xA5;
constexpr std::uint64_t kGuardedPoisonWord = 0xA5A5A5A5A5A5A5A5u;

/* Guarded slots made at once, and the freed ones that wait before they are
   handed out again: at most kGuardedSlots and these are ever made, so that
   their pages, system calls and first faults stay bounded. */
constexpr std::size_t kGuardedSlotBatch = 32;
constexpr std::size_t kGuardedSlotQuarantine = 64;

/* Freed slots wait for this many later frees, or this many bytes of them,
   and for the quarantined ones still readable to pass a cap: long enough
   for a stale pointer to be used, short enough that the memory they hold
   stays small. */
constexpr std::size_t kGuardedQuarantineEntries = std::size_t (1) << 16;
constexpr std::size_t kGuardedQuarantineBytes = std::size_t (8) << 20;
constexpr std::size_t kGuardedQuarantineReadable = std::size_t (1) << 20;
/* Freed slots kept readable, quarantined or free, before units holding no
   live block are given back: what guarded_check reads each time. */
constexpr std::size_t kGuardedReadableCap = std::size_t (3) << 19;
/* Units given back wait, untouchable, until every slot freed before them
   has left the quarantine; past this many bytes of them the quarantine
   lets its oldest slots go sooner, so that their pages come back to be
   used again. */
constexpr std::size_t kGuardedRetiredBytes = std::size_t (16) << 20;

/* Freed paged blocks wait, untouchable and in memory, behind this many
   blocks or this many bytes freed after them (and, pages given back, this
   much address space): a block of a size freed again and again then finds
   the pages of one of its own size resident, as the C heap would, without
   holding much memory aside: 4 MB holds a 1000 x 1000 RGBA image, what a
   LOOP around one frees each pass, and what is held counts in the probe's
   memory beside the view's.  A block larger than the bytes drops its
   pages as it is freed. */
constexpr std::size_t kGuardedBlockQuarantineBlocks = 32;
constexpr std::size_t kGuardedBlockQuarantineBytes = std::size_t (4) << 20;
constexpr std::size_t kGuardedBlockQuarantineSpace = std::size_t (512) << 20;
/* Blocks out of the quarantine, untouchable still, kept in memory for the
   next block of their size; beyond these their mappings are given back. */
constexpr std::size_t kGuardedFreeBlocks = 8;
constexpr std::size_t kGuardedFreeBytes = std::size_t (4) << 20;

/* Paged blocks of at least this many pages are laid over whole huge pages
   where that wastes an eighth of the block or less: the kernel then
   protects 2 MiB a page table entry, some fifty times faster than 4 KiB
   pages, which is what freeing and handing out a block of a few megabytes
   costs (a 1000 x 1000 RGBA image's block of 4 MB, a whole pass of a LOOP
   around it). */
constexpr std::size_t kGuardedHugePages = 512;

/* Small blocks handed out since the last check, whose red zones it checks;
   past this many it checks every live one.  A check comes at the latest
   when the list is full. */
constexpr std::size_t kGuardedRecentBlocks = std::size_t (1) << 15;
/* Live small blocks whose red zones each check looks at beyond the recent
   ones, in turn, so that a write past a block made long ago is found
   within a few checks whatever the number of blocks. */
constexpr std::size_t kGuardedSweepPages = 256;

/* guarded_check_due: the clock is read once every this many calls, and a
   check made once this long has passed: a fault is found within a few
   hundredths of a second of libmng's work, at a cost of well under a
   percent. */
constexpr unsigned kGuardedDueCalls = 64;
constexpr long long kGuardedDueNs = 20000000;

#endif /* GUARDED_TUNABLES_H */
