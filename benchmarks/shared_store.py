"""A shared store under a long sweep: what another agent's calls see meanwhile.

    python benchmarks/shared_store.py [--events 2500000] [--base FILE] [--tmpdir DIR] [--out FILE]

One process sweeps a large store while a second process, an agent, records
one event and runs one query every 10 ms on the same file. The agent's calls
during the sweep are timed; the script reports their p50, p99 and maximum,
the number that failed (it should be 0), the sweep's own time, how many
records went in while the sweep ran and how large the write-ahead log grew.

The store (by default 2.5M events, about 1.0M of them live, as in
`benchmarks/dataset.py`) is built once into `--base` (default: in --tmpdir,
kept for later runs; building 2.5M events takes a few minutes and 1.2 GB),
opened once by the runtime, and copied for each run so that every run sweeps
the same memories. Only figures are reported; nothing is asserted on time.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
INTERVAL = 0.010


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    if not ordered:
        return 0.0
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def remove_store(path: str) -> None:
    for suffix in ("", "-wal", "-shm", "-sweep"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)


def build_base(path: str, events: int) -> None:
    sys.path.insert(0, str(HERE))
    import dataset

    from quenlith import Runtime

    print(f"building {events:,} events into {path} (once) ...", flush=True)
    result = dataset.fill_file(path, events)
    print(f"  {result.live:,} live memories, {result.file_bytes / 1e9:.2f} GB, {result.seconds:.0f} s", flush=True)
    Runtime(path).count()  # opened once: indexes brought up to date, write-ahead logging set


def agent(path: str, stop: str, out: str) -> None:
    """The second process: one record and one query every INTERVAL until
    `stop` exists; writes every call's start, duration, kind and error, and
    the size of the write-ahead log at each step."""
    from quenlith import Runtime

    rt = Runtime(path)
    calls: list[tuple[float, float, str, str]] = []
    log_sizes: list[tuple[float, int]] = []
    queries = [
        lambda: rt.query("checksum", limit=20),
        lambda: rt.query(source="agent-3", limit=20),
        lambda: rt.query(tier="hot", limit=20),
        lambda: rt.query(limit=20),
    ]
    print("ready", flush=True)
    tick = 0
    while not os.path.exists(stop):
        started = time.monotonic()
        for kind, call in (
            ("record", lambda: rt.record(f"agent-{tick % 10}", "observation", f"agent step {tick}")),
            ("query", queries[tick % len(queries)]),
        ):
            begun = time.monotonic()
            error = ""
            try:
                call()
            except RuntimeError as failure:
                error = str(failure)
            calls.append((begun, time.monotonic() - begun, kind, error))
        try:
            log_sizes.append((time.monotonic(), os.path.getsize(path + "-wal")))
        except OSError:
            pass
        tick += 1
        time.sleep(max(0.0, INTERVAL - (time.monotonic() - started)))
    with open(out, "w", encoding="utf-8") as file:
        json.dump({"calls": calls, "log_sizes": log_sizes}, file)


def run(base: str, tmpdir: str) -> dict:
    path = os.path.join(tmpdir, "shared-store.db")
    stop = os.path.join(tmpdir, "shared-store.stop")
    calls_file = os.path.join(tmpdir, "shared-store.calls.json")
    remove_store(path)
    for leftover in (stop, calls_file):
        if os.path.exists(leftover):
            os.remove(leftover)
    shutil.copy(base, path)
    os.sync()  # the copy's write-back must not run during the measurement

    from quenlith import Runtime

    rt = Runtime(path)
    live = sum(rt.inspect()[tier] for tier in ("hot", "warm", "cold"))
    child = subprocess.Popen(
        [sys.executable, "-P", __file__, "--agent", path, stop, calls_file], stdout=subprocess.PIPE, text=True
    )
    try:
        assert child.stdout is not None and child.stdout.readline() == "ready\n"
        time.sleep(1.0)  # the agent's calls before the sweep, for comparison
        sweep_started = time.monotonic()
        result = rt.sweep()
        sweep_ended = time.monotonic()
        time.sleep(1.0)
    finally:
        Path(stop).touch()
        child.wait(120)
        if child.stdout is not None:
            child.stdout.close()
    with open(calls_file, encoding="utf-8") as file:
        seen = json.load(file)
    calls = seen["calls"]
    during = [c for c in calls if sweep_started <= c[0] <= sweep_ended]
    figures: dict = {
        "live_memories": live,
        "sweep_seconds": round(sweep_ended - sweep_started, 2),
        "sweep_result": result,
        "agent_calls_during_sweep": len(during),
        "failed": sum(1 for c in calls if c[3]),
        "errors": sorted({c[3] for c in calls if c[3]})[:5],
        "largest_log_mib": round(max((size for at, size in seen["log_sizes"] if at >= sweep_started), default=0) / 2**20, 1),
    }
    for kind in ("record", "query", "all"):
        durations = [c[1] * 1000 for c in during if kind in ("all", c[2])]
        figures[kind] = {
            "calls": len(durations),
            "p50_ms": round(percentile(durations, 0.50), 2),
            "p99_ms": round(percentile(durations, 0.99), 2),
            "max_ms": round(max(durations, default=0.0), 2),
        }
    del rt
    remove_store(path)
    for leftover in (stop, calls_file):
        os.remove(leftover)
    return figures


def main() -> None:
    if len(sys.argv) == 5 and sys.argv[1] == "--agent":
        agent(*sys.argv[2:])
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--events", type=int, default=2_500_000, help="events in the store (default 2.5M)")
    parser.add_argument("--base", help="the pre-built store to copy (built there when missing)")
    parser.add_argument("--tmpdir", default=tempfile.gettempdir(), help="where the working copy goes")
    parser.add_argument("--out", help="write the figures as JSON to this file")
    arguments = parser.parse_args()
    base = arguments.base or os.path.join(arguments.tmpdir, f"quenlith-shared-{arguments.events}.db")
    if not os.path.exists(base):
        build_base(base, arguments.events)
    load = os.getloadavg()
    figures = run(base, arguments.tmpdir)
    figures["load_average_before"] = [round(x, 2) for x in load]
    print(json.dumps(figures, indent=1))
    if arguments.out:
        with open(arguments.out, "w", encoding="utf-8") as out:
            json.dump(figures, out, indent=1)


if __name__ == "__main__":
    main()
