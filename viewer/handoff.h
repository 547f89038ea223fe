/* The view's side of each of its library's calls: asked of the escort,
   handed to the play's worker once the escort says go, and taken up once
   it has returned (the header's size, the read's end, a display call's
   result and the timer it asks for), until the stream ends, fails or
   stops.  For the widget alone (flickpane.cpp). */
#ifndef HANDOFF_H
#define HANDOFF_H

#include "flickpane.h"

G_BEGIN_DECLS

/* Makes the view's next call once its escort says go; where the escort
   says wait, it is asked again from the main loop once it knows more. */
void handoff_next (Flickpane *flickpane);

/* From the main loop (or within the load): the play's call has returned;
   and the play has reported a change to draw.  DATA is the play. */
void handoff_call_returned (gpointer data);
void handoff_progress (gpointer data);

/* Every stream that is not played ends here, its handle released, "libmng
   read error" said; FALSE. */
gboolean handoff_read_failed (Flickpane *flickpane);

/* A view loaded again, or finalized: the chain of timeouts, the escort and
   the play go. */
void handoff_drop (Flickpane *flickpane);

G_END_DECLS

#endif /* HANDOFF_H */
