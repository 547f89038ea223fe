/* The stream check: a walk over an MNG stream's chunks, before libmng sees
   a byte of it, that refuses the constructs libmng 1.0.10 cannot survive. */
#ifndef STREAMCHECK_H
#define STREAMCHECK_H

#include <cstddef>
#include <cstdint>

/* Why a stream is refused; each rule is one way the library fails. */
enum class StreamRule : std::uint8_t
{
  kSound, /* nothing found: the stream may go to the library */
  kFrameZeroWidth,
  kImageTooLarge,
  kDefiAfterObjectZero,
  kMagnZeroFactor,
  kMagnBottomAboveLeft,
  kMagnLastId,
  kMagnLookups,
  kMagnOfEmptyObject,
  kMagnOutgrows,
  kMagnPixels,
  kFramOverrun,
  kJpegScans,
  kShowLastId,
  kLoopRead,
  kLoopDisplay,
  kClearBeforeImage,
  kTermFirstOfNone,
  kTermRepeat,
};

struct StreamVerdict
{
  StreamRule rule;
  char chunk[5];      /* the chunk that broke it, NUL-terminated */
  std::size_t offset; /* of that chunk's length field */
};

/* Walks the SIZE bytes at DATA, which start with the MNG signature, as far
   as the library would read them, for a library whose largest canvas is
   MAX_WIDTH x MAX_HEIGHT. */
StreamVerdict stream_check (const std::uint8_t *data, std::size_t size, std::uint32_t max_width,
                            std::uint32_t max_height);

/* What a stream's signature says it is. */
enum class StreamKind : std::uint8_t
{
  kNeither, /* neither: no program here plays it */
  kMng,
  kJng,
};

StreamKind stream_signature (const std::uint8_t *data, std::size_t size);

/* A short name for RULE, such as "magn-zero-factor". */
const char *stream_rule_name (StreamRule rule);

#endif /* STREAMCHECK_H */
