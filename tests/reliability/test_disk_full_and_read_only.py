"""A full disk (a file-size limit on the process) and a read-only file: writes
raise RuntimeError and leave nothing half written, reads keep working.

The store writes its files in write-ahead-log mode; a file of an earlier
version (rollback journal) that nobody can write keeps its mode, and both
kinds are tried read-only.

Tests run as root in CI, and root writes to a file whatever its mode says.
The mode-based cases therefore run their child as the user nobody when the
tests run as root; the URI cases (mode=ro, immutable=1) need no such help.
"""

from __future__ import annotations

import hashlib
import os
import pwd
import random
import shutil
import stat
import tempfile
from pathlib import Path

import pytest

from quenlith import Runtime
from reliability_harness import execute, populate, run_worker, scaled, store_facts, stored_ids

READS = ("count", "query", "query_text", "inspect", "snapshots", "distribution")
WRITES = ("sweep", "record")


@pytest.mark.parametrize(
    "memories, headroom, max_content",
    [
        pytest.param(20, 64 * 1024, 20_000, id="records-fill-the-disk"),
        # The sweep rewrites every live memory, so its log outgrows the limit;
        # slices it committed before stay whole.
        pytest.param(20_000, 256 * 1024, 10, id="sweep-journal-hits-the-limit"),
    ],
)
def test_writes_fail_whole_when_the_file_cannot_grow(tmp_path, figures, memories, headroom, max_content):
    path = str(tmp_path / "full.db")
    populate(path, memories, random.Random(memories))
    result = run_worker(
        "disk_full", 300, path=path, headroom=headroom, attempts=scaled(60), max_content=max_content, seed=memories
    )
    assert result["half_written"] == []
    assert result["failures"], "the limit was never reached"
    assert all(message.startswith("storage error: ") for message in result["failures"])
    assert result["reads"] == {"count": "int", "query": "list", "inspect": "dict", "snapshots": "list",
                               "distribution": "list"}
    if memories > 1000:
        assert result["sweep"] != "ok"
    facts = store_facts(path)
    assert facts["events"] == result["count"] == memories + result["stored"]
    ids = result.get("ids", [])
    assert set(ids) <= stored_ids(path) and len(ids) == result["stored"]
    assert Runtime(path).record("s", "decision", "room again")
    figures.update(attempts=scaled(60), stored=result["stored"], refused=sum(result["failures"].values()),
                   sweep=result["sweep"][:40], half_written=0)


def fingerprint(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


JOURNALS = ["wal", "rollback"]


def make_store(path: Path, journal: str) -> str:
    rt = Runtime(str(path))
    target = rt.record("agent", "error", "a cache bug")
    rt.record("agent", "correction", "clear the cache", overrides=target)
    rt.sweep()
    del rt  # the last connection to close folds the write-ahead log into the file
    if journal == "rollback":  # as an earlier version left its files
        execute(str(path), "PRAGMA journal_mode = DELETE")
    assert execute(str(path), "PRAGMA journal_mode") == [("wal" if journal == "wal" else "delete",)]
    return fingerprint(path)


def beside(path: Path) -> dict[str, int]:
    """The files next to the store, by suffix, with their sizes."""
    return {p.name[len(path.name):]: p.stat().st_size for p in path.parent.iterdir() if p != path}


def check_read_only_outcome(outcomes: dict) -> None:
    assert outcomes["open"] == "ok", outcomes
    assert all(outcomes[name] == "ok" for name in READS), outcomes
    for name in WRITES:
        assert outcomes[name].startswith("RuntimeError: storage error: "), outcomes


@pytest.mark.parametrize("journal", JOURNALS)
@pytest.mark.parametrize("uri", ["file:{}?mode=ro", "file:{}?immutable=1"])
def test_a_store_opened_read_only_by_uri_reads_and_refuses_writes(tmp_path, uri, journal):
    path = tmp_path / "ro.db"
    before = make_store(path, journal)
    outcomes = run_worker("exercise", 60, path=uri.format(path))
    check_read_only_outcome(outcomes)
    assert fingerprint(path) == before
    if journal == "wal" and "mode=ro" in uri:
        # A reader creates the log's shared-memory index and an empty log
        # where it can, and cannot remove them: another connection may be
        # using them. They hold nothing, and the next writer takes them over.
        assert beside(path) in ({}, {"-shm": 32768, "-wal": 0})
    else:
        assert beside(path) == {}


@pytest.fixture
def shared_dir():
    """A directory another user can reach (pytest's own tmp_path lies under
    a root-only directory), removed afterwards whatever its mode became."""
    directory = Path(tempfile.mkdtemp(prefix="quenlith-reliability-"))
    directory.chmod(0o755)
    yield directory
    directory.chmod(0o755)
    shutil.rmtree(directory)


def other_user() -> dict:
    if os.geteuid() != 0:
        return {}
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("running as root, and there is no user nobody to drop to")
    return {"uid": nobody.pw_uid, "gid": nobody.pw_gid}


@pytest.mark.parametrize("journal", JOURNALS)
@pytest.mark.parametrize(
    "file_mode, dir_mode",
    [
        pytest.param(0o444, 0o755, id="read-only-file"),
        # The file could be written, but no journal, log or log index can be
        # created beside it.
        pytest.param(0o666, 0o555, id="read-only-directory"),
    ],
)
def test_a_store_without_write_permission_reads_and_refuses_writes(shared_dir, file_mode, dir_mode, journal):
    path = shared_dir / "perm.db"
    before = make_store(path, journal)
    path.chmod(file_mode)
    shared_dir.chmod(dir_mode)
    outcomes = run_worker("read_only_as", 60, path=str(path), **other_user())
    del outcomes["package"]
    check_read_only_outcome(outcomes)
    assert fingerprint(path) == before
    assert stat.S_IMODE(path.stat().st_mode) == file_mode
    assert beside(path) == {}


@pytest.fixture
def private_package(tmp_path):
    """The installed package copied into a directory only its owner can
    enter, where a checkout in a private home directory keeps it."""
    import quenlith

    private = tmp_path / "private"
    private.mkdir(mode=0o700)
    shutil.copytree(Path(quenlith.__file__).parent, private / "quenlith")
    return private


def test_the_child_drops_to_another_user_with_the_package_in_a_private_directory(shared_dir, private_package):
    user = other_user()
    if not user:
        pytest.skip("only root drops to another user")
    path = shared_dir / "perm.db"
    make_store(path, "wal")
    path.chmod(0o444)
    env = {**os.environ, "PYTHONPATH": str(private_package)}
    outcomes = run_worker("read_only_as", 60, env=env, path=str(path), **user)
    assert outcomes.pop("package") == str(private_package / "quenlith")
    check_read_only_outcome(outcomes)


def test_a_missing_file_opened_read_only_is_an_error(tmp_path):
    outcomes = run_worker("exercise", 60, path=f"file:{tmp_path / 'none.db'}?mode=ro")
    assert outcomes == {"open": f"RuntimeError: storage error: unable to open database file: "
                                f"file:{tmp_path / 'none.db'}?mode=ro"}
    assert list(tmp_path.iterdir()) == []
