"""A store file shared with other connections: write-ahead logging, the busy
wait a caller chooses, and a log that stays small while others read."""

import fcntl
import os
import sqlite3
import subprocess
import sys
from contextlib import closing

import pytest

from quenlith import Runtime


def execute(path, sql, *params):
    with closing(sqlite3.connect(path)) as conn, conn:
        return conn.execute(sql, params).fetchall()


def journal_mode(path):
    return execute(path, "PRAGMA journal_mode")[0][0]


def old_rollback_journal_file(path):
    rt = Runtime(path)
    rt.record("s", "decision", "written before")
    del rt
    execute(path, "PRAGMA journal_mode = DELETE")


@pytest.mark.parametrize("make", [lambda path: None, old_rollback_journal_file], ids=["new", "rollback-journal"])
def test_a_file_opened_for_writing_uses_the_write_ahead_log(tmp_path, make):
    path = str(tmp_path / "x.db")
    make(path)
    before = execute(path, "SELECT id FROM events") if os.path.exists(path) else []
    rt = Runtime(path)
    assert journal_mode(path) == "wal"
    rt.record("s", "decision", "after")
    del rt
    # The mode stays with the file; the log is folded in when the last
    # connection closes.
    assert journal_mode(path) == "wal"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["x.db"]
    assert Runtime(path).count() == len(before) + 1


def test_a_reader_opening_an_old_file_leaves_its_journal_mode(tmp_path):
    path = str(tmp_path / "x.db")
    old_rollback_journal_file(path)
    assert Runtime(f"file:{path}?mode=ro").count() == 1
    assert journal_mode(path) == "delete"


# A child that holds the file's write lock until its stdin closes.
LOCK_HOLDER = """
import sqlite3, sys
conn = sqlite3.connect(sys.argv[1], isolation_level=None)
conn.execute("BEGIN IMMEDIATE")
print("locked", flush=True)
sys.stdin.read()
conn.execute("COMMIT")
"""


@pytest.fixture
def write_locked(tmp_path):
    path = str(tmp_path / "locked.db")
    Runtime(path)
    child = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, path], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "locked\n"
        yield path, child
    finally:
        child.kill()
        child.wait(30)
        child.stdin.close()
        child.stdout.close()


def test_a_caller_that_will_not_wait_fails_at_once_and_readers_do_not_wait(write_locked):
    path, _ = write_locked
    rt = Runtime(path, busy_timeout_ms=0)
    with pytest.raises(RuntimeError) as raised:
        rt.record("s", "decision", "refused")
    assert str(raised.value) == "storage error: database is locked"
    # A writer holds the lock; readers go on reading.
    assert (rt.count(), rt.query(), rt.inspect()["total_events"]) == (0, [], 0)


def test_a_caller_that_waits_long_enough_gets_through(write_locked):
    path, child = write_locked
    rt = Runtime(path, busy_timeout_ms=600_000)
    child.stdin.close()  # the holder commits and lets go, while the record waits or before it starts
    event_id = rt.record("s", "decision", "waited")
    assert execute(path, "SELECT id FROM events") == [(event_id,)]


# A child that always holds a read snapshot: it opens the next before it
# closes the last, as a busy fleet of readers would.
STEADY_READER = """
import sqlite3, sys, time
a, b = (sqlite3.connect(sys.argv[1], isolation_level=None) for _ in range(2))
def hold(conn):
    conn.execute("BEGIN")
    conn.execute("SELECT COUNT(*) FROM events").fetchone()
hold(a)
print("reading", flush=True)
while True:
    time.sleep(0.002)
    hold(b)
    a.execute("COMMIT")
    a, b = b, a
"""

# What the log may reach: the store starts it over from about 16 MiB, waiting
# briefly for the readers of the moment; on a busy machine a reader can miss
# that wait, and the next try comes a little later.
LOG_BOUND = 48 * 2**20


def test_a_steady_stream_of_readers_does_not_make_the_log_grow_without_bound(tmp_path):
    path = str(tmp_path / "x.db")
    rt = Runtime(path)
    log = path + "-wal"
    reader = subprocess.Popen([sys.executable, "-c", STEADY_READER, path], stdout=subprocess.PIPE, text=True)
    try:
        assert reader.stdout.readline() == "reading\n"
        largest = written = 0
        content = "x" * 100_000  # spills into overflow pages of the table and of the (source, content) index
        while written < 4 * LOG_BOUND:
            before = os.path.getsize(log)
            rt.record("s", "observation", content + str(written))
            after = os.path.getsize(log)
            written += max(0, after - before) or 200_000
            largest = max(largest, after)
    finally:
        reader.kill()
        reader.wait(30)
        reader.stdout.close()
    assert largest <= LOG_BOUND, f"the log reached {largest} bytes"
    del rt
    assert execute(path, "PRAGMA integrity_check") == [("ok",)]


# A sweep keeps the log small itself while it runs (it copies its slices on a
# thread of its own), and other connections' commits leave that copying to
# it rather than copy a slice's pages in an agent's time. A lock file that a
# killed sweep left behind is no running sweep: commits copy the log again.
@pytest.mark.parametrize("sweep", ["none", "killed", "running"])
def test_commits_leave_the_log_to_a_running_sweep_only(tmp_path, sweep):
    path = str(tmp_path / "x.db")
    rt = Runtime(path)
    with open(path + "-sweep", "w") if sweep != "none" else open(os.devnull) as lock:
        if sweep == "running":
            fcntl.flock(lock, fcntl.LOCK_EX)
        for i in range(100):  # about 5,000 pages of the table and the (source, content) index
            rt.record("s", "observation", "x" * 100_000 + str(i))
        log_size = os.path.getsize(path + "-wal")
    if sweep == "running":
        assert log_size > 16 * 2**20
    else:
        assert log_size < 8 * 2**20
    rt.record("s", "observation", "after")
    assert execute(path, "PRAGMA integrity_check") == [("ok",)]
