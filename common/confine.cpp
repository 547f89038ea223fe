#include "confine.h"

#include <gio/gio.h>
#include <glib.h>

#include <fcntl.h>
#include <linux/landlock.h>
#include <linux/sockios.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "valgrind.h"

/* What Debian 12's headers, which know Landlock up to ABI 2, lack. */
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif
/* libseccomp knows it by the kernel's number, which these headers lack;
   it is the same on every architecture. */
#ifndef __NR_fchmodat2
#define __NR_fchmodat2 452
#endif
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

namespace {

/* The ruleset's attributes as ABI 6 has them; older kernels take the
   first of them only. */
struct RulesetAttr
{
  guint64 handled_access_fs;
  guint64 handled_access_net;
  guint64 scoped;
};

/* The rights each Landlock ABI knows, all of them refused: no rule grants
   any.  Signals stay unscoped: the probe was started before the
   confinement, outside its domain, and the view must still be able to end
   it. */
struct LandlockLevel
{
  int abi;
  guint64 fs, net, scoped;
  std::size_t size;
};

} // namespace

static constexpr guint64 kFs1
    = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE
      | LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE
      | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG
      | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK
      | LANDLOCK_ACCESS_FS_MAKE_SYM;
static constexpr guint64 kFs2 = kFs1 | LANDLOCK_ACCESS_FS_REFER;
static constexpr guint64 kFs3 = kFs2 | LANDLOCK_ACCESS_FS_TRUNCATE;
static constexpr guint64 kFs5 = kFs3 | LANDLOCK_ACCESS_FS_IOCTL_DEV;
static constexpr guint64 kTcp = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
static constexpr std::size_t kFsOnly = offsetof (RulesetAttr, handled_access_net);
static constexpr std::size_t kUnscoped = offsetof (RulesetAttr, scoped);

static constexpr LandlockLevel kLevels[] = {
  { 1, kFs1, 0, 0, kFsOnly },
  { 2, kFs2, 0, 0, kFsOnly },                                                   /* renames, links */
  { 3, kFs3, 0, 0, kFsOnly },                                                   /* truncation */
  { 4, kFs3, kTcp, 0, kUnscoped },                                              /* TCP */
  { 5, kFs5, kTcp, 0, kUnscoped },                                              /* device ioctls */
  { 6, kFs5, kTcp, LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET, sizeof (RulesetAttr) }, /* scopes */
  /* ABI 7 adds the logging of refusals, and no right. */
};

namespace {

/* Why the process is not wholly confined, for its one debug message. */
struct Notes
{
  char text[400];
};

} // namespace

static void note (Notes *notes, const char *format, ...) G_GNUC_PRINTF (2, 3);

static void
note (Notes *notes, const char *format, ...)
{
  const gsize used = std::strlen (notes->text);
  if (used)
    g_strlcat (notes->text, "; ", sizeof notes->text);
  const gsize start = std::strlen (notes->text);
  va_list args;
  va_start (args, format);
  g_vsnprintf (notes->text + start, gulong (sizeof notes->text - start), format, args);
  va_end (args);
}

/* The highest ABI the kernel offers, or 0 with the reason noted. */
static int
landlock_abi (Notes *notes)
{
  /* valgrind 3.19 knows no Landlock call, and says so on standard error. */
  if (RUNNING_ON_VALGRIND)
    {
      note (notes, "valgrind knows no Landlock call, so files stay open");
      return 0;
    }
  const long abi = syscall (SYS_landlock_create_ruleset, NULL, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi > 0)
    return int (abi);
  const int error = errno;
  note (notes, "%s (%s), so files stay open",
        error == EOPNOTSUPP ? "Landlock is disabled" : "the kernel has no Landlock",
        g_strerror (error));
  return 0;
}

/* Landlock confines the thread that applies it and those it starts later,
   not the others: each other thread is asked, by a signal, to apply the
   ruleset itself, as the kernel does with a system call filter for every
   thread.  Its handler uses system calls alone. */
static int shared_ruleset = -1;
static std::atomic<guint> threads_applied{ 0 }, threads_refused{ 0 };

extern "C" {
static void
confine_on_signal (int)
{
  const int saved = errno;
  if (prctl (PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) == 0
      && syscall (SYS_landlock_restrict_self, shared_ruleset, 0u) == 0)
    ++threads_applied;
  else
    ++threads_refused;
  errno = saved;
}
}

/* Threads started confined (confine_glib_worker_first), which need not be
   asked. */
static pid_t born_confined[4];
static guint born_confined_count;

static gboolean
is_born_confined (pid_t tid)
{
  for (guint i = 0; i < born_confined_count; ++i)
    if (born_confined[i] == tid)
      return TRUE;
  return FALSE;
}

/* The process's other threads, up to ROOM of them, but for those born
   confined; how many. */
static guint
other_threads (pid_t *tids, guint room)
{
  GDir *tasks = g_dir_open ("/proc/self/task", 0, NULL);
  const pid_t self = pid_t (syscall (SYS_gettid));
  guint count = 0;
  for (const char *name; tasks && (name = g_dir_read_name (tasks));)
    {
      const pid_t tid = pid_t (g_ascii_strtoll (name, NULL, 10));
      if (tid == self || is_born_confined (tid))
        continue;
      if (count < room)
        tids[count] = tid;
      ++count;
    }
  if (tasks)
    g_dir_close (tasks);
  return count;
}

/* Has every other thread apply RULESET; how many did not, within a second. */
static guint
restrict_other_threads (int ruleset)
{
  pid_t tids[64];
  const guint others = other_threads (tids, G_N_ELEMENTS (tids));
  if (others == 0 || others > G_N_ELEMENTS (tids))
    return others;
  struct sigaction action = {}, previous = {};
  action.sa_handler = confine_on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset (&action.sa_mask);
  const int signal = SIGRTMIN + 6;
  shared_ruleset = ruleset;
  threads_applied = threads_refused = 0;
  if (sigaction (signal, &action, &previous) != 0)
    return others;
  guint asked = 0, gone = 0;
  for (guint i = 0; i < others; ++i)
    if (syscall (SYS_tgkill, getpid (), tids[i], signal) == 0)
      ++asked;
    else
      gone += errno == ESRCH;
  const gint64 deadline = g_get_monotonic_time () + G_USEC_PER_SEC;
  while (threads_applied + threads_refused < asked && g_get_monotonic_time () < deadline)
    g_usleep (100);
  sigaction (signal, &previous, NULL);
  return others - gone - threads_applied;
}

/* The one rule a ruleset may hold: regular files made in FOLDER, and
   written, and nothing more beneath it. */
static gboolean
grant_folder (int ruleset, int folder, Notes *notes)
{
  struct landlock_path_beneath_attr beneath = {};
  beneath.allowed_access = LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_WRITE_FILE;
  beneath.parent_fd = folder;
  if (syscall (SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0u) == 0)
    return TRUE;
  note (notes, "Landlock refused the folder's rule (%s), so files stay open", g_strerror (errno));
  return FALSE;
}

/* The ruleset: every right Landlock knows at the kernel's ABI, none
   granted; -1 with the reason noted where there is none. */
static int
make_ruleset (Notes *notes)
{
  const int abi = landlock_abi (notes);
  if (abi == 0)
    return -1;
  const LandlockLevel *level = kLevels;
  for (const LandlockLevel &l : kLevels)
    if (l.abi <= abi)
      level = &l;
  const RulesetAttr attr = { level->fs, level->net, level->scoped };
  const int ruleset = int (syscall (SYS_landlock_create_ruleset, &attr, level->size, 0u));
  if (ruleset < 0)
    note (notes, "Landlock refused the ruleset (%s), so files stay open", g_strerror (errno));
  return ruleset;
}

static gboolean
restrict_files (Notes *notes, int folder)
{
  const int ruleset = make_ruleset (notes);
  if (ruleset < 0)
    return FALSE;
  if (folder >= 0 && !grant_folder (ruleset, folder, notes))
    {
      close (ruleset);
      return FALSE;
    }
  const guint open_to = restrict_other_threads (ruleset);
  const long applied = syscall (SYS_landlock_restrict_self, ruleset, 0u);
  const int error = errno;
  close (ruleset);
  if (applied != 0)
    note (notes, "Landlock refused to apply the ruleset (%s), so files stay open",
          g_strerror (error));
  else if (open_to > 0)
    note (notes, "Landlock does not hold for %u other threads, so files stay open to them",
          open_to);
  return applied == 0 && open_to == 0;
}

namespace {

/* Which processes a row guards: some rows hold only where the process
   needs no SysV shared memory of its own, which its X connection uses to
   hand the server pictures where the server offers it (MIT-SHM). */
enum class Scope : std::uint8_t
{
  kAlways,
  kWithoutSharedMemory,
  kOutsideValgrind, /* valgrind ends its threads with tkill */
};

/* One row of the system call filter: the call, and the one argument test
   that makes it refused, where there is one.  libseccomp compares an
   argument one way in a rule, and allows no exception to a deny rule in a
   filter that allows by default: where a call may name the process itself
   and nothing else, the row refuses any other value than the one by which
   the C library and the toolkit name it (0, or its pid). */
struct Refusal
{
  int call;
  int error;
  unsigned tests;
  scmp_arg_cmp test;
  Scope scope;
  const char *reason;
};

} // namespace

/* Stands for the process's own pid in a row, which is known only when the
   filter is built: no pid is that large. */
static constexpr scmp_datum_t kSelf = ~scmp_datum_t (0);

static constexpr Refusal
any (int call, const char *reason, int error = EPERM, Scope scope = Scope::kAlways)
{
  return { call, error, 0, { 0, SCMP_CMP_EQ, 0, 0 }, scope, reason };
}

static constexpr Refusal
when (int call, unsigned arg, scmp_datum_t mask, scmp_datum_t value, const char *reason)
{
  return { call, EPERM, 1, { arg, SCMP_CMP_MASKED_EQ, mask, value }, Scope::kAlways, reason };
}

/* Refused unless argument ARG is VALUE (kSelf: the process's pid). */
static constexpr Refusal
unless (int call, unsigned arg, scmp_datum_t value, const char *reason)
{
  return { call, EPERM, 1, { arg, SCMP_CMP_NE, value, 0 }, Scope::kAlways, reason };
}

static constexpr scmp_datum_t kInt = 0xffffffffu;
/* The kernel takes the commands of the SysV calls with or without its flag
   for the newer layouts (IPC_64) alike. */
static constexpr scmp_datum_t kIpcCommand = kInt & ~scmp_datum_t (0x100);
static constexpr int kIoprioWhoProcess = 1;
static constexpr const char *kFilesBeyondLandlock
    = "changes a file in a way Landlock does not govern";
static constexpr const char *kKernelKeys = "reads or adds to the user's kernel keys";
static constexpr const char *kExploit
    = "a door into the kernel that serves an exploit, never the view";
static constexpr const char *kSignalsOthers
    = "signals another process; the probe is signalled through its pidfd";
static constexpr const char *kRulesOthers
    = "changes how another process runs, or tells which processes are the user's";
static constexpr const char *kIpcByKey = "reaches another program's SysV object by its key";
static constexpr const char *kIpcListing = "lists or reads every SysV object of the machine";
static constexpr const char *kIpcUnneeded
    = "reaches SysV objects, which nothing needs without MIT-SHM";

/* What is refused: a deny list, so that whatever the view and its toolkit
   still do keeps working. */
static constexpr Refusal kRefusals[] = {
  any (SCMP_SYS (execve), "starts another program"),
  any (SCMP_SYS (execveat), "starts another program"),
  any (SCMP_SYS (fork), "starts a process, which may outlive the window"),
  any (SCMP_SYS (vfork), "starts a process, which may outlive the window"),
  when (SCMP_SYS (clone), 0, CLONE_THREAD, 0, "starts a process; threads are still allowed"),
  /* Its flags are out of the filter's reach; the C library then calls clone. */
  any (SCMP_SYS (clone3), "hides from the filter whether it starts a thread", ENOSYS),
  any (SCMP_SYS (ptrace), "reads or changes another process"),
  any (SCMP_SYS (process_vm_readv), "reads another process's memory"),
  any (SCMP_SYS (process_vm_writev), "changes another process's memory"),
  any (SCMP_SYS (pidfd_getfd), "takes a descriptor from another process"),
  /* Signal 0 included: it tells which processes are the user's. */
  unless (SCMP_SYS (kill), 0, kSelf, kSignalsOthers),
  unless (SCMP_SYS (tgkill), 0, kSelf, kSignalsOthers),
  unless (SCMP_SYS (rt_sigqueueinfo), 0, kSelf, kSignalsOthers),
  unless (SCMP_SYS (rt_tgsigqueueinfo), 0, kSelf, kSignalsOthers),
  /* The C library signals its threads with tgkill; a bare thread id may
     name any thread of the machine. */
  any (SCMP_SYS (tkill), kSignalsOthers, EPERM, Scope::kOutsideValgrind),
  /* The only pidfd the process holds is its probe's, taken before. */
  any (SCMP_SYS (pidfd_open), "takes a handle on another process, to signal it"),
  when (SCMP_SYS (fcntl), 1, kInt, F_SETOWN, "has another process signalled on input"),
  when (SCMP_SYS (fcntl), 1, kInt, F_SETOWN_EX, "has another process signalled on input"),
  when (SCMP_SYS (ioctl), 1, kInt, FIOSETOWN, "has another process signalled on input"),
  when (SCMP_SYS (ioctl), 1, kInt, SIOCSPGRP, "has another process signalled on input"),
  unless (SCMP_SYS (setpriority), 0, PRIO_PROCESS, kRulesOthers),
  unless (SCMP_SYS (setpriority), 1, 0, kRulesOthers),
  unless (SCMP_SYS (getpriority), 0, PRIO_PROCESS, kRulesOthers),
  unless (SCMP_SYS (getpriority), 1, 0, kRulesOthers),
  unless (SCMP_SYS (prlimit64), 0, 0, kRulesOthers),
  unless (SCMP_SYS (sched_setaffinity), 0, 0, kRulesOthers),
  unless (SCMP_SYS (sched_setparam), 0, 0, kRulesOthers),
  unless (SCMP_SYS (sched_setscheduler), 0, 0, kRulesOthers),
  unless (SCMP_SYS (sched_setattr), 0, 0, kRulesOthers),
  unless (SCMP_SYS (ioprio_set), 0, kIoprioWhoProcess, kRulesOthers),
  unless (SCMP_SYS (ioprio_set), 1, 0, kRulesOthers),
  unless (SCMP_SYS (migrate_pages), 0, 0, kRulesOthers),
  unless (SCMP_SYS (move_pages), 0, 0, kRulesOthers),
  any (SCMP_SYS (kcmp), "compares what other processes hold"),
  unless (SCMP_SYS (shmget), 0, IPC_PRIVATE, kIpcByKey),
  unless (SCMP_SYS (semget), 0, IPC_PRIVATE, kIpcByKey),
  unless (SCMP_SYS (msgget), 0, IPC_PRIVATE, kIpcByKey),
  when (SCMP_SYS (shmctl), 1, kIpcCommand, IPC_INFO, kIpcListing),
  when (SCMP_SYS (shmctl), 1, kIpcCommand, SHM_INFO, kIpcListing),
  when (SCMP_SYS (shmctl), 1, kIpcCommand, SHM_STAT, kIpcListing),
  when (SCMP_SYS (shmctl), 1, kIpcCommand, SHM_STAT_ANY, kIpcListing),
  when (SCMP_SYS (semctl), 2, kIpcCommand, IPC_INFO, kIpcListing),
  when (SCMP_SYS (semctl), 2, kIpcCommand, SEM_INFO, kIpcListing),
  when (SCMP_SYS (semctl), 2, kIpcCommand, SEM_STAT, kIpcListing),
  when (SCMP_SYS (semctl), 2, kIpcCommand, SEM_STAT_ANY, kIpcListing),
  when (SCMP_SYS (msgctl), 1, kIpcCommand, IPC_INFO, kIpcListing),
  when (SCMP_SYS (msgctl), 1, kIpcCommand, MSG_INFO, kIpcListing),
  when (SCMP_SYS (msgctl), 1, kIpcCommand, MSG_STAT, kIpcListing),
  when (SCMP_SYS (msgctl), 1, kIpcCommand, MSG_STAT_ANY, kIpcListing),
  /* An object's id can be guessed: where nothing in the process needs
     SysV memory, none is reached at all. */
  any (SCMP_SYS (shmat), kIpcUnneeded, EPERM, Scope::kWithoutSharedMemory),
  any (SCMP_SYS (shmctl), kIpcUnneeded, EPERM, Scope::kWithoutSharedMemory),
  any (SCMP_SYS (semop), kIpcUnneeded, EPERM, Scope::kWithoutSharedMemory),
  any (SCMP_SYS (semtimedop), kIpcUnneeded, EPERM, Scope::kWithoutSharedMemory),
  any (SCMP_SYS (semctl), kIpcUnneeded, EPERM, Scope::kWithoutSharedMemory),
  any (SCMP_SYS (msgsnd), kIpcUnneeded, EPERM, Scope::kWithoutSharedMemory),
  any (SCMP_SYS (msgrcv), kIpcUnneeded, EPERM, Scope::kWithoutSharedMemory),
  any (SCMP_SYS (msgctl), kIpcUnneeded, EPERM, Scope::kWithoutSharedMemory),
  any (SCMP_SYS (socket), "opens a connection; the X server's is already open"),
  any (SCMP_SYS (connect), "connects a socket to another peer"),
  any (SCMP_SYS (bind), "offers a service to other processes"),
  any (SCMP_SYS (listen), "offers a service to other processes"),
  any (SCMP_SYS (io_uring_setup), "opens files and connections out of the filter's sight"),
  any (SCMP_SYS (truncate), "empties a file, which Landlock governs only from ABI 3"),
  any (SCMP_SYS (chmod), kFilesBeyondLandlock),
  any (SCMP_SYS (fchmod), kFilesBeyondLandlock),
  any (SCMP_SYS (fchmodat), kFilesBeyondLandlock),
  any (SCMP_SYS (fchmodat2), kFilesBeyondLandlock),
  any (SCMP_SYS (chown), kFilesBeyondLandlock),
  any (SCMP_SYS (fchown), kFilesBeyondLandlock),
  any (SCMP_SYS (lchown), kFilesBeyondLandlock),
  any (SCMP_SYS (fchownat), kFilesBeyondLandlock),
  any (SCMP_SYS (utime), kFilesBeyondLandlock),
  any (SCMP_SYS (utimes), kFilesBeyondLandlock),
  any (SCMP_SYS (futimesat), kFilesBeyondLandlock),
  any (SCMP_SYS (utimensat), kFilesBeyondLandlock),
  any (SCMP_SYS (setxattr), kFilesBeyondLandlock),
  any (SCMP_SYS (lsetxattr), kFilesBeyondLandlock),
  any (SCMP_SYS (fsetxattr), kFilesBeyondLandlock),
  any (SCMP_SYS (removexattr), kFilesBeyondLandlock),
  any (SCMP_SYS (lremovexattr), kFilesBeyondLandlock),
  any (SCMP_SYS (fremovexattr), kFilesBeyondLandlock),
  any (SCMP_SYS (inotify_init), "follows what happens to the user's files"),
  any (SCMP_SYS (inotify_init1), "follows what happens to the user's files"),
  any (SCMP_SYS (fanotify_init), "follows what happens to the user's files"),
  when (SCMP_SYS (ioctl), 1, kInt, TIOCSTI, "types into the terminal it was started from"),
  when (SCMP_SYS (ioctl), 1, kInt, TIOCLINUX, "types into the console it was started from"),
  any (SCMP_SYS (keyctl), kKernelKeys),
  any (SCMP_SYS (add_key), kKernelKeys),
  any (SCMP_SYS (request_key), kKernelKeys),
  any (SCMP_SYS (unshare), "enters namespaces of its own, where the kernel grants more"),
  any (SCMP_SYS (setns), "enters another process's namespaces"),
  any (SCMP_SYS (bpf), kExploit),
  any (SCMP_SYS (perf_event_open), kExploit),
  any (SCMP_SYS (userfaultfd), kExploit),
};

/* Adds row R, for the process whose pid is SELF. */
static int
add_refusal (scmp_filter_ctx filter, const Refusal &r, pid_t self)
{
  scmp_arg_cmp test = r.test;
  if (test.datum_a == kSelf)
    test.datum_a = scmp_datum_t (self);
  return seccomp_rule_add_array (filter, SCMP_ACT_ERRNO (guint (r.error)), r.call, r.tests, &test);
}

static gboolean
holds (Scope scope, gboolean shared_memory)
{
  switch (scope)
    {
    case Scope::kAlways:
      return TRUE;
    case Scope::kWithoutSharedMemory:
      return !shared_memory;
    case Scope::kOutsideValgrind:
      return !RUNNING_ON_VALGRIND;
    }
  return TRUE;
}

/* Builds the filter from the table and installs it for every thread. */
static gboolean
filter_calls (Notes *notes, gboolean shared_memory)
{
  /* valgrind 3.19 knows no seccomp call, and says so on standard error,
     where libseccomp would try it: the filter goes in through prctl, for
     valgrind's own calls too. */
  if (RUNNING_ON_VALGRIND)
    seccomp_api_set (1);
  scmp_filter_ctx filter = seccomp_init (SCMP_ACT_ALLOW);
  if (!filter)
    {
      note (notes, "no system call filter (%s)", g_strerror (ENOMEM));
      return FALSE;
    }
  /* Calls of another architecture's table (int 0x80) would pass the rows
     by other numbers: they are refused whole. */
  int rc = seccomp_attr_set (filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO (EPERM));
  if (rc == 0 && seccomp_api_get () >= 2)
    rc = seccomp_attr_set (filter, SCMP_FLTATR_CTL_TSYNC, 1);
  const pid_t self = getpid ();
  for (const Refusal &r : kRefusals)
    if (rc == 0 && holds (r.scope, shared_memory))
      rc = add_refusal (filter, r, self);
  if (rc == 0)
    rc = seccomp_load (filter);
  seccomp_release (filter);
  if (rc != 0)
    note (notes, "no system call filter (%s)", g_strerror (-rc));
  return rc == 0;
}

/* GLib converts every message it writes, and every system error text it
   reads, between UTF-8 and the locale's character set, and the C library
   loads the converter from a file the first time it is opened: held open
   for the life of the process, it stays loaded. */
static GIConv held_converters[2];

static void
hold_converters (void)
{
  static gboolean held = FALSE;
  const char *charset = NULL;
  if (held || g_get_charset (&charset))
    return;
  held = TRUE;
  held_converters[0] = g_iconv_open (charset, "UTF-8");
  held_converters[1] = g_iconv_open ("UTF-8", charset);
}

extern "C" {
static void *
start_worker_confined (void *confined)
{
  Notes notes = {};
  const int ruleset = make_ruleset (&notes);
  if (ruleset >= 0)
    {
      *static_cast<gboolean *> (confined)
          = prctl (PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) == 0
            && syscall (SYS_landlock_restrict_self, ruleset, 0u) == 0;
      close (ruleset);
    }
  /* GTask's type, once registered, runs its pool's manager there. */
  g_type_ensure (G_TYPE_TASK);
  return NULL;
}
}

void
confine_glib_worker_first (void)
{
  pid_t before[64];
  const guint count = other_threads (before, G_N_ELEMENTS (before));
  pthread_t thread;
  gboolean confined = FALSE;
  if (count > G_N_ELEMENTS (before)
      || pthread_create (&thread, NULL, start_worker_confined, &confined) != 0)
    return;
  pthread_join (thread, NULL);
  if (!confined)
    return;
  /* The threads that were not there before: the worker, started by the
     confined thread, which has ended. */
  pid_t after[64];
  const guint now = other_threads (after, G_N_ELEMENTS (after));
  for (guint i = 0; i < std::min<guint> (now, G_N_ELEMENTS (after)); ++i)
    if (std::find (before, before + count, after[i]) == before + count
        && born_confined_count < G_N_ELEMENTS (born_confined))
      born_confined[born_confined_count++] = after[i];
}

gboolean
confine_process (gboolean shared_memory)
{
  return confine_process_writing_in (shared_memory, -1);
}

gboolean
confine_process_writing_in (gboolean shared_memory, int folder)
{
  /* The C library reads the time zone the first time it is needed, and
     GLib stamps every message with it. */
  tzset ();
  hold_converters ();
  Notes notes = {};
  if (prctl (PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0)
    {
      note (&notes, "no_new_privs could not be set (%s)", g_strerror (errno));
      g_debug ("not confined: %s", notes.text);
      return FALSE;
    }
  const gboolean files = restrict_files (&notes, folder);
  const gboolean calls = filter_calls (&notes, shared_memory);
  if (!files || !calls)
    g_debug ("not confined: %s", notes.text);
  return files && calls;
}
