#!/usr/bin/env python3
"""Plays the benchmark cases with flickview and its peers, each on a private
Xvfb, watching every screen update from outside through X DAMAGE
(damage_watch), and writes the tables and the plot under bench/results/ and
the blocks of doc/benchmark.md.

Usage: bench/run.py BUILD_DIR [--runs N] [--seconds S] [--skip-library-time]
                            [--library-time-only] [--allocator-only]
                            [--skip-escort] [--escort-only] [--tables-only]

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
10000 x 10000 still; skipped with --skip-escort.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "results"

# name, width, height, delays (ms) in turn, frames, loops, how it is written
CASES = [
    ("64x64 @ 100 ms", 64, 64, [100], 8, True, "ticks"),
    ("320x240 @ 20 ms", 320, 240, [20], 8, True, "ticks"),
    ("1000x1000 @ 40 ms", 1000, 1000, [40], 4, True, "ticks"),
    ("50/150 ms", 64, 64, [50, 150], 8, True, "fram"),
    ("still", 320, 240, [], 1, False, "still"),
    ("5 frames, once", 64, 64, [100], 5, False, "ticks"),
    # a LOOP that never ends: the probe never sees it come round, and plays
    # ahead of the view for as long as the view plays
    ("endless LOOP 320x240 @ 20 ms", 320, 240, [20], 8, True, "loop"),
]
# A stream of many images, about 10 MB, for what the check and the probe
# cost on a large file: 64 x 64 frames, each its own image, played once.
MANY_IMAGES = ("10 MB of 64x64 images", 64, 64, [100], 900, False, "ticks")
NO_PROBE = "flickview, no probe"
GAP_MS = 5.0       # damage closer than this to the last belongs to the same update
WARMUP_MS = 300.0  # intervals this soon after the first frame are not counted


def make_case(build, case, path):
    name, w, h, delays, n, loop, how = case
    mkmng = str(build / "mngwriter" / "mkmng")
    if how == "still":
        cmd = [mkmng, "still", str(w), str(h), path]
    elif how == "loop":
        cmd = [str(build / "bench" / "mkbench"), "loop", str(w), str(h), str(delays[0]), str(n),
               path]
    elif how == "imagemagick":
        palette_animation(path)
        return
    elif how == "ticks":  # one tick a frame, as ImageMagick writes constant delays
        cmd = [mkmng, "ticks", str(w), str(h), str(1000 // delays[0]), str(n), "1" if loop else "0",
               path]
    else:
        cmd = [mkmng, "anim", str(w), str(h), ",".join(map(str, delays)), str(n),
               "1" if loop else "0", path]
    subprocess.run(cmd, check=True)


class Xvfb:
    def __init__(self, extra=()):
        self.extra = list(extra)

    def __enter__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24",
                                      "-nolisten", "tcp"] + self.extra, pass_fds=(w,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        _, _, usage = os.wait4(self.proc.pid, 0)
        self.proc.returncode = 0
        self.cpu_ms = (usage.ru_utime + usage.ru_stime) * 1000.0


def watch(build, seconds, program, env_extra=None, picture=None, give_up=None, key_on=None,
          calls=False, server=()):
    """Runs program under damage_watch on a fresh server, started with the
    SERVER arguments; returns the records, the server's CPU time among
    them. PICTURE (W, H) has the first picture found, and the watch last
    SECONDS from it; KEY_ON (mark, ms) presses a key; CALLS times the
    view's libmng calls from outside (mng_calls), whose maxima come back
    as records too."""
    with tempfile.NamedTemporaryFile("r", suffix=".txt") as out, \
            tempfile.NamedTemporaryFile("r", suffix=".calls") as counts:
        marks_r, marks_w = os.pipe()
        options = ["--marks", str(marks_r)]
        if picture:
            options += ["--picture", str(picture[0]), str(picture[1])]
        if give_up:
            options += ["--give-up", str(give_up)]
        if key_on:
            options += ["--key-on", key_on[0], str(key_on[1])]
        extra = dict(env_extra or {})
        if calls:
            extra.update(LD_PRELOAD=str(build / "bench" / "libmng_calls.so"),
                         FLICKVIEW_BENCH_CALLS=counts.name, FLICKVIEW_BENCH_MARKS=str(marks_w))
        try:
            with Xvfb(server) as x:
                env = dict(os.environ, DISPLAY=x.display, **extra)
                subprocess.run([str(build / "bench" / "damage_watch"), str(seconds),
                                str(x.proc.pid), out.name] + options + ["--"] + program, env=env,
                               check=True, pass_fds=(marks_r, marks_w),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                records = [line.split() for line in out.read().splitlines()]
        finally:
            os.close(marks_r)
            os.close(marks_w)
        for line in counts.read().splitlines():
            name, *fields = line.split()
            records.append(["calls", name] + fields)
        return records + [["server", str(x.cpu_ms)]]


def first_covered(records, w, h):
    """The rule of the results before the picture was found: the first time
    the damage since the map adds up to the picture's area, whatever it
    covers (the window's own background at the map among it)."""
    mapped = next((float(r[1]) for r in records if r[0] == "map"), None)
    covered = 0
    for r in records:
        if r[0] == "damage" and mapped is not None and float(r[1]) >= mapped:
            covered += int(r[4]) * int(r[5])
            if covered >= w * h:
                return float(r[1])
    return None


def calls_of_view(records):
    """The longest read and display calls of the view's libmng, in ms, and
    how many calls each phase made."""
    fields = {r[1]: dict(f.split("=") for f in r[2:]) for r in records if r[0] == "calls"}
    out = {}
    for phase, names in (("read", ("mng_read", "mng_read_resume")),
                         ("display", ("mng_display", "mng_display_resume"))):
        found = [fields[n] for n in names if n in fields]
        if found:
            out[f"{phase}_max_ms"] = max(int(f["max_ns"]) for f in found) / 1e6
            out[f"{phase}_calls"] = sum(int(f["calls"]) for f in found)
            out[f"{phase}_total_ms"] = sum(int(f["total_ns"]) for f in found) / 1e6
    return out


def analyse(records, case):
    name, w, h, delays, n, loop, how = case
    mapped = next((float(r[1]) for r in records if r[0] == "map"), None)
    damages = [(float(r[1]), int(r[4]) * int(r[5])) for r in records if r[0] == "damage"]
    def value(key, kind=float, default=None):
        return next((kind(r[1]) for r in records if r[0] == key), default)

    picture = value("picture")

    rss = value("rss", int, 0)
    client_cpu = value("rusage")
    server_cpu = next((float(r[1]) for r in records if r[0] == "server"), None)
    if mapped is None:
        return None
    after = [(t, a) for t, a in damages if t >= mapped]
    # the first frame: once the damage since the map inside the picture's
    # place covers it, and shows more than black
    first = picture if picture is not None else first_covered(records, w, h)
    if first is None:
        return None
    updates = []
    for t, _ in after:
        if t < first:
            continue
        if updates and t - last < GAP_MS:
            last = t
            continue
        updates.append(t)
        last = t
    m = {"first_ms": first, "first_covered_ms": first_covered(records, w, h), "map_ms": mapped,
         "rss_mb": rss / 1024.0, "updates": updates,
         "client_cpu": client_cpu, "server_cpu": server_cpu,
         "rss_self_mb": value("rss_self", int, 0) / 1024.0,
         "rss_all_mb": value("rss_all", int, 0) / 1024.0,
         "probe_cpu": value("descendants", float, 0.0)}
    end = last_time(records)
    m.update(probe_after(records, first, end))
    # the probe's part of the CPU per frame, once start-up is over: none
    # once it has ended, and while it waits, what it plays ahead
    shown = len([t for t in updates if first + 1000 <= t <= end])
    if loop and shown > 10:
        m["probe_cpu_per_frame"] = m["probe_after_ms"] / shown
    if not loop:
        # once the picture has stopped: CPU per second
        cpu = [(float(r[1]), float(r[2]), float(r[3])) for r in records if r[0] == "cpu"]
        settled = [c for c in cpu if c[0] >= first + 1000]
        if len(settled) > 1 and settled[-1][0] - settled[0][0] >= 2000:
            span_s = (settled[-1][0] - settled[0][0]) / 1000.0
            m["idle_cpu_ms_per_s"] = (settled[-1][1] - settled[0][1]) / span_s
            m["idle_server_ms_per_s"] = (settled[-1][2] - settled[0][2]) / span_s
    counted = [t for t in updates if t >= first + WARMUP_MS]
    if delays and len(counted) > 3:
        intervals = [b - a for a, b in zip(counted, counted[1:])]
        best = None
        for phase in range(len(delays)):  # which delay the first counted interval has
            expected = [delays[(phase + k) % len(delays)] for k in range(len(intervals))]
            errors = [i - e for i, e in zip(intervals, expected)]
            total = sum(abs(e) for e in errors)
            if best is None or total < best[0]:
                best = (total, errors, expected)
        _, errors, expected = best
        m["errors"] = errors
        m["median_abs_err"] = statistics.median(abs(e) for e in errors)
        m["mean_abs_err"] = statistics.mean(abs(e) for e in errors)
        m["max_abs_err"] = max(abs(e) for e in errors)
        # drift: slope of the schedule's lateness over the frames
        late, acc = [], 0.0
        for k, e in enumerate(errors):
            acc += e
            late.append(acc)
        ks = range(len(late))
        mk, ml = statistics.mean(ks), statistics.mean(late)
        den = sum((k - mk) ** 2 for k in ks)
        m["drift_per_frame"] = sum((k - mk) * (l - ml) for k, l in zip(ks, late)) / den if den else 0
    return m


def last_time(records):
    return max((float(r[1]) for r in records if r[0] in ("cpu", "desc")), default=0.0)


def probe_after(records, first, end):
    """What the program's descendants (flickview's probe) did from a second
    after the first frame to END: their CPU time in all, and the part of it
    spent in the quarter seconds in which they wrote nothing. The probe
    writes a line for every display call, so those are the times it waited
    for the view to catch up."""
    start = first + 1000
    samples = {}
    for r in records:
        if r[0] == "desc" and start <= float(r[1]) <= end:
            samples.setdefault(r[2], []).append((float(r[1]), float(r[3]), int(r[4])))
    cpu = waiting = 0.0
    for points in samples.values():
        cpu += points[-1][1] - points[0][1]
        waiting += sum(b[1] - a[1] for a, b in zip(points, points[1:]) if b[2] == a[2])
    span_s = max(end - start, 0) / 1000.0
    return {"probe_after_ms": cpu, "probe_waiting_ms": waiting, "probe_after_s": span_s,
            "probe_gone": not samples}


EXTRA_S = 6.0


def steady(m, short):
    """CPU per frame from two runs: what the longer took more, per frame more."""
    frames = len(m["updates"]) - len(short["updates"])
    if frames > 10:
        m["client_cpu_per_frame"] = (m["client_cpu"] - short["client_cpu"]) / frames
        m["server_cpu_per_frame"] = (m["server_cpu"] - short["server_cpu"]) / frames


def callgrind(cmd, collect, env=None, timeout=None):
    """Instructions executed inside `collect`, and the out file's text."""
    with tempfile.NamedTemporaryFile("r", suffix=".cg") as out:
        # a program that runs until told: ended by SIGTERM, which callgrind survives to
        # write its counts
        stop = ["timeout", str(timeout)] if timeout else []
        subprocess.run(stop + ["valgrind", "--tool=callgrind", f"--toggle-collect={collect}",
                               f"--callgrind-out-file={out.name}"] + cmd, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        text = open(out.name).read()
    total = re.search(r"^summary: (\d+)", text, re.M)
    return (int(total.group(1)) if total else 0), text


def calls_of(text, function):
    ids = {m.group(1) for m in re.finditer(r"^c?fn=\((\d+)\) (.*)$", text, re.M)
           if m.group(2) == function}
    return sum(int(m.group(2)) for m in re.finditer(r"^cfn=\((\d+)\).*\ncalls=(\d+)", text, re.M)
               if m.group(1) in ids)


def instructions(build, path):
    """Instructions per frame, counted by callgrind: flickview's timeout handler
    against the floor's decoding plus one paint."""
    out = {}
    with Xvfb() as x:
        env = dict(os.environ, DISPLAY=x.display)
        total, text = callgrind([str(build / "viewer" / "flickview"), path], "flickpane_animator",
                                env, timeout=8)
        frames = calls_of(text, "mng_display_resume")
        out["flickview"] = total / frames if frames else None
        paints = 100
        total, _ = callgrind([str(build / "bench" / "floor"), "paint", path, str(paints),
                              str(x.proc.pid)], "*paint_frame*", env)
        paint = total / (paints + 1)
    total, _ = callgrind([str(build / "bench" / "floor_decode"), "decode", path, "100"],
                         "mng_display_resume")
    out["floor"] = total / 100 + paint
    return out


PROBE_STEPS = 3000


def probe_cost(build, path, runs=5):
    """What the probe costs on a stream, run by itself as the view runs it
    but into a file, which never makes it wait, and for at most PROBE_STEPS
    display calls, where it would play for ever: its processor time and its
    time from exec to exit (medians), and how its play ended."""
    cpu, wall, verdict = [], [], ""
    for _ in range(runs):
        with open(path, "rb") as f, tempfile.TemporaryFile("w+") as out:
            start = time.monotonic()
            subprocess.run([str(build / "libexec" / "flickview-probe"), "--steps",
                            str(PROBE_STEPS)], stdin=f, stdout=out, stderr=subprocess.DEVNULL)
            wall.append((time.monotonic() - start) * 1000.0)
            out.seek(0)
            lines = out.read().splitlines()
        verdict = lines[-1] if lines else ""
        m = re.search(r"cpu=(\d+)", verdict)
        cpu.append(float(m.group(1)) if m else None)
    ended = re.match(r"played steps=(\d+) end=(\w+)", verdict)
    how = {"display": "its display ended", "period": "its frames came round",
           "steps": "stopped"}
    return {"probe_cpu_ms": med(cpu), "probe_wall_ms": med(wall),
            "probe_steps": int(ended.group(1)) if ended else None,
            "probe_end": (f"{how.get(ended.group(2), ended.group(2))} after {ended.group(1)} "
                          "display calls") if ended else verdict}


# libmng's slowest legitimate work of each kind: 10000 x 10000 stills (the
# largest frame the view takes) in every colour type and bit depth, each row
# behind the filter slowest to undo, a JNG, and long streams of large frames.
# name, mkbench's words before the file, library_time's options
LIBRARY_CASES = [
    (f"PNG {kind} {depth}-bit", ["png", str(colour), str(depth), "10000"], [])
    for colour, kind, depths in ((0, "grey", (1, 2, 4, 8, 16)), (2, "RGB", (8, 16)),
                                 (3, "palette", (1, 2, 4, 8)), (4, "grey+alpha", (8, 16)),
                                 (6, "RGBA", (8, 16)))
    for depth in depths
] + [
    ("PNG RGBA 16-bit, interlaced", ["png", "6", "16", "10000", "i"], []),
    ("JNG", ["jng", "10000"], []),
    ("30 frames of 2000 x 2000 and 2 of 10000 x 10000", ["frames", "2000", "30", "10000", "2"],
     []),
    # more than the probe's address space holds: it would refuse the stream for memory
    ("60 frames of 2000 x 2000 and 10 of 10000 x 10000, memory unlimited",
     ["frames", "2000", "60", "10000", "10"], ["--no-limit"]),
]


def library_file(build, case):
    """The case's file, written again only when the writer is newer."""
    name, words, _ = case
    folder = build / "bench" / "library-files"
    folder.mkdir(exist_ok=True)
    path = folder / (re.sub(r"[^A-Za-z0-9]+", "-", name).strip("-") + ".mng")
    mkbench = build / "bench" / "mkbench"
    if not path.exists() or path.stat().st_mtime < mkbench.stat().st_mtime:
        subprocess.run([str(mkbench)] + words + [str(path)], check=True)
    return path


class Busy:
    """Every core kept busy by a shell loop, for as long as it is entered."""

    def __enter__(self):
        self.loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"])
                      for _ in range(os.cpu_count() or 1)]
        return self

    def __exit__(self, *exc):
        for p in self.loops:
            p.kill()
            p.wait()


def library_time(build, path, options):
    """library_time on one core: the slowest read of a chunk and display
    call, in seconds of processor time."""
    core = max(os.sched_getaffinity(0))
    out = subprocess.run(["taskset", "-c", str(core), str(build / "bench" / "library_time")]
                         + options + [str(path)], check=True, capture_output=True,
                         text=True).stdout
    vals = dict(line.split() for line in out.splitlines())
    return {"read_max_s": float(vals["read_max_s"]), "display_max_s": float(vals["display_max_s"]),
            "read_s": float(vals["read_s"]), "display_s": float(vals["display_s"]),
            "steps": int(vals["steps"]), "end": vals["end"], "status": int(vals["status"]),
            "phase": vals["phase"], "ran_out": vals["ran_out"] == "1",
            "user_s": float(vals.get("user_s", "nan")), "sys_s": float(vals.get("sys_s", "nan"))}


def library_times(build):
    out = {}
    for case in LIBRARY_CASES:
        path = library_file(build, case)
        out[case[0]] = {"bytes": path.stat().st_size, "idle": library_time(build, path, case[2])}
        print(f"library: {case[0]}: {out[case[0]]['idle']}", flush=True)
    with Busy():
        for case in LIBRARY_CASES:
            out[case[0]]["busy"] = library_time(build, library_file(build, case), case[2])
    out[ALLOCATOR] = allocator_times(build)
    return out


# libmng's time as the probe plays it, its memory from the probe's allocator
# against the C heap (library_time --heap): on the cases bench/run passes to
# library_time for the escort, and on a LOOP whose passes make and free a
# 4 MB block each, walked in the read. The limit on each ratio.
ALLOCATOR = "allocator"
ALLOCATOR_USUAL_MAX, ALLOCATOR_LOOP_MAX = 1.25, 1.5
LONG_LOOP = ("LOOP of 24000 passes of a hidden 1000x1000 RGBA image, walked in the read",
             ["walked", "24000", "1000"], [])
ALLOCATOR_RUNS = 3


def allocator_times(build):
    """Medians of ALLOCATOR_RUNS runs of library_time on each case, guarded
    and on the C heap, at most PROBE_STEPS display calls as the escort's own
    measurement plays them."""
    work = Path(tempfile.mkdtemp(prefix="flickview-allocator-"))
    files = [(c[0], escort_file(build, c, work), ALLOCATOR_USUAL_MAX) for c in ESCORT_CASES
             if c[4] in ("ordinary", "streams", "long")]
    files.append((LONG_LOOP[0], str(library_file(build, LONG_LOOP)), ALLOCATOR_LOOP_MAX))
    out = {}
    for name, path, limit in files:
        out[name] = {"limit": limit}
        for memory, options in (("guarded", []), ("heap", ["--heap"])):
            runs = [library_time(build, path, ["--steps", str(PROBE_STEPS)] + options)
                    for _ in range(ALLOCATOR_RUNS)]
            out[name][memory] = dict(runs[0], **{
                key: med([r[key] for r in runs])
                for key in ("read_s", "display_s", "user_s", "sys_s")})
        print(f"allocator: {name}: {out[name]}", flush=True)
    shutil.rmtree(work)
    return out


def allocator_table(times):
    """The probe's allocator against the C heap, and its targets."""
    lines = ["## The probe's allocator against the C heap", "",
             "libmng's processor time as the probe plays each case, on one core (library_time: "
             "the same player, the stream cut as the view cuts it, at most "
             f"{PROBE_STEPS} display calls), its memory from the probe's guarded allocator and "
             "from the C heap (--heap), read and display together (s), medians of "
             f"{ALLOCATOR_RUNS} runs; and the process's system time in each (s), where the "
             "allocator's memory calls show.", "",
             "| case | guarded / heap (s) | ratio | limit | verdict | system time, guarded / "
             "heap (s) | how it ended, guarded |", "|" + "---|" * 7]
    for case, t in times.items():
        g, h = t["guarded"], t["heap"]
        total = lambda m: m["read_s"] + m["display_s"]
        r = over(total(g), total(h))
        end = g["end"] + (", out of memory" if g["ran_out"] else "")
        lines.append(f"| {case} | {fmt(total(g), 3)} / {fmt(total(h), 3)} | {fmt(r)} | "
                     f"{t['limit']} x | {verdict(r, t['limit'])} | {fmt(g['sys_s'], 3)} / "
                     f"{fmt(h['sys_s'], 3)} | {end} |")
    lines.append("")
    return lines


# The escort's own cases beside the seven: name, width, height, how it is
# made (words for mkbench or mkmng before the file, a file of the library's
# cases, one of the seven, or ImageMagick), what its targets are, and how
# long it is watched after its first picture (s).
HOLD = "first picture held 60 s, 5400x5400 frames"
ESCORT_CASES = [
    ("64x64 @ 100 ms", 64, 64, ("case",), "ordinary", 1.5),
    ("1000x1000 @ 40 ms", 1000, 1000, ("case",), "ordinary", 1.5),
    ("ImageMagick palette, 50 frames of 320x240", 320, 240, ("imagemagick",), "ordinary", 1.5),
    ("3000x3000 still in 300 IDATs", 3000, 3000, ("mkbench", "idats", "3000", "300"), "ordinary",
     1.5),
    ("10000 tEXt chunks before 64x64", 64, 64, ("mkbench", "text", "10000", "64"), "streams", 1.5),
    ("30000 tEXt chunks before 64x64", 64, 64, ("mkbench", "text", "30000", "64"), "long", 1.5),
    ("4000 frames of 8x8", 8, 8, ("mkmng", "ticks", "8", "8", "25", "4000", "1"), "streams", 1.5),
    ("10000x10000 RGB 8-bit", 10000, 10000, ("library", "PNG RGB 8-bit"), "large", 1.5),
    ("10000x10000 RGBA 16-bit, interlaced", 10000, 10000,
     ("library", "PNG RGBA 16-bit, interlaced"), "large", 1.5),
    (HOLD, 5400, 5400, ("mkbench", "hold", "60000", "5400", "5"), "hold", 11.0),
]
# The slowest legitimate cases, whose single calls are timed idle and busy,
# and the stills a key is pressed on.
CALL_CASES = ["10000x10000 RGB 8-bit", "10000x10000 RGBA 16-bit, interlaced", "1000x1000 @ 40 ms"]
KEY_CASES = ["10000x10000 RGB 8-bit", "10000x10000 RGBA 16-bit, interlaced"]
# when the key goes: a second into the read, and as the first display call starts
KEY_MOMENTS = [("during the read", ("mng_read", 1000)), ("during the first display call",
                                                          ("mng_display", 0))]
HOLD_WINDOW_S = 10.0
WITH, WITHOUT = "with the probe", "without the probe"
NO_PROBE_ENV = {"FLICKVIEW_PROBE": "/nonexistent/flickview-probe"}


# The view's X connection untrusted, as the program makes it where the
# server has SECURITY, against a trusted one, on a server without it:
# untrusted, the pictures go through the socket, without MIT-SHM.
TRUSTED_SERVER = ["-extension", "SECURITY"]
PALETTE_CASE = ("ImageMagick palette, 50 frames of 320x240 @ 40 ms", 320, 240, [40], 50, True,
                "imagemagick")


def trust_runs(build, runs, seconds):
    work = Path(tempfile.mkdtemp(prefix="flickview-trust-"))
    cmd = [str(build / "viewer" / "flickview")]
    env = {"XDG_RUNTIME_DIR": str(work)}
    out = {}
    for case in [next(c for c in CASES if c[0] == "1000x1000 @ 40 ms"), PALETTE_CASE]:
        path = str(work / (re.sub(r"[^A-Za-z0-9]+", "-", case[0]).strip("-") + ".mng"))
        make_case(build, case, path)
        modes = [("untrusted", []), ("trusted", TRUSTED_SERVER)]
        for run in range(runs):
            for mode, server in modes[run % 2:] + modes[:run % 2]:  # alternate
                def run_for(s):
                    return analyse(watch(build, s, cmd + [path], env, picture=case[1:3],
                                         give_up=s + 30, server=server), case)
                short = run_for(seconds)
                m = run_for(seconds + EXTRA_S)
                if m and short:
                    steady(m, short)
                out.setdefault(case[0], {}).setdefault(mode, []).append(m)
                print(f"trust run {run + 1}: {mode:9} {case[0]}", flush=True)
    shutil.rmtree(work)
    return out


def trust_table(trust):
    lines = ["## The X connection untrusted and trusted", "",
             "flickview makes its X connection untrusted where the server has the SECURITY "
             "extension; trusted here means the same program on a server started without it "
             "(`Xvfb -extension SECURITY`), where the pictures go in shared memory (MIT-SHM). "
             "CPU per frame from a long run less a short one, medians of "
             f"{max(len(r) for c in trust.values() for r in c.values())} runs.", "",
             "| case | connection | view CPU per frame (ms) | probe (ms) | both (ms) | "
             "X server (ms) | mean / max interval error (ms) |",
             "|---|---|---|---|---|---|---|"]
    both = {}
    for case, modes in trust.items():
        for mode in ("untrusted", "trusted"):
            runs = [m for m in modes.get(mode, []) if m]

            def cell(key):
                return med([m[key] for m in runs if key in m])
            view, probe = cell("client_cpu_per_frame"), cell("probe_cpu_per_frame")
            total = view + probe if view is not None and probe is not None else None
            both[(case, mode)] = (view, total, cell("mean_abs_err"))
            lines.append(f"| {case} | {mode} | {fmt(view, 2)} | {fmt(probe, 2)} | "
                         f"{fmt(total, 2)} | {fmt(cell('server_cpu_per_frame'), 2)} | "
                         f"{fmt(cell('mean_abs_err'), 2)} / {fmt(cell('max_abs_err'), 1)} |")
    lines.append("")
    for case in trust:
        u, t = both[(case, "untrusted")], both[(case, "trusted")]
        lines.append(f"{case}: untrusted / trusted, the view {ratio(u[0], t[0])}, both "
                     f"{ratio(u[1], t[1])} (target 1.15 x).")
    lines.append("")
    return lines


def palette_animation(path):
    """50 frames of a few colours, written by ImageMagick: palette images."""
    cmd = ["convert", "-size", "320x240", "-delay", "4"]
    for i in range(50):
        x = 20 + i * 5
        cmd += ["(", "xc:#203050", "-fill", "#e0c020", "-draw", f"rectangle {x},60 {x + 40},180",
                "-fill", "#c03020", "-draw", f"circle 160,{40 + i * 3} 160,{60 + i * 3}", ")"]
    subprocess.run(cmd + ["+antialias", "-depth", "8", "-loop", "0", path], check=True)


def escort_file(build, case, folder):
    """The case's file; the library's large stills are shared with its table."""
    name, _, _, how, _, _ = case
    if how[0] == "library":
        return str(library_file(build, next(c for c in LIBRARY_CASES if c[0] == how[1])))
    path = str(folder / (re.sub(r"[^A-Za-z0-9]+", "-", name).strip("-") + ".mng"))
    if how[0] == "case":
        make_case(build, next(c for c in CASES if c[0] == name), path)
    elif how[0] == "imagemagick":
        palette_animation(path)
    else:
        tool = build / ("bench/mkbench" if how[0] == "mkbench" else "mngwriter/mkmng")
        subprocess.run([str(tool)] + list(how[1:]) + [path], check=True)
    return path


def flickview(build, mode):
    env = NO_PROBE_ENV if mode == WITHOUT else {}
    return [str(build / "viewer" / "flickview")], env


def escort_measure(records, w, h):
    """One run: the map, the first picture, memory, the view's calls."""
    def value(key):
        return next((float(r[1]) for r in records if r[0] == key), None)

    m = {"map_ms": value("map"), "first_ms": value("picture"),
         "first_covered_ms": first_covered(records, w, h),
         "rss_all_mb": (value("rss_all") or 0) / 1024.0,
         "rss_self_mb": (value("rss_self") or 0) / 1024.0,
         "blank": any(r[0] == "blank" for r in records)}
    m.update(calls_of_view(records))
    return m


def probe_while_held(records, window_s):
    """The probe's processor time from the first picture on, over WINDOW_S,
    and in the second half of it, from its samples every quarter second."""
    first = next((float(r[1]) for r in records if r[0] == "picture"), None)
    if first is None:
        return {}
    samples = {}
    for r in records:
        if r[0] == "desc":
            samples.setdefault(r[2], []).append((float(r[1]), float(r[3])))

    def cpu_between(a, b):
        total = 0.0
        for points in samples.values():
            inside = [c for t, c in points if a <= t <= b]
            before = [c for t, c in points if t < a]
            if inside:
                total += inside[-1] - (before[-1] if before else inside[0])
        return total

    end = first + window_s * 1000
    return {"probe_held_ms": cpu_between(first, end),
            "probe_held_late_ms": cpu_between(first + window_s * 500, end),
            "probe_before_ms": cpu_between(0, first)}


def baseline_build(build, commit):
    """flickview as it was at COMMIT, built beside this one from the
    repository, to be played on the same machine at the same time."""
    src = build / "bench" / f"baseline-{commit}"
    exe = src / "build" / "viewer" / "flickview"
    if exe.exists():
        return exe
    if src.exists():
        shutil.rmtree(src)
    src.mkdir(parents=True)
    archive = subprocess.run(["git", "-C", str(ROOT), "archive", commit], check=True,
                             capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", str(src)], input=archive, check=True)
    quiet = {"check": True, "stdout": subprocess.DEVNULL}
    subprocess.run(["cmake", "-S", str(src), "-B", str(src / "build"), "-DFLICKVIEW_TESTS=OFF"],
                   **quiet)
    subprocess.run(["cmake", "--build", str(src / "build"), "--target", "flickview",
                    "flickview-probe", "-j", str(os.cpu_count() or 1)], **quiet)
    return exe


def then_and_now(build, runs, work, env):
    """The first picture of the seven cases with the code of the baseline's
    commit and with this one, with their probes, in turn."""
    base = baseline()
    if not base:
        return {}
    programs = {"then": [str(baseline_build(build, base["commit"]))],
                "now": [str(build / "viewer" / "flickview")]}
    out = {p: {c[0]: [] for c in CASES} for p in programs}
    for case in CASES:
        path = str(work / ("then-" + re.sub(r"[^A-Za-z0-9]+", "-", case[0]) + ".mng"))
        make_case(build, case, path)
        for run in range(runs):
            for prog in ("then", "now") if run % 2 == 0 else ("now", "then"):
                records = watch(build, 1.0, programs[prog] + [path], env, picture=case[1:3],
                                give_up=20)
                out[prog][case[0]].append({
                    "first_ms": next((float(r[1]) for r in records if r[0] == "picture"), None),
                    "first_covered_ms": first_covered(records, case[1], case[2])})
        print(f"then and now: {case[0]}: " + ", ".join(
            f"{p} {fmt(med([m['first_covered_ms'] for m in out[p][case[0]]]), 1)} ms"
            for p in programs), flush=True)
    return out


def escort_runs(build, runs):
    """The escort's figures: every case with the probe and without, RUNS
    times; the longest calls busy; keys at the worst moments."""
    work = Path(tempfile.mkdtemp(prefix="flickview-escort-"))
    out = {"load_before": os.getloadavg(), "cases": {}, "busy": {}, "keys": {}, "library": {}}
    files = {c[0]: escort_file(build, c, work) for c in ESCORT_CASES}
    env = {"XDG_RUNTIME_DIR": str(work)}
    for case in ESCORT_CASES:
        out["cases"][case[0]] = {WITH: [], WITHOUT: []}
    for run in range(runs):
        for case in ESCORT_CASES:
            name, w, h, _, kind, seconds = case
            for mode in (WITH, WITHOUT) if run % 2 == 0 else (WITHOUT, WITH):
                cmd, extra = flickview(build, mode)
                records = watch(build, seconds, cmd + [files[name]], dict(env, **extra),
                                picture=(w, h), give_up=90 if kind in ("large", "hold") else 15,
                                calls=True)
                m = escort_measure(records, w, h)
                if kind == "hold":
                    m.update(probe_while_held(records, HOLD_WINDOW_S))
                out["cases"][name][mode].append(m)
                print(f"escort run {run + 1}: {mode:17} {name:42} map {fmt(m['map_ms'], 1)} ms, "
                      f"picture {fmt(m['first_ms'], 1)} ms", flush=True)
    out["hold_library"] = library_time(build, files[HOLD], [])
    # what libmng takes as the probe plays it, its memory guarded and not
    for case in ESCORT_CASES:
        if case[4] in ("ordinary", "streams", "long"):
            out["library"][case[0]] = {
                memory: library_time(build, files[case[0]], ["--steps", str(PROBE_STEPS)] + options)
                for memory, options in (("guarded", []), ("heap", ["--heap"]))}
    with Busy():
        for name in CALL_CASES:
            case = next(c for c in ESCORT_CASES if c[0] == name)
            cmd, extra = flickview(build, WITH)
            out["busy"][name] = [escort_measure(
                watch(build, case[5], cmd + [files[name]], dict(env, **extra),
                      picture=case[1:3], give_up=180, calls=True), *case[1:3])
                for _ in range(runs)]
            print(f"busy: {name}: {out['busy'][name]}", flush=True)
    for name in KEY_CASES:
        case = next(c for c in ESCORT_CASES if c[0] == name)
        for moment, key_on in KEY_MOMENTS:
            for mode in (WITH, WITHOUT):
                cmd, extra = flickview(build, mode)
                out["keys"].setdefault(name, {}).setdefault(moment, {})[mode] = [
                    key_cost(watch(build, 5, cmd + [files[name]], dict(env, **extra),
                                   picture=case[1:3], give_up=90, key_on=key_on, calls=True),
                             key_on[0]) for _ in range(runs)]
                print(f"key: {name}, {moment}, {mode}: "
                      f"{out['keys'][name][moment][mode]}", flush=True)
    out["then_now"] = then_and_now(build, runs, work, env)
    out["load_after"] = os.getloadavg()
    shutil.rmtree(work)
    return out


def key_cost(records, mark):
    """From the key to the program's exit (ms), and whether the key came
    where it was meant: in the read (before the first display call's mark)
    or in the first display call (after its mark, before any picture)."""
    def when(kind, name=None):
        return next((float(r[1]) for r in records
                     if r[0] == kind and (name is None or r[2] == name)), None)

    key = when("key")
    exit_at = next((float(r[2]) for r in records if r[0] == "exit" and len(r) > 2), None)
    display = when("mark", "mng_display")
    picture = when("picture")
    if mark == "mng_display":
        placed = display is not None and key is not None and key >= display and (
            picture is None or key < picture)
    else:
        placed = key is not None and (display is None or key < display)
    return {"key_ms": key, "exit_ms": exit_at, "placed": placed,
            "cost_ms": exit_at - key if key is not None and exit_at is not None else None}


# The escort's targets.
ORDINARY_MAX, STREAMS_MAX = 1.25, 1.5
MEMORY_TARGETS = {"64x64 @ 100 ms": 1.5, "ImageMagick palette, 50 frames of 320x240": 1.5,
                  "1000x1000 @ 40 ms": 1.9}
MAP_MAX_MS = 500.0


def contract_number(name):
    m = re.search(name + r"\s*=\s*(\d+)", (ROOT / "common" / "contract.h").read_text())
    return int(m.group(1)) if m else None


# the probe's lead, and the mng_display before it
kProbeLead = contract_number("kProbeLead") or 3
HOLD_CALLS_MAX = kProbeLead


def escort_figure(escort, case, mode, key):
    return med([m.get(key) for m in escort["cases"].get(case, {}).get(mode, [])])


def largest(values):
    values = [v for v in values if v is not None]
    return max(values) if values else None


def over(a, b):
    return a / b if a is not None and b else None


def verdict(value, limit):
    if value is None:
        return "-"
    return "met" if value <= limit else "missed"


def escort_targets(escort, results):
    """Every target: its case, figure, limit and verdict."""
    rows = []
    for case, _, _, _, kind, _ in ESCORT_CASES:
        limit = {"ordinary": ORDINARY_MAX, "streams": STREAMS_MAX}.get(kind)
        if limit:
            a, b = (escort_figure(escort, case, WITH, "first_ms"),
                    escort_figure(escort, case, WITHOUT, "first_ms"))
            rows.append(("first picture, with / without the probe", case,
                         f"{fmt(a, 1)} / {fmt(b, 1)} ms = {fmt(over(a, b))} x", f"{limit} x",
                         verdict(over(a, b), limit)))
    for case, limit in MEMORY_TARGETS.items():
        a, b = (escort_figure(escort, case, WITH, "rss_all_mb"),
                escort_figure(escort, case, WITHOUT, "rss_self_mb"))
        rows.append(("peak memory, both / the view alone", case,
                     f"{fmt(a, 1)} / {fmt(b, 1)} MB = {fmt(over(a, b))} x", f"{limit} x",
                     verdict(over(a, b), limit)))
    held = escort_figure(escort, HOLD, WITH, "probe_held_ms")
    call = (escort.get("hold_library") or {}).get("display_max_s")
    calls = over(held, call * 1000 if call else None)
    rows.append(("the probe's CPU while the view waits on one picture", HOLD,
                 f"{fmt(held, 0)} ms in {HOLD_WINDOW_S:.0f} s = {fmt(calls, 1)} display calls "
                 f"of {fmt(call and call * 1000, 0)} ms", f"{HOLD_CALLS_MAX + 1} calls",
                 verdict(calls, HOLD_CALLS_MAX + 1)))
    maps = [(case, mode, largest([m.get("map_ms") for m in escort["cases"][case][mode]]))
            for case in escort["cases"] for mode in (WITH, WITHOUT)]
    maps += [(case, prog, largest([m.get("map_ms") for m in results.get(prog, {}).get(case, [])
                                   if m]))
             for case in (c[0] for c in CASES) for prog in ("flickview", NO_PROBE)
             if case not in escort["cases"]]
    worst = max((m for m in maps if m[2] is not None), key=lambda m: m[2], default=None)
    late = [f"{c} ({p}, {v:.0f} ms)" for c, p, v in maps if v is not None and v > MAP_MAX_MS]
    rows.append(("window mapped after exec, every case and run", "all",
                 f"at most {fmt(worst and worst[2], 1)} ms ({worst[0]}, {worst[1]})"
                 if worst else "-", f"{MAP_MAX_MS:.0f} ms",
                 ("missed: " + ", ".join(late)) if late else "met" if worst else "-"))
    return rows


def baseline():
    path = RESULTS / "baseline.json"
    return json.loads(path.read_text()) if path.exists() else None


def escort_tables(escort, results):
    load = lambda key: " / ".join(f"{v:.1f}" for v in escort.get(key, [])) or "-"
    lines = ["## The escort: the window, the first picture, memory", "",
             f"Load average before / after these runs (1, 5, 15 min): {load('load_before')}, "
             f"{load('load_after')}; {os.cpu_count()} cores. Medians of "
             f"{max((len(v[WITH]) for v in escort['cases'].values()), default=0)} runs, "
             "each on a private Xvfb (1280 x 1024), with the probe and without it (the same "
             "program, its probe not found). The map is the first toplevel window mapped; the "
             "first picture is when the damage since the map inside the picture's place "
             "(centred in the window, cut to the screen) has covered it and a row through it is "
             "not of one colour (the canvas before the library draws is black, or the window's "
             "background once the read has ended and filled it). Peak memory: VmHWM of the "
             "view plus that of its probe, followed from outside as a descendant. The view's "
             "longest calls: mng_read / mng_read_resume and mng_display / mng_display_resume, "
             "timed with the monotonic clock by a preloaded library (build/bench/"
             "libmng_calls.so) in the view alone.", "",
             "| case | map, with / without (ms) | first picture, with / without (ms) | ratio | "
             "peak memory, both / view alone (MB) | ratio | longest read call, with / without "
             "(ms) | longest display call, with / without (ms) |", "|" + "---|" * 8]
    for case, *_ in ESCORT_CASES:
        f = lambda mode, key: escort_figure(escort, case, mode, key)
        runs = escort["cases"][case][WITH]
        shown = sum(1 for m in runs if m.get("first_ms") is not None)
        first = (f"{fmt(f(WITH, 'first_ms'), 1)} / {fmt(f(WITHOUT, 'first_ms'), 1)}"
                 + ("" if shown == len(runs) else f" (shown in {shown} of {len(runs)} runs "
                    "with the probe)"))
        lines.append(
            f"| {case} | {fmt(f(WITH, 'map_ms'), 1)} / {fmt(f(WITHOUT, 'map_ms'), 1)} | {first} | "
            f"{fmt(over(f(WITH, 'first_ms'), f(WITHOUT, 'first_ms')))} | "
            f"{fmt(f(WITH, 'rss_all_mb'), 1)} / {fmt(f(WITHOUT, 'rss_self_mb'), 1)} | "
            f"{fmt(over(f(WITH, 'rss_all_mb'), f(WITHOUT, 'rss_self_mb')))} | "
            f"{fmt(f(WITH, 'read_max_ms'), 1)} / {fmt(f(WITHOUT, 'read_max_ms'), 1)} | "
            f"{fmt(f(WITH, 'display_max_ms'), 1)} / {fmt(f(WITHOUT, 'display_max_ms'), 1)} |")
    lines.append("")
    lines += ["## The escort's targets", "",
              "| target | case | measured | limit | verdict |", "|---|---|---|---|---|"]
    lines += [f"| {' | '.join(row)} |" for row in escort_targets(escort, results)]
    lines.append("")
    lines += compare_baseline(escort, results)
    lines += guarded_table(escort)
    lines += held_table(escort)
    lines += calls_table(escort)
    lines += keys_table(escort)
    return lines


def compare_baseline(escort, results):
    base = baseline()
    if not base:
        return []
    then_now = escort.get("then_now", {})
    lines = [f"## The first picture against the results of commit {base['commit']}", "",
             "flickview's first frame, with its probe: as results.md had it then, by the rule "
             "of then (the damage since the map adding up to the picture's area, the window's "
             "background at the map among it); today in the playback runs above, by that rule "
             "and by today's (the picture itself); and today on the same machine at the same "
             f"time, the code of {base['commit']} (built from the repository) and this code "
             "played in turn, by either rule. \"Not slower\": this code's median by the rule "
             f"of then at most that of {base['commit']}'s code, run beside it, and at most the "
             "figure of then.", "",
             f"| case | then (ms) | today, by the rule of then / the picture (ms) | side by side, "
             f"{base['commit']} / this code, by the rule of then (ms) | side by side, the "
             "picture (ms) | not slower than side by side / than then |",
             "|---|---|---|---|---|---|"]
    for case, then in base["first_ms"].items():
        def now(key):
            return med([m.get(key) for m in results.get("flickview", {}).get(case, []) if m])

        def side(prog, key):
            return med([m.get(key) for m in then_now.get(prog, {}).get(case, [])])

        old_rule, code_then = side("now", "first_covered_ms"), side("then", "first_covered_ms")
        played = now("first_covered_ms")
        yes = lambda a, b: "-" if a is None or b is None else "yes" if a <= b else "no"
        lines.append(f"| {case} | {then} | {fmt(played, 1)} / {fmt(now('first_ms'), 1)} | "
                     f"{fmt(code_then, 1)} / {fmt(old_rule, 1)} | "
                     f"{fmt(side('then', 'first_ms'), 1)} / {fmt(side('now', 'first_ms'), 1)} | "
                     f"{yes(old_rule, code_then)} / {yes(played, then)} |")
    lines.append("")
    return lines


def guarded_table(escort):
    """libmng's processor time as the probe plays the case, its memory
    guarded, against the same from the C heap: what the probe's allocator
    adds ahead of the view."""
    lines = ["## The probe's allocator", "",
             "libmng's processor time on one core as the probe plays each case (library_time: "
             "the same player, on the file as written), its memory from the probe's guarded "
             "allocator and from the C heap (--heap), to the end of the read and of the display "
             "(s). The view's first picture waits for the probe's read and first display call.",
             "", "| case | read, guarded / heap | ratio | display, guarded / heap | how it ended, "
             "guarded |", "|---|---|---|---|---|"]
    for case, times in escort.get("library", {}).items():
        g, h = times["guarded"], times["heap"]
        end = g["end"] + (", out of memory" if g["ran_out"] else "")
        lines.append(f"| {case} | {fmt(g['read_s'], 3)} / {fmt(h['read_s'], 3)} | "
                     f"{fmt(over(g['read_s'], h['read_s']), 1)} | {fmt(g['display_s'], 3)} / "
                     f"{fmt(h['display_s'], 3)} | {end} |")
    lines.append("")
    return lines


def held_table(escort):
    runs = escort["cases"].get(HOLD, {}).get(WITH, [])
    lib = escort.get("hold_library") or {}
    if not runs:
        return []
    f = lambda key: med([m.get(key) for m in runs])
    steps = lib.get("steps") or 0
    mean = lib.get("display_s", 0) / steps * 1000 if steps else None
    return ["## The probe while the view waits on one picture", "",
            f"{HOLD}: five frames, the first shown for 60 s. The probe may be {kProbeLead} "
            "display calls ahead of the view, and then waits in a read of its credit. Its "
            "processor time from the view's first picture on, over "
            f"{HOLD_WINDOW_S:.0f} s and over the last half of them, and before the first "
            "picture (its read and first calls); a display call's cost from library_time on "
            "the same file (the first includes the canvas filled).", "",
            "| probe CPU over the 10 s (ms) | in their last 5 s (ms) | before the first "
            "picture (ms) | slowest / mean display call (ms) |", "|---|---|---|---|",
            f"| {fmt(f('probe_held_ms'), 0)} | {fmt(f('probe_held_late_ms'), 1)} | "
            f"{fmt(f('probe_before_ms'), 0)} | {fmt(lib.get('display_max_s', 0) * 1000, 0)} / "
            f"{fmt(mean, 0)} |", ""]


def calls_table(escort):
    lines = ["## The view's longest libmng calls", "",
             "Medians of the runs' longest calls (the longest of all runs in brackets), in ms "
             "of the monotonic clock; \"busy\": with the probe, every core running a shell loop.",
             "", "| case | read, with / without the probe | display, with / without | busy: "
             "read | busy: display |", "|---|---|---|---|---|"]
    for case in CALL_CASES:
        def cell(runs, key):
            values = [m.get(key) for m in runs]
            return f"{fmt(med(values), 1)} ({fmt(largest(values), 1)})"
        c, busy = escort["cases"].get(case, {}), escort["busy"].get(case, [])
        lines.append(f"| {case} | {cell(c.get(WITH, []), 'read_max_ms')} / "
                     f"{cell(c.get(WITHOUT, []), 'read_max_ms')} | "
                     f"{cell(c.get(WITH, []), 'display_max_ms')} / "
                     f"{cell(c.get(WITHOUT, []), 'display_max_ms')} | "
                     f"{cell(busy, 'read_max_ms')} | {cell(busy, 'display_max_ms')} |")
    lines.append("")
    return lines


def keys_table(escort):
    lines = ["## What a key costs at the worst moment", "",
             "From a key press (XTest, with the focus on the window) to the program's exit, "
             "as its parent sees it (ms, median and longest of the runs): a second into the "
             "read, and as the first display call starts (the preloaded library says when). "
             "\"Placed\": the runs whose key came in the read, before the first display call, "
             "or during the first display call, before the picture.", "",
             "| case | moment | with the probe | without | placed |", "|---|---|---|---|---|"]
    for case, moments in escort.get("keys", {}).items():
        for moment, modes in moments.items():
            def cell(runs):
                values = [r.get("cost_ms") for r in runs]
                return f"{fmt(med(values), 1)} ({fmt(largest(values), 1)})"
            placed = sum(r["placed"] for runs in modes.values() for r in runs)
            total = sum(len(runs) for runs in modes.values())
            lines.append(f"| {case} | {moment} | {cell(modes.get(WITH, []))} | "
                         f"{cell(modes.get(WITHOUT, []))} | {placed} of {total} |")
    lines.append("")
    return lines


def escort_summary(escort, results):
    """The paragraph of doc/benchmark.md on what the escort costs, from the results."""
    rows = escort_targets(escort, results)
    missed = [r for r in rows if r[4].startswith("missed")]
    f = lambda case, mode, key: escort_figure(escort, case, mode, key)
    big = "10000x10000 RGBA 16-bit, interlaced"
    keys = escort.get("keys", {}).get(big, {})
    key_cost = lambda moment: med([r.get("cost_ms") for r in keys.get(moment, {}).get(WITH, [])])
    busy = escort["busy"].get(big, [])
    text = [textwrap.fill("What the escort costs (bench/results/results.md, \"The escort's "
                          "targets\"), measured with a load average of "
                          + " / ".join(f"{v:.1f}" for v in escort.get("load_before", []))
                          + " as it began (1, 5 and 15 minutes; the benchmark's own busy runs "
                          "before it count too):", 76), "",
            "| target | case | measured | limit | verdict |", "|---|---|---|---|---|"]
    text += [f"| {' | '.join(r)} |" for r in rows]
    met = [r for r in rows if r[4] == "met"]
    text += ["", textwrap.fill(f"{len(met)} of {len(rows)} targets met"
             + (f", {len(missed)} missed" if missed else "") + "." + guarded_note(escort)
             + " At 10000x10000 "
             f"(RGBA 16 bits, interlaced) the window maps after {fmt(f(big, WITH, 'map_ms'), 0)} "
             f"ms and the picture follows after {fmt(f(big, WITH, 'first_ms'), 0)} ms "
             f"({fmt(f(big, WITHOUT, 'first_ms'), 0)} without the probe); the view's longest "
             f"libmng call is {fmt(f(big, WITH, 'read_max_ms'), 0)} ms in the read and "
             f"{fmt(f(big, WITH, 'display_max_ms'), 0)} ms in the display "
             f"({fmt(med([m.get('read_max_ms') for m in busy]), 0)} and "
             f"{fmt(med([m.get('display_max_ms') for m in busy]), 0)} with every core busy), "
             f"and a key quits in {fmt(key_cost('during the read'), 0)} ms during the read, "
             f"{fmt(key_cost('during the first display call'), 0)} ms during the first display "
             "call.", 76)]
    return "\n".join(text)


def guarded_note(escort):
    """Why the first picture comes late where it does: what the probe's
    guarded memory costs libmng's read, and the cases the probe cannot play."""
    notes = []
    for case, times in escort.get("library", {}).items():
        g, h = times["guarded"], times["heap"]
        ratio = over(g["read_s"], h["read_s"])
        if g["ran_out"]:
            shown = sum(1 for m in escort["cases"][case][WITH] if m.get("first_ms") is not None)
            notes.append(f"{case}: the probe's guarded memory runs out in the read, and the view "
                         f"showed its picture in {shown} of {len(escort['cases'][case][WITH])} "
                         "runs with the probe")
        elif ratio and ratio >= 2 and g["read_s"] >= 0.05:
            notes.append(f"{case}: libmng's read takes {fmt(g['read_s'], 2)} s with the probe's "
                         f"guarded memory, {fmt(ratio, 0)} times its {fmt(h['read_s'], 3)} s from "
                         "the C heap")
    return (" Where the probe is slow: " + "; ".join(notes) + ".") if notes else ""


BENCHMARK_DOC = ROOT / "doc" / "benchmark.md"


def update_readme_block(name, body):
    readme = BENCHMARK_DOC
    text = readme.read_text()
    start, end = f"<!-- {name}:start -->", f"<!-- {name}:end -->"
    if start not in text or end not in text:
        return
    readme.write_text(text[:text.index(start)] + f"{start}\n{body}\n{end}"
                      + text[text.index(end) + len(end):])


def budgets():
    """The probe's time budgets, in seconds, and its address space, in GiB,
    as its contract has them."""
    text = (ROOT / "common" / "contract.h").read_text()

    def ms(name):
        m = re.search(name + r"\s*=\s*(\d+)", text)
        return int(m.group(1)) / 1000.0 if m else None

    space = re.search(r"kProbeAddressSpace\s*=\s*std::size_t\s*\((\d+)\)\s*<<\s*(\d+)", text)
    gib = int(space.group(1)) * 2 ** int(space.group(2)) / 2 ** 30 if space else None
    return ms("kProbeReadBudgetMs"), ms("kProbeStepBudgetMs"), gib


def check_cost(build, path):
    out = subprocess.run([str(build / "bench" / "check_cost"), path], check=True,
                         capture_output=True, text=True).stdout
    vals = dict(line.split() for line in out.splitlines())
    return {"bytes": int(vals["bytes"]), "check_ms": float(vals["check_ms"])}


def floor(build, path, case):
    name, w, h, delays, n, loop, how = case
    out = {}
    dec = subprocess.run([str(build / "bench" / "floor_decode"), "decode", path, "200"], check=True,
                         capture_output=True, text=True).stdout
    vals = dict(line.split() for line in dec.splitlines())
    out["read_ms"] = float(vals["read_ms"])
    out["decode_cpu_per_frame"] = float(vals["frame_cpu_ms"])
    out["rss_mb"] = int(vals["rss_kb"]) / 1024.0
    with Xvfb() as x:
        env = dict(os.environ, DISPLAY=x.display)
        paints = "20" if w * h > 500000 else "200"
        res = subprocess.run([str(build / "bench" / "floor"), "paint", path, paints,
                              str(x.proc.pid)], env=env, check=True, capture_output=True,
                             text=True).stdout
        vals = dict(line.split() for line in res.splitlines())
    out["paint_cpu_per_frame"] = float(vals["paint_cpu_ms"])
    out["paint_server_per_frame"] = float(vals["server_cpu_ms"])
    return out


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(v, digits=2):
    if v is None:
        return "-"
    return f"{v:.{digits}f}"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return "-"
    return f"{a / b:.2f}"


def main():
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
    args = ap.parse_args()
    build = args.build.resolve()
    raw = build / "bench" / "measurements.json"
    if (args.tables_only or args.library_time_only or args.escort_only or args.allocator_only
            or args.trust_only):
        saved = json.loads(raw.read_text()) if raw.exists() else {}
        if args.library_time_only:
            saved["library"] = library_times(build)
        if args.allocator_only:
            saved.setdefault("library", {})[ALLOCATOR] = allocator_times(build)
        if args.escort_only:
            saved["escort"] = escort_runs(build, args.runs)
        if args.trust_only:
            saved["trust"] = trust_runs(build, args.runs, args.seconds)
        raw.write_text(json.dumps(saved))
        write_results(saved.get("results", {}), saved.get("floors", {}),
                      saved.get("programs", {}), saved.get("costs", {}),
                      saved.get("library", {}), saved.get("escort", {}), saved.get("trust", {}))
        return

    programs = {"flickview": [str(build / "viewer" / "flickview")],
                # the same program with the check alone: its probe is not found
                NO_PROBE: ["env", "FLICKVIEW_PROBE=/nonexistent/flickview-probe",
                           str(build / "viewer" / "flickview")]}
    if shutil.which("animate"):
        programs["animate"] = ["animate"]
    if (build / "bench" / "qt_player").exists():
        programs["Qt player"] = [str(build / "bench" / "qt_player")]

    work = Path(tempfile.mkdtemp(prefix="flickview-bench-"))
    files = {}
    for case in CASES:
        files[case[0]] = str(work / (case[0].replace(" ", "_").replace("/", "-") + ".mng"))
        make_case(build, case, files[case[0]])

    results = {p: {c[0]: [] for c in CASES} for p in programs}
    floor_firsts = {c[0]: [] for c in CASES}
    order = list(programs) + ["floor"]
    env = {"XDG_RUNTIME_DIR": str(work)}
    for run in range(args.runs):
        for case in CASES:
            for prog in order[run % len(order):] + order[:run % len(order)]:  # alternate
                if prog == "floor":  # toolkit start-up, read and first paint, nothing else
                    m = analyse(watch(build, 0.5, [str(build / "bench" / "floor"), "show",
                                                   files[case[0]]], env, picture=case[1:3],
                                      give_up=30), case)
                    floor_firsts[case[0]].append(m["first_ms"] if m else None)
                    continue
                cmd = programs[prog] + [files[case[0]]]
                # CPU time is only exact in all, at the end: a short run and a
                # long one, and what the long one took more per frame or second
                def run_for(seconds):
                    return analyse(watch(build, seconds, cmd, env, picture=case[1:3],
                                         give_up=seconds + 30), case)

                short = run_for(args.seconds)
                m = run_for(args.seconds + EXTRA_S)
                if m and short:
                    steady(m, short)
                results[prog][case[0]].append(m)
                print(f"run {run + 1}: {prog:10} {case[0]:18} "
                      + (f"first {m['first_ms']:.1f} ms" if m else "no picture"), flush=True)
    floors = {c[0]: floor(build, files[c[0]], c) for c in CASES}
    many = str(work / "many-images.mng")
    make_case(build, MANY_IMAGES, many)
    costs = {c[0]: dict(probe_cost(build, files[c[0]]), **check_cost(build, files[c[0]]))
             for c in CASES}
    costs[MANY_IMAGES[0]] = dict(probe_cost(build, many), **check_cost(build, many))
    for c in CASES:
        floors[c[0]]["first_ms"] = med(floor_firsts[c[0]])
        if c[3] and c[5]:
            floors[c[0]]["instructions"] = instructions(build, files[c[0]])
    # a part left out keeps what the last run measured of it
    last = json.loads(raw.read_text()) if raw.exists() else {}
    saved = {"results": results, "floors": floors, "programs": programs, "costs": costs}
    raw.write_text(json.dumps(saved))  # each part kept as soon as it is measured
    saved["library"] = last.get("library", {}) if args.skip_library_time else library_times(build)
    raw.write_text(json.dumps(saved))
    saved["escort"] = last.get("escort", {}) if args.skip_escort else escort_runs(build, args.runs)
    raw.write_text(json.dumps(saved))
    saved["trust"] = (last.get("trust", {}) if args.skip_trust
                      else trust_runs(build, args.runs, args.seconds))
    raw.write_text(json.dumps(saved))
    write_results(results, floors, programs, costs, saved["library"], saved["escort"],
                  saved["trust"])
    shutil.rmtree(work)


def write_results(results, floors, programs, costs, library, escort=None, trust=None):
    RESULTS.mkdir(parents=True, exist_ok=True)
    if escort:
        update_readme_block("escort", escort_summary(escort, results))
    if not results:  # the escort's figures alone
        lines = ["# Playback benchmark", ""] + (escort_tables(escort, results) if escort else [])
        lines += trust_table(trust) if trust else []
        lines += library_table(library) if library else []
        (RESULTS / "results.md").write_text("\n".join(lines) + "\n")
        return
    progs = [p for p in programs if p != NO_PROBE]
    peers = [p for p in progs if p != "flickview"]

    def figure(key, case):
        return {p: med([m.get(key) if m else None for m in results[p][case]]) for p in progs}

    lines = ["# Playback benchmark", "",
             "Medians of the runs; every program on a private Xvfb, watched through X DAMAGE.",
             "Ratios are flickview's figure over the other's.", ""]

    def table(title, key, cases, floor_key=None, digits=2, unit=""):
        head = ["case"] + progs + [f"flickview / {p}" for p in peers]
        if floor_key:
            head += ["floor", "flickview / floor"]
        lines.extend([f"## {title}{unit}", "", "| " + " | ".join(head) + " |",
                      "|" + "---|" * len(head)])
        for case in cases:
            f = figure(key, case)
            row = [case] + [fmt(f[p], digits) for p in progs]
            row += [ratio(f["flickview"], f[p]) for p in peers]
            if floor_key:
                fl = floors[case][floor_key]
                row += [fmt(fl, digits), ratio(f["flickview"], fl)]
            lines.append("| " + " | ".join(row) + " |")
        lines.append("")

    timed = [c[0] for c in CASES if c[3] and c[5]]
    all_cases = [c[0] for c in CASES]
    table("First frame on screen after exec", "first_ms", all_cases, "first_ms", 1, " (ms)")
    endless = [c[0] for c in CASES if c[6] == "loop"]
    if "animate" in results and all(not m for c in endless for m in results["animate"][c]):
        lines.extend(["animate shows nothing of the endless LOOP: ImageMagick refuses the file "
                      "(\"too many LOOP/ENDL ops\").", ""])
    if NO_PROBE in results:
        lines.extend(escort_table(results, peers, all_cases))
    if escort:
        lines.extend(escort_tables(escort, results))
    if trust:
        lines.extend(trust_table(trust))
    if costs:
        lines.extend(["## What the probe and the check cost", "",
                      "The first frame with the probe and with the check alone (the same program, "
                      "its probe not found); the probe run by itself on the case as the view runs "
                      "it, but into a file, which never makes it wait, and for at most "
                      f"{PROBE_STEPS} display calls (--steps), where it would play for ever: its "
                      "processor time and time from exec to exit; and the check's time.", "",
                      "| case | size (KB) | first frame (ms) | without the probe (ms) | difference "
                      "(ms) | probe CPU (ms) | probe exec to exit (ms) | the probe's play ended | "
                      "check (ms) |", "|" + "---|" * 9])
        for case in all_cases + [MANY_IMAGES[0]]:
            c = costs.get(case)
            if not c:
                continue
            with_probe = med([m.get("first_ms") if m else None
                              for m in results["flickview"].get(case, [])])
            without = med([m.get("first_ms") if m else None
                           for m in results.get(NO_PROBE, {}).get(case, [])])
            diff = with_probe - without if with_probe is not None and without is not None else None
            lines.append(f"| {case} | {c['bytes'] / 1024:.0f} | {fmt(with_probe, 1)} | "
                         f"{fmt(without, 1)} | {fmt(diff, 1)} | {fmt(c['probe_cpu_ms'], 0)} | "
                         f"{fmt(c['probe_wall_ms'], 1)} | {c['probe_end']} | "
                         f"{fmt(c['check_ms'], 3)} |")
        lines.append("")
    table("Median absolute frame-interval error", "median_abs_err", timed, None, 2, " (ms)")
    table("Mean absolute frame-interval error", "mean_abs_err", timed, None, 2, " (ms)")
    table("Maximum absolute frame-interval error", "max_abs_err", timed, None, 2, " (ms)")
    table("Drift", "drift_per_frame", timed, None, 3, " (ms per frame)")
    table("Client CPU per frame", "client_cpu_per_frame", timed, None, 3, " (ms)")
    lines.append("flickview's is that of the view and its probe together.")
    lines.append("")
    lines.append("Floor for client CPU per frame: libmng decoding into a memory canvas plus one "
                 "copy, gdk_draw_rgb_image and gdk_flush of a full frame:")
    lines.append("")
    lines.append("| case | decode | paint | floor | flickview | flickview / floor |")
    lines.append("|---|---|---|---|---|---|")
    for case in timed:
        fl = floors[case]["decode_cpu_per_frame"] + floors[case]["paint_cpu_per_frame"]
        fv = figure("client_cpu_per_frame", case)["flickview"]
        lines.append(f"| {case} | {fmt(floors[case]['decode_cpu_per_frame'], 3)} | "
                     f"{fmt(floors[case]['paint_cpu_per_frame'], 3)} | {fmt(fl, 3)} | "
                     f"{fmt(fv, 3)} | {ratio(fv, fl)} |")
    lines.append("")
    lines.append("The same in instructions, counted by callgrind (one run): flickview's timeout "
                 "handler, which resumes the decoder and paints what it reports, against the "
                 "floor's decoding plus one full-frame paint:")
    lines.append("")
    lines.append("| case | flickview | floor | flickview / floor |")
    lines.append("|---|---|---|---|")
    for case in timed:
        ins = floors[case].get("instructions", {})
        fv, fl = ins.get("flickview"), ins.get("floor")
        lines.append(f"| {case} | {fmt(fv and fv / 1000, 1)} k | {fmt(fl and fl / 1000, 1)} k | "
                     f"{ratio(fv, fl)} |")
    lines.append("")
    table("X server CPU per frame", "server_cpu_per_frame", timed, None, 3, " (ms)")
    idle = [c[0] for c in CASES if not c[5]]
    lines.append("Idle: from a second after the first frame (the 5-frame animation has ended "
                 "by then) to the end, the program's own processor time, sampled every quarter "
                 "second (flickview's probe's is in the escort's table). animate closes its "
                 "window when an animation that does not loop ends.")
    lines.append("")
    table("Client CPU while idle", "idle_cpu_ms_per_s", idle, None, 2, " (ms per second)")
    table("X server CPU while idle", "idle_server_ms_per_s", idle, None, 2, " (ms per second)")
    table("Peak RSS", "rss_all_mb", all_cases, "rss_mb", 1, " (MB)")
    if NO_PROBE in results:
        def alone(case, key):
            return fmt(med([m.get(key) if m else None for m in results[NO_PROBE][case]]), 1)
        lines.append("Each program's own peak (VmHWM) plus those of the processes it started: "
                     "flickview's is the view's and its probe's, whose guarded memory gives each "
                     "block pages of its own. The view's own with the probe and without (MB): "
                     + ", ".join(f"{c} {fmt(figure('rss_self_mb', c)['flickview'], 1)} / "
                                 f"{alone(c, 'rss_self_mb')}" for c in all_cases) + ".")
        lines.append("")
    lines.append("Read time of libmng alone (ms): " + ", ".join(
        f"{c} {floors[c]['read_ms']:.2f}" for c in all_cases))
    lines.append("")
    if library:
        lines.extend(library_table(library))
    lines.append("![frame-interval error](interval-error.png)")
    (RESULTS / "results.md").write_text("\n".join(lines) + "\n")
    plot(results, progs)
    update_readme(summary(results, floors, progs))


# What the escort may cost, against the same program without its probe.
FIRST_FRAME_MAX, MEMORY_MAX, CPU_MAX = 1.25, 1.5, 2.2
# CPU time a probe may show in the quarter seconds in which it wrote nothing
# and still count as idle: the two clocks are read a few microseconds apart.
IDLE_PROBE_MS = 0.1


def escort_table(results, peers, cases):
    """What the escort costs, case by case, and which targets each meets."""
    def f(prog, key, case):
        return med([m.get(key) if m else None for m in results.get(prog, {}).get(case, [])])

    def verdict(value, limit, name, missed):
        if value is None:
            return "-"
        ok = value <= limit
        if not ok:
            missed.append(name)
        return f"{value:.2f}, {'met' if ok else 'missed'}"

    lines = ["## What the escort costs", "",
             f"Targets: first frame at most {FIRST_FRAME_MAX} x the view without its probe in "
             "every case, and ahead of both peers wherever the view without its probe is; peak "
             f"memory of both together at most {MEMORY_MAX} x the view alone; no processor time "
             "spent by the probe once it has ended or while it waits; CPU per frame of both "
             f"together at most {CPU_MAX} x the view alone.", "",
             "\"Without the probe\" and \"view alone\" are the same program with its probe not "
             "found. Peak memory of both together is the sum of the peaks of the view and of its "
             "probe (VmHWM, followed from outside); CPU per frame is that of the view and its "
             "probe together, between a run and one 6 s longer, and the probe's part of it is its "
             "CPU time from a second after the first frame on over the frames shown then. The "
             "probe after the first second: its CPU time from a second after the first frame to "
             "the end of the longer run, and the part of it in the quarter seconds in which it "
             "wrote nothing, which is while it waited for the view (it writes a line for every "
             f"display call; up to {IDLE_PROBE_MS} ms counts as none); \"ended\" where it had "
             "exited by then.", "",
             "| case | first frame, with / without the probe (ms) | ratio | ahead of both peers | "
             "peak memory, both / view alone (MB) | ratio | CPU per frame, both / view alone (ms) "
             "| ratio | the probe's part (ms per frame) | the probe after the first second | "
             "targets |", "|" + "---|" * 11]
    for case in cases:
        missed = []
        first, alone = f("flickview", "first_ms", case), f(NO_PROBE, "first_ms", case)
        # against the peers that show the case at all
        peer_firsts = [v for v in (f(p, "first_ms", case) for p in peers) if v is not None]
        shown = "" if len(peer_firsts) == len(peers) else f" ({len(peer_firsts)} peer showing it)"
        if alone is None or first is None or not peer_firsts:
            ahead = "-"
        elif alone < min(peer_firsts):
            ahead = ("yes, met" if first < min(peer_firsts) else "no, missed") + shown
            if first >= min(peer_firsts):
                missed.append("ahead of the peers")
        else:
            ahead = "not without the probe either" + shown
        mem, mem_alone = f("flickview", "rss_all_mb", case), f(NO_PROBE, "rss_self_mb", case)
        cpu, cpu_alone = (f("flickview", "client_cpu_per_frame", case),
                          f(NO_PROBE, "client_cpu_per_frame", case))
        runs = [m for m in results["flickview"][case] if m]
        if runs and all(m.get("probe_gone") for m in runs):
            after = "ended, met"
        elif runs:
            total = f("flickview", "probe_after_ms", case)
            waiting = f("flickview", "probe_waiting_ms", case)
            span = f("flickview", "probe_after_s", case)
            idle = waiting is not None and waiting <= IDLE_PROBE_MS
            if not idle:
                missed.append("no CPU while waiting")
            after = (f"{fmt(total, 1)} ms in {fmt(span, 1)} s, {fmt(waiting, 2)} of it while "
                     f"waiting, {'met' if idle else 'missed'}")
        else:
            after = "-"
        row = [case, f"{fmt(first, 1)} / {fmt(alone, 1)}",
               verdict(first / alone if first and alone else None, FIRST_FRAME_MAX, "first frame",
                       missed), ahead,
               f"{fmt(mem, 1)} / {fmt(mem_alone, 1)}",
               verdict(mem / mem_alone if mem and mem_alone else None, MEMORY_MAX, "memory",
                       missed),
               f"{fmt(cpu, 3)} / {fmt(cpu_alone, 3)}",
               verdict(cpu / cpu_alone if cpu is not None and cpu_alone else None, CPU_MAX,
                       "CPU per frame", missed),
               fmt(f("flickview", "probe_cpu_per_frame", case), 3), after,
               "all met" if not missed else "missed: " + ", ".join(missed)]
        lines.append("| " + " | ".join(row) + " |")
    lines.append("")
    return lines


def library_table(library):
    """libmng's own time on the slowest files, against the probe's budgets."""
    read_budget, step_budget, space = budgets()
    lines = ["## What libmng itself takes, against the probe's budgets", "",
             f"Budgets: {fmt(read_budget, 0)} s of processor time for the read of one chunk "
             f"(one read call) and {fmt(step_budget, 0)} s for one display call "
             "(common/contract.h); each should be at least 3 x what the library needs on the "
             "slowest legitimate file of its kind. library_time plays each file as the probe does "
             f"(the same player, its guarded memory and its {fmt(space, 0)} GiB of address space, "
             "without the budgets) on one core, the stream cut as the view cuts it (image data "
             "in chunks of 16 KB), and reports the most processor time one read call took and "
             "the most one display call took (the first with the canvas filled before it). "
             "Stills are 10000 x 10000, the largest frame the view takes, the same row over and "
             "over behind the Paeth filter, the slowest to undo and the most compressible: the "
             "most rows in a chunk. "
             "\"Busy\": the same with every core running a shell loop.", "",
             "| file | size (KB) | slowest read of a chunk (s) | slowest display call (s) | "
             "read budget over it | display budget over it | busy: read / display (s) | "
             "busy: budgets over them | target (3 x) |", "|" + "---|" * 9]
    for case in LIBRARY_CASES:
        c = library.get(case[0])
        if not c:
            continue
        idle, busy = c["idle"], c.get("busy", {})

        def over(budget, taken):
            return budget / taken if budget and taken else None

        ends = ""
        if idle["end"] not in ("display", "period"):
            ends = (f" (ended in {idle['phase']}, status {idle['status']}"
                    + (", out of memory" if idle["ran_out"] else "") + ")")
        factors = [over(read_budget, idle["read_max_s"]), over(step_budget, idle["display_max_s"]),
                   over(read_budget, busy.get("read_max_s")),
                   over(step_budget, busy.get("display_max_s"))]
        known = [x for x in factors if x is not None]
        worst = min(known) if known else None
        lines.append(
            f"| {case[0]}{ends} | {c['bytes'] / 1024:.0f} | {fmt(idle['read_max_s'], 2)} | "
            f"{fmt(idle['display_max_s'], 2)} | {fmt(factors[0], 1)} | {fmt(factors[1], 1)} | "
            f"{fmt(busy.get('read_max_s'), 2)} / {fmt(busy.get('display_max_s'), 2)} | "
            f"{fmt(factors[2], 1)} / {fmt(factors[3], 1)} | "
            + ("-" if worst is None else "met" if worst >= 3 else f"missed ({worst:.1f} x)") + " |")
    lines.append("")
    if library.get(ALLOCATOR):
        lines += allocator_table(library[ALLOCATOR])
    return lines


def summary(results, floors, progs):
    """The headline figures, programs side by side, for doc/benchmark.md."""
    def f(key, case, p):
        if key.endswith("_no_probe"):
            key = key[:-len("_no_probe")]
            return (med([m.get(key) if m else None for m in results[NO_PROBE].get(case, [])])
                    if p == "flickview" and NO_PROBE in results else None)
        return med([m.get(key) if m else None for m in results[p].get(case, [])])

    small, big, endless = "64x64 @ 100 ms", "1000x1000 @ 40 ms", "endless LOOP 320x240 @ 20 ms"
    three = "64 x 64 / 1000 x 1000 / endless LOOP 320 x 240"
    rows = [
        ("window mapped after exec, 64 x 64 / 1000 x 1000 (ms)", "map_ms", (small, big), 1, None),
        ("first frame with the escort, 64 x 64 / 1000 x 1000 (ms)", "first_ms", (small, big), 1,
         lambda c: floors[c]["first_ms"]),
        ("first frame without the probe, 64 x 64 / 1000 x 1000 (ms)", "first_ms_no_probe",
         (small, big), 1, None),
        ("mean abs interval error, 100 ms / 20 ms (ms)", "mean_abs_err",
         (small, "320x240 @ 20 ms"), 2, None),
        ("mean abs interval error, alternating 50/150 ms (ms)", "mean_abs_err", ("50/150 ms",), 2,
         None),
        ("drift per frame, 100 ms (ms)", "drift_per_frame", (small,), 2, None),
        (f"CPU per frame with the escort, both together, {three} (ms)",
         "client_cpu_per_frame", (small, big, endless), 2,
         lambda c: floors[c]["decode_cpu_per_frame"] + floors[c]["paint_cpu_per_frame"]),
        (f"CPU per frame without the probe, {three} (ms)", "client_cpu_per_frame_no_probe",
         (small, big, endless), 2, None),
        ("client CPU while idle, still / ended (ms per s)", "idle_cpu_ms_per_s",
         ("still", "5 frames, once"), 1, None),
        (f"peak memory with the escort, both together, {three} (MB)", "rss_all_mb",
         (small, big, endless), 0, lambda c: floors[c]["rss_mb"]),
        (f"peak memory without the probe, {three} (MB)", "rss_self_mb_no_probe",
         (small, big, endless), 0, None),
    ]
    out = ["| figure | " + " | ".join(progs) + " | floor |", "|---|" + "---|" * (len(progs) + 1)]
    for title, key, cases, digits, floor_of in rows:
        cells = [" / ".join(fmt(f(key, c, p), digits) for c in cases) for p in progs]
        cells.append(" / ".join(fmt(floor_of(c), digits) for c in cases) if floor_of else "-")
        out.append(f"| {title} | " + " | ".join(cells) + " |")
    return "\n".join(out)


def update_readme(table):
    readme = BENCHMARK_DOC
    text = readme.read_text()
    start, end = "<!-- bench:start -->", "<!-- bench:end -->"
    if start not in text or end not in text:
        return
    body = (f"{start}\n{table}\n\nAll figures: [bench/results/results.md]"
            f"(../bench/results/results.md).\n\n![frame-interval error]"
            f"(../bench/results/interval-error.png)\n{end}")
    readme.write_text(text[:text.index(start)] + body + text[text.index(end) + len(end):])


def plot(results, progs):
    panels = ["64x64 @ 100 ms", "320x240 @ 20 ms", "50/150 ms"]
    data = RESULTS / "interval-error.dat"
    with open(data, "w") as f:
        for case in panels:
            for p in progs:
                runs = [m for m in results[p][case] if m and "errors" in m]
                f.write(f'"{p}"\n')
                for k, e in enumerate(runs[0]["errors"] if runs else []):
                    f.write(f"{k} {e:.3f}\n")
                f.write("\n\n")
    script = [
        "set terminal pngcairo size 1200,900 font ',10'",
        f"set output '{RESULTS / 'interval-error.png'}'",
        'set multiplot layout 3,1 title "Frame interval minus the file\x27s delay, first run '
        '(animate\x27s 50/150 ms errors of -40 and -140 ms are off the scale)" noenhanced',
        "set ylabel 'error (ms)'", "set grid", "set key outside right noenhanced",
        "set yrange [-8:8]",
    ]
    for i, case in enumerate(panels):
        script.append(f"set title '{case}' noenhanced")
        if i == len(panels) - 1:
            script.append("set xlabel 'frame interval'")
        plots = [f"'{data}' index {i * len(progs) + j} with linespoints pt 7 ps 0.5 "
                 f"title columnheader(1)" for j in range(len(progs))]
        script.append("plot " + ", ".join(plots))
    script.append("unset multiplot")
    subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)
    data.unlink()


if __name__ == "__main__":
    sys.exit(main())
