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
#include <cstdlib>
#include <ctime>

namespace {

bool
set_limit (int resource, rlim_t soft, rlim_t hard)
{
  const rlimit limit = { soft, hard };
  return setrlimit (resource, &limit) == 0;
}

/* Closes every descriptor from FIRST on. */
bool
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

} // namespace

bool
sandbox_follow_parent ()
{
  /* Started by a parent that has already gone, it goes with its first
     write: nobody reads its pipe. */
  return prctl (PR_SET_PDEATHSIG, SIGKILL) == 0;
}

bool
sandbox_limit (std::size_t address_space, bool credited)
{
  return set_limit (RLIMIT_AS, address_space, address_space) && set_limit (RLIMIT_CORE, 0, 0)
         && close_from (credited ? kSandboxCreditFd + 1 : 3);
}

bool
sandbox_enter (bool credited)
{
  /* lcms stamps each colour profile libmng has it make with the local
     time, which the C library would look up in /etc/localtime: the zone is
     settled now. */
  if (setenv ("TZ", "UTC0", 1) != 0)
    return false;
  tzset ();
  scmp_filter_ctx filter = seccomp_init (SCMP_ACT_KILL_PROCESS);
  if (!filter)
    return false;
  auto allow = [filter] (int call, unsigned count, const scmp_arg_cmp *args) {
    return seccomp_rule_add_array (filter, SCMP_ACT_ALLOW, call, count, args) == 0;
  };
  const scmp_arg_cmp from_stdin[] = { { 0, SCMP_CMP_EQ, 0, 0 } };
  const scmp_arg_cmp from_credit[] = { { 0, SCMP_CMP_EQ, kSandboxCreditFd, 0 } };
  const scmp_arg_cmp to_stdout[] = { { 0, SCMP_CMP_EQ, 1, 0 } };
  const scmp_arg_cmp to_stderr[] = { { 0, SCMP_CMP_EQ, 2, 0 } };
  /* Memory that can be read and written, never run: the third argument's
     PROT_EXEC bit is clear. */
  const scmp_arg_cmp mapping[] = { { 2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0 } };
  const bool ok
      = allow (SCMP_SYS (read), 1, from_stdin)
        && (!credited || allow (SCMP_SYS (read), 1, from_credit))
        && allow (SCMP_SYS (write), 1, to_stdout) && allow (SCMP_SYS (write), 1, to_stderr)
        && allow (SCMP_SYS (mmap), 1, mapping) && allow (SCMP_SYS (mprotect), 1, mapping)
        && allow (SCMP_SYS (munmap), 0, NULL) && allow (SCMP_SYS (mremap), 0, NULL)
        && allow (SCMP_SYS (brk), 0, NULL) && allow (SCMP_SYS (madvise), 0, NULL)
        && allow (SCMP_SYS (clock_gettime), 0, NULL) && allow (SCMP_SYS (setitimer), 0, NULL)
        && allow (SCMP_SYS (rt_sigreturn), 0, NULL) && allow (SCMP_SYS (exit), 0, NULL)
        && allow (SCMP_SYS (exit_group), 0, NULL) && seccomp_load (filter) == 0;
  seccomp_release (filter);
  return ok;
}
