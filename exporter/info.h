/* flickview-export --info: what a user asks of a file, as text in the
   manner of gifsicle -I, or as one JSON object (--json): its header, its
   chunks by type, whether the stream check and the probe accept it and
   why not, how often it plays, and the frames of one play, each with its
   delay and the rectangle it changes. */
#ifndef EXPORTER_INFO_H
#define EXPORTER_INFO_H

#include <cstdio>

#include "play.h"
#include "scan.h"
#include "streamcheck.h"

/* All that is known of a file. */
struct InfoFacts
{
  const char *path;
  std::size_t bytes;
  bool stream;          /* it starts as an MNG or a JNG does */
  const Scan *scan;     /* where it is a stream */
  StreamVerdict check;  /* where it is a stream */
  bool probe_ran;       /* the check let it through */
  bool played;          /* the probe's verdict is that it played it */
  const char *verdict;  /* the probe's verdict as it wrote it, or empty */
  const char *reason;   /* why there is no play, where there is none */
  const char *limit;    /* the limit the play stopped at, or null */
  std::uint32_t steps;  /* the display calls of the play */
  Play *play;           /* the play, or null */
  const char *notes[8]; /* what its APNG cannot say, null-ended */
};

/* Writes FACTS to OUT, as text or as JSON; false where the play cannot be
   gone through. */
bool info_text (std::FILE *out, const InfoFacts &facts);
bool info_json (std::FILE *out, const InfoFacts &facts);

#endif /* EXPORTER_INFO_H */
