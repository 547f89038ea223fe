/* What the exporter reads of a stream itself, without libmng: its header
   and chunks, for --info, and how its play repeats, so that the probe
   plays exactly one play of it.

   libmng plays a stream that repeats for ever, or as often as it says,
   and draws nothing the exporter can tell one pass from the next by.  So
   the probe is handed a copy of the stream that plays once and then
   clears the display: in place of its TERM, right after the header, one
   that says "repeat once, then clear the display", with the delay of the
   stream's TERM where that repeats the stream; the LOOP that repeats it,
   or the first that never ends, loops once; and where chunks follow a
   LOOP that never ends, the copy ends after it.  The library then shows the last frame of the pass
   for the delay it waits before it comes round again, then the cleared display, and the exporter
   keeps every frame but those two last. */
#ifndef EXPORTER_SCAN_H
#define EXPORTER_SCAN_H

#include <cstddef>
#include <cstdint>

/* What the header says, of an MNG (MHDR) or a JNG (JHDR). */
struct ScanHeader
{
  bool jng;
  bool present;
  std::uint32_t width, height;
  std::uint32_t ticks_per_second; /* MNG only */
  std::uint32_t layers, frames;   /* nominal counts, 0 where unknown */
  std::uint32_t play_time;        /* in ticks, 0 where unknown */
  std::uint32_t simplicity;       /* the profile's bits */
};

/* How often a chunk type comes, in the order the types first come. */
struct ScanCount
{
  char type[5];
  std::uint64_t count;
};

constexpr std::size_t kScanTypes = 64;

/* How one play of the stream is had, and how often it plays. */
enum class ScanShape : std::uint8_t
{
  kOnce,        /* it plays once, to its end */
  kTermRepeats, /* its TERM repeats it */
  kLoopRepeats, /* a LOOP around all it shows repeats it */
  kEndlessLoop, /* a LOOP that never ends, after what comes before it */
};

/* What one play cannot say of the stream, a bit each. */
/* What comes before the endless LOOP repeats with it. */
constexpr unsigned kScanIntroRepeats = 1u << 0;
/* After its last play the stream clears the display ... */
constexpr unsigned kScanEndClears = 1u << 1;
/* ... or shows its first frame again. */
constexpr unsigned kScanEndShowsFirst = 1u << 2;
/* Its LOOPs and ENDLs do not pair: it is played as libmng plays it. */
constexpr unsigned kScanLoopsIrregular = 1u << 3;

struct Scan
{
  bool jng; /* by its signature */
  ScanHeader header;
  ScanCount counts[kScanTypes];
  std::size_t types;    /* in COUNTS */
  std::uint64_t others; /* chunks of the types beyond those */
  std::uint64_t chunks; /* all of them, MEND included */
  bool ended;           /* at MEND */
  std::size_t cut_at;   /* where a chunk runs past the end, or 0 */
  ScanShape shape;
  std::uint32_t num_plays; /* 0: for ever */
  unsigned notes;
  /* Where the copy differs: the delay of the TERM it puts after the
     header in place of the stream's (that of the TERM that repeats the
     stream, else 0), the LOOP that loops once and its ENDL, and where
     the LOOPs still open at the endless one's ENDL start. */
  std::size_t term_at; /* the stream's TERM, or 0 */
  std::uint32_t term_delay;
  std::size_t loop_at, endl_at;
  std::size_t open_loops[16];
  unsigned open_count;
};

/* Reads the SIZE bytes at DATA, an MNG or JNG stream, signature first, as
   far as libmng would. */
void scan_stream (const std::uint8_t *data, std::size_t size, Scan *scan);

/* Whether the probe plays a copy, and whose last two frames are not the
   play's. */
bool scan_rewrites (const Scan &scan);

/* The copy of the SIZE bytes at DATA that plays once, in a block of
   malloc's, its size in *COPY_SIZE; null where the memory cannot be had. */
std::uint8_t *scan_copy (const std::uint8_t *data, std::size_t size, const Scan &scan,
                         std::size_t *copy_size);

#endif /* EXPORTER_SCAN_H */
