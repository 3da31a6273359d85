"""The PostgreSQL store against the SQLite store: the same calls, the same results.

Runs when QUENLITH_TEST_POSTGRES_URL names a PostgreSQL database the tests
may create schemas in, e.g.
    postgresql:///postgres?host=/tmp/pgtest&user=postgres
Every test works in a store (schema) of its own, named afresh.
"""

from __future__ import annotations

import contextlib
import json
import os
import re
import shutil
import subprocess
import threading
import uuid
from typing import Any, Callable, Iterator

import pytest

from quenlith import Runtime

BASE_URL = os.environ.get("QUENLITH_TEST_POSTGRES_URL")

pytestmark = pytest.mark.skipif(
    not BASE_URL, reason="QUENLITH_TEST_POSTGRES_URL is not set: no PostgreSQL server to test against"
)

START = "2024-03-01T09:00:00Z"


def with_params(url: str, **params: str) -> str:
    extra = "&".join(f"{key}={value}" for key, value in params.items())
    return url + ("&" if "?" in url else "?") + extra


def fresh_store_url(**params: str) -> str:
    assert BASE_URL is not None
    return with_params(BASE_URL, store=f"t{uuid.uuid4().hex[:16]}", **params)


def open_both(tmp_path, **kwargs: Any) -> tuple[Runtime, Runtime]:
    sqlite = Runtime(str(tmp_path / "same.db"), "coding", **kwargs)
    postgres = Runtime(fresh_store_url(), "coding", **kwargs)
    return sqlite, postgres


class Labels:
    """Stands in labels for the ids one backend made, so results compare."""

    def __init__(self) -> None:
        self.by_id: dict[str, str] = {}

    def add(self, event_id: str, label: str) -> str:
        self.by_id[event_id] = label
        return event_id

    def __call__(self, value: Any) -> Any:
        if isinstance(value, dict):
            return {key: self(item) for key, item in value.items()}
        if isinstance(value, list):
            return [self(item) for item in value]
        if isinstance(value, str):
            if value in self.by_id:
                return self.by_id[value]
            cursor = re.fullmatch(r"([0-9a-f]{16}):(.*)", value)
            if cursor and cursor.group(2) in self.by_id:
                return f"{cursor.group(1)}:{self.by_id[cursor.group(2)]}"
        return value


def hour(n: int) -> str:
    return f"2024-03-01T{9 + n:02d}:00:00Z"


def scripted_calls(rt: Runtime) -> list[tuple[str, Any]]:
    """Records, overrides, queries, sweeps and the lookups; every result in order."""
    labels = Labels()
    out: list[tuple[str, Any]] = []

    def record(label: str, *args: Any, **kwargs: Any) -> str:
        return labels.add(rt.record(*args, **kwargs), label)

    def note(name: str, call: Callable[[], Any]) -> None:
        try:
            out.append((name, labels(call())))
        except RuntimeError as error:
            # SQLite's messages may go on with its statement's text.
            out.append((name, ("error", str(error).split(" in SELECT ")[0])))

    a = record("a", "agent", "decision", "Use Postgres for the cache layer", importance="high", timestamp=hour(0))
    record("a2", "agent", "decision", "Use Postgres for the cache layer", importance="high", timestamp=hour(1))
    record("b", "agent", "observation", "the cache misses are 50% of reads", timestamp=hour(2))
    record("c", "user", "user_action", "asked about CACHE sizes", timestamp=hour(3))
    d = record("d", "agent", "error", "cache_layer failed: timeout", importance="critical", timestamp=hour(4))
    e = record("e", "agent", "correction", "use redis for the cache layer", overrides=a, timestamp=hour(5))
    record("f", "tool", "observation", "caf\u00e9 \u2603 a\x00b", importance="low", timestamp=hour(6))
    record("g", "agent", "correction", "redis, but with persistence", overrides=e, timestamp=hour(7))
    record("h", "user", "observation", "old note", importance="low", timestamp="2024-01-01T00:00:00Z")
    note("bad override", lambda: rt.record("s", "correction", "x", overrides=str(uuid.UUID(int=0))))
    note("count", rt.count)
    note("query", rt.query)
    for name, kwargs in [
        ("text", {"text": "cache"}),
        ("text folds ascii", {"text": "CACHE"}),
        ("text wildcard", {"text": "50%"}),
        ("text underscore", {"text": "cache_"}),
        ("text not unicode folded", {"text": "CAF\u00c9"}),
        ("source", {"source": "agent"}),
        ("tier", {"tier": "hot"}),
        ("min_salience", {"min_salience": 1.0}),
        ("limit", {"limit": 2}),
        ("limit zero", {"limit": 0}),
        ("kind", {"kind": "decision"}),
        ("since until", {"since": hour(2), "until": hour(5)}),
        ("nan", {"min_salience": float("nan")}),
        ("inf", {"min_salience": float("inf")}),
        ("nul", {"text": "a\x00b"}),
    ]:
        note(f"query {name}", lambda kwargs=kwargs: rt.query(**kwargs))
    note("inspect", rt.inspect)
    note("distribution", rt.get_salience_distribution)

    rt.replay_to("2024-03-03T09:00:00Z")
    note("sweep 1", rt.sweep)
    note("inspect 1", rt.inspect)
    note("query after sweep", rt.query)
    note("pin", lambda: rt.pin(d))
    rt.replay_to("2024-05-01T09:00:00Z")
    note("sweep 2", rt.sweep)
    note("snapshots", lambda: rt.get_snapshots(10))
    note("inspect 2", rt.inspect)
    note("distribution 2", rt.get_salience_distribution)
    note("forgotten", lambda: rt.query_page(include_forgotten=True, limit=50))
    note("get", lambda: rt.get(a))
    note("get missing", lambda: rt.get(str(uuid.UUID(int=1))))
    note("lineage", lambda: rt.lineage(e))
    note("unpin", lambda: rt.unpin(d))
    note("pin forgotten", lambda: rt.pin(a))
    note("pin missing", lambda: rt.pin(str(uuid.UUID(int=1))))
    rt.replay_to("2024-05-02T09:00:00Z")
    note("sweep 3", rt.sweep)
    note("query 3", lambda: rt.query(limit=50))

    pages = []
    cursor = None
    while True:
        page = rt.query_page(limit=3, after=cursor, include_forgotten=True)
        pages.append(labels(page))
        cursor = page["next"]
        if cursor is None:
            break
    out.append(("pages", pages))

    batch = [
        {"source": "batch", "kind": "decision", "content": "one", "id": str(uuid.UUID(int=100))},
        {"source": "batch", "kind": "correction", "content": "two", "overrides": str(uuid.UUID(int=100))},
        {"source": "batch", "kind": "decision", "content": "one"},
    ]
    def record_batch() -> list[str]:
        return [labels.add(event_id, f"batch {i}") for i, event_id in enumerate(rt.record_many(batch))]

    note("record_many", record_batch)
    note("record_many bad", lambda: rt.record_many([{"source": "s", "kind": "decision", "content": "z",
                                                      "id": str(uuid.UUID(int=100))}]))
    note("record_many dangling", lambda: rt.record_many([
        {"source": "s", "kind": "decision", "content": "z"},
        {"source": "s", "kind": "decision", "content": "z"},
        {"source": "s", "kind": "correction", "content": "y", "overrides": str(uuid.UUID(int=7))},
    ]))
    note("after batch", lambda: rt.query(source="batch"))
    note("nothing of a failed batch", lambda: rt.query(source="s"))
    exported = [dict(m, id=str(uuid.UUID(int=200 + i)), overrides=None) for i, m in
                enumerate(rt.query_page(include_forgotten=True, limit=3)["memories"])]
    for memory in exported:
        del memory["overridden_by"], memory["is_overridden"]
    note("restore", lambda: rt.restore(exported))
    note("restore again", lambda: rt.restore(exported))
    note("restored", lambda: rt.get(str(uuid.UUID(int=200))))
    note("count end", rt.count)
    note("inspect end", rt.inspect)
    note("policy", rt.recorded_policy)
    return out


def test_the_same_calls_give_the_same_results(tmp_path):
    sqlite, postgres = open_both(tmp_path, replay_at=START)
    expected = scripted_calls(sqlite)
    found = scripted_calls(postgres)
    assert [name for name, _ in found] == [name for name, _ in expected]
    for (name, want), (_, got) in zip(expected, found):
        assert got == want, name


def search_results(rt: Runtime) -> list[Any]:
    labels = Labels()
    texts = [
        ("failing cache", "cache layer failed after the timeout"),
        ("postgres", "moved the cache to postgres"),
        ("redis", "redis keeps the session cache"),
        ("cache", "cache"),
        ("unrelated", "the weather is fine today"),
    ]
    for i, (label, content) in enumerate(texts):
        labels.add(rt.record("agent", "observation", content, timestamp=hour(i)), label)
    labels.add(rt.record("agent", "observation", "cache", timestamp=hour(6)), "cache again")
    results = []
    for kwargs in [
        {"text": "redis"},
        {"text": "postgres timeout"},
        {"text": "what is the weather"},
        {"text": "weather", "source": "nobody"},
        {"text": "cache", "distinct": True, "limit": 10},
        {"text": "redis", "min_salience": 1e9},
    ]:
        hits = rt.search(**kwargs)
        results.append([labels.by_id[hit["id"]] for hit in hits])
    return results


def test_search_finds_the_same_memories(tmp_path):
    sqlite, postgres = open_both(tmp_path, replay_at=START)
    want, got = search_results(sqlite), search_results(postgres)
    # Single-word questions rank alike; for the rest the same memories come back.
    assert got[0] == want[0]
    for w, g in zip(want, got):
        assert sorted(g) == sorted(w)


@pytest.mark.parametrize("text", ["", "   ", "?!", "*", '"', "-- * ()"])
def test_a_text_without_words_is_the_same_error(tmp_path, text):
    for rt in open_both(tmp_path):
        with pytest.raises(RuntimeError, match="^search error: the text has no words to search for"):
            rt.search(text)


@pytest.mark.parametrize(
    "text",
    ["cache\"", "OR cache", "cache & !layer", "'; DROP TABLE events; --", "a:* | b", "x\\y", "cache\0layer",
     "caché ☃ 缓存 \U0001f600", "word " * 2000],
)
def test_any_search_text_is_words_never_syntax(text):
    rt = Runtime(fresh_store_url())
    rt.record("s", "observation", "cache layer")
    assert isinstance(rt.search(text), list)
    assert rt.count() == 1


def test_two_stores_in_one_database_are_independent():
    one, two = Runtime(fresh_store_url()), Runtime(fresh_store_url())
    one.record("s", "decision", "only in one")
    assert (one.count(), two.count()) == (1, 0)
    two.sweep()
    assert one.get_snapshots(5) == []


def test_clients_opening_an_empty_store_together_create_it_once():
    url = fresh_store_url()
    opened: list[Runtime] = []
    errors: list[BaseException] = []

    def open_and_record() -> None:
        try:
            rt = Runtime(url)
            rt.record("s", "observation", "hello")
            opened.append(rt)
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=open_and_record) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert sorted(m["occurrence_count"] for m in opened[0].query()) == [1, 2, 3, 4, 5, 6]


def test_a_store_is_reopened_with_its_memories():
    url = fresh_store_url()
    first = Runtime(url, "knowledge")
    event = first.record("s", "decision", "kept")
    again = Runtime(url)
    assert again.get(event)["content"] == "kept"
    assert again.recorded_policy() == "knowledge"


@pytest.mark.parametrize(
    "name", ['x"%3B%20DROP%20SCHEMA%20public%3B--', "Upper", "1starts-with-digit", "pg_catalog", "a" * 49, "a.b", ""]
)
def test_a_hostile_or_bad_store_name_is_refused(name):
    assert BASE_URL is not None
    with pytest.raises(RuntimeError, match="invalid store name"):
        Runtime(with_params(BASE_URL, store=name))


@pytest.mark.parametrize(
    "url",
    [
        "postgresql://someone:pw-Secret-123@127.0.0.1:1/db?connect_timeout=2",
        "postgresql://someone:pw-Secret-123%zz@127.0.0.1:1/db",
        "postgresql://someone@127.0.0.1:1/db?password=pw-Secret-123&bogus=1",
        "postgres://someone:pw-Secret-123@/db?host=/nonexistent/dir",
    ],
)
def test_a_password_never_appears_in_an_error(url):
    with pytest.raises(RuntimeError) as caught:
        Runtime(url)
    assert "pw-Secret-123" not in str(caught.value)
    assert str(caught.value).startswith("storage error: ")


def psql_environment(**extra: str) -> dict[str, str]:
    # psql is not built for the sanitizer runtime a sanitized test run preloads.
    return {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"} | extra


def run_psql(sql: str) -> str:
    assert BASE_URL is not None
    admin = re.sub(r"([?&])store=[^&]*&?", r"\1", BASE_URL).rstrip("?&")
    done = subprocess.run(["psql", admin, "-XAtc", sql], capture_output=True, text=True, timeout=60,
                          env=psql_environment())
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.skipif(shutil.which("psql") is None, reason="needs psql to end the store's server connection")
def test_a_dropped_connection_fails_one_call_and_the_next_reconnects():
    name = f"quenlith-test-{uuid.uuid4().hex[:12]}"
    rt = Runtime(fresh_store_url(application_name=name))
    rt.record("s", "decision", "before")
    assert run_psql(f"SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                    f"WHERE application_name = '{name}'").strip() == "1"
    with pytest.raises(RuntimeError, match="^storage error: connection to the PostgreSQL server was lost: "):
        rt.record("s", "decision", "lost")
    rt.record("s", "decision", "after")
    assert sorted(m["content"] for m in rt.query()) == ["after", "before"]
    assert rt.search("after")[0]["content"] == "after"


def test_concurrent_records_of_one_event_count_every_repeat():
    url = fresh_store_url()
    runtimes = [Runtime(url) for _ in range(4)]
    errors: list[BaseException] = []

    def work(rt: Runtime) -> None:
        try:
            for _ in range(15):
                rt.record("s", "observation", "the same thing")
            rt.record_many([{"source": "s", "kind": "observation", "content": "the same thing"}] * 5)
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(rt,)) for rt in runtimes]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    counts = sorted(m["occurrence_count"] for m in runtimes[0].query(limit=1000))
    assert counts == list(range(1, 81))


def test_sweeps_of_one_store_never_interleave():
    url = fresh_store_url()
    first, second = Runtime(url), Runtime(url, busy_timeout_ms=100)
    first.record_many([{"source": "s", "kind": "observation", "content": f"m{i}"} for i in range(50)])
    # Another client holds the store's sweep lock (as a running sweep does):
    # a second sweep waits out its busy timeout and fails; records go on.
    if shutil.which("psql") is None:
        pytest.skip("needs psql to hold the sweep lock")
    store = re.search(r"store=([^&]+)", url).group(1)  # type: ignore[union-attr]
    holder_name = f"quenlith-holder-{uuid.uuid4().hex[:12]}"
    holder = subprocess.Popen(
        ["psql", re.sub(r"([?&])store=[^&]*&?", r"\1", BASE_URL or "").rstrip("?&"), "-Xq"],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True, env=psql_environment(PGAPPNAME=holder_name),
    )
    try:
        key = second_key(store)
        assert holder.stdin is not None
        holder.stdin.write(f"BEGIN; SELECT pg_advisory_xact_lock({0x716c0002}, {key}); SELECT pg_sleep(120);\n")
        holder.stdin.flush()
        wait_for_lock(key)
        with pytest.raises(RuntimeError, match="^storage error: another sweep of this store is still running$"):
            second.sweep()
        second.record("s", "decision", "records go on")
    finally:
        run_psql(f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '{holder_name}'")
        holder.kill()
        holder.wait()
    # Once the holder is gone, sweeps run again.
    assert first.sweep()["total_processed"] == 51


def second_key(store: str) -> int:
    """The store's advisory lock key, as codec::lock_key computes it (FNV-1a, 31 bits)."""
    value = 14695981039346656037
    for byte in store.encode():
        value ^= byte
        value = (value * 1099511628211) % 2**64
    return value & 0x7FFFFFFF


def wait_for_lock(key: int) -> None:
    for _ in range(100):
        held = run_psql(f"SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = {key} AND granted")
        if held.strip() != "0":
            return
        threading.Event().wait(0.05)
    raise AssertionError("the lock was never taken")


def wait_for_backend(name: str, condition: str) -> None:
    """Waits until the server shows the session `name` in the state `condition`."""
    for _ in range(1200):
        found = run_psql(f"SELECT count(*) FROM pg_stat_activity WHERE application_name = '{name}' AND {condition}")
        if found.strip() == "1":
            return
        threading.Event().wait(0.05)
    raise AssertionError(f"the session never reached {condition}")


@contextlib.contextmanager
def commits_wait_for_a_standby() -> Iterator[dict[str, str]]:
    """Sessions that ask for it wait after their commit is durable, for a
    standby that never answers: the commit has happened, its answer not sent."""
    run_psql("ALTER SYSTEM SET synchronous_standby_names = 'quenlith_nobody'")
    run_psql("ALTER SYSTEM SET synchronous_commit = 'local'")
    run_psql("SELECT pg_reload_conf()")
    try:
        yield {"options": "-csynchronous_commit%3Don"}
    finally:
        run_psql("ALTER SYSTEM RESET synchronous_standby_names")
        run_psql("ALTER SYSTEM RESET synchronous_commit")
        run_psql("SELECT pg_reload_conf()")


@contextlib.contextmanager
def inserts_wait_for_a_lock(url: str) -> Iterator[dict[str, str]]:
    """Another client holds a lock that keeps the store's events from being
    written: a record waits before its commit."""
    store = re.search(r"store=([^&]+)", url).group(1)  # type: ignore[union-attr]
    holder_name = f"quenlith-holder-{uuid.uuid4().hex[:12]}"
    holder = subprocess.Popen(
        ["psql", re.sub(r"([?&])store=[^&]*&?", r"\1", BASE_URL or "").rstrip("?&"), "-Xq"],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True, env=psql_environment(PGAPPNAME=holder_name),
    )
    try:
        assert holder.stdin is not None
        holder.stdin.write(f'BEGIN; LOCK TABLE "{store}".events IN SHARE MODE; SELECT pg_sleep(120);\n')
        holder.stdin.flush()
        wait_for_backend(holder_name, "wait_event = 'PgSleep'")
        yield {}
    finally:
        run_psql(f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '{holder_name}'")
        holder.kill()
        holder.wait()


# The connection drops while a record's COMMIT is on its way. The record finds
# out whether it committed: when it did, it reports the event as stored (an
# agent that retried would store it twice); when it did not, it fails and
# nothing was stored, so retrying is safe.
@pytest.mark.skipif(shutil.which("psql") is None, reason="needs psql to end the store's server connection")
@pytest.mark.parametrize("committed", [True, False], ids=["after-the-commit", "before-the-commit"])
def test_a_record_whose_connection_drops_at_its_commit_reports_what_happened(committed):
    url = fresh_store_url()
    Runtime(url).record("s", "decision", "before")
    name = f"quenlith-test-{uuid.uuid4().hex[:12]}"
    setup, waiting = ((commits_wait_for_a_standby(), "wait_event = 'SyncRep'") if committed
                      else (inserts_wait_for_a_lock(url), "wait_event_type = 'Lock'"))
    outcome: dict[str, str] = {}
    with setup as params:
        rt = Runtime(with_params(url, application_name=name, **params), busy_timeout_ms=60_000)

        def record() -> None:
            try:
                outcome["id"] = rt.record("s", "decision", "at the commit")
            except RuntimeError as error:
                outcome["error"] = str(error)
                outcome["class"] = type(error).__name__

        recorder = threading.Thread(target=record)
        recorder.start()
        try:
            wait_for_backend(name, waiting)
        finally:
            run_psql(f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '{name}'")
            recorder.join()
    stored = [m["id"] for m in Runtime(url).query(limit=10) if m["content"] == "at the commit"]
    if committed:
        assert outcome == {"id": stored[0]} and len(stored) == 1
    else:
        assert stored == []
        assert outcome["error"].startswith("storage error: connection to the PostgreSQL server was lost: ")
        # Nothing was stored, and the class says the call may simply be made again.
        assert outcome["class"] == "StoreUnavailableError"


# --- The rest of the interface, compared the same way ----------------------------------
#
# A second script reaches what the first leaves out: search by meaning with a
# caller's deterministic embedder, the maintenance and forgetting methods, the
# store at a glance, and the context manager. Together the two call every
# public method of Runtime (checked below), and both stores answer alike.

CONCEPTS = {"build": ["build", "ci", "pipeline", "compile"], "failure": ["broken", "fails", "red", "error"],
            "pet": ["cat", "dog", "pet", "luna"], "food": ["lunch", "pizza", "dinner"]}


class Concepts:
    """Each concept one dimension; a text's vector counts its words' concepts."""

    name = "concepts-v1"

    def __call__(self, texts: list[str]) -> list[list[float]]:
        vectors = []
        for text in texts:
            words = [word.strip(".,?!:").lower() for word in text.split()]
            vector = [float(sum(word in members for word in words)) for members in CONCEPTS.values()]
            norm = sum(x * x for x in vector) ** 0.5
            vectors.append([x / norm for x in vector] if norm else [0.1] * len(CONCEPTS))
        return vectors


class CallLog:
    """Stands in for a Runtime and notes the name of every attribute used."""

    def __init__(self, runtime: Runtime, used: set[str]) -> None:
        self._runtime = runtime
        self._used = used

    def __getattr__(self, name: str) -> Any:
        self._used.add(name)
        return getattr(self._runtime, name)

    def __enter__(self) -> Any:
        self._used.add("__enter__")
        return self._runtime.__enter__()

    def __exit__(self, *exc_info: Any) -> Any:
        self._used.add("__exit__")
        return self._runtime.__exit__(*exc_info)


def rounded(value: Any) -> Any:
    """Floats to 9 places: the two stores add the same numbers in other orders."""
    if isinstance(value, float):
        return round(value, 9)
    if isinstance(value, dict):
        return {key: rounded(item) for key, item in value.items()}
    if isinstance(value, list):
        return [rounded(item) for item in value]
    return value


def more_scripted_calls(rt: Any, reopen: Callable[[], Any]) -> list[tuple[str, Any]]:
    """Search by meaning, maintenance, forgetting and the store at a glance; every result in order."""
    labels = Labels()
    out: list[tuple[str, Any]] = []

    def note(name: str, call: Callable[[], Any], shape: Callable[[Any], Any] = lambda value: value) -> None:
        try:
            out.append((name, shape(rounded(labels(call())))))
        except RuntimeError as error:
            out.append((name, ("error", type(error).__name__, str(error).split(" in SELECT ")[0])))

    contents = ["CI fails on main", "the build is slow", "my cat is called Luna", "pizza for lunch on friday",
                "the pipeline is red again", "the dog ate the build log"]
    for i, content in enumerate(contents):
        labels.add(rt.record("agent", "observation", content, timestamp=hour(i)), content)
    many = rt.record_many([{"source": "tool", "kind": "observation", "content": "dinner at eight",
                            "timestamp": hour(7)}])
    labels.add(many[0], "dinner at eight")
    note("embedding_status", rt.embedding_status)
    for question, kwargs in [("the build is broken", {}), ("a pet", {}), ("what is for lunch", {"limit": 1}),
                             ("is the build broken", {"source": "agent"}), ("luna", {"include_forgotten": False})]:
        note(f"search {question} {kwargs}", lambda q=question, k=kwargs: rt.search(q, **k), found_alike)
    note("search reranked", lambda: rt.search("the build", reranker=lambda q, texts: [len(t) for t in texts]),
         found_alike)
    note("live_saliences", rt.live_saliences)
    note("live_saliences knowledge", lambda: rt.live_saliences("knowledge", now="2024-03-02T09:00:00Z"))
    note("sources", rt.sources)
    note("count_copies", lambda: rt.count_copies("agent", "the build is slow"))
    note("reindex", rt.reindex)
    rt.replay_to("2024-04-01T09:00:00Z")
    note("rescore", rt.rescore)
    note("rescore live only", lambda: rt.rescore(include_forgotten=False))
    note("redact", lambda: rt.redact(labels_of(labels, "my cat is called Luna"), "[gone]"))
    note("redacted", lambda: rt.get(labels_of(labels, "my cat is called Luna")))
    note("search after redact", lambda: rt.search("a pet"), found_alike)
    note("delete", lambda: rt.delete(labels_of(labels, "the dog ate the build log")))
    note("delete again", lambda: rt.delete(labels_of(labels, "the dog ate the build log")))
    note("delete_many", lambda: rt.delete_many([labels_of(labels, "dinner at eight"), str(uuid.UUID(int=5))]))
    note("purge dry run", lambda: rt.purge(source="agent", before=hour(1), dry_run=True))
    note("purge", lambda: rt.purge(source="agent", before=hour(1)))
    note("embedding_status after", rt.embedding_status)
    note("read_all", rt.read_all, lambda contents: {**contents, "memories": by_id(contents["memories"])})
    note("embed_missing", rt.embed_missing)
    note("drop_vectors", rt.drop_vectors)
    note("embed_missing after drop", lambda: rt.embed_missing(batch_size=2))
    note("search by words and meaning", lambda: rt.search("the build is broken"), found_alike)
    with rt:
        note("inside with", rt.count)
    note("after with", rt.count)
    rt.close()
    note("after close", rt.count)
    reopened = reopen()
    note("reopened", reopened.count)
    reopened.close()
    return out


def by_id(memories: list[dict[str, Any]]) -> list[dict[str, Any]]:
    return sorted(memories, key=lambda memory: memory["id"])


def found_alike(hits: list[dict[str, Any]]) -> list[dict[str, Any]]:
    """A search's hits as both stores agree on them: the same memories with the
    same similarity and ranking. The word relevance is each backend's own
    measure (FTS5's bm25, PostgreSQL's ts_rank), and so the score blended from it."""
    return by_id([{key: value for key, value in hit.items() if key not in ("relevance", "score")} for hit in hits])


def labels_of(labels: Labels, label: str) -> str:
    return next(event_id for event_id, name in labels.by_id.items() if name == label)


def public_methods() -> set[str]:
    return {name for name, value in vars(Runtime).items()
            if callable(value) and not name.startswith("_") or name in ("__enter__", "__exit__")}


def test_the_rest_of_the_interface_gives_the_same_results_and_every_method_is_compared(tmp_path):
    used: set[str] = set()
    results = []
    for first_location, location in [(str(tmp_path / "first.db"), str(tmp_path / "more.db")),
                                     (fresh_store_url(), fresh_store_url())]:
        with Runtime(first_location, "coding", replay_at=START) as first:
            scripted_calls(CallLog(first, used))  # type: ignore[arg-type]

        def reopen(location: str = location) -> Runtime:
            return Runtime(location, "coding")

        rt = Runtime(location, "coding", replay_at=START, embedder=Concepts())
        results.append(more_scripted_calls(CallLog(rt, used), reopen))
    expected, found = results
    assert [name for name, _ in found] == [name for name, _ in expected]
    for (name, want), (_, got) in zip(expected, found):
        assert got == want, name
    assert public_methods() - used == set()


# --- Typed errors: the same wrong call raises the same class on both ------------------

RESTORED_MEMORY = {"id": str(uuid.UUID(int=300)), "timestamp": START, "source": "s", "kind": "decision",
                   "content": "x", "importance": "normal", "overrides": None, "salience": 1.0,
                   "occurrence_count": 1, "pinned": False}

WRONG_CALLS: list[tuple[str, Callable[[Runtime], Any], str]] = [
    ("an unknown kind", lambda rt: rt.record("s", "gossip", "x"), "InvalidArgumentError"),
    ("an unknown importance", lambda rt: rt.record("s", "decision", "x", "urgent"), "InvalidArgumentError"),
    ("a bad timestamp", lambda rt: rt.record("s", "decision", "x", timestamp="yesterday"), "InvalidArgumentError"),
    ("an override of nothing", lambda rt: rt.record("s", "correction", "x", overrides=str(uuid.UUID(int=9))),
     "NotFoundError"),
    ("a batch overriding nothing", lambda rt: rt.record_many(
        [{"source": "s", "kind": "correction", "content": "x", "overrides": str(uuid.UUID(int=9))}]),
     "NotFoundError"),
    ("an unknown tier", lambda rt: rt.query(tier="lukewarm"), "InvalidArgumentError"),
    ("a search without words", lambda rt: rt.search("?!"), "InvalidArgumentError"),
    ("a malformed id", lambda rt: rt.get("not-an-id"), "InvalidArgumentError"),
    ("a pin of nothing", lambda rt: rt.pin(str(uuid.UUID(int=9))), "NotFoundError"),
    ("an unpin of nothing", lambda rt: rt.unpin(str(uuid.UUID(int=9))), "NotFoundError"),
    ("a bad cursor", lambda rt: rt.query_page(after="nonsense"), "InvalidArgumentError"),
    ("a purge without a filter", lambda rt: rt.purge(), "InvalidArgumentError"),
    ("a restore of an unknown tier", lambda rt: rt.restore([dict(RESTORED_MEMORY, tier="lukewarm")]),
     "InvalidArgumentError"),
    ("embed_missing without an embedder", lambda rt: rt.embed_missing(), "NotSupportedError"),
    ("replay_to without replay_at", lambda rt: rt.replay_to(START), "NotSupportedError"),
    ("an unknown policy to rescore by", lambda rt: rt.live_saliences("nonsense"), "InvalidArgumentError"),
    ("a call after close", lambda rt: (rt.close(), rt.count()), "StoreClosedError"),
]


@pytest.mark.parametrize("call, expected", [case[1:] for case in WRONG_CALLS], ids=[case[0] for case in WRONG_CALLS])
def test_the_same_wrong_call_raises_the_same_class_on_both(tmp_path, call, expected):
    raised = []
    for rt in open_both(tmp_path):
        rt.record("s", "decision", "present")
        with pytest.raises(RuntimeError) as caught:
            call(rt)
        raised.append(type(caught.value).__name__)
        rt.close()
    assert raised == [expected, expected]


def test_vectors_of_another_model_are_refused_alike(tmp_path):
    raised = []
    for location in (str(tmp_path / "model.db"), fresh_store_url()):
        with Runtime(location, embedder=Concepts()) as rt:
            rt.record("s", "observation", "my cat")

        def other(texts: list[str]) -> list[list[float]]:
            return [[1.0] for _ in texts]

        with pytest.raises(RuntimeError) as caught:
            Runtime(location, embedder=other)
        raised.append((type(caught.value).__name__, str(caught.value)))
    assert raised[0] == raised[1]
    assert raised[0][0] == "InvalidArgumentError"


# --- The dashboard's JSON endpoints on both stores -------------------------------------

DASHBOARD_NOW = "2024-03-20T09:00:00+00:00"
DASHBOARD_PATHS = [
    "/api/stats", "/api/snapshots", "/api/histogram", "/api/histogram?policy=knowledge", "/api/sources",
    "/api/memories", "/api/memories?limit=3&offset=2", "/api/memories?tier=forgotten", "/api/memories?kind=decision",
    "/api/memories?source=agent&policy=assistant", "/api/memories?text=cache", "/api/memories?text=%3F%3F",
    "/api/memories/{fix}", "/api/memories/{old}", "/api/memories/{missing}",
]


@pytest.fixture(scope="module")
def dashboards(tmp_path_factory: pytest.TempPathFactory) -> list[tuple[Any, Labels]]:
    """A TestClient on the dashboard of the same history in a file and on the server, at a fixed now."""
    pytest.importorskip("starlette")
    pytest.importorskip("httpx")
    from starlette.testclient import TestClient

    from quenlith.dashboard.app import create_app
    from quenlith.dashboard.data import Dashboard
    from quenlith.dashboard.reader import Reader
    from quenlith.display import parse_timestamp
    from quenlith.policies import resolve

    served = []
    for location in (str(tmp_path_factory.mktemp("dashboard") / "memory.db"), fresh_store_url()):
        labels = Labels()
        labels.add(str(uuid.UUID(int=404)), "missing")
        with Runtime(location, "coding", replay_at=START) as rt:
            bug = labels.add(rt.record("tests", "error", "the cache fails after restart", timestamp=hour(0)), "bug")
            labels.add(rt.record("agent", "correction", "clear the cache on start", overrides=bug, timestamp=hour(1)),
                       "fix")
            labels.add(rt.record("agent", "decision", "use SQLite for the cache layer", "high", timestamp=hour(2)),
                       "decision")
            labels.add(rt.record("user", "observation", "an old note", "low", timestamp="2024-01-01T00:00:00Z"),
                       "old")
            for i in range(3):
                labels.add(rt.record("ci", "observation", "flaky: network timeout", timestamp=hour(3 + i)),
                           f"flaky {i}")
            rt.replay_to("2024-03-10T09:00:00Z")
            rt.sweep()
        runtime = Runtime(location, "coding")
        fixed = parse_timestamp(DASHBOARD_NOW)
        dashboard = Dashboard(runtime, Reader(runtime), "the store", resolve("coding"), writable=False,
                              now=lambda: fixed)
        app = create_app(dashboard, allowed_hosts={"testserver"}, token="t" * 43)
        served.append((TestClient(app, base_url="http://testserver"), labels))
    return served


def answered_alike(path: str, answer: Any) -> Any:
    """What both stores must agree on: all of it but the word relevance of a
    search (each backend's own measure, and the score blended from it)."""
    if isinstance(answer, dict) and "text=" in path and "items" in answer:
        items = [{k: v for k, v in item.items() if k not in ("relevance", "score")} for item in answer["items"]]
        answer = {**answer, "items": sorted(items, key=lambda item: item["id"])}
    return answer


@pytest.mark.parametrize("path", DASHBOARD_PATHS)
def test_the_dashboard_answers_alike_on_both_stores(dashboards, path):
    answers = []
    for client, labels in dashboards:
        ids = {label: event_id for event_id, label in labels.by_id.items()}
        response = client.get(path.format(**ids))
        text = response.text  # ids stand in links too (a decay chart's address)
        for event_id, label in labels.by_id.items():
            text = text.replace(event_id, label)
        answers.append((response.status_code, answered_alike(path, rounded(json.loads(text)))))
    assert answers[0] == answers[1]
