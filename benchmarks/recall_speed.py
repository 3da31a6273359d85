"""What searching the whole history costs: `search` p50 with forgotten
memories included (the default) beside live memories only, on stores of the
benchmark generator's contents backdated over 90 days (most of them
forgotten under the balanced policy).

    python benchmarks/recall_speed.py [--sizes 100000,1000000] [--reps 40] [--tmpdir DIR]

Run it with an earlier build's interpreter too to compare releases: a
build whose `search` forgets forgotten memories by default reports its
default as live-only.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from collections.abc import Callable

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dataset  # noqa: E402
from workloads import SEARCH_LIMIT, SEARCH_QUERIES  # noqa: E402

from quenlith import Runtime  # noqa: E402


def p50_ms(call: Callable[[], object], reps: int) -> float:
    timings = []
    for _ in range(reps):
        started = time.perf_counter()
        call()
        timings.append(time.perf_counter() - started)
    return statistics.median(timings) * 1000


def measure(size: int, reps: int, directory: str) -> list[str]:
    path = os.path.join(directory, f"recall-speed-{size}.db")
    dataset.fill_file(path, size)
    runtime = Runtime(path)
    counts = runtime.inspect()
    rows = []
    for label, text in SEARCH_QUERIES.items():
        calls = {
            "default": lambda: runtime.search(text, limit=SEARCH_LIMIT),
            "live only": lambda: runtime.search(text, limit=SEARCH_LIMIT, include_forgotten=False),
        }
        for call in calls.values():
            call()  # warm-up: the index is built and the pages cached
        # Alternating blocks, so that a busy moment of the machine weighs on both.
        figures: dict[str, list[float]] = {name: [] for name in calls}
        for _ in range(4):
            for name, call in calls.items():
                figures[name].append(p50_ms(call, max(1, reps // 4)))
        default, live = (statistics.median(figures[name]) for name in calls)
        rows.append(f"| {size:,} | {counts['forgotten'] / max(1, counts['total_events']):.0%} | {label} "
                    f"| {default:.2f} | {live:.2f} | {default / live:.2f} |")
    runtime.close()
    os.remove(path)
    return rows


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--reps", type=int, default=40)
    parser.add_argument("--tmpdir", default=None)
    args = parser.parse_args()
    print("| memories | forgotten | question | default ms | live only ms | ratio |")
    print("|---:|---:|---|---:|---:|---:|")
    with tempfile.TemporaryDirectory(dir=args.tmpdir) as directory:
        for size in (int(part) for part in args.sizes.split(",")):
            for row in measure(size, args.reps, directory):
                print(row, flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
