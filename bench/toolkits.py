"""The toolkit and the display: this build (GTK 3) against the last GTK 2
build, both untrusted X clients of an Xvfb, and this build as a native
Wayland client of a headless sway against the same on Xvfb; each case
played by the three in turn in one run. CPU per frame of the view and its
probe together, the first picture, peak memory and the frame-interval
error, against their targets."""
import os
import re
import shutil
import tempfile
from pathlib import Path

from builds import baseline_build
from cases import CASES, PALETTE_CASE, make_case
from displays import watch
from figures import fmt, largest, med, over, verdict
from playback import EXTRA_S, analyse, steady

# The last GTK 2 build of the program.
GTK2_COMMIT = "a66eaf3"
GTK2, GTK3_X11, GTK3_WAYLAND = "GTK 2, X11", "GTK 3, X11", "GTK 3, Wayland"
PLAYERS = [GTK2, GTK3_X11, GTK3_WAYLAND]
TOOLKIT_CASES = [next(c for c in CASES if c[0] == name)
                 for name in ("1000x1000 @ 40 ms", "64x64 @ 100 ms", "320x240 @ 20 ms",
                              "50/150 ms")] + [PALETTE_CASE]
TARGET_CASES = ["1000x1000 @ 40 ms", PALETTE_CASE[0]]
# The targets: GTK 3 against GTK 2, and Wayland against X11, each a ratio of
# the newer over the older; the timing on each of the two.
CPU_MAX, FIRST_MAX, MEMORY_MAX = 1.1, 1.2, 1.2
MEAN_ERROR_MAX_MS, MAX_ERROR_MAX_MS = 0.5, 3.0
PAIRS = [("GTK 3 / GTK 2, X11", GTK3_X11, GTK2), ("Wayland / X11, GTK 3", GTK3_WAYLAND, GTK3_X11)]


def file_of(work, case):
    return str(work / (re.sub(r"[^A-Za-z0-9]+", "-", case[0]).strip("-") + ".mng"))


def toolkit_runs(build, runs, seconds):
    """Every case played RUNS times by each player in turn, a short run and
    one EXTRA_S longer each, as the playback runs."""
    # The Wayland client runs as the compositor's user, who reads the files.
    work = Path(tempfile.mkdtemp(prefix="flickview-toolkits-"))
    work.chmod(0o755)
    this = [str(build / "viewer" / "flickview")]
    players = {GTK2: ([str(baseline_build(build, GTK2_COMMIT))], False),
               GTK3_X11: (this, False), GTK3_WAYLAND: (this, True)}
    out = {"load_before": os.getloadavg(), "cores": sorted(os.sched_getaffinity(0)),
           "cases": {}}
    for case in TOOLKIT_CASES:
        path = file_of(work, case)
        make_case(build, case, path)
        os.chmod(path, 0o644)
        out["cases"][case[0]] = {p: [] for p in PLAYERS}
        for run in range(runs):
            for name in PLAYERS[run % 3:] + PLAYERS[:run % 3]:  # alternate
                cmd, wayland = players[name]

                def run_for(s):
                    return analyse(watch(build, s, cmd + [path], {"XDG_RUNTIME_DIR": str(work)},
                                         picture=case[1:3], give_up=s + 30, wayland=wayland),
                                   case)
                short = run_for(seconds)
                m = run_for(seconds + EXTRA_S)
                if m and short:
                    steady(m, short)
                if m:
                    m.pop("updates", None)
                out["cases"][case[0]][name].append(m)
                print(f"toolkit run {run + 1}: {name:15} {case[0]:52} "
                      + (f"first {fmt(m['first_ms'], 1)} ms, CPU "
                         f"{fmt(m.get('client_cpu_per_frame'), 2)} ms per frame, "
                         f"{fmt(m['rss_all_mb'], 1)} MB" if m else "no picture"), flush=True)
    out["load_after"] = os.getloadavg()
    shutil.rmtree(work)
    return out


def figure(toolkits, case, player, key, of=med):
    return of([m.get(key) for m in toolkits["cases"].get(case, {}).get(player, []) if m])


def toolkit_targets(toolkits):
    """Every target: its case, figure, limit and verdict."""
    rows = []
    for case in TARGET_CASES:
        for pair, new, old in PAIRS:
            for title, key, unit, limit, digits in (
                    ("CPU per frame, view and probe", "client_cpu_per_frame", "ms", CPU_MAX, 2),
                    ("first picture", "first_ms", "ms", FIRST_MAX, 1),
                    ("peak memory, view and probe", "rss_all_mb", "MB", MEMORY_MAX, 1)):
                a, b = figure(toolkits, case, new, key), figure(toolkits, case, old, key)
                rows.append((f"{title}, {pair}", case,
                             f"{fmt(a, digits)} / {fmt(b, digits)} {unit} = {fmt(over(a, b))} x",
                             f"{limit} x", verdict(over(a, b), limit)))
        for player in (GTK3_X11, GTK3_WAYLAND):
            mean = figure(toolkits, case, player, "mean_abs_err")
            worst = figure(toolkits, case, player, "max_abs_err")
            rows.append((f"frame-interval error, mean / max, {player}", case,
                         f"{fmt(mean, 2)} / {fmt(worst, 2)} ms",
                         f"{MEAN_ERROR_MAX_MS} / {MAX_ERROR_MAX_MS:.0f} ms",
                         "-" if mean is None or worst is None else
                         "met" if mean <= MEAN_ERROR_MAX_MS and worst <= MAX_ERROR_MAX_MS
                         else "missed"))
    return rows


def load_text(toolkits):
    load = lambda key: " / ".join(f"{v:.1f}" for v in toolkits.get(key, [])) or "-"
    cores = toolkits.get("cores", [])
    where = f"cores {cores[0]} to {cores[-1]}" if cores else "-"
    return f"load average {load('load_before')} before, {load('load_after')} after; on {where}"


def toolkit_tables(toolkits):
    runs = max((len(r) for c in toolkits["cases"].values() for r in c.values()), default=0)
    lines = ["## GTK 3 against GTK 2, Wayland against X11", "",
             f"This build (GTK 3) and the last GTK 2 build (commit {GTK2_COMMIT}, built from the "
             "repository), both untrusted X clients of a private Xvfb, their updates seen through "
             "X DAMAGE; and this build as a Wayland client of a private headless sway "
             "(WLR_BACKENDS=headless, WLR_RENDERER=pixman, run as nobody), its frames timed as "
             "it commits them (build/bench/libwl_commits.so, preloaded: the commit of the "
             "toplevel's surface with a buffer attached, and the damage it carries; the first "
             "picture found in the committed buffer's pixels). Each case played by the three in "
             f"turn, medians of {runs} runs ({load_text(toolkits)}). CPU per frame: the view and "
             "its probe together, a run less one 6 s shorter; the server's (Xvfb or sway) beside "
             "it. The interval error: the medians of the runs' means and of their largest errors, "
             "and in brackets the largest of all runs (a busy machine's one late frame).", "",
             "| case | player | map (ms) | first picture (ms) | CPU per frame, view and probe "
             "(ms) | the probe's part (ms) | server CPU per frame (ms) | peak memory, view and "
             "probe (MB) | the view's own (MB) | interval error, mean / max (ms) |",
             "|" + "---|" * 10]
    for case in toolkits["cases"]:
        for player in PLAYERS:
            f = lambda key, digits, of=med: fmt(figure(toolkits, case, player, key, of), digits)
            lines.append(f"| {case} | {player} | {f('map_ms', 1)} | {f('first_ms', 1)} | "
                         f"{f('client_cpu_per_frame', 2)} | {f('probe_cpu_per_frame', 2)} | "
                         f"{f('server_cpu_per_frame', 2)} | {f('rss_all_mb', 1)} | "
                         f"{f('rss_self_mb', 1)} | {f('mean_abs_err', 2)} / "
                         f"{f('max_abs_err', 2)} ({f('max_abs_err', 2, largest)}) |")
    lines += ["", "## The toolkit's and the display's targets", "",
              "| target | case | measured | limit | verdict |", "|---|---|---|---|---|"]
    lines += [f"| {' | '.join(row)} |" for row in toolkit_targets(toolkits)]
    lines.append("")
    return lines


def toolkit_summary(toolkits):
    """The block of doc/benchmark.md on GTK 3 against GTK 2 and Wayland
    against X11."""
    rows = toolkit_targets(toolkits)
    met = sum(1 for r in rows if r[4] == "met")
    missed = sum(1 for r in rows if r[4] == "missed")
    text = [f"Measured {load_text(toolkits)} (bench/results/results.md, \"GTK 3 against GTK 2, "
            "Wayland against X11\"):", "",
            "| target | case | measured | limit | verdict |", "|---|---|---|---|---|"]
    text += [f"| {' | '.join(r)} |" for r in rows]
    text += ["", f"{met} of {len(rows)} targets met" + (f", {missed} missed." if missed else ".")]
    return "\n".join(text)
