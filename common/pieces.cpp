/*
 * Rewrites a chunked stream so that long image data chunks become runs of short ones, then finds
 * piece boundaries in a stream and copies bytes out up to one. One walk over the chunks drives
 * both the sizing and the writing, so the two agree on what is cut and the output fills exactly
 * the size computed first. Nothing is kept between calls: the caller holds the buffers and
 * offsets.
 */
#include "pieces.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

static constexpr std::size_t kSignatureBytes = 8;
/* Length, type and CRC around a chunk's data. */
static constexpr std::size_t kChunkFrame = 12;

static std::uint32_t
be32 (const std::uint8_t *p)
{
  return std::uint32_t (p[0]) << 24 | std::uint32_t (p[1]) << 16 | std::uint32_t (p[2]) << 8 | p[3];
}

static void
put_be32 (std::uint8_t *p, std::uint32_t v)
{
  p[0] = std::uint8_t (v >> 24);
  p[1] = std::uint8_t (v >> 16);
  p[2] = std::uint8_t (v >> 8);
  p[3] = std::uint8_t (v);
}

/* The length of the whole chunk at POS, or 0 where it does not fit in the
   SIZE bytes. */
static std::size_t
chunk_at (const std::uint8_t *data, std::size_t size, std::size_t pos)
{
  // Testing POS first keeps the unsigned subtraction from wrapping; the length is likewise
  // compared with what remains, never added to POS.
  if (pos > size || size - pos < kChunkFrame)
    return 0;
  const std::size_t length = be32 (data + pos);
  return length <= size - pos - kChunkFrame ? kChunkFrame + length : 0;
}

static bool
is_type (const std::uint8_t *chunk, const char *type)
{
  return std::memcmp (chunk + 4, type, 4) == 0;
}

/* Whether the chunk at CHUNK, of DATA_LENGTH bytes of data, is cut. */
static bool
is_cut (const std::uint8_t *chunk, std::size_t data_length)
{
  return data_length > kCutChunkBytes && data_length <= 0x7FFFFFFF
         && (is_type (chunk, "IDAT") || is_type (chunk, "JDAT") || is_type (chunk, "JDAA"));
}

/* Calls EACH (POS, WHOLE) for every chunk up to MEND and returns where the
   chunks stop: at the end, after MEND, or where one does not fit. */
template <typename Each>
static std::size_t
walk (const std::uint8_t *data, std::size_t size, Each each)
{
  std::size_t pos = kSignatureBytes;
  while (std::size_t whole = chunk_at (data, size, pos))
    {
      each (pos, whole);
      const bool last = is_type (data + pos, "MEND");
      pos += whole;
      if (last)
        break;
    }
  // A stream shorter than the signature starts the walk past its end, hence the clamp to SIZE.
  return std::min (pos, size);
}

static std::size_t
pieces_of (std::size_t data_length)
{
  // Rounds up: 40000 bytes make 3 pieces, of 16384, 16384 and 7232, which adds two frames, 24
  // bytes, to the stream.
  return (data_length + kCutChunkBytes - 1) / kCutChunkBytes;
}

std::size_t
pieces_next (const std::uint8_t *data, std::size_t size, std::size_t at)
{
  // From 0 the first chunk is looked for after the signature, so the first piece holds both.
  const std::size_t start = std::max (at, kSignatureBytes);
  const std::size_t whole = chunk_at (data, size, start);
  return whole ? start + whole : size;
}

std::size_t
pieces_cut_size (const std::uint8_t *data, std::size_t size)
{
  if (size < kSignatureBytes)
    return size;
  std::size_t extra = 0;
  walk (data, size, [&] (std::size_t pos, std::size_t whole) {
    const std::size_t length = whole - kChunkFrame;
    if (is_cut (data + pos, length))
      extra += (pieces_of (length) - 1) * kChunkFrame;
  });
  return size + extra;
}

void
pieces_cut (const std::uint8_t *data, std::size_t size, std::uint8_t *out)
{
  if (size < kSignatureBytes)
    {
      std::memcpy (out, data, size);
      return;
    }
  std::memcpy (out, data, kSignatureBytes);
  std::uint8_t *at = out + kSignatureBytes;
  // The lambda moves AT by reference, so after the walk it stands where the unwalked tail belongs.
  const std::size_t end = walk (data, size, [&] (std::size_t pos, std::size_t whole) {
    const std::uint8_t *chunk = data + pos;
    const std::size_t length = whole - kChunkFrame;
    if (!is_cut (chunk, length))
      {
        std::memcpy (at, chunk, whole);
        at += whole;
        return;
      }
    for (std::size_t done = 0; done < length; done += kCutChunkBytes)
      {
        const std::size_t part = std::min (kCutChunkBytes, length - done);
        put_be32 (at, std::uint32_t (part));
        std::memcpy (at + 4, chunk + 4, 4);
        std::memcpy (at + 8, chunk + 8 + done, part);
        // Each part needs its own CRC, taken over the type and the data just written but not the
        // length.
        const uLong crc = crc32 (crc32 (0, Z_NULL, 0), at + 4, uInt (4 + part));
        put_be32 (at + 8 + part, std::uint32_t (crc));
        at += kChunkFrame + part;
      }
  });
  std::memcpy (at, data + end, size - end);
}

bool
pieces_read (const std::uint8_t *data, std::size_t limit, std::size_t eaten, void *buffer,
             std::uint32_t requested, std::uint32_t *taken)
{
  if (data == nullptr || eaten > limit)
    return false;
  // At the limit this is 0, still a success; EATEN is the caller's to advance by *TAKEN.
  const std::size_t n = std::min<std::size_t> (requested, limit - eaten);
  std::memcpy (buffer, data + eaten, n);
  *taken = std::uint32_t (n);
  return true;
}
