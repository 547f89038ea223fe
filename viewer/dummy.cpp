/* flickview: plays one MNG animation in a window. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>

#include <jpeglib.h>
#include <zlib.h>

#include "confine-toolkit.h"
#include "escort.h"
#include "flickpane.h"
#include "untrusted.h"

namespace {

struct GFree
{
  void
  operator() (gpointer block) const
  {
    g_free (block);
  }
};

/* libjpeg gives its version as major * 10 + minor, the minor number being
   the release letter: 62 is 6b. */
struct JpegVersion
{
  int major;
  char minoralpha[2];
};

} // namespace

static constexpr JpegVersion
jpeg_version ()
{
  constexpr int minor = JPEG_LIB_VERSION % 10;
  return { JPEG_LIB_VERSION / 10, { minor ? char ('a' + minor - 1) : '\0', '\0' } };
}

static void
print_banner (const char *program)
{
  constexpr JpegVersion jpeg = jpeg_version ();

  g_print ("Usage:  %s <file.mng>\n\n", program);
  g_print ("   Compiled with GTK+ %d.%d.%d; using GTK+ %d.%d.%d.\n", GTK_MAJOR_VERSION,
           GTK_MINOR_VERSION, GTK_MICRO_VERSION, gtk_major_version, gtk_minor_version,
           gtk_micro_version);
  g_print ("   Compiled with libmng %s; using libmng %s.\n", MNG_VERSION_TEXT, mng_version_text ());
  g_print ("   Compiled with zlib %s; using zlib %s.\n", ZLIB_VERSION, zlibVersion ());
  g_print ("   Compiled with libjpeg %d%s.\n", jpeg.major, jpeg.minoralpha);
  g_print ("\nPress Esc or Q, or click mouse button, to quit.\n");
}

/* Reports a failed read, drops what was read so far: never half a file. */
static guint
read_failed (const gchar *file_name, int fd, guchar *block, guchar **ptr)
{
  perror (file_name);
  close (fd);
  g_free (block);
  *ptr = NULL;
  return 0;
}

/* Reads the whole file into one block from the toolkit allocator.  Returns
   its size, storing the block (null when empty or unreadable) in *PTR. */
static guint
read_file (gchar *file_name, guchar **ptr)
{
  const int fd = open (file_name, O_RDONLY);
  if (fd < 0)
    {
      perror (file_name);
      *ptr = NULL;
      return 0;
    }

  guint size = 0;
  guchar *block = static_cast<guchar *> (g_malloc (4096));
  for (;;)
    {
      const ssize_t n = read (fd, block + size, 4096);
      if (n == 0)
        break;
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return read_failed (file_name, fd, block, ptr);
      /* The size is handed on as a guint: stop before it wraps. */
      if (guint64 (size) + guint64 (n) > G_MAXUINT)
        {
          errno = EFBIG;
          return read_failed (file_name, fd, block, ptr);
        }
      size += guint (n);
      block = static_cast<guchar *> (g_realloc (block, gsize (size) + 4096));
    }

  close (fd);
  *ptr = static_cast<guchar *> (g_realloc (block, size));
  return size;
}

int
main (int argc, char **argv)
{
  if (argc < 2)
    {
      print_banner (argv[0]);
      return 1;
    }

  guchar *block = NULL;
  const guint mng_data_size = read_file (argv[1], &block);
  std::unique_ptr<guchar, GFree> mng_data (block);
  if (!mng_data)
    return 1;

  /* The probe plays the stream ahead while the toolkit starts; the view
     takes it over with the bytes.  What the escort says names the program
     as the toolkit would. */
  std::unique_ptr<gchar, GFree> name (g_path_get_basename (argv[0]));
  g_set_prgname (name.get ());
  Escort *escort = escort_start (mng_data.get (), mng_data_size, NULL);

  /* From the toolkit's first request on, what code in the view's library
     could ask of the X server reaches no other client. */
  const gboolean untrusted = untrusted_gtk_init (&argc, &argv);

  gdk_rgb_init ();
  gtk_widget_set_default_visual (gdk_rgb_get_visual ());
  gtk_widget_set_default_colormap (gdk_rgb_get_cmap ());

  GtkWidget *window
      = gtk_widget_new (GTK_TYPE_WINDOW, "GtkWindow::type", GTK_WINDOW_TOPLEVEL, "GtkWindow::title",
                        "MNG animation", "GtkContainer::border_width", 5, NULL);

  /* Null once the window is gone. */
  GtkWidget *open_window = window;
  g_object_add_weak_pointer (G_OBJECT (window), reinterpret_cast<gpointer *> (&open_window));
  gtk_signal_connect (GTK_OBJECT (window), "delete_event", GTK_SIGNAL_FUNC (gtk_main_quit), NULL);
  gtk_signal_connect (GTK_OBJECT (window), "destroy", GTK_SIGNAL_FUNC (gtk_main_quit), NULL);
  gtk_signal_connect (GTK_OBJECT (window), "key_press_event", GTK_SIGNAL_FUNC (gtk_main_quit),
                      NULL);
  gtk_widget_add_events (window, GDK_BUTTON_PRESS_MASK);
  gtk_signal_connect (GTK_OBJECT (window), "button_press_event", GTK_SIGNAL_FUNC (gtk_main_quit),
                      NULL);

  GtkWidget *align = gtk_alignment_new (0.5, 0.5, 0.0, 0.0);
  gtk_container_add (GTK_CONTAINER (window), align);

  GtkWidget *frame = gtk_frame_new (NULL);
  gtk_container_add (GTK_CONTAINER (align), frame);

  GtkWidget *view = flickpane_new ();
  Flickpane *flickpane = FLICKPANE (view);
  gtk_container_add (GTK_CONTAINER (frame), view);

  /* The view reads the bytes only during the load. */
  flickpane_load_mng_escorted (flickpane, mng_data.get (), mng_data_size, escort);
  mng_data.reset ();

  if (untrusted)
    untrusted_refuse_pings (window);

  gtk_widget_show_all (window);
  /* Whatever the stream makes of the library from here on finds no file,
     program or connection: the probe is running, the X connection open. */
  confine_after_show (window);
  gtk_main ();

  /* The view ends its probe as it goes, rather than leave it to the
     kernel; a window closed has gone with it already. */
  if (open_window)
    {
      g_signal_handlers_disconnect_by_func (open_window, (gpointer) gtk_main_quit, NULL);
      gtk_widget_destroy (open_window);
    }
  return 0;
}
