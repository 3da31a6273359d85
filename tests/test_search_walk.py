"""The word search on a writable file walks its own posting store, pruning
memories that cannot reach the results; a connection that cannot write the
file searches the FTS5 index instead. Both must give the same answers: the
best matches by score, then salience, then id, with the same relevance."""

import random
import sqlite3
from contextlib import closing

import pytest

from quenlith import Runtime

pytestmark = pytest.mark.sqlite_only

WORDS = ("deploy", "deployed", "cache", "schema", "migration", "release", "login", "page", "flaky", "test",
         "checksum", "payment", "queue", "worker", "timeout", "retry", "index", "vector", "token", "budget",
         "agent", "planner", "error", "warning", "rollback", "replica", "shard", "latency", "memory", "leak",
         "café", "naïve", "parser", "lexer", "grammar", "commit", "branch", "merge", "conflict", "review")
SOURCES = ("planner", "ci", "tests", "ops", "agent-7")
KINDS = ("user_action", "observation", "decision", "error", "correction")
IMPORTANCES = ("low", "normal", "high", "critical")


def text_of(rng: random.Random) -> str:
    # Few words from a small vocabulary, the first ones far more common:
    # memories of equal relevance by the hundred, and long tails.
    count = rng.randint(1, 12)
    return " ".join(WORDS[min(int(rng.expovariate(0.12)), len(WORDS) - 1)] for _ in range(count))


def project(hits):
    return [(hit["id"], hit["relevance"], hit["score"]) for hit in hits]


@pytest.fixture(scope="module")
def generated_store(tmp_path_factory):
    """A few thousand memories of a few hundred texts, saliences made to
    differ by kinds, importances, repeats and a sweep; some erased and some
    redacted after they were indexed."""
    path = str(tmp_path_factory.mktemp("walk") / "memory.db")
    rng = random.Random(20261213)
    texts = [text_of(rng) for _ in range(400)]
    rt = Runtime(path, "coding")
    for batch in range(6):
        ids = rt.record_many([
            {"source": rng.choice(SOURCES), "kind": rng.choice(KINDS), "content": rng.choice(texts),
             "importance": rng.choice(IMPORTANCES)}
            for _ in range(500)
        ])
        if batch == 2:
            rt.sweep()
        for gone in rng.sample(ids, 15):
            rt.delete(gone)
        for hidden in rng.sample(ids, 5):
            rt.redact(hidden, rng.choice(texts))
    rt.sweep()
    rt.close()
    return path


def questions(count: int) -> list[str]:
    rng = random.Random(7)
    return [" ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 8))) for _ in range(count)]


@pytest.mark.parametrize("distinct", [True, False])
def test_the_best_ten_are_those_of_weighing_every_match(generated_store, distinct):
    walked = Runtime(generated_store)
    # A read-only connection searches the FTS5 index; with a limit above
    # every match it weighs them all, so its first ten are the exact answer.
    everything = Runtime(f"file:{generated_store}?mode=ro")
    for question in questions(150):
        expected = project(everything.search(question, limit=100_000, distinct=distinct)[:10])
        assert project(walked.search(question, distinct=distinct)) == expected, question


@pytest.mark.parametrize("filters", [
    {"source": "ci"},
    {"tier": "hot"},
    {"min_salience": 0.5},
    {"include_forgotten": False},
])
def test_filters_turning_matches_away_leave_the_exact_answer(generated_store, filters):
    walked = Runtime(generated_store)
    everything = Runtime(f"file:{generated_store}?mode=ro")
    for question in questions(40):
        expected = project(everything.search(question, limit=100_000, **filters)[:7])
        assert project(walked.search(question, limit=7, **filters)) == expected, question


def word_vector(text: str) -> list[float]:
    # One way per word of the vocabulary: a memory is close to the questions
    # that share most of its words, so that closeness reorders near ties of
    # the word matches, and meaning alone seldom clears the floor.
    vector = [0.01] * len(WORDS)
    for word in text.split():
        if word in WORDS:
            vector[WORDS.index(word)] += 1.0
    return vector


def embed_words(texts):
    return [word_vector(text) for text in texts]


@pytest.fixture(scope="module")
def embedded_store(tmp_path_factory):
    """The generated memories with a vector each, some erased after they were indexed."""
    path = str(tmp_path_factory.mktemp("fused") / "memory.db")
    rng = random.Random(31)
    texts = [text_of(rng) for _ in range(300)]
    rt = Runtime(path, "coding", embedder=embed_words)
    for _batch in range(4):
        ids = rt.record_many([
            {"source": rng.choice(SOURCES), "kind": rng.choice(KINDS), "content": rng.choice(texts),
             "importance": rng.choice(IMPORTANCES)}
            for _ in range(600)
        ])
        for gone in rng.sample(ids, 10):
            rt.delete(gone)
    rt.sweep()
    rt.close()
    return path


def fused_project(hits):
    return [(hit["id"], hit["relevance"], hit["score"], hit["similarity"], hit["ranking"]) for hit in hits]


@pytest.mark.parametrize("limit, filters", [
    (10, {}),
    (3, {"distinct": False}),
    (25, {}),
    # Filters apply after the pool is drawn, so the results reach down to
    # its last places, where equal matches are cut.
    (10, {"source": "ci", "distinct": False}),
    (10, {"tier": "hot"}),
    (30, {"min_salience": 0.5, "distinct": False}),
])
def test_the_fused_search_takes_the_word_matches_fts5_ranks_first(embedded_store, limit, filters):
    # The fused search weighs the best word matches of a pool (10 per result,
    # at least 100) before any filter. On a file it writes they come from the
    # walk over the posting store; a read-only connection takes them from
    # FTS5's ORDER BY relevance, rowid; the pools, and so the results, agree.
    walked = Runtime(embedded_store, embedder=embed_words)
    through_fts5 = Runtime(f"file:{embedded_store}?mode=ro", embedder=embed_words)
    for question in questions(120):
        expected = fused_project(through_fts5.search(question, limit=limit, **filters))
        assert fused_project(walked.search(question, limit=limit, **filters)) == expected, question
        assert all(hit[3] is not None for hit in expected)


def posting_tables(path: str) -> set[str]:
    with closing(sqlite3.connect(path)) as conn:
        return {name for (name,) in conn.execute(
            "SELECT name FROM sqlite_master WHERE name LIKE 'memory_posting%'")}


def test_a_file_whose_postings_cannot_be_written_searches_its_fts5_index(tmp_path):
    path = str(tmp_path / "memory.db")
    rt = Runtime(path)
    for n in range(30):
        rt.record("ops", "observation", f"deploy note {n} about the cache")
    rt.record("ops", "decision", "the cache layer stays")
    rt.close()
    # The file as a version before the posting store left it.
    with closing(sqlite3.connect(path)) as conn, conn:
        for table in ("memory_postings", "memory_posting_words", "memory_postings_state", "memory_postings_tail"):
            conn.execute(f"DROP TABLE {table}")
    reader = Runtime(f"file:{path}?mode=ro")
    through_fts5 = project(reader.search("cache layer", limit=5))
    assert len(through_fts5) == 5
    assert posting_tables(path) == set()
    # Opened for writing, it gains the store, and the walk answers the same.
    assert project(Runtime(path).search("cache layer", limit=5)) == through_fts5
    assert posting_tables(path) == {"memory_postings", "memory_posting_words", "memory_postings_state",
                                   "memory_postings_tail"}


def test_reindex_rebuilds_the_postings_from_the_events(tmp_path):
    path = str(tmp_path / "memory.db")
    rt = Runtime(path)
    for n in range(200):
        rt.record("ops", "observation", f"retry the queue worker {n % 7}")
    before = project(rt.search("queue worker", limit=20, distinct=False))
    with closing(sqlite3.connect(path)) as conn, conn:
        conn.execute("DELETE FROM memory_postings")  # damage only a rebuild repairs
    assert rt.reindex() == 200
    assert project(rt.search("queue worker", limit=20, distinct=False)) == before


@pytest.mark.parametrize("recorded", [1, 127, 128, 300])
def test_memories_recorded_one_at_a_time_are_found_by_every_connection(tmp_path, recorded):
    # Recorded memories wait in the posting store's tail until 128 have come
    # (then it is folded into the blocks); every search reads it, another
    # connection's and a read-only one's too.
    path = str(tmp_path / "memory.db")
    rt = Runtime(path)
    rt.record_many([{"source": "ops", "kind": "observation", "content": f"retry the queue worker {n % 7}"}
                    for n in range(500)])
    ids = [rt.record("ops", "observation", f"queue worker note{n}") for n in range(recorded)]
    for reader in (rt, Runtime(path), Runtime(f"file:{path}?mode=ro")):
        for n in sorted({0, recorded // 2, recorded - 1}):
            assert [hit["id"] for hit in reader.search(f"note{n}", limit=1)] == [ids[n]]
        assert len(reader.search("queue worker", limit=100_000, distinct=False)) == 500 + recorded
