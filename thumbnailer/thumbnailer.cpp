/* flickview-thumbnailer -s SIZE INPUT OUTPUT: the first picture an MNG or
   JNG file shows, as a PNG of at most SIZE x SIZE, for file managers'
   thumbnail factories (share/thumbnailers/flickview.thumbnailer).

   The stream goes through the view's check, then to flickview-probe,
   which plays it with libmng alone, in its sandbox, and hands back the
   canvas of its first display call (snapshot.h).  Once its input is read,
   OUTPUT open and the probe started, the program confines itself as the
   view does (confine.h): what the probe hands back is read, scaled with
   gdk-pixbuf (which needs no display) and written by a process that can
   open nothing more.  OUTPUT is written in place, the whole PNG at once
   from memory, as the factories read it back (Tumbler through the file it
   created, GNOME's by its path).  Whatever goes wrong costs a thumbnail
   and nothing more: OUTPUT left empty or never made, one line on standard
   error, exit status 1 (2 for a wrong command line). */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "confine.h"
#include "contract.h"
#include "launch.h"
#include "snapshot.h"
#include "streamcheck.h"

static const char kProgram[] = "flickview-thumbnailer";

/* The largest thumbnail asked for: far more than any factory's. */
static constexpr unsigned long kLargestSize = 10000;

namespace {

struct Arguments
{
  unsigned size;
  const char *input, *output;
};

/* The stream, as it was read. */
struct Stream
{
  gchar *bytes;
  gsize size;
};

} // namespace

static int
usage ()
{
  g_printerr ("usage: %s -s SIZE INPUT OUTPUT\n", kProgram);
  return 2;
}

static bool
parse_arguments (int argc, char **argv, Arguments *a)
{
  if (argc != 5 || std::strcmp (argv[1], "-s") != 0)
    return false;
  char *end = nullptr;
  errno = 0;
  const unsigned long size = std::strtoul (argv[2], &end, 10);
  if (errno != 0 || end == argv[2] || *end != '\0' || argv[2][0] == '-' || size == 0
      || size > kLargestSize)
    return false;
  a->size = unsigned (size);
  a->input = argv[3];
  a->output = argv[4];
  return *a->input && *a->output;
}

/* WHY becomes TEXT: false, for the caller to return. */
static bool
say (char *why, std::size_t room, const char *text)
{
  g_strlcpy (why, text, room);
  return false;
}

static int
give_up (const Arguments &a, const char *why)
{
  g_printerr ("%s: %s: %s\n", kProgram, a.input, why);
  return 1;
}

/* The input, a path or a file:// URI, read whole, and where it is in
 *FILE; false with the reason in WHY. */
static bool
read_input (const char *input, Stream *s, struct stat *file, char *why, std::size_t room)
{
  GError *error = nullptr;
  gchar *path = g_str_has_prefix (input, "file:") ? g_filename_from_uri (input, nullptr, &error)
                                                  : g_strdup (input);
  bool ok = path && g_file_get_contents (path, &s->bytes, &s->size, &error);
  if (!ok)
    g_strlcpy (why, error ? error->message : "cannot be read", room);
  if (ok && stat (path, file) != 0)
    ok = say (why, room, g_strerror (errno));
  if (error)
    g_error_free (error);
  g_free (path);
  return ok;
}

/* Whether it is a stream the thumbnailer is for, which the probe could
   hold and the check lets through. */
static bool
is_sound (Stream *s, char *why, std::size_t room)
{
  static const guint8 mng[8] = { 0x8A, 'M', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A };
  static const guint8 jng[8] = { 0x8B, 'J', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A };
  const guint8 *data = reinterpret_cast<const guint8 *> (s->bytes);
  if (s->size < 8 || (std::memcmp (data, mng, 8) != 0 && std::memcmp (data, jng, 8) != 0))
    return say (why, room, "not an MNG or JNG stream");
  if (s->size >= kProbeAddressSpace / 2)
    return say (why, room, "too large for the probe");
  const StreamVerdict verdict = stream_check (data, s->size, kSnapshotLargest, kSnapshotLargest);
  if (verdict.rule != StreamRule::kSound)
    {
      g_snprintf (why, gulong (room), "refused by the stream check: %s at the %s chunk at byte %zu",
                  stream_rule_name (verdict.rule), verdict.chunk, verdict.offset);
      return false;
    }
  return true;
}

extern "C" {
static void free_pixels (guchar *pixels, gpointer);
}

static void
free_pixels (guchar *pixels, gpointer)
{
  g_free (pixels);
}

/* The picture at most SIZE x SIZE, its aspect kept, never enlarged: a
   filtered reduction, every source pixel weighed in. */
static GdkPixbuf *
fit (Snapshot *shot, unsigned size)
{
  GdkPixbuf *whole = gdk_pixbuf_new_from_data (
      shot->pixels, GDK_COLORSPACE_RGB, TRUE, 8, int (shot->width), int (shot->height),
      int (shot->width * kProbeCanvasPixelBytes), free_pixels, nullptr);
  shot->pixels = nullptr;
  const std::uint32_t longer = MAX (shot->width, shot->height);
  if (longer <= size)
    return whole;
  /* To the nearest pixel, at least one. */
  auto side = [size, longer] (std::uint32_t n) {
    return MAX (1, int ((2 * std::uint64_t (n) * size + longer) / (2 * std::uint64_t (longer))));
  };
  const int width = side (shot->width), height = side (shot->height);
  GdkPixbuf *scaled = gdk_pixbuf_scale_simple (whole, width, height, GDK_INTERP_BILINEAR);
  g_object_unref (whole);
  return scaled;
}

/* OUTPUT, opened to be written in place, created if missing, emptied; -1
   with the reason in WHY, untouched, where it cannot be, or where it is
   the input itself (by the same path, a link or another name). */
static int
open_output (const char *output, const struct stat &input, char *why, std::size_t room)
{
  const int fd = open (output, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  struct stat file = {};
  if (fd < 0 || fstat (fd, &file) != 0)
    {
      g_snprintf (why, gulong (room), "cannot open %s: %s", output, g_strerror (errno));
      if (fd >= 0)
        close (fd);
      return -1;
    }
  if (file.st_dev == input.st_dev && file.st_ino == input.st_ino)
    {
      close (fd);
      say (why, room, "the thumbnail would be written over the file itself");
      return -1;
    }
  if (!S_ISREG (file.st_mode) || ftruncate (fd, 0) != 0)
    {
      g_snprintf (why, gulong (room), "cannot write %s: %s", output,
                  S_ISREG (file.st_mode) ? g_strerror (errno) : "not a regular file");
      close (fd);
      return -1;
    }
  return fd;
}

static bool
write_all (int fd, const gchar *data, gsize size)
{
  while (size > 0)
    {
      const ssize_t n = write (fd, data, size);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      data += n;
      size -= gsize (n);
    }
  return true;
}

/* The PNG, made whole in memory, then written to OUTPUT at once; false
   with the reason in WHY, OUTPUT left empty. */
static bool
save (GdkPixbuf *picture, int output, char *why, std::size_t room)
{
  gchar *png = nullptr;
  gsize size = 0;
  GError *error = nullptr;
  bool ok = gdk_pixbuf_save_to_buffer (picture, &png, &size, "png", &error, nullptr);
  if (!ok)
    say (why, room, error ? error->message : "cannot make the PNG");
  if (ok && !write_all (output, png, size))
    {
      ok = false;
      g_snprintf (why, gulong (room), "cannot write the thumbnail: %s",
                  g_strerror (errno ? errno : ENOSPC));
    }
  if (!ok && ftruncate (output, 0) != 0)
    g_strlcat (why, "; OUTPUT is not empty", room);
  if (error)
    g_error_free (error);
  g_free (png);
  return ok;
}

/* What the program would read from files once it is confined is read
   now: gdk-pixbuf's PNG saver, loaded the first time a PNG is made. */
static void
load_what_is_read_later ()
{
  GdkPixbuf *dot = gdk_pixbuf_new (GDK_COLORSPACE_RGB, TRUE, 8, 1, 1);
  gchar *png = nullptr;
  gsize size = 0;
  if (dot && gdk_pixbuf_save_to_buffer (dot, &png, &size, "png", nullptr, nullptr))
    g_free (png);
  if (dot)
    g_object_unref (dot);
}

/* The picture the probe hands back, at most A.size on its longer side, in
   OUTPUT; false with the reason in WHY. */
static bool
draw (SnapshotRun *run, const Arguments &a, int output, char *why, std::size_t room)
{
  Snapshot shot = {};
  if (!snapshot_finish (run, &shot))
    return say (why, room, shot.reason);
  GdkPixbuf *picture = fit (&shot, a.size);
  if (!picture)
    return say (why, room, "no memory to scale the picture");
  const bool ok = save (picture, output, why, room);
  g_object_unref (picture);
  return ok;
}

int
main (int argc, char **argv)
{
  Arguments a = {};
  if (!parse_arguments (argc, argv, &a))
    return usage ();

  char why[256] = "";
  Stream s = {};
  struct stat input = {};
  Snapshot shot = {};
  bool ok = read_input (a.input, &s, &input, why, sizeof why) && is_sound (&s, why, sizeof why);
  const int output = ok ? open_output (a.output, input, why, sizeof why) : -1;
  SnapshotRun *run
      = output >= 0 ? snapshot_start (probe_locate (), reinterpret_cast<const guint8 *> (s.bytes),
                                      s.size, probe_budget_override (), &shot)
                    : nullptr;
  if (output >= 0 && !run)
    say (why, sizeof why, shot.reason);
  /* The probe holds the stream while it plays it. */
  g_free (s.bytes);
  if (!run)
    {
      if (output >= 0)
        close (output);
      return give_up (a, why);
    }

  /* From here on, whatever the probe hands back finds nothing to open. */
  load_what_is_read_later ();
  confine_process (FALSE);
  ok = draw (run, a, output, why, sizeof why);
  ok = close (output) == 0 && ok;
  return ok ? 0 : give_up (a, why[0] ? why : g_strerror (errno));
}
