"""The word search of a PostgreSQL store: its posting blocks walked as a
SQLite file's are, so the same question gives the same results in the same
order; the blocks caught up with every client's writes, erasures and
redactions.

Runs when QUENLITH_TEST_POSTGRES_URL is set (see test_postgres_store.py).
"""

from __future__ import annotations

import random
import re
import shutil
import subprocess
import threading
import uuid
from typing import Any

import pytest

from quenlith import Runtime
from quenlith.cli.migrate import migrate

from test_postgres_store import BASE_URL, START, fresh_store_url, psql_environment, run_psql

pytestmark = pytest.mark.skipif(
    not BASE_URL, reason="QUENLITH_TEST_POSTGRES_URL is not set: no PostgreSQL server to test against"
)

# Plain words that every stemmer here cuts alike, a few of them common, so
# that blocks are passed over and the threshold matters.
VOCABULARY = [
    "cache", "layer", "checksum", "deploy", "server", "timeout", "retry", "queue", "token", "index",
    "latency", "backup", "replica", "schema", "parser", "socket", "thread", "kernel", "buffer", "packet",
    "cluster", "shard", "ledger", "widget", "planner", "router", "vector", "matrix", "signal", "beacon",
]


def generated_texts(count: int, seed: int) -> list[tuple[str, str]]:
    rng = random.Random(seed)
    weights = [1.0 / (rank + 1) for rank in range(len(VOCABULARY))]
    texts = []
    for _ in range(count):
        words = rng.choices(VOCABULARY, weights=weights, k=rng.randint(1, 14))
        texts.append((rng.choice(["agent", "user", "build bot"]), " ".join(words)))
    return texts


def schema_of(url: str) -> str:
    return url.rsplit("store=", 1)[1].split("&", 1)[0]


@pytest.fixture(scope="module")
def twin_stores(tmp_path_factory: pytest.TempPathFactory) -> tuple[Runtime, Runtime]:
    """A generated SQLite file and its copy in PostgreSQL, the same ids."""
    path = tmp_path_factory.mktemp("twins") / "generated.db"
    sqlite = Runtime(str(path), replay_at=START)
    events = [{"source": source, "kind": "observation", "content": content}
              for source, content in generated_texts(3000, seed=31)]
    for start in range(0, len(events), 500):
        sqlite.record_many(events[start:start + 500])
    postgres = Runtime(fresh_store_url(), replay_at=START)
    migrate(sqlite, postgres, progress=False)
    return sqlite, postgres


def ranked(hits: list[dict[str, Any]]) -> list[tuple[str, float, float]]:
    return [(hit["id"], hit["relevance"], hit["score"]) for hit in hits]


@pytest.mark.parametrize(
    ("text", "options"),
    [
        ("checksum", {"limit": 10}),
        ("cache layer checksum", {"limit": 10}),
        ("cache layer checksum", {"limit": 1}),
        ("beacon signal matrix vector router", {"limit": 25}),
        ("cache cache server", {"limit": 10}),
        ("deploy deployed timeout", {"limit": 10}),
        ("cache layer", {"limit": 200}),
        ("cache layer checksum", {"limit": 10, "distinct": True}),
        ("server retry queue", {"limit": 10, "source": "user"}),
        ("cache layer checksum", {"limit": 10, "distinct": False}),
        ("cache layer checksum", {"limit": 10, "include_forgotten": False, "min_salience": 0.5}),
        ("thread kernel nowhereword", {"limit": 10}),
    ],
)
def test_the_walk_answers_as_the_file_does(twin_stores, text, options):
    sqlite, postgres = twin_stores
    want = ranked(sqlite.search(text, **options))
    got = ranked(postgres.search(text, **options))
    assert [hit[0] for hit in got] == [hit[0] for hit in want]
    for (_, relevance, score), (_, want_relevance, want_score) in zip(got, want):
        assert relevance == pytest.approx(want_relevance, rel=1e-12)
        assert score == pytest.approx(want_score, rel=1e-12)


def test_another_clients_writes_erasures_and_redactions_are_caught_up():
    url = fresh_store_url()
    searcher, writer = Runtime(url, replay_at=START), Runtime(url, replay_at=START)
    writer.record_many([{"source": "agent", "kind": "observation", "content": content}
                        for _, content in generated_texts(300, seed=5)])
    assert searcher.search("cache", limit=5)  # the first search builds the index
    added = writer.record("agent", "observation", "the quokka migrated to the replica")
    assert [hit["id"] for hit in searcher.search("quokka")] == [added]

    secret = writer.record("agent", "observation", "the password is zanzibarfish")
    assert [hit["id"] for hit in searcher.search("zanzibarfish")] == [secret]
    assert writer.redact(secret, "nothing to see")
    assert searcher.search("zanzibarfish") == []
    assert [hit["id"] for hit in searcher.search("nothing see")] == [secret]
    assert writer.delete(added)
    assert searcher.search("quokka") == []
    # No erased word stays in the index.
    stored = run_psql(f"SELECT count(*) FROM \"{schema_of(url)}\".memory_postings "
                      f"WHERE word IN ('quokka', 'zanzibarfish')")
    assert stored.strip() == "0"


def test_a_store_made_before_the_index_is_indexed_on_its_first_search():
    url = fresh_store_url()
    old = Runtime(url, replay_at=START)
    ids = old.record_many([{"source": "agent", "kind": "observation", "content": f"legacy entry {n}"}
                           for n in range(50)])
    assert len(old.search("legacy", limit=100)) == len(ids)
    # As an earlier version left it: events, and no word index.
    run_psql(f"DROP TABLE \"{schema_of(url)}\".memory_postings, \"{schema_of(url)}\".memory_postings_state, "
             f"\"{schema_of(url)}\".memory_posting_gaps")
    assert len(Runtime(url).search("legacy", limit=100)) == len(ids)


@pytest.mark.skipif(shutil.which("psql") is None, reason="needs psql to hold a transaction open")
def test_an_event_that_commits_below_an_indexed_key_is_found():
    url = fresh_store_url()
    rt = Runtime(url, replay_at=START)
    rt.record("agent", "observation", "first entry")
    assert rt.search("entry")  # index made
    schema = schema_of(url)
    late_id = str(uuid.uuid4())
    assert BASE_URL is not None
    admin = re.sub(r"([?&])store=[^&]*&?", r"\1", BASE_URL).rstrip("?&")
    session = subprocess.Popen(["psql", admin, "-XAqt", "-v", "ON_ERROR_STOP=1"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=psql_environment())
    assert session.stdin is not None and session.stdout is not None
    # The late event takes its key now and commits after later ones are indexed.
    session.stdin.write(
        "BEGIN;\n"
        f"INSERT INTO \"{schema}\".events (id, \"timestamp\", source, kind, content) "
        f"VALUES ('{late_id}', '{START}', 'agent', 'observation', 'late entry walrus');\n"
        f"INSERT INTO \"{schema}\".memory_state (event_id, salience, last_accessed, seq) "
        f"SELECT id, 1.0, '{START}', seq FROM \"{schema}\".events WHERE id = '{late_id}';\n"
        "SELECT 'inserted';\n")
    session.stdin.flush()
    assert session.stdout.readline().strip() == "inserted"
    after = rt.record("agent", "observation", "later entry walrus")
    assert [hit["id"] for hit in rt.search("walrus")] == [after]
    session.stdin.write("COMMIT;\n")
    session.stdin.close()
    assert session.wait(timeout=60) == 0, session.stderr.read() if session.stderr else ""
    assert sorted(hit["id"] for hit in rt.search("walrus")) == sorted([after, late_id])


def test_concurrent_recorders_and_searchers_lose_no_posting():
    url = fresh_store_url()
    Runtime(url).search("warmup")  # tables made before the race
    writers, per_writer = 4, 40
    errors: list[BaseException] = []

    def record(n: int) -> None:
        try:
            rt = Runtime(url)
            for i in range(per_writer):
                if i % 10 == 0:
                    rt.record_many([{"source": f"w{n}", "kind": "observation", "content": f"shared note {n} {i} {j}"}
                                    for j in range(3)])
                else:
                    rt.record(f"w{n}", "observation", f"shared note {n} {i}")
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    def search() -> None:
        try:
            rt = Runtime(url)
            for _ in range(30):
                rt.search("shared note", limit=5)
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=record, args=(n,)) for n in range(writers)]
    threads += [threading.Thread(target=search) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    expected = Runtime(url).count()
    hits = Runtime(url).search("shared", limit=10_000)
    assert len(hits) == expected
    assert len({hit["id"] for hit in hits}) == expected


class WordCounts:
    """A deterministic embedder: a text's counts of the vocabulary's words."""

    name = "word-counts-v1"

    def __call__(self, texts: list[str]) -> list[list[float]]:
        vectors = []
        for text in texts:
            words = text.split()
            vector = [float(words.count(word)) + 0.01 for word in VOCABULARY]
            norm = sum(x * x for x in vector) ** 0.5
            vectors.append([x / norm for x in vector])
        return vectors


@pytest.mark.parametrize("text", ["cache layer checksum", "beacon signal", "deploy server timeout retry"])
def test_the_fused_search_answers_as_the_file_does(tmp_path, text):
    path = tmp_path / "fused.db"
    sqlite = Runtime(str(path), replay_at=START, embedder=WordCounts())
    sqlite.record_many([{"source": source, "kind": "observation", "content": content}
                        for source, content in generated_texts(600, seed=7)])
    url = fresh_store_url()
    postgres = Runtime(url, replay_at=START, embedder=WordCounts())
    migrate(sqlite, postgres, progress=False)
    postgres.embed_missing()
    want = ranked(sqlite.search(text, limit=10))
    got = ranked(postgres.search(text, limit=10))
    assert [hit[0] for hit in got] == [hit[0] for hit in want]
    for (_, relevance, score), (_, want_relevance, want_score) in zip(got, want):
        assert relevance == pytest.approx(want_relevance, rel=1e-9)
        assert score == pytest.approx(want_score, rel=1e-9)


def test_a_read_only_server_walks_the_index_the_writers_keep():
    url = fresh_store_url()
    writer = Runtime(url, replay_at=START)
    kept = writer.record("agent", "observation", "the lighthouse keeper logs the storm")
    read_only = url + "&options=-c%20default_transaction_read_only%3Don"
    with pytest.raises(RuntimeError, match="word index has not been built yet"):
        Runtime(read_only, create=False).search("lighthouse")
    assert [hit["id"] for hit in writer.search("lighthouse")] == [kept]
    assert [hit["id"] for hit in Runtime(read_only, create=False).search("lighthouse")] == [kept]
