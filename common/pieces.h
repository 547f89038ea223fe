/* The stream in pieces: how the view and the probe hand libmng its bytes.

   Both read in libmng's suspension mode, one piece, one chunk, a library
   call: the view's read callback gives its library the bytes of a piece
   only once the probe's library has come through that piece.  libmng
   processes a chunk once it has all of it and then asks for more; given no
   more, the call returns MNG_NEEDMOREDATA, and the next call may only come
   with new bytes (a call with none ends the read as cut short).  So the two
   libraries make the same calls on the same bytes, the probe's budget for
   a call is one chunk's, and one call in the view does no more work than
   one chunk holds.

   The view first cuts long image data chunks into short ones, so that no
   single piece holds much work: the stream both read is the cut one. */
#ifndef COMMON_PIECES_H
#define COMMON_PIECES_H

#include <cstddef>
#include <cstdint>

/* Image data chunks (IDAT, JDAT, JDAA) longer than this are cut: zlib
   inflates at most about a thousand times, so that no chunk is more than
   some tens of milliseconds of libmng's work. */
constexpr std::size_t kCutChunkBytes = std::size_t (16) << 10;

/* The end of the piece that starts at AT, a piece boundary before the end
   of the SIZE bytes at DATA (0 is the first): the next chunk, after the
   signature for the first; all the rest where the chunk cannot be
   followed. */
std::size_t pieces_next (const std::uint8_t *data, std::size_t size, std::size_t at);

/* The size of the stream with its long image data chunks cut; SIZE where
   none is, or where the chunks cannot be followed to the end. */
std::size_t pieces_cut_size (const std::uint8_t *data, std::size_t size);
/* Writes the cut stream, of pieces_cut_size bytes, to OUT. */
void pieces_cut (const std::uint8_t *data, std::size_t size, std::uint8_t *out);

/* The read callback's work, the view's and the probe's alike: of the bytes
   at DATA, those from EATEN up to LIMIT, the end of the piece the library
   may have now, at most REQUESTED of them, copied to BUFFER and counted in
   *TAKEN; nothing more, which ends the call with MNG_NEEDMOREDATA, until
   the next piece.  False, with nothing taken, where there is no stream or
   the library has had more than LIMIT. */
bool pieces_read (const std::uint8_t *data, std::size_t limit, std::size_t eaten, void *buffer,
                  std::uint32_t requested, std::uint32_t *taken);

#endif /* COMMON_PIECES_H */
