/*
 * Replays a play and sends its canvases through buffered sinks to an open descriptor, to numbered
 * stills with a list of delays, or to both. An animation is replayed twice: the survey settles one
 * storage plan, then the writer gets the same frames and delays. A play of one frame, or one with
 * stills alone, is replayed once. The replay callbacks share one Pass, which carries the encoder
 * objects, the sinks and the room for the error text. Sinks hold back their last partial block, so
 * each must be drained after its final byte and before success is reported.
 */
#include "encode.h"

#include "apng.h"
#include "reason.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

/* Bytes on their way to a file, written a block at a time. */
struct Sink
{
  // Negative where there is no file; callers test this before sending bytes here.
  int fd;
  unsigned char buffer[1 << 16];
  std::size_t used;
  // Once set it stays set, so later calls fail at once and the first cause is the one reported.
  int error; /* of the first write that failed, or 0 */
};

/* What a pass over the play needs. */
struct Pass
{
  ApngSurvey *survey;
  // Null during a replay that makes stills alone, which write_frame takes as leave to skip the
  // APNG.
  ApngWriter *writer;
  Sink *out;  /* the APNG's */
  int frames; /* the frames' folder, or -1 */
  std::uint32_t count;
  Sink *delays; /* the delays' file */
  char *why;
  std::size_t room;
};

} // namespace

/* A sink for FD; null where the memory cannot be had. */
static Sink *
sink_new (int fd)
{
  Sink *s = static_cast<Sink *> (std::calloc (1, sizeof (Sink)));
  if (s)
    s->fd = fd;
  return s;
}

// Empties the buffer, going on after short writes: if 65536 bytes are due and 40000 go out, the
// next round sends the other 25536. A write of 0 bytes counts as a full disk, as otherwise the
// loop might never end. On failure the unsent bytes are dropped, but the error remains.
static bool
drain (Sink *s)
{
  const unsigned char *at = s->buffer;
  while (s->used > 0 && s->error == 0)
    {
      const ssize_t n = write (s->fd, at, s->used);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        s->error = n < 0 ? errno : ENOSPC;
      else
        {
          at += n;
          s->used -= std::size_t (n);
        }
    }
  s->used = 0;
  return s->error == 0;
}

extern "C" {
static bool sink_take (void *data, const unsigned char *bytes, std::size_t length);
}

static bool
sink_take (void *data, const unsigned char *bytes, std::size_t length)
{
  Sink *s = static_cast<Sink *> (data);
  while (length > 0 && s->error == 0)
    {
      // Draining waits until more bytes arrive for a full buffer, so even an exact 65536 bytes
      // stay here until the caller drains.
      if (s->used == sizeof s->buffer && !drain (s))
        break;
      const std::size_t n = std::min (length, sizeof s->buffer - s->used);
      std::memcpy (s->buffer + s->used, bytes, n);
      s->used += n;
      bytes += n;
      length -= n;
    }
  return s->error == 0;
}

void
encode_frame_name (std::uint32_t index, std::uint32_t frames, char *name, std::size_t room)
{
  // The width comes from the total, so names sort in play order: with 120 frames index 0 gives
  // frame-0001.png, with 12345 it gives frame-00001.png.
  int digits = 1;
  for (std::uint32_t n = frames; n >= 10; n /= 10)
    ++digits;
  std::snprintf (name, room, "frame-%0*" PRIu32 ".png", std::max (digits, 4), index + 1);
}

/* A delay in parts the encoder takes, each within 32 bits. */
template <typename Add>
static bool
add_delay (std::uint64_t delay_ms, Add add)
{
  // The body runs before the test so that a delay of 0 still hands over its frame once. A delay of
  // 4294967296 ms goes as 4294967295 and then 1, with the same canvas both times.
  do
    {
      const std::uint32_t part = std::uint32_t (std::min<std::uint64_t> (delay_ms, UINT32_MAX));
      if (!add (part))
        return false;
      delay_ms -= part;
    }
  while (delay_ms > 0);
  return true;
}

extern "C" {
static bool survey_frame (void *user, const PlayFrame &frame);
static bool write_frame (void *user, const PlayFrame &frame);
}

static bool
survey_frame (void *user, const PlayFrame &frame)
{
  Pass *p = static_cast<Pass *> (user);
  return add_delay (frame.delay_ms,
                    [p, &frame] (std::uint32_t ms) {
                      return apng_survey_add (p->survey, frame.canvas, ms);
                    })
         || say (p->why, p->room, "the play has more frames than an APNG file can number");
}

/* FRAME as a whole PNG in the frames' folder, and its delay. */
static bool
write_still (Pass *p, const PlayFrame &frame)
{
  char name[32];
  encode_frame_name (frame.index, p->count, name, sizeof name);
  const int fd = openat (p->frames, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  // The cause is saved before sink_new, whose allocation could change errno.
  int error = fd < 0 ? errno : 0;
  Sink *file = sink_new (fd);
  // With no sink to hold the descriptor, it has to be closed here or it would leak.
  if (!file && fd >= 0)
    close (fd);
  if (!file && error == 0)
    error = ENOMEM;
  // A failure without a sink error came from the encoder itself and is reported as lack of memory.
  if (error == 0
      && !(apng_write_png (frame.canvas, frame.width, frame.height, sink_take, file)
           && drain (file)))
    error = file->error ? file->error : ENOMEM;
  // Closing can reveal a late write error, but it must not replace an earlier one.
  if (file && file->fd >= 0 && close (file->fd) != 0 && error == 0)
    error = errno;
  std::free (file);
  if (error != 0)
    return say (p->why, p->room, "cannot write %s: %s", name, std::strerror (error));
  // The longest 64-bit delay has 20 digits, so with newline and terminator 22 bytes are used.
  char line[32];
  const int n = std::snprintf (line, sizeof line, "%" PRIu64 "\n", frame.delay_ms);
  return sink_take (p->delays, reinterpret_cast<const unsigned char *> (line), std::size_t (n))
         || say (p->why, p->room, "cannot write %s: %s", kEncodeDelays,
                 std::strerror (p->delays->error));
}

static bool
write_frame (void *user, const PlayFrame &frame)
{
  Pass *p = static_cast<Pass *> (user);
  if (p->frames >= 0 && !write_still (p, frame))
    return false;
  if (!p->writer)
    return true;
  return add_delay (frame.delay_ms,
                    [p, &frame] (std::uint32_t ms) {
                      return apng_writer_add (p->writer, frame.canvas, ms);
                    })
         || say (p->why, p->room, "cannot write the APNG: %s",
                 std::strerror (p->out->error ? p->out->error : ENOMEM));
}

/* The first pass: the stored form that holds every frame. */
static bool
survey (Play *play, Pass *pass, ApngPlan *plan)
{
  pass->survey = apng_survey_new (play_width (play), play_height (play));
  if (!pass->survey)
    return say (pass->why, pass->room, "cannot make an APNG of %u x %u", play_width (play),
                play_height (play));
  bool ok = play_replay (play, survey_frame, pass);
  // Finishing is skipped after a failed replay, which keeps the message already set by
  // survey_frame.
  ok = ok
       && (apng_survey_finish (pass->survey, plan)
           || say (pass->why, pass->room, "the play has too many frames for an APNG file"));
  apng_survey_free (pass->survey);
  pass->survey = nullptr;
  return ok;
}

/* A play of one frame: a still PNG. */
extern "C" {
static bool write_only_frame (void *user, const PlayFrame &frame);
}

static bool
write_only_frame (void *user, const PlayFrame &frame)
{
  Pass *p = static_cast<Pass *> (user);
  if (p->frames >= 0 && !write_still (p, frame))
    return false;
  return p->out->fd < 0
         || apng_write_png (frame.canvas, frame.width, frame.height, sink_take, p->out)
         || say (p->why, p->room, "cannot write the PNG: %s",
                 std::strerror (p->out->error ? p->out->error : ENOMEM));
}

/* The second pass: the APNG, and the frames. */
static bool
write_all (Play *play, std::uint32_t num_plays, Pass *pass)
{
  // A still picks its own stored form, so it needs neither survey nor writer, and num_plays has no
  // effect.
  if (pass->count == 1)
    return play_replay (play, write_only_frame, pass);
  ApngPlan plan = {};
  if (pass->out->fd >= 0)
    {
      if (!survey (play, pass, &plan))
        return false;
      pass->writer = apng_writer_new (&plan, num_plays, sink_take, pass->out);
      if (!pass->writer)
        return say (pass->why, pass->room, "cannot write the APNG: %s",
                    std::strerror (pass->out->error ? pass->out->error : ENOMEM));
    }
  // Both passes split delays through add_delay, so the writer sees the very sequence that was
  // surveyed.
  bool ok = play_replay (play, write_frame, pass);
  if (ok && pass->writer && !apng_writer_finish (pass->writer))
    ok = say (pass->why, pass->room, "cannot write the APNG: %s",
              std::strerror (pass->out->error ? pass->out->error : ENOMEM));
  apng_writer_free (pass->writer);
  pass->writer = nullptr;
  return ok;
}

bool
encode_play (Play *play, std::uint32_t num_plays, int out, int frames, char *why, std::size_t room)
{
  Sink *apng = sink_new (out);
  Sink *delays = sink_new (-1);
  Pass pass = { nullptr, nullptr, apng, frames, play_frames (play), delays, why, room };
  bool ok = (apng && delays) || say (why, room, "no memory to write");
  if (ok && frames >= 0)
    {
      // O_EXCL makes an existing delays file an error instead of overwriting it.
      delays->fd = openat (frames, kEncodeDelays, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (delays->fd < 0)
        ok = say (why, room, "cannot write %s: %s", kEncodeDelays, std::strerror (errno));
    }
  ok = ok && write_all (play, num_plays, &pass);
  // The writer has finished by now, so this sends the last of its bytes; the caller's descriptor
  // is left open.
  if (ok && out >= 0 && !drain (apng))
    ok = say (why, room, "cannot write the APNG: %s", std::strerror (apng->error));
  if (ok && frames >= 0 && !drain (delays))
    ok = say (why, room, "cannot write %s: %s", kEncodeDelays, std::strerror (delays->error));
  // This descriptor was opened here, so it is closed even after a failure, though only a first
  // error is reported.
  if (delays && delays->fd >= 0 && close (delays->fd) != 0 && ok)
    ok = say (why, room, "cannot write %s: %s", kEncodeDelays, std::strerror (errno));
  std::free (apng);
  std::free (delays);
  return ok;
}
