/* The view's private state: what callers may touch is what flickpane.h
   documents; this is for the widget itself and its tests. */
#ifndef FLICKPANE_PRIVATE_H
#define FLICKPANE_PRIVATE_H

#include "flickpane.h"

G_BEGIN_DECLS

struct _FlickpanePrivate
{
  /* The probe's escort of the stream, null without one. */
  struct _Escort *escort;
  /* The view's colour, 16 bits a component, as the library and the escort
     were given it. */
  guint16 background[3];
  /* The read: the library may have the bytes of mng_food before
     read_limit; once it has had some, the next call resumes; and whether
     it waits for the escort. */
  gsize read_limit;
  gboolean read_started;
  gboolean read_waiting;
  /* The idle that goes on from the main loop with the read, or with the
     first display call where the load had no time left for it. */
  guint later;
  /* The display call to make next, and whether it waits for the escort. */
  guint display_step;
  gboolean display_waiting;
};

G_END_DECLS

#endif /* FLICKPANE_PRIVATE_H */
