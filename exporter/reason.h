/* Why a step of the exporter could not be done, written into room its
   caller gives, for the one line it says on standard error. */
#ifndef EXPORTER_REASON_H
#define EXPORTER_REASON_H

#include <cstddef>

/* WHY, of ROOM bytes, becomes what FORMAT says: false, for the caller to
   return. */
bool say (char *why, std::size_t room, const char *format, ...)
    __attribute__ ((format (printf, 3, 4)));

#endif /* EXPORTER_REASON_H */
