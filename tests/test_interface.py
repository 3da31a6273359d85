"""Batches, lookups by id, lineage, pinning, filtered and paged listings, close."""

import threading
import uuid
from datetime import datetime, timedelta, timezone

import pytest

from quenlith import Runtime

QUERY_KEYS = ["id", "content", "source", "salience", "tier", "occurrence_count", "timestamp", "is_overridden"]
DETAIL_KEYS = [*QUERY_KEYS, "kind", "importance", "overridden_by", "pinned", "metadata"]


def ago(**delta):
    return (datetime.now(timezone.utc) - timedelta(**delta)).isoformat()


@pytest.fixture
def rt(db):
    with Runtime(db, "coding") as runtime:
        yield runtime


def event(content, source="agent", kind="decision", **fields):
    return {"source": source, "kind": kind, "content": content, **fields}


# --- close and the context manager ---------------------------------------------


def test_calls_after_close_raise_and_closing_twice_is_harmless(db):
    with Runtime(db) as runtime:
        runtime.record("s", "decision", "kept")
    for call in (runtime.count, runtime.query, runtime.sweep, lambda: runtime.get("0" * 32),
                 lambda: runtime.record_many([]), runtime.__enter__):
        with pytest.raises(RuntimeError, match="this Runtime is closed"):
            call()
    runtime.close()
    runtime.close()
    assert Runtime(db).count() == 1


def test_with_closes_on_an_exception_and_lets_it_through(db):
    with pytest.raises(ZeroDivisionError):
        with Runtime(db) as runtime:
            1 / 0
    with pytest.raises(RuntimeError, match="closed"):
        runtime.count()


def test_close_waits_for_a_call_in_progress_on_another_thread(db):
    runtime = Runtime(db)
    inside = threading.Event()
    outcome = {}

    def events():
        for number in range(3000):
            yield event(f"batch event {number}")
        inside.set()  # the last event is converted; the store call follows

    def worker():
        outcome["ids"] = runtime.record_many(events())

    thread = threading.Thread(target=worker)
    thread.start()
    inside.wait()
    runtime.close()
    thread.join()
    assert len(outcome["ids"]) == 3000
    assert Runtime(db).count() == 3000


def test_close_from_inside_a_call_on_the_same_runtime_is_refused(rt):
    def events():
        rt.close()
        yield event("never")

    with pytest.raises(RuntimeError, match="close\\(\\) was called from inside another call"):
        rt.record_many(events())
    assert rt.count() == 0


# --- get and lineage ------------------------------------------------------------


def test_get_returns_the_richer_dict_for_forgotten_memories_too(rt):
    live = rt.record("agent", "error", "disk full", "high")
    forgotten = rt.record("agent", "observation", "an old log line", "low", timestamp=ago(days=400))
    memory = rt.get(live.upper())
    assert list(memory) == DETAIL_KEYS
    assert (memory["id"], memory["kind"], memory["importance"], memory["pinned"]) == (live, "error", "high", False)
    assert rt.get(forgotten)["tier"] == "Forgotten"
    assert rt.get("00000000-0000-0000-0000-000000000000") is None


@pytest.mark.parametrize("method", ["get", "lineage", "pin", "unpin"])
def test_a_malformed_id_is_refused_like_an_overrides_text(rt, method):
    with pytest.raises(RuntimeError, match="^invalid id UUID: invalid character: found `n` at 1$"):
        getattr(rt, method)("not-a-uuid")
    with pytest.raises(TypeError, match="argument 'id'"):
        getattr(rt, method)(5)


def test_lineage_follows_overrides_both_ways_oldest_first(rt):
    first = rt.record("agent", "decision", "use PostgreSQL", timestamp=ago(days=3))
    second = rt.record("user", "correction", "no, SQLite", overrides=first, timestamp=ago(days=2))
    third = rt.record("user", "correction", "SQLite with WAL", overrides=second, timestamp=ago(days=1))
    aside = rt.record("agent", "decision", "unrelated")
    for middle in (first, second, third):
        assert [m["id"] for m in rt.lineage(middle)] == [first, second, third]
    assert rt.lineage(first)[0]["overridden_by"] == [second]
    assert [m["id"] for m in rt.lineage(aside)] == [aside]
    assert rt.lineage("00000000-0000-0000-0000-000000000000") is None


# --- pinning -------------------------------------------------------------------


def test_a_pinned_critical_instruction_is_still_found_a_year_later(rt):
    # Recorded a year ago, the instruction would long be forgotten; pinned,
    # it comes back as if said now and no sweep lets it go.
    said = ago(days=365)
    pinned = rt.record("user", "user_action", "do not move to PostgreSQL yet", "critical", timestamp=said)
    loose = rt.record("user", "user_action", "do not rename the package yet", "critical", timestamp=said)
    assert rt.get(pinned)["tier"] == "Forgotten"
    memory = rt.pin(pinned)
    assert (memory["tier"], memory["pinned"]) == ("Hot", True)
    for _ in range(3):
        rt.sweep()
    assert [m["id"] for m in rt.query("PostgreSQL")] == [pinned]
    assert rt.query("rename") == []
    assert rt.get(loose)["tier"] == "Forgotten"


def test_a_pin_keeps_the_tier_it_was_given_and_unpin_lets_it_decay_from_there(rt):
    warm = rt.record("agent", "user_action", "the CI runs on arm64", timestamp=ago(hours=40))
    tier = rt.get(warm)["tier"]
    assert rt.pin(warm)["tier"] == tier
    rt.pin(warm)  # twice changes nothing
    held = rt.get(warm)["salience"]
    rt.sweep()
    assert (rt.get(warm)["tier"], rt.get(warm)["salience"]) == (tier, held)
    unpinned = rt.unpin(warm)
    assert unpinned["pinned"] is False
    rt.unpin(warm)
    rt.sweep()
    assert rt.get(warm)["salience"] == pytest.approx(held, rel=0.01)


def test_pinning_an_unknown_id_is_an_error(rt):
    with pytest.raises(RuntimeError, match="no memory has the id 00000000-"):
        rt.pin("00000000-0000-0000-0000-000000000000")


# --- record_many ----------------------------------------------------------------


def test_record_many_matches_a_loop_of_record(tmp_path):
    events = [event("same"), event("same"), event("same", source="other"), event("Same"), event("same")]
    with Runtime(str(tmp_path / "batch.db")) as batch, Runtime(str(tmp_path / "loop.db")) as loop:
        ids = batch.record_many(iter(events))
        for one in events:
            loop.record(**one)
        assert [batch.get(i)["occurrence_count"] for i in ids] == [1, 2, 1, 1, 3]
        assert sorted(m["occurrence_count"] for m in batch.query()) == sorted(
            m["occurrence_count"] for m in loop.query())
        assert batch.inspect() == loop.inspect()
        assert [batch.get(i)["content"] for i in ids] == [one["content"] for one in events]
        # A later batch goes on from the stored copies; source and content
        # that only run together alike are different texts.
        later = batch.record_many([event("same"), event("ab", source="a"), event("b", source="aa"), event("same")])
        assert [batch.get(i)["occurrence_count"] for i in later] == [4, 1, 1, 5]


def test_record_many_overrides_within_the_batch_and_takes_times_as_datetimes(rt):
    first, second = rt.record_many([
        event("use PostgreSQL", timestamp=datetime(2024, 5, 1, tzinfo=timezone.utc)),
        event("use SQLite", kind="correction", timestamp="2024-05-02T00:00:00+02:00"),
    ])
    third, = rt.record_many([event("really SQLite", kind="correction", overrides=second, importance="high")])
    # An id of the caller's own lets a later event of the same batch override it.
    mine = str(uuid.uuid4())
    assert rt.record_many([event("draft", id=mine), event("final", kind="correction", overrides=mine)])[0] == mine
    assert rt.get(mine)["is_overridden"] is True
    assert rt.get(first)["timestamp"] == "2024-05-01T00:00:00+00:00"
    assert rt.get(second)["timestamp"] == "2024-05-01T22:00:00+00:00"
    assert rt.get(second)["overridden_by"] == [third]
    assert rt.record_many([]) == []


@pytest.mark.parametrize(("bad", "error", "message"), [
    (event("x", kind="Decision"), RuntimeError, "event 1: unknown event kind: 'Decision'"),
    (event("x", importance="urgent"), RuntimeError, "event 1: unknown importance: 'urgent'"),
    (event("x", overrides="{12345678-1234-1234-1234-123456789012"), RuntimeError,
     "event 1: invalid overrides UUID: invalid character: found `{` at 1"),
    (event("x", overrides="00000000-0000-0000-0000-000000000000"), RuntimeError,
     "event 1: storage error: FOREIGN KEY constraint failed"),
    (event("x", timestamp="2024-01-15T10:30:00"), RuntimeError,
     "event 1: invalid timestamp \\(expected RFC3339\\): premature end of input"),
    (event("x", timestamp=datetime(2024, 1, 15)), TypeError, "event 1: argument 'timestamp': a naive datetime"),
    ({"source": "s", "kind": "decision"}, TypeError, "event 1: missing field 'content'"),
    ({**event("x"), "sauce": "s"}, TypeError, "event 1: unexpected field 'sauce'"),
    (event(5), TypeError, "event 1: argument 'content': 'int' object cannot be converted"),
    (["s", "decision", "x"], TypeError, "event 1: expected a mapping with the fields of record, found 'list'"),
    (event("x", id="nope"), RuntimeError, "event 1: invalid id UUID: invalid character: found `n` at 1"),
])
def test_a_bad_event_fails_the_whole_batch_and_is_named(rt, bad, error, message):
    rt.record("agent", "decision", "before")
    with pytest.raises(error, match=message):
        rt.record_many([event("fine"), bad, event("after")])
    assert rt.count() == 1
    assert rt.query("fine") == []


def test_record_many_refuses_what_is_not_iterable(rt):
    with pytest.raises(TypeError, match="argument 'events': 'int' object is not iterable"):
        rt.record_many(5)


# --- query filters and paging -----------------------------------------------------


@pytest.fixture
def filled(rt):
    rt.record_many([
        event("decided long ago", timestamp="2024-01-01T00:00:00Z"),
        event("an error in May", kind="error", timestamp="2024-05-01T00:00:00Z"),
        event("a decision in May", timestamp="2024-05-02T00:00:00Z"),
        event("today's decision"),
        event("today's error", kind="error"),
    ])
    return rt


def test_query_filters_by_kind_and_time_and_keeps_its_keys(filled):
    contents = lambda memories: sorted(m["content"] for m in memories)  # noqa: E731
    assert contents(filled.query(kind="error")) == ["today's error"]
    assert contents(filled.query(kind="error", include_forgotten=True)) == ["an error in May", "today's error"]
    may = {"since": "2024-05-01T00:00:00Z", "until": datetime(2024, 5, 2, tzinfo=timezone.utc)}
    assert contents(filled.query(**may, include_forgotten=True)) == ["an error in May"]
    assert contents(filled.query(tier="forgotten", include_forgotten=True)) == [
        "a decision in May", "an error in May", "decided long ago"]
    assert filled.query(tier="forgotten") == []
    for memory in filled.query(kind="decision", include_forgotten=True):
        assert list(memory) == QUERY_KEYS


@pytest.mark.parametrize(("kwargs", "error", "message"), [
    ({"kind": "Decision"}, RuntimeError, "unknown event kind: 'Decision'"),
    ({"since": datetime(2024, 1, 1)}, TypeError, "argument 'since': a naive datetime names no instant"),
    ({"until": "yesterday"}, RuntimeError, "invalid until \\(expected RFC3339\\): premature end of input"),
    ({"since": 1700000000}, TypeError, "argument 'since': 'int' object is not a time"),
    ({"include_forgotten": 1}, TypeError, "argument 'include_forgotten'"),
    ({"after": "page two"}, RuntimeError, "invalid cursor: not a cursor returned by query_page"),
])
def test_query_filters_are_checked(filled, kwargs, error, message):
    with pytest.raises(error, match=message):
        filled.query(**kwargs)
    with pytest.raises(error, match=message):
        filled.query_page(**kwargs)


def test_query_keeps_its_positional_parameters(rt):
    with pytest.raises(TypeError, match="takes from 0 to 5 positional arguments but 6 were given"):
        rt.query(None, None, None, None, 20, "decision")


def walk(runtime, **filters):
    """Every memory of a listing, page by page."""
    memories, cursor = [], None
    while True:
        page = runtime.query_page(after=cursor, **filters)
        memories += page["memories"]
        cursor = page["next"]
        if cursor is None:
            return memories


def test_pages_walk_the_whole_store_strongest_first(rt):
    rt.record_many(event(f"fact {n % 7}", importance=["low", "normal", "high"][n % 3]) for n in range(50))
    memories = walk(rt, limit=6)
    assert len({m["id"] for m in memories}) == len(memories) == 50
    assert list(memories[0]) == DETAIL_KEYS
    keys = [(-m["salience"], m["id"]) for m in memories]
    assert keys == sorted(keys)
    assert [m["id"] for m in rt.query(limit=50, after=None, kind="decision")] == [m["id"] for m in memories]
    last = rt.query_page(limit=50)
    assert last["next"] is None and len(last["memories"]) == 50
    assert rt.query_page(limit=0) == {"memories": [], "next": None}


def test_paging_neither_skips_nor_repeats_under_concurrent_inserts(db):
    with Runtime(db) as rt:
        existing = rt.record_many(event(f"before {n}", importance=["low", "normal", "high", "critical"][n % 4])
                                  for n in range(400))
        stop = threading.Event()

        def writer():
            with Runtime(db) as other:
                number = 0
                while not stop.is_set():
                    other.record("writer", ["observation", "decision", "correction"][number % 3], f"during {number}",
                                 ["low", "critical"][number % 2])
                    number += 1

        thread = threading.Thread(target=writer)
        thread.start()
        try:
            seen = [m["id"] for m in walk(rt, limit=9)]
        finally:
            stop.set()
            thread.join()
    assert len(seen) == len(set(seen))
    assert set(existing) <= set(seen)


SNAPSHOT = {"timestamp": "2026-03-01T09:00:00+00:00", "hot": 2, "warm": 1, "cold": 0, "forgotten": 5}
EXPORTED = {"id": "0b7e2c4e-5f0a-4c1e-9d7b-2f3a4b5c6d7e", "timestamp": "2026-02-01T08:00:00Z", "source": "ci",
            "kind": "error", "content": "flaky test", "importance": "high", "tier": "Warm", "salience": 0.4,
            "occurrence_count": 3, "pinned": False}


def test_restore_appends_snapshots_with_the_memories(rt):
    assert rt.restore([EXPORTED], snapshots=[SNAPSHOT]) == {"restored": [EXPORTED["id"]], "skipped": [],
                                                            "snapshots_restored": 1, "snapshots_skipped": 0}
    assert rt.get_snapshots() == [SNAPSHOT]
    memory = rt.get(EXPORTED["id"])
    assert (memory["tier"], memory["salience"], memory["occurrence_count"]) == ("Warm", 0.4, 3)


@pytest.mark.parametrize(("snapshot", "error", "message"), [
    ({**SNAPSHOT, "hot": -1}, OverflowError, "snapshot 1: "),
    ({**SNAPSHOT, "warm": 2**63}, RuntimeError, "snapshot 1: warm out of range: 9223372036854775808"),
    ({**SNAPSHOT, "timestamp": "yesterday"}, RuntimeError, "snapshot 1: invalid timestamp (expected RFC3339)"),
    ({k: v for k, v in SNAPSHOT.items() if k != "cold"}, TypeError, "snapshot 1: missing field 'cold'"),
    ({**SNAPSHOT, "note": "x"}, TypeError, "snapshot 1: unexpected field 'note'"),
])
def test_a_bad_snapshot_restores_nothing(rt, snapshot, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        rt.restore([EXPORTED], snapshots=[SNAPSHOT, snapshot])
    assert rt.count() == 0 and rt.get_snapshots() == []
