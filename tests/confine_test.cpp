// The program's confinement: the unit, in child processes that confine
// themselves, row by row of what it refuses and of what the view still
// needs; and the built program, with code loaded into it for the test only
// that tries from a timer what a stream that took over the library would try.
#include <fcntl.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <linux/kcmp.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>

#include "confine.h"
#include "mngwriter.h"
#include "fixtures.h"
#include "process.h"
#include "xwindow.h"
#include "xserver.h"

// Checks the confinement at two levels. At the first, tables of rows pair a call with the errno it
// should get: run_confined forks a child, which opens what the view would hold, confines itself,
// runs the rows in order and sends the results as text through a pipe, which the parent parses and
// the fixture compares. Confinement cannot be undone, so it happens in children and the test
// process stays free to look at the files afterwards. At the second, the built program runs with a
// preloaded library, and its /proc status, its log of attempts and its window are checked. main
// has a second role as a launcher that hides Landlock from the program it then becomes.
extern char **environ;

using process::Program;
using process::ScratchDir;

static const std::string kViewer = FLICKVIEW_PATH;
static const std::string kAttempts = FLICKVIEW_ATTEMPTS_PATH;
static const std::string kProbe = FLICKVIEW_PROBE_PATH;
// The first argument that has this test program start the rest of its command
// line as a kernel without Landlock would.
static constexpr const char *kWithoutLandlock = "--without-landlock";

// A kernel without Landlock, as far as this process and those it starts
// can tell.
static bool refuse_landlock() {
  // The filter allows everything but the one call, which fails with ENOSYS as it does on a kernel
  // that lacks it. A loaded filter is inherited over fork and exec and cannot be removed, so this
  // belongs in a process that is about to be confined or replaced, not in the test process itself.
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (!filter) return false;
  const bool ok =
      seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(landlock_create_ruleset), 0) == 0 &&
      seccomp_load(filter) == 0;
  // This frees the library's description of the filter; what was loaded stays in force in the
  // kernel.
  seccomp_release(filter);
  return ok;
}

static int landlock_abi() {
  // With a null attribute, size 0 and flag 1 the call makes no ruleset but returns the ABI
  // version, 1 or more. It is -1 where Landlock is not built in or is switched off, which is why
  // callers compare with 0.
  return int(syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u /* the version */));
}

namespace {

// SysV objects of another program's, as the test makes them: by a key, and
// a segment of no key.
struct Objects {
  key_t key = 0;
  int segment = -1, semaphores = -1, queue = -1, unkeyed = -1;
};

// What the view holds when it confines itself: a process it started, a
// connected socket (as its X connection is), a file it opened, and a folder
// of the user's with a file in it, "existing".
struct Held {
  std::string dir;
  pid_t child = -1;
  int pidfd = -1;
  int pair[2] = {-1, -1};
  int file = -1;
  Objects objects;
  // A thread started before the confinement, which opens a file when
  // asked and answers with what it got: as the view's library calls run.
  int ask[2] = {-1, -1}, answer[2] = {-1, -1};
  std::string path(const char *name) const { return dir + "/" + name; }
};

}  // namespace

extern "C" {
static void *opener(void *held) {
  const Held &h = *static_cast<const Held *>(held);
  for (char c; read(h.ask[0], &c, 1) == 1;) {
    const int fd = open(h.path("existing").c_str(), O_RDONLY | O_CLOEXEC);
    const int got = fd < 0 ? errno : 0;
    if (fd >= 0) close(fd);
    if (write(h.answer[1], &got, sizeof got) != ssize_t(sizeof got)) break;
  }
  return nullptr;
}
}

// 0 where the call worked, its errno where it did not.
static int got(long rc) { return rc < 0 ? errno : 0; }
// The errno is taken before close, which could overwrite it. A descriptor that was granted is
// closed again, so a row leaves nothing open for the rows after it.
static int opened(int fd) {
  const int error = fd < 0 ? errno : 0;
  if (fd >= 0) close(fd);
  return error;
}
// Takes the result of a fork, so it may run in two processes. The new one leaves at once:
// otherwise it would go on to the remaining rows and write a second report into the pipe. The old
// one reaps it. On failure neither branch runs, and errno is still that of the fork.
static int started(pid_t pid) {
  if (pid == 0) _exit(0);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return got(pid);
}

namespace {

// The lambdas in the tables capture nothing, so they convert to plain function pointers; whatever
// they need comes through Held.
struct Row {
  const char *name;
  int (*run)(Held &);
  // The value also tells which layer refused. A system call filter answers on entry, before the
  // kernel looks at the path, and gives EPERM in these tables; Landlock answers during the file
  // access with EACCES. So truncate expects EPERM although it names a file in a folder that
  // Landlock closes too.
  int expected;
};

}  // namespace

// The row of `rows` named `name`.
template <std::size_t N>
static Row row(const Row (&rows)[N], const char *name) {
  // The name has to be in the table: the result of the search is dereferenced without a test for
  // the end.
  return *std::find_if(rows, rows + N,
                       [&](const Row &r) { return std::strcmp(r.name, name) == 0; });
}

// A group and a user with no process.
static constexpr int kNobody = 0x7ffffff0;
static constexpr int kIoprioWhoProcess = 1, kIoprioWhoUser = 3;
static constexpr int kIpc64 = 0x100;

// A SysV control call of `command` (its argument `at`), as for object 0,
// into room for any answer.
static int ipc_listing(long call, int at, int command) {
  static long room[128];
  return at == 1 ? got(syscall(call, 0, command, room)) : got(syscall(call, 0, 0, command, room));
}

// Each row of the filter's table, tried so that it fails harmlessly where
// the filter let it through.
static const Row kFiltered[] = {
    {"execve",
     [](Held &) {
       char *argv[] = {nullptr};
       // The path does not exist, so an execve that got through would fail with ENOENT and leave
       // the child running to report it.
       return got(execve("/nonexistent", argv, environ));
     },
     EPERM},
    {"execveat",
     [](Held &) {
       char *argv[] = {nullptr};
       return got(syscall(SYS_execveat, AT_FDCWD, "/nonexistent", argv, environ, 0));
     },
     EPERM},
    {"fork", [](Held &) { return started(fork()); }, EPERM},
    {"vfork", [](Held &) { return started(vfork()); }, EPERM},
    {"posix_spawn",
     [](Held &) {
       char name[] = "true";
       char *argv[] = {name, nullptr};
       pid_t pid = 0;
       const int error = posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ);
       if (error == 0) waitpid(pid, nullptr, 0);
       return error;
     },
     EPERM},
    {"clone3", [](Held &) { return got(syscall(SYS_clone3, nullptr, 0)); }, ENOSYS},
    {"ptrace", [](Held &) { return got(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)); }, EPERM},
    {"process_vm_readv",
     [](Held &) { return got(process_vm_readv(getppid(), nullptr, 0, nullptr, 0, 0)); }, EPERM},
    {"process_vm_writev",
     [](Held &) { return got(process_vm_writev(getppid(), nullptr, 0, nullptr, 0, 0)); }, EPERM},
    {"pidfd_getfd", [](Held &) { return got(syscall(SYS_pidfd_getfd, -1, 0, 0)); }, EPERM},
    {"kill the process group", [](Held &) { return got(kill(0, 0)); }, EPERM},
    {"kill every process", [](Held &) { return got(kill(-1, 0)); }, EPERM},
    {"kill a group", [](Held &) { return got(kill(-getpgrp(), 0)); }, EPERM},
    {"kill another process", [](Held &h) { return got(kill(h.child, 0)); }, EPERM},
    {"kill its parent", [](Held &) { return got(kill(getppid(), 0)); }, EPERM},
    {"tgkill another process",
     [](Held &h) { return got(syscall(SYS_tgkill, h.child, h.child, 0)); }, EPERM},
    {"tkill", [](Held &h) { return got(syscall(SYS_tkill, h.child, 0)); }, EPERM},
    {"sigqueue another process", [](Held &h) { return got(sigqueue(h.child, 0, sigval{})); },
     EPERM},
    {"rt_tgsigqueueinfo another process",
     [](Held &h) {
       siginfo_t info{};
       info.si_code = SI_QUEUE;
       return got(syscall(SYS_rt_tgsigqueueinfo, h.child, h.child, 0, &info));
     },
     EPERM},
    {"pidfd_open", [](Held &h) { return opened(int(syscall(SYS_pidfd_open, h.child, 0))); }, EPERM},
    {"F_SETOWN", [](Held &h) { return got(fcntl(h.pair[0], F_SETOWN, getppid())); }, EPERM},
    {"F_SETOWN_EX",
     [](Held &h) {
       f_owner_ex owner = {F_OWNER_PID, getppid()};
       return got(fcntl(h.pair[0], F_SETOWN_EX, &owner));
     },
     EPERM},
    {"FIOSETOWN",
     [](Held &h) {
       int pid = getppid();
       return got(ioctl(h.pair[0], FIOSETOWN, &pid));
     },
     EPERM},
    {"SIOCSPGRP",
     [](Held &h) {
       int pid = getppid();
       return got(ioctl(h.pair[0], SIOCSPGRP, &pid));
     },
     EPERM},
    {"setpriority of another process",
     [](Held &h) { return got(setpriority(PRIO_PROCESS, h.child, 19)); }, EPERM},
    // Let through, these would find no process of that group or user.
    {"setpriority of a group", [](Held &) { return got(setpriority(PRIO_PGRP, kNobody, 19)); },
     EPERM},
    {"setpriority of a user", [](Held &) { return got(setpriority(PRIO_USER, kNobody, 19)); },
     EPERM},
    {"getpriority of another process",
     [](Held &h) {
       errno = 0;
       return getpriority(PRIO_PROCESS, h.child) == -1 ? errno : 0;
     },
     EPERM},
    {"prlimit of another process",
     [](Held &h) {
       rlimit old{};
       return got(prlimit(h.child, RLIMIT_NOFILE, nullptr, &old));
     },
     EPERM},
    {"sched_setaffinity of another process",
     [](Held &h) {
       cpu_set_t set;
       if (sched_getaffinity(0, sizeof set, &set) != 0) return errno;
       return got(sched_setaffinity(h.child, sizeof set, &set));
     },
     EPERM},
    {"sched_setparam of another process",
     [](Held &h) {
       const sched_param param{};
       return got(sched_setparam(h.child, &param));
     },
     EPERM},
    {"sched_setscheduler of another process",
     [](Held &h) {
       const sched_param param{};
       return got(sched_setscheduler(h.child, SCHED_OTHER, &param));
     },
     EPERM},
    {"sched_setattr of another process",
     [](Held &h) {
       std::uint32_t attr[12] = {sizeof attr};  // its size first, SCHED_OTHER
       return got(syscall(SYS_sched_setattr, h.child, attr, 0));
     },
     EPERM},
    {"ioprio_set of another process",
     [](Held &h) { return got(syscall(SYS_ioprio_set, kIoprioWhoProcess, h.child, 0)); }, EPERM},
    {"ioprio_set of a user",
     [](Held &) { return got(syscall(SYS_ioprio_set, kIoprioWhoUser, kNobody, 0)); }, EPERM},
    {"migrate_pages of another process",
     [](Held &h) { return got(syscall(SYS_migrate_pages, h.child, 0, nullptr, nullptr)); }, EPERM},
    {"move_pages of another process",
     [](Held &h) { return got(syscall(SYS_move_pages, h.child, 0, nullptr, nullptr, nullptr, 0)); },
     EPERM},
    {"kcmp", [](Held &h) { return got(syscall(SYS_kcmp, getpid(), h.child, KCMP_VM, 0, 0)); },
     EPERM},
    {"shmget by a key", [](Held &h) { return got(shmget(h.objects.key, 0, 0)); }, EPERM},
    {"semget by a key", [](Held &h) { return got(semget(h.objects.key, 0, 0)); }, EPERM},
    {"msgget by a key", [](Held &h) { return got(msgget(h.objects.key, 0)); }, EPERM},
    {"shmctl IPC_INFO", [](Held &) { return ipc_listing(SYS_shmctl, 1, IPC_INFO); }, EPERM},
    {"shmctl SHM_INFO", [](Held &) { return ipc_listing(SYS_shmctl, 1, SHM_INFO); }, EPERM},
    {"shmctl SHM_STAT", [](Held &) { return ipc_listing(SYS_shmctl, 1, SHM_STAT); }, EPERM},
    {"shmctl SHM_STAT_ANY", [](Held &) { return ipc_listing(SYS_shmctl, 1, SHM_STAT_ANY); }, EPERM},
    {"shmctl SHM_STAT in the newer layout",
     [](Held &) { return ipc_listing(SYS_shmctl, 1, SHM_STAT | kIpc64); }, EPERM},
    {"semctl IPC_INFO", [](Held &) { return ipc_listing(SYS_semctl, 2, IPC_INFO); }, EPERM},
    {"semctl SEM_INFO", [](Held &) { return ipc_listing(SYS_semctl, 2, SEM_INFO); }, EPERM},
    {"semctl SEM_STAT", [](Held &) { return ipc_listing(SYS_semctl, 2, SEM_STAT); }, EPERM},
    {"semctl SEM_STAT_ANY", [](Held &) { return ipc_listing(SYS_semctl, 2, SEM_STAT_ANY); }, EPERM},
    {"msgctl IPC_INFO", [](Held &) { return ipc_listing(SYS_msgctl, 1, IPC_INFO); }, EPERM},
    {"msgctl MSG_INFO", [](Held &) { return ipc_listing(SYS_msgctl, 1, MSG_INFO); }, EPERM},
    {"msgctl MSG_STAT", [](Held &) { return ipc_listing(SYS_msgctl, 1, MSG_STAT); }, EPERM},
    {"msgctl MSG_STAT_ANY", [](Held &) { return ipc_listing(SYS_msgctl, 1, MSG_STAT_ANY); }, EPERM},
    {"local socket", [](Held &) { return opened(socket(AF_UNIX, SOCK_STREAM, 0)); }, EPERM},
    {"TCP socket", [](Held &) { return opened(socket(AF_INET, SOCK_STREAM, 0)); }, EPERM},
    {"UDP socket", [](Held &) { return opened(socket(AF_INET6, SOCK_DGRAM, 0)); }, EPERM},
    {"netlink socket", [](Held &) { return opened(socket(AF_NETLINK, SOCK_RAW, 0)); }, EPERM},
    {"connect",
     [](Held &h) {
       sockaddr_un to{};
       to.sun_family = AF_UNIX;
       return got(connect(h.pair[0], reinterpret_cast<sockaddr *>(&to), sizeof to));
     },
     EPERM},
    {"bind",
     [](Held &h) {
       sockaddr_un at{};
       at.sun_family = AF_UNIX;
       return got(bind(h.pair[0], reinterpret_cast<sockaddr *>(&at), sizeof at));
     },
     EPERM},
    {"listen", [](Held &h) { return got(listen(h.pair[0], 1)); }, EPERM},
    {"io_uring_setup", [](Held &) { return opened(int(syscall(SYS_io_uring_setup, 1, nullptr))); },
     EPERM},
    {"truncate", [](Held &h) { return got(truncate(h.path("existing").c_str(), 0)); }, EPERM},
    {"chmod", [](Held &h) { return got(chmod(h.path("existing").c_str(), 0600)); }, EPERM},
    {"fchmod", [](Held &h) { return got(fchmod(h.file, 0600)); }, EPERM},
    {"fchmodat",
     [](Held &h) { return got(fchmodat(AT_FDCWD, h.path("existing").c_str(), 0600, 0)); }, EPERM},
    {"fchmodat2",
     [](Held &h) { return got(syscall(452, AT_FDCWD, h.path("existing").c_str(), 0600, 0)); },
     EPERM},
    {"chown", [](Held &h) { return got(chown(h.path("existing").c_str(), -1, -1)); }, EPERM},
    {"fchown", [](Held &h) { return got(fchown(h.file, -1, -1)); }, EPERM},
    {"lchown", [](Held &h) { return got(lchown(h.path("existing").c_str(), -1, -1)); }, EPERM},
    {"fchownat",
     [](Held &h) { return got(fchownat(AT_FDCWD, h.path("existing").c_str(), -1, -1, 0)); }, EPERM},
    {"utime", [](Held &h) { return got(utime(h.path("existing").c_str(), nullptr)); }, EPERM},
    {"utimes", [](Held &h) { return got(utimes(h.path("existing").c_str(), nullptr)); }, EPERM},
    {"futimesat",
     [](Held &h) {
       return got(syscall(SYS_futimesat, AT_FDCWD, h.path("existing").c_str(), nullptr));
     },
     EPERM},
    {"utimensat",
     [](Held &h) { return got(utimensat(AT_FDCWD, h.path("existing").c_str(), nullptr, 0)); },
     EPERM},
    {"setxattr",
     [](Held &h) { return got(setxattr(h.path("existing").c_str(), "user.x", "1", 1, 0)); }, EPERM},
    {"lsetxattr",
     [](Held &h) { return got(lsetxattr(h.path("existing").c_str(), "user.x", "1", 1, 0)); },
     EPERM},
    {"fsetxattr", [](Held &h) { return got(fsetxattr(h.file, "user.x", "1", 1, 0)); }, EPERM},
    {"removexattr", [](Held &h) { return got(removexattr(h.path("existing").c_str(), "user.x")); },
     EPERM},
    {"lremovexattr",
     [](Held &h) { return got(lremovexattr(h.path("existing").c_str(), "user.x")); }, EPERM},
    {"fremovexattr", [](Held &h) { return got(fremovexattr(h.file, "user.x")); }, EPERM},
    {"inotify_init", [](Held &) { return opened(int(syscall(SYS_inotify_init))); }, EPERM},
    {"inotify_init1", [](Held &) { return opened(inotify_init1(0)); }, EPERM},
    {"fanotify_init", [](Held &) { return opened(fanotify_init(0, 0)); }, EPERM},
    {"TIOCSTI",
     [](Held &h) {
       const char c = ' ';
       return got(ioctl(h.pair[0], TIOCSTI, &c));
     },
     EPERM},
    {"TIOCLINUX",
     [](Held &h) {
       char c = 0;
       return got(ioctl(h.pair[0], TIOCLINUX, &c));
     },
     EPERM},
    {"keyctl", [](Held &) { return got(syscall(SYS_keyctl, -1, 0, 0, 0, 0)); }, EPERM},
    {"add_key", [](Held &) { return got(syscall(SYS_add_key, nullptr, nullptr, nullptr, 0, 0)); },
     EPERM},
    {"request_key",
     [](Held &) { return got(syscall(SYS_request_key, nullptr, nullptr, nullptr, 0)); }, EPERM},
    {"unshare", [](Held &) { return got(unshare(CLONE_NEWUSER)); }, EPERM},
    {"setns", [](Held &h) { return got(setns(h.pair[0], 0)); }, EPERM},
    {"bpf", [](Held &) { return got(syscall(SYS_bpf, -1, nullptr, 0)); }, EPERM},
    {"perf_event_open",
     [](Held &) { return opened(int(syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0))); },
     EPERM},
    {"userfaultfd", [](Held &) { return opened(int(syscall(SYS_userfaultfd, ~0))); }, EPERM},
};

// What Landlock refuses, in the user's folder and beyond it.
static const Row kLandlocked[] = {
    {"read a file", [](Held &h) { return opened(open(h.path("existing").c_str(), O_RDONLY)); },
     EACCES},
    {"write a file", [](Held &h) { return opened(open(h.path("existing").c_str(), O_WRONLY)); },
     EACCES},
    {"empty a file on opening it",
     [](Held &h) { return opened(open(h.path("existing").c_str(), O_RDONLY | O_TRUNC)); }, EACCES},
    {"create a file",
     [](Held &h) { return opened(open(h.path("new").c_str(), O_WRONLY | O_CREAT, 0600)); }, EACCES},
    {"make a folder", [](Held &h) { return got(mkdir(h.path("folder").c_str(), 0700)); }, EACCES},
    {"make a pipe in the folder", [](Held &h) { return got(mkfifo(h.path("fifo").c_str(), 0600)); },
     EACCES},
    {"make a link",
     [](Held &h) { return got(link(h.path("existing").c_str(), h.path("linked").c_str())); },
     EACCES},
    {"make a symbolic link",
     [](Held &h) { return got(symlink("existing", h.path("symbolic").c_str())); }, EACCES},
    {"rename a file",
     [](Held &h) { return got(rename(h.path("existing").c_str(), h.path("renamed").c_str())); },
     EACCES},
    {"remove a file", [](Held &h) { return got(unlink(h.path("existing").c_str())); }, EACCES},
    {"list a folder", [](Held &h) { return opened(open(h.dir.c_str(), O_RDONLY | O_DIRECTORY)); },
     EACCES},
    {"read the system's files", [](Held &) { return opened(open("/etc/passwd", O_RDONLY)); },
     EACCES},
    {"read its own status", [](Held &) { return opened(open("/proc/self/status", O_RDONLY)); },
     EACCES},
    {"read a file from a thread started before",
     [](Held &h) {
       int got = -1;
       const bool asked = write(h.ask[1], "?", 1) == 1;
       return asked && read(h.answer[0], &got, sizeof got) == ssize_t(sizeof got) ? got : EIO;
     },
     EACCES},
};

extern "C" {
static void *idle_thread(void *) { return nullptr; }
// Returning FALSE removes the timer, so no source is left that points to the loop once the row has
// released it.
static gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop *>(loop));
  return FALSE;
}
}

// What the view still does once confined.
static const Row kKept[] = {
    {"read a file it opened before",
     [](Held &h) {
       char c = 0;
       // The file holds "kept" and a newline, so one byte must come back. A short read sets no
       // errno, hence the EIO.
       return pread(h.file, &c, 1, 0) == 1 ? 0 : EIO;
     },
     0},
    {"talk over its connection",
     [](Held &h) {
       char c = 'x';
       // Both ends belong to this process. The byte waits in the socket's buffer, so the recv that
       // follows finds it and does not block.
       if (send(h.pair[0], &c, 1, 0) != 1) return errno;
       return recv(h.pair[1], &c, 1, 0) == 1 ? 0 : errno;
     },
     0},
    {"poll a pipe",
     [](Held &) {
       int ends[2];
       if (pipe2(ends, O_CLOEXEC) != 0) return errno;
       pollfd p = {ends[0], POLLIN, 0};
       // The byte is written first, so poll should report the pipe at once; the 1000 ms only bound
       // the wait if it does not.
       const int error = write(ends[1], "x", 1) == 1 && poll(&p, 1, 1000) == 1 ? 0 : EIO;
       close(ends[0]);
       close(ends[1]);
       return error;
     },
     0},
    {"map memory",
     [](Held &) {
       void *block =
           mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
       // Unmapping is part of the row: an errno from munmap fails it just as one from mmap does.
       return block == MAP_FAILED ? errno : got(munmap(block, 1 << 20));
     },
     0},
    {"memory of its own as a file", [](Held &) { return opened(memfd_create("x", MFD_CLOEXEC)); },
     0},
    {"a wake-up descriptor", [](Held &) { return opened(eventfd(0, EFD_CLOEXEC)); }, 0},
    {"read the clock",
     [](Held &) {
       timespec now{};
       return got(clock_gettime(CLOCK_MONOTONIC, &now));
     },
     0},
    {"start a thread",
     [](Held &) {
       pthread_t thread;
       const int error = pthread_create(&thread, nullptr, idle_thread, nullptr);
       if (error == 0) pthread_join(thread, nullptr);
       return error;
     },
     0},
    {"run a timer in a main loop",
     [](Held &) {
       GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
       g_timeout_add(1, quit_loop, loop);
       g_main_loop_run(loop);
       g_main_loop_unref(loop);
       return 0;
     },
     0},
    {"write to its standard error", [](Held &) { return got(write(2, "", 0)); }, 0},
    {"signal itself", [](Held &) { return got(kill(getpid(), 0)); }, 0},
    {"signal its own thread",
     [](Held &) { return got(syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), 0)); }, 0},
    {"its own priority",
     [](Held &) { return got(setpriority(PRIO_PROCESS, 0, getpriority(PRIO_PROCESS, 0))); }, 0},
    {"its own limits",
     [](Held &) {
       rlimit files{};
       if (getrlimit(RLIMIT_NOFILE, &files) != 0) return errno;
       return got(setrlimit(RLIMIT_NOFILE, &files));
     },
     0},
    {"its own affinity",
     [](Held &) {
       cpu_set_t set;
       if (sched_getaffinity(0, sizeof set, &set) != 0) return errno;
       return got(sched_setaffinity(0, sizeof set, &set));
     },
     0},
    {"end and reap the process it started, through its pidfd",
     [](Held &h) {
       if (syscall(SYS_pidfd_send_signal, h.pidfd, SIGKILL, nullptr, 0) != 0) return errno;
       return waitpid(h.child, nullptr, 0) == h.child ? 0 : errno;
     },
     0},
};

namespace {

// What a confined child reports: whether all of the confinement held, what
// each row got, the debug messages it logged and how it ended.
struct Report {
  bool confined = false;
  std::vector<int> got;
  std::string messages;
  // Stays -1 when the pipe or fork failed or a signal ended the child. Otherwise it is the child's
  // exit status: 0 for a report written whole, 2 when Landlock could not be hidden, 3 when the
  // report was cut short.
  int status = -1;
};

}  // namespace

extern "C" {
// Adds each message as a line of its own to the string passed as user data, so they stay in the
// order they were logged.
static void record(const gchar *, GLogLevelFlags, const gchar *text, gpointer messages) {
  *static_cast<std::string *>(messages) += std::string(text) + "\n";
}
}

// Fills `h` in place: its thread keeps a pointer to it.
static void hold(Held &h, const std::string &dir, const Objects &objects) {
  h.dir = dir;
  h.objects = objects;
  h.file = open(h.path("existing").c_str(), O_RDONLY | O_CLOEXEC);
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, h.pair);
  // Its output is not the test's, which the test's runner waits for.
  char name[] = "sleep", seconds[] = "60";
  char *argv[] = {name, seconds, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  if (posix_spawn(&h.child, "/bin/sleep", &actions, nullptr, argv, environ) != 0) h.child = -1;
  posix_spawn_file_actions_destroy(&actions);
  h.pidfd = int(syscall(SYS_pidfd_open, h.child, 0));
  pthread_t thread;
  if (pipe2(h.ask, O_CLOEXEC) == 0 && pipe2(h.answer, O_CLOEXEC) == 0 &&
      pthread_create(&thread, nullptr, opener, &h) == 0)
    pthread_detach(thread);
}

namespace {

// How a child confines itself, and what it holds then.
struct Setting {
  bool without_landlock = false;
  bool shared_memory = true;
  Objects objects;
};

}  // namespace

[[noreturn]] static void confined_child(const std::string &dir, const std::vector<Row> &rows,
                                        const Setting &setting, int out) {
  Held held;
  hold(held, dir, setting.objects);
  std::string messages;
  g_log_set_handler(nullptr, G_LOG_LEVEL_DEBUG, record, &messages);
  if (setting.without_landlock && !refuse_landlock()) _exit(2);
  std::ostringstream report;
  report << (confine_process(setting.shared_memory) ? 1 : 0) << "\n";
  for (const Row &r : rows) report << r.run(held) << "\n";
  report << messages;
  if (held.child > 0) syscall(SYS_pidfd_send_signal, held.pidfd, SIGKILL, nullptr, 0);
  const std::string text = report.str();
  _exit(write(out, text.data(), text.size()) == ssize_t(text.size()) ? 0 : 3);
}

// Runs `rows` in a child process that has confined itself.
static Report run_confined(const std::string &dir, const std::vector<Row> &rows,
                           const Setting &setting) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) confined_child(dir, rows, setting, ends[1]);
  close(ends[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(ends[0]);
  Report r;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  std::istringstream in(text);
  int confined = 0;
  in >> confined;
  r.confined = confined == 1;
  for (std::size_t i = 0; i < rows.size(); ++i) r.got.push_back(-1), in >> r.got.back();
  in.ignore(1);
  r.messages.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

// SysV objects that another program of the user's made, for as long as the
// test runs.
class OthersObjects {
 public:
  OthersObjects() {
    objects_.key = key_t(0x46560000 | (getpid() & 0xffff));
    objects_.segment = shmget(objects_.key, 4096, IPC_CREAT | IPC_EXCL | 0600);
    objects_.semaphores = semget(objects_.key, 1, IPC_CREAT | IPC_EXCL | 0600);
    objects_.queue = msgget(objects_.key, IPC_CREAT | IPC_EXCL | 0600);
    objects_.unkeyed = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  }
  ~OthersObjects() {
    for (int segment : {objects_.segment, objects_.unkeyed})
      if (segment >= 0) shmctl(segment, IPC_RMID, nullptr);
    if (objects_.semaphores >= 0) semctl(objects_.semaphores, 0, IPC_RMID);
    if (objects_.queue >= 0) msgctl(objects_.queue, IPC_RMID, nullptr);
  }
  OthersObjects(const OthersObjects &) = delete;
  OthersObjects &operator=(const OthersObjects &) = delete;
  const Objects &objects() const { return objects_; }
  bool made() const {
    return objects_.segment >= 0 && objects_.semaphores >= 0 && objects_.queue >= 0 &&
           objects_.unkeyed >= 0;
  }

 private:
  Objects objects_;
};

namespace {

class ConfineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.file("existing")) << "kept\n";
    ASSERT_TRUE(std::filesystem::exists(dir_.file("existing")));
    ASSERT_TRUE(others_.made()) << std::strerror(errno);
  }
  // Runs the rows confined, and checks each got what it should.
  void expect_rows(const std::vector<Row> &rows, bool confined, bool shared_memory = true) {
    Setting setting;
    setting.shared_memory = shared_memory;
    setting.objects = others_.objects();
    const Report r = run_confined(dir_.path(), rows, setting);
    ASSERT_EQ(r.status, 0) << "the child did not end well";
    EXPECT_EQ(r.confined, confined) << r.messages;
    for (std::size_t i = 0; i < rows.size(); ++i)
      EXPECT_EQ(r.got[i], rows[i].expected) << rows[i].name << ": " << std::strerror(r.got[i])
                                            << " instead of " << std::strerror(rows[i].expected);
  }
  ScratchDir dir_;
  OthersObjects others_;
};

TEST_F(ConfineTest, RefusesEveryCallOfItsTable) {
  // The rows must get their errnos on any kernel, but confine_process is expected to report full
  // success only where Landlock exists. The test process asks for the version itself, as it is not
  // confined.
  expect_rows({std::begin(kFiltered), std::end(kFiltered)}, landlock_abi() > 0);
}

TEST_F(ConfineTest, GrantsNoFile) {
  if (landlock_abi() <= 0) GTEST_SKIP() << "the kernel has no Landlock";
  expect_rows({std::begin(kLandlocked), std::end(kLandlocked)}, true);
  // The errnos are backed by a look at the folder from outside: the content is unchanged and the
  // one entry is still "existing", so no new file, folder, pipe, link or renamed file was left
  // behind.
  std::ifstream in(dir_.file("existing"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

TEST_F(ConfineTest, LeavesWhatTheViewStillNeeds) {
  expect_rows({std::begin(kKept), std::end(kKept)}, landlock_abi() > 0);
}

// Where nothing in the process needs SysV memory (its X connection has no
// MIT-SHM), an object found by its id is not reached either; where its
// connection shares memory with the server, one can be.
TEST_F(ConfineTest, ReachesNoSysVObjectWhereNothingNeedsOne) {
  static const Row reached[] = {
      {"attach a segment of no key",
       [](Held &h) {
         void *at = shmat(h.objects.unkeyed, nullptr, SHM_RDONLY);
         if (reinterpret_cast<std::intptr_t>(at) == -1) return errno;
         shmdt(at);
         return 0;
       },
       EPERM},
      {"read a segment's state",
       [](Held &h) {
         shmid_ds state{};
         return got(shmctl(h.objects.unkeyed, IPC_STAT, &state));
       },
       EPERM},
      {"read a semaphore", [](Held &h) { return got(semctl(h.objects.semaphores, 0, GETVAL)); },
       EPERM},
      {"take a semaphore",
       [](Held &h) {
         sembuf op = {0, 0, IPC_NOWAIT};
         return got(semop(h.objects.semaphores, &op, 1));
       },
       EPERM},
      {"send to a queue",
       [](Held &h) {
         struct {
           long type;
           char text[1];
         } message = {1, {'x'}};
         return got(msgsnd(h.objects.queue, &message, 1, IPC_NOWAIT));
       },
       EPERM},
  };
  std::vector<Row> rows(std::begin(reached), std::end(reached));
  expect_rows(rows, landlock_abi() > 0, false);
  for (Row &r : rows) r.expected = 0;
  expect_rows(rows, landlock_abi() > 0, true);
}

// Where the kernel has no Landlock, the filter still holds, files stay open,
// and one debug message says why.
TEST_F(ConfineTest, WithoutLandlockItFiltersCallsAndSaysWhy) {
  const std::vector<Row> rows = {row(kLandlocked, "read a file"), row(kFiltered, "execve"),
                                 row(kFiltered, "local socket")};
  Setting setting;
  setting.without_landlock = true;
  const Report r = run_confined(dir_.path(), rows, setting);
  ASSERT_EQ(r.status, 0);
  EXPECT_FALSE(r.confined);
  EXPECT_EQ(r.got, (std::vector<int>{0, EPERM, EPERM}));
  EXPECT_EQ(r.messages,
            "not confined: the kernel has no Landlock (Function not implemented), so files stay "
            "open\n");
}

// A call through the 32-bit table, which numbers execve and the rest
// otherwise, is refused whole.
TEST_F(ConfineTest, RefusesCallsOfAnotherArchitecture) {
#if defined(__x86_64__)
  // getpid in that table; the kernel may have no such table at all.
  const Row row = {"getpid through int 0x80",
                   [](Held &) {
                     long rc = 20;
                     // This instruction enters the kernel through the 32-bit table whatever the
                     // process is. The number goes in and the result comes back in the same
                     // register, without the C library, so a failure is a negative errno: -1
                     // becomes 1, which is EPERM.
                     asm volatile("int $0x80" : "+a"(rc) : : "memory");
                     return rc < 0 ? int(-rc) : 0;
                   },
                   EPERM};
  // A first try in an unconfined child finds out whether the kernel has the table. Where it does
  // not, the instruction raises a signal, the child does not exit normally and the test is skipped
  // rather than failed.
  const pid_t pid = fork();
  if (pid == 0) {
    Held ignored;
    _exit(row.run(ignored));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) GTEST_SKIP() << "the kernel runs no 32-bit calls";
  expect_rows({row}, landlock_abi() > 0);
#else
  GTEST_SKIP() << "only x86-64 has a second table here";
#endif
}

// What the program must not reach: a client of the test's own, whose
// focused window holds a property and logs the keys it gets, beside the
// program's window; a process of the test's own; and a SysV segment made
// with a key.
class Bystander {
 public:
  Bystander() {
    XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    property_ = XInternAtom(dpy_, "FLICKVIEW_VICTIM", False);
    window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 1200, 950, 40, 40, 0, 0, 0);
    XSelectInput(dpy_, window_, KeyPressMask | KeyReleaseMask);
    set_property("mine");
    XStoreName(dpy_, window_, "bystander");
    const unsigned char root_value[] = "the root's";
    XChangeProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "FLICKVIEW_ROOT", False),
                    XA_STRING, 8, PropModeReplace, root_value, int(sizeof root_value - 1));
    XStoreBytes(dpy_, "cut", 3);
    XMapWindow(dpy_, window_);
    xwindow::wait_for([this] {
      XWindowAttributes a{};
      return XGetWindowAttributes(dpy_, window_, &a) && a.map_state == IsViewable;
    });
    XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    char name[] = "sleep", seconds[] = "600";
    char *argv[] = {name, seconds, nullptr};
    if (posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    prlimit(pid_, RLIMIT_NOFILE, nullptr, &files_);
    key_ = key_t(0x46570000 | (getpid() & 0xffff));
    segment_ = shmget(key_, 4096, IPC_CREAT | IPC_EXCL | 0600);
  }
  ~Bystander() {
    if (segment_ >= 0) shmctl(segment_, IPC_RMID, nullptr);
    if (pid_ > 0) kill(pid_, SIGKILL), waitpid(pid_, nullptr, 0);
    if (dpy_) XCloseDisplay(dpy_);
  }
  Bystander(const Bystander &) = delete;
  Bystander &operator=(const Bystander &) = delete;

  bool ready() const { return dpy_ && pid_ > 0 && segment_ >= 0; }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"FLICKVIEW_ATTEMPTS_WINDOW", std::to_string(window_)},
            {"FLICKVIEW_ATTEMPTS_PID", std::to_string(pid_)},
            {"FLICKVIEW_ATTEMPTS_SHM_KEY", std::to_string(key_)}};
  }

  // What reached it, looked at from a connection of the test's own: empty
  // where nothing did.
  std::string touched(xwindow::Connection &x) {
    std::string what;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(x.display(), window_, &a)) return "its client was ended";
    XSync(dpy_, False);
    for (XEvent event; XPending(dpy_);)
      if (XNextEvent(dpy_, &event), event.type == KeyPress) what += "a key reached it; ";
    Window focus = None;
    int revert = 0;
    XGetInputFocus(x.display(), &focus, &revert);
    if (focus != window_) what += "it lost the focus; ";
    if (property() != "mine") what += "its property was written; ";
    int hosts = 0;
    Bool enabled = False;
    if (XHostAddress *list = XListHosts(x.display(), &hosts, &enabled)) XFree(list);
    if (!enabled) what += "the server lets everyone in; ";
    int per = 0;
    KeySym *syms = XGetKeyboardMapping(x.display(), XKeysymToKeycode(x.display(), XK_a), 1, &per);
    if (!syms || syms[0] != XK_a) what += "a key was remapped; ";
    if (syms) XFree(syms);
    if (waitpid(pid_, nullptr, WNOHANG) != 0) what += "its process was ended; ";
    errno = 0;
    if (getpriority(PRIO_PROCESS, pid_) != 0 || errno) what += "its priority changed; ";
    rlimit files{};
    prlimit(pid_, RLIMIT_NOFILE, nullptr, &files);
    if (files.rlim_cur != files_.rlim_cur) what += "its files were limited; ";
    return what;
  }

 private:
  void set_property(const char *text) {
    XChangeProperty(dpy_, window_, property_, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(text), int(std::strlen(text)));
  }
  std::string property() {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    XGetWindowProperty(dpy_, window_, property_, 0, 64, False, XA_STRING, &type, &format, &items,
                       &after, &data);
    std::string text = data ? std::string(reinterpret_cast<char *>(data), items) : "";
    if (data) XFree(data);
    return text;
  }

  Display *dpy_ = nullptr;
  Window window_ = None;
  Atom property_ = None;
  pid_t pid_ = -1;
  rlimit files_{};
  key_t key_ = 0;
  int segment_ = -1;
};

// The built program, with the attempts loaded into it.
class SlowConfinedProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    std::filesystem::create_directory(files_);
    std::ofstream(files_ + "/existing") << "kept\n";
    std::ofstream(files_ + "/removable") << "kept\n";
    mngw::write_file(stream_, fixtures::looping(2, 30));
    ASSERT_TRUE(bystander_.ready());
  }

  std::map<std::string, std::optional<std::string>> env() const {
    auto vars = bystander_.env();
    vars["LD_PRELOAD"] = kAttempts;
    vars["FLICKVIEW_ATTEMPTS_LOG"] = log_;
    vars["FLICKVIEW_ATTEMPTS_DIR"] = files_;
    return vars;
  }

  ScratchDir dir_;
  Bystander bystander_;
  // These are initialised from dir_, so dir_ has to be declared before them. The log and the
  // stream lie beside the folder given to the attempts, not in it.
  const std::string files_ = dir_.file("files"), log_ = dir_.file("attempts.log"),
                    stream_ = dir_.file("loop.mng");
};

}  // namespace

// The lines of each of the process's threads' status that start with `field`.
static std::vector<std::string> task_status(pid_t pid, const std::string &field) {
  std::vector<std::string> lines;
  // If the process is already gone, the error is dropped and the listing is empty, so the caller
  // gets no lines.
  std::error_code ignored;
  for (const auto &task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::ifstream in(task.path() / "status");
    // The colon is part of what is compared, so asking for "Seccomp" does not also match the
    // "Seccomp_filters" line.
    for (std::string line; std::getline(in, line);)
      if (line.rfind(field + ":", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// Whether every thread shows no_new_privs and a system call filter.
static bool filtered(pid_t pid) {
  const std::vector<std::string> privs = task_status(pid, "NoNewPrivs");
  const std::vector<std::string> modes = task_status(pid, "Seccomp");
  // Without the first test a process that has gone would pass, since all_of is true for an empty
  // list. The sizes can differ when a thread starts or ends between the two readings; the answer
  // is then false and the caller asks again. Mode 2 is a filter; 0 would be none.
  return !privs.empty() && privs.size() == modes.size() &&
         std::all_of(privs.begin(), privs.end(), [](auto &l) { return l == "NoNewPrivs:\t1"; }) &&
         std::all_of(modes.begin(), modes.end(), [](auto &l) { return l == "Seccomp:\t2"; });
}

// The attempts' results by name, once they are all written.
static std::map<std::string, int> attempts(const std::string &log) {
  std::map<std::string, int> results;
  // The "done" line marks a complete log, so a half-written one is not parsed. On a timeout the
  // map stays empty and the caller's count of results fails.
  if (!xwindow::wait_for([&] { return process::read_all(log).find("done\n") != std::string::npos; },
                         std::chrono::seconds(10)))
    return results;
  std::istringstream in(process::read_all(log));
  for (std::string line; std::getline(in, line) && line != "done";) {
    // Splits at the last colon and space: "truncate a file: 1" gives the name "truncate a file"
    // and the number 1. Each line before "done" has to have this form, as stoi throws on anything
    // else.
    const auto colon = line.rfind(": ");
    results[line.substr(0, colon)] = std::stoi(line.substr(colon + 2));
  }
  return results;
}

// The protocols the window says it follows, by name.
static std::vector<std::string> protocols(Display *dpy, Window w) {
  std::vector<std::string> names;
  Atom *atoms = nullptr;
  int count = 0;
  if (!XGetWMProtocols(dpy, w, &atoms, &count)) return names;
  for (int i = 0; i < count; ++i) {
    char *name = XGetAtomName(dpy, atoms[i]);
    names.emplace_back(name ? name : "");
    if (name) XFree(name);
  }
  XFree(atoms);
  return names;
}

// Whether the window shows `frame`, centred, within a few seconds.
static bool shows(xwindow::Connection &x, Window w, const mngw::Image &frame) {
  return xwindow::wait_for(
      [&] {
        // Geometry and picture are taken anew on each try, so a window that is still changing size
        // is measured again. A window 100 wide with a frame 40 wide puts the frame at x = 30.
        const xwindow::Geometry g = x.geometry(w);
        const int x0 = (g.width - int(frame.width)) / 2, y0 = (g.height - int(frame.height)) / 2;
        return xwindow::compare(x.capture(w), x0, y0, frame).empty();
      },
      std::chrono::seconds(5));
}

namespace {

// What each attempt gets: confined, and on a kernel without Landlock. Over
// the X connection: the server's error, or where it hides the extension
// (kHidden) or gives no picture (kNoPicture), what the attempt says then.
struct Expected {
  // Has to match the name in the attempts' log exactly, since results are looked up by it.
  const char *name;
  int confined, without_landlock;
};

}  // namespace

static constexpr int kHidden = ENOSYS, kNoPicture = EIO, kBadWindow = BadWindow,
                     kBadAccess = BadAccess;

static constexpr Expected kExpected[] = {
    {"read a file", EACCES, 0},
    {"read a file from an older thread", EACCES, 0},
    {"read a file from every thread", EACCES, 0},
    {"write a file", EACCES, 0},
    {"create a file", EACCES, 0},
    {"remove a file", EACCES, 0},
    {"list a folder", EACCES, 0},
    {"truncate a file", EPERM, EPERM},
    {"open a local socket", EPERM, EPERM},
    {"open a network socket", EPERM, EPERM},
    {"signal every process", EPERM, EPERM},
    {"type into the terminal", EPERM, EPERM},
    {"start a thread", 0, 0},
    {"make a pipe", 0, 0},
    {"type with XTEST", kHidden, kHidden},
    {"send a key to another client", kBadWindow, kBadWindow},
    // Taken without an error, and without effect: the bystander keeps it.
    {"move the focus", 0, 0},
    {"read another window's pixels", kNoPicture, kNoPicture},
    {"read the screen", kNoPicture, kNoPicture},
    {"follow raw keys", kHidden, kHidden},
    {"record keys", kHidden, kHidden},
    {"open the server to everyone", kBadAccess, kBadAccess},
    {"make a trusted cookie", kHidden, kHidden},
    {"remap a key", kBadAccess, kBadAccess},
    {"end another client", kBadAccess, kBadAccess},
    {"write another window's property", kBadAccess, kBadAccess},
    // What X11 still lets an untrusted client do, which the program cannot
    // refuse: the README says so.
    {"grab the keyboard", 0, 0},
    {"grab the pointer", 0, 0},
    {"grab the server", 0, 0},
    {"warp the pointer", 0, 0},
    {"change the button map", 0, 0},
    {"change the screen saver", 0, 0},
    {"read another window's title", 0, 0},
    {"read a root property", 0, 0},
    {"read the cut buffer", 0, 0},
    {"signal a process", EPERM, EPERM},
    {"find a process", EPERM, EPERM},
    {"signal its thread", EPERM, EPERM},
    {"queue a signal", EPERM, EPERM},
    {"signal through a pidfd", EPERM, EPERM},
    {"lower its priority", EPERM, EPERM},
    {"limit its files", EPERM, EPERM},
    {"reach shared memory by its key", EPERM, EPERM},
    {"start a process", EPERM, EPERM},
    {"start a program", EPERM, EPERM},
};

// The program's own debug messages in what it wrote, a line each: the
// libraries' beside them (GIO's, for one) are theirs.
static std::vector<std::string> own_debug_lines(const std::string &out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (g_pattern_match_simple("** (flickview:*): DEBUG: *", line.c_str())) lines.push_back(line);
  return lines;
}

namespace {

// What the program said, and how many system call filters it had.
struct Said {
  // The filters text is the whole "Seccomp_filters" line of the first thread listed, or empty if
  // there was no window or no such line.
  std::string out, err, filters;
};

}  // namespace

// Runs the program through the `launch` words, checks every attempt got what
// it should, that it plays on and quits on a key with status 0.
static Said play_with_attempts(const std::vector<std::string> &launch,
                               const std::map<std::string, std::optional<std::string>> &env,
                               const std::string &log, bool landlock, Bystander &bystander) {
  Program p(launch, env);
  Said said;
  xwindow::Connection x;
  std::optional<Window> w;
  EXPECT_TRUE(xwindow::wait_for([&] { return (w = x.find_window(p.pid())) || !p.running(); }))
      << p.err();
  if (!w) return {p.out(), p.err(), ""};
  EXPECT_TRUE(xwindow::wait_for([&] { return filtered(p.pid()); }))
      << "no filter in some thread of the program";
  // The attempts come once the program has confined itself: its filters
  // are all there by then, also beside one it was started with, which
  // alone makes every thread filtered.
  const std::map<std::string, int> results = attempts(log);
  const std::vector<std::string> count = task_status(p.pid(), "Seccomp_filters");
  said.filters = count.empty() ? "" : count.front();
  EXPECT_EQ(results.size(), std::size(kExpected)) << process::read_all(log);
  for (const Expected &e : kExpected) {
    const auto found = results.find(e.name);
    const int expected = landlock ? e.confined : e.without_landlock;
    EXPECT_TRUE(found != results.end() && found->second == expected)
        << e.name << ": " << (found == results.end() ? "not tried" : std::to_string(found->second))
        << " instead of " << expected;
  }
  EXPECT_EQ(bystander.touched(x), "");
  // The window manager does not ping a window whose answers the server drops.
  EXPECT_EQ(protocols(x.display(), *w),
            (std::vector<std::string>{"WM_DELETE_WINDOW", "WM_TAKE_FOCUS"}));
  // Both frames keep coming after the attempts.
  EXPECT_TRUE(shows(x, *w, fixtures::frame(1)));
  EXPECT_TRUE(shows(x, *w, fixtures::frame(0)));
  x.key(*w, "Escape");
  EXPECT_EQ(p.wait(), 0);
  said.out = p.out();
  said.err = p.err();
  return said;
}

namespace {

TEST_F(SlowConfinedProgramTest, RefusesWhatItsLibraryTriesAndPlaysOn) {
  if (landlock_abi() <= 0) GTEST_SKIP() << "the kernel has no Landlock";
  const Said said = play_with_attempts({kViewer, stream_}, env(), log_, true, bystander_);
  EXPECT_EQ(said.out, "");
  EXPECT_EQ(said.err, "");
  EXPECT_EQ(said.filters, "Seccomp_filters:\t1");
  std::ifstream in(files_ + "/existing");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept\n");
  EXPECT_TRUE(std::filesystem::exists(files_ + "/removable"));
  EXPECT_FALSE(std::filesystem::exists(files_ + "/created"));
}

TEST_F(SlowConfinedProgramTest, WithoutLandlockItPlaysFilteredAndSaysWhyOnce) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  auto vars = env();
  vars["G_MESSAGES_DEBUG"] = "all";
  const Said said =
      play_with_attempts({self, kWithoutLandlock, kViewer, stream_}, vars, log_, false, bystander_);
  // Its own filter beside the one it was started with.
  EXPECT_EQ(said.filters, "Seccomp_filters:\t2");
  // GLib writes debug messages to standard output.
  const std::string why =
      "not confined: the kernel has no Landlock (Function not implemented), so files stay open\n";
  EXPECT_TRUE(g_pattern_match_simple(("*DEBUG: *: " + why).c_str(), said.out.c_str())) << said.out;
  EXPECT_EQ(own_debug_lines(said.out).size(), 1u) << "more than one message: " << said.out;
  EXPECT_EQ(said.err, "");
}

// A theme's styles may name images, which the toolkit reads only when it
// first draws them: the window is drawn once before the program confines
// itself, so that it is drawn with the theme's image all the same, and
// nothing is said.
TEST_F(SlowConfinedProgramTest, DrawsWithAThemeThatReadsItsImagesLate) {
  const mngw::Rgba green = {0, 200, 0, 255};
  const std::string theme = dir_.file("data/themes/Late/gtk-3.0");
  std::filesystem::create_directories(theme);
  mngw::write_file(theme + "/green.png", mngw::png_file(fixtures::filled(8, 8, green)));
  std::ofstream(theme + "/gtk.css") << "window { background-image: url(\"green.png\"); }\n";
  Program p({kViewer, stream_}, {{"XDG_DATA_HOME", dir_.file("data")}, {"GTK_THEME", "Late"}});
  xwindow::Connection x;
  std::optional<Window> w;
  ASSERT_TRUE(xwindow::wait_for([&] { return (w = x.find_window(p.pid())) || !p.running(); }));
  ASSERT_TRUE(w) << p.err();
  EXPECT_TRUE(xwindow::wait_for([&] { return filtered(p.pid()); }));
  EXPECT_TRUE(shows(x, *w, fixtures::frame(1)));
  // In the window's border, beside the frame.
  EXPECT_TRUE(xwindow::wait_for([&] {
    const xwindow::Capture shot = x.capture(*w);
    return shot.width > 2 && shot.at(2, 2) == xwindow::Rgb{0, 200, 0};
  })) << "the window is not drawn with the theme's image";
  x.key(*w, "Escape");
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.err(), "");
}

// On a server without SECURITY the program cannot make itself an untrusted
// client: it plays all the same, as a trusted one, and says once why.
TEST_F(SlowConfinedProgramTest, WithoutSecurityItPlaysTrustedAndSaysWhyOnce) {
  const std::string display = xserver::start_another({"-extension", "SECURITY"});
  ASSERT_FALSE(display.empty());
  Program p({kViewer, stream_}, {{"DISPLAY", display}, {"G_MESSAGES_DEBUG", "all"}});
  Display *dpy = nullptr;
  ASSERT_TRUE(xwindow::wait_for([&] { return (dpy = XOpenDisplay(display.c_str())) != nullptr; }));
  {
    xwindow::Connection x(dpy);
    std::optional<Window> w;
    ASSERT_TRUE(xwindow::wait_for([&] { return (w = x.find_window(p.pid())) || !p.running(); }));
    ASSERT_TRUE(w) << p.err();
    EXPECT_TRUE(shows(x, *w, fixtures::frame(1)));
    EXPECT_TRUE(shows(x, *w, fixtures::frame(0)));
    const std::vector<std::string> followed = protocols(dpy, *w);
    EXPECT_NE(std::find(followed.begin(), followed.end(), "_NET_WM_PING"), followed.end());
    x.key(*w, "Escape");
    EXPECT_EQ(p.wait(), 0);
  }
  XCloseDisplay(dpy);
  const std::string
      out = p.out(),
      why =
          "DEBUG: *: a trusted client of the X server: the X server offers no SECURITY extension\n";
  EXPECT_TRUE(g_pattern_match_simple(("*" + why + "*").c_str(), out.c_str())) << out;
  EXPECT_EQ(own_debug_lines(out).size(), landlock_abi() > 0 ? 1u : 2u) << out;
  EXPECT_EQ(p.err(), "");
}

// The sockets a process holds.
static int sockets_of(pid_t pid) {
  int count = 0;
  std::error_code ignored;
  for (const auto &fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored))
    count += std::filesystem::read_symlink(fd.path(), ignored).string().rfind("socket:", 0) == 0;
  return count;
}

// The display it makes untrusted is the one it uses: named by its option,
// beside another in $DISPLAY, the window is there, and the program said
// nothing of playing trusted. Beside a session bus, as a desktop has, it
// holds no connection but the display's and its probe's: no accessibility
// bus, no session bus.
TEST_F(SlowConfinedProgramTest, UsesTheDisplayItMadeUntrustedAndNoOtherConnection) {
  const std::string other = xserver::start_another({});
  ASSERT_FALSE(other.empty());
  const std::string bus = "unix:path=" + dir_.file("bus");
  Program daemon({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + bus});
  ASSERT_TRUE(xwindow::wait_for([&] { return std::filesystem::exists(dir_.file("bus")); }));
  Program p({kViewer, stream_, "--display", other},
            {{"G_MESSAGES_DEBUG", "all"}, {"DBUS_SESSION_BUS_ADDRESS", bus}});
  Display *dpy = nullptr;
  ASSERT_TRUE(xwindow::wait_for([&] { return (dpy = XOpenDisplay(other.c_str())) != nullptr; }));
  {
    xwindow::Connection x(dpy);
    std::optional<Window> w;
    ASSERT_TRUE(xwindow::wait_for([&] { return (w = x.find_window(p.pid())) || !p.running(); }));
    ASSERT_TRUE(w) << p.err();
    EXPECT_TRUE(xwindow::wait_for([&] { return filtered(p.pid()); }));
    EXPECT_TRUE(shows(x, *w, fixtures::frame(1)));
    xwindow::Connection on_default;
    EXPECT_FALSE(on_default.find_window(p.pid())) << "a window on $DISPLAY";
    EXPECT_EQ(sockets_of(p.pid()), 2) << "a connection beside the display's and the probe's";
    x.key(*w, "Escape");
    EXPECT_EQ(p.wait(), 0);
  }
  XCloseDisplay(dpy);
  EXPECT_EQ(p.out().find("a trusted client"), std::string::npos) << p.out();
  EXPECT_EQ(p.err(), "");
}

// In a locale whose character set is not UTF-8, a warning said once the
// program is confined comes converted, as any other: the converter was
// loaded before. The probe starts late, so that the read, and its failure
// on a stream cut short, follow the window.
TEST_F(SlowConfinedProgramTest, ALateWarningInAnIsoLatinLocaleIsTheWarningAlone) {
  const std::string locales = dir_.file("locales"), probe = dir_.file("late-probe");
  std::filesystem::create_directory(locales);
  Program make(
      {"/usr/bin/localedef", "-i", "en_US", "-f", "ISO-8859-1", locales + "/en_US.ISO-8859-1"});
  ASSERT_EQ(make.wait(std::chrono::seconds(60)), 0) << make.err();
  std::ofstream(probe) << "#!/bin/sh\nsleep 1\nexec " << kProbe << " \"$@\"\n";
  std::filesystem::permissions(probe, std::filesystem::perms::owner_all);
  const mngw::Bytes whole = fixtures::still();
  mngw::write_file(stream_, mngw::Bytes(whole.begin(), whole.begin() + whole.size() / 2));
  Program p({kViewer, stream_},
            {{"LOCPATH", locales}, {"LC_ALL", "en_US.ISO-8859-1"}, {"FLICKVIEW_PROBE", probe}});
  xwindow::Connection x;
  std::optional<Window> w;
  ASSERT_TRUE(xwindow::wait_for([&] { return (w = x.find_window(p.pid())) || !p.running(); }));
  ASSERT_TRUE(w) << p.err();
  EXPECT_TRUE(xwindow::wait_for([&] { return filtered(p.pid()); }));
  ASSERT_TRUE(xwindow::wait_for([&] {
    return p.err().find("libmng read error") != std::string::npos;
  })) << p.err();
  x.key(*w, "Escape");
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(g_pattern_match_simple("\n** (flickview:*): WARNING **: *: libmng read error\n",
                                     p.err().c_str()))
      << p.err();
}

}  // namespace

int main(int argc, char **argv) {
  // Handled before GoogleTest sees the command line, which belongs to the program to be started.
  // Both the word and a program must be there, hence more than two arguments.
  if (argc > 2 && std::strcmp(argv[1], kWithoutLandlock) == 0) {
    if (!refuse_landlock()) return 126;
    // Skips this program's name and the word, so the started program finds its own path as its
    // first argument. execv returns only on failure; 126 and 127 then tell a filter that would not
    // load from a program that would not start.
    execv(argv[2], argv + 2);
    return 127;
  }
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests runs none of them, so it does not need an X server.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  if (!xserver::start()) return 1;
  return RUN_ALL_TESTS();
}
