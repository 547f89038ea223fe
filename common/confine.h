/* The process's confinement, for a program that has shown its window:
   whatever a stream may make of the view's library from then on can touch
   no file, start no program, open no connection and reach no other
   process.  Everything the view has already opened or started keeps
   working: the X connection, the escort's pipes and its probe, which it
   may still signal through the pidfd it holds and reap, memory, timers,
   the clocks and its standard error.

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
   starting programs and processes, new connections, reaching into,
   signalling or ruling other processes, SysV objects of others, and the
   rest of its table.  SHARED_MEMORY says whether the process still needs
   SysV shared memory of its own (an X connection with MIT-SHM does); where
   it does not, the filter refuses SysV objects whole.  Returns TRUE when
   all of it holds; otherwise applies what it can and says once, in a debug
   message, what does not hold and why. */
gboolean confine_process (gboolean shared_memory);

/* Has the toolkit load now what it would otherwise read from files the
   first time it paints WINDOW, just shown (the theme's images, which some
   theme engines load then), or says an X error, and confines the process,
   with SysV shared memory where WINDOW's X connection uses it. */
gboolean confine_after_show (GtkWidget *window);

#endif /* CONFINE_H */
