/* Flickpane: a widget that plays an MNG animation from memory. */
#ifndef FLICKPANE_H
#define FLICKPANE_H

#include <stdio.h> /* libmng.h needs FILE */

#include <gtk/gtk.h>
#include <libmng.h>

G_BEGIN_DECLS

#define FLICKPANE(obj) G_TYPE_CHECK_INSTANCE_CAST (obj, flickpane_get_type (), Flickpane)
#define FLICKPANE_CLASS(klass)                                                                     \
  G_TYPE_CHECK_CLASS_CAST (klass, flickpane_get_type (), FlickpaneClass)
#define IS_FLICKPANE(obj) G_TYPE_CHECK_INSTANCE_TYPE (obj, flickpane_get_type ())
#define IS_FLICKPANE_CLASS(klass) G_TYPE_CHECK_CLASS_TYPE (klass, flickpane_get_type ())

typedef struct _Flickpane Flickpane;
typedef struct _FlickpaneClass FlickpaneClass;
typedef struct _FlickpanePrivate FlickpanePrivate;

struct _Flickpane
{
  GtkWidget widget;

  GTimer *timer;
  guint timeout_ID;
  guint width;
  guint height;
  mng_handle MNG_handle;
  guchar *MNG_drawing_buffer;
  guchar *mng_food;
  guint bytes_to_eat;
  guint bytes_eaten;

  FlickpanePrivate *priv;
};

struct _FlickpaneClass
{
  GtkWidgetClass klass;
};

/* Registers the type on first use and returns its id. */
GType flickpane_get_type (void);
/* Creates a view with no image: it asks for 0 x 0 until it has loaded one. */
GtkWidget *flickpane_new (void);
/* Decodes the MNG stream in DATA_TO_EAT and plays it; the view keeps a copy
   of the bytes for as long as it reads them, so the caller may free them as
   soon as the call returns.  The view must be inside a toplevel window.
   Returns TRUE when the read has begun or the display has started; a
   failure found later is logged as one found now is. */
gboolean flickpane_load_mng_from_memory (Flickpane *flickpane, guchar *data_to_eat,
                                         guint data_size);
/* Loads as flickpane_load_mng_from_memory does, escorted by ESCORT, which
   the caller started on the same bytes with escort_start and no colour,
   before its toolkit's start-up: the view takes it over.  One started on
   other bytes is ended, and the view starts its own. */
gboolean flickpane_load_mng_escorted (Flickpane *flickpane, guchar *data_to_eat, guint data_size,
                                      struct _Escort *escort);

G_END_DECLS

#endif /* FLICKPANE_H */
