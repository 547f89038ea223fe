/* The exporter's encoder: the frames of a play, each a whole canvas, into
   the bytes of an animated PNG; and one canvas into a still PNG.

   A canvas is WIDTH x HEIGHT pixels (each 1 to 10000) of 4 bytes, red,
   green, blue and alpha, 8 bits each, alpha straight, rows top to bottom
   without padding.  Pixels whose alpha is 0 are transparent whatever their
   colour, and are written as one transparent colour.

   A play is encoded in two passes over its frames, in play order: the
   survey sees every frame and its delay once and plans the file (how its
   pixels are stored, which holds every frame exactly, and how many frames
   it has); the writer is then handed the same frames and delays again and
   writes the file through a sink as it goes.  Each pass keeps at most two
   canvases of its own (the survey one, the writer two: the frame last
   written and the one waiting for its delay to be known) and the writer
   the compressed data of one frame, in each of the ways it tries, never
   the whole play.

   What is written:
   - frames that change nothing are folded into the one before, their
     delays added;
   - frame 1 is the default image (its fcTL before IDAT), the whole canvas;
     each later frame is the smallest rectangle that differs from the
     picture before it, with dispose_op none and blend_op source;
   - a delay of MS milliseconds is the fraction MS/1000 reduced by their
     greatest common divisor, where numerator and denominator both fit 16
     bits.  Where the numerator does not, the frame is shown in parts: the
     picture, then the same picture again as 1 x 1 rectangles at (0, 0)
     that copy the pixel there, whose delays add up to MS exactly.  While
     the rest does not fit as one fraction, a part of 65535 s (65535/1) is
     taken if the rest is longer than that, else its whole seconds (S/1);
     the rest, which then fits, is the last part.  So 65536 ms is one frame
     (8192/125), 4294967295 ms is 65 parts of 65535 s, one of 35192 s and
     one of 295 ms (59/200);
   - the stored form is the first of these that holds every pixel of the
     play exactly, and so the smallest: grey, where every visible pixel is
     grey, with a transparent level in tRNS where alpha is only 0 or 255,
     unless indexed takes fewer bits; indexed, with its alpha in tRNS,
     where the play has at most 256 colours; grey and alpha; RGB, where
     alpha is only 255, or only 0 and 255 with a transparent colour in
     tRNS; RGBA.  Samples are 8 bits in an animation, whose rectangles
     FFmpeg draws wrong with fewer; a still takes 1, 2 or 4 where they hold
     it, but for a transparent grey, which Pillow reads wrong under 8 bits.
     Indexed colours come in the order the play first shows them.  Each
     frame is compressed with zlib at level 9 the way that made the frame
     before smallest, and every eight frames, the first among them, three
     ways (rows unfiltered; each filtered by the least sum of its bytes
     taken as signed; all by Paeth's filter), the smallest kept. */
#ifndef EXPORTER_APNG_H
#define EXPORTER_APNG_H

#include <cstddef>
#include <cstdint>

/* The largest canvas, each way. */
constexpr std::uint32_t kApngMaxSide = 10000;

/* Takes the next LENGTH bytes of the file; false stops the writer, which
   then fails. */
typedef bool (*ApngSink) (void *data, const unsigned char *bytes, std::size_t length);

/* How the file stores its pixels, the same for every frame. */
struct ApngFormat
{
  std::uint8_t colour_type; /* 0 grey, 2 RGB, 3 indexed, 4 grey and alpha, 6 RGBA */
  std::uint8_t bit_depth;   /* 1, 2, 4 or 8 */
  /* Types 0 and 2: transparent pixels are those of KEY (its grey in
     key[0], in the bit depth's scale), named in tRNS. */
  bool keyed;
  std::uint8_t key[3];
  /* Type 3: the colours, 0xAARRGGBB, those that are not opaque first. */
  std::uint16_t colours;
  std::uint32_t palette[256];
};

/* What the survey learnt: the file the writer is to make. */
struct ApngPlan
{
  std::uint32_t width, height;
  ApngFormat format;
  std::uint32_t frames; /* as the file counts them, folded and in parts */
};

struct ApngSurvey;
struct ApngWriter;

/* The first pass, over a play on a canvas of WIDTH x HEIGHT; null if the
   size is out of range or the memory cannot be had. */
ApngSurvey *apng_survey_new (std::uint32_t width, std::uint32_t height);

/* The next frame of the play, shown for DELAY_MS; false once the play has
   more frames than a file can number. */
bool apng_survey_add (ApngSurvey *survey, const unsigned char *rgba, std::uint32_t delay_ms);

/* Fills PLAN once every frame has been seen; false if none was, or the
   play has too many. */
bool apng_survey_finish (ApngSurvey *survey, ApngPlan *plan);

void apng_survey_free (ApngSurvey *survey);

/* The second pass: writes the file's header through SINK, with the play
   to be played NUM_PLAYS times (0 for ever, at most 2^31 - 1); null if
   the plan is out of range, the memory cannot be had or the sink fails. */
ApngWriter *apng_writer_new (const ApngPlan *plan, std::uint32_t num_plays, ApngSink sink,
                             void *data);

/* The next frame, as the survey had it.  False if the sink failed, or the
   frame cannot be stored as planned: the file is then unusable. */
bool apng_writer_add (ApngWriter *writer, const unsigned char *rgba, std::uint32_t delay_ms);

/* Writes the last frame and the end; false if the sink failed, or the
   frames were not those of the plan. */
bool apng_writer_finish (ApngWriter *writer);

void apng_writer_free (ApngWriter *writer);

/* One canvas as a whole still PNG, in its own smallest stored form; false
   if the size is out of range, the memory cannot be had or the sink
   fails. */
bool apng_write_png (const unsigned char *rgba, std::uint32_t width, std::uint32_t height,
                     ApngSink sink, void *data);

#endif /* EXPORTER_APNG_H */
