"""A location that holds no store is not a store to make: Runtime(create=False)
and the reading commands say so with NotFoundError, on either backend, and
leave nothing behind; creating one stays explicit."""

from __future__ import annotations

import itertools
import os
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

from quenlith import NotFoundError, Runtime
from quenlith.paths import is_server_location, shown_location
from quenlith.quenlith_runtime import recorded_policy

POSTGRES_URL_VARIABLE = "QUENLITH_TEST_POSTGRES_URL"
_names = itertools.count()


def missing_message(location: str) -> str:
    return "no store named" if is_server_location(location) else f"no database at {location}"


def test_a_missing_store_is_not_found_and_stays_missing(db):
    for _ in range(2):  # the failed open made nothing that a second one would find
        with pytest.raises(NotFoundError, match=missing_message(db)):
            Runtime(db, create=False)
    if not is_server_location(db):
        assert not os.path.exists(db)
    with Runtime(db) as rt:  # the default makes it
        event = rt.record("agent", "decision", "kept")
    with Runtime(db, create=False) as rt:
        assert rt.count() == 1 and rt.get(event)["content"] == "kept"


@pytest.mark.parametrize("made_by_another", [[], ["CREATE TABLE notes (body TEXT)"]], ids=["empty", "foreign"])
def test_a_database_without_the_stores_tables_holds_no_store(tmp_path, made_by_another):
    path = tmp_path / "other.db"
    path.touch()
    with sqlite3.connect(path) as other:
        for statement in made_by_another:
            other.execute(statement)
    other.close()
    before = path.read_bytes()
    with pytest.raises(NotFoundError, match="no store in the database at"):
        Runtime(str(path), create=False)
    assert path.read_bytes() == before


def run(cwd: Path, *args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "quenlith", *args], cwd=cwd, capture_output=True, text=True,
                          timeout=120)


@pytest.fixture
def server_store() -> str:
    """A store name on the test server that nothing has made yet."""
    base = os.environ.get(POSTGRES_URL_VARIABLE)
    if not base:
        pytest.skip(f"no PostgreSQL server for the tests: {POSTGRES_URL_VARIABLE} is not set")
    return f"{base}{'&' if '?' in base else '?'}store=absent{os.getpid()}_{next(_names)}"


@pytest.mark.parametrize("command", [["inspect"], ["query"], ["search", "cache"], ["sweep"], ["dashboard"]])
def test_reading_commands_on_a_server_without_the_store_refuse_and_create_none(tmp_path, server_store, command):
    if command == ["dashboard"]:
        pytest.importorskip("starlette")
        pytest.importorskip("uvicorn")
    result = run(tmp_path, "--db", server_store, *command)
    assert result.returncode == 1 and "Traceback" not in result.stderr, result.stderr
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1, result.stderr
    assert f"no store at {shown_location(server_store)}" in lines[0], lines[0]
    assert "record or import events first" in lines[0]
    with pytest.raises(NotFoundError):
        Runtime(server_store, create=False)


def test_reading_the_recorded_policy_of_a_missing_store_makes_none(server_store):
    assert recorded_policy(server_store) is None
    with pytest.raises(NotFoundError):
        Runtime(server_store, create=False)


def test_recording_on_the_command_line_makes_the_servers_store(tmp_path, server_store):
    assert run(tmp_path, "--db", server_store, "record", "agent", "decision", "first").returncode == 0
    result = run(tmp_path, "--db", server_store, "inspect")
    assert result.returncode == 0, result.stderr
    with Runtime(server_store, create=False) as rt:
        assert rt.count() == 1
