#include "untrusted.h"

#include <gdk/gdkx.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xext.h>
#include <X11/extensions/security.h>

#include <cstdlib>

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

static void untrusted_set_protocols (GtkWidget *window);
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

/* The toolkit's options parsed, and taken out of ARGV, as gtk_init would;
   the program ends, with the toolkit's message, on an option it rejects,
   rather than have the toolkit open some other display. */
static void
parse_toolkit_options (int *argc, char ***argv)
{
  GOptionContext *context = g_option_context_new (NULL);
  g_option_context_set_ignore_unknown_options (context, TRUE);
  g_option_context_set_help_enabled (context, FALSE);
  g_option_context_set_main_group (context, gtk_get_option_group (FALSE));
  GError *error = NULL;
  const gboolean parsed = g_option_context_parse (context, argc, argv, &error);
  g_option_context_free (context);
  if (parsed)
    return;
  g_log ("Gtk", G_LOG_LEVEL_WARNING, "%s", error->message);
  exit (1);
}

/* Opens the X display NAME (null for $DISPLAY) for the toolkit, untrusted
   where the server will make it so. */
static GdkDisplay *
open_x11 (const char *name, UntrustedClient *client)
{
  gdk_set_allowed_backends ("x11");
  Display *first = XOpenDisplay (name);
  const char *why = "the X display could not be opened";
  const gboolean untrusted = first && ask_untrusted (first, &why);
  if (untrusted)
    XSetExtensionErrorHandler (untrusted_on_missing_extension);
  GdkDisplay *display = gdk_display_open (name);
  *client = untrusted ? UNTRUSTED_X11 : UNTRUSTED_TRUSTED_X;
  if (display && first && !untrusted)
    g_debug ("a trusted client of the X server: %s", why);
  /* The authorization lives while a connection made with it is open: only
     now that the toolkit's is may the first one go. */
  XSetAuthorization (NULL, 0, NULL, 0);
  if (first)
    XCloseDisplay (first);
  return display;
}

/* The toolkit would open more than its display: the accessibility bus, and
   with it the session bus, which on Wayland it also asks for the desktop's
   settings (and GSettings' backend watches them there), a connection each
   to other programs that the confinement could not close; and, on X, the
   graphics driver, for OpenGL the view never draws with.  On Wayland the
   window then takes the toolkit's own settings, its theme and cursor among
   them, where a desktop's would be read over the bus. */
static void
open_nothing_more (void)
{
  g_setenv ("NO_AT_BRIDGE", "1", TRUE);
  g_setenv ("GSETTINGS_BACKEND", "memory", TRUE);
  g_setenv ("DBUS_SESSION_BUS_ADDRESS", "disabled:", TRUE);
  g_setenv ("GDK_GL", "disable", TRUE);
}

UntrustedClient
untrusted_gtk_init (int *argc, char ***argv)
{
  open_nothing_more ();
  parse_toolkit_options (argc, argv);
  const char *name = gdk_get_display_arg_name ();
  const char *backend = g_getenv ("GDK_BACKEND");
  UntrustedClient client = UNTRUSTED_WAYLAND;
  GdkDisplay *display = NULL;
  if (!name && g_getenv ("WAYLAND_DISPLAY") && (!backend || g_str_has_prefix (backend, "wayland")))
    {
      gdk_set_allowed_backends ("wayland");
      display = gdk_display_open (NULL);
      if (!display)
        g_debug ("no Wayland display: %s", g_getenv ("WAYLAND_DISPLAY"));
    }
  if (!display)
    display = open_x11 (name, &client);
  if (!display)
    {
      const char *tried = name ? name : g_getenv ("DISPLAY");
      g_log ("Gtk", G_LOG_LEVEL_WARNING, "cannot open display: %s", tried ? tried : "");
      exit (1);
    }
  gdk_display_manager_set_default_display (gdk_display_manager_get (), display);
  return client;
}

/* Once the toolkit has made the window, and set its protocols, before it
   maps it: the ping goes. */
static void
untrusted_set_protocols (GtkWidget *window)
{
  GdkWindow *toplevel = gtk_widget_get_window (window);
  Display *display = GDK_WINDOW_XDISPLAY (toplevel);
  Atom protocols[] = { XInternAtom (display, "WM_DELETE_WINDOW", False),
                       XInternAtom (display, "WM_TAKE_FOCUS", False) };
  XSetWMProtocols (display, GDK_WINDOW_XID (toplevel), protocols, G_N_ELEMENTS (protocols));
}

void
untrusted_refuse_pings (GtkWidget *window)
{
  g_return_if_fail (GTK_IS_WINDOW (window));

  if (!GDK_IS_X11_DISPLAY (gtk_widget_get_display (window)))
    return;
  /* Realized now, the window would be made at a default size before it
     knows the picture's. */
  if (gtk_widget_get_realized (window))
    untrusted_set_protocols (window);
  else
    g_signal_connect_after (window, "realize", G_CALLBACK (untrusted_set_protocols), NULL);
}
