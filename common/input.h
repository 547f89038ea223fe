/* An input file, read whole by every program that takes one (the view, the
   thumbnailer, the exporter): asked its kind and size first, from the open
   file itself, so that what no stream can be costs nothing.  A folder, a
   device or a socket is refused at once, and so is a pipe or FIFO where the
   program takes none; a regular file larger than the largest stream the
   probe takes is refused before a byte of it is read; from a pipe, never
   more than that and a byte is read. */
#ifndef COMMON_INPUT_H
#define COMMON_INPUT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "contract.h"

/* The largest stream any program hands its probe: the probe maps it within
   its memory, beside all that libmng holds while it plays. */
constexpr std::uint64_t kInputLargest = kProbeAddressSpace / 2;

struct Input
{
  int fd;
  bool pipe;          /* a pipe or FIFO: its size is not known */
  std::uint64_t size; /* a regular file's, at its open */
  dev_t device;       /* where it is */
  ino_t inode;
  std::int64_t mtime; /* when it was last changed, in seconds */
};

/* Opens PATH, without waiting for a FIFO's writer, to be read whole; 0, or
   the error number: a folder EISDIR, a device, a socket or, where PIPES is
   false, a pipe or FIFO EINVAL, a regular file larger than LIMIT EFBIG. */
int input_open (const char *path, bool pipes, std::uint64_t limit, Input *in);

/* The whole of IN, read 4096 bytes at a time into a block that grows by as
   much after each read, then shrunk to what was read, through GROW
   (realloc's, which releases a block shrunk to nothing, as GLib's does):
   0 with the block in *BLOCK (null when empty) and its size in *SIZE, or
   the error number, nothing kept: EFBIG once more than LIMIT has come,
   never more than LIMIT and a byte read. */
int input_read_whole (const Input &in, std::uint64_t limit, void *(*grow) (void *, std::size_t),
                      unsigned char **block, std::size_t *size);

/* Closes IN. */
void input_close (Input *in);

/* Why input_open or input_read_whole refused a file, as one says it:
   ERROR's text, but for a file of a kind the program does not take
   (PIPES as it was opened) and one too large for the probe. */
const char *input_reason (int error, bool pipes);

#endif /* COMMON_INPUT_H */
