"""Backups and migrations: everything the store holds comes back as it was."""

import json

import pytest

from quenlith import Runtime
from quenlith.cli.migrate import migrate
from quenlith.cli.transfer import exported_memories, import_lines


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
