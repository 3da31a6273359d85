"""Six processes record into one file while a seventh sweeps and an eighth
queries. Nothing is lost, and nobody is starved past the wait it was given:
no call fails with "database is locked", and none waits longer than its
busy timeout. The wait given is generous, so that these hold on a machine
busy with other work too (try it beside two CPU-bound processes)."""

from __future__ import annotations

import os
import random
import signal
import threading
import time
from pathlib import Path

import pytest

from quenlith import Runtime
from reliability_harness import Child, execute, parse_lines, populate, scaled, store_facts, stored_ids

WRITERS = 6
WAIT_MS = 30_000  # each process's busy_timeout_ms


def run_contention(tmp_path: Path, records: int, pause: float, seconds: float, stop_on_error: bool = False) -> dict:
    """Runs the eight processes until every writer has made `records` calls
    (or `seconds` have passed, or, if asked, the first call failed) and
    returns what they reported and what the file holds."""
    path = str(tmp_path / "shared.db")
    go, stop = str(tmp_path / "go"), str(tmp_path / "stop")
    Runtime(path)  # the schema, before anybody races for it
    common = {"path": path, "go": go, "stop": stop, "busy_timeout_ms": WAIT_MS}
    writers = [Child.start("writer", tag=f"w{n}", records=records, pause=pause, **common) for n in range(WRITERS)]
    others = [Child.start("sweeper", pause=pause, **common), Child.start("querier", pause=pause, **common)]
    children = writers + others
    try:
        deadline = time.monotonic() + 60
        for child in children:
            assert child.read_until(deadline, "ready"), child.stderr()
        started = time.monotonic()
        Path(go).touch()
        deadline = started + seconds
        while time.monotonic() < deadline:
            for child in children:
                child.read_until(time.monotonic() + 0.02)
            if all(any(line.startswith("result") for line in child.lines) for child in writers):
                break
            if stop_on_error and any(line.startswith("error") for child in children for line in child.lines):
                break
        elapsed = time.monotonic() - started
        finished = all(any(line.startswith("result") for line in child.lines) for child in writers)
        Path(stop).touch()
        for child in children:
            assert child.read_until(time.monotonic() + 60, "result"), child.stderr()
    finally:
        for child in children:
            child.kill()

    results = [parse_lines("\n".join(child.lines))[1] for child in children]
    return {
        "errors": [error for result in results for error in result["errors"]],
        "reported": [event_id for child in writers for event_id in child.ids],
        "stored": stored_ids(path),
        "facts": store_facts(path),
        "sweeps": sum(line.startswith("swept ") for line in others[0].lines),
        "reads": results[-1]["operations"],
        "max_wait": max(result["max_wait"] for result in results),
        "seconds": elapsed,
        "finished": finished,
    }


def check_nothing_lost(outcome: dict) -> None:
    assert outcome["errors"] == []
    # A call that had waited out its busy timeout would have failed; none
    # came near (the margin is for the call's own work once it got the lock).
    assert outcome["max_wait"] < WAIT_MS / 1000 + 5
    assert set(outcome["reported"]) == outcome["stored"]
    facts = outcome["facts"]
    assert facts["events"] == facts["memories"] == len(outcome["reported"])
    assert facts["snapshots"] == outcome["sweeps"]


def report(figures: dict, outcome: dict) -> None:
    figures.update(
        processes=WRITERS + 2,
        records=len(outcome["reported"]),
        sweeps=outcome["sweeps"],
        reads=outcome["reads"],
        seconds=round(outcome["seconds"], 1),
        longest_wait_s=round(outcome["max_wait"], 3),
        lost=len(set(outcome["reported"]) - outcome["stored"]),
    )


@pytest.mark.parametrize("round_number", range(max(1, scaled(1) // 4)))
def test_six_writers_a_sweeper_and_a_querier_lose_nothing(tmp_path, figures, round_number):
    # Agents think between calls: each process pauses a few milliseconds.
    # Every sweep rewrites every memory, so longer runs add rounds of this
    # test rather than records to one file.
    records = min(scaled(100), 400)
    outcome = run_contention(tmp_path, records, pause=0.005, seconds=300)
    assert outcome["finished"], f"the writers did not finish in {outcome['seconds']:.0f} s"
    assert len(outcome["reported"]) == WRITERS * records
    check_nothing_lost(outcome)
    report(figures, outcome)


def test_sustained_load_starves_nobody_past_the_busy_timeout(tmp_path, figures):
    outcome = run_contention(tmp_path, records=10**9, pause=0.0, seconds=scaled(20), stop_on_error=True)
    report(figures, outcome)
    figures["errors"] = len(outcome["errors"])
    assert outcome["errors"] == [], f"{outcome['errors'][:3]} after {outcome['seconds']:.1f} s"
    check_nothing_lost(outcome)


def stopped_mid_sweep(path: str) -> Child:
    """A child process stopped (SIGSTOP) while it holds the file's sweep lock."""
    for _ in range(20):
        child = Child.start("sweep_once", path=path)
        assert child.read_until(time.monotonic() + 60, "sweeping"), child.stderr()
        while child.process.poll() is None and not os.path.exists(path + "-sweep"):
            pass
        if child.process.poll() is None:
            child.process.send_signal(signal.SIGSTOP)
            if os.path.exists(path + "-sweep") and not child.read_until(time.monotonic() + 0.05, "swept"):
                return child
            child.process.send_signal(signal.SIGCONT)
        child.kill()
    raise AssertionError("no sweep could be stopped while it held the lock")


def test_a_second_sweep_of_a_file_waits_for_the_first_or_says_it_is_running(tmp_path, figures):
    path = str(tmp_path / "swept.db")
    populate(path, 30_000, random.Random(11), salience=1.0e6)
    child = stopped_mid_sweep(path)
    try:
        untouched = execute(path, "SELECT COUNT(*) FROM memory_state WHERE salience = 1.0e6")
        with pytest.raises(RuntimeError) as raised:
            Runtime(path, busy_timeout_ms=0).sweep()
        assert str(raised.value) == "storage error: another sweep of this file is still running"
        outcome: list[object] = []
        patient = threading.Thread(target=lambda: outcome.append(Runtime(path, busy_timeout_ms=600_000).sweep()))
        patient.start()
        # While the first sweep holds the lock, the second writes nothing.
        for _ in range(200):
            assert execute(path, "SELECT COUNT(*) FROM memory_state WHERE salience = 1.0e6") == untouched
            assert patient.is_alive()
        child.process.send_signal(signal.SIGCONT)
        assert child.read_until(time.monotonic() + 120, "result"), child.stderr()
        patient.join(120)
    finally:
        child.kill()
    assert len(outcome) == 1 and set(outcome[0]) == {"total_processed", "promoted", "demoted", "forgotten"}
    assert store_facts(path)["snapshots"] == 2
    assert not os.path.exists(path + "-sweep")
    figures.update(untouched_while_stopped=untouched[0][0])
