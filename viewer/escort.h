/* The escort: flickview-probe plays the view's stream with libmng alone, in
   a sandboxed process of its own, a little ahead of the view, for as long as
   the view plays it.  The view's library takes a piece of the stream, and
   makes a display call, only once the probe's library has come through it
   without fault; what libmng does there to memory or to time cannot
   harm the view.

   The view asks two questions, whether its library may read up to a point
   and whether it may make a display call, and the escort answers go, wait
   (it then calls back from the main loop once it knows more) or stop: it
   owns the pacing, and the view makes a call when it says go.
   Where the probe cannot run, the escort says so once and answers go.  A
   null escort answers go to everything.

   The probe is the one in the program's libexec folder, or the one that
   $FLICKVIEW_PROBE names; $FLICKVIEW_PROBE_BUDGET_MS, for tests, lowers
   its time budgets. */
#ifndef ESCORT_H
#define ESCORT_H

#include <glib.h>

typedef struct _Escort Escort;

typedef enum
{
  ESCORT_GO,   /* the probe has come through it, or cannot run */
  ESCORT_WAIT, /* not yet: AGAIN is called from the main loop once it may be */
  ESCORT_STOP, /* the probe found a fault there, stopped, or went silent */
} EscortAnswer;

/* The probe this program was built with; empty when there is none. */
const char *escort_probe_path (void);

/* Starts the probe on the SIZE bytes at DATA, cut as the view cuts them,
   for a view whose background is BACKGROUND (16 bits a component).  Null
   BACKGROUND starts it before the view knows its colour, the toolkit's
   start-up beside it: it reads the stream, and makes no display call
   until escort_name_background.  Null where the program has no probe. */
Escort *escort_start (const guint8 *data, gsize size, const guint16 background[3]);

/* Whether ESCORT was started on the SIZE bytes at DATA. */
gboolean escort_started_on (Escort *escort, const guint8 *data, gsize size);

/* Names the view's colour to a probe started without it, and lets it go
   on to its display calls. */
void escort_name_background (Escort *escort, const guint16 background[3]);

/* Whether the view's library may have the bytes before END.  Waits until
   the monotonic clock (g_get_monotonic_time) reaches DEADLINE, 0 for not
   at all, for the probe to say; go only where the call can be made now,
   otherwise ESCORT_WAIT, and AGAIN (DATA) follows from the main loop once
   the probe has said more or been given up. */
EscortAnswer escort_may_read (Escort *escort, guint64 end, gint64 deadline, GSourceFunc again,
                              gpointer data);

/* How far the view's library may read: the end of the pieces the probe's
   has come through; all of the stream where there is no probe to say. */
guint64 escort_read_cleared (Escort *escort);

/* Whether the view's read, over with STATUS at END, ended as the probe's
   did; true where there is no probe to say. */
gboolean escort_read_in_step (Escort *escort, guint64 end, gint status);

/* Whether display call STEP (0 is mng_display) may run, answered as
   escort_may_read answers. */
EscortAnswer escort_may_step (Escort *escort, guint step, gint64 deadline, GSourceFunc again,
                              gpointer data);

/* Whether display call STEP, just made, came out as the probe's did: the
   same result and libmng's counters of frames, layers and playtime.
   The probe may then go on a few calls further. */
gboolean escort_in_step (Escort *escort, guint step, gint status, guint32 frame, guint32 layer,
                         guint32 playtime);

/* The probe's last words, for a debug message: its verdict, or why it was
   given up. */
const char *escort_report (Escort *escort);

/* Ends the probe, if it is still running, and everything the escort holds;
   null is ignored. */
void escort_done (Escort *escort);

#endif /* ESCORT_H */
