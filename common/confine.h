/* The process's confinement, for a program that has opened and started
   everything it needs (the view once its window is up, the thumbnailer
   and the exporter once their input is read, their output open and
   their probe running):
   whatever a stream may make of the library, or of the code that reads
   what the probe hands back, can from then on touch no file, start no
   program, open no connection and reach no other process.  Everything
   already opened or started keeps working: an X or Wayland connection,
   the probe's pipes and the probe itself, which may still be signalled
   through the pidfd taken when it started, and reaped, memory, threads,
   timers, the clocks and standard error.

   It is the program's decision, not the widget's: another program that
   embeds the widget may confine itself the same way. */
#ifndef COMMON_CONFINE_H
#define COMMON_CONFINE_H

#include <glib.h>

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

/* The same, but for one right to files it keeps, where FOLDER is the
   descriptor of an open folder (-1: none): to make regular files there
   and write them, as the exporter writes its frames.  Beneath FOLDER
   nothing else may be done either: no file read, removed, renamed or
   linked, no folder made. */
gboolean confine_process_writing_in (gboolean shared_memory, int folder);

/* Starts GLib's worker thread, on which GIO runs what it does beside the
   main loop (GTask's pool, a bus connection's set-up, file monitors), from
   a thread confined by Landlock as confine_process () confines the others
   later, so that it is born confined: it blocks every signal, and could
   never be asked to apply the rules itself (GDK starts it on Wayland, for
   one).  Call it first, before anything of GIO runs; where the thread runs
   already it changes nothing, and confine_process () says that its rules
   do not hold there. */
void confine_glib_worker_first (void);

#endif /* COMMON_CONFINE_H */
