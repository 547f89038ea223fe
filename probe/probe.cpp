/* flickview-probe: plays one MNG stream, read from its standard input, with
   libmng alone, inside a sandbox, ahead of the view, and says on its
   standard output how far it has got and how it ended (contract.h).

   Options: --background R,G,B (the view's colour, 16 bits a component),
   --digests (the CRC-32 of the canvas at every step), and, for tests and
   tools, --steps N (stop after N display calls: a file on standard output
   never makes it wait for a reader), --budget-ms N (every time budget),
   --late-clock-ms N (a clock that runs late, as a busy machine's does),
   --unconfined (the C library's heap, no limits and no filter, as valgrind
   needs) and --test-open-after-filter PATH (tries to open PATH once the
   filter is in place). */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <zlib.h>

#include <cstdlib>
#include <initializer_list>

#include "contract.h"
#include "guarded.h"
#include "player.h"
#include "sandbox.h"

namespace {

/* Writes a whole line; the pipe may take it in parts, and may make the
   probe wait until the view has read what went before. */
void
emit (const ProbeText &line)
{
  const char *text = line.text;
  std::size_t length = line.length;
  while (length > 0)
    {
      const ssize_t n = write (1, text, length);
      if (n <= 0)
        _exit (0);
      text += n;
      length -= std::size_t (n);
    }
}

[[noreturn]] void
refuse (const char *reason, const char *detail = "", PlayPhase phase = player_phase ())
{
  ProbeText line;
  probe_line_refused (&line, reason, detail, player_phase_name (phase));
  emit (line);
  _exit (0);
}

const char *
signal_name (int signal)
{
  switch (signal)
    {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "other";
    }
}

extern "C" void
on_signal (int signal, siginfo_t *info, void *)
{
  if (signal == SIGPROF)
    refuse ("time");
  if (signal == SIGSEGV || signal == SIGBUS)
    switch (guarded_classify (info->si_addr))
      {
      case GuardedFault::kGuardPage:
        refuse ("guard-page");
      case GuardedFault::kFreedMemory:
        refuse ("freed-memory");
      case GuardedFault::kOverrun:
        refuse ("overrun");
      case GuardedFault::kNone:
        break;
      }
  refuse ("signal:", signal_name (signal));
}

void
on_double_free ()
{
  refuse ("double-free");
}

bool
catch_signals ()
{
  static char stack[64 * 1024];
  const stack_t alternate = { stack, 0, sizeof stack };
  if (sigaltstack (&alternate, NULL) != 0)
    return false;
  struct sigaction action = {};
  action.sa_sigaction = on_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset (&action.sa_mask);
  for (int s : { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGPROF })
    if (sigaction (s, &action, NULL) != 0)
      return false;
  return true;
}

/* All of standard input, in a block of its own. */
unsigned char *
read_input (std::size_t *size)
{
  std::size_t capacity = 1 << 16, used = 0;
  unsigned char *input = static_cast<unsigned char *> (std::malloc (capacity));
  for (;;)
    {
      if (!input)
        refuse ("memory");
      const ssize_t n = read (0, input + used, capacity - used);
      if (n == 0)
        break;
      if (n < 0)
        refuse ("input");
      used += std::size_t (n);
      if (used == capacity)
        {
          capacity *= 2;
          input = static_cast<unsigned char *> (std::realloc (input, capacity));
        }
    }
  *size = used;
  return input;
}

/* Where the library's memory ran out here, the view's would not have: its
   library would go on where this one turned back.  Nothing past that point
   is cleared. */
void
refuse_if_ran_out ()
{
  if (guarded_ran_out ())
    refuse ("memory");
}

extern "C" void
note_read (void *, std::uint64_t offset)
{
  refuse_if_ran_out ();
  ProbeText line;
  probe_line_read (&line, offset);
  emit (line);
}

extern "C" void
note_read_end (void *, std::uint64_t offset, mng_retcode status)
{
  refuse_if_ran_out ();
  ProbeText line;
  probe_line_read_end (&line, offset, std::int32_t (status));
  emit (line);
}

extern "C" void
note_step (void *user, const PlayStep &s)
{
  refuse_if_ran_out ();
  ProbeLine step = {};
  step.kind = ProbeLineKind::kStep;
  step.step = s.step;
  step.status = std::int32_t (s.status);
  step.frame = s.frame;
  step.layer = s.layer;
  step.playtime = s.playtime;
  if (*static_cast<const bool *> (user))
    {
      step.has_digest = true;
      step.digest = std::uint32_t (crc32 (crc32 (0, Z_NULL, 0), s.canvas, uInt (s.canvas_size)));
    }
  ProbeText line;
  probe_line_step (&line, step);
  emit (line);
}

mng_ptr
alloc_callback (mng_size_t size)
{
  return guarded_alloc (size);
}

void
free_callback (mng_ptr block, mng_size_t)
{
  guarded_free (block);
}

/* The C library's heap, which valgrind watches block by block. */
mng_ptr
plain_alloc_callback (mng_size_t size)
{
  return size ? std::calloc (1, size) : NULL;
}

void
plain_free_callback (mng_ptr block, mng_size_t)
{
  std::free (block);
}

ProbeEnd
end_of (PlayEnd end)
{
  switch (end)
    {
    case PlayEnd::kPeriod:
      return ProbeEnd::kPeriod;
    case PlayEnd::kSteps:
      return ProbeEnd::kSteps;
    default:
      return ProbeEnd::kDisplay;
    }
}

/* How the play ended, once the handle is gone. */
void
report (const PlayResult &result)
{
  ProbeText line;
  if (guarded_ran_out ())
    refuse ("memory", "", result.phase);
  if (result.end == PlayEnd::kSlowCall)
    refuse ("time", "", result.phase);
  if (result.end == PlayEnd::kLibraryError)
    {
      probe_line_failed (&line, std::int32_t (result.status), player_phase_name (result.phase));
      emit (line);
      return;
    }
  ProbeLine played = {};
  played.kind = ProbeLineKind::kPlayed;
  played.step = result.steps;
  played.end = end_of (result.end);
  played.ms = result.animation_ms;
  played.cpu_ms = std::uint64_t (player_cpu_seconds () * 1000);
  played.leaked = guarded_live_blocks ();
  probe_line_played (&line, played);
  emit (line);
}

int
usage ()
{
  static const char text[] = "usage: flickview-probe [--background R,G,B] [--digests] "
                             "[--steps N] [--budget-ms N] [--late-clock-ms N] [--unconfined] "
                             "[--test-open-after-filter PATH] < STREAM\n";
  if (write (2, text, sizeof text - 1) < 0)
    return 2;
  return 2;
}

} // namespace

int
main (int argc, char **argv)
{
  ProbeOptions options;
  if (!probe_parse_arguments (argc, argv, &options))
    return usage ();

  static bool digests;
  digests = options.digests;
  PlayerOptions play = {};
  play.alloc = alloc_callback;
  play.release = free_callback;
  for (int i = 0; i < 3; ++i)
    play.background[i] = options.background[i];
  play.read_budget = (options.budget_ms ? options.budget_ms : kProbeReadBudgetMs) / 1000.0;
  play.step_budget = (options.budget_ms ? options.budget_ms : kProbeStepBudgetMs) / 1000.0;
  play.alarm = true;
  play.late_ms = options.late_ms;
  play.max_steps = options.max_steps;
  play.on_read = note_read;
  play.on_read_end = note_read_end;
  play.on_step = note_step;
  play.user = &digests;
  if (options.unconfined)
    {
      /* Under valgrind everything takes many times longer: no budgets. */
      play.alloc = plain_alloc_callback;
      play.release = plain_free_callback;
      play.read_budget = play.step_budget = 0;
      play.alarm = false;
    }

  guarded_set_double_free_hook (on_double_free);
  if (!catch_signals () || !sandbox_follow_parent ())
    refuse ("sandbox");
  if (!options.unconfined && !(sandbox_limit (kProbeAddressSpace) && sandbox_enter ()))
    refuse ("sandbox");
  if (options.test_open)
    {
      const int opened = open (options.test_open, O_WRONLY | O_CREAT, 0600);
      if (opened >= 0)
        refuse ("sandbox", ":open");
    }

  std::size_t size = 0;
  unsigned char *input = read_input (&size);
  report (player_play (input, size, play));
  return 0;
}
