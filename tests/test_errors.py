"""One exception class per cause: each cause provoked for real, on each backend
that has it, raises its class, a RuntimeError, with the message it always had."""

from __future__ import annotations

import os
import pickle
import re
import shutil
import sqlite3
import subprocess
import uuid
from collections.abc import Callable
from contextlib import closing
from dataclasses import dataclass
from pathlib import Path

import pytest

import quenlith
from quenlith import (
    CommitUnknownError,
    CorruptStoreError,
    InternalFault,
    InvalidArgumentError,
    NotFoundError,
    NotSupportedError,
    QuenlithError,
    Runtime,
    StorageError,
    StoreBusyError,
    StoreClosedError,
    StoreUnavailableError,
)
from quenlith.cli import exit_status, main

NO_ID = "00000000-0000-0000-0000-000000000000"


@dataclass(frozen=True)
class Cause:
    name: str
    backends: tuple[str, ...]
    provoke: Callable[[str], object]  # given the store's location; must raise
    expected: type[QuenlithError]
    message: str  # a regular expression the whole message matches


def search_without_words(db: str) -> object:
    return Runtime(db).search(" ?! ")


def unknown_kind(db: str) -> object:
    return Runtime(db).record("s", "musing", "x")


def pin_unknown(db: str) -> object:
    return Runtime(db).pin(NO_ID)


def override_unknown(db: str) -> object:
    return Runtime(db).record("s", "correction", "x", overrides=NO_ID)


def second_sweep(db: str) -> object:
    # The first sweep holds the store's sweep lock while it pauses (before it
    # writes what changed: the memory has aged); the second waits out its
    # busy timeout.
    first, second = Runtime(db, replay_at="2024-01-01T00:00:00Z"), Runtime(db, busy_timeout_ms=50)
    first.record("s", "decision", "x")
    first.replay_to("2024-06-01T00:00:00Z")
    raised: list[BaseException] = []

    def pause() -> None:
        if not raised:
            try:
                second.sweep()
            except BaseException as error:  # noqa: BLE001 - raised again below
                raised.append(error)

    first._sweep_pausing(pause)
    raise raised[0]


def write_while_another_holds_the_lock(db: str) -> object:
    rt = Runtime(db, busy_timeout_ms=0)
    rt.record("s", "decision", "x")
    with closing(sqlite3.connect(db, isolation_level=None)) as holder:
        holder.execute("BEGIN IMMEDIATE")
        return rt.record("s", "decision", "y")


def call_after_close(db: str) -> object:
    rt = Runtime(db)
    rt.close()
    return rt.count()


def replay_without_replay_at(db: str) -> object:
    return Runtime(db).replay_to("2024-01-01T00:00:00Z")


def newer_schema(db: str) -> object:
    # A store a later quenlith laid out: this one names the version and opens nothing.
    Runtime(db).close()
    store = re.search(r"[?&]store=([^&]*)", db).group(1)  # type: ignore[union-attr]
    admin = re.sub(r"([?&])store=[^&]*&?", r"\1", db).rstrip("?&")
    subprocess.run(["psql", admin, "-XAtc", f"UPDATE \"{store}\".store_settings SET value = '2' "
                    "WHERE name = 'schema_version'"], check=True, capture_output=True, timeout=60)
    return Runtime(db)


def not_a_database(db: str) -> object:
    Path(db).write_bytes(b"this is not a database file, whatever its name says" * 100)
    return Runtime(db)


def foreign_trigger(db: str) -> object:
    Runtime(db).close()
    with closing(sqlite3.connect(db)) as other:
        other.execute("CREATE TRIGGER stranger AFTER INSERT ON events BEGIN SELECT 1; END")
        other.commit()
    return Runtime(db)


def write_to_read_only(db: str) -> object:
    Runtime(db).close()
    return Runtime(f"file:{db}?mode=ro").record("s", "decision", "x")


def unreachable_server(db: str) -> object:
    return Runtime("postgresql:///quenlith?host=/nonexistent/quenlith-socket-dir")


def dropped_connection(db: str) -> object:
    name = f"quenlith-errors-{uuid.uuid4().hex[:12]}"
    rt = Runtime(f"{db}&application_name={name}")
    rt.record("s", "decision", "before")
    admin = re.sub(r"([?&])store=[^&]*&?", r"\1", db).rstrip("?&")
    subprocess.run(["psql", admin, "-XAtc", f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                    f"WHERE application_name = '{name}'"], check=True, capture_output=True, timeout=60)
    return rt.count()


def connection_string(db: str) -> object:
    return Runtime("host=localhost dbname=quenlith")


BOTH = ("sqlite", "postgresql")
SQLITE = ("sqlite",)
POSTGRES = ("postgresql",)

CAUSES = [
    Cause("no-words", BOTH, search_without_words, InvalidArgumentError,
          re.escape("search error: the text has no words to search for, only spaces or punctuation")),
    Cause("unknown-kind", BOTH, unknown_kind, InvalidArgumentError, re.escape("unknown event kind: 'musing'") + ".*"),
    Cause("connection-string", SQLITE, connection_string, InvalidArgumentError,
          "storage error: the location looks like a PostgreSQL connection string .*"),
    Cause("pin-unknown", BOTH, pin_unknown, NotFoundError, re.escape(f"no memory has the id {NO_ID}")),
    Cause("overrides-unknown", BOTH, override_unknown, NotFoundError,
          re.escape("storage error: FOREIGN KEY constraint failed")),
    Cause("second-sweep", BOTH, second_sweep, StoreBusyError,
          "storage error: another sweep of this (file|store) is still running"),
    Cause("locked", SQLITE, write_while_another_holds_the_lock, StoreBusyError,
          re.escape("storage error: database is locked")),
    Cause("unreachable", SQLITE, unreachable_server, StoreUnavailableError,
          "storage error: could not connect to the PostgreSQL server: .*"),
    Cause("dropped", POSTGRES, dropped_connection, StoreUnavailableError,
          "storage error: connection to the PostgreSQL server was lost: .*"),
    Cause("closed", BOTH, call_after_close, StoreClosedError,
          re.escape("this Runtime is closed; open a new Runtime to use the store again")),
    Cause("replay-to", BOTH, replay_without_replay_at, NotSupportedError,
          re.escape("replay_to needs a Runtime opened with replay_at")),
    Cause("newer-schema", POSTGRES, newer_schema, NotSupportedError,
          re.escape('storage error: the store "') + "t[0-9a-f]+" +
          re.escape('" has schema version 2; this quenlith reads version 1')),
    Cause("not-a-database", SQLITE, not_a_database, CorruptStoreError,
          re.escape("storage error: file is not a database")),
    Cause("foreign-trigger", SQLITE, foreign_trigger, CorruptStoreError,
          re.escape("storage error: unexpected trigger 'stranger' on the store's tables")),
    Cause("read-only", SQLITE, write_to_read_only, StorageError,
          re.escape("storage error: attempt to write a readonly database")),
]


def location(backend: str, tmp_path: Path) -> str:
    """A fresh store: a file, or a schema of its own on the test server (tools/test.sh starts one)."""
    if backend == "sqlite":
        return str(tmp_path / "memory.db")
    base = os.environ.get("QUENLITH_TEST_POSTGRES_URL")
    if not base:
        pytest.skip("no PostgreSQL server for the tests: QUENLITH_TEST_POSTGRES_URL is not set")
    return f"{base}{'&' if '?' in base else '?'}store=t{uuid.uuid4().hex[:16]}"


@pytest.mark.parametrize(
    "backend, cause",
    [pytest.param(backend, cause, id=f"{cause.name}-{backend}") for cause in CAUSES for backend in cause.backends],
)
def test_each_cause_raises_its_class_with_the_message_it_always_had(backend, cause, tmp_path):
    if cause.provoke in (dropped_connection, newer_schema) and shutil.which("psql") is None:
        pytest.skip("needs psql to reach the store behind the runtime's back")
    with pytest.raises(RuntimeError) as raised:
        cause.provoke(location(backend, tmp_path))
    error = raised.value
    assert type(error) is cause.expected
    assert isinstance(error, QuenlithError) and isinstance(error, RuntimeError)
    assert re.fullmatch(cause.message, str(error)), str(error)


def test_the_classes_form_one_family_under_runtime_error():
    causes = [StorageError, InvalidArgumentError, NotFoundError, StoreBusyError, StoreUnavailableError,
              NotSupportedError, StoreClosedError, CorruptStoreError]
    assert all(cls.__bases__ == (QuenlithError,) for cls in causes)
    assert CommitUnknownError.__bases__ == (StoreUnavailableError,)
    assert QuenlithError.__bases__ == (RuntimeError,)
    assert not issubclass(InternalFault, Exception)
    assert {name for name in quenlith.__all__ if name.endswith(("Error", "Fault"))} == {
        cls.__name__ for cls in [*causes, CommitUnknownError, QuenlithError, InternalFault]}


def test_an_error_pickles_as_its_class(tmp_path):
    # Errors cross process boundaries (a pool of workers) as their class.
    with pytest.raises(StoreClosedError) as raised:
        call_after_close(str(tmp_path / "memory.db"))
    copy = pickle.loads(pickle.dumps(raised.value))
    assert (type(copy), str(copy)) == (StoreClosedError, str(raised.value))


@pytest.mark.parametrize("cls", [StorageError, InvalidArgumentError, NotFoundError, StoreBusyError,
                                 StoreUnavailableError, CommitUnknownError, NotSupportedError, StoreClosedError,
                                 CorruptStoreError])
def test_the_command_line_gives_every_class_the_status_it_always_had(cls):
    assert exit_status(cls("x")) == 1


def test_the_command_line_reports_a_file_that_is_no_store_as_before(tmp_path, capsys):
    db = tmp_path / "memory.db"
    db.write_bytes(b"this is not a database file" * 100)
    assert main(["--db", str(db), "inspect"]) == 1
    assert capsys.readouterr().err == "quenlith: error: storage error: file is not a database\n"


def test_the_readmes_retry_recipe_retries_the_transient_classes_only(tmp_path):
    readme = (Path(__file__).parent.parent / "README.md").read_text(encoding="utf-8")
    section = readme.split("\n## Errors\n", 1)[1].split("\n## ", 1)[0]
    code = section.split("```python\n", 1)[1].split("```", 1)[0]
    rt = Runtime(str(tmp_path / "memory.db"))
    scope: dict[str, object] = {"__name__": "readme", "rt": rt}
    exec(compile(code, "README.md", "exec"), scope)
    assert [m["content"] for m in rt.query()] == ["use SQLite for the cache layer"]

    with_retries = scope["with_retries"]
    raised = [StoreBusyError("busy"), StoreUnavailableError("away")]

    def flaky() -> str:
        if raised:
            raise raised.pop(0)
        return "done"

    assert with_retries(flaky, first_pause=0) == "done"  # type: ignore[operator]
    for final in (CommitUnknownError("unknown"), InvalidArgumentError("refused")):
        calls = []

        def failing(error: Exception = final) -> None:
            calls.append(error)
            raise error

        with pytest.raises(type(final)):
            with_retries(failing, first_pause=0)  # type: ignore[operator]
        assert len(calls) == 1
