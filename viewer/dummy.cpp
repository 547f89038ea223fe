/* flickview: plays one MNG animation in a window. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>

#include <jpeglib.h>
#include <zlib.h>

#include "confine-toolkit.h"
#include "confine.h"
#include "escort.h"
#include "flickpane.h"
#include "input.h"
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
           GTK_MINOR_VERSION, GTK_MICRO_VERSION, gtk_get_major_version (), gtk_get_minor_version (),
           gtk_get_micro_version ());
  g_print ("   Compiled with libmng %s; using libmng %s.\n", MNG_VERSION_TEXT, mng_version_text ());
  g_print ("   Compiled with zlib %s; using zlib %s.\n", ZLIB_VERSION, zlibVersion ());
  g_print ("   Compiled with libjpeg %d%s.\n", jpeg.major, jpeg.minoralpha);
  g_print ("\nPress Esc or Q, or click mouse button, to quit.\n");
}

/* The size is handed on as a guint. */
static_assert (kInputLargest <= G_MAXUINT, "a file read fits the load's size");

/* Reads the whole file into one block from the toolkit allocator.  Returns
   its size, storing the block (null when empty or unreadable) in *PTR.  A
   file no stream can be (a folder, a device, one larger than the probe
   takes) is refused before a byte of it is read; from a pipe, never more
   than that. */
static guint
read_file (gchar *file_name, guchar **ptr)
{
  *ptr = NULL;
  Input in;
  int error = input_open (file_name, true, kInputLargest, &in);
  gsize size = 0;
  if (error == 0)
    error = input_read_whole (in, kInputLargest, g_realloc, ptr, &size);
  input_close (&in);
  if (error == 0)
    return guint (size);
  errno = error;
  perror (file_name);
  return 0;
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

  /* GLib's worker thread, which the toolkit starts on Wayland and which
     could not be confined later, is born confined. */
  confine_glib_worker_first ();

  /* From the toolkit's first request on, what code in the view's library
     could ask of the display reaches no other client. */
  const UntrustedClient client = untrusted_gtk_init (&argc, &argv);

  GtkWidget *window = gtk_widget_new (GTK_TYPE_WINDOW, "type", GTK_WINDOW_TOPLEVEL, "title",
                                      "MNG animation", "border-width", 5, NULL);

  /* Null once the window is gone. */
  GtkWidget *open_window = window;
  g_object_add_weak_pointer (G_OBJECT (window), reinterpret_cast<gpointer *> (&open_window));
  g_signal_connect (window, "delete-event", G_CALLBACK (gtk_main_quit), NULL);
  g_signal_connect (window, "destroy", G_CALLBACK (gtk_main_quit), NULL);
  g_signal_connect (window, "key-press-event", G_CALLBACK (gtk_main_quit), NULL);
  gtk_widget_add_events (window, GDK_BUTTON_PRESS_MASK);
  g_signal_connect (window, "button-press-event", G_CALLBACK (gtk_main_quit), NULL);

  /* Centred and never stretched, as an alignment of 0.5, 0.5, 0, 0 holds
     its child. */
  GtkWidget *frame = gtk_frame_new (NULL);
  gtk_widget_set_halign (frame, GTK_ALIGN_CENTER);
  gtk_widget_set_valign (frame, GTK_ALIGN_CENTER);
  gtk_container_add (GTK_CONTAINER (window), frame);

  GtkWidget *view = flickpane_new ();
  Flickpane *flickpane = FLICKPANE (view);
  gtk_container_add (GTK_CONTAINER (frame), view);

  /* The view reads the bytes only during the load. */
  flickpane_load_mng_escorted (flickpane, mng_data.get (), mng_data_size, escort);
  mng_data.reset ();

  if (client == UNTRUSTED_X11)
    untrusted_refuse_pings (window);

  gtk_widget_show_all (window);
  /* Whatever the stream makes of the library from here on finds no file,
     program or connection: the probe is running, the display's
     connection open. */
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
