"""What every part of the benchmark shares: where its results go, medians
and how figures are written, and every core kept busy."""
import os
import statistics
import subprocess
from pathlib import Path


ROOT = Path(__file__).resolve().parent.parent


RESULTS = ROOT / "bench" / "results"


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


def over(a, b):
    return a / b if a is not None and b else None


def verdict(value, limit):
    if value is None:
        return "-"
    return "met" if value <= limit else "missed"


def largest(values):
    values = [v for v in values if v is not None]
    return max(values) if values else None


class Busy:
    """Every core the benchmark may run on (its affinity: it may be pinned to
    a few) kept busy by a shell loop, for as long as it is entered."""

    def __enter__(self):
        self.loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"])
                      for _ in range(len(os.sched_getaffinity(0)) or 1)]
        return self

    def __exit__(self, *exc):
        for p in self.loops:
            p.kill()
            p.wait()
