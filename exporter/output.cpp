/*
 * Makes the places an export writes to, and afterwards either puts OUT in place or removes what
 * was written. An Output holds the state: the open descriptors, the temporary name, and in frames
 * the folder that may be cleared. output_prepare comes first, the worker then writes through the
 * descriptors, and output_commit or output_discard follows. output_close goes last, since
 * discarding frames works through the folder's descriptor.
 */
#include "output.h"

#include "encode.h"
#include "reason.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

/* Whether the folder at FD holds nothing. */
static bool
empty_folder (int fd)
{
  // closedir closes the descriptor that fdopendir took over, so a duplicate is given and the
  // caller's stays open. A folder that cannot be read counts as not empty and is refused.
  const int copy = dup (fd);
  DIR *dir = copy >= 0 ? fdopendir (copy) : nullptr;
  if (!dir)
    {
      if (copy >= 0)
        close (copy);
      return false;
    }
  bool empty = true;
  for (const dirent *entry; empty && (entry = readdir (dir));)
    empty = std::strcmp (entry->d_name, ".") == 0 || std::strcmp (entry->d_name, "..") == 0;
  closedir (dir);
  return empty;
}

static bool
prepare_folder (Output *out, const char *frames, char *why, std::size_t room)
{
  out->made_folder = mkdir (frames, 0777) == 0;
  if (!out->made_folder && errno != EEXIST)
    return say (why, room, "cannot make %s: %s", frames, std::strerror (errno));
  /* Only a folder made here, or found empty, is the export's to clear. */
  if (out->made_folder)
    out->frames = frames;
  // mkdir reports EEXIST for a plain file of that name too; O_DIRECTORY makes the open fail there.
  out->folder = open (frames, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out->folder < 0)
    return say (why, room, "cannot open %s: %s", frames, std::strerror (errno));
  if (!out->made_folder && !empty_folder (out->folder))
    return say (why, room, "%s holds files already: the frames go into an empty folder", frames);
  // Set only now for a folder that was there before, so that after a refusal output_discard leaves
  // its files alone.
  out->frames = frames;
  return true;
}

/* OUT's folder, as a path that ends with a slash, or empty for the
   current one. */
static void
folder_of (const char *path, char *folder, std::size_t room)
{
  // "out/a.png" has its slash at 3, so 4 characters are kept, "out/"; "a.png" has none and gives
  // an empty folder.
  const char *slash = std::strrchr (path, '/');
  const std::size_t length = slash ? std::size_t (slash - path) + 1 : 0;
  std::snprintf (folder, room, "%.*s", int (length), path);
}

static bool
prepare_file (Output *out, const char *path, const Input &in, char *why, std::size_t room)
{
  struct stat st = {};
  if (stat (path, &st) == 0)
    {
      // Device and inode are compared, not paths, so another name or a link to the stream is
      // caught as well.
      if (st.st_dev == in.device && st.st_ino == in.inode)
        return say (why, room, "the APNG would be written over the stream itself");
      if (S_ISDIR (st.st_mode))
        return say (why, room, "cannot write %s: %s", path, std::strerror (EISDIR));
    }
  char folder[4096];
  folder_of (path, folder, sizeof folder);
  if (std::snprintf (out->temporary, sizeof out->temporary, "%s.flickview-export-XXXXXX", folder)
      >= int (sizeof out->temporary))
    return say (why, room, "cannot write %s: %s", path, std::strerror (ENAMETOOLONG));
  // mkostemp writes the name it chose over the Xs, so temporary now holds the real one. Being in
  // OUT's own folder lets output_commit rename it within one file system.
  out->fd = mkostemp (out->temporary, O_CLOEXEC);
  if (out->fd < 0)
    {
      // No file was made, so output_discard must find no name to unlink.
      out->temporary[0] = '\0';
      return say (why, room, "cannot write %s: %s", path, std::strerror (errno));
    }
  /* As any new file is made, not as a temporary one is. */
  const mode_t mask = umask (0);
  // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
  // file gets 0644.
  umask (mask);
  if (fchmod (out->fd, 0666 & ~mask) != 0)
    return say (why, room, "cannot write %s: %s", path, std::strerror (errno));
  out->path = path;
  return true;
}

bool
output_prepare (Output *out, const char *path, const char *frames, const Input &in, char *why,
                std::size_t room)
{
  *out = {};
  // 0 is a valid descriptor, so -1 marks one that is not open.
  out->fd = out->folder = -1;
  const bool ok = (!frames || prepare_folder (out, frames, why, room))
                  && (!path || prepare_file (out, path, in, why, room));
  // Where the file fails after the folder was made, the folder is undone too.
  if (!ok)
    {
      output_discard (out);
      output_close (out);
    }
  return ok;
}

bool
output_commit (Output *out, char *why, std::size_t room)
{
  // With --frames alone there is no file to put in place.
  if (!out->path)
    return true;
  if (rename (out->temporary, out->path) == 0)
    {
      // The temporary name no longer exists; clearing it keeps a later output_discard from
      // unlinking it.
      out->temporary[0] = '\0';
      return true;
    }
  say (why, room, "cannot write %s: %s", out->path, std::strerror (errno));
  output_discard (out);
  return false;
}

/* Whether NAME is one the export writes in DIR. */
static bool
written_by_export (const char *name)
{
  const std::size_t length = std::strlen (name);
  // "frame-" and ".png" take 10 characters, so a longer name has something between them:
  // "frame-0001.png" has 14 and matches, "frame-.png" does not.
  return std::strcmp (name, kEncodeDelays) == 0
         || (std::strncmp (name, "frame-", 6) == 0 && length > 10
             && std::strcmp (name + length - 4, ".png") == 0);
}

static void
discard_frames (Output *out)
{
  const int copy = out->folder >= 0 ? dup (out->folder) : -1;
  DIR *dir = copy >= 0 ? fdopendir (copy) : nullptr;
  if (copy >= 0 && !dir)
    close (copy);
  for (const dirent *entry; dir && (entry = readdir (dir));)
    if (written_by_export (entry->d_name))
      unlinkat (out->folder, entry->d_name, 0);
  if (dir)
    closedir (dir);
  // rmdir removes only an empty folder, so one that holds anything else stays. This is reached
  // even where the folder was made but could not be opened.
  if (out->made_folder)
    rmdir (out->frames);
  out->made_folder = false;
}

void
output_discard (Output *out)
{
  if (out->temporary[0])
    unlink (out->temporary);
  out->temporary[0] = '\0';
  if (out->frames)
    discard_frames (out);
}

void
output_close (Output *out)
{
  if (out->fd >= 0)
    close (out->fd);
  if (out->folder >= 0)
    close (out->folder);
  // Marked closed, so a second call closes nothing. After the fork, worker and parent each close
  // their own descriptors.
  out->fd = out->folder = -1;
}
