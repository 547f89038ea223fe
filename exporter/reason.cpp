/*
 * Formats the message, cut to fit its room, and returns false.
 */
#include "reason.h"

#include <cstdarg>
#include <cstdio>

bool
say (char *why, std::size_t room, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  std::vsnprintf (why, room, format, args);
  va_end (args);
  return false;
}
