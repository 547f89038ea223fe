#include "input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

static int
refuse (int fd, int error)
{
  close (fd);
  return error;
}

int
input_open (const char *path, bool pipes, std::uint64_t limit, Input *in)
{
  *in = {};
  in->fd = -1;
  /* A FIFO's open would wait for a writer: nothing is waited for until it
     is known to be one the program takes. */
  const int fd = open (path, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return errno;
  struct stat st = {};
  if (fstat (fd, &st) != 0)
    return refuse (fd, errno);
  if (S_ISDIR (st.st_mode))
    return refuse (fd, EISDIR);
  const bool fifo = S_ISFIFO (st.st_mode);
  if (!S_ISREG (st.st_mode) && !(fifo && pipes))
    return refuse (fd, EINVAL);
  if (!fifo && std::uint64_t (st.st_size) > limit)
    return refuse (fd, EFBIG);
  /* From here on a read waits for what a pipe's writer has to say. */
  if (fcntl (fd, F_SETFL, fcntl (fd, F_GETFL) & ~O_NONBLOCK) != 0)
    return refuse (fd, errno);
  in->fd = fd;
  in->pipe = fifo;
  in->size = fifo ? 0 : std::uint64_t (st.st_size);
  in->device = st.st_dev;
  in->inode = st.st_ino;
  in->mtime = std::int64_t (st.st_mtim.tv_sec);
  return 0;
}

int
input_read_whole (const Input &in, std::uint64_t limit, void *(*grow) (void *, std::size_t),
                  unsigned char **block, std::size_t *size)
{
  constexpr std::size_t step = 4096;
  std::size_t used = 0;
  unsigned char *room = static_cast<unsigned char *> (grow (nullptr, step));
  int error = 0;
  for (;;)
    {
      /* Never more than a byte beyond the limit is read. */
      const std::size_t want = std::size_t (std::min<std::uint64_t> (step, limit + 1 - used));
      const ssize_t n = read (in.fd, room + used, want);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        {
          error = n < 0 ? errno : 0;
          break;
        }
      used += std::size_t (n);
      if (used > limit)
        {
          error = EFBIG;
          break;
        }
      room = static_cast<unsigned char *> (grow (room, used + step));
    }
  if (error != 0)
    used = 0;
  *block = static_cast<unsigned char *> (grow (room, used));
  *size = used;
  return error;
}

void
input_close (Input *in)
{
  if (in->fd >= 0)
    close (in->fd);
  in->fd = -1;
}

const char *
input_reason (int error, bool pipes)
{
  if (error == EINVAL)
    return pipes ? "not a regular file or a pipe" : "not a regular file";
  if (error == EFBIG)
    return "too large for the probe";
  return std::strerror (error);
}
