/* The canvas both libraries draw into, set up alike in the view and in the
   probe, so that the two draw the same pixels: 4-byte pixels, blue, green,
   red and a byte the library sets to 0xFF (cairo's RGB24 on a
   little-endian machine, which the view paints as it is), rows top to
   bottom, the view's background where no image is. */
#ifndef COMMON_CANVAS_H
#define COMMON_CANVAS_H

#include <stdio.h> /* libmng.h needs FILE */

#include <libmng.h>

#include <cstddef>
#include <cstdint>

/* Gives the handle the BGRX8 canvas style and the view's BACKGROUND, 16
   bits a component; false if the library refuses either. */
bool canvas_set_up (mng_handle h, const std::uint16_t background[3]);

/* The thumbnailer's canvas instead: 4-byte RGBA pixels, which the library
   leaves transparent where no image is and no background is mandatory, and
   which is not filled before the display. */
bool canvas_set_up_with_alpha (mng_handle h, const std::uint16_t background[3]);

/* The bytes of a pixel of either canvas. */
std::size_t canvas_pixel_bytes (bool alpha);

/* Whether a frame of WIDTH x HEIGHT fits the library's largest canvas.  The
   library announces larger ones and would then write rows that wide; within
   it, every coordinate fits a paint rectangle and the canvas 32 bits. */
bool canvas_fits (mng_handle h, mng_uint32 width, mng_uint32 height);

/* The canvas's size in bytes. */
std::size_t canvas_bytes (mng_uint32 width, mng_uint32 height);

/* Fills the canvas with BACKGROUND (the high byte of each component), as it
   is before the display starts: the library fills only inside each frame's
   clipping box. */
void canvas_fill (unsigned char *canvas, mng_uint32 width, mng_uint32 height,
                  const std::uint16_t background[3]);

#endif /* COMMON_CANVAS_H */
