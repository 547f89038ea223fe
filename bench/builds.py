"""flickview as it was at another commit, built beside this one from the
repository, to be played on the same machine at the same time: the code of
the escort's baseline, and the last GTK 2 build."""
import os
import shutil
import subprocess

from figures import ROOT

# The builds' jobs: the machine is shared.
JOBS = min(6, len(os.sched_getaffinity(0)))


def baseline_build(build, commit):
    """The program built at COMMIT, in build/bench/baseline-COMMIT/build
    (kept: built once), its probe beside it."""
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
                    "flickview-probe", "-j", str(JOBS)], **quiet)
    return exe
