"""The exporter: flickview-export, the whole program with its probe, on the
1000 x 1000 loop and the palette animation, against its floor
(export_floor: libmng alone drawing as many display calls, and zlib
compressing the same changed rectangles once at the same level), and the
size of its APNG against apngasm -z0's of the same frames and delays
(apng_size --frames)."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from cases import CASES, PALETTE_CASE, make_case
from figures import fmt, med, over, verdict

EXPORT_CASES = [next(c for c in CASES if c[0] == "1000x1000 @ 40 ms"), PALETTE_CASE]
# The targets: wall and processor time within 1.5 x the floor's, the APNG no
# larger than apngasm's.
TIME_MAX, SIZE_MAX = 1.5, 1.0


def timed(cmd):
    """Runs CMD to its end: its wall time and the processor time of it and
    every descendant it waited for, in ms, and its standard output."""
    start = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    wall = (time.monotonic() - start) * 1000
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        raise RuntimeError(f"{cmd[0]} ended with {p.returncode}")
    return wall, (usage.ru_utime + usage.ru_stime) * 1000, out


def play_of(export, path):
    """The display calls the probe makes of one play, and the frames the
    exporter writes, as --info --json says them."""
    info = json.loads(subprocess.run([export, "--info", "--json", path], check=True,
                                     capture_output=True, text=True).stdout)
    steps = int(re.search(r"steps=(\d+)", info["probe"]["verdict"]).group(1))
    return steps, info["play"]["frames"]


def sizes(build, export, path, work):
    """Our APNG's size, and apngasm -z0's from the frames of --frames."""
    frames = work / "frames"
    shutil.rmtree(frames, ignore_errors=True)
    ours = work / "ours.png"
    subprocess.run([export, "--frames", str(frames), path, str(ours)], check=True)
    out = subprocess.run([str(build / "bench" / "apng_size"), "--frames", str(frames)],
                         check=True, capture_output=True, text=True).stdout
    vals = dict(line.split() for line in out.splitlines())
    return ours.stat().st_size, int(vals["apngasm_bytes"])


def export_runs(build, runs):
    """Each case exported RUNS times and its floor run as often, in turn."""
    export = str(build / "exporter" / "flickview-export")
    floor = str(build / "bench" / "export_floor")
    work = Path(tempfile.mkdtemp(prefix="flickview-export-"))
    out = {"load_before": os.getloadavg(), "cores": sorted(os.sched_getaffinity(0)), "cases": {}}
    for case in EXPORT_CASES:
        path = str(work / "case.mng")
        make_case(build, case, path)
        steps, frames = play_of(export, path)
        c = {"steps": steps, "frames": frames, "export": [], "floor": []}
        c["bytes"], c["apngasm_bytes"] = sizes(build, export, path, work)
        for run in range(runs):
            pair = [("export", [export, path, str(work / "out.png")]),
                    ("floor", [floor, "--steps", str(steps), "--frames", str(frames), path])]
            for name, cmd in pair[run % 2:] + pair[:run % 2]:  # alternate
                wall, cpu, text = timed(cmd)
                m = {"wall_ms": wall, "cpu_ms": cpu}
                if name == "floor":
                    vals = dict(line.split() for line in text.splitlines())
                    m["library_ms"] = float(vals["library_s"]) * 1000
                    m["compress_ms"] = float(vals["compress_s"]) * 1000
                c[name].append(m)
                print(f"export run {run + 1}: {name:6} {case[0]:52} wall {wall:.1f} ms, "
                      f"CPU {cpu:.1f} ms", flush=True)
        out["cases"][case[0]] = c
    out["load_after"] = os.getloadavg()
    shutil.rmtree(work)
    return out


def figure(c, who, key):
    return med([m.get(key) for m in c.get(who, [])])


def export_targets(export):
    """Every target: its case, figure, limit and verdict."""
    rows = []
    for case, c in export["cases"].items():
        for title, key in (("wall time, export / floor", "wall_ms"),
                           ("processor time, export / floor", "cpu_ms")):
            a, b = figure(c, "export", key), figure(c, "floor", key)
            rows.append((title, case, f"{fmt(a, 1)} / {fmt(b, 1)} ms = {fmt(over(a, b))} x",
                         f"{TIME_MAX} x", verdict(over(a, b), TIME_MAX)))
        a, b = c.get("bytes"), c.get("apngasm_bytes")
        rows.append(("APNG size, ours / apngasm -z0", case,
                     f"{a} / {b} bytes = {fmt(over(a, b), 3)} x", f"{SIZE_MAX} x",
                     verdict(over(a, b), SIZE_MAX)))
    return rows


def load_text(export):
    load = lambda key: " / ".join(f"{v:.1f}" for v in export.get(key, [])) or "-"
    cores = export.get("cores", [])
    where = f"cores {cores[0]} to {cores[-1]}" if cores else "-"
    return f"load average {load('load_before')} before, {load('load_after')} after; on {where}"


def export_tables(export):
    runs = max((len(c["export"]) for c in export["cases"].values()), default=0)
    lines = ["## The exporter against its floor and apngasm", "",
             "flickview-export writing the APNG of one play, the whole program (its check, its "
             "probe playing the stream in its sandbox, the encoder), against its floor, "
             "export_floor: libmng alone on the C heap making as many display calls as the probe "
             "made (its RGBA canvas, as the probe draws for the exporter), then zlib compressing "
             "the same changed rectangles once, at the exporter's level 9 with zlib's own search "
             "lengths, unfiltered, packed as the file stores them (an index a pixel, else RGB, "
             "else RGBA). Wall time from exec to exit, processor time of the process and all it "
             "waited for (wait4); the two run in turn, medians of "
             f"{runs} runs ({load_text(export)}). The sizes: our APNG against apngasm -z0's "
             "(Debian's apngasm 2.91, zlib) from the frames and delays flickview-export --frames "
             "writes (bench/apng_size --frames).", "",
             "| case | frames | display calls | export wall / CPU (ms) | floor wall / CPU (ms) | "
             "floor: libmng / zlib CPU (ms) | wall / CPU over the floor | APNG (bytes) | "
             "apngasm -z0 (bytes) | ours / apngasm |", "|" + "---|" * 10]
    for case, c in export["cases"].items():
        f = lambda who, key: fmt(figure(c, who, key), 1)
        lines.append(
            f"| {case} | {c['frames']} | {c['steps']} | {f('export', 'wall_ms')} / "
            f"{f('export', 'cpu_ms')} | {f('floor', 'wall_ms')} / {f('floor', 'cpu_ms')} | "
            f"{f('floor', 'library_ms')} / {f('floor', 'compress_ms')} | "
            f"{fmt(over(figure(c, 'export', 'wall_ms'), figure(c, 'floor', 'wall_ms')))} / "
            f"{fmt(over(figure(c, 'export', 'cpu_ms'), figure(c, 'floor', 'cpu_ms')))} | "
            f"{c['bytes']} | {c['apngasm_bytes']} | "
            f"{fmt(over(c['bytes'], c['apngasm_bytes']), 3)} |")
    lines += ["", "## The exporter's targets", "",
              "| target | case | measured | limit | verdict |", "|---|---|---|---|---|"]
    lines += [f"| {' | '.join(row)} |" for row in export_targets(export)]
    lines.append("")
    return lines


def export_summary(export):
    """The block of doc/benchmark.md on the exporter."""
    rows = export_targets(export)
    met = sum(1 for r in rows if r[4] == "met")
    missed = sum(1 for r in rows if r[4] == "missed")
    text = [f"Measured {load_text(export)} (bench/results/results.md, \"The exporter against "
            "its floor and apngasm\"):", "",
            "| target | case | measured | limit | verdict |", "|---|---|---|---|---|"]
    text += [f"| {' | '.join(r)} |" for r in rows]
    text += ["", f"{met} of {len(rows)} targets met" + (f", {missed} missed." if missed else ".")]
    return "\n".join(text)
