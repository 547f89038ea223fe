/* flickview-thumbnailer -s SIZE INPUT OUTPUT: the first picture an MNG or
   JNG file shows, as a PNG of at most SIZE x SIZE, for file managers'
   thumbnail factories (share/thumbnailers/flickview.thumbnailer).

   The stream goes through the view's check, then to flickview-probe,
   which plays it with libmng alone, in its sandbox, and hands back the
   canvas of its first display call (snapshot.h).  This program scales it
   with gdk-pixbuf, which needs no display, and writes the PNG under a
   temporary name beside OUTPUT, renamed to OUTPUT once whole.  Whatever
   goes wrong costs a thumbnail and nothing more: no OUTPUT, one line on
   standard error, exit status 1 (2 for a wrong command line). */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "contract.h"
#include "launch.h"
#include "pieces.h"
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

/* The stream, as it was read and as the probe reads it. */
struct Stream
{
  gchar *bytes;
  gsize size;
  guint8 *cut;
  gsize cut_size;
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

/* The input, a path or a file:// URI, read whole; false with the reason
   in WHY. */
static bool
read_input (const char *input, Stream *s, char *why, std::size_t room)
{
  GError *error = nullptr;
  gchar *path = g_str_has_prefix (input, "file:") ? g_filename_from_uri (input, nullptr, &error)
                                                  : g_strdup (input);
  const bool ok = path && g_file_get_contents (path, &s->bytes, &s->size, &error);
  if (!ok)
    g_strlcpy (why, error ? error->message : "cannot be read", room);
  if (error)
    g_error_free (error);
  g_free (path);
  return ok;
}

/* Whether it is a stream the thumbnailer is for, which the probe could
   hold and the check lets through; the cut stream in S. */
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
  s->cut_size = pieces_cut_size (data, s->size);
  s->cut = static_cast<guint8 *> (g_malloc (s->cut_size));
  pieces_cut (data, s->size, s->cut);
  /* The probe holds the stream while it plays it; one copy here is enough. */
  g_free (s->bytes);
  s->bytes = nullptr;
  return true;
}

extern "C" {
static void free_pixels (guchar *pixels, gpointer);
static gboolean write_chunk (const gchar *data, gsize size, GError **error, gpointer fd);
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

static gboolean
write_chunk (const gchar *data, gsize size, GError **error, gpointer fd)
{
  while (size > 0)
    {
      const ssize_t n = write (GPOINTER_TO_INT (fd), data, size);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        {
          g_set_error (error, G_FILE_ERROR, g_file_error_from_errno (errno),
                       "cannot write the thumbnail: %s", g_strerror (errno ? errno : ENOSPC));
          return FALSE;
        }
      data += n;
      size -= gsize (n);
    }
  return TRUE;
}

/* The PNG, written under a temporary name beside OUTPUT and renamed to it
   once whole; false with the reason in WHY. */
static bool
save (GdkPixbuf *picture, const char *output, char *why, std::size_t room)
{
  gchar *temporary = g_strdup_printf ("%s.XXXXXX", output);
  const int fd = g_mkstemp_full (temporary, O_WRONLY | O_CLOEXEC, 0666);
  GError *error = nullptr;
  bool ok = fd >= 0;
  if (!ok)
    g_snprintf (why, gulong (room), "cannot create %s: %s", temporary, g_strerror (errno));
  else
    {
      const mode_t mask = umask (0);
      umask (mask);
      ok = fchmod (fd, 0666 & ~mask) == 0
           && gdk_pixbuf_save_to_callback (picture, write_chunk, GINT_TO_POINTER (fd), "png",
                                           &error, nullptr);
      ok = close (fd) == 0 && ok && rename (temporary, output) == 0;
      if (!ok)
        g_strlcpy (why, error ? error->message : g_strerror (errno), room);
      if (!ok)
        unlink (temporary);
    }
  if (error)
    g_error_free (error);
  g_free (temporary);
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
  Snapshot shot = {};
  bool ok = read_input (a.input, &s, why, sizeof why) && is_sound (&s, why, sizeof why);
  if (ok && !snapshot_take (probe_locate (), s.cut, s.cut_size, probe_budget_override (), &shot))
    ok = say (why, sizeof why, shot.reason);
  g_free (s.bytes);
  g_free (s.cut);
  if (!ok)
    return give_up (a, why);

  GdkPixbuf *picture = fit (&shot, a.size);
  ok = picture && save (picture, a.output, why, sizeof why);
  if (picture)
    g_object_unref (picture);
  return ok ? 0 : give_up (a, picture ? why : "no memory to scale the picture");
}
