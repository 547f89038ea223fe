#include "locate.h"

#include <limits.h>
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
