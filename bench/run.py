#!/usr/bin/env python3
"""Plays the benchmark cases with flickview and its peers, each on a private
Xvfb, watching every screen update from outside through X DAMAGE
(damage_watch), and writes the tables and the plot under bench/results/ and
the blocks of doc/benchmark.md.

Usage: bench/run.py BUILD_DIR [--runs N] [--seconds S] [--skip-library-time]
                            [--library-time-only] [--allocator-only]
                            [--skip-escort] [--escort-only] [--skip-trust]
                            [--trust-only] [--skip-toolkits] [--toolkits-only]
                            [--skip-export] [--export-only] [--tables-only]

CPU time per frame comes from the exact totals at each program's end, as
the difference between a run of S seconds and one of S + 6: what start-up
costs cancels out. flickview's figures are those of the view and its probe
together, the probe being a descendant the observer follows.

It also times libmng itself on the slowest legitimate files of their kinds,
played as the probe plays them, against the probe's time budgets: tens of
seconds a file, skipped with --skip-library-time; and, with the probe's
allocator against the C heap, on the escort's ordinary cases and a LOOP of
24000 passes of a 4 MB block walked in the read (--allocator-only alone). And it measures what the
escort costs on cases of its own, with the probe and without: the window's
map and first picture, peak memory, the probe's processor time while the
view waits on one picture, the view's longest libmng calls idle and with
every core busy (timed from outside by the preloaded libmng_calls.so), and
what a key costs during the read and the first display call of a
10000 x 10000 still; skipped with --skip-escort. The X connection
untrusted against trusted (--skip-trust); and this build against the last
GTK 2 build on Xvfb, and on a headless sway against Xvfb, its frames timed
as it commits them (--skip-toolkits). And the exporter against its floor
and apngasm (--skip-export).

Each part lives in a module of its own, by what it measures: playback
(the runs of every program, their timing, the floor, the probe and the
check alone), escort, library (libmng's time against the budgets),
allocator, trust (the X connection), toolkits (GTK 3 against GTK 2,
Wayland against X11), export (the exporter against its floor and
apngasm); displays runs a program on a server of its own under
damage_watch, cases makes the files, builds builds an older commit, and
report writes the tables and the blocks of doc/benchmark.md.
"""
import argparse
import json
import sys
from pathlib import Path

from allocator import ALLOCATOR, allocator_times
from escort import escort_runs
from export import export_runs
from library import library_times
from playback import playback_runs, programs_of
from report import write_results
from toolkits import toolkit_runs
from trust import trust_runs


def options():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", type=Path)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--tables-only", action="store_true",
                    help="write the tables again from the last run's measurements")
    ap.add_argument("--skip-library-time", action="store_true",
                    help="leave out libmng's own time on the slowest files (minutes), keeping "
                         "the last run's")
    ap.add_argument("--library-time-only", action="store_true",
                    help="measure libmng's own time alone, the rest from the last run")
    ap.add_argument("--allocator-only", action="store_true",
                    help="measure libmng's time with the probe's allocator against the C heap "
                         "alone, the rest from the last run")
    ap.add_argument("--skip-escort", action="store_true",
                    help="leave out the escort's cases, calls and keys (minutes), keeping the "
                         "last run's")
    ap.add_argument("--escort-only", action="store_true",
                    help="measure the escort's figures alone, the rest from the last run")
    ap.add_argument("--skip-trust", action="store_true",
                    help="leave out the X connection untrusted against trusted (minutes), "
                         "keeping the last run's")
    ap.add_argument("--trust-only", action="store_true",
                    help="measure the X connection untrusted and trusted alone, the rest from "
                         "the last run")
    ap.add_argument("--skip-toolkits", action="store_true",
                    help="leave out GTK 3 against GTK 2 and Wayland against X11 (minutes), "
                         "keeping the last run's")
    ap.add_argument("--toolkits-only", action="store_true",
                    help="measure GTK 3 against GTK 2 and Wayland against X11 alone, the rest "
                         "from the last run")
    ap.add_argument("--skip-export", action="store_true",
                    help="leave out the exporter against its floor and apngasm, keeping the "
                         "last run's")
    ap.add_argument("--export-only", action="store_true",
                    help="measure the exporter against its floor and apngasm alone, the rest "
                         "from the last run")
    return ap.parse_args()


def library_and_allocator(build):
    library = library_times(build)
    library[ALLOCATOR] = allocator_times(build)
    return library


def some_parts(args, build, raw):
    """The parts asked for alone, the others as the last run left them."""
    saved = json.loads(raw.read_text()) if raw.exists() else {}
    if args.library_time_only:
        saved["library"] = library_and_allocator(build)
    if args.allocator_only:
        saved.setdefault("library", {})[ALLOCATOR] = allocator_times(build)
    if args.escort_only:
        saved["escort"] = escort_runs(build, args.runs)
    if args.trust_only:
        saved["trust"] = trust_runs(build, args.runs, args.seconds)
    if args.toolkits_only:
        saved["toolkits"] = toolkit_runs(build, args.runs, args.seconds)
    if args.export_only:
        saved["export"] = export_runs(build, args.runs)
    raw.write_text(json.dumps(saved))
    return saved


def every_part(args, build, raw):
    """Every part, but those left out, which keep what the last run measured
    of them; each kept as soon as it is measured."""
    last = json.loads(raw.read_text()) if raw.exists() else {}
    programs = programs_of(build)
    results, floors, costs = playback_runs(build, programs, args.runs, args.seconds)
    saved = {"results": results, "floors": floors, "programs": programs, "costs": costs}
    raw.write_text(json.dumps(saved))
    parts = [("library", args.skip_library_time, lambda: library_and_allocator(build)),
             ("escort", args.skip_escort, lambda: escort_runs(build, args.runs)),
             ("trust", args.skip_trust, lambda: trust_runs(build, args.runs, args.seconds)),
             ("toolkits", args.skip_toolkits,
              lambda: toolkit_runs(build, args.runs, args.seconds)),
             ("export", args.skip_export, lambda: export_runs(build, args.runs))]
    for key, skip, measure in parts:
        saved[key] = last.get(key, {}) if skip else measure()
        raw.write_text(json.dumps(saved))
    return saved


def main():
    args = options()
    build = args.build.resolve()
    raw = build / "bench" / "measurements.json"
    alone = (args.tables_only or args.library_time_only or args.escort_only
             or args.allocator_only or args.trust_only or args.toolkits_only
             or args.export_only)
    saved = some_parts(args, build, raw) if alone else every_part(args, build, raw)
    write_results(saved.get("results", {}), saved.get("floors", {}), saved.get("programs", {}),
                  saved.get("costs", {}), saved.get("library", {}), saved.get("escort", {}),
                  saved.get("trust", {}), saved.get("toolkits", {}),
                  saved.get("export", {}))


if __name__ == "__main__":
    sys.exit(main())
