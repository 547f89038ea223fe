#!/usr/bin/env python3
"""Plays the benchmark cases with flickview and its peers, each on a private
Xvfb, watching every screen update from outside through X DAMAGE, and writes
the tables and the plot under bench/results/.

Usage: bench/run.py BUILD_DIR [--runs N] [--seconds S] [--skip-library-time]
                            [--library-time-only] [--tables-only]

CPU time per frame comes from the exact totals at each program's end, as
the difference between a run of S seconds and one of S + 6: what start-up
costs cancels out. flickview's figures are those of the view and its probe
together, the probe being a descendant the observer follows.

It also times libmng itself on the slowest legitimate files of their kinds,
played as the probe plays them, against the probe's time budgets: tens of
seconds a file, skipped with --skip-library-time.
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
    elif how == "ticks":  # one tick a frame, as ImageMagick writes constant delays
        cmd = [mkmng, "ticks", str(w), str(h), str(1000 // delays[0]), str(n), "1" if loop else "0",
               path]
    else:
        cmd = [mkmng, "anim", str(w), str(h), ",".join(map(str, delays)), str(n),
               "1" if loop else "0", path]
    subprocess.run(cmd, check=True)


class Xvfb:
    def __enter__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24",
                                      "-nolisten", "tcp"], pass_fds=(w,),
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


def probe(build, seconds, program, env_extra=None):
    """Runs program under damage_probe on a fresh server; returns the records,
    the server's CPU time among them."""
    with tempfile.NamedTemporaryFile("r", suffix=".txt") as out:
        with Xvfb() as x:
            env = dict(os.environ, DISPLAY=x.display, **(env_extra or {}))
            subprocess.run([str(build / "bench" / "damage_probe"), str(seconds), str(x.proc.pid),
                            out.name, "--"] + program, env=env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            records = [line.split() for line in out.read().splitlines()]
        return records + [["server", str(x.cpu_ms)]]


def analyse(records, case):
    name, w, h, delays, n, loop, how = case
    mapped = next((float(r[1]) for r in records if r[0] == "map"), None)
    damages = [(float(r[1]), int(r[4]) * int(r[5])) for r in records if r[0] == "damage"]
    def value(key, kind=float, default=None):
        return next((kind(r[1]) for r in records if r[0] == key), default)

    rss = value("rss", int, 0)
    client_cpu = value("rusage")
    server_cpu = next((float(r[1]) for r in records if r[0] == "server"), None)
    if mapped is None:
        return None
    after = [(t, a) for t, a in damages if t >= mapped]
    # the first frame: once the damage since the map covers the picture's area
    first, covered = None, 0
    for t, a in after:
        covered += a
        if covered >= w * h:
            first = t
            break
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
    m = {"first_ms": first, "rss_mb": rss / 1024.0, "updates": updates,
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
            "phase": vals["phase"], "ran_out": vals["ran_out"] == "1"}


def library_times(build):
    out = {}
    for case in LIBRARY_CASES:
        path = library_file(build, case)
        out[case[0]] = {"bytes": path.stat().st_size, "idle": library_time(build, path, case[2])}
        print(f"library: {case[0]}: {out[case[0]]['idle']}", flush=True)
    with Busy():
        for case in LIBRARY_CASES:
            out[case[0]]["busy"] = library_time(build, library_file(build, case), case[2])
    return out


def budgets():
    """The probe's time budgets, in seconds, and its address space, in GiB,
    as its contract has them."""
    text = (ROOT / "probe" / "contract.h").read_text()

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
                    help="leave out libmng's own time on the slowest files (minutes)")
    ap.add_argument("--library-time-only", action="store_true",
                    help="measure libmng's own time alone, the rest from the last run")
    args = ap.parse_args()
    build = args.build.resolve()
    raw = build / "bench" / "measurements.json"
    if args.tables_only or args.library_time_only:
        saved = json.loads(raw.read_text())
        if args.library_time_only:
            saved["library"] = library_times(build)
            raw.write_text(json.dumps(saved))
        write_results(saved["results"], saved["floors"], saved["programs"], saved.get("costs", {}),
                      saved.get("library", {}))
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
                    m = analyse(probe(build, 0.5, [str(build / "bench" / "floor"), "show",
                                                   files[case[0]]], env), case)
                    floor_firsts[case[0]].append(m["first_ms"] if m else None)
                    continue
                cmd = programs[prog] + [files[case[0]]]
                # CPU time is only exact in all, at the end: a short run and a
                # long one, and what the long one took more per frame or second
                short = analyse(probe(build, args.seconds, cmd, env), case)
                m = analyse(probe(build, args.seconds + EXTRA_S, cmd, env), case)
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
    library = {} if args.skip_library_time else library_times(build)
    raw.write_text(json.dumps({"results": results, "floors": floors, "programs": programs,
                               "costs": costs, "library": library}))
    write_results(results, floors, programs, costs, library)
    shutil.rmtree(work)


def write_results(results, floors, programs, costs, library):
    RESULTS.mkdir(parents=True, exist_ok=True)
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
             f"(between two read requests) and {fmt(step_budget, 0)} s for one display call "
             "(probe/contract.h); each should be at least 3 x what the library needs on the "
             "slowest legitimate file of its kind. library_time plays each file as the probe does "
             f"(the same player, its guarded memory and its {fmt(space, 0)} GiB of address space, "
             "without the budgets) on one core, and reports the most processor time between two "
             "read requests (or from the last to the end of the read) and the most one display "
             "call took (the first with the canvas filled before it). Stills are 10000 x 10000, "
             "the largest frame the view takes, the same row over and over behind the Paeth "
             "filter, the slowest to undo, in a single IDAT: the whole picture in one read. Less "
             "compressible pictures come in many chunks, each a smaller part of the picture. "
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
    return lines


def summary(results, floors, progs):
    """The headline figures, programs side by side, for the README."""
    def f(key, case, p):
        if key.endswith("_no_probe"):
            key = key[:-len("_no_probe")]
            return (med([m.get(key) if m else None for m in results[NO_PROBE].get(case, [])])
                    if p == "flickview" and NO_PROBE in results else None)
        return med([m.get(key) if m else None for m in results[p].get(case, [])])

    small, big, endless = "64x64 @ 100 ms", "1000x1000 @ 40 ms", "endless LOOP 320x240 @ 20 ms"
    three = "64 x 64 / 1000 x 1000 / endless LOOP 320 x 240"
    rows = [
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
    readme = ROOT / "README.md"
    text = readme.read_text()
    start, end = "<!-- bench:start -->", "<!-- bench:end -->"
    if start not in text or end not in text:
        return
    body = (f"{start}\n{table}\n\nAll figures: [bench/results/results.md](bench/results/results.md)."
            f"\n\n![frame-interval error](bench/results/interval-error.png)\n{end}")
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
