/* The process's confinement, for a program that has shown its window:
   whatever a stream may make of the view's library from then on can touch
   no file, start no program and open no connection.  Everything the view
   has already opened or started keeps working: the X connection, the
   escort's pipes and its probe, which it may still signal and reap, memory,
   timers, the clocks and its standard error.

   It is the program's decision, not the widget's: another program that
   embeds the widget may confine itself the same way, once every file,
   connection and process it needs is open or running. */
#ifndef CONFINE_H
#define CONFINE_H

#include <gtk/gtk.h>

/* Confines the process, and every thread it starts later, for the rest of
   its life: no_new_privs; Landlock, at the highest ABI the kernel offers,
   with no right to any file, to TCP or to abstract sockets; and a system
   call filter that refuses, with an error and never by ending the process,
   starting programs and processes, new connections, reaching into other
   processes and the rest of its table.  Returns TRUE when all of it holds;
   otherwise applies what it can and says once, in a debug message, what
   does not hold and why. */
gboolean confine_process (void);

/* Has the toolkit load now what it would otherwise read from files the
   first time it paints WINDOW, just shown (the theme's images, which some
   theme engines load then), and confines the process. */
gboolean confine_after_show (GtkWidget *window);

#endif /* CONFINE_H */
