/* flickview-probe: plays one MNG stream with libmng alone, inside a
   sandbox, ahead of the view, and says on its standard output how far it
   has got and how it ended (contract.h).  It confines itself before it
   has any of the stream, and says so first; its programs then hand it the
   stream (--handed), and tools give it on standard input.

   Options: --background R,G,B (the view's colour, 16 bits a component),
   --digests (the CRC-32 of the canvas at every step), --credited (display
   calls only as the view grants them on descriptor 3), --canvas (the
   first picture handed back, for the thumbnailer), --frames (every
   picture of the play handed back as it changes, for the exporter),
   --handed (the stream
   handed over on descriptor 3 once the sandbox holds), and, for tests and
   tools, --steps N (stop after N display calls), --budget-ms N (every time
   budget),
   --late-clock-ms N (a clock that runs late, as a busy machine's does),
   --unconfined (the C library's heap, no limits and no filter, as valgrind
   needs) and --test-open-after-filter PATH (tries to open PATH once the
   filter is in place). */
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "contract.h"
#include "guarded/guarded.h"
#include "player.h"
#include "sandbox.h"

/* Writes LENGTH bytes whole; the pipe may take them in parts, and may make
   the probe wait until the view has read what went before. */
static void
emit_bytes (const unsigned char *bytes, std::size_t length)
{
  while (length > 0)
    {
      const ssize_t n = write (1, bytes, length);
      if (n <= 0)
        _exit (0);
      bytes += n;
      length -= std::size_t (n);
    }
}

static void
emit (const ProbeText &line)
{
  emit_bytes (reinterpret_cast<const unsigned char *> (line.text), line.length);
}

[[noreturn]] static void
refuse (ProbeReason reason, const char *detail = "", ProbePhase phase = player_phase ())
{
  ProbeText line;
  probe_line_refused (&line, reason, detail, phase);
  emit (line);
  _exit (0);
}

static const char *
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

/* A fault the allocator has found, if it has. */
static void
refuse_if_faulty (GuardedFault fault)
{
  switch (fault)
    {
    case GuardedFault::kGuardPage:
      refuse (ProbeReason::kGuardPage);
    case GuardedFault::kFreedMemory:
      refuse (ProbeReason::kFreedMemory);
    case GuardedFault::kOverrun:
      refuse (ProbeReason::kOverrun);
    case GuardedFault::kNone:
      break;
    }
}

extern "C" {
static void on_signal (int signal, siginfo_t *info, void *);
static mng_ptr alloc_callback (mng_size_t size);
static void free_callback (mng_ptr block, mng_size_t);
static mng_ptr plain_alloc_callback (mng_size_t size);
static void plain_free_callback (mng_ptr block, mng_size_t);
}

static void
on_signal (int signal, siginfo_t *info, void *)
{
  if (signal == SIGPROF)
    refuse (ProbeReason::kTime);
  if (signal == SIGSYS)
    refuse (ProbeReason::kSystemCall, sandbox_call_name (info->si_syscall));
  if (signal == SIGSEGV || signal == SIGBUS)
    refuse_if_faulty (guarded_classify (info->si_addr));
  refuse (ProbeReason::kSignal, signal_name (signal));
}

static void
on_double_free ()
{
  refuse (ProbeReason::kDoubleFree);
}

static void
on_invalid_free ()
{
  refuse (ProbeReason::kInvalidFree);
}

static bool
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
  for (int s : { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGPROF, SIGSYS })
    if (sigaction (s, &action, NULL) != 0)
      return false;
  return true;
}

/* All of standard input, in a block of its own. */
static unsigned char *
read_input (std::size_t *size)
{
  std::size_t capacity = 1 << 16, used = 0;
  unsigned char *input = static_cast<unsigned char *> (std::malloc (capacity));
  for (;;)
    {
      if (!input)
        refuse (ProbeReason::kMemory);
      const ssize_t n = read (0, input + used, capacity - used);
      if (n == 0)
        break;
      if (n < 0)
        refuse (ProbeReason::kInput);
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

/* Before a line that lets the view's library go on: where the probe's
   library has written freed memory or past a small block, the view's would
   write into blocks its heap has handed out again; where the probe's
   memory ran out, the view's would not have, and its library would go on
   where this one turned back.  Nothing past either is cleared. */
static void
refuse_if_unsound ()
{
  refuse_if_faulty (guarded_check ());
  if (guarded_ran_out ())
    refuse (ProbeReason::kMemory);
}

/* The view follows the read by its lines; one a piece would cost more than
   the pieces do where they are many and small. */
static constexpr long kReadReportNs = 1000000;

static long long
monotonic_ns ()
{
  timespec t = {};
  clock_gettime (CLOCK_MONOTONIC, &t);
  return static_cast<long long> (t.tv_sec) * 1000000000 + t.tv_nsec;
}

static void
note_read (void *, std::uint64_t offset)
{
  static long long last = 0;
  const long long now = monotonic_ns ();
  if (last != 0 && now - last < kReadReportNs)
    return;
  last = now;
  refuse_if_unsound ();
  ProbeText line;
  probe_line_read (&line, offset);
  emit (line);
}

static void
note_read_end (void *, std::uint64_t offset, mng_retcode status)
{
  refuse_if_unsound ();
  ProbeText line;
  probe_line_read_end (&line, offset, std::int32_t (status));
  emit (line);
}

/* What the program has written on the control descriptor and the probe
   has not heeded yet. */
static char control_text[256];
static std::size_t control_used = 0;

/* The stream, handed over on the control descriptor: the one line
   "stream BYTES" with the descriptor of a sealed file in memory, which
   lands on the lowest free descriptor, standard input, closed for it. */
static const unsigned char *
take_stream (std::size_t *size)
{
  alignas (cmsghdr) char room[CMSG_SPACE (sizeof (int))] = {};
  iovec data = { control_text, sizeof control_text };
  msghdr message = {};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = room;
  message.msg_controllen = sizeof room;
  ssize_t n;
  while ((n = recvmsg (kSandboxCreditFd, &message, 0)) < 0 && errno == EINTR)
    ;
  if (n == 0)
    _exit (0);
  const cmsghdr *passed = n > 0 ? CMSG_FIRSTHDR (&message) : nullptr;
  int fd = -1;
  if (passed && passed->cmsg_level == SOL_SOCKET && passed->cmsg_type == SCM_RIGHTS
      && passed->cmsg_len == CMSG_LEN (sizeof (int)) && !(message.msg_flags & MSG_CTRUNC))
    std::memcpy (&fd, CMSG_DATA (passed), sizeof fd);
  const char *newline
      = n > 0 ? static_cast<const char *> (memchr (control_text, '\n', std::size_t (n))) : nullptr;
  if (fd != 0 || !newline)
    refuse (ProbeReason::kInput);
  const ProbeLine line = probe_parse_line (control_text, std::size_t (newline - control_text));
  if (line.kind != ProbeLineKind::kStream || line.offset == 0 || line.offset > kProbeAddressSpace)
    refuse (ProbeReason::kInput);
  /* What follows the line, if it came with it, is the view's credit. */
  control_used = std::size_t (n) - std::size_t (newline + 1 - control_text);
  memmove (control_text, newline + 1, control_used);
  *size = std::size_t (line.offset);
  void *stream = mmap (nullptr, *size, PROT_READ, MAP_PRIVATE, 0, 0);
  if (stream == MAP_FAILED)
    refuse (ProbeReason::kMemory);
  return static_cast<const unsigned char *> (stream);
}

/* The view's colour, where it names it late, goes to the player's. */
static mng_uint16 *background;

/* Waits, costing nothing, until the view grants display call STEP; the
   view gone, the probe goes too. */
static void
await_credit (void *, unsigned step)
{
  static std::uint32_t granted = 0;
  char *buffer = control_text;
  std::size_t &used = control_used;
  while (step >= granted)
    {
      /* Lines the view may already have sent with the stream come first. */
      if (!memchr (buffer, '\n', used))
        {
          if (used == sizeof control_text)
            refuse (ProbeReason::kInput);
          const ssize_t n = read (kSandboxCreditFd, buffer + used, sizeof control_text - used);
          if (n <= 0)
            _exit (0);
          used += std::size_t (n);
        }
      char *line = buffer;
      for (char *end;
           (end = static_cast<char *> (memchr (line, '\n', used - std::size_t (line - buffer))));
           line = end + 1)
        {
          const ProbeLine said = probe_parse_line (line, std::size_t (end - line));
          if (said.kind == ProbeLineKind::kBackground)
            std::copy (said.background, said.background + 3, background);
          else if (said.kind == ProbeLineKind::kCredit)
            granted = std::max (granted, said.step);
          else
            refuse (ProbeReason::kInput);
        }
      used -= std::size_t (line - buffer);
      memmove (buffer, line, used);
    }
}

namespace {

/* What the step lines carry beyond the library's counters. */
struct StepReport
{
  bool digests;
  bool canvas; /* display call 0's canvas follows its line */
  bool frames; /* each picture, as it changes, follows its line */
};

/* The picture the last frame line left, to find what the next changed:
   a mapping of the probe's own, beside the library's memory. */
struct Shown
{
  unsigned char *canvas;
  std::size_t size;
};

} // namespace

static Shown shown;

/* The smallest box outside which CANVAS and the copy SHOWN hold the same
   bytes; empty where they hold the same everywhere. */
static ProbeBox
changed_box (const unsigned char *canvas, const unsigned char *copy, std::uint32_t width,
             std::uint32_t height)
{
  const std::size_t stride = std::size_t (width) * kProbeCanvasPixelBytes;
  std::uint32_t top = 0, bottom = height;
  while (top < height && std::memcmp (canvas + top * stride, copy + top * stride, stride) == 0)
    ++top;
  if (top == height)
    return {};
  while (std::memcmp (canvas + (bottom - 1) * stride, copy + (bottom - 1) * stride, stride) == 0)
    --bottom;
  std::uint32_t left = width, right = 0;
  for (std::uint32_t y = top; y < bottom; ++y)
    {
      const unsigned char *a = canvas + y * stride, *b = copy + y * stride;
      std::uint32_t x = 0;
      while (x < left && std::memcmp (a + std::size_t (x) * 4, b + std::size_t (x) * 4, 4) == 0)
        ++x;
      left = x;
      x = width;
      while (x > right
             && std::memcmp (a + std::size_t (x - 1) * 4, b + std::size_t (x - 1) * 4, 4) == 0)
        --x;
      right = x;
    }
  return { left, top, right - left, bottom - top };
}

/* Writes BOX of CANVAS, its rows one after the other, and copies it into
   the copy of what is shown. */
static void
emit_box (const unsigned char *canvas, std::uint32_t width, ProbeBox box)
{
  static unsigned char staged[1 << 20];
  const std::size_t stride = std::size_t (width) * kProbeCanvasPixelBytes;
  const std::size_t row = std::size_t (box.width) * kProbeCanvasPixelBytes;
  std::size_t used = 0;
  for (std::uint32_t y = box.y; y < box.y + box.height; ++y)
    {
      const std::size_t at = y * stride + std::size_t (box.x) * kProbeCanvasPixelBytes;
      std::memcpy (shown.canvas + at, canvas + at, row);
      if (row > sizeof staged)
        {
          emit_bytes (canvas + at, row);
          continue;
        }
      if (used + row > sizeof staged)
        {
          emit_bytes (staged, used);
          used = 0;
        }
      std::memcpy (staged + used, canvas + at, row);
      used += row;
    }
  emit_bytes (staged, used);
}

/* With --frames: the picture display call S left, as it changed since the
   last, after its step line. */
static void
note_frame (const PlayStep &s)
{
  if (s.status != kProbeStatusTimer && s.status != kProbeStatusEnded)
    return;
  /* The first picture, or one of a canvas the library made anew, is sent
     whole. */
  const bool whole = s.canvas_size != shown.size;
  if (whole)
    {
      if (shown.canvas)
        munmap (shown.canvas, shown.size);
      shown = {};
      void *copy = s.canvas_size == 0 ? nullptr
                                      : mmap (nullptr, s.canvas_size, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (copy == MAP_FAILED)
        refuse (ProbeReason::kMemory);
      shown = { static_cast<unsigned char *> (copy), s.canvas_size };
    }
  ProbeLine frame = {};
  frame.kind = ProbeLineKind::kFrame;
  frame.step = s.step;
  frame.delay_ms = s.delay;
  frame.width = s.width;
  frame.height = s.height;
  const ProbeBox box = s.canvas_size == 0 ? ProbeBox{}
                       : whole            ? ProbeBox{ 0, 0, s.width, s.height }
                                          : changed_box (s.canvas, shown.canvas, s.width, s.height);
  frame.change = box;
  ProbeText line;
  probe_line_frame (&line, frame);
  emit (line);
  emit_box (s.canvas, s.width, box);
}

static void
note_step (void *user, const PlayStep &s)
{
  const StepReport &wanted = *static_cast<const StepReport *> (user);
  refuse_if_unsound ();
  ProbeLine step = {};
  step.kind = ProbeLineKind::kStep;
  step.step = s.step;
  step.status = std::int32_t (s.status);
  step.frame = s.frame;
  step.layer = s.layer;
  step.playtime = s.playtime;
  step.took_ms = std::uint32_t (s.seconds * 1000);
  if (wanted.digests)
    {
      step.has_digest = true;
      step.digest = std::uint32_t (crc32 (crc32 (0, Z_NULL, 0), s.canvas, uInt (s.canvas_size)));
    }
  ProbeText line;
  probe_line_step (&line, step);
  emit (line);
  if (wanted.frames)
    note_frame (s);
  if (!wanted.canvas || s.step != 0)
    return;
  probe_line_canvas (&line, s.width, s.height);
  emit (line);
  emit_bytes (s.canvas, s.canvas_size);
}

/* A fault is found while the library works, not only before the next
   line: a call may run long, and what it does after the fault is no longer
   its own.  The check comes only every so often, at a small cost. */
static mng_ptr
alloc_callback (mng_size_t size)
{
  refuse_if_faulty (guarded_check_due ());
  return guarded_alloc (size);
}

static void
free_callback (mng_ptr block, mng_size_t)
{
  guarded_free (block);
  refuse_if_faulty (guarded_check_due ());
}

/* The C library's heap, which valgrind watches block by block. */
static mng_ptr
plain_alloc_callback (mng_size_t size)
{
  return size ? std::calloc (1, size) : NULL;
}

static void
plain_free_callback (mng_ptr block, mng_size_t)
{
  std::free (block);
}

/* How the play ended, once the handle is gone. */
static void
report (const PlayResult &result)
{
  ProbeText line;
  /* The cleanup too may have written freed memory. */
  refuse_if_faulty (guarded_check ());
  if (guarded_ran_out ())
    refuse (ProbeReason::kMemory, "", result.phase);
  if (result.verdict == PlayVerdict::kTooSlow)
    refuse (ProbeReason::kTime, "", result.phase);
  player_verdict (result, std::uint64_t (player_cpu_seconds () * 1000), guarded_live_blocks (),
                  &line);
  emit (line);
}

static int
usage ()
{
  ProbeText text;
  probe_usage (&text);
  if (write (2, text.text, text.length) < 0)
    return 2;
  return 2;
}

int
main (int argc, char **argv)
{
  ProbeOptions options;
  if (!probe_parse_arguments (argc, argv, &options))
    return usage ();

  static StepReport steps;
  steps = { options.digests, options.canvas, options.frames };
  PlayerOptions play = {};
  play.alloc = alloc_callback;
  play.release = free_callback;
  for (int i = 0; i < 3; ++i)
    play.background[i] = options.background[i];
  background = play.background;
  play.read_budget = (options.budget_ms ? options.budget_ms : kProbeReadBudgetMs) / 1000.0;
  play.step_budget = (options.budget_ms ? options.budget_ms : kProbeStepBudgetMs) / 1000.0;
  play.alarm = true;
  play.late_ms = options.late_ms;
  play.max_steps = options.max_steps;
  if (options.canvas)
    {
      play.alpha = true;
      play.max_steps = 1;
    }
  if (options.frames)
    play.alpha = true;
  play.on_read = note_read;
  play.on_read_end = note_read_end;
  if (options.credited)
    play.before_step = await_credit;
  play.on_step = note_step;
  play.user = &steps;
  if (options.unconfined)
    {
      /* Under valgrind everything takes many times longer: no budgets. */
      play.alloc = plain_alloc_callback;
      play.release = plain_free_callback;
      play.read_budget = play.step_budget = 0;
      play.alarm = false;
    }

  guarded_set_double_free_hook (on_double_free);
  guarded_set_invalid_free_hook (on_invalid_free);
  const bool control = options.credited || options.handed;
  /* The handed stream's descriptor takes standard input's place. */
  if (options.handed)
    close (0);
  if (!catch_signals () || !sandbox_follow_parent ())
    refuse (ProbeReason::kSandbox);
  if (!options.unconfined
      && !(sandbox_limit (kProbeAddressSpace, control)
           && sandbox_enter (options.credited, options.handed)))
    refuse (ProbeReason::kSandbox);
  if (options.test_open)
    {
      const int opened = open (options.test_open, O_WRONLY | O_CREAT, 0600);
      if (opened >= 0)
        refuse (ProbeReason::kSystemCall, "open");
    }
  ProbeText line;
  probe_line_sandbox (&line, !options.unconfined);
  emit (line);

  std::size_t size = 0;
  const unsigned char *input = options.handed ? take_stream (&size) : read_input (&size);
  report (player_play (input, size, play));
  return 0;
}
