/*
 * Turns the facts gathered in an InfoFacts into a report, as text through info_text or as one JSON
 * object through info_json. Both go through the same order: header, chunks, the verdicts of check
 * and probe, how often the stream plays, the frames of one play, then the notes. The helpers write
 * pieces of a line or of the object, so their order and their trailing commas and newlines depend
 * on one another. Frames arrive through play_replay, which calls text_frame or json_frame with the
 * pointer it was given. The bool result is that of the replay; the caller flushes stdout and
 * checks that itself.
 */
#include "info.h"

#include <cinttypes>
#include <cstring>

static const char *
shape_name (ScanShape shape)
{
  // No default here: the return after the switch is reached only by a value outside the four
  // enumerators.
  switch (shape)
    {
    case ScanShape::kOnce:
      return "once";
    case ScanShape::kTermRepeats:
      return "term";
    case ScanShape::kLoopRepeats:
      return "loop";
    case ScanShape::kEndlessLoop:
      return "endless-loop";
    }
  return "once";
}

/* What repeats the play, said after how often. */
static const char *
shape_reason (ScanShape shape)
{
  // Each reason brings its own comma, since text_plays appends it straight to the count: "plays 3
  // times, as its TERM says".
  switch (shape)
    {
    case ScanShape::kOnce:
      return "";
    case ScanShape::kTermRepeats:
      return ", as its TERM says";
    case ScanShape::kLoopRepeats:
      return ", as the LOOP around it says";
    case ScanShape::kEndlessLoop:
      return ", in a LOOP that never ends";
    }
  return "";
}

// A play without a single step counts as none, so neither report replays it or asks for its
// duration.
static bool
has_play (const InfoFacts &f)
{
  return f.play && play_steps (f.play) > 0;
}

/* The text. */

static void
text_header (std::FILE *out, const InfoFacts &f)
{
  // The line is built in pieces, so each early return has to end it with its own newline.
  std::fprintf (out, "* %s %zu bytes", f.path, f.bytes);
  if (!f.stream)
    {
      std::fprintf (out, ": not an MNG or JNG stream\n");
      return;
    }
  const ScanHeader &h = f.scan->header;
  if (!h.present)
    {
      std::fprintf (out, ": %s, no header\n", f.scan->jng ? "JNG" : "MNG");
      return;
    }
  std::fprintf (out, ": %s, %" PRIu32 " x %" PRIu32, f.scan->jng ? "JNG" : "MNG", h.width,
                h.height);
  if (h.jng)
    {
      std::fprintf (out, "\n");
      return;
    }
  std::fprintf (out, ", %" PRIu32 " ticks a second\n", h.ticks_per_second);
  std::fprintf (
      out, "  declares %" PRIu32 " frames, %" PRIu32 " layers, a play time of %" PRIu32 " ticks",
      h.frames, h.layers, h.play_time);
  // Without a tick rate there is nothing to divide by, and the seconds are left out. 150 ticks at
  // 100 a second give "(1.500 s)".
  if (h.ticks_per_second)
    std::fprintf (out, " (%.3f s)", double (h.play_time) / h.ticks_per_second);
  std::fprintf (out, ", simplicity profile 0x%08" PRIx32 " (0 where unsaid)\n", h.simplicity);
}

static void
text_chunks (std::FILE *out, const Scan &s)
{
  std::fprintf (out, "  chunks: %" PRIu64 " (", s.chunks);
  for (std::size_t i = 0; i < s.types; ++i)
    std::fprintf (out, "%s%s %" PRIu64, i ? ", " : "", s.counts[i].type, s.counts[i].count);
  if (s.others)
    std::fprintf (out, ", others %" PRIu64, s.others);
  // Three endings are possible. With MEND the line just closes; without it, a cut_at of 0 adds
  // only ", without MEND", while a cut_at of 120 also adds ": cut short in the chunk at byte 120".
  std::fprintf (out, ")%s", s.ended ? "\n" : ", without MEND");
  if (!s.ended && s.cut_at)
    std::fprintf (out, ": cut short in the chunk at byte %zu", s.cut_at);
  std::fprintf (out, "%s", s.ended ? "" : "\n");
}

static void
text_verdicts (std::FILE *out, const InfoFacts &f)
{
  if (f.check.rule == StreamRule::kSound)
    std::fprintf (out, "  stream check: accepts it\n");
  else
    std::fprintf (out, "  stream check: refuses it: %s at the %s chunk at byte %zu\n",
                  stream_rule_name (f.check.rule), f.check.chunk, f.check.offset);
  // The order of the tests matters: played and limit mean something only once the probe ran, and a
  // play stopped at a limit is still one the probe accepted, so the reason is left for last.
  if (!f.probe_ran)
    std::fprintf (out, "  probe: not run\n");
  else if (f.played)
    std::fprintf (out, "  probe: plays it: %s\n", f.verdict);
  else if (f.limit)
    std::fprintf (out, "  probe: plays it, stopped at the limit of %s\n", f.limit);
  else
    std::fprintf (out, "  probe: refuses it: %s\n", f.reason);
}

extern "C" {
// Declared first within extern "C" so that the definition below, which stands outside the block,
// keeps C language linkage.
static bool text_frame (void *user, const PlayFrame &frame);
}

static bool
text_frame (void *user, const PlayFrame &frame)
{
  // USER is the FILE that info_text handed to play_replay. The index counts from 0 and is printed
  // from 1, as the frames' file names are.
  std::fprintf (static_cast<std::FILE *> (user),
                "  + frame %" PRIu32 ": %" PRIu32 " x %" PRIu32 " at %" PRIu32 ",%" PRIu32
                ", %" PRIu64 " ms\n",
                frame.index + 1, frame.change.width, frame.change.height, frame.change.x,
                frame.change.y, frame.delay_ms);
  return true;
}

static void
text_plays (std::FILE *out, const InfoFacts &f)
{
  // This comes from the scan and not from the probe, so it is printed even where the probe refused
  // the stream or was not run.
  const Scan &s = *f.scan;
  if (s.num_plays == 0)
    std::fprintf (out, "  plays for ever%s\n", shape_reason (s.shape));
  else if (s.num_plays == 1)
    std::fprintf (out, "  plays once\n");
  else
    std::fprintf (out, "  plays %" PRIu32 " times%s\n", s.num_plays, shape_reason (s.shape));
}

bool
info_text (std::FILE *out, const InfoFacts &f)
{
  text_header (out, f);
  // Must come before the calls below, which read f.scan; that is promised only where the file is a
  // stream.
  if (!f.stream)
    return true;
  text_chunks (out, *f.scan);
  text_verdicts (out, f);
  text_plays (out, f);
  bool ok = true;
  if (has_play (f))
    {
      std::fprintf (
          out, "  one play: %" PRIu32 " frames, %" PRIu64 " ms, in %" PRIu32 " display calls%s\n",
          play_frames (f.play), play_duration_ms (f.play), f.steps,
          f.limit ? ", cut at the limit" : "");
      // A failed replay is remembered rather than returned at once, so the notes still follow.
      ok = play_replay (f.play, text_frame, out);
    }
  for (const char *const *note = f.notes; *note; ++note)
    std::fprintf (out, "  note: %s\n", *note);
  return ok;
}

/* The JSON. */

static void
json_string (std::FILE *out, const char *text)
{
  std::fputc ('"', out);
  for (const unsigned char *c = reinterpret_cast<const unsigned char *> (text); *c; ++c)
    {
      if (*c == '"' || *c == '\\')
        std::fprintf (out, "\\%c", *c);
      else if (*c < 0x20 || *c == 0x7F)
        std::fprintf (out, "\\u%04x", *c);
      else
        std::fputc (*c, out);
    }
  std::fputc ('"', out);
}

static void
json_header (std::FILE *out, const ScanHeader &h)
{
  // The key is already written by info_json, so a missing header still needs a value: null.
  if (!h.present)
    {
      std::fprintf (out, "null");
      return;
    }
  std::fprintf (out, "{\"width\": %" PRIu32 ", \"height\": %" PRIu32, h.width, h.height);
  // A JNG gets its width and height alone. The simplicity is decimal here, where the text has it
  // in hexadecimal: 0x00000041 there is 65 here.
  if (!h.jng)
    std::fprintf (out,
                  ", \"ticks_per_second\": %" PRIu32 ", \"frames\": %" PRIu32
                  ", \"layers\": %" PRIu32 ", \"play_time_ticks\": %" PRIu32
                  ", \"simplicity\": %" PRIu32,
                  h.ticks_per_second, h.frames, h.layers, h.play_time, h.simplicity);
  std::fprintf (out, "}");
}

static void
json_chunks (std::FILE *out, const Scan &s)
{
  std::fprintf (out, "  \"chunks\": {");
  for (std::size_t i = 0; i < s.types; ++i)
    {
      std::fprintf (out, "%s", i ? ", " : "");
      json_string (out, s.counts[i].type);
      std::fprintf (out, ": %" PRIu64, s.counts[i].count);
    }
  std::fprintf (out,
                "},\n  \"other_chunks\": %" PRIu64 ",\n  \"ended\": %s,\n  \"cut_at\": ", s.others,
                s.ended ? "true" : "false");
  // An offset of 0 stands for "not cut short" and becomes null. Either way the piece ends in a
  // comma, so another member has to follow.
  if (s.cut_at)
    std::fprintf (out, "%zu,\n", s.cut_at);
  else
    std::fprintf (out, "null,\n");
}

static void
json_verdicts (std::FILE *out, const InfoFacts &f)
{
  std::fprintf (out, "  \"check\": {\"accepted\": %s, \"rule\": ",
                f.check.rule == StreamRule::kSound ? "true" : "false");
  json_string (out, stream_rule_name (f.check.rule));
  if (f.check.rule != StreamRule::kSound)
    {
      std::fprintf (out, ", \"chunk\": ");
      json_string (out, f.check.chunk);
      std::fprintf (out, ", \"offset\": %zu", f.check.offset);
    }
  // A play stopped at a limit counts as accepted, though played is false.
  std::fprintf (out, "},\n  \"probe\": {\"ran\": %s, \"accepted\": %s, \"verdict\": ",
                f.probe_ran ? "true" : "false", f.played || f.limit ? "true" : "false");
  if (f.verdict && *f.verdict)
    json_string (out, f.verdict);
  else
    std::fprintf (out, "null");
  std::fprintf (out, ", \"reason\": ");
  // Only a refusal by the probe gives a reason here; where the check refused the stream, its rule,
  // chunk and offset above tell why.
  if (f.probe_ran && !f.played && !f.limit)
    json_string (out, f.reason);
  else
    std::fprintf (out, "null");
  std::fprintf (out, "},\n");
}

namespace {

// What json_frame carries from one call to the next: where to write, and whether a comma is due.
struct JsonFrames
{
  std::FILE *out;
  bool first;
};

} // namespace

extern "C" {
static bool json_frame (void *user, const PlayFrame &frame);
}

static bool
json_frame (void *user, const PlayFrame &frame)
{
  JsonFrames *j = static_cast<JsonFrames *> (user);
  // The comma goes before each frame but the first, because the callback cannot tell which frame
  // is the last and JSON allows no trailing comma.
  std::fprintf (j->out,
                "%s\n      {\"delay_ms\": %" PRIu64 ", \"x\": %" PRIu32 ", \"y\": %" PRIu32
                ", \"width\": %" PRIu32 ", \"height\": %" PRIu32 "}",
                j->first ? "" : ",", frame.delay_ms, frame.change.x, frame.change.y,
                frame.change.width, frame.change.height);
  j->first = false;
  return true;
}

static bool
json_play (std::FILE *out, const InfoFacts &f)
{
  std::fprintf (out, "  \"plays\": %" PRIu32 ",\n  \"repeats\": ", f.scan->num_plays);
  json_string (out, shape_name (f.scan->shape));
  std::fprintf (out, ",\n  \"play\": ");
  // Plays and repeats are known from the scan alone, so they are written even where the play
  // itself is null.
  if (!has_play (f))
    {
      std::fprintf (out, "null,\n");
      return true;
    }
  std::fprintf (out,
                "{\n    \"display_calls\": %" PRIu32 ",\n    \"frames\": %" PRIu32
                ",\n    \"duration_ms\": %" PRIu64 ",\n    \"stopped_at\": ",
                f.steps, play_frames (f.play), play_duration_ms (f.play));
  if (f.limit)
    json_string (out, f.limit);
  else
    std::fprintf (out, "null");
  std::fprintf (out, ",\n    \"frame_list\": [");
  JsonFrames frames = { out, true };
  const bool ok = play_replay (f.play, json_frame, &frames);
  // The list and the object are closed whatever play_replay returned, so that the members after
  // them still fit.
  std::fprintf (out, "\n    ]\n  },\n");
  return ok;
}

bool
info_json (std::FILE *out, const InfoFacts &f)
{
  std::fprintf (out, "{\n  \"file\": ");
  json_string (out, f.path);
  std::fprintf (out, ",\n  \"bytes\": %zu,\n  \"format\": ", f.bytes);
  // Nothing past the format is known without a stream, and f.scan must not be read, so the object
  // closes here with three members.
  if (!f.stream)
    {
      std::fprintf (out, "null\n}\n");
      return true;
    }
  json_string (out, f.scan->jng ? "JNG" : "MNG");
  std::fprintf (out, ",\n  \"header\": ");
  json_header (out, f.scan->header);
  std::fprintf (out, ",\n");
  json_chunks (out, *f.scan);
  json_verdicts (out, f);
  const bool ok = json_play (out, f);
  std::fprintf (out, "  \"notes\": [");
  for (const char *const *note = f.notes; *note; ++note)
    {
      // Only the first note has the address of the array itself, and so goes without a comma.
      std::fprintf (out, "%s", note == f.notes ? "" : ", ");
      json_string (out, *note);
    }
  std::fprintf (out, "]\n}\n");
  return ok;
}
