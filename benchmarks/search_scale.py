"""What a word search costs as the store grows: `search` p50/p95 for 1, 3 and
8 words at each size, beside plain FTS5 `bm25()` over the same texts and
beside tantivy (a search engine with top-k pruning, as an outside peer), all
in one run on the benchmark generator's contents.

    python -m pip install '.[bench]'     # tantivy, for the peer column
    python benchmarks/search_scale.py [--sizes 10000,100000] [--large] [--reps 40] [--tmpdir DIR]
                                      [--data DIR] [--no-fts5] [--fused]

--large adds 1M and 5M memories (minutes to fill, gigabytes of disk; 5M
took about an hour to fill on a loaded 2-core machine). --data keeps each
filled file there as the generator wrote it and reuses it in later runs;
each run searches a copy, since the first open builds the indexes into the
file. --no-fts5 leaves the plain FTS5 column out (its table takes as long
to build as the product's first open). Without tantivy installed its column
reads "-".

--fused then gives every memory a vector and times the search by meaning
(`search` with an embedder: the word leg, the closest vectors, fused) beside
the words-only search on the same file. The vectors are no model's: each
word of the generator's small vocabulary is a fixed random direction in 384
dimensions (the shipped model's), a text the normalised sum of its words',
so texts that share words are close. They cost what a model's vectors cost
to store and search, without a model run for every memory.

The three engines answer the same question text with 10 results:
- `search`: Runtime.search(text, limit=10), the whole pipeline from Python
  (words, ranking with salience, filters, reading the 10 memories back);
- plain FTS5: the texts in an FTS5 table of their own (unicode61 with
  Porter stemming, the nearest built-in reading of words), `MATCH` of the
  question's words joined by OR, `ORDER BY bm25(table, 1.0, 0.5) LIMIT 10`,
  rowids only;
- tantivy: the texts in an in-memory index (English stemming), the question
  parsed over both fields (its parser joins words by OR), the top 10
  addresses only.
The peers are given every word of the question; `search` leaves common
function words out of a question that has others ("the", "in").
"""

from __future__ import annotations

import argparse
import os
import zlib
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
from collections.abc import Callable
from typing import Any

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dataset  # noqa: E402
from workloads import SEARCH_LIMIT, SEARCH_QUERIES, percentile  # noqa: E402

from quenlith import Runtime  # noqa: E402

DEFAULT_SIZES = (10_000, 100_000)
LARGE_SIZES = (1_000_000, 5_000_000)
BLOCKS = 4


def texts(path: str) -> list[tuple[int, str, str]]:
    connection = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        return list(connection.execute("SELECT rowid, content, source FROM events ORDER BY rowid"))
    finally:
        connection.close()


def plain_fts5(rows: list[tuple[int, str, str]], directory: str, size: int) -> Callable[[str], object]:
    path = os.path.join(directory, f"plain-fts5-{size}.db")
    if os.path.exists(path):
        os.remove(path)
    connection = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    connection.execute(
        "CREATE VIRTUAL TABLE plain USING fts5(content, source, tokenize='porter unicode61 remove_diacritics 2')"
    )
    connection.execute("BEGIN")
    connection.executemany("INSERT INTO plain (rowid, content, source) VALUES (?, ?, ?)", rows)
    connection.execute("COMMIT")
    connection.execute("INSERT INTO plain(plain) VALUES ('optimize')")
    sql = "SELECT rowid FROM plain WHERE plain MATCH ? ORDER BY bm25(plain, 1.0, 0.5) LIMIT ?"

    def query(text: str) -> object:
        expression = " OR ".join('"' + word.replace('"', '""') + '"' for word in text.split())
        return connection.execute(sql, (expression, SEARCH_LIMIT)).fetchall()

    return query


def tantivy_peer(rows: list[tuple[int, str, str]]) -> Callable[[str], object] | None:
    try:
        import tantivy  # type: ignore[import-not-found]
    except ImportError:
        return None
    builder = tantivy.SchemaBuilder()
    builder.add_text_field("content", stored=False, tokenizer_name="en_stem")
    builder.add_text_field("source", stored=False, tokenizer_name="en_stem")
    schema = builder.build()
    index = tantivy.Index(schema)
    writer = index.writer()
    for _rowid, content, source in rows:
        writer.add_document(tantivy.Document(content=content, source=source))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    searcher = index.searcher()

    def query(text: str) -> object:
        return searcher.search(index.parse_query(text, ["content", "source"]), SEARCH_LIMIT).hits

    return query


DIMENSION = 384


class HashedWords:
    """Texts as the normalised sum of one fixed random direction per word."""

    name = "hashed-words-384"

    def __init__(self) -> None:
        import numpy as np

        self._np = np
        self._words: dict[str, Any] = {}

    def _word(self, word: str) -> Any:
        found = self._words.get(word)
        if found is None:
            rng = self._np.random.default_rng(zlib.crc32(word.encode()))
            found = self._words[word] = rng.standard_normal(DIMENSION).astype(self._np.float32)
        return found

    def __call__(self, texts: list[str]) -> list[list[float]]:
        np = self._np
        out = np.zeros((len(texts), DIMENSION), dtype=np.float32)
        for row, text in enumerate(texts):
            for word in text.lower().replace("-", " ").split():
                out[row] += self._word(word)
        norms = np.linalg.norm(out, axis=1, keepdims=True)
        norms[norms == 0] = 1.0
        vectors: list[list[float]] = (out / norms).tolist()
        return vectors


def measure_fused(path: str, reps: int, log: Callable[[str], None]) -> dict[str, Any]:
    """The search by meaning beside the words-only search, once every memory has a vector."""
    embedder = HashedWords()
    started = time.perf_counter()
    with Runtime(path, embedder=embedder) as filler:
        filler.embed_missing(batch_size=5000)
    log(f"vectors stored in {time.perf_counter() - started:.1f} s")
    fused = Runtime(path, embedder=embedder)
    started = time.perf_counter()
    fused.search(SEARCH_QUERIES["1 word"], limit=SEARCH_LIMIT)
    figures: dict[str, Any] = {"first_fused_search_s": time.perf_counter() - started, "queries": {}}
    words = Runtime(path)
    engines = {"fused": fused, "words": words}
    for label, text in SEARCH_QUERIES.items():
        samples: dict[str, list[float]] = {name: [] for name in engines}
        for runtime in engines.values():
            runtime.search(text, limit=SEARCH_LIMIT)
        for _ in range(BLOCKS):
            for name, runtime in engines.items():
                samples[name].extend(timed(lambda runtime=runtime: runtime.search(text, limit=SEARCH_LIMIT),
                                           max(1, reps // BLOCKS)))
        figures["queries"][label] = {
            name: {"p50_ms": statistics.median(values) * 1e3, "p95_ms": percentile(values, 0.95) * 1e3}
            for name, values in samples.items()
        }
    fused.close()
    words.close()
    log(f"fused: {figures}")
    return figures


def timed(call: Callable[[], object], reps: int) -> list[float]:
    timings = []
    for _ in range(reps):
        started = time.perf_counter()
        call()
        timings.append(time.perf_counter() - started)
    return timings


def bytes_by_structure(path: str) -> dict[str, int]:
    """Bytes of the posting store's tables and of the FTS5 index's, page by page."""
    connection = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        pages = "SELECT coalesce(sum(pgsize), 0) FROM dbstat WHERE name LIKE ?"
        return {
            "postings": connection.execute(pages, ("memory_posting%",)).fetchone()[0],
            "fts5": connection.execute(pages, ("memory_search%",)).fetchone()[0],
        }
    finally:
        connection.close()


def filled(size: int, directory: str, data: str | None, log: Callable[[str], None]) -> str:
    """A file of `size` memories as another program wrote it, in `directory`."""
    path = os.path.join(directory, f"search-scale-{size}.db")
    if data is None:
        log(f"{size:,}: filled in {dataset.fill_file(path, size).seconds:.1f} s")
        return path
    kept = os.path.join(data, f"search-scale-{size}.db")
    if not os.path.exists(kept):
        log(f"{size:,}: filled in {dataset.fill_file(kept + '.part', size).seconds:.1f} s")
        os.replace(kept + ".part", kept)
    shutil.copyfile(kept, path)
    return path


def measure(size: int, reps: int, directory: str, data: str | None, fts5: bool, fused: bool, peers: bool,
            log: Callable[[str], None]) -> dict[str, Any]:
    path = filled(size, directory, data, log)
    started = time.perf_counter()
    runtime = Runtime(path)
    runtime.search(SEARCH_QUERIES["1 word"], limit=SEARCH_LIMIT)
    first_open = time.perf_counter() - started
    log(f"{size:,}: first open and search in {first_open:.1f} s")
    structures = bytes_by_structure(path)
    engines: dict[str, Callable[[str], object]] = {
        "search": lambda text: runtime.search(text, limit=SEARCH_LIMIT),
    }
    if peers:
        rows = texts(path)
        if fts5:
            engines["fts5"] = plain_fts5(rows, directory, size)
        peer = tantivy_peer(rows)
        if peer is not None:
            engines["tantivy"] = peer
        del rows
    figures: dict[str, Any] = {"first_open_s": first_open, "queries": {},
                               "bytes_per_memory": {name: count / size for name, count in structures.items()}}
    for label, text in SEARCH_QUERIES.items():
        samples: dict[str, list[float]] = {name: [] for name in engines}
        for engine in engines.values():
            engine(text)  # warm-up: pages cached, statements prepared
        # Alternating blocks, so that a busy moment of the machine weighs on every engine.
        for _ in range(BLOCKS):
            for name, engine in engines.items():
                samples[name].extend(timed(lambda engine=engine: engine(text), max(1, reps // BLOCKS)))
        figures["queries"][label] = {
            name: {"p50_ms": statistics.median(values) * 1e3, "p95_ms": percentile(values, 0.95) * 1e3}
            for name, values in samples.items()
        }
    runtime.close()
    if fused:
        figures["fused"] = measure_fused(path, reps, log)
    for name in os.listdir(directory):
        os.remove(os.path.join(directory, name))
    log(f"{size:,}: {figures}")
    return figures


def table(results: dict[int, dict[str, Any]]) -> str:
    lines = [
        "| memories | words | `search` p50 / p95 ms | FTS5 `bm25()` p50 / p95 ms | tantivy p50 / p95 ms |",
        "|---|---|---|---|---|",
    ]
    for size, figures in results.items():
        for label, engines in figures["queries"].items():
            cells = []
            for name in ("search", "fts5", "tantivy"):
                if name in engines:
                    cells.append(f"{engines[name]['p50_ms']:.2f} / {engines[name]['p95_ms']:.2f}")
                else:
                    cells.append("-")
            lines.append(f"| {size:,} | {label.split()[0]} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default=",".join(str(size) for size in DEFAULT_SIZES))
    parser.add_argument("--large", action="store_true", help="add 1M and 5M memories")
    parser.add_argument("--reps", type=int, default=40)
    parser.add_argument("--tmpdir", default=None)
    parser.add_argument("--data", default=None, help="where filled files are kept between runs")
    parser.add_argument("--no-fts5", action="store_true", help="leave the plain FTS5 peer out")
    parser.add_argument("--fused", action="store_true", help="time the search by meaning too")
    parser.add_argument("--no-peers", action="store_true", help="time `search` alone (with --fused: only that)")
    arguments = parser.parse_args()
    sizes = [int(size) for size in arguments.sizes.split(",") if size]
    if arguments.large:
        sizes.extend(size for size in LARGE_SIZES if size not in sizes)

    def log(message: str) -> None:
        print(message, file=sys.stderr, flush=True)

    results = {}
    with tempfile.TemporaryDirectory(dir=arguments.tmpdir) as directory:
        for size in sizes:
            results[size] = measure(size, arguments.reps, directory, arguments.data, not arguments.no_fts5, arguments.fused,
                                    not arguments.no_peers, log)
    print(table(results))
    print()
    for size, figures in results.items():
        if "fused" not in figures:
            continue
        print(f"{size:,} memories with vectors (first search by meaning of a connection: "
              f"{figures['fused']['first_fused_search_s']:.1f} s)")
        print("| words | `search` with an embedder p50 / p95 ms | without one, same file p50 / p95 ms |")
        print("|---|---|---|")
        for label, engines in figures["fused"]["queries"].items():
            cells = [f"{engines[name]['p50_ms']:.2f} / {engines[name]['p95_ms']:.2f}" for name in ("fused", "words")]
            print(f"| {label.split()[0]} | " + " | ".join(cells) + " |")
        print()
    for size, figures in results.items():
        sizes_text = ", ".join(f"{name} {value:.1f}" for name, value in figures["bytes_per_memory"].items())
        print(f"first open of a {size:,}-memory file written by another program (index built): "
              f"{figures['first_open_s']:.1f} s; bytes per memory: {sizes_text}")


if __name__ == "__main__":
    main()
