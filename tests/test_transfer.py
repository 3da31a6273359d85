"""Backups and migrations copy the store as of one instant, whatever happens meanwhile."""

import json

import pytest

from quenlith import Runtime
from quenlith.cli.migrate import migrate
from quenlith.cli.transfer import exported_memories, import_lines


def store_with_lifting_corrections(location):
    """A store in which a sweep reorders the listing: 300 decisions corrected
    (each demoted to a quarter of its salience, below 1,500 actions), and the
    sweep lifts them back above those actions."""
    runtime = Runtime(location, "coding")
    decisions = runtime.record_many({"source": "planner", "kind": "decision", "content": f"plan {n}"}
                                    for n in range(300))
    runtime.record_many({"source": "user", "kind": "correction", "content": f"no, plan {n}b", "importance": "low",
                         "overrides": target} for n, target in enumerate(decisions))
    runtime.record_many({"source": "shell", "kind": "user_action", "content": f"ran step {n}"} for n in range(1500))
    return runtime


class SweptAfterFirstRead:
    """The source of a copy, which another agent sweeps as soon as the copy
    has made its first read."""

    def __init__(self, runtime, location):
        self._runtime = runtime
        self._location = location
        self.swept = False

    def __getattr__(self, name):
        attribute = getattr(self._runtime, name)
        if not callable(attribute):
            return attribute

        def call(*args, **kwargs):
            result = attribute(*args, **kwargs)
            if not self.swept:
                self.swept = True
                with Runtime(self._location, "coding") as other:
                    other.sweep()
            return result

        return call


def ids_by_export(source, tmp_path):
    return [line["id"] for line in exported_memories(source)]


def ids_by_migration(source, tmp_path):
    with Runtime(str(tmp_path / "copy.db"), "coding") as destination:
        migrate(source, destination, progress=False)
        return [memory["id"] for memory in destination.query(limit=10_000, include_forgotten=True)]


@pytest.mark.parametrize("copy", [ids_by_export, ids_by_migration])
def test_a_sweep_during_the_copy_loses_no_memory(db, tmp_path, copy):
    with store_with_lifting_corrections(db) as runtime:
        everything = {memory["id"] for memory in runtime.query(limit=10_000, include_forgotten=True)}
        source = SweptAfterFirstRead(runtime, db)
        copied = copy(source, tmp_path)
        assert source.swept
        assert len(copied) == len(everything) == 2100
        assert set(copied) == everything


# Each is a time `record` accepts; the first two are stored with a year
# beyond 0000..9999 once the offset is applied.
RECORDED_TIMES = [
    ("9999-12-31T23:59:59-23:59", "+10000-01-01T23:58:59+00:00"),
    ("0000-01-01T00:00:00+23:59", "-0001-12-31T00:01:00+00:00"),
    ("2016-12-31T23:59:60Z", "2016-12-31T23:59:60+00:00"),
    ("2024-05-01T12:30:00.123456789+02:00", "2024-05-01T10:30:00.123456789+00:00"),
]


def store_at_times(location):
    runtime = Runtime(location, "coding")
    first = runtime.record("agent", "decision", "first", timestamp=RECORDED_TIMES[0][0])
    for number, (recorded, _) in enumerate(RECORDED_TIMES[1:]):
        runtime.record("agent", "decision", f"event {number}", timestamp=recorded)
    runtime.record("user", "correction", "corrects the far one", overrides=first, timestamp=RECORDED_TIMES[1][0])
    return runtime


def test_every_recorded_time_survives_export_and_import(db, tmp_path):
    with store_at_times(db) as source:
        lines = [json.dumps(line).encode() for line in exported_memories(source)]
        assert sorted(json.loads(line)["timestamp"] for line in lines) == \
            sorted([stored for _, stored in RECORDED_TIMES] + [RECORDED_TIMES[1][1]])
        rejected = []
        with Runtime(str(tmp_path / "copy.db"), "coding") as copy:
            outcome = import_lines(copy, lines, lambda number, reason: rejected.append((number, reason)),
                                   keep_ids=True)
            assert rejected == [] and len(outcome.recorded) == len(lines)
            for line in lines:
                memory_id = json.loads(line)["id"]
                assert copy.get(memory_id) == source.get(memory_id)


def test_every_recorded_time_survives_a_migration(db, tmp_path):
    with store_at_times(db) as source, Runtime(str(tmp_path / "copy.db"), "coding") as copy:
        restored, skipped, _ = migrate(source, copy, progress=False)
        assert (restored, skipped) == (source.count(), 0)
        everything = source.query(limit=100, include_forgotten=True)
        assert copy.query(limit=100, include_forgotten=True) == everything
        assert [copy.get(memory["id"]) for memory in everything] == [source.get(memory["id"]) for memory in everything]


def test_a_second_migration_into_the_same_store_adds_no_snapshot(db, tmp_path):
    with store_with_lifting_corrections(db) as source:
        for _ in range(3):
            source.sweep()
        history = source.get_snapshots(1000)
        with Runtime(str(tmp_path / "copy.db"), "coding") as destination:
            assert migrate(source, destination, progress=False)[2] == 3
            assert migrate(source, destination, into_non_empty=True, progress=False) == (0, 2100, 0)
            assert destination.get_snapshots(1000) == history


SNAPSHOT = {"timestamp": "2026-03-01T09:00:00+00:00", "hot": 2, "warm": 1, "cold": 0, "forgotten": 5}
LATER = {**SNAPSHOT, "timestamp": "2026-03-02T09:00:00+00:00"}
SAME_TIME = {**SNAPSHOT, "hot": 3}


@pytest.mark.parametrize(("present", "given", "added"), [
    ([SNAPSHOT], [SNAPSHOT], []),
    ([SNAPSHOT], [SNAPSHOT, LATER], [LATER]),
    ([SNAPSHOT], [SAME_TIME], [SAME_TIME]),  # another sweep at the same instant
    ([SNAPSHOT], [SNAPSHOT, SNAPSHOT], [SNAPSHOT]),  # two sweeps alike: one was present
    ([SNAPSHOT, SNAPSHOT], [SNAPSHOT], []),
])
def test_restore_skips_snapshots_already_present(db, present, given, added):
    with Runtime(db, "coding") as runtime:
        runtime.restore([], snapshots=present)
        result = runtime.restore([], snapshots=given)
        assert (result["snapshots_restored"], result["snapshots_skipped"]) == (len(added), len(given) - len(added))
        assert runtime.get_snapshots(1000) == present + added
