"""libmng's time with the probe's allocator against the C heap."""
import shutil
import tempfile
from pathlib import Path

from escort import ESCORT_CASES, escort_file
from figures import fmt, med, over, verdict
from library import library_file, library_time
from playback import PROBE_STEPS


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
