"""What the escort costs on its own cases, with the probe and without: the
window's map and first picture, memory, the probe while the view waits,
the view's longest libmng calls idle and busy, a key at the worst moments,
the first pictures against an older commit's; its targets and tables."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import textwrap
from pathlib import Path

from builds import baseline_build
from cases import CASES, make_case, palette_animation
from displays import watch
from figures import RESULTS, Busy, fmt, largest, med, over, verdict
from library import LIBRARY_CASES, contract_number, library_file, library_time
from playback import NO_PROBE, PROBE_STEPS, first_covered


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


# the probe's lead, and the mng_display before it
kProbeLead = contract_number("kProbeLead") or 3


HOLD_CALLS_MAX = kProbeLead


def escort_figure(escort, case, mode, key):
    return med([m.get(key) for m in escort["cases"].get(case, {}).get(mode, [])])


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
             f"{load('load_after')}; {len(os.sched_getaffinity(0))} cores. Medians of "
             f"{max((len(v[WITH]) for v in escort['cases'].values()), default=0)} runs, "
             "each on a private Xvfb (1280 x 1024), with the probe and without it (the same "
             "program, its probe not found). The map is the first toplevel window mapped; the "
             "first picture is when the damage since the map, cut to the picture's place "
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
