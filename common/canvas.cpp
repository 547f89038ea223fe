/*
 * Prepares a libmng handle for drawing and does the arithmetic for the buffer it draws into.
 * canvas_bytes and canvas_fill both count 4 bytes a pixel with no padding between rows, so a
 * buffer sized by the first is just what the second fills.
 */
#include "canvas.h"

#include <cstring>

bool
canvas_set_up (mng_handle h, const std::uint16_t background[3])
{
  return mng_set_canvasstyle (h, MNG_CANVAS_BGRX8) == MNG_NOERROR
         && mng_set_bgcolor (h, background[0], background[1], background[2]) == MNG_NOERROR;
}

bool
canvas_set_up_with_alpha (mng_handle h, const std::uint16_t background[3])
{
  return mng_set_canvasstyle (h, MNG_CANVAS_RGBA8) == MNG_NOERROR
         && mng_set_bgcolor (h, background[0], background[1], background[2]) == MNG_NOERROR;
}

std::size_t
canvas_pixel_bytes (bool)
{
  return 4;
}

bool
canvas_fits (mng_handle h, mng_uint32 width, mng_uint32 height)
{
  return width <= mng_get_maxcanvaswidth (h) && height <= mng_get_maxcanvasheight (h);
}

std::size_t
canvas_bytes (mng_uint32 width, mng_uint32 height)
{
  // The cast comes first so that the product is taken in std::size_t: 65536 x 65536 in 32 bits
  // would wrap to 0.
  return std::size_t (width) * height * canvas_pixel_bytes (false);
}

void
canvas_fill (unsigned char *canvas, mng_uint32 width, mng_uint32 height,
             const std::uint16_t background[3])
{
  if (!canvas)
    return;
  /* The library writes the unused byte as 0xFF. */
  const unsigned char pixel[4] = { static_cast<unsigned char> (background[2] >> 8),
                                   static_cast<unsigned char> (background[1] >> 8),
                                   static_cast<unsigned char> (background[0] >> 8), 0xFF };
  const std::size_t row = std::size_t (width) * 4;
  // Only the first row is built pixel by pixel, at offsets 0, 4 and 8 for a width of 3; it then
  // serves as the pattern for the rows below.
  for (std::size_t x = 0; x < row; x += 4)
    std::memcpy (canvas + x, pixel, 4);
  for (mng_uint32 y = 1; y < height; ++y)
    std::memcpy (canvas + y * row, canvas, row);
}
