"""The same workloads on a SQLite file and on a PostgreSQL store, side by side.

    python benchmarks/postgres.py [--url URL] [--sizes 100000,1000000] [--records 2000]
                                  [--clients 8] [--tmpdir DIR] [--out FILE]

Without --url a throwaway server is started with tools/postgres.sh (a Unix
socket, no TCP port, every commit flushed to disk as on a real server) and
removed at the end. For each size a store file is
filled by `benchmarks/dataset.py`, opened once by the runtime, and copied into
a fresh PostgreSQL store with `quenlith migrate` (timed). Then on both:

- durable `record` rate, one client, and with `--clients` processes at once;
- `query` p50 per filter and `search` p50 per query;
- the time of one `sweep`.

Only figures are reported; nothing is asserted on time.
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import os
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import dataset  # noqa: E402
from workloads import SEARCH_LIMIT, SEARCH_QUERIES, query_filters  # noqa: E402

from quenlith import Runtime  # noqa: E402
from quenlith.cli.migrate import migrate  # noqa: E402

BACKENDS = ("sqlite", "postgresql")
REPS = 30


def store_url(base: str, name: str) -> str:
    return f"{base}{'&' if '?' in base else '?'}store={name}"


def p50_ms(call: Callable[[], object], reps: int = REPS) -> float:
    call()  # warm-up
    samples = []
    for _ in range(reps):
        started = time.perf_counter()
        call()
        samples.append(time.perf_counter() - started)
    return statistics.median(samples) * 1e3


def _record_many_times(location: str, count: int, seed: int, queue: multiprocessing.Queue) -> None:
    events = dataset.events_to_record(count, dataset.SOURCES, seed, dataset.pool_size_for(count))
    with Runtime(location) as rt:
        started = time.perf_counter()
        dataset.record_all(rt, events)
        queue.put(time.perf_counter() - started)


def record_rate(location: str, records: int, clients: int) -> float:
    """Events per second over all clients, each recording `records` events one call each."""
    Runtime(location).close()  # the schema, before the clients race for it
    queue: multiprocessing.Queue = multiprocessing.Queue()
    started = time.perf_counter()
    processes = [multiprocessing.Process(target=_record_many_times, args=(location, records, seed, queue))
                 for seed in range(clients)]
    for process in processes:
        process.start()
    for process in processes:
        process.join()
    return clients * records / (time.perf_counter() - started)


def latencies(location: str, fill: dataset.FillResult) -> dict[str, float]:
    with Runtime(location) as rt:
        figures = {f"query {name}": p50_ms(lambda a=arguments: rt.query(**a))
                   for name, arguments in query_filters(fill).items()}
        figures |= {f"search {label}": p50_ms(lambda t=text: rt.search(t, limit=SEARCH_LIMIT))
                    for label, text in SEARCH_QUERIES.items()}
    return figures


def sweep_seconds(location: str) -> float:
    with Runtime(location) as rt:
        started = time.perf_counter()
        rt.sweep()
        return time.perf_counter() - started


def run_size(size: int, base_url: str, directory: str) -> dict[str, object]:
    path = os.path.join(directory, f"filled-{size}.db")
    fill = dataset.fill_file(path, size)
    Runtime(path).close()  # builds the search index once, as a first open does
    url = store_url(base_url, f"bench_{size}_{os.getpid()}")
    with Runtime(path) as source, Runtime(url) as destination:
        started = time.perf_counter()
        migrate(source, destination, progress=False)
        migrate_s = time.perf_counter() - started
    locations = {"sqlite": path, "postgresql": url}
    result: dict[str, object] = {"migrate_s": migrate_s}
    for backend, location in locations.items():
        result[backend] = {**latencies(location, fill), "sweep_s": sweep_seconds(location)}
    return result


def start_server() -> str:
    script = HERE.parent / "tools" / "postgres.sh"
    # In the system's temporary directory: the server's own user must reach it.
    server_dir = tempfile.mkdtemp(prefix="quenlith-bench-pg.")
    url = subprocess.run(["bash", str(script), "start", server_dir], check=True, capture_output=True, text=True,
                         env={**os.environ, "QUENLITH_PG_DURABLE": "1"}).stdout.strip()
    return url + f"#{server_dir}"


def stop_server(url: str) -> None:
    _, _, server_dir = url.partition("#")
    if server_dir:
        subprocess.run(["bash", str(HERE.parent / "tools" / "postgres.sh"), "stop", server_dir], check=False)


def table(results: dict[str, object]) -> str:
    lines = ["| figure | SQLite | PostgreSQL | PostgreSQL / SQLite |", "|---|---|---|---|"]
    for key, value in results.items():
        if isinstance(value, dict) and set(BACKENDS) <= value.keys():
            lines.append(f"| {key} | {value['sqlite']:.1f} | {value['postgresql']:.1f} | "
                         f"{value['postgresql'] / value['sqlite']:.2f}x |")
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--url", help="a PostgreSQL database to use (default: a throwaway local server)")
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--records", type=int, default=2000, help="records per client for the record rates")
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--tmpdir", default=None)
    parser.add_argument("--out", default=None)
    args = parser.parse_args()
    directory = tempfile.mkdtemp(prefix="quenlith-bench.", dir=args.tmpdir)
    own_server = args.url is None
    base = start_server() if own_server else args.url
    url = base.partition("#")[0]
    try:
        flat: dict[str, object] = {}
        for clients in (1, args.clients):
            rates = {"sqlite": record_rate(os.path.join(directory, f"rate-{clients}.db"), args.records, clients),
                     "postgresql": record_rate(store_url(url, f"rate_{clients}_{os.getpid()}"), args.records,
                                               clients)}
            flat[f"record events/s, {clients} client{'s' if clients > 1 else ''}"] = rates
        for size in (int(text) for text in args.sizes.split(",")):
            sized = run_size(size, url, directory)
            flat[f"migrate {size:,} s"] = {"sqlite": float("nan"), "postgresql": sized.pop("migrate_s")}
            for backend in BACKENDS:
                for name, value in sized[backend].items():  # type: ignore[union-attr]
                    unit = "s" if name.endswith("_s") else "ms p50"
                    flat.setdefault(f"{size:,}: {name.removesuffix('_s')} {unit}", {})[backend] = value  # type: ignore[index]
        print(table(flat))
        if args.out:
            Path(args.out).write_text(json.dumps(flat, indent=2))
    finally:
        if own_server:
            stop_server(base)
    return 0


if __name__ == "__main__":
    sys.exit(main())
