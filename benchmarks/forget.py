"""A purge of half a store while another agent works on it, and what it does to the file.

    python benchmarks/forget.py [--events 200000] [--base FILE] [--tmpdir DIR] [--out FILE]

The store (`benchmarks/dataset.py`: backdated memories over the last months,
built once into `--base` and opened once by the runtime) is copied for each
run. One process purges every memory older than the median event time
(`purge(before=...)`, half the store) while a second process, an agent,
records one event and searches every 10 ms on the same file. The script
reports the purge's time, the agent's p50, p99 and longest call and how many
failed, and the size of the file (with its write-ahead log) before the purge,
after it (log checkpointed) and after `VACUUM`. Only figures are reported;
nothing is asserted on time.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from shared_store import INTERVAL, build_base, percentile, remove_store  # noqa: E402


def agent(path: str, stop: str, out: str) -> None:
    """The second process: one record and one search every INTERVAL until `stop` exists."""
    from quenlith import Runtime

    rt = Runtime(path)
    words = ["checksum", "timeout", "cache", "deploy", "migration"]
    calls: list[tuple[float, float, str, str]] = []
    print("ready", flush=True)
    tick = 0
    while not os.path.exists(stop):
        started = time.monotonic()
        for kind, call in (
            ("record", lambda: rt.record(f"agent-{tick % 10}", "observation", f"agent step {tick}")),
            ("search", lambda: rt.search(words[tick % len(words)], limit=10)),
        ):
            begun = time.monotonic()
            error = ""
            try:
                call()
            except RuntimeError as failure:
                error = str(failure)
            calls.append((begun, time.monotonic() - begun, kind, error))
        tick += 1
        time.sleep(max(0.0, INTERVAL - (time.monotonic() - started)))
    with open(out, "w", encoding="utf-8") as file:
        json.dump(calls, file)


def file_bytes(path: str) -> int:
    return sum(os.path.getsize(path + suffix) for suffix in ("", "-wal") if os.path.exists(path + suffix))


def median_timestamp(path: str) -> str:
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        (count,) = db.execute("SELECT count(*) FROM events").fetchone()
        (stamp,) = db.execute("SELECT timestamp FROM events ORDER BY timestamp LIMIT 1 OFFSET ?",
                              (count // 2,)).fetchone()
    return str(stamp)


def checkpoint(path: str) -> None:
    with sqlite3.connect(path) as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()


def run(base: str, tmpdir: str) -> dict:
    path = os.path.join(tmpdir, "forget.db")
    stop = os.path.join(tmpdir, "forget.stop")
    calls_file = os.path.join(tmpdir, "forget.calls.json")
    remove_store(path)
    for leftover in (stop, calls_file):
        if os.path.exists(leftover):
            os.remove(leftover)
    shutil.copy(base, path)
    os.sync()  # the copy's write-back must not run during the measurement

    from quenlith import Runtime

    cut = median_timestamp(path)
    rt = Runtime(path)
    events_before = rt.count()
    checkpoint(path)
    size_before = file_bytes(path)
    child = subprocess.Popen(
        [sys.executable, "-P", __file__, "--agent", path, stop, calls_file], stdout=subprocess.PIPE, text=True
    )
    try:
        assert child.stdout is not None and child.stdout.readline() == "ready\n"
        time.sleep(1.0)  # the agent's calls before the purge, for comparison
        purge_started = time.monotonic()
        purged = rt.purge(before=cut)
        purge_ended = time.monotonic()
        time.sleep(1.0)
    finally:
        Path(stop).touch()
        child.wait(120)
        if child.stdout is not None:
            child.stdout.close()
    with open(calls_file, encoding="utf-8") as file:
        calls = json.load(file)
    events_after = rt.count()
    del rt
    checkpoint(path)
    size_after = file_bytes(path)
    vacuum_started = time.monotonic()
    with sqlite3.connect(path) as db:
        db.execute("VACUUM")
    vacuum_seconds = time.monotonic() - vacuum_started
    checkpoint(path)
    size_vacuumed = file_bytes(path)

    during = [c for c in calls if purge_started <= c[0] <= purge_ended]
    figures: dict = {
        "events_before": events_before,
        "purged": purged,
        "events_after": events_after,
        "purge_seconds": round(purge_ended - purge_started, 2),
        "agent_calls_during_purge": len(during),
        "failed": sum(1 for c in calls if c[3]),
        "errors": sorted({c[3] for c in calls if c[3]})[:5],
        "file_mb_before": round(size_before / 1e6, 1),
        "file_mb_after_purge": round(size_after / 1e6, 1),
        "file_mb_after_vacuum": round(size_vacuumed / 1e6, 1),
        "vacuum_seconds": round(vacuum_seconds, 2),
    }
    # The second before the purge: the same calls with nothing else writing, for comparison.
    quiet = [c[1] * 1000 for c in calls if c[0] < purge_started]
    figures["all_before_purge"] = {"calls": len(quiet), "p50_ms": round(percentile(quiet, 0.50), 2),
                                   "max_ms": round(max(quiet, default=0.0), 2)}
    for kind in ("record", "search", "all"):
        durations = [c[1] * 1000 for c in during if kind in ("all", c[2])]
        figures[kind] = {
            "calls": len(durations),
            "p50_ms": round(percentile(durations, 0.50), 2),
            "p99_ms": round(percentile(durations, 0.99), 2),
            "max_ms": round(max(durations, default=0.0), 2),
        }
    remove_store(path)
    for leftover in (stop, calls_file):
        os.remove(leftover)
    return figures


def main() -> None:
    if len(sys.argv) == 5 and sys.argv[1] == "--agent":
        agent(*sys.argv[2:])
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--events", type=int, default=200_000, help="events in the store (default 200k)")
    parser.add_argument("--base", help="the pre-built store to copy (built there when missing)")
    parser.add_argument("--tmpdir", default=tempfile.gettempdir(), help="where the working copy goes")
    parser.add_argument("--out", help="write the figures as JSON to this file")
    arguments = parser.parse_args()
    base = arguments.base or os.path.join(arguments.tmpdir, f"quenlith-forget-{arguments.events}.db")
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
