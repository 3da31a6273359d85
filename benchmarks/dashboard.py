"""How fast the dashboard answers on a large store.

Starts ``quenlith dashboard`` (read-only, as it runs by default) on a store
file and times every page and endpoint over HTTP, the way a browser asks:
each path a few times, the first time apart (it may fill a cache) from the
slowest of the rest.

    .venv/bin/python benchmarks/dashboard.py --count 1000000          # fills a new file first
    .venv/bin/python benchmarks/dashboard.py --db /path/to/store.db   # an existing store

A new file gains its search index the first time a Runtime opens it for
writing; the script does that before serving, so the figures are those of a
store in use, not of its first open.
"""

from __future__ import annotations

import argparse
import json
import re
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

import dataset

REPEATS = 3


def paths(first_id: str) -> list[str]:
    return [
        "/", "/static/app.js",
        "/api/stats", "/api/snapshots", "/api/sources",
        "/api/histogram", "/api/histogram?policy=knowledge", "/api/histogram?policy=assistant",
        "/api/histogram?policy=balanced",
        "/chart/timeline.svg", "/chart/histogram.svg", "/chart/histogram.svg?policy=knowledge",
        "/api/memories", "/api/memories?offset=4950", "/api/memories?tier=cold&offset=4950",
        "/api/memories?source=agent-3&offset=4950", "/api/memories?kind=error",
        "/api/memories?kind=error&offset=4950", "/api/memories?kind=correction&tier=forgotten&offset=4950",
        "/api/memories?text=checksum+mismatch", "/api/memories?text=checksum+mismatch&kind=error&offset=150",
        "/api/memories?text=reviewed+the+cache+layer&include_forgotten=1",
        "/api/memories?policy=knowledge&offset=4950",
        f"/api/memories/{first_id}", f"/api/memories/{first_id}?policy=assistant",
        f"/chart/decay/{first_id}.svg",
    ]


def fetch(url: str) -> tuple[float, bytes]:
    started = time.perf_counter()
    with urllib.request.urlopen(url, timeout=120) as answer:
        body: bytes = answer.read()
    return time.perf_counter() - started, body


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--db", type=Path, help="an existing store file")
    parser.add_argument("--count", type=int, default=1_000_000, help="memories to fill a new file with")
    parser.add_argument("--policy", default="balanced", help="the policy to serve (the fill's is balanced)")
    args = parser.parse_args()
    quenlith = [sys.executable, "-m", "quenlith"]
    scratch = Path(tempfile.mkdtemp(prefix="quenlith-dashboard-bench-"))
    db = args.db
    if db is None:
        db = scratch / "store.db"
        print(f"filling {db} with {args.count:,} memories ...", flush=True)
        dataset.fill_file(str(db), args.count)
    started = time.perf_counter()
    subprocess.run([*quenlith, "--db", str(db), "inspect"], check=True, capture_output=True, cwd=scratch)
    print(f"first open (search index): {time.perf_counter() - started:.1f} s", flush=True)

    started = time.perf_counter()
    server = subprocess.Popen([*quenlith, "dashboard", "--db", str(db), "--policy", args.policy, "--port", "0"],
                              cwd=scratch, stdout=subprocess.PIPE, text=True)
    try:
        assert server.stdout is not None
        match = re.search(r"http://\S+/", server.stdout.readline())
        assert match is not None
        base = match.group(0).rstrip("/")
        print(f"serving after {time.perf_counter() - started:.1f} s", flush=True)
        _, body = fetch(base + "/api/memories?limit=1")
        first_id = json.loads(body)["items"][0]["id"]
        rows = []
        for path in paths(first_id):
            times = [fetch(base + path)[0] for _ in range(REPEATS)]
            rows.append((path, times[0], max(times[1:])))
            print(f"{times[0]:7.3f} s first, {max(times[1:]):7.3f} s slowest after  {path}", flush=True)
    finally:
        server.terminate()
        server.wait()
    slowest = max(rows, key=lambda row: max(row[1], row[2]))
    print(f"\nslowest: {max(slowest[1], slowest[2]):.3f} s  {slowest[0]}")
    print("\n| path | first (s) | slowest after (s) |\n|---|---|---|")
    for path, first, after in rows:
        print(f"| `{path}` | {first:.3f} | {statistics.fmean([after]):.3f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
