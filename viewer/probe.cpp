/* flickview-probe: plays one MNG stream, read from standard input, with
   libmng alone, inside a sandbox, and says in one line on standard output
   how it went:

     played frames=N end=HOW ms=T cpu=S leaked=B [digests=CRC,...]
     refused reason=WHY phase=PHASE

   HOW is display (it ran to its end), frames, time or work (the horizon
   came first).  WHY is one of signal:NAME, guard-page, freed-memory,
   double-free, memory, time or library:CODE.  The view plays a stream only
   when its probe has played it.

   Options: --background R,G,B (the view's colour, 16 bits a component),
   --digests (the CRC-32 of the canvas at every frame), and, for tests,
   --unconfined (the C library's heap, no limits on memory or time and no
   filter, as valgrind needs) and
   --test-open-after-filter PATH (tries to open PATH once the filter is in
   place). */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "guarded.h"
#include "player.h"
#include "sandbox.h"

namespace {

/* No stream the view may play needs more: its largest canvas is 300 MB
   and the library's largest image 800 MB. */
constexpr std::size_t kAddressSpace = std::size_t (2) << 30;
constexpr unsigned kCpuSeconds = 2;
/* The read and the first display together, and each later resumption,
   may take a second of processor time: the view's window does not answer
   meanwhile.  A play that has not come round to its start ends at the
   first frame boundary after half a second. */
constexpr double kCallSeconds = 1.0;
constexpr double kWorkSeconds = 0.5;
constexpr unsigned kMaxFrames = 3000;
constexpr std::uint64_t kMaxAnimationMs = std::uint64_t (5) * 60 * 1000;

/* A line built without the C library's formatting, which a signal handler
   may not use. */
struct Line
{
  char text[256];
  std::size_t length;

  Line &operator<< (const char *s)
  {
    while (*s && length < sizeof text - 1)
      text[length++] = *s++;
    return *this;
  }
  Line &operator<< (unsigned long long n)
  {
    char digits[24];
    int i = 0;
    do
      digits[i++] = char ('0' + n % 10);
    while ((n /= 10) != 0);
    while (i > 0 && length < sizeof text - 1)
      text[length++] = digits[--i];
    return *this;
  }
};

void
write_all (const char *text, std::size_t length)
{
  while (length > 0)
    {
      const ssize_t n = write (1, text, length);
      if (n <= 0)
        return;
      text += n;
      length -= std::size_t (n);
    }
}

[[noreturn]] void
refuse (const char *reason, const char *detail = "", PlayPhase phase = player_phase ())
{
  Line line = {};
  line << "refused reason=" << reason << detail << " phase=" << player_phase_name (phase) << "\n";
  write_all (line.text, line.length);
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
  if (signal == SIGXCPU || signal == SIGPROF)
    refuse ("time");
  if (signal == SIGSEGV || signal == SIGBUS)
    switch (guarded_classify (info->si_addr))
      {
      case GuardedFault::kGuardPage:
        refuse ("guard-page");
      case GuardedFault::kFreedMemory:
        refuse ("freed-memory");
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
  for (int s : { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGXCPU, SIGPROF })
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

/* The digests, in one growing block. */
struct Digests
{
  char *text;
  std::size_t length, capacity;
};

extern "C" void
note_frame (void *user, const unsigned char *canvas, std::size_t size)
{
  Digests *d = static_cast<Digests *> (user);
  if (d->length + 10 > d->capacity)
    {
      d->capacity = d->capacity * 2 + 1024;
      d->text = static_cast<char *> (std::realloc (d->text, d->capacity));
      if (!d->text)
        refuse ("memory");
    }
  static const char hex[] = "0123456789abcdef";
  const unsigned long crc = crc32 (crc32 (0, Z_NULL, 0), canvas, uInt (size));
  if (d->length > 0)
    d->text[d->length++] = ',';
  for (int shift = 28; shift >= 0; shift -= 4)
    d->text[d->length++] = hex[(crc >> shift) & 0xF];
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

bool
parse_background (const char *text, mng_uint16 background[3])
{
  for (int i = 0; i < 3; ++i)
    {
      char *end = NULL;
      const unsigned long v = std::strtoul (text, &end, 0);
      if (end == text || v > 0xFFFF || *end != (i < 2 ? ',' : '\0'))
        return false;
      background[i] = mng_uint16 (v);
      text = end + 1;
    }
  return true;
}

const char *
end_name (PlayEnd end)
{
  switch (end)
    {
    case PlayEnd::kDisplayEnded:
      return "display";
    case PlayEnd::kPeriod:
      return "period";
    case PlayEnd::kFrameHorizon:
      return "frames";
    case PlayEnd::kTimeHorizon:
      return "time";
    case PlayEnd::kWorkHorizon:
      return "work";
    case PlayEnd::kSlowCall:
    case PlayEnd::kLibraryError:
      break;
    }
  return "unknown";
}

int
usage ()
{
  static const char text[] = "usage: flickview-probe [--background R,G,B] [--digests] "
                             "[--unconfined] [--test-open-after-filter PATH] < STREAM\n";
  if (write (2, text, sizeof text - 1) < 0)
    return 2;
  return 2;
}

} // namespace

int
main (int argc, char **argv)
{
  PlayerOptions options = {};
  options.alloc = alloc_callback;
  options.release = free_callback;
  options.max_frames = kMaxFrames;
  options.max_animation_ms = kMaxAnimationMs;
  options.work_seconds = kWorkSeconds;
  options.call_seconds = kCallSeconds;
  options.alarm = true;
  bool confined = true;
  const char *test_open = NULL;
  Digests digests = {};
  for (int i = 1; i < argc; ++i)
    {
      if (std::strcmp (argv[i], "--background") == 0 && i + 1 < argc
          && parse_background (argv[i + 1], options.background))
        ++i;
      else if (std::strcmp (argv[i], "--digests") == 0)
        {
          options.on_frame = note_frame;
          options.user = &digests;
        }
      else if (std::strcmp (argv[i], "--unconfined") == 0)
        {
          /* Under valgrind everything takes many times longer: only the
             horizons of frames and animation time stay. */
          confined = false;
          options.alloc = plain_alloc_callback;
          options.release = plain_free_callback;
          options.work_seconds = options.call_seconds = 1e9;
          options.alarm = false;
        }
      else if (std::strcmp (argv[i], "--test-open-after-filter") == 0 && i + 1 < argc)
        test_open = argv[++i];
      else
        return usage ();
    }

  guarded_set_double_free_hook (on_double_free);
  if (!catch_signals ())
    refuse ("sandbox");
  if (confined && !(sandbox_limit (kAddressSpace, kCpuSeconds) && sandbox_enter ()))
    refuse ("sandbox");
  if (test_open)
    {
      const int opened = open (test_open, O_WRONLY | O_CREAT, 0600);
      if (opened >= 0)
        refuse ("sandbox", ":open");
    }

  std::size_t size = 0;
  unsigned char *input = read_input (&size);
  const PlayResult result = player_play (input, size, options);
  /* The view's allocator would have had to find what ran out here. */
  if (guarded_ran_out ())
    refuse ("memory", "", result.phase);
  if (result.end == PlayEnd::kLibraryError)
    {
      Line code = {};
      code << (unsigned long long) result.status;
      code.text[code.length] = '\0';
      refuse ("library:", code.text, result.phase);
    }
  if (result.end == PlayEnd::kSlowCall)
    refuse ("time", "", result.phase);

  Line line = {};
  line << "played frames=" << (unsigned long long) result.frames << " end="
       << end_name (result.end) << " period=" << (unsigned long long) result.period << " ms=" << (unsigned long long) result.animation_ms
       << " cpu=" << (unsigned long long) (player_cpu_seconds () * 1000) << " leaked="
       << (unsigned long long) guarded_live_blocks ();
  write_all (line.text, line.length);
  if (options.on_frame)
    {
      write_all (" digests=", 9);
      write_all (digests.text, digests.length);
    }
  write_all ("\n", 1);
  return 0;
}
