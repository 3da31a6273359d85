"""A store on a PostgreSQL server under faults: the server restarts in the
middle of a workload, several writer processes and a sweeper share one
database, and a client is killed in the middle of a sweep. Nothing reported
as stored is lost, nothing is half-applied, and the runtime reconnects."""

from __future__ import annotations

import random
import re
import subprocess
import threading
import time
from pathlib import Path

import pytest

from quenlith import CommitUnknownError, Runtime, StoreBusyError, StoreUnavailableError
from reliability_harness import POSTGRES_DIR, POSTGRES_URL, Child, parse_lines, runtime_facts, scaled, server_store

pytestmark = pytest.mark.skipif(not POSTGRES_URL, reason="no PostgreSQL server for the tests: "
                                "QUENLITH_TEST_POSTGRES_URL is not set (tools/test.sh starts one)")

REPOSITORY = Path(__file__).resolve().parents[2]


def restart_server() -> None:
    subprocess.run(["bash", str(REPOSITORY / "tools" / "postgres.sh"), "restart", POSTGRES_DIR], check=True,
                   timeout=120)


@pytest.mark.skipif(not POSTGRES_DIR, reason="the test server's directory is not known, so it cannot be restarted")
def test_a_server_restart_loses_nothing_and_the_runtime_reconnects(figures):
    location = server_store("restart")
    rt = Runtime(location)
    stored, failures = [], []
    stop = threading.Event()

    def record_until_stopped() -> None:
        n = 0
        while not stop.is_set():
            try:
                stored.append(rt.record("agent", "observation", f"step {n}"))
            except RuntimeError as error:
                failures.append(str(error))
                time.sleep(0.01)
            n += 1

    worker = threading.Thread(target=record_until_stopped)
    worker.start()
    try:
        time.sleep(0.5)
        before = len(stored)
        restart_server()
        deadline = time.monotonic() + 60
        while len(stored) < before + 50 and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        stop.set()
        worker.join(timeout=120)
    figures.update(recorded=len(stored), failed_calls=len(failures))
    assert len(stored) >= before + 50, f"no records after the restart; failures: {failures[-3:]}"
    assert all(message.startswith("storage error: ") for message in failures), failures[:3]
    assert runtime_facts(location)["ids"] == set(stored)


def with_retries(call, *args, attempts=5, first_pause=0.1, **kwargs):
    """call(*args, **kwargs), again after a busy or unreachable store: the
    recipe of the README's "Errors" section, word for word."""
    for attempt in range(attempts):
        try:
            return call(*args, **kwargs)
        except CommitUnknownError:
            raise  # the write may be stored: look for it with get() before writing it again
        except (StoreBusyError, StoreUnavailableError):
            if attempt == attempts - 1:
                raise
            time.sleep(first_pause * 2**attempt * (0.5 + random.random()))


@pytest.mark.skipif(not POSTGRES_DIR, reason="the test server's directory is not known, so it cannot be restarted")
def test_across_a_restart_every_failed_call_is_unavailable_and_the_recipe_recovers_it(figures):
    location = server_store("retried")
    rt = Runtime(location)
    acknowledged: list[str] = []
    failed: list[StoreUnavailableError] = []
    unexpected: list[BaseException] = []
    commit_unknown = 0
    stop = threading.Event()

    def record_once(n: int) -> str:
        try:
            return rt.record("agent", "observation", f"step {n}")
        except StoreUnavailableError as error:  # CommitUnknownError is one too
            failed.append(error)
            raise

    def record(n: int) -> str:
        nonlocal commit_unknown
        while True:
            try:
                return with_retries(record_once, n)
            except CommitUnknownError as error:
                commit_unknown += 1
                named = re.search(r"look for event ([0-9a-f-]{36})", str(error))
                assert named, str(error)
                if with_retries(rt.get, named.group(1)) is not None:
                    return named.group(1)

    def record_until_stopped() -> None:
        n = 0
        try:
            while not stop.is_set():
                acknowledged.append(record(n))
                n += 1
        except BaseException as error:  # noqa: BLE001 - handed to the test's thread
            unexpected.append(error)

    worker = threading.Thread(target=record_until_stopped)
    worker.start()
    try:
        time.sleep(0.5)
        before = len(acknowledged)
        restart_server()
        deadline = time.monotonic() + 60
        while len(acknowledged) < before + 50 and time.monotonic() < deadline and not unexpected:
            time.sleep(0.05)
    finally:
        stop.set()
        worker.join(timeout=120)
        rt.close()
    figures.update(recorded=len(acknowledged), failed_calls=len(failed), commit_unknown=commit_unknown)
    assert not unexpected, repr(unexpected[0])
    assert len(acknowledged) >= before + 50, "no records after the restart"
    # Every step once: a retried call that had been stored would show as an id of its own.
    facts = runtime_facts(location)
    assert facts["ids"] == set(acknowledged) and facts["events"] == len(acknowledged)


def test_writers_and_a_sweeper_on_one_database_lose_nothing(tmp_path, figures):
    location = server_store("contention")
    Runtime(location)  # the schema, before anybody races for it
    go, stop = str(tmp_path / "go"), str(tmp_path / "stop")
    records = min(scaled(100), 400)
    common = {"path": location, "go": go, "stop": stop, "busy_timeout_ms": 30_000}
    writers = [Child.start("writer", tag=f"w{n}", records=records, pause=0.005, **common) for n in range(4)]
    sweeper = Child.start("sweeper", pause=0.005, **common)
    children = [*writers, sweeper]
    try:
        deadline = time.monotonic() + 60
        for child in children:
            assert child.read_until(deadline, "ready"), child.stderr()
        Path(go).touch()
        deadline = time.monotonic() + 300
        for child in writers:
            assert child.read_until(deadline, "result"), child.stderr()
        Path(stop).touch()
        assert sweeper.read_until(time.monotonic() + 120, "result"), sweeper.stderr()
    finally:
        for child in children:
            child.kill()
    results = [parse_lines("\n".join(child.lines))[1] for child in children]
    errors = [error for result in results for error in result["errors"]]
    reported = [event_id for child in writers for event_id in child.ids]
    sweeps = sum(line.startswith("swept ") for line in sweeper.lines)
    facts = runtime_facts(location)
    figures.update(records=len(reported), sweeps=sweeps, errors=len(errors))
    assert errors == []
    assert len(reported) == 4 * records and facts["ids"] == set(reported)
    assert facts["events"] == facts["memories"] == len(reported)
    assert facts["snapshots"] == sweeps


def test_a_client_killed_mid_sweep_leaves_the_sweep_undone_and_the_lock_free(figures):
    location = server_store("killed")
    with Runtime(location) as rt:
        rt.record_many({"source": f"s{n % 10}", "kind": "observation", "content": f"memory {n}",
                        "timestamp": f"2026-0{1 + n % 9}-0{1 + n % 9}T10:00:00Z"} for n in range(scaled(5000)))
        before = rt.get_salience_distribution()
    killed_during = 0
    for attempt in range(scaled(5)):
        child = Child.start("sweep_once", path=location)
        assert child.read_until(time.monotonic() + 60, "sweeping"), child.stderr()
        time.sleep(0.002 * attempt)
        child.kill()
        with Runtime(location) as rt:
            swept = any(line.startswith("swept ") for line in child.lines)
            snapshots = len(rt.get_snapshots(2**62))
            if not swept and snapshots == 0:
                killed_during += 1
                # Undone as a whole: every memory keeps the salience it had.
                assert rt.get_salience_distribution() == before
            assert snapshots in (0, 1)
            if snapshots:
                break
    with Runtime(location, busy_timeout_ms=10_000) as rt:
        started = time.monotonic()
        rt.sweep()  # the killed client's lock went with its connection
        figures.update(killed_during_sweep=killed_during, next_sweep_s=round(time.monotonic() - started, 2))
