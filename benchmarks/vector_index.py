"""The vector leg of search by meaning at scale: the inverted lists beside the exact scan.

    python benchmarks/vector_index.py [--texts 20000] [--sizes 20000,100000,1000000]
                                      [--fused 100000] [--cache DIR] [--out results.json]

Realistic vectors, not random ones (random vectors have no neighbourhoods for
lists to find): sentences of the docstrings of the Python standard library and
the packages installed beside quenlith (English prose on thousands of
subjects, nothing downloaded),
embedded with the shipped default model. The first `--texts` sentences of a
seeded shuffle are the store; 200 others are the questions, with the
questions of benchmarks/data. Larger sets are built from the store's vectors
by noisy copies: a vector plus Gaussian noise of a third of its length, at
unit length again (a copy is at about 0.95 cosine of its source, two copies
of one source at about 0.9), so that 1M vectors keep the texts'
neighbourhoods without 1M texts to embed.

For each size, benchmarks/vector_index.cpp (built here against
runtime-vectors with the system compiler) loads the vectors into one
VectorSet and prints: the time to train the lists and file every vector,
bytes per vector, p50/p95 of the best 400 (what a fused search of 10 results
asks for) by the exact scan and by `top_k`, recall@10 and @400 of `top_k`
against the exact scan, and the same for a sweep of lists read.

`--fused SIZES` also times `Runtime.search` with an embedder (the fused
search: words, then the closest vectors) on a store of that many memories,
each a stored sentence with its vector (a caller's embedder that hands back
the vectors above, so that no model runs while timing), beside the words-only
search on the same file; and the first search by meaning of a connection,
which loads the vectors and builds the lists. `--baseline DIR` times the
same files with another build of the package (a copy of an installed
`quenlith` directory, e.g. one from before the lists) in a child process.

Reports figures only; nothing here asserts. The embeddings are cached in
`--cache` (the first run embeds for a few minutes).
"""

from __future__ import annotations

import argparse
import ast
import json
import multiprocessing
import os
import random
import re
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
QUESTIONS = 200
DIMENSION = 384
NOISE = 1.0 / 3.0
SEED = 20261213


def sentences() -> list[str]:
    """Every docstring sentence of 6 to 24 words (a memory's length) in the standard library and the
    installed packages, once, sorted."""
    found: set[str] = set()
    paths = sysconfig.get_paths()
    libraries = [Path(paths["stdlib"]), Path(paths["purelib"])]
    for path in sorted(p for library in libraries for p in library.rglob("*.py")):
        if "test" in path.parts or "tests" in path.parts:
            continue
        try:
            tree = ast.parse(path.read_text(encoding="utf-8"))
        except (SyntaxError, UnicodeDecodeError, ValueError):
            continue
        for node in ast.walk(tree):
            if not isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                continue
            doc = ast.get_docstring(node)
            if not doc:
                continue
            for sentence in re.split(r"(?<=[.!?])\s+", " ".join(doc.split())):
                words = sentence.split()
                if 6 <= len(words) <= 24 and sum(w.isalpha() for w in words) >= len(words) // 2:
                    found.add(sentence)
    return sorted(found)


def embed_chunk(texts: list[str]) -> np.ndarray:
    from quenlith.semantic import default_embedder

    return np.asarray(default_embedder()(texts), dtype=np.float32)


def embedded(texts: list[str], cache: Path, name: str, jobs: int) -> np.ndarray:
    """The texts' vectors by the default model, `jobs` processes at a time."""
    target = cache / f"{name}-{len(texts)}.npy"
    if target.is_file():
        loaded: np.ndarray = np.load(target)
        return loaded
    chunks = [texts[start : start + 256] for start in range(0, len(texts), 256)]
    parts = []
    with multiprocessing.get_context("spawn").Pool(jobs) as pool:
        for done, part in enumerate(pool.imap(embed_chunk, chunks), 1):
            parts.append(part)
            print(f"  embedded {min(done * 256, len(texts))} of {len(texts)}", file=sys.stderr, flush=True)
    vectors = np.concatenate(parts) if parts else np.zeros((0, DIMENSION), dtype=np.float32)
    np.save(target, vectors)
    return vectors


def grown(base: np.ndarray, size: int) -> np.ndarray:
    """`size` vectors: the base ones, then noisy copies of them in turn."""
    if size <= len(base):
        return base[:size]
    rng = np.random.default_rng(SEED)
    out = np.empty((size, base.shape[1]), dtype=np.float32)
    out[: len(base)] = base
    for start in range(len(base), size, 100_000):
        end = min(size, start + 100_000)
        source = base[np.arange(start, end) % len(base)]
        noise = rng.standard_normal(source.shape, dtype=np.float32) * (NOISE / np.sqrt(base.shape[1]))
        copies = source + noise
        out[start:end] = copies / np.linalg.norm(copies, axis=1, keepdims=True)
    return out


class Replayed:
    """The vectors above as a caller's embedder: a memory's text ends with its
    number, a question is looked up."""

    name = "replayed-384"

    def __init__(self, vectors: np.ndarray, questions: dict[str, np.ndarray]) -> None:
        self._vectors = vectors
        self._questions = {" ".join(text.split()): vector for text, vector in questions.items()}

    def __call__(self, texts: list[str]) -> list[list[float]]:
        out: list[list[float]] = []
        for text in texts:
            key = " ".join(text.split())
            number = key.rsplit("#", 1)[-1]
            if key in self._questions:
                found = self._questions[key]
            elif "#" in key and number.isdigit():
                found = self._vectors[int(number)]
            else:
                # A question's time phrase ("last week") is taken out before
                # its text is embedded: the question sharing the most words.
                words = set(key.split())
                found = self._questions[max(self._questions, key=lambda q: (len(words & set(q.split())), q))]
            out.append(found.tolist())
        return out


def percentile(samples: list[float], share: float) -> float:
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, round(share * (len(ordered) - 1)))]


def fill(path: str, size: int, texts: list[str], embedder: Replayed) -> float:
    """A store of `size` memories, each a stored sentence numbered, with its vector."""
    from quenlith import Runtime

    started = time.perf_counter()
    with Runtime(path) as writer:
        for start in range(0, size, 20_000):
            writer.record_many([{"source": "agent", "kind": "observation", "content": f"{texts[i % len(texts)]} #{i}"}
                                for i in range(start, min(size, start + 20_000))])
        writer.search("warm the index")
    with Runtime(path, embedder=embedder) as filler:
        filler.embed_missing(batch_size=5000)
    return time.perf_counter() - started


def time_searches(path: str, embedder: Replayed, questions: list[str]) -> dict[str, float]:
    """The first search by meaning of a connection, then p50/p95 of fused and words-only searches."""
    from quenlith import Runtime

    runtime = Runtime(path, embedder=embedder)
    started = time.perf_counter()
    runtime.search(questions[0])
    figures = {"first_search_s": time.perf_counter() - started}
    words_only = Runtime(path)
    for name, searcher in (("fused", runtime), ("words", words_only)):
        times = []
        for question in questions:
            started = time.perf_counter()
            searcher.search(question)
            times.append(1000 * (time.perf_counter() - started))
        figures[f"{name}_p50_ms"] = percentile(times, 0.5)
        figures[f"{name}_p95_ms"] = percentile(times, 0.95)
    runtime.close()
    words_only.close()
    return figures


def build_tool(workdir: Path) -> Path:
    tool = workdir / "vector_index"
    sources = ROOT / "runtime-vectors" / "src"
    subprocess.run(
        ["g++", "-std=c++20", "-O3", "-pthread", f"-I{sources}", "-o", str(tool), str(HERE / "vector_index.cpp"),
         str(sources / "vectors.cpp"), str(sources / "ivf.cpp")],
        check=True,
    )
    return tool


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--texts", type=int, default=20_000)
    parser.add_argument("--sizes", default="20000,100000,1000000")
    parser.add_argument("--lists", default="8,16,32,64,128", help="lists read in the sweep")
    parser.add_argument("--jobs", type=int, default=2, help="processes embedding the texts")
    parser.add_argument("--fused", default="", help="sizes at which to time the fused search")
    parser.add_argument("--baseline", type=Path,
                        help="a directory holding another build's quenlith package, timed on the same files")
    parser.add_argument("--time-only", help=argparse.SUPPRESS)
    parser.add_argument("--cache", type=Path, default=Path(tempfile.gettempdir()) / "quenlith-vector-index")
    parser.add_argument("--out", type=Path)
    args = parser.parse_args()
    args.cache.mkdir(parents=True, exist_ok=True)

    chosen = args.cache / f"texts-{args.texts}.json"
    if chosen.is_file():
        store_texts, asked = json.loads(chosen.read_text())
    else:
        every = sentences()
        random.Random(SEED).shuffle(every)
        if len(every) < args.texts + QUESTIONS:
            sys.exit(f"only {len(every)} sentences here; ask for fewer --texts")
        store_texts = every[: args.texts]
        asked = every[args.texts : args.texts + QUESTIONS]
        asked += [pair["question"] for pair in json.loads((HERE / "data" / "paraphrases.json").read_text())["pairs"]]
        asked += [q["text"] for q in json.loads((HERE / "data" / "long_run_questions.json").read_text())["questions"]]
        chosen.write_text(json.dumps([store_texts, asked]))
    print(f"{len(store_texts)} stored, {len(asked)} questions", file=sys.stderr)
    base = embedded(store_texts, args.cache, "store", args.jobs)
    questions = embedded(asked, args.cache, "questions", args.jobs)
    if args.time_only:
        size = int(args.fused)
        print(json.dumps(time_searches(args.time_only, Replayed(grown(base, size), dict(zip(asked, questions))), asked)))
        return

    results = []
    with tempfile.TemporaryDirectory() as workdir:
        tool = build_tool(Path(workdir))
        question_file = Path(workdir) / "questions.f32"
        questions.astype(np.float32).tofile(question_file)
        for size in [int(s) for s in args.sizes.split(",") if s]:
            vector_file = Path(workdir) / "vectors.f32"
            grown(base, size).tofile(vector_file)
            run = subprocess.run(
                [str(tool), str(vector_file), str(question_file), str(DIMENSION), str(size),
                 *args.lists.split(",")],
                check=True, capture_output=True, text=True,
            )
            vector_file.unlink()
            result = json.loads(run.stdout)
            results.append(result)
            print(json.dumps(result), flush=True)
        for size in [int(s) for s in args.fused.split(",") if s]:
            embedder = Replayed(grown(base, size), dict(zip(asked, questions)))
            path = str(Path(workdir) / f"fused-{size}.db")
            figures: dict[str, object] = {"memories": size, "fill_s": fill(path, size, store_texts, embedder)}
            figures["this_build"] = time_searches(path, embedder, asked)
            print(json.dumps(figures), flush=True)
            if args.baseline:
                # The same file searched by another build of the package, in
                # a child process that finds that build first.
                child = subprocess.run(
                    [sys.executable, __file__, "--time-only", path, "--texts", str(args.texts), "--sizes", "",
                     "--cache", str(args.cache), "--fused", str(size)],
                    env={**os.environ, "PYTHONPATH": str(args.baseline)}, capture_output=True, text=True,
                )
                if child.returncode == 0:
                    figures["baseline"] = json.loads(child.stdout.strip().splitlines()[-1])
                else:  # an older build may not open a file this one wrote
                    figures["baseline_failed"] = child.stderr.strip().splitlines()[-1:]
            Path(path).unlink()
            results.append(figures)
            print(json.dumps(figures), flush=True)
    if args.out:
        args.out.write_text(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
