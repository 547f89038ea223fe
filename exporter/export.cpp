/* flickview-export [--frames DIR] IN [OUT]: one play of an MNG or JNG
   stream as libmng shows it, every frame and every delay exact, as an
   APNG (a still PNG where it has one frame), and with --frames every
   frame as a PNG of its own in DIR with their delays.
   flickview-export --info [--json] IN: what the stream is, and how it
   plays.

   The stream goes through the view's check, then to flickview-probe,
   which plays it with libmng alone, in its sandbox, and hands back each
   picture as it changes (run.h); where the stream repeats, it plays a
   copy that plays once (scan.h).  The program writes the file itself,
   with zlib (encode.h).  OUT is written under a temporary name beside it
   and renamed once whole; the work is done by a process of its own,
   which confines itself once its probe runs, writing through what was
   opened for it, while this one only waits for it and renames OUT, or
   removes what it wrote (output.h).  Whatever goes wrong costs OUT and
   nothing more: one line on standard error, exit status 1 (2 for a
   wrong command line). */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "apng.h"
#include "confine.h"
#include "encode.h"
#include "info.h"
#include "input.h"
#include "launch.h"
#include "output.h"
#include "reason.h"
#include "run.h"
#include "scan.h"
#include "streamcheck.h"

static const char kProgram[] = "flickview-export";

namespace {

struct Arguments
{
  bool info, json;
  const char *frames;
  const char *input, *output;
};

/* The stream, as it was read and as the probe plays it. */
struct Stream
{
  unsigned char *bytes;
  std::size_t size;
  Input file;
  Scan scan;
  std::uint8_t *copy; /* where the probe plays a copy */
  std::size_t copy_size;
};

} // namespace

static int
usage ()
{
  std::fprintf (stderr,
                "usage: %s [--frames DIR] IN.mng [OUT.png]\n"
                "       %s --info [--json] IN.mng\n",
                kProgram, kProgram);
  return 2;
}

/* The words after the options: IN, and OUT where there is one. */
static bool
parse_files (int argc, char **argv, int i, Arguments *a)
{
  if (i >= argc || argc - i > 2)
    return false;
  a->input = argv[i];
  a->output = i + 1 < argc ? argv[i + 1] : nullptr;
  if (a->info)
    return !a->output && !a->frames;
  return *a->input && (a->output || a->frames) && (!a->output || *a->output);
}

static bool
parse_arguments (int argc, char **argv, Arguments *a)
{
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i)
    {
      if (std::strcmp (argv[i], "--info") == 0)
        a->info = true;
      else if (std::strcmp (argv[i], "--json") == 0)
        a->json = true;
      else if (std::strcmp (argv[i], "--frames") == 0 && i + 1 < argc && *argv[i + 1])
        a->frames = argv[++i];
      else
        return false;
    }
  return (a->info || !a->json) && parse_files (argc, argv, i, a);
}

static int
give_up (const Arguments &a, const char *why)
{
  std::fprintf (stderr, "%s: %s: %s\n", kProgram, a.input, why);
  return 1;
}

static void
say_note (const Arguments &a, const char *note)
{
  std::fprintf (stderr, "%s: %s: %s\n", kProgram, a.input, note);
}

/* IN, read whole: a regular file or a pipe, no larger than the probe
   takes; false with the reason in WHY. */
static bool
read_input (const char *path, Stream *s, char *why, std::size_t room)
{
  int failed = input_open (path, true, kInputLargest, &s->file);
  if (failed == 0)
    failed = input_read_whole (s->file, kInputLargest, std::realloc, &s->bytes, &s->size);
  input_close (&s->file);
  return failed == 0 || say (why, room, "%s", input_reason (failed, true));
}

/* Whether the check lets the stream through, and the copy the probe
   plays, where it plays one; false with the reason in WHY. */
static bool
check (Stream *s, StreamVerdict *verdict, char *why, std::size_t room)
{
  *verdict = stream_check (s->bytes, s->size, kApngMaxSide, kApngMaxSide);
  if (verdict->rule == StreamRule::kSound && scan_rewrites (s->scan))
    {
      s->copy = scan_copy (s->bytes, s->size, s->scan, &s->copy_size);
      if (!s->copy)
        return say (why, room, "no memory for the stream");
      /* The copy plays less than the stream; the check sees it too. */
      *verdict = stream_check (s->copy, s->copy_size, kApngMaxSide, kApngMaxSide);
    }
  return verdict->rule == StreamRule::kSound
         || say (why, room, "refused by the stream check: %s at the %s chunk at byte %zu",
                 stream_rule_name (verdict->rule), verdict->chunk, verdict->offset);
}

/* What the APNG cannot say of the stream, and where the play stopped,
   one line each, null-ended. */
static void
notes_of (const Scan &scan, const Run &run, const char *notes[8])
{
  int n = 0;
  if (scan.notes & kScanIntroRepeats)
    notes[n++] = "what comes before the LOOP that never ends plays again with every "
                 "repeat of it";
  if (scan.notes & kScanEndClears)
    notes[n++] = "the stream clears the display after its last play; the APNG ends on "
                 "its last frame";
  if (scan.notes & kScanEndShowsFirst)
    notes[n++] = "the stream shows its first frame again after its last play; the APNG "
                 "ends on its last frame";
  static char limit[96];
  if (run.limit && std::strcmp (run.limit, "frames") == 0)
    std::snprintf (limit, sizeof limit, "the play stops at the limit of %" PRIu32 " display calls",
                   kPlayMaxSteps);
  else if (run.limit)
    std::snprintf (limit, sizeof limit,
                   "the play stops at the limit of %" PRIu64 " MiB of changed pixels",
                   kPlayMaxHeld >> 20);
  if (run.limit)
    notes[n++] = limit;
  notes[n] = nullptr;
}

/* The frames the play has of its own: a copy that plays once ends by
   clearing the display, which the library shows for a moment, then ends. */
static void
drop_ending (const Stream &s, Run *run)
{
  if (!scan_rewrites (s.scan) || run->limit || play_steps (run->play) < 3)
    return;
  if (run->statuses[0] == kProbeStatusTimer && run->statuses[1] == kProbeStatusEnded)
    play_drop (run->play, 2);
}

static const std::uint8_t *
played_bytes (const Stream &s, std::size_t *size)
{
  *size = s.copy ? s.copy_size : s.size;
  return s.copy ? s.copy : s.bytes;
}

/* The play, followed confined: false, with the reason in WHY. */
static bool
play_confined (Stream *s, Run *run, Play *play, int folder, char *why, std::size_t room)
{
  std::size_t size = 0;
  const std::uint8_t *bytes = played_bytes (*s, &size);
  if (!run_start (run, probe_locate (), bytes, size, probe_budget_override (), play))
    return say (why, room, "%s", run->reason);
  /* The probe holds the stream while it plays it. */
  std::free (s->copy);
  std::free (s->bytes);
  s->copy = nullptr;
  s->bytes = nullptr;
  /* From here on, whatever the probe hands back finds nothing to open. */
  confine_process_writing_in (FALSE, folder);
  if (!run_finish (run))
    return say (why, room, "%s", run->reason);
  drop_ending (*s, run);
  return true;
}

/* The work, in a process of its own: the probe's play, then the files. */
static int
export_play (const Arguments &a, Stream *s, Output *out)
{
  char why[256] = "";
  Play *play = play_new ();
  Run run = {};
  bool ok = play || say (why, sizeof why, "no memory for the play");
  ok = ok && play_confined (s, &run, play, out->folder, why, sizeof why);
  if (ok)
    {
      const char *notes[8];
      notes_of (s->scan, run, notes);
      for (const char *const *note = notes; *note; ++note)
        say_note (a, *note);
      const std::uint32_t plays = run.limit ? 1 : s->scan.num_plays;
      ok = encode_play (play, plays, out->fd, out->folder, why, sizeof why);
    }
  if (ok && out->fd >= 0 && fsync (out->fd) != 0 && errno != EINVAL)
    ok = say (why, sizeof why, "cannot write %s: %s", a.output, std::strerror (errno));
  play_free (play);
  output_close (out);
  return ok ? 0 : give_up (a, why);
}

/* A signal that would end this process first ends the one that works. */
static volatile sig_atomic_t stopped_by = 0;
static pid_t worker = 0;

extern "C" {
static void on_stop (int signal);
}

static void
on_stop (int signal)
{
  stopped_by = signal;
  if (worker > 0)
    kill (worker, SIGKILL);
}

static void
catch_stops ()
{
  struct sigaction action = {};
  action.sa_handler = on_stop;
  sigemptyset (&action.sa_mask);
  for (int signal : { SIGINT, SIGTERM, SIGHUP })
    sigaction (signal, &action, nullptr);
}

/* Waits for the worker; its exit status, or 1 where a signal ended it. */
static int
await_worker (const Arguments &a)
{
  int status = 0;
  while (waitpid (worker, &status, 0) < 0 && errno == EINTR)
    ;
  if (WIFEXITED (status))
    return WEXITSTATUS (status);
  if (!stopped_by)
    {
      char why[64];
      std::snprintf (why, sizeof why, "the export ended by signal %d", WTERMSIG (status));
      give_up (a, why);
    }
  return 1;
}

/* OUT and DIR made, the work handed to a process of its own, and OUT in
   place once it is whole. */
static int
export_main (const Arguments &a, Stream *s)
{
  char why[256] = "";
  Output out = {};
  if (!output_prepare (&out, a.output, a.frames, s->file, why, sizeof why))
    return give_up (a, why);
  std::fflush (nullptr);
  worker = fork ();
  if (worker == 0)
    _exit (export_play (a, s, &out));
  if (worker < 0)
    {
      output_discard (&out);
      output_close (&out);
      return give_up (a, std::strerror (errno));
    }
  catch_stops ();
  int status = await_worker (a);
  if (status == 0 && !stopped_by && !output_commit (&out, why, sizeof why))
    status = give_up (a, why);
  else if (status != 0 || stopped_by)
    output_discard (&out);
  output_close (&out);
  if (stopped_by)
    {
      signal (stopped_by, SIG_DFL);
      raise (stopped_by);
    }
  return status == 0 ? 0 : 1;
}

/* --info: the probe's play, confined, and all that is known, written. */
static int
info_main (const Arguments &a, Stream *s, bool stream, bool sound, const StreamVerdict &verdict,
           const char *why)
{
  InfoFacts facts = {};
  facts.path = a.input;
  facts.bytes = s->size;
  facts.stream = stream;
  facts.scan = &s->scan;
  facts.check = verdict;
  facts.probe_ran = stream && sound;
  facts.reason = why;
  facts.verdict = "";
  Run run = {};
  char reason[256] = "";
  Play *play = facts.probe_ran ? play_new () : nullptr;
  if (play && play_confined (s, &run, play, -1, reason, sizeof reason))
    {
      facts.played = run.played;
      facts.limit = run.limit;
      facts.steps = play_steps (play);
      facts.play = play;
      notes_of (s->scan, run, facts.notes);
    }
  else if (facts.probe_ran)
    facts.reason = reason;
  if (run.verdict[0])
    facts.verdict = run.verdict;
  const bool written = a.json ? info_json (stdout, facts) : info_text (stdout, facts);
  const bool exportable = facts.play != nullptr;
  play_free (play);
  if (std::fflush (stdout) != 0 || !written)
    return give_up (a, "cannot write the report");
  return exportable ? 0 : 1;
}

int
main (int argc, char **argv)
{
  Arguments a = {};
  if (!parse_arguments (argc, argv, &a))
    return usage ();

  char why[256] = "";
  Stream s = {};
  if (!read_input (a.input, &s, why, sizeof why))
    return give_up (a, why);
  const bool stream = stream_signature (s.bytes, s.size) != StreamKind::kNeither;
  StreamVerdict verdict = {};
  bool sound = false;
  if (stream)
    {
      scan_stream (s.bytes, s.size, &s.scan);
      sound = check (&s, &verdict, why, sizeof why);
    }
  else
    std::snprintf (why, sizeof why, "not an MNG or JNG stream");
  if (a.info)
    return info_main (a, &s, stream, sound, verdict, why);
  if (!sound)
    return give_up (a, why);
  return export_main (a, &s);
}
