"""AsyncRuntime: the Runtime's methods as coroutines on worker threads."""

import asyncio
import datetime as dt
import os
import sqlite3
import threading
import uuid
from contextlib import closing

import pytest

from quenlith import InvalidArgumentError, NotFoundError, Runtime
from quenlith.aio import AsyncRuntime


def test_every_method_answers_as_the_runtime_does(db):
    async def session():
        art = await AsyncRuntime.open(db, "coding", busy_timeout_ms=1000)
        target = await art.record("agent", "error", "cache bug", timestamp="2026-01-01T00:00:00Z")
        await art.record("agent", "correction", "clear the cache", "high", overrides=target)
        return art, {
            "query": await art.query("cache", limit=10),
            "query_by_source": await art.query(source="agent", min_salience=0.0, tier=None),
            "count": await art.count(),
            "inspect": await art.inspect(),
            "distribution": await art.get_salience_distribution(),
            "sweep": await art.sweep(),
            "snapshots": await art.get_snapshots(5),
        }

    art, answers = asyncio.run(session())
    rt = art.runtime
    assert answers["query"] == rt.query("cache", limit=10)
    assert answers["query_by_source"] == rt.query(source="agent", min_salience=0.0)
    assert answers["count"] == rt.count() == 2
    assert answers["distribution"] == rt.get_salience_distribution()
    assert set(answers["sweep"]) == {"total_processed", "promoted", "demoted", "forgotten"}
    assert answers["snapshots"] == rt.get_snapshots(5) and len(answers["snapshots"]) == 1
    assert answers["inspect"]["total_events"] == 2


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda art: art.record("s", "nope", "x"), InvalidArgumentError,
         "unknown event kind: 'nope'. Expected: user_action, observation, decision, error, correction"),
        (lambda art: art.query(tier="lukewarm"), InvalidArgumentError,
         "unknown tier: 'lukewarm'. Expected: hot, warm, cold, forgotten"),
        (lambda art: art.get_snapshots(-1), OverflowError, "can't convert negative int to unsigned"),
        (lambda art: art.pin("00000000-0000-0000-0000-000000000000"), NotFoundError,
         "no memory has the id 00000000-0000-0000-0000-000000000000"),
    ],
    ids=["bad-kind", "bad-tier", "negative-limit", "unknown-id"],
)
def test_failures_are_raised_to_the_awaiting_task(db, call, error, message):
    art = AsyncRuntime(Runtime(db))
    with pytest.raises(error) as raised:
        asyncio.run(call(art))
    assert type(raised.value) is error and str(raised.value) == message
    assert art.runtime.count() == 0


def test_calls_run_on_worker_threads_and_side_by_side(db):
    art = AsyncRuntime(Runtime(db))
    threads: set[int] = set()

    def record_on(n: int) -> str:
        threads.add(threading.get_ident())
        return art.runtime.record(f"t{n % 4}", "decision", f"item {n}")

    async def many():
        return await asyncio.gather(*(art.call(record_on, n) for n in range(40)))

    ids = asyncio.run(many())
    assert len(set(ids)) == 40 and art.runtime.count() == 40
    assert threading.get_ident() not in threads


def fill(path: str, memories: int) -> None:
    Runtime(path)
    now = dt.datetime.now(dt.timezone.utc)
    rows = [(str(uuid.uuid4()), (now - dt.timedelta(minutes=n)).isoformat(), f"memory {n}") for n in range(memories)]
    with closing(sqlite3.connect(path)) as conn, conn:
        conn.executemany("INSERT INTO events (id, timestamp, source, kind, content, metadata, importance) "
                         "VALUES (?1, ?2, 's', 'decision', ?3, 'null', 'normal')", rows)
        conn.executemany("INSERT INTO memory_state (event_id, salience, tier, occurrence_count, last_accessed) "
                         "VALUES (?1, 99.0, 'hot', 1, ?2)", [(r[0], r[1]) for r in rows])


@pytest.mark.sqlite_only
def test_the_event_loop_runs_while_a_sweep_works(db):
    """The sweep lock file exists only while the sweep is inside its call: a
    task that sees it ran on the event loop during the sweep."""
    fill(db, 30_000)
    art = AsyncRuntime(Runtime(db))

    async def watch(sweeping: asyncio.Task) -> int:
        seen = 0
        while not sweeping.done():
            seen += os.path.exists(db + "-sweep")
            await asyncio.sleep(0)
        return seen

    async def session():
        sweeping = asyncio.ensure_future(art.sweep())
        seen = await watch(sweeping)
        return await sweeping, seen

    result, seen = asyncio.run(session())
    assert result["total_processed"] == 30_000
    assert seen > 0


def test_the_newer_methods_and_async_with(db):
    async def session():
        async with await AsyncRuntime.open(db, "coding") as art:
            bug, fix = await art.record_many([
                {"source": "tests", "kind": "error", "content": "test_cache fails after restart", "id": str(uuid.uuid4())},
                {"source": "agent", "kind": "observation", "content": "warm the cache on restart"},
            ])
            await art.call(art.runtime.record, "reviewer", "correction", "flush the cache", overrides=bug)
            answers = {
                "search": await art.search("cache restart", limit=5, include_overridden=True),
                "get": await art.get(bug),
                "lineage": await art.lineage(bug),
                "pin": await art.pin(fix),
                "unpin": await art.unpin(fix),
                "reindex": await art.reindex(),
            }
        return art, answers

    art, answers = asyncio.run(session())
    with pytest.raises(RuntimeError, match="closed"):
        art.runtime.count()
    rt = Runtime(db)
    assert [hit["id"] for hit in answers["search"]] == [hit["id"] for hit in rt.search("cache restart", limit=5,
                                                                                         include_overridden=True)]
    assert answers["get"]["id"] == answers["lineage"][0]["id"]
    assert answers["pin"]["pinned"] is True and answers["unpin"]["pinned"] is False
    assert answers["reindex"] == 3
