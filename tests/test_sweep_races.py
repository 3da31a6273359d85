"""What another client commits while a sweep runs survives the sweep.

A sweep reads every memory, rescores it and writes it back later (in slices
on SQLite, in batches on PostgreSQL). `_sweep_pausing` calls a function of
the test at each point where another client may act between that read and
the write-back, so the test is that client at a known moment."""

import pytest

from quenlith import Runtime

START = "2024-01-01T00:00:00Z"
# Far enough on that every memory recorded at START is forgotten by a sweep.
LATER = "2026-01-01T00:00:00Z"
# Above one slice of the SQLite sweep, so that it pauses between slices too.
MEMORIES = 12_000


def aged_store(db):
    """A store whose every memory the next sweep forgets, and its first memory."""
    rt = Runtime(db, replay_at=START)
    ids = rt.record_many([{"source": "s", "kind": "observation", "content": f"note {i}"}
                          for i in range(MEMORIES)])
    rt.replay_to(LATER)
    return rt, ids[0]


def sweep_acting_at(rt, pause_number, act):
    """Sweeps `rt`, running `act` at its pause `pause_number` (0: after the read)."""
    pauses = []

    def pause():
        if len(pauses) == pause_number:
            act()
        pauses.append(None)

    result = rt._sweep_pausing(pause)
    assert len(pauses) > pause_number, "the sweep never reached that pause"
    return result


def pin(other, target):
    other.pin(target)


def unpin(other, target):
    other.unpin(target)


def override(other, target):
    other.record("s", "decision", "a correction", overrides=target)


def record(other, target):
    other.record("s", "decision", "recorded during the sweep")


def delete(other, target):
    other.delete(target)


@pytest.mark.parametrize("pause_number", [0, 1], ids=["after-read", "between-slices"])
@pytest.mark.parametrize("act", [pin, unpin, override, record, delete])
def test_what_commits_during_a_sweep_survives_it(db, act, pause_number):
    if pause_number > 0 and not db.endswith(".db"):
        # The PostgreSQL sweep holds the rows it wrote until it commits: a pin
        # of one of them waits for the sweep, which waits for the test.
        pytest.skip("acts only before the first write on PostgreSQL")
    rt, target = aged_store(db)
    if act is unpin:
        rt.pin(target)
    other = Runtime(db)
    before = {"pinned": rt.get(target)["pinned"]}

    def acting():
        act(other, target)
        before.update(other.get(target) or {})

    result = sweep_acting_at(rt, pause_number, acting)
    after = rt.get(target)
    if act is pin:
        assert after["pinned"] and after["tier"] != "Forgotten"
        # Neither another sweep nor another pin changes that.
        rt.sweep()
        other.pin(target)
        assert rt.get(target)["tier"] != "Forgotten"
    elif act is override:
        # The memory keeps what the override left (a demotion, unless the
        # sweep had already written it); the next sweep rescores it.
        assert (after["tier"], after["salience"]) == (before["tier"], before["salience"])
        assert pause_number > 0 or after["tier"] == "Cold"
    elif act is unpin:
        assert not after["pinned"]
        assert (after["tier"], after["salience"]) == (before["tier"], before["salience"])
    elif act is delete:
        assert after is None and rt.count() == MEMORIES - 1
    else:
        assert rt.count() == MEMORIES + 1
        assert rt.query(text="recorded during the sweep")[0]["tier"] == "Hot"
    assert result["total_processed"] >= MEMORIES - 1
    counts = rt.inspect()
    assert rt.get_snapshots()[-1]["forgotten"] == counts["forgotten"]
    if pause_number == 0:
        # The moves counted are the moves written.
        assert counts["forgotten"] == result["forgotten"]


def first_vector(path, target):
    Runtime(path, embedder=lambda texts: [[1.0, 0.0] for _ in texts]).record("s", "decision", "with a vector")


def first_pin(path, target):
    Runtime(path).pin(target)


# The first pin and the first vector of a file each create a table; the sweep
# runs on, and ends with its snapshot.
@pytest.mark.parametrize("pause_number", [0, 1], ids=["after-read", "between-slices"])
@pytest.mark.parametrize("act", [first_pin, first_vector])
def test_a_table_created_during_a_sweep_does_not_stop_it(sqlite_db, act, pause_number):
    rt, target = aged_store(sqlite_db)
    result = sweep_acting_at(rt, pause_number, lambda: act(sqlite_db, target))
    assert result["total_processed"] == MEMORIES
    assert len(rt.get_snapshots()) == 1
    counts = rt.inspect()
    assert counts["forgotten"] == MEMORIES - (act is first_pin)  # the pinned memory stays


# A rebuild that gives the memories other keys while a sweep runs stops it
# there, before it writes any memory's values under another's key.
def test_a_sweep_stops_when_the_keys_are_renumbered_under_it(sqlite_db):
    import sqlite3

    rt, _ = aged_store(sqlite_db)

    def renumber():
        with sqlite3.connect(sqlite_db) as conn:
            conn.execute("CREATE TEMP TABLE kept AS SELECT * FROM memory_state")
            conn.execute("DELETE FROM memory_state")
            conn.execute("INSERT INTO memory_state SELECT * FROM kept ORDER BY event_id DESC")

    before = {m["id"]: m["salience"] for m in rt.query(limit=MEMORIES)}
    with pytest.raises(RuntimeError, match="the file was rebuilt during the sweep"):
        sweep_acting_at(rt, 1, renumber)
    # Every memory holds its own values: the old ones, or those the sweep
    # wrote before the rebuild.
    after = {m["id"]: m["salience"] for m in rt.query(limit=MEMORIES, include_forgotten=True)}
    assert after.keys() == before.keys()
    assert sum(after[i] == before[i] for i in before) >= MEMORIES - 8_000
    assert rt.get_snapshots() == []
