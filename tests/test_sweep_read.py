"""A large store's sweep reads its memories in ranges of keys, on two
connections at once: every memory is read exactly once, from one state of
the file, and a failure is the first one in key order."""

import random
import sqlite3
import threading
import uuid
from contextlib import closing

import pytest

from quenlith import Runtime

pytestmark = pytest.mark.sqlite_only

NOW = "2026-06-01T00:00:00Z"
KINDS = ("decision", "error", "observation", "correction", "user_action")
IMPORTANCES = ("low", "normal", "high", "critical")
# Keys spread over the whole signed 64-bit range, ends included.
SPARSE_KEYS = sorted({-(2**63), -5, 0, 7, 2**63 - 1} | {random.Random(5).randrange(-(2**63), 2**63) for _ in range(200)})


def memories_at(keys, seed=1):
    """One memory per key: ages from days to five months, every kind and importance,
    a few repetitions; stored hot at 1.0, as no sweep would leave them."""
    rng = random.Random(seed)
    return [
        (key, str(uuid.UUID(int=rng.getrandbits(128))), f"2026-{rng.randrange(1, 6):02d}-{rng.randrange(1, 29):02d}T"
         f"{rng.randrange(24):02d}:00:00Z", KINDS[key % 5], IMPORTANCES[key % 4], rng.randrange(1, 6))
        for key in keys
    ]


def write_store(path, memories):
    Runtime(path)  # the schema
    with closing(sqlite3.connect(path)) as conn, conn:
        conn.executemany(
            "INSERT INTO events (rowid, id, timestamp, source, kind, content, importance) VALUES (?, ?, ?, 's', ?, ?, ?)",
            [(key, event_id, stamp, kind, f"memory {key}", importance)
             for key, event_id, stamp, kind, importance, _ in memories])
        conn.executemany(
            "INSERT INTO memory_state (rowid, event_id, salience, tier, occurrence_count, last_accessed) "
            "VALUES (?, ?, 1.0, 'hot', ?, ?)",
            [(key, event_id, count, stamp) for key, event_id, stamp, _, _, count in memories])
    return path


def stored(path):
    with closing(sqlite3.connect(path)) as conn:
        return dict((row[0], row[1:]) for row in conn.execute("SELECT event_id, salience, tier FROM memory_state"))


def sweep_at_now(path):
    return Runtime(path, replay_at=NOW).sweep()


@pytest.mark.parametrize("keys", [range(1, 20_001), SPARSE_KEYS], ids=["dense", "sparse"])
def test_a_large_store_is_swept_as_its_halves_are(tmp_path, keys):
    """The halves are read in other ranges (the dense halves by one reader
    each), so a memory read twice, or by no reader, or counted in the wrong
    move, shows as a difference."""
    memories = memories_at(keys)
    half = len(memories) // 2
    whole = write_store(str(tmp_path / "whole.db"), memories)
    parts = [write_store(str(tmp_path / f"{name}.db"), part)
             for name, part in (("low", memories[:half]), ("high", memories[half:]))]

    result = sweep_at_now(whole)
    part_results = [sweep_at_now(part) for part in parts]

    assert result == {name: sum(r[name] for r in part_results) for name in result}
    assert result["total_processed"] == len(memories) and result["demoted"] + result["forgotten"] > 0
    assert stored(whole) == stored(parts[0]) | stored(parts[1])


@pytest.mark.parametrize("broken_keys", [(3_000, 3_400), (3_400, 3_000), (15_000, 3_000)])
def test_the_first_broken_memory_in_key_order_fails_the_sweep(tmp_path, broken_keys):
    """Two memories broken in different ways, in neighbouring ranges of keys
    (each reader meets one) or far apart: the sweep reports the one with the
    lower key, and changes nothing."""
    memories = memories_at(range(1, 20_001))
    path = write_store(str(tmp_path / "large.db"), memories)
    breaks = {broken_keys[0]: "UPDATE events SET metadata = '{broken' WHERE rowid = ?",
              broken_keys[1]: "UPDATE events SET kind = 'gossip' WHERE rowid = ?"}
    with closing(sqlite3.connect(path)) as conn, conn:
        for key, sql in breaks.items():
            conn.execute(sql, (key,))
    lower = min(broken_keys)
    alone = write_store(str(tmp_path / "alone.db"), [m for m in memories if m[0] == lower])
    with closing(sqlite3.connect(alone)) as conn, conn:
        conn.execute(breaks[lower], (lower,))
    with pytest.raises(RuntimeError) as expected:
        sweep_at_now(alone)

    before = stored(path)
    with pytest.raises(RuntimeError) as raised:
        sweep_at_now(path)
    assert str(raised.value) == str(expected.value)
    assert stored(path) == before
    assert Runtime(path).get_snapshots() == []


def test_a_sweep_begun_under_another_writers_lock_reads_alone_and_completes(tmp_path):
    """The second reader needs the write lock for a moment; while another
    connection holds it, the sweep reads alone, then waits for the lock to
    write, and rescores every memory as a sweep of a copy does."""
    memories = memories_at(range(1, 20_001))
    path = write_store(str(tmp_path / "large.db"), memories)
    copy = write_store(str(tmp_path / "copy.db"), memories)
    rt = Runtime(path, replay_at=NOW)
    outcome = []
    with closing(sqlite3.connect(path, isolation_level=None)) as holder:
        holder.execute("BEGIN IMMEDIATE")
        sweeper = threading.Thread(target=lambda: outcome.append(rt.sweep()))
        sweeper.start()
        sweeper.join(0.3)
        holder.execute("INSERT INTO snapshots (timestamp, hot, warm, cold, forgotten) VALUES ('x', 0, 0, 0, 0)")
        holder.execute("COMMIT")
        sweeper.join(60)
    assert outcome == [sweep_at_now(copy)]
    assert stored(path) == stored(copy)
