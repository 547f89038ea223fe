#include "launch.h"

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

/* Where the probe is, fixed when the programs are built: relative to the
   program's own folder, or absolute; empty for none. */
#ifndef FLICKVIEW_PROBE_PATH
#define FLICKVIEW_PROBE_PATH "../libexec/flickview-probe"
#endif

const char *
probe_locate (void)
{
  static char path[PATH_MAX];
  const char *chosen = std::getenv ("FLICKVIEW_PROBE");
  if (chosen && *chosen)
    return chosen;
  const char *fixed = FLICKVIEW_PROBE_PATH;
  if (*fixed == '\0' || *fixed == '/')
    return fixed;
  const ssize_t n = readlink ("/proc/self/exe", path, sizeof path);
  const char *slash
      = n > 0 ? static_cast<const char *> (memrchr (path, '/', std::size_t (n))) : nullptr;
  const std::size_t folder = slash ? std::size_t (slash - path) + 1 : 0;
  const std::size_t length = std::strlen (fixed);
  if (folder == 0 || folder + length >= sizeof path)
    return fixed;
  std::memcpy (path + folder, fixed, length + 1);
  return path;
}

unsigned
probe_budget_override (void)
{
  const char *text = std::getenv ("FLICKVIEW_PROBE_BUDGET_MS");
  if (!text || !*text)
    return 0;
  char *end = nullptr;
  const unsigned long ms = std::strtoul (text, &end, 10);
  return *end == '\0' && ms > 0 && ms < 3600000 ? unsigned (ms) : 0;
}

int
probe_spawn (const char *path, const ProbeOptions &options, int input, int output, int credit,
             pid_t *pid)
{
  ProbeArgText text = {};
  char *argv[kProbeMaxArgs];
  probe_arguments (path, options, &text, argv);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init (&actions);
  posix_spawn_file_actions_adddup2 (&actions, input, 0);
  posix_spawn_file_actions_adddup2 (&actions, output, 1);
  posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
  if (credit >= 0)
    posix_spawn_file_actions_adddup2 (&actions, credit, kProbeCreditFd);
  posix_spawn_file_actions_addclosefrom_np (&actions, credit >= 0 ? kProbeCreditFd + 1 : 3);
  const int error = posix_spawn (pid, path, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy (&actions);
  return error;
}
