/* Where the probe is: found from the running program's own place, so that
   the view and the thumbnailer, in a bin folder, find the probe in the
   libexec folder beside it, installed as in the build tree. */
#ifndef COMMON_LOCATE_H
#define COMMON_LOCATE_H

/* The probe $FLICKVIEW_PROBE names, or the one the program was built
   with, its path fixed relative to the program's folder or absolute;
   empty when there is none. */
const char *probe_locate (void);

#endif /* COMMON_LOCATE_H */
