"""SIGKILL at random moments: while recording, while sweeping many memories,
while purging many, while a new file is being created, and while the word
search's posting store is first built for a file another program wrote. After reopening,
the file is whole, every id a call reported is stored with its memory, a
killed sweep has left whole slices, in order, and no snapshot, and a killed
purge has left the events, memories and word index in agreement."""

from __future__ import annotations

import os
import random
import shutil
import time

from quenlith import Runtime
from reliability_harness import Child, execute, parse_lines, populate, scaled, store_facts, stored_ids

SEED = int(os.environ.get("QUENLITH_RELIABILITY_SEED", time.time_ns() % 2**32))
# A salience no sweep can compute for these memories: one still stored with
# it was not written by the sweep.
MARK = 1.0e6


def reopen_and_check(path: str) -> dict:
    """Opens the file as the next user would (rolling back whatever the kill
    interrupted), reads through the runtime, then checks the file itself."""
    rt = Runtime(path)
    counted = rt.count()
    rt.query(limit=5)
    del rt
    facts = store_facts(path)
    assert counted == facts["events"]
    return facts


def test_a_killed_recorder_loses_nothing_it_reported(tmp_path, figures):
    path = str(tmp_path / "crash.db")
    rng = random.Random(SEED)
    reported: set[str] = set()
    sweeps_reported = kills = 0
    for _ in range(scaled(15)):
        child = Child.start("record_loop", path=path, seed=rng.randrange(2**32))
        try:
            assert child.read_until(time.monotonic() + 60, "ready"), child.stderr()
            child.read_until(time.monotonic() + rng.uniform(0.0, 0.4))
        finally:
            child.kill()
        kills += 1
        reported.update(child.ids)
        sweeps_reported += sum(line.startswith("swept ") for line in child.lines)

        facts = reopen_and_check(path)
        stored = stored_ids(path)
        assert reported <= stored, f"reported but lost: {sorted(reported - stored)[:5]} (seed {SEED})"
        # A kill between the commit and the report leaves one stored event
        # that nobody was told about; never more than one per kill.
        assert len(stored - reported) <= kills
        assert sweeps_reported <= facts["snapshots"] <= sweeps_reported + kills
    figures.update(
        seed=SEED,
        kills=kills,
        records_reported=len(reported),
        events_stored=facts["events"],
        stored_before_report=facts["events"] - len(reported),
        sweeps=facts["snapshots"],
        lost=0,
    )


def mark_all(path: str) -> None:
    execute(path, "UPDATE memory_state SET salience = ?, tier = 'hot'", MARK)


def sweep_until_killed(path: str, delay: float) -> Child:
    child = Child.start("sweep_once", path=path)
    try:
        assert child.read_until(time.monotonic() + 60, "sweeping"), child.stderr()
        child.read_until(time.monotonic() + delay, "result")
    finally:
        child.kill()
    return child


def test_a_killed_sweep_leaves_whole_slices_and_a_snapshot_only_when_done(tmp_path, figures):
    path = str(tmp_path / "sweep.db")
    rng = random.Random(SEED)
    memories = min(scaled(30_000), 100_000)  # longer runs kill more sweeps, not longer ones
    populate(path, memories, rng, salience=MARK)

    # One undisturbed sweep tells how long a sweep takes here.
    _, result = parse_lines("\n".join(sweep_until_killed(path, 120.0).lines))
    duration = result["seconds"]
    assert execute(path, "SELECT COUNT(*) FROM memory_state WHERE salience = ?", MARK) == [(0,)]

    outcomes = {"none": 0, "part": 0, "written": 0, "all": 0}
    for _ in range(scaled(10)):
        mark_all(path)
        [(before,)] = execute(path, "SELECT COUNT(*) FROM snapshots")
        # Mostly inside the sweep, sometimes just after it.
        sweep_until_killed(path, rng.uniform(0.0, 1.25 * duration))
        facts = reopen_and_check(path)
        # Every memory had the same stored salience, so the sweep wrote them
        # back by rowid: what a killed sweep wrote is a run from the first
        # memory on, made of the slices it committed, each whole.
        written = [salience != MARK for (salience,) in execute(path, "SELECT salience FROM memory_state ORDER BY rowid")]
        assert written == sorted(written, reverse=True), f"not a run from the start (seed {SEED})"
        new_snapshots = facts["snapshots"] - before
        # The snapshot is appended after the last slice, in a transaction of
        # its own: there is one only when every memory was written, and none
        # when the kill fell between the two.
        assert new_snapshots in ((0, 1) if all(written) else (0,)), (sum(written), new_snapshots)
        outcomes["all" if new_snapshots else "written" if all(written) else "part" if any(written) else "none"] += 1
        # What is left is the next sweep's work.
        live = sum(1 for (tier,) in execute(path, "SELECT tier FROM memory_state") if tier != "forgotten")
        assert Runtime(path).sweep()["total_processed"] == live
        assert execute(path, "SELECT COUNT(*) FROM memory_state WHERE salience = ?", MARK) == [(0,)]
    figures.update(seed=SEED, memories=memories, sweep_seconds=round(duration, 3),
                   kills=sum(outcomes.values()), none_written=outcomes["none"], part_written=outcomes["part"],
                   all_written_no_snapshot=outcomes["written"], completed=outcomes["all"])


def indexed_and_stored(path: str) -> tuple[set[int], set[int]]:
    """The rows the word index holds (one size row each), and the events it
    should hold: all up to the index's mark."""
    [(upto,)] = execute(path, "SELECT indexed_upto FROM memory_search_state")
    indexed = {rowid for (rowid,) in execute(path, "SELECT id FROM memory_search_docsize")}
    stored = {rowid for (rowid,) in execute(path, "SELECT rowid FROM events WHERE rowid <= ?", upto)}
    return indexed, stored


def test_a_killed_purge_leaves_events_memories_and_index_in_agreement(tmp_path, figures):
    path = str(tmp_path / "purge.db")
    rng = random.Random(SEED)
    memories = min(scaled(20_000), 60_000)
    populate(path, memories, rng)
    Runtime(path).count()  # builds the word index before the first kill
    # Each round purges what is older than a later cut, so each has work.
    cuts = sorted(stamp for (stamp,) in execute(path, "SELECT timestamp FROM events ORDER BY random() LIMIT 12"))
    outcomes = {"killed": 0, "finished": 0}
    for cut in cuts[: scaled(6)]:
        child = Child.start("purge_once", path=path, before=cut)
        try:
            assert child.read_until(time.monotonic() + 60, "purging"), child.stderr()
            child.read_until(time.monotonic() + rng.uniform(0.0, 0.4), "purged")
        finally:
            child.kill()
        outcomes["finished" if any(line.startswith("purged") for line in child.lines) else "killed"] += 1
        facts = reopen_and_check(path)
        assert facts["events"] == facts["memories"]
        indexed, stored = indexed_and_stored(path)
        assert indexed == stored, (len(indexed - stored), len(stored - indexed), SEED)
        assert Runtime(path).search("memory", limit=3)
    # What a killed purge left is the next one's work, and nothing older is left.
    left = facts["events"]
    purged = Runtime(path).purge(before=cuts[-1])
    assert execute(path, "SELECT COUNT(*) FROM events WHERE timestamp < ?", cuts[-1]) == [(0,)]
    assert reopen_and_check(path)["events"] == left - purged
    figures.update(seed=SEED, memories=memories, **outcomes)


def test_a_kill_while_a_new_file_is_created_leaves_it_usable(tmp_path, figures):
    rng = random.Random(SEED)
    kills = reported = 0
    for n in range(scaled(10)):
        path = str(tmp_path / f"new-{n}.db")
        child = Child.start("open_and_record", path=path)
        try:
            assert child.read_until(time.monotonic() + 60, "imported"), child.stderr()
            child.read_until(time.monotonic() + rng.uniform(0.0, 0.03), "id")
        finally:
            child.kill()
        kills += 1
        rt = Runtime(path)
        rt.record("s", "decision", "after the kill")
        del rt
        facts = store_facts(path)
        assert set(child.ids) <= stored_ids(path)
        assert facts["events"] == 1 + len(child.ids) or facts["events"] == 2
        reported += len(child.ids)
    figures.update(seed=SEED, kills=kills, records_reported=reported)


def drop_postings(path: str) -> None:
    """Leaves the file as a version before the posting store wrote it."""
    for table in ("memory_postings", "memory_posting_words", "memory_postings_state", "memory_postings_tail"):
        execute(path, f"DROP TABLE IF EXISTS {table}")


def postings_state(path: str) -> list[tuple]:
    tables = execute(path, "SELECT name FROM sqlite_master WHERE name = 'memory_postings_state'")
    return execute(path, "SELECT indexed_upto, documents FROM memory_postings_state") if tables else []


def test_a_kill_during_the_first_build_of_the_postings_leaves_a_store_that_searches(tmp_path, figures):
    path = str(tmp_path / "foreign.db")
    rng = random.Random(SEED)
    memories = min(scaled(30_000), 100_000)
    populate(path, memories, rng)
    Runtime(path).count()  # the FTS5 index, so that the kills land in the postings' build
    drop_postings(path)
    # How long an uninterrupted build takes, on a copy.
    copy = str(tmp_path / "copy.db")
    shutil.copy(path, copy)
    started = time.monotonic()
    Runtime(copy).search("memory")
    duration = time.monotonic() - started
    questions = ["memory 17", f"memory {memories - 1}", "memory", "12 13 14", "nothing"]
    reference = Runtime(f"file:{path}?mode=ro")
    expected = {question: [hit["id"] for hit in reference.search(question, limit=100_000)[:10]]
                for question in questions}
    del reference
    outcomes = {"killed": 0, "finished": 0}
    for _ in range(scaled(6)):
        drop_postings(path)
        child = Child.start("open_and_search", path=path, text=rng.choice(questions))
        try:
            assert child.read_until(time.monotonic() + 60, "imported"), child.stderr()
            child.read_until(time.monotonic() + rng.uniform(0.0, 1.2 * duration), "result")
        finally:
            child.kill()
        outcomes["finished" if any(line.startswith("result") for line in child.lines) else "killed"] += 1
        # All of the store or none of it: the build is one transaction.
        assert postings_state(path) in ([], [(memories, memories)])
        rt = Runtime(path)
        for question, ids in expected.items():
            assert [hit["id"] for hit in rt.search(question)] == ids, (question, SEED)
        assert postings_state(path) == [(memories, memories)]
        del rt
    store_facts(path)
    figures.update(seed=SEED, memories=memories, build_seconds=round(duration, 2), **outcomes)
