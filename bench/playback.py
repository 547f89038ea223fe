"""Playback and its timing: what a run's records say (the map, the first
picture, every update, the frame-interval error and drift, CPU per frame
from a run less a shorter one, idle CPU, peak memory, the probe after the
first second), the playback runs of every program, and the floor, the
probe and the check on their own."""
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

from cases import CASES, MANY_IMAGES, make_case
from displays import Xvfb, watch
from figures import med


NO_PROBE = "flickview, no probe"


GAP_MS = 5.0       # damage closer than this to the last belongs to the same update


WARMUP_MS = 300.0  # intervals this soon after the first frame are not counted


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
    # the first frame: once the damage since the map, cut to the picture's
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


def programs_of(build):
    """flickview, the same without its probe, and the peers installed."""
    programs = {"flickview": [str(build / "viewer" / "flickview")],
                # the same program with the check alone: its probe is not found
                NO_PROBE: ["env", "FLICKVIEW_PROBE=/nonexistent/flickview-probe",
                           str(build / "viewer" / "flickview")]}
    if shutil.which("animate"):
        programs["animate"] = ["animate"]
    if (build / "bench" / "qt_player").exists():
        programs["Qt player"] = [str(build / "bench" / "qt_player")]
    return programs


def playback_runs(build, programs, runs, seconds):
    """Every case played by every program and the floor, RUNS times in
    turn; then the floor, the probe and the check on their own."""
    work = Path(tempfile.mkdtemp(prefix="flickview-bench-"))
    files = {}
    for case in CASES:
        files[case[0]] = str(work / (case[0].replace(" ", "_").replace("/", "-") + ".mng"))
        make_case(build, case, files[case[0]])

    results = {p: {c[0]: [] for c in CASES} for p in programs}
    floor_firsts = {c[0]: [] for c in CASES}
    order = list(programs) + ["floor"]
    env = {"XDG_RUNTIME_DIR": str(work)}
    for run in range(runs):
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
                def run_for(s):
                    return analyse(watch(build, s, cmd, env, picture=case[1:3],
                                         give_up=s + 30), case)

                short = run_for(seconds)
                m = run_for(seconds + EXTRA_S)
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
    shutil.rmtree(work)
    return results, floors, costs
