"""The tables of bench/results/results.md, the plot, and the blocks of
doc/benchmark.md."""
import re
import subprocess

from allocator import ALLOCATOR, allocator_table
from cases import CASES, MANY_IMAGES
from escort import escort_summary, escort_table, escort_tables
from export import export_summary, export_tables
from figures import RESULTS, ROOT, fmt, med, ratio
from library import library_table
from playback import NO_PROBE, PROBE_STEPS
from toolkits import toolkit_summary, toolkit_tables
from trust import trust_table


BENCHMARK_DOC = ROOT / "doc" / "benchmark.md"


def update_readme_block(name, body):
    readme = BENCHMARK_DOC
    text = readme.read_text()
    start, end = f"<!-- {name}:start -->", f"<!-- {name}:end -->"
    if start not in text or end not in text:
        return
    readme.write_text(text[:text.index(start)] + f"{start}\n{body}\n{end}"
                      + text[text.index(end) + len(end):])


def sections(text):
    """The text's head and its sections, each from its "## " title on."""
    parts = re.split(r"(?m)^(?=## )", text)
    return parts[0], parts[1:]


def splice(old, new):
    """NEW's sections in place of OLD's of the same titles, OLD's others
    kept, in their order; a new one goes before the plot at the end. A part
    measured alone, where the measurements of the others are not at hand
    (a build of its own), leaves their tables as the last full run wrote
    them."""
    head, kept = sections(old)
    _, fresh = sections(new)
    if not kept:
        return new
    title = lambda section: section.split("\n", 1)[0]
    by_title = {title(s): s for s in fresh}
    out = [by_title.pop(title(s), s) for s in kept]
    extra = list(by_title.values())
    if "![frame-interval error]" in out[-1]:
        body, plot = out[-1].rsplit("![frame-interval error]", 1)
        out[-1] = body
        return head + "".join(out) + "".join(extra) + "![frame-interval error]" + plot
    return head + "".join(out) + "".join(extra)


def allocator_lines(library):
    """The allocator's table, kept beside libmng's own times."""
    return allocator_table(library[ALLOCATOR]) if library.get(ALLOCATOR) else []


def write_results(results, floors, programs, costs, library, escort=None, trust=None,
                  toolkits=None, export=None):
    RESULTS.mkdir(parents=True, exist_ok=True)
    if escort:
        update_readme_block("escort", escort_summary(escort, results))
    if toolkits:
        update_readme_block("toolkits", toolkit_summary(toolkits))
    if export:
        update_readme_block("export", export_summary(export))
    if not results:  # some parts alone, the playback's not at hand
        lines = ["# Playback benchmark", ""] + (escort_tables(escort, results) if escort else [])
        lines += trust_table(trust) if trust else []
        lines += toolkit_tables(toolkits) if toolkits else []
        lines += export_tables(export) if export else []
        lines += library_table(library) + allocator_lines(library) if library else []
        path = RESULTS / "results.md"
        old = path.read_text() if path.exists() else ""
        path.write_text(splice(old, "\n".join(lines) + "\n"))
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
    if toolkits:
        lines.extend(toolkit_tables(toolkits))
    if export:
        lines.extend(export_tables(export))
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
    lines.append("Floor for client CPU per frame: libmng decoding into a memory canvas plus, for "
                 "a full frame, its copy into the shown picture, a cairo paint of that (RGB24) on "
                 "the window and a flush:")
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
        lines.extend(library_table(library) + allocator_lines(library))
    lines.append("![frame-interval error](interval-error.png)")
    (RESULTS / "results.md").write_text("\n".join(lines) + "\n")
    plot(results, progs)
    update_readme(summary(results, floors, progs))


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
