"""How long deleting takes: one memory, a batch of 10,000, a purge of one source.

    python benchmarks/delete_speed.py [--events 100000] [--tmpdir DIR]

Fills a fresh SQLite store with short observations from 50 sources
(`record_many` in batches of 10,000), then times, each on the same store in
turn: `delete` of one memory (five times, median and longest), `delete_many`
of 10,000 and `purge(source=...)` of one source. Prints the figures as JSON;
nothing is asserted on time.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import tempfile
import time

from quenlith import Runtime

SOURCES = 50
BATCH = 10_000
WORDS = ["cache", "deploy", "timeout", "checksum", "migration", "retry", "queue", "index", "token", "replica"]


def fill(rt: Runtime, events: int) -> list[str]:
    ids: list[str] = []
    for start in range(0, events, BATCH):
        batch = [
            {
                "source": f"agent-{n % SOURCES}",
                "kind": "observation",
                "content": f"step {n}: {WORDS[n % len(WORDS)]} {WORDS[(n * 7) % len(WORDS)]} seen at {n * 13 % 9973}",
            }
            for n in range(start, min(start + BATCH, events))
        ]
        ids.extend(rt.record_many(batch))
    return ids


def timed(call) -> float:
    started = time.perf_counter()
    call()
    return time.perf_counter() - started


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--events", type=int, default=100_000)
    parser.add_argument("--tmpdir", default=tempfile.gettempdir())
    args = parser.parse_args()
    path = os.path.join(args.tmpdir, f"quenlith-delete-{args.events}.db")
    for leftover in (path, path + "-wal", path + "-shm"):
        if os.path.exists(leftover):
            os.remove(leftover)
    rt = Runtime(path)
    ids = fill(rt, args.events)
    singles = [timed(lambda i=i: rt.delete(ids[i])) for i in range(5)]
    batch = ids[10 : 10 + 10_000]
    figures = {
        "events": args.events,
        "delete_one_median_s": round(statistics.median(singles), 3),
        "delete_one_max_s": round(max(singles), 3),
        "delete_many_10k_s": round(timed(lambda: rt.delete_many(batch)), 2),
    }
    started = time.perf_counter()
    purged = rt.purge(source="agent-17")
    figures.update(purge_one_source=purged, purge_one_source_s=round(time.perf_counter() - started, 2))
    figures["load_average"] = [round(x, 2) for x in os.getloadavg()]
    print(json.dumps(figures, indent=1))
    rt.close()
    for leftover in (path, path + "-wal", path + "-shm"):
        if os.path.exists(leftover):
            os.remove(leftover)


if __name__ == "__main__":
    main()
