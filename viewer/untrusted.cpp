#include "untrusted.h"

#include <gdk/gdkx.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xext.h>
#include <X11/extensions/security.h>

#include <cstring>

/* The untrusted authorization outlives the connections made with it by
   this long, and must be used within it: the toolkit connects at once. */
static constexpr unsigned kCookieSeconds = 60;

static int refusal = 0;

extern "C" {

static int
untrusted_on_refusal (Display *, XErrorEvent *error)
{
  refusal = error->error_code;
  return 0;
}

/* The extensions the server hides from an untrusted client are missing on
   purpose: Xlib need not say so whenever the toolkit looks for one. */
static int
untrusted_on_missing_extension (Display *, const char *, const char *)
{
  return 0;
}
}

/* The display the toolkit will open, as it reads its command line: the
   last --display before any "--", else null for $DISPLAY. */
static const char *
display_name (int argc, char **argv)
{
  static constexpr char option[] = "--display";
  const char *name = NULL;
  for (int i = 1; i < argc && std::strcmp (argv[i], "--") != 0; ++i)
    {
      if (std::strcmp (argv[i], option) == 0 && i + 1 < argc)
        name = argv[++i];
      else if (std::strncmp (argv[i], option, sizeof option - 1) == 0
               && argv[i][sizeof option - 1] == '=')
        name = argv[i] + sizeof option;
    }
  return name;
}

/* Asks the server for an untrusted authorization over DISPLAY and has Xlib
   use it for the connections it opens next; false, with the reason noted,
   where the server will not give one. */
static gboolean
ask_untrusted (Display *display, const char **why)
{
  int major = 0, minor = 0;
  if (!XSecurityQueryExtension (display, &major, &minor))
    {
      *why = "the X server offers no SECURITY extension";
      return FALSE;
    }
  Xauth *wanted = XSecurityAllocXauth ();
  if (!wanted)
    {
      *why = "no memory for an authorization";
      return FALSE;
    }
  static char cookie[] = "MIT-MAGIC-COOKIE-1";
  wanted->name = cookie;
  wanted->name_length = sizeof cookie - 1;
  XSecurityAuthorizationAttributes attributes = {};
  attributes.timeout = kCookieSeconds;
  attributes.trust_level = XSecurityClientUntrusted;
  XSecurityAuthorization id = 0;
  refusal = 0;
  XErrorHandler previous = XSetErrorHandler (untrusted_on_refusal);
  Xauth *granted = XSecurityGenerateAuthorization (
      display, wanted, XSecurityTimeout | XSecurityTrustLevel, &attributes, &id);
  XSync (display, False);
  XSetErrorHandler (previous);
  wanted->name = NULL;
  XSecurityFreeXauth (wanted);
  if (!granted || refusal)
    {
      *why = "the X server refused an untrusted authorization";
      if (granted)
        XSecurityFreeXauth (granted);
      return FALSE;
    }
  XSetAuthorization (granted->name, granted->name_length, granted->data, granted->data_length);
  XSecurityFreeXauth (granted);
  return TRUE;
}

gboolean
untrusted_gtk_init (int *argc, char ***argv)
{
  Display *display = XOpenDisplay (display_name (*argc, *argv));
  const char *why = "the X display could not be opened";
  const gboolean untrusted = display && ask_untrusted (display, &why);
  if (untrusted)
    XSetExtensionErrorHandler (untrusted_on_missing_extension);
  gtk_init (argc, argv);
  /* Said once the toolkit has named the program. */
  if (display && !untrusted)
    g_debug ("a trusted client of the X server: %s", why);
  /* The authorization lives while a connection made with it is open: only
     now that the toolkit's is may the first one go. */
  XSetAuthorization (NULL, 0, NULL, 0);
  if (display)
    XCloseDisplay (display);
  return untrusted;
}

void
untrusted_refuse_pings (GtkWidget *window)
{
  g_return_if_fail (GTK_IS_WINDOW (window));

  /* Before it is mapped, when the window manager reads its protocols. */
  gtk_widget_realize (window);
  GdkWindow *toplevel = gtk_widget_get_window (window);
  Display *display = GDK_WINDOW_XDISPLAY (toplevel);
  Atom protocols[] = { XInternAtom (display, "WM_DELETE_WINDOW", False),
                       XInternAtom (display, "WM_TAKE_FOCUS", False) };
  XSetWMProtocols (display, GDK_WINDOW_XID (toplevel), protocols, G_N_ELEMENTS (protocols));
}
