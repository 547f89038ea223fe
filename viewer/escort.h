/* The escort: flickview-probe plays the view's stream with libmng alone, in
   a sandboxed process of its own, a little ahead of the view, for as long as
   the view plays it.  The view's library takes bytes, and makes display
   calls, only once the probe's library has come through them without
   fault; what the library does there to memory or to time cannot harm the
   view.

   The probe is the one in the program's libexec folder, or the one that
   $FLICKVIEW_PROBE names; $FLICKVIEW_PROBE_BUDGET_MS, for tests, lowers
   its time budgets. */
#ifndef ESCORT_H
#define ESCORT_H

#include <glib.h>

typedef struct _Escort Escort;

typedef enum
{
  ESCORT_GO,          /* the probe has come through it */
  ESCORT_WAIT,        /* not yet: escort_watch says when to ask again */
  ESCORT_STOP,        /* the probe found a fault there, or stopped */
  ESCORT_UNAVAILABLE, /* the probe cannot run: the view is on its own */
} EscortAnswer;

/* The probe this program was built with; empty when there is none. */
const char *escort_probe_path (void);

/* Starts the probe on the SIZE bytes at DATA for a view whose background
   is BACKGROUND (16 bits a component).  Null where it cannot be started,
   with the system's reason in *ERROR. */
Escort *escort_start (const guint8 *data, gsize size, const guint16 background[3], int *error);

/* Whether the view's library may take the bytes before END.  Waits for
   the probe's answer: for as long as it goes on reading, before the view
   has a window to keep answering. */
EscortAnswer escort_may_read (Escort *escort, guint64 end);

/* Whether display call STEP (0 is mng_display) may run.  Waits at most
   WAIT_MS for the answer, and answers ESCORT_WAIT past that. */
EscortAnswer escort_may_step (Escort *escort, guint step, gint wait_ms);

/* Whether display call STEP, just made, came out as the probe's did: the
   same result and the library's counters of frames, layers and playtime.
   True where the probe no longer says, having seen its display end or come
   round. */
gboolean escort_in_step (Escort *escort, guint step, gint status, guint32 frame, guint32 layer,
                         guint32 playtime);

/* Calls FUNC (DATA) from the main loop once the probe has said more, until
   FUNC returns FALSE; one watch at a time. */
void escort_watch (Escort *escort, GSourceFunc func, gpointer data);

/* The probe's last words, for a debug message: its verdict, or why it was
   given up. */
const char *escort_report (Escort *escort);

/* Ends the probe, if it is still running, and everything the escort holds;
   null is ignored. */
void escort_done (Escort *escort);

#endif /* ESCORT_H */
