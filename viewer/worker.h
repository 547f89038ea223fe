/* A thread beside the main loop that makes its owner's calls one at a time,
   so that the main loop never waits on one.  The owner hands it a call
   while none runs, and hears from the main loop once it has returned; the
   data the calls touch belongs to the worker's thread while one runs, and
   to the main thread between calls.  An owner that lets go of its worker,
   a call running or not, waits for nothing: the thread finishes the call,
   releases the data and ends.

   Every function but worker_notify is for the main thread. */
#ifndef WORKER_H
#define WORKER_H

#include <glib.h>

typedef struct _Worker Worker;

typedef void (*WorkerFunc) (gpointer data);

/* Starts a worker for DATA: CALL (DATA) runs on its thread once for each
   worker_run; RETURNED (DATA) runs from the main loop once a call has
   returned, and PROGRESS (DATA) once it has been notified, until the owner
   lets go; RELEASE (DATA) runs on the thread once it has, the last of
   them.  Null if no thread can be had. */
Worker *worker_new (WorkerFunc call, WorkerFunc returned, WorkerFunc progress, WorkerFunc release,
                    gpointer data);

/* Makes the next call; false, doing nothing, while one runs. */
gboolean worker_run (Worker *worker);

/* Whether a call runs, or is about to. */
gboolean worker_busy (Worker *worker);

/* Waits until the running call has returned or the monotonic clock has
   reached DEADLINE (g_get_monotonic_time); where it has returned, runs
   RETURNED now, not from the main loop, and says true.  False where no
   call ran, or it still runs. */
gboolean worker_wait (Worker *worker, gint64 deadline);

/* From the thread, within a call: has PROGRESS run from the main loop
   soon; notifications before it has run make one. */
void worker_notify (Worker *worker);

/* The owner is done with the worker: no RETURNED or PROGRESS follows, the
   running call, if any, is finished, and RELEASE follows on the thread.
   Null is ignored. */
void worker_let_go (Worker *worker);

#endif /* WORKER_H */
