/* Whether the process runs under valgrind, whose version 3.19 knows no
   Landlock, seccomp or pidfd call and says so on standard error. */
#ifndef FLICKVIEW_VALGRIND_H
#define FLICKVIEW_VALGRIND_H

#if defined __has_include
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif
#ifndef RUNNING_ON_VALGRIND
#define RUNNING_ON_VALGRIND 0
#endif

#endif /* FLICKVIEW_VALGRIND_H */
