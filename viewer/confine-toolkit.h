/* What the toolkit needs before the process confines itself, for a
   program that has shown its window: whatever a stream may make of the
   view's library from then on can touch no file, start no program, open no
   connection and reach no other process (confine.h), and the window goes
   on as before. */
#ifndef CONFINE_TOOLKIT_H
#define CONFINE_TOOLKIT_H

#include <gtk/gtk.h>

/* Has the toolkit load now what it would otherwise read from files the
   first time it paints WINDOW, just shown (the theme's images, which some
   theme engines load then), or says an X error, and confines the process,
   with SysV shared memory where WINDOW's X connection uses it. */
gboolean confine_after_show (GtkWidget *window);

#endif /* CONFINE_TOOLKIT_H */
