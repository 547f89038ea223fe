/* Flickpane: a widget that plays an MNG animation from memory. */
#ifndef FLICKPANE_H
#define FLICKPANE_H

#include <stdio.h> /* libmng.h needs FILE */

#include <gtk/gtk.h>
#include <libmng.h>

G_BEGIN_DECLS

#define FLICKPANE(obj) GTK_CHECK_CAST (obj, flickpane_get_type (), Flickpane)
#define FLICKPANE_CLASS(klass) GTK_CHECK_CLASS_CAST (klass, flickpane_get_type (), FlickpaneClass)
#define IS_FLICKPANE(obj) GTK_CHECK_TYPE (obj, flickpane_get_type ())
#define IS_FLICKPANE_CLASS(klass) GTK_CHECK_CLASS_TYPE (klass, flickpane_get_type ())

typedef struct _Flickpane Flickpane;
typedef struct _FlickpaneClass FlickpaneClass;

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

  /* The escort that plays the stream ahead of the view, null without one;
     the display call it is to clear next, and whether the view waits for
     it to. */
  struct _Escort *escort;
  guint display_step;
  gboolean display_waiting;
};

struct _FlickpaneClass
{
  GtkWidgetClass klass;
};

/* Registers the type on first use and returns its id. */
GtkType flickpane_get_type (void);
/* Creates a view with no image: it asks for 0 x 0 until it has loaded one. */
GtkWidget *flickpane_new (void);
/* Decodes the MNG stream in DATA_TO_EAT and starts playing it; the bytes are
   read only during the call.  The view must be inside a toplevel window.
   Returns TRUE when the stream was read and its display started. */
gboolean flickpane_load_mng_from_memory (Flickpane *flickpane, guchar *data_to_eat,
                                         guint data_size);

G_END_DECLS

#endif /* FLICKPANE_H */
