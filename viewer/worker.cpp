#include "worker.h"

#include <pthread.h>
#include <time.h>

struct _Worker
{
  WorkerFunc call, returned, progress, release;
  gpointer data;

  /* Guards what follows.  POSIX's own, which a data-race checker sees:
     GLib's are futexes of its own. */
  pthread_mutex_t lock;
  pthread_cond_t changed; /* on the monotonic clock */
  gboolean queued;        /* a call is to be made */
  gboolean running;       /* one is being made */
  gboolean finished;      /* one has returned, and RETURNED has not run */
  gboolean notified;      /* PROGRESS is to run */
  gboolean let_go;
  /* The owner's, the thread's, and each main-loop source's. */
  gint refs;
};

static void
worker_unref (Worker *w)
{
  pthread_mutex_lock (&w->lock);
  const gboolean last = --w->refs == 0;
  pthread_mutex_unlock (&w->lock);
  if (!last)
    return;
  pthread_mutex_destroy (&w->lock);
  pthread_cond_destroy (&w->changed);
  g_free (w);
}

extern "C" {

static void
worker_drop (gpointer data)
{
  worker_unref (static_cast<Worker *> (data));
}

/* From the main loop: the call has returned. */
static gboolean
worker_on_returned (gpointer data)
{
  Worker *w = static_cast<Worker *> (data);
  pthread_mutex_lock (&w->lock);
  const gboolean tell = w->finished && !w->let_go;
  w->finished = FALSE;
  pthread_mutex_unlock (&w->lock);
  if (tell)
    w->returned (w->data);
  return G_SOURCE_REMOVE;
}

static gboolean
worker_on_progress (gpointer data)
{
  Worker *w = static_cast<Worker *> (data);
  pthread_mutex_lock (&w->lock);
  const gboolean tell = w->notified && !w->let_go;
  w->notified = FALSE;
  pthread_mutex_unlock (&w->lock);
  if (tell)
    w->progress (w->data);
  return G_SOURCE_REMOVE;
}
}

/* With the lock held: has FUNC (W) run from the main loop. */
static void
worker_post (Worker *w, GSourceFunc func)
{
  ++w->refs;
  g_idle_add_full (G_PRIORITY_DEFAULT, func, w, worker_drop);
}

extern "C" {

static gpointer
worker_thread (gpointer data)
{
  Worker *w = static_cast<Worker *> (data);
  pthread_mutex_lock (&w->lock);
  for (;;)
    {
      while (!w->queued && !w->let_go)
        pthread_cond_wait (&w->changed, &w->lock);
      if (w->let_go)
        break;
      w->queued = FALSE;
      w->running = TRUE;
      pthread_mutex_unlock (&w->lock);
      w->call (w->data);
      pthread_mutex_lock (&w->lock);
      w->running = FALSE;
      w->finished = !w->let_go;
      if (w->finished)
        worker_post (w, worker_on_returned);
      pthread_cond_broadcast (&w->changed);
    }
  pthread_mutex_unlock (&w->lock);
  w->release (w->data);
  worker_unref (w);
  return NULL;
}
}

Worker *
worker_new (WorkerFunc call, WorkerFunc returned, WorkerFunc progress, WorkerFunc release,
            gpointer data)
{
  Worker *w = g_new0 (Worker, 1);
  w->call = call;
  w->returned = returned;
  w->progress = progress;
  w->release = release;
  w->data = data;
  pthread_mutex_init (&w->lock, NULL);
  pthread_condattr_t monotonic;
  pthread_condattr_init (&monotonic);
  pthread_condattr_setclock (&monotonic, CLOCK_MONOTONIC);
  pthread_cond_init (&w->changed, &monotonic);
  pthread_condattr_destroy (&monotonic);
  w->refs = 2;
  GThread *thread = g_thread_try_new ("flickpane", worker_thread, w, NULL);
  if (thread)
    {
      g_thread_unref (thread);
      return w;
    }
  pthread_mutex_destroy (&w->lock);
  pthread_cond_destroy (&w->changed);
  g_free (w);
  return NULL;
}

gboolean
worker_run (Worker *w)
{
  pthread_mutex_lock (&w->lock);
  const gboolean idle = !w->queued && !w->running && !w->let_go;
  if (idle)
    {
      w->queued = TRUE;
      w->finished = FALSE;
      pthread_cond_broadcast (&w->changed);
    }
  pthread_mutex_unlock (&w->lock);
  return idle;
}

gboolean
worker_busy (Worker *w)
{
  pthread_mutex_lock (&w->lock);
  const gboolean busy = w->queued || w->running;
  pthread_mutex_unlock (&w->lock);
  return busy;
}

gboolean
worker_wait (Worker *w, gint64 deadline)
{
  pthread_mutex_lock (&w->lock);
  /* GLib's monotonic clock is CLOCK_MONOTONIC in microseconds. */
  const timespec until
      = { time_t (deadline / G_USEC_PER_SEC), long (deadline % G_USEC_PER_SEC) * 1000 };
  while ((w->queued || w->running) && g_get_monotonic_time () < deadline)
    pthread_cond_timedwait (&w->changed, &w->lock, &until);
  const gboolean returned = w->finished;
  w->finished = FALSE;
  pthread_mutex_unlock (&w->lock);
  /* The source posted for it finds nothing left to say. */
  if (returned)
    w->returned (w->data);
  return returned;
}

void
worker_notify (Worker *w)
{
  pthread_mutex_lock (&w->lock);
  if (!w->notified && !w->let_go)
    {
      w->notified = TRUE;
      worker_post (w, worker_on_progress);
    }
  pthread_mutex_unlock (&w->lock);
}

void
worker_let_go (Worker *w)
{
  if (!w)
    return;
  pthread_mutex_lock (&w->lock);
  w->let_go = TRUE;
  w->queued = FALSE;
  pthread_cond_broadcast (&w->changed);
  pthread_mutex_unlock (&w->lock);
  worker_unref (w);
}
