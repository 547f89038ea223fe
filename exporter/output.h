/* Where the exporter writes, made before it confines itself: OUT under a
   temporary name beside it, renamed once whole, and the folder of
   --frames.  The confined process writes through the descriptors made
   here; the rename, and the removal of what a failed export wrote, are
   the work of the process that made them, which stays unconfined, reads
   nothing the probe says and only waits for the other to end. */
#ifndef EXPORTER_OUTPUT_H
#define EXPORTER_OUTPUT_H

#include <sys/types.h>

#include <cstddef>

#include "input.h"

struct Output
{
  const char *path; /* OUT, or null */
  char temporary[4096];
  int fd;             /* the temporary file's, or -1 */
  const char *frames; /* DIR, or null */
  int folder;         /* DIR's, or -1 */
  bool made_folder;   /* DIR did not exist before */
};

/* Makes the temporary OUT beside PATH, where PATH is not null, and the
   folder FRAMES, where it is not null: a folder of its own, made if
   missing, else one that holds nothing.  OUT may not be the input IN
   (by any of its names), nor a folder.  False, with the reason in WHY,
   and nothing left made, where it cannot. */
bool output_prepare (Output *out, const char *path, const char *frames, const Input &in, char *why,
                     std::size_t room);

/* Once the export is whole: OUT in place, renamed; false, with the
   reason in WHY, where it cannot be. */
bool output_commit (Output *out, char *why, std::size_t room);

/* Once the export has failed: the temporary OUT removed, and what was
   written in DIR, and DIR where it was made. */
void output_discard (Output *out);

/* Closes the descriptors, in the process that writes once it has
   written, or in the one that waits. */
void output_close (Output *out);

#endif /* EXPORTER_OUTPUT_H */
