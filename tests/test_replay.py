"""A Runtime opened with replay_at lives by a clock that only replay_to moves."""

import datetime as dt

import pytest

from quenlith import Runtime

START = "2026-03-01T09:00:00Z"
WEEK_LATER = "2026-03-08T09:00:00Z"


def test_records_and_sweeps_happen_as_of_the_replay_clock(db):
    rt = Runtime(db, "coding", replay_at=START)
    first = rt.record("agent", "decision", "pin the schema version")
    [memory] = rt.query()
    assert memory["id"] == first
    assert memory["timestamp"] == "2026-03-01T09:00:00+00:00"
    fresh = memory["salience"]

    rt.replay_to(WEEK_LATER)  # 168 h: 2 1/3 half-lives of the coding policy
    rt.sweep()
    [memory] = rt.query(tier="cold")
    assert memory["salience"] == pytest.approx(fresh * 2 ** (-168 / 72), rel=1e-9)
    assert rt.get_snapshots()[-1]["timestamp"] == "2026-03-08T09:00:00+00:00"
    assert rt.record("agent", "observation", "a week on") and rt.query(text="a week on")[0]["timestamp"] == (
        "2026-03-08T09:00:00+00:00"
    )


def test_without_replay_at_the_system_clock_rules(db):
    rt = Runtime(db)
    rt.record("agent", "observation", "now")
    stamp = dt.datetime.fromisoformat(rt.query()[0]["timestamp"])
    assert abs(dt.datetime.now(dt.timezone.utc) - stamp) < dt.timedelta(minutes=5)
    with pytest.raises(RuntimeError, match="^replay_to needs a Runtime opened with replay_at$"):
        rt.replay_to(START)


@pytest.mark.parametrize(
    "call, exception, message",
    [
        (lambda db: Runtime(db, None, "2026-03-01T09:00:00Z"), TypeError,
         "Runtime.__new__() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda db: Runtime(db, replay_at="yesterday"), RuntimeError, "invalid replay_at (expected RFC3339)"),
        (lambda db: Runtime(db, replay_at=dt.datetime.now()), TypeError, "argument 'replay_at'"),
        (lambda db: Runtime(db, replay_at=START).replay_to("2026-03-08 09:00"), RuntimeError,
         "invalid timestamp (expected RFC3339)"),
    ],
)
def test_bad_replay_arguments(db, call, exception, message):
    with pytest.raises(exception) as raised:
        call(db)
    assert str(raised.value).startswith(message)


def test_a_batch_without_timestamps_happens_at_the_replay_instant(db):
    rt = Runtime(db, replay_at=START)
    own, replayed = rt.record_many([
        {"source": "agent", "kind": "observation", "content": "dated", "timestamp": "2026-02-01T00:00:00Z"},
        {"source": "agent", "kind": "observation", "content": "undated"},
    ])
    assert rt.get(own)["timestamp"] == "2026-02-01T00:00:00+00:00"
    assert rt.get(replayed)["timestamp"] == "2026-03-01T09:00:00+00:00"
