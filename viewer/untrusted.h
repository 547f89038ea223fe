/* The program's X connection as an untrusted client, as ssh makes the
   clients it forwards untrusted: the X server's SECURITY extension then
   refuses it what would reach other clients or the server as a whole
   (synthetic input, reading other windows' pixels, following the
   keyboard, changing the keyboard map or who may connect, ending other
   clients, writing their properties), and hides from it the extensions
   that serve those (XTEST, RECORD, XInput, MIT-SHM, RANDR ...).  Its own
   window, its drawing, and the keys and clicks it is sent work as before.

   It is the program's decision, not the widget's, taken before the
   toolkit connects: another program that embeds the widget may take it
   the same way. */
#ifndef UNTRUSTED_H
#define UNTRUSTED_H

#include <gtk/gtk.h>

/* Initialises the toolkit, as gtk_init does with ARGC and ARGV, connected
   to its display (--display NAME, or $DISPLAY) as an untrusted client.
   Where the server has no SECURITY extension or refuses an untrusted
   authorization, the toolkit connects as a trusted client and a debug
   message says why.  Returns TRUE when the toolkit's connection is
   untrusted. */
gboolean untrusted_gtk_init (int *argc, char ***argv);

/* Has the window manager not ping the toplevel WINDOW of an untrusted
   client, which it realizes: the server drops an untrusted client's
   answers, sent to the root window, and the window would be taken for one
   that no longer answers.  Call it before the window is shown. */
void untrusted_refuse_pings (GtkWidget *window);

#endif /* UNTRUSTED_H */
