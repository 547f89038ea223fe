/* The program's connection to its display, as a client that reaches no
   other: a native Wayland client where the session is Wayland, which the
   protocol itself shows its own surfaces alone; otherwise an untrusted X
   client, as ssh makes the clients it forwards untrusted, which the X
   server's SECURITY extension refuses what would reach other clients or
   the server as a whole (synthetic input, reading other windows' pixels,
   following the keyboard, changing the keyboard map or who may connect,
   ending other clients, writing their properties), hiding the extensions
   that serve those (XTEST, RECORD, XInput, MIT-SHM, RANDR ...).  Its own
   window, its drawing, and the keys and clicks it is sent work as before.

   It is the program's decision, not the widget's, taken before the
   toolkit connects: another program that embeds the widget may take it
   the same way. */
#ifndef UNTRUSTED_H
#define UNTRUSTED_H

#include <gtk/gtk.h>

typedef enum
{
  UNTRUSTED_WAYLAND,   /* a Wayland client: nothing of X is opened */
  UNTRUSTED_X11,       /* an untrusted X client */
  UNTRUSTED_TRUSTED_X, /* an X client the server would not make untrusted */
} UntrustedClient;

/* Initialises the toolkit with ARGC and ARGV, as gtk_init does, and opens
   its display itself, as the client above: a Wayland client where
   $WAYLAND_DISPLAY names the session's and no --display names another;
   otherwise an X client of the display the toolkit's options name, or
   $DISPLAY, made untrusted before the toolkit connects.  Where the server
   has no SECURITY extension or refuses an untrusted authorization, it
   connects as a trusted client and a debug message says why.  Options the
   toolkit rejects, or a display that cannot be opened, end the program
   with the toolkit's message and status 1. */
UntrustedClient untrusted_gtk_init (int *argc, char ***argv);

/* Has the window manager not ping the toplevel WINDOW of an untrusted X
   client, which it realizes: the server drops an untrusted client's
   answers, sent to the root window, and the window would be taken for one
   that no longer answers.  Call it before the window is shown. */
void untrusted_refuse_pings (GtkWidget *window);

#endif /* UNTRUSTED_H */
