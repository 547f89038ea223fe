#include "sandbox.h"

#include <linux/close_range.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

static bool
set_limit (int resource, rlim_t soft, rlim_t hard)
{
  const rlimit limit = { soft, hard };
  return setrlimit (resource, &limit) == 0;
}

/* Closes every descriptor from FIRST on. */
static bool
close_from (unsigned first)
{
  if (syscall (SYS_close_range, first, ~0u, 0u) == 0)
    return true;
  if (errno != ENOSYS)
    return false;
  for (int fd = int (first); fd < 65536; ++fd)
    close (fd);
  return true;
}

bool
sandbox_follow_parent ()
{
  /* Started by a parent that has already gone, it goes with its first
     write: nobody reads its pipe. */
  return prctl (PR_SET_PDEATHSIG, SIGKILL) == 0;
}

bool
sandbox_limit (std::size_t address_space, bool control)
{
  return set_limit (RLIMIT_AS, address_space, address_space) && set_limit (RLIMIT_CORE, 0, 0)
         && close_from (control ? kSandboxCreditFd + 1 : 3);
}

namespace {

/* The calls the filter lets through, and why each is needed.  Any other
   traps: the probe names it and ends. */
enum class Argument : std::uint8_t
{
  kAny,
  kStdin,      /* the first argument is descriptor 0 */
  kCredit,     /* ... the credit descriptor */
  kStdout,     /* ... descriptor 1 */
  kStderr,     /* ... descriptor 2 */
  kNotRunnable /* the third argument's PROT_EXEC bit is clear */
};

/* Which plays a row is for. */
enum class Mode : std::uint8_t
{
  kAlways,
  kCredited, /* display calls granted on the control socket */
  kHanded,   /* the stream handed over on it */
};

struct Allowed
{
  int call;
  Argument argument;
  const char *reason;
  Mode mode;
};

} // namespace

static const Allowed kAllowed[] = {
  { SCMP_SYS (read), Argument::kStdin, "the stream", Mode::kAlways },
  { SCMP_SYS (read), Argument::kCredit, "the display calls the view grants", Mode::kCredited },
  { SCMP_SYS (recvmsg), Argument::kCredit, "the stream's descriptor, handed over", Mode::kHanded },
  { SCMP_SYS (write), Argument::kStdout, "the lines the view follows", Mode::kAlways },
  { SCMP_SYS (write), Argument::kStderr, "libjpeg's warnings", Mode::kAlways },
  { SCMP_SYS (mmap), Argument::kNotRunnable, "the library's memory and the stream, never run",
    Mode::kAlways },
  { SCMP_SYS (mprotect), Argument::kNotRunnable, "guard pages and freed blocks", Mode::kAlways },
  { SCMP_SYS (munmap), Argument::kAny, "memory given back", Mode::kAlways },
  { SCMP_SYS (mremap), Argument::kAny, "the C library's realloc of large blocks", Mode::kAlways },
  { SCMP_SYS (brk), Argument::kAny, "the C library's own heap", Mode::kAlways },
  { SCMP_SYS (madvise), Argument::kAny, "freed pages handed back to the kernel", Mode::kAlways },
  { SCMP_SYS (clock_gettime), Argument::kAny, "processor time for the budgets", Mode::kAlways },
  { SCMP_SYS (setitimer), Argument::kAny, "the budgets' alarm", Mode::kAlways },
  { SCMP_SYS (rt_sigreturn), Argument::kAny, "the end of a signal handler", Mode::kAlways },
  { SCMP_SYS (exit), Argument::kAny, "the end", Mode::kAlways },
  { SCMP_SYS (exit_group), Argument::kAny, "the end", Mode::kAlways },
};

/* The names of the system calls, looked up before the filter is in place,
   for a signal handler to give. */
static constexpr int kNamedCalls = 512;
static char call_names[kNamedCalls][24];

static void
name_calls ()
{
  for (int call = 0; call < kNamedCalls; ++call)
    {
      char *name = seccomp_syscall_resolve_num_arch (SCMP_ARCH_NATIVE, call);
      if (!name)
        continue;
      std::snprintf (call_names[call], sizeof call_names[call], "%s", name);
      std::free (name);
    }
}

static bool
add_rule (scmp_filter_ctx filter, const Allowed &allowed)
{
  scmp_arg_cmp compare = {};
  switch (allowed.argument)
    {
    case Argument::kAny:
      return seccomp_rule_add_array (filter, SCMP_ACT_ALLOW, allowed.call, 0, NULL) == 0;
    case Argument::kStdin:
      compare = { 0, SCMP_CMP_EQ, 0, 0 };
      break;
    case Argument::kCredit:
      compare = { 0, SCMP_CMP_EQ, scmp_datum_t (kSandboxCreditFd), 0 };
      break;
    case Argument::kStdout:
      compare = { 0, SCMP_CMP_EQ, 1, 0 };
      break;
    case Argument::kStderr:
      compare = { 0, SCMP_CMP_EQ, 2, 0 };
      break;
    case Argument::kNotRunnable:
      compare = { 2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0 };
      break;
    }
  return seccomp_rule_add_array (filter, SCMP_ACT_ALLOW, allowed.call, 1, &compare) == 0;
}

const char *
sandbox_call_name (long call)
{
  return call >= 0 && call < kNamedCalls && call_names[call][0] ? call_names[call] : "";
}

static bool
wanted (Mode mode, bool credited, bool handed)
{
  switch (mode)
    {
    case Mode::kAlways:
      return true;
    case Mode::kCredited:
      return credited;
    case Mode::kHanded:
      return handed;
    }
  return false;
}

bool
sandbox_enter (bool credited, bool handed)
{
  /* lcms stamps each colour profile libmng has it make with the local
     time, which the C library would look up in /etc/localtime: the zone is
     settled now. */
  if (setenv ("TZ", "UTC0", 1) != 0)
    return false;
  tzset ();
  name_calls ();
  scmp_filter_ctx filter = seccomp_init (SCMP_ACT_TRAP);
  if (!filter)
    return false;
  bool ok = true;
  for (const Allowed &allowed : kAllowed)
    if (wanted (allowed.mode, credited, handed))
      ok = ok && add_rule (filter, allowed);
  ok = ok && seccomp_load (filter) == 0;
  seccomp_release (filter);
  return ok;
}
