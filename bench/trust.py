"""The view's X connection untrusted against trusted."""
import re
import shutil
import tempfile
from pathlib import Path

from cases import CASES, PALETTE_CASE, make_case
from displays import watch
from figures import fmt, med, ratio
from playback import EXTRA_S, analyse, steady


# The view's X connection untrusted, as the program makes it where the
# server has SECURITY, against a trusted one, on a server without it:
# untrusted, the pictures go through the socket, without MIT-SHM.
TRUSTED_SERVER = ["-extension", "SECURITY"]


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
