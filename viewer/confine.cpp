#include "confine.h"

#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <ctime>

#if defined __has_include
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif
#ifndef RUNNING_ON_VALGRIND
#define RUNNING_ON_VALGRIND 0
#endif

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

/* How many threads the process has: Landlock confines the one that
   applies it and those it starts later, not the others. */
static guint
threads (void)
{
  GDir *tasks = g_dir_open ("/proc/self/task", 0, NULL);
  guint count = 0;
  while (tasks && g_dir_read_name (tasks))
    ++count;
  if (tasks)
    g_dir_close (tasks);
  return count;
}

static gboolean
restrict_files (Notes *notes)
{
  const int abi = landlock_abi (notes);
  if (abi == 0)
    return FALSE;
  const LandlockLevel *level = kLevels;
  for (const LandlockLevel &l : kLevels)
    if (l.abi <= abi)
      level = &l;
  const RulesetAttr attr = { level->fs, level->net, level->scoped };
  const guint others = threads ();
  const int ruleset = int (syscall (SYS_landlock_create_ruleset, &attr, level->size, 0u));
  if (ruleset < 0)
    {
      note (notes, "Landlock refused the ruleset (%s), so files stay open", g_strerror (errno));
      return FALSE;
    }
  const long applied = syscall (SYS_landlock_restrict_self, ruleset, 0u);
  const int error = errno;
  close (ruleset);
  if (applied != 0)
    note (notes, "Landlock refused to apply the ruleset (%s), so files stay open",
          g_strerror (error));
  else if (others > 1)
    note (notes, "Landlock holds for one thread of %u, so files stay open to the others", others);
  return applied == 0 && others <= 1;
}

namespace {

/* One row of the system call filter: the call, and the one argument test
   that makes it refused, where there is one. */
struct Refusal
{
  int call;
  int error;
  unsigned tests;
  scmp_arg_cmp test;
  const char *reason;
};

} // namespace

static constexpr Refusal
any (int call, const char *reason, int error = EPERM)
{
  return { call, error, 0, { 0, SCMP_CMP_EQ, 0, 0 }, reason };
}

static constexpr Refusal
when (int call, unsigned arg, scmp_datum_t mask, scmp_datum_t value, const char *reason)
{
  return { call, EPERM, 1, { arg, SCMP_CMP_MASKED_EQ, mask, value }, reason };
}

static constexpr scmp_datum_t kInt = 0xffffffffu;
static constexpr scmp_datum_t kIntSign = 0x80000000u;
static constexpr const char *kFilesBeyondLandlock
    = "changes a file in a way Landlock does not govern";
static constexpr const char *kKernelKeys = "reads or adds to the user's kernel keys";
static constexpr const char *kExploit
    = "a door into the kernel that serves an exploit, never the view";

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
  when (SCMP_SYS (kill), 0, kInt, 0, "signals the whole process group"),
  when (SCMP_SYS (kill), 0, kIntSign, kIntSign, "signals every process of the user, or a group"),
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

/* Builds the filter from the table and installs it for every thread. */
static gboolean
filter_calls (Notes *notes)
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
  for (const Refusal &r : kRefusals)
    if (rc == 0)
      rc = seccomp_rule_add_array (filter, SCMP_ACT_ERRNO (guint (r.error)), r.call, r.tests,
                                   &r.test);
  if (rc == 0)
    rc = seccomp_load (filter);
  seccomp_release (filter);
  if (rc != 0)
    note (notes, "no system call filter (%s)", g_strerror (-rc));
  return rc == 0;
}

gboolean
confine_process (void)
{
  /* The C library reads the time zone the first time it is needed, and
     GLib stamps every message with it. */
  tzset ();
  Notes notes = {};
  if (prctl (PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0)
    {
      note (&notes, "no_new_privs could not be set (%s)", g_strerror (errno));
      g_debug ("not confined: %s", notes.text);
      return FALSE;
    }
  const gboolean files = restrict_files (&notes);
  const gboolean calls = filter_calls (&notes);
  if (!files || !calls)
    g_debug ("not confined: %s", notes.text);
  return files && calls;
}

gboolean
confine_after_show (GtkWidget *window)
{
  /* An expose of the whole window paints it and the widgets drawn in its
     own window once, the frame among them. */
  GdkWindow *drawable = gtk_widget_get_window (window);
  if (drawable)
    {
      GdkEvent *event = gdk_event_new (GDK_EXPOSE);
      event->expose.window = GDK_WINDOW (g_object_ref (drawable));
      event->expose.area = window->allocation;
      event->expose.area.x = event->expose.area.y = 0;
      event->expose.region = gdk_region_rectangle (&event->expose.area);
      gtk_widget_send_expose (window, event);
      gdk_event_free (event);
    }
  return confine_process ();
}
