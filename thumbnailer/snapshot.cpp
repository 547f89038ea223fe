/*
 * Gets one canvas from the probe in two steps. snapshot_start launches the probe and returns a
 * run, which snapshot_finish then follows to its end and frees, so a run is finished only once. In
 * between, the hooks reach the caller's Snapshot through the pointer kept in the run.
 */
#include "snapshot.h"

#include "follow.h"

#include <glib.h>

#include <cstdio>

/* One play of the probe, followed from its output (follow.h). */
struct _SnapshotRun
{
  ProbeFollow follow;
  Snapshot *shot;
};

typedef SnapshotRun Run;

static void
keep_reason (Snapshot *shot, const char *reason)
{
  std::snprintf (shot->reason, sizeof shot->reason, "%s", reason);
}

extern "C" {
static unsigned char *canvas_room (void *user, const ProbeLine &line);
static bool canvas_taken (void *user, const ProbeLine &line);
}

/* A canvas of WIDTH x HEIGHT follows, the first: room for it. */
static unsigned char *
canvas_room (void *user, const ProbeLine &line)
{
  Run *r = static_cast<Run *> (user);
  Snapshot *shot = r->shot;
  // Both sides must lie in 1 to 10000 before memory is asked for: 10000 x 1 passes, 10001 x 1
  // fails the run.
  if (line.width == 0 || line.height == 0 || line.width > kSnapshotLargest
      || line.height > kSnapshotLargest)
    {
      probe_follow_fail (&r->follow, "the probe handed back a canvas of %u x %u", line.width,
                         line.height);
      return nullptr;
    }
  // g_try_malloc returns null where g_malloc would abort, so a shortage becomes a reason.
  shot->pixels = static_cast<unsigned char *> (g_try_malloc (line.offset));
  if (!shot->pixels)
    {
      probe_follow_fail (&r->follow, "no memory for a canvas of %u x %u", line.width, line.height);
      return nullptr;
    }
  shot->width = line.width;
  shot->height = line.height;
  return shot->pixels;
}

static bool
canvas_taken (void *, const ProbeLine &)
{
  return true;
}

SnapshotRun *
snapshot_start (const char *probe, const std::uint8_t *stream, std::size_t size, unsigned budget_ms,
                Snapshot *shot)
{
  *shot = {};
  Run *r = g_new0 (Run, 1);
  r->shot = shot;
  ProbeOptions options = {};
  options.budget_ms = budget_ms;
  if (!probe_follow_start (&r->follow, probe, options, stream, size, ProbeHandBack::kCanvas,
                           kSnapshotRunFactor))
    {
      keep_reason (shot, r->follow.reason);
      g_free (r);
      return nullptr;
    }
  return r;
}

bool
snapshot_finish (SnapshotRun *r, Snapshot *shot)
{
  *shot = {};
  // The caller may pass a different Snapshot than at the start, as draw does, so the hooks must
  // fill this one.
  r->shot = shot;
  const ProbeFollowHooks hooks = { nullptr, canvas_room, canvas_taken, r };
  bool ok = probe_follow_run (&r->follow, hooks);
  if (ok && !shot->pixels)
    ok = probe_follow_fail (&r->follow, "the probe played no picture");
  // The reason lives inside the run, so it is copied out before g_free.
  if (!ok)
    keep_reason (shot, r->follow.reason);
  /* Whatever it did, the probe is ended: once its verdict has come it has
     nothing left to do. */
  probe_follow_end (&r->follow);
  g_free (r);
  if (!ok)
    {
      // The run can fail after canvas_room has allocated; the caller then owns nothing.
      g_free (shot->pixels);
      shot->pixels = nullptr;
    }
  return ok;
}
