"""Is the pruned word search exact at scale? Random questions over a store
filled by the benchmark generator, each answered by `search` and by a
brute-force evaluation of the documented formula (runtime-core/src/ranking.hpp)
over every memory, here in numpy; the number of questions whose top 10
differ is printed. Not a test: it takes minutes.

    python -m pip install numpy snowballstemmer
    python benchmarks/search_exactness.py [--size 100000] [--questions 1000] [--file PATH]

The brute force reads the texts, saliences and ids straight from the file
and shares nothing with the search but the reading of words: unicode61's
word breaking (letters and digits, case folded) and the Snowball English
stemmer, as the index reads them. Before any question it checks that this
reading gives every stemmed word the number of memories the posting store
counts for it, so a difference in reading words cannot pass for a fault of
the search.

The questions take 1 to 8 words from the store's own words (the routine
verbs and objects, sources, area numbers, the rare word) and from words no
memory holds, stop words included, so that the search's rule for those
(left out of a question that has others) is checked as well. Both sides
search overridden memories as stored (`include_overridden=True`: no chain
is followed), once with one result per (source, content) and once without.
Scores are compared too: the product's relevance is the formula's bit for
bit, so any difference is counted.
"""

from __future__ import annotations

import argparse
import math
import os
import random
import re
import sqlite3
import sys
import tempfile
import time
from typing import Any

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dataset  # noqa: E402
import peer  # noqa: E402

from quenlith import Runtime  # noqa: E402

K1 = 1.2
B = 0.75
CONTENT_WEIGHT = 1.0
SOURCE_WEIGHT = 0.5
SALIENCE_WEIGHT = 0.5
LIMIT = 10
MAX_QUERY_WORDS = 64
STOP_WORDS = frozenset("""
a about above after again against all am an and any are as at be because been before being below between both
but by can could did do does doing down during each few for from further had has have having he her here hers
herself him himself his how i if in into is it its itself just me more most my myself no nor not now of off
on once only or other our ours ourselves out over own s same she should so some such t than that the their
them themselves then there these they this those through to too under until up very was we were what when
where which while who whom why will with would you your yours yourself yourselves""".split())
ABSENT_WORDS = ("zebra", "quantum", "lunch", "kubernetes")
WORD = re.compile(r"[^\W_]+")


def tokens(text: str) -> list[str]:
    return WORD.findall(text.lower())


class Corpus:
    """Every memory's words, weighed as the index weighs them, by stem."""

    def __init__(self, path: str, stem: Any) -> None:
        self.stem = stem
        self._stems: dict[str, str] = {}
        with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as connection:
            rows = connection.execute(
                "SELECT e.rowid, e.id, e.source, e.content, m.salience FROM events e"
                " JOIN memory_state m ON m.event_id = e.id ORDER BY e.rowid").fetchall()
            self.stored_counts = dict(connection.execute("SELECT word, documents FROM memory_posting_words"))
        self.rowids = np.array([row[0] for row in rows], dtype=np.int64)
        self.ids = [row[1] for row in rows]
        self.salience = np.array([row[4] for row in rows], dtype=np.float64)
        # The last tie-break is the id; its rank among all ids stands in for it.
        self.id_rank = np.empty(len(rows), dtype=np.int64)
        self.id_rank[np.argsort(np.array(self.ids))] = np.arange(len(rows))
        groups: dict[tuple[str, str], int] = {}
        self.group = np.array([groups.setdefault((row[2], row[3]), len(groups)) for row in rows], dtype=np.int64)
        postings: dict[str, dict[int, float]] = {}
        lengths = np.zeros(len(rows), dtype=np.float64)
        self.surface: set[str] = set()
        for index, (_rowid, _id, source, content, _salience) in enumerate(rows):
            for text, weight in ((content, CONTENT_WEIGHT), (source, SOURCE_WEIGHT)):
                words = tokens(text)
                lengths[index] += len(words)
                for word in words:
                    self.surface.add(word)
                    frequency = postings.setdefault(self.stemmed(word), {})
                    frequency[index] = frequency.get(index, 0.0) + weight
        self.lengths = lengths
        self.documents = len(rows)
        self.average_length = float(lengths.sum()) / self.documents
        self.postings = {
            word: (np.fromiter(found.keys(), dtype=np.int64, count=len(found)),
                   np.fromiter(found.values(), dtype=np.float64, count=len(found)))
            for word, found in postings.items()
        }

    def stemmed(self, word: str) -> str:
        known = self._stems.get(word)
        if known is None:
            known = self._stems[word] = word if len(word.encode()) > 64 else self.stem.stemWord(word)
        return known

    def check_counts(self) -> None:
        ours = {word: len(keys) for word, (keys, _frequency) in self.postings.items()}
        if ours != self.stored_counts:
            differing = sorted(set(ours.items()) ^ set(self.stored_counts.items()))[:10]
            raise SystemExit(f"words read differently from the index: {differing}")


def question_words(text: str) -> list[str]:
    """The search's reading of a question: distinct words in order, stop words
    left out unless there is nothing else."""
    words: list[str] = []
    stop: list[str] = []
    for token in tokens(text):
        kept = stop if token in STOP_WORDS else words
        if token not in kept:
            kept.append(token)
        if len(words) >= MAX_QUERY_WORDS:
            break
    return words if words else stop[:MAX_QUERY_WORDS]


def brute_force(corpus: Corpus, text: str, hot: float, distinct: bool) -> list[tuple[str, float]]:
    """The best LIMIT memories by the documented formula, scoring every memory."""
    words = question_words(text)
    bm25 = np.zeros(corpus.documents, dtype=np.float64)
    matched = np.zeros(corpus.documents, dtype=np.int64)
    relative = corpus.lengths / corpus.average_length
    damping = K1 * (1.0 - B + B * relative)
    n = float(corpus.documents)
    for word in words:
        found = corpus.postings.get(corpus.stemmed(word))
        with_word = float(len(found[0])) if found is not None else 0.0
        idf = math.log1p((n - with_word + 0.5) / (with_word + 0.5))
        if found is None:
            continue
        keys, frequency = found
        # The same operations in the same order as ranking.cpp, so that equal
        # memories score bit for bit alike on both sides.
        bm25[keys] += idf * (frequency * (K1 + 1.0) / (frequency + damping[keys]))
        matched[keys] += 1
    hits = np.nonzero(matched)[0]
    if len(hits) == 0:
        return []
    relevance = bm25[hits] * np.sqrt(matched[hits].astype(np.float64) / float(len(words)))
    salience = corpus.salience[hits]
    factor = np.where(salience > 0.0, 1.0 + SALIENCE_WEIGHT * salience / (salience + hot), 1.0)
    score = relevance * factor
    order = hits[np.lexsort((corpus.id_rank[hits], -salience, -score))]
    scores = dict(zip(hits.tolist(), score.tolist()))
    best: list[tuple[str, float]] = []
    seen: set[int] = set()
    for index in order.tolist():
        if distinct:
            if corpus.group[index] in seen:
                continue
            seen.add(int(corpus.group[index]))
        best.append((corpus.ids[index], scores[index]))
        if len(best) == LIMIT:
            break
    return best


def questions(corpus: Corpus, count: int, seed: int) -> list[str]:
    rng = random.Random(seed)
    numbers = sorted(word for word in corpus.surface if word.isdigit())
    vocabulary = sorted(word for word in corpus.surface if not word.isdigit())
    extra = list(ABSENT_WORDS) + ["the", "in", "a"]
    asked = []
    for _ in range(count):
        words = []
        for _ in range(rng.randint(1, 8)):
            draw = rng.random()
            pool = vocabulary if draw < 0.7 else numbers if draw < 0.9 else extra
            words.append(rng.choice(pool))
        asked.append(" ".join(words))
    return asked


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=100_000)
    parser.add_argument("--questions", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=31)
    parser.add_argument("--file", default=None, help="a store file to search instead of filling one")
    arguments = parser.parse_args()
    import snowballstemmer  # type: ignore[import-untyped]

    with tempfile.TemporaryDirectory() as directory:
        path = arguments.file
        if path is None:
            path = os.path.join(directory, "exactness.db")
            dataset.fill_file(path, arguments.size)
        runtime = Runtime(path)
        runtime.search("checksum", limit=1)  # builds the indexes of a file another program wrote
        started = time.perf_counter()
        corpus = Corpus(path, snowballstemmer.stemmer("english"))
        corpus.check_counts()
        print(f"{corpus.documents:,} memories read and weighed in {time.perf_counter() - started:.1f} s",
              file=sys.stderr)
        hot = peer.Policy(None).hot
        asked = questions(corpus, arguments.questions, arguments.seed)
        for distinct in (False, True):
            mismatched = 0
            scored_apart = 0
            full = empty = 0
            examples = []
            for text in asked:
                expected = brute_force(corpus, text, hot, distinct)
                hits = runtime.search(text, limit=LIMIT, distinct=distinct, include_overridden=True)
                got = [(hit["id"], hit["score"]) for hit in hits]
                full += len(expected) == LIMIT
                empty += not expected
                if [id_ for id_, _ in got] != [id_ for id_, _ in expected]:
                    mismatched += 1
                    if len(examples) < 5:
                        examples.append((text, got[:3], expected[:3]))
                elif any(a != b for (_, a), (_, b) in zip(got, expected)):
                    scored_apart += 1
            print(f"distinct={distinct}: {len(asked)} questions at {corpus.documents:,} memories, "
                  f"{mismatched} with another top {LIMIT}, {scored_apart} more with the same ids but other scores "
                  f"({full} with {LIMIT} results, {empty} with none)")
            for text, got, expected in examples:
                print(f"  {text!r}: search {got} / formula {expected}")
        runtime.close()


if __name__ == "__main__":
    main()
