"""libmng's own time on the slowest legitimate files of their kinds,
played as the probe plays them, against the probe's budgets."""
import os
import re
import subprocess

from figures import ROOT, Busy, fmt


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
    return out


def contract_number(name):
    m = re.search(name + r"\s*=\s*(\d+)", (ROOT / "common" / "contract.h").read_text())
    return int(m.group(1)) if m else None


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
    return lines
