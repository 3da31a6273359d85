"""Export, migrate and paged listings on stores of growing size.

    python benchmarks/transfer.py [--sizes 10000,100000,1000000] [--url URL] [--no-postgres]
                                  [--tmpdir DIR] [--out FILE]

For each size a SQLite file is filled with `record_many` in batches of
10,000 events and no timestamps of their own, as an agent's bulk import
does: every event is fresh, so the memories fall into about twenty runs of
equal salience (one per kind and importance), the case that made each page
of a listing sort a whole run. Then, each timed as a whole:

- `quenlith export` of the file, as the command line runs it (with its
  peak resident memory);
- `quenlith migrate` of the file into a new SQLite file, and into a new
  PostgreSQL store (a throwaway local server unless --url is given);
- `query_page(limit=20)`: the median of 30 pages read after a cursor at the
  top, in the middle and near the end of the listing, on both backends.

Only figures are reported; nothing is asserted on time.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from postgres import start_server, stop_server, store_url  # noqa: E402

from quenlith import Runtime  # noqa: E402

BATCH = 10_000
PAGE = 20
PAGE_REPS = 30
_KINDS = ("observation",) * 40 + ("user_action",) * 25 + ("decision",) * 15 + ("error",) * 12 + ("correction",) * 8
_IMPORTANCES = ("low",) * 20 + ("normal",) * 55 + ("high",) * 20 + ("critical",) * 5


def fill(path: str, size: int) -> float:
    rng = random.Random(size)
    started = time.perf_counter()
    with Runtime(path, "balanced") as runtime:
        for first in range(0, size, BATCH):
            runtime.record_many({"source": f"agent-{n % 10}", "kind": rng.choice(_KINDS),
                                 "importance": rng.choice(_IMPORTANCES), "content": f"step {n} of the bulk import"}
                                for n in range(first, min(size, first + BATCH)))
    return time.perf_counter() - started


def run_command(*args: str) -> tuple[float, float]:
    """Seconds and peak resident MiB of one `quenlith` process."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    started = time.perf_counter()
    # Run away from the source tree, whose quenlith/ holds no compiled extension.
    subprocess.run([sys.executable, "-m", "quenlith", *args], check=True, capture_output=True,
                   cwd=tempfile.gettempdir())
    seconds = time.perf_counter() - started
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    # ru_maxrss of the children is the largest of any so far: a figure only
    # when this process is the largest yet, which the growing sizes make it.
    return seconds, max(peak, before) / 1024


def cursor_at(runtime: Runtime, depth: int) -> str | None:
    """The cursor after the first `depth` memories of the listing."""
    cursor = None
    while depth > 0:
        page = runtime.query_page(limit=min(depth, 10_000), after=cursor)
        depth -= len(page["memories"])
        cursor = page["next"]
    return cursor


def page_ms(location: str, size: int) -> dict[str, float]:
    figures = {}
    with Runtime(location) as runtime:
        for name, depth in (("top", 0), ("middle", size // 2), ("end", size - 2 * PAGE)):
            cursor = cursor_at(runtime, depth)
            runtime.query_page(limit=PAGE, after=cursor)  # warm-up
            samples = []
            for _ in range(PAGE_REPS):
                started = time.perf_counter()
                runtime.query_page(limit=PAGE, after=cursor)
                samples.append(time.perf_counter() - started)
            figures[name] = statistics.median(samples) * 1e3
    return figures


def run_size(size: int, directory: str, url: str | None) -> dict[str, object]:
    source = os.path.join(directory, f"source-{size}.db")
    result: dict[str, object] = {"size": size, "fill_s": fill(source, size)}
    export_s, export_mib = run_command("--db", source, "export", os.path.join(directory, f"export-{size}.jsonl"))
    result["export_s"], result["export_peak_mib"] = export_s, export_mib
    copy = os.path.join(directory, f"copy-{size}.db")
    result["migrate_sqlite_s"] = run_command("migrate", source, copy)[0]
    result["pages_ms_sqlite"] = page_ms(source, size)
    if url is not None:
        store = store_url(url, f"transfer_{size}_{os.getpid()}")
        result["migrate_postgresql_s"] = run_command("migrate", source, store)[0]
        result["pages_ms_postgresql"] = page_ms(store, size)
    for name in (source, copy):
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(name + suffix):
                os.remove(name + suffix)
    return result


def table(results: list[dict[str, object]]) -> str:
    lines = ["| events | export | export peak memory | migrate to SQLite | migrate to PostgreSQL |"
             " page of 20, SQLite (top / middle / end) | page of 20, PostgreSQL (top / middle / end) |",
             "|---|---|---|---|---|---|---|"]

    def pages(figures: object) -> str:
        if not isinstance(figures, dict):
            return "-"
        return " / ".join(f"{figures[name]:.2f} ms" for name in ("top", "middle", "end"))

    for result in results:
        to_postgres = result.get("migrate_postgresql_s")
        lines.append(f"| {result['size']:,} | {result['export_s']:.1f} s | {result['export_peak_mib']:.0f} MiB | "
                     f"{result['migrate_sqlite_s']:.1f} s | "
                     f"{'-' if to_postgres is None else format(to_postgres, '.1f') + ' s'} | "
                     f"{pages(result['pages_ms_sqlite'])} | {pages(result.get('pages_ms_postgresql'))} |")
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="10000,100000,1000000")
    parser.add_argument("--url", help="a PostgreSQL database to use (default: a throwaway local server)")
    parser.add_argument("--no-postgres", action="store_true", help="SQLite only")
    parser.add_argument("--tmpdir", default=None)
    parser.add_argument("--out", default=None, help="also write the figures as JSON here")
    args = parser.parse_args()
    directory = tempfile.mkdtemp(prefix="quenlith-transfer.", dir=args.tmpdir)
    own_server = not args.no_postgres and args.url is None
    base = start_server() if own_server else args.url
    url = None if args.no_postgres else (base or "").partition("#")[0]
    try:
        results = []
        for size in (int(text) for text in args.sizes.split(",")):
            results.append(run_size(size, directory, url))
            print(json.dumps(results[-1]), file=sys.stderr, flush=True)
    finally:
        if own_server and base is not None:
            stop_server(base)
    print(table(results))
    if args.out:
        Path(args.out).write_text(json.dumps(results, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
