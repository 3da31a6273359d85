"""Word search on a PostgreSQL store as it grows, beside the same store in a
SQLite file: `search` p50/p95 for 1, 3 and 8 words (limit 10), whether both
give the same results, and what building the PostgreSQL word index costs.

    python benchmarks/search_postgres.py [--url URL] [--sizes 100000,1000000] [--reps 20] [--tmpdir DIR]
                                         [--keep DIR]

Without --url a throwaway server is started with tools/postgres.sh (as
benchmarks/postgres.py does) and removed at the end. For each size a store
file is filled by `benchmarks/dataset.py` and copied into a fresh PostgreSQL
store with `quenlith migrate` (timed; the ids are the file's, so the results
compare). The first search of the copy indexes every memory (timed).

Only figures are reported; nothing is asserted on time.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import dataset  # noqa: E402
from postgres import start_server, stop_server, store_url  # noqa: E402
from workloads import SEARCH_LIMIT, SEARCH_QUERIES, percentile  # noqa: E402

from quenlith import Runtime  # noqa: E402
from quenlith.cli.migrate import migrate  # noqa: E402


def samples_ms(runtime: Runtime, text: str, reps: int) -> list[float]:
    runtime.search(text, limit=SEARCH_LIMIT)  # warm-up
    out = []
    for _ in range(reps):
        started = time.perf_counter()
        runtime.search(text, limit=SEARCH_LIMIT)
        out.append((time.perf_counter() - started) * 1e3)
    return out


def run_size(size: int, base_url: str, directory: str, reps: int, keep: bool, log: Any) -> dict[str, Any]:
    path = os.path.join(directory, f"search-postgres-{size}.db")
    # With --keep the file and the store stay for the next run, which
    # measures them again without filling or copying.
    reused = keep and os.path.exists(path)
    if not reused:
        fill = dataset.fill_file(path, size)
        log(f"{size:,}: file filled in {fill.seconds:.1f} s")
        Runtime(path).close()
    url = store_url(base_url, f"search_{size}_kept" if keep else f"search_{size}_{os.getpid()}")
    figures: dict[str, Any] = {"migrate_s": float("nan"), "index_s": float("nan")}
    with Runtime(path) as sqlite, Runtime(url) as postgres:
        if postgres.count() == 0:
            started = time.perf_counter()
            migrate(sqlite, postgres, progress=False)
            figures["migrate_s"] = time.perf_counter() - started
            log(f"{size:,}: migrated in {figures['migrate_s']:.1f} s")
            started = time.perf_counter()
            postgres.search(SEARCH_QUERIES["1 word"], limit=SEARCH_LIMIT)
            figures["index_s"] = time.perf_counter() - started
            log(f"{size:,}: first search (indexing every memory) in {figures['index_s']:.1f} s")
        for label, text in SEARCH_QUERIES.items():
            want = [(hit["id"], hit["score"]) for hit in sqlite.search(text, limit=SEARCH_LIMIT)]
            got = [(hit["id"], hit["score"]) for hit in postgres.search(text, limit=SEARCH_LIMIT)]
            same = [hit_id for hit_id, _ in got] == [hit_id for hit_id, _ in want]
            timings = {name: samples_ms(runtime, text, reps) for name, runtime in (("sqlite", sqlite), ("postgresql", postgres))}
            figures[label] = {
                "same": same,
                **{f"{name}_p50": statistics.median(values) for name, values in timings.items()},
                **{f"{name}_p95": percentile(values, 0.95) for name, values in timings.items()},
            }
            log(f"{size:,}: {label}: {figures[label]}")
    if not keep:
        os.remove(path)
    return figures


def table(results: dict[int, dict[str, Any]]) -> str:
    lines = ["| size | question | SQLite p50 / p95 ms | PostgreSQL p50 / p95 ms | same results |", "|---|---|---:|---:|---|"]
    for size, figures in results.items():
        for label in SEARCH_QUERIES:
            row = figures[label]
            lines.append(f"| {size:,} | {label} | {row['sqlite_p50']:.1f} / {row['sqlite_p95']:.1f} | "
                         f"{row['postgresql_p50']:.1f} / {row['postgresql_p95']:.1f} | "
                         f"{'yes' if row['same'] else 'no'} |")
    for size, figures in results.items():
        lines.append(f"\n{size:,}: migrate {figures['migrate_s']:.1f} s, first search (index build) "
                     f"{figures['index_s']:.1f} s")
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--url", default=None)
    parser.add_argument("--sizes", default="10000,100000")
    parser.add_argument("--reps", type=int, default=20)
    parser.add_argument("--tmpdir", default=None)
    parser.add_argument("--keep", metavar="DIR", default=None,
                        help="keep the files in DIR and the stores, and measure them again on the next run")
    args = parser.parse_args()
    url = args.url or start_server()
    try:
        results = {}
        def log(message: str) -> None:
            print(message, file=sys.stderr, flush=True)

        sizes = [int(text) for text in args.sizes.split(",")]
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            for size in sizes:
                results[size] = run_size(size, url.partition("#")[0], args.keep, args.reps, True, log)
        else:
            with tempfile.TemporaryDirectory(dir=args.tmpdir) as directory:
                for size in sizes:
                    results[size] = run_size(size, url.partition("#")[0], directory, args.reps, False, log)
        print(table(results))
    finally:
        if args.url is None:
            stop_server(url)
    return 0


if __name__ == "__main__":
    sys.exit(main())
