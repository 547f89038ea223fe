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
#include "input.h"
#include "launch.h"
#include "snapshot.h"
#include "streamcheck.h"

static const char kProgram[] = "flickview-thumbnailer";
static const char kSoftware[] = "flickview-thumbnailer " FLICKVIEW_VERSION;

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

/* What the thumbnail's PNG says of the file it stands for, as the
   keys of freedesktop.org's thumbnail cache name it, so that a file manager that keeps
   OUTPUT as its cache file knows when it is out of date. */
struct Keys
{
  gchar *uri;
  gchar mtime[24], size[24];
  const char *mimetype;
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

/* The input, a path or a file:// URI, read whole: a regular file, no larger
   than the probe takes, refused otherwise before a byte of it is read;
   where it is in *FILE.  False with the reason in WHY. */
static bool
read_input (const char *input, Stream *s, Input *file, char *why, std::size_t room)
{
  GError *error = nullptr;
  gchar *path = g_str_has_prefix (input, "file:") ? g_filename_from_uri (input, nullptr, &error)
                                                  : g_strdup (input);
  if (!path)
    {
      say (why, room, error ? error->message : "cannot be read");
      g_clear_error (&error);
      return false;
    }
  int failed = input_open (path, false, kInputLargest, file);
  guchar *bytes = nullptr;
  if (failed == 0)
    failed = input_read_whole (*file, kInputLargest, g_realloc, &bytes, &s->size);
  input_close (file);
  g_free (path);
  s->bytes = reinterpret_cast<gchar *> (bytes);
  if (failed != 0)
    return say (why, room, input_reason (failed, false));
  return true;
}

/* The keys of the file INPUT names, read as FILE, a STREAM of it: its URI
   as given, or made from its absolute path. */
static void
find_keys (const char *input, const Input &file, const Stream &stream, Keys *keys)
{
  if (g_str_has_prefix (input, "file:"))
    keys->uri = g_strdup (input);
  else
    {
      gchar *absolute = g_canonicalize_filename (input, nullptr);
      keys->uri = g_filename_to_uri (absolute, nullptr, nullptr);
      g_free (absolute);
    }
  g_snprintf (keys->mtime, sizeof keys->mtime, "%" G_GINT64_FORMAT, gint64 (file.mtime));
  g_snprintf (keys->size, sizeof keys->size, "%" G_GSIZE_FORMAT, stream.size);
  const bool jng = stream_signature (reinterpret_cast<const guint8 *> (stream.bytes), stream.size)
                   == StreamKind::kJng;
  keys->mimetype = jng ? "image/x-jng" : "video/x-mng";
}

/* Whether it is a stream the thumbnailer is for, which the probe could
   hold and the check lets through. */
static bool
is_sound (Stream *s, char *why, std::size_t room)
{
  const guint8 *data = reinterpret_cast<const guint8 *> (s->bytes);
  if (stream_signature (data, s->size) == StreamKind::kNeither)
    return say (why, room, "not an MNG or JNG stream");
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
open_output (const char *output, const Input &input, char *why, std::size_t room)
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
  if (file.st_dev == input.device && file.st_ino == input.inode)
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

/* The PNG, with KEYS and the WIDTH x HEIGHT of the picture it stands for,
   made whole in memory, then written to OUTPUT at once; false with the
   reason in WHY, OUTPUT left empty. */
static bool
save (GdkPixbuf *picture, const Keys &keys, std::uint32_t width, std::uint32_t height, int output,
      char *why, std::size_t room)
{
  gchar wide[16], high[16];
  g_snprintf (wide, sizeof wide, "%u", width);
  g_snprintf (high, sizeof high, "%u", height);
  const char *names[] = { "tEXt::Thumb::URI",
                          "tEXt::Thumb::MTime",
                          "tEXt::Thumb::Size",
                          "tEXt::Thumb::Mimetype",
                          "tEXt::Thumb::Image::Width",
                          "tEXt::Thumb::Image::Height",
                          "tEXt::Software",
                          nullptr };
  const char *values[]
      = { keys.uri, keys.mtime, keys.size, keys.mimetype, wide, high, kSoftware, nullptr };
  gchar *png = nullptr;
  gsize size = 0;
  GError *error = nullptr;
  bool ok = gdk_pixbuf_save_to_bufferv (picture, &png, &size, "png", const_cast<char **> (names),
                                        const_cast<char **> (values), &error);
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
draw (SnapshotRun *run, const Arguments &a, const Keys &keys, int output, char *why,
      std::size_t room)
{
  Snapshot shot = {};
  if (!snapshot_finish (run, &shot))
    return say (why, room, shot.reason);
  const std::uint32_t width = shot.width, height = shot.height;
  GdkPixbuf *picture = fit (&shot, a.size);
  if (!picture)
    return say (why, room, "no memory to scale the picture");
  const bool ok = save (picture, keys, width, height, output, why, room);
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
  Input input = {};
  Snapshot shot = {};
  bool ok = read_input (a.input, &s, &input, why, sizeof why) && is_sound (&s, why, sizeof why);
  Keys keys = {};
  if (ok)
    find_keys (a.input, input, s, &keys);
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
      g_free (keys.uri);
      return give_up (a, why);
    }

  /* From here on, whatever the probe hands back finds nothing to open. */
  load_what_is_read_later ();
  confine_process (FALSE);
  ok = draw (run, a, keys, output, why, sizeof why);
  ok = close (output) == 0 && ok;
  g_free (keys.uri);
  return ok ? 0 : give_up (a, why[0] ? why : g_strerror (errno));
}
