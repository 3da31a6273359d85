"""The fused word+meaning search on a PostgreSQL store beside a SQLite file,
and what a search pays to catch up what another host wrote.

    python benchmarks/meaning_postgres.py [--url URL] [--sizes 10000,100000]
                                          [--other 10000] [--tmpdir DIR] [--out FILE]

Random 384-dimension vectors (the default model's dimension) stand in for a
model, so the model's time is left out. For each size and backend: a store
filled with `record_many` and vectors, a first search by meaning (it loads
the vectors into the Runtime's copy), the p50/p95 of fused searches, then
another Runtime (another host) records `--other` memories with vectors and
the first Runtime's next search (which catches them up) is timed, with the
p50 after it. Without --url a throwaway server is started with
tools/postgres.sh and removed at the end. Only figures are reported.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from semantic_recall import RandomVectors, percentile  # noqa: E402

from quenlith import Runtime  # noqa: E402

BATCH = 5_000
SEARCHES = 50
WORDS = [f"w{index}" for index in range(5000)] + ["build", "broken", "cache", "deploy", "user", "reply"]


def fill(runtime: Runtime, count: int, rng: random.Random) -> float:
    started = time.perf_counter()
    for start in range(0, count, BATCH):
        runtime.record_many([{"source": "agent", "kind": "observation",
                              "content": " ".join(rng.choice(WORDS) for _ in range(12))}
                             for _ in range(min(BATCH, count - start))])
    return time.perf_counter() - started


def timed(call: Callable[[], object], reps: int) -> list[float]:
    samples = []
    for _ in range(reps):
        started = time.perf_counter()
        call()
        samples.append(time.perf_counter() - started)
    return samples


def measure(location: str, size: int, other: int) -> dict[str, float]:
    rng = random.Random(size)
    questions = [" ".join(rng.choice(WORDS) for _ in range(6)) for _ in range(60)]
    with Runtime(location, embedder=RandomVectors(1)) as writer:
        fill_s = fill(writer, size, rng)
    searcher = Runtime(location, embedder=RandomVectors(2))
    load_s = timed(lambda: searcher.search(questions[0]), 1)[0]
    fused = timed(lambda: searcher.search(rng.choice(questions)), SEARCHES)
    with Runtime(location, embedder=RandomVectors(3)) as other_host:
        other_fill_s = fill(other_host, other, rng)
    catch_up_s = timed(lambda: searcher.search(rng.choice(questions)), 1)[0]
    after = timed(lambda: searcher.search(rng.choice(questions)), SEARCHES)
    searcher.close()
    figures = {
        "memories": size,
        "fill_with_vectors_s": fill_s,
        "first_search_load_s": load_s,
        "fused_p50_ms": 1000 * percentile(fused, 0.5),
        "fused_p95_ms": 1000 * percentile(fused, 0.95),
        "other_host_records_s": other_fill_s,
        "search_catching_up_s": catch_up_s,
        "fused_after_p50_ms": 1000 * percentile(after, 0.5),
    }
    print("  " + ", ".join(f"{name} {value:,.3f}" for name, value in figures.items()), flush=True)
    return figures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--url", help="a PostgreSQL URL (a throwaway server otherwise)")
    parser.add_argument("--sizes", default="10000,100000")
    parser.add_argument("--other", type=int, default=10_000, help="memories the other host records")
    parser.add_argument("--tmpdir", default=tempfile.gettempdir())
    parser.add_argument("--out", type=Path)
    arguments = parser.parse_args()

    server_dir = None
    base = arguments.url
    if base is None:
        server_dir = tempfile.mkdtemp(prefix="quenlith-pg-", dir=arguments.tmpdir)
        base = subprocess.run(["bash", str(HERE.parent / "tools" / "postgres.sh"), "start", server_dir],
                              check=True, capture_output=True, text=True).stdout.strip()
    report: dict[str, list[dict[str, float]]] = {"sqlite": [], "postgresql": []}
    try:
        with tempfile.TemporaryDirectory(dir=arguments.tmpdir) as scratch:
            for size in (int(text) for text in arguments.sizes.split(",") if text):
                for backend in report:
                    print(f"{backend}, {size:,} memories", flush=True)
                    location = (os.path.join(scratch, f"meaning-{size}.db") if backend == "sqlite" else
                                f"{base}{'&' if '?' in base else '?'}store=meaning_{size}_{os.getpid()}")
                    report[backend].append(measure(location, size, arguments.other))
    finally:
        if server_dir is not None:
            subprocess.run(["bash", str(HERE.parent / "tools" / "postgres.sh"), "stop", server_dir], check=False)
    if arguments.out:
        arguments.out.write_text(json.dumps(report, indent=2) + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
