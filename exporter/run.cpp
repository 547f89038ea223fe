/*
 * Joins the probe's follower to a play. run_start clears the Run and starts the probe; run_finish,
 * to be called only after that succeeded, gives the follower three hooks with the Run as their
 * user. For a frame, run_room lends the play's buffer and run_bytes takes the bytes in, while
 * run_line notes statuses and the verdict.
 */
#include "run.h"

#include <cstdio>
#include <cstring>

extern "C" {
static bool run_line (void *user, const ProbeLine &line);
static unsigned char *run_room (void *user, const ProbeLine &line);
static bool run_bytes (void *user, const ProbeLine &line);
}

/* The display calls' statuses, and the verdict as it was written. */
static bool
run_line (void *user, const ProbeLine &line)
{
  Run *r = static_cast<Run *> (user);
  if (line.kind == ProbeLineKind::kStep)
    {
      // The newest status is second; after a single step the first is still the 0 set by
      // run_start.
      r->statuses[0] = r->statuses[1];
      r->statuses[1] = line.status;
    }
  if (r->follow.course.ended)
    std::snprintf (r->verdict, sizeof r->verdict, "%s", r->follow.text);
  return true;
}

static unsigned char *
run_room (void *user, const ProbeLine &line)
{
  Run *r = static_cast<Run *> (user);
  unsigned char *room = play_room (r->play, line);
  if (!room && play_full (r->play))
    {
      // Noted in the Run as well, because run_finish tells a full play from a failed one by it.
      r->limit = play_full (r->play);
      probe_follow_fail (&r->follow, "the play reached the limit of %s", r->limit);
    }
  else if (!room)
    probe_follow_fail (&r->follow, "no memory for a canvas of %u x %u", line.width, line.height);
  return room;
}

static bool
run_bytes (void *user, const ProbeLine &line)
{
  Run *r = static_cast<Run *> (user);
  return play_take (r->play, line) || probe_follow_fail (&r->follow, "no memory to hold the play");
}

bool
run_start (Run *r, const char *probe, const std::uint8_t *stream, std::size_t size,
           unsigned budget_ms, Play *play)
{
  *r = {};
  r->play = play;
  ProbeOptions options = {};
  options.budget_ms = budget_ms;
  /* The play stops its probe when it is full, at its next frame: this
     only holds a probe to it that says fewer frames than steps. */
  options.max_steps = kPlayMaxSteps + 1;
  if (probe_follow_start (&r->follow, probe, options, stream, size, ProbeHandBack::kFrames, 0))
    return true;
  std::snprintf (r->reason, sizeof r->reason, "%s", r->follow.reason);
  return false;
}

bool
run_finish (Run *r)
{
  const ProbeFollowHooks hooks = { run_line, run_room, run_bytes, r };
  r->played = probe_follow_run (&r->follow, hooks);
  probe_follow_end (&r->follow);
  // A failure with a limit set is let through: the steps taken before it are kept as the play.
  if (!r->played && !r->limit)
    {
      std::snprintf (r->reason, sizeof r->reason, "%s", r->follow.reason);
      return false;
    }
  if (play_steps (r->play) == 0)
    {
      std::snprintf (r->reason, sizeof r->reason, "the probe played no picture");
      return false;
    }
  return true;
}
