"""Forgetting on request: delete, delete_many, redact and purge, on both
backends, and on SQLite no trace of the removed text left in the files."""

import random
import sqlite3
import threading
import uuid
from contextlib import closing
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest

from quenlith import Runtime


def ago(**delta):
    return (datetime.now(timezone.utc) - timedelta(**delta)).isoformat()


@pytest.fixture
def rt(db):
    with Runtime(db, "coding") as runtime:
        yield runtime


def found_by_any_method(rt, word, memory_id):
    """Whether any reading method still shows the memory or the word."""
    return (
        rt.get(memory_id) is not None
        or any(hit["id"] == memory_id or word in hit["content"] for hit in rt.search(word, include_overridden=True))
        or any(memory["id"] == memory_id for memory in rt.query(limit=1000))
        or any(memory["id"] == memory_id
               for memory in rt.query_page(limit=1000, include_forgotten=True)["memories"])
        or any(memory["id"] == memory_id for memory in rt.read_all()["memories"])
    )


# --- delete ---------------------------------------------------------------------


def test_delete_removes_the_memory_from_every_reading_and_its_links(rt):
    corrected = rt.record("agent", "decision", "deploy with the blue pipeline")
    correction = rt.record("agent", "correction", "deploy with the quokka pipeline", overrides=corrected)
    other = rt.record("agent", "decision", "keep the cache warm")
    rt.pin(correction)
    demoted = rt.get(corrected)
    assert rt.delete(correction) is True
    assert not found_by_any_method(rt, "quokka", correction)
    assert rt.count() == 2 and rt.inspect()["total_events"] == 2
    # What it corrected keeps its own (demoted) state, without the link.
    kept = rt.get(corrected)
    assert (kept["salience"], kept["tier"], kept["overridden_by"], kept["is_overridden"]) == (
        demoted["salience"], demoted["tier"], [], False)
    assert [memory["id"] for memory in rt.lineage(corrected)] == [corrected]
    assert rt.get(other) is not None
    assert rt.delete(correction) is False


def test_delete_of_a_memory_that_corrected_nothing_leaves_what_corrects_it(rt):
    first = rt.record("agent", "decision", "use port 8080")
    fix = rt.record("agent", "correction", "use port 9090", overrides=first)
    assert rt.delete(first) is True
    assert rt.get(fix)["content"] == "use port 9090"
    assert [memory["id"] for memory in rt.lineage(fix)] == [fix]


def test_delete_many_reports_what_was_deleted_and_what_was_absent(rt):
    a = rt.record("agent", "decision", "alpha")
    b = rt.record("agent", "decision", "beta")
    missing = str(uuid.uuid4())
    outcome = rt.delete_many([b, missing, a.upper(), b])
    assert outcome == {"deleted": [b, a], "absent": [missing]}
    assert rt.count() == 0
    assert rt.delete_many([]) == {"deleted": [], "absent": []}


@pytest.mark.parametrize("call", [
    lambda rt: rt.delete("not-a-uuid"),
    lambda rt: rt.delete_many(["not-a-uuid"]),
    lambda rt: rt.redact("not-a-uuid"),
])
def test_a_malformed_id_is_refused_and_nothing_is_deleted(rt, call):
    rt.record("agent", "decision", "kept")
    with pytest.raises(RuntimeError, match="invalid id UUID"):
        call(rt)
    assert rt.count() == 1


def test_a_new_event_after_deleting_the_newest_is_found_by_search(rt):
    rt.record("agent", "decision", "older note")
    newest = rt.record("agent", "decision", "newest note")
    assert rt.delete(newest)
    fresh = rt.record("agent", "decision", "pelican arrives")
    assert [hit["id"] for hit in rt.search("pelican")] == [fresh]
    assert rt.search("newest") == []


def test_a_repetition_keeps_the_count_it_was_given_when_an_earlier_copy_is_deleted(rt):
    first = rt.record("agent", "observation", "build is slow")
    second = rt.record("agent", "observation", "build is slow")
    assert rt.get(second)["occurrence_count"] == 2
    rt.delete(first)
    assert rt.get(second)["occurrence_count"] == 2
    third = rt.record("agent", "observation", "build is slow")
    assert rt.get(third)["occurrence_count"] == 2  # the copies present when it was recorded


# --- redact ---------------------------------------------------------------------


def test_redact_replaces_the_text_and_keeps_the_memory(rt):
    target = rt.record("agent", "decision", "the wombat password is hunter2", "high")
    fix = rt.record("agent", "correction", "rotate the keys", overrides=target)
    rt.pin(target)
    before = rt.get(target)
    assert rt.redact(target) is True
    after = rt.get(target)
    assert after["content"] == "[redacted]"
    for key in ("salience", "tier", "occurrence_count", "overridden_by", "pinned", "kind", "importance", "source"):
        assert after[key] == before[key], key
    assert rt.search("wombat") == []
    assert [hit["id"] for hit in rt.search("redacted", include_overridden=True)] == [target]
    assert [memory["id"] for memory in rt.lineage(fix)] == [target, fix]
    assert rt.redact(target, replacement="[removed at the user's request]") is True
    assert rt.get(target)["content"] == "[removed at the user's request]"
    assert rt.redact(str(uuid.uuid4())) is False


# --- purge ----------------------------------------------------------------------


def seed_for_purge(rt):
    ids = {
        "old_forgotten": rt.record("cron", "observation", "old routine", "low", timestamp=ago(days=400)),
        "old_forgotten_pinned": rt.record("cron", "observation", "old pinned", "low", timestamp=ago(days=400)),
        "old_kept": rt.record("user", "decision", "old decision", "high", timestamp=ago(hours=5)),
        "recent_cron": rt.record("cron", "observation", "recent routine"),
        "recent_user": rt.record("user", "user_action", "recent action"),
    }
    rt.pin(ids["old_forgotten_pinned"])
    return ids


@pytest.mark.parametrize(("filters", "gone"), [
    ({"forgotten_before": ago(days=90)}, {"old_forgotten"}),
    ({"source": "cron"}, {"old_forgotten", "recent_cron"}),
    ({"kind": "user_action"}, {"recent_user"}),
    ({"before": ago(hours=1)}, {"old_forgotten", "old_kept"}),
    ({"before": datetime.now(timezone.utc) - timedelta(hours=1), "source": "user"}, {"old_kept"}),
    ({"source": "nobody"}, set()),
])
def test_purge_deletes_the_unpinned_memories_matching_every_filter(rt, filters, gone):
    ids = seed_for_purge(rt)
    assert rt.get(ids["old_kept"])["tier"] != "Forgotten"
    assert rt.purge(**filters, dry_run=True) == len(gone)
    assert rt.count() == len(ids)
    snapshots = rt.get_snapshots()
    assert rt.purge(**filters) == len(gone)
    left = {name for name, memory_id in ids.items() if rt.get(memory_id) is not None}
    assert left == set(ids) - gone
    assert rt.get_snapshots() == snapshots


def test_purge_works_through_many_slices(rt):
    rt.record_many([{"source": "bulk", "kind": "observation", "content": f"line {i}"} for i in range(1234)])
    rt.record("keep", "decision", "kept")
    assert rt.purge(source="bulk", dry_run=True) == 1234
    assert rt.purge(source="bulk") == 1234
    assert rt.count() == 1
    assert rt.search("line") == []


@pytest.mark.parametrize(("filters", "message"), [
    ({}, "purge needs at least one of forgotten_before, source, kind or before"),
    ({"dry_run": True}, "purge needs at least one"),
    ({"kind": "gossip"}, "gossip"),
])
def test_purge_refuses_no_filter_and_bad_values(rt, filters, message):
    rt.record("agent", "decision", "kept")
    with pytest.raises(RuntimeError, match=message):
        rt.purge(**filters)
    assert rt.count() == 1


# --- nothing left in the files (SQLite) -------------------------------------------


def files_holding(directory: Path, needle: bytes) -> list[str]:
    return [path.name for path in directory.iterdir()
            if path.is_file() and needle in path.read_bytes().lower()]


@pytest.mark.sqlite_only
@pytest.mark.parametrize(("operation", "field"), [("delete", "content"), ("delete", "source"),
                                                  ("redact", "content"), ("purge", "source")])
def test_no_trace_of_a_removed_secret_is_left_beside_the_store(sqlite_db, operation, field):
    directory = Path(sqlite_db).parent
    # Lower-case letters and digits: the word index keeps words folded, and
    # the stemmer may cut an ending, so the scan looks for the secret less
    # its last characters. No other word starts with 'z'.
    secret = "zqx" + uuid.uuid4().hex
    needle = secret[:-6].encode()
    with Runtime(sqlite_db) as rt:
        rt.record_many([{"source": "agent", "kind": "observation", "content": f"routine line {i}"}
                        for i in range(300)])
        fields = {"source": "agent", "content": f"the token is {secret} keep it safe"}
        if field == "source":
            fields = {"source": f"tool {secret}", "content": "a call that failed"}
        target = rt.record(fields["source"], "error", fields["content"])
        rt.record_many([{"source": "agent", "kind": "observation", "content": f"later line {i}"}
                        for i in range(300)])
        rt.search(secret)
        assert files_holding(directory, needle)
        if operation == "delete":
            assert rt.delete(target)
        elif operation == "redact":
            assert rt.redact(target)
        else:
            assert rt.purge(source=fields["source"]) == 1
        assert not files_holding(directory, needle)
        assert rt.search(secret) == []
        assert len(rt.search("routine")) > 0
    assert not files_holding(directory, needle)


def secrets_in_interior_pages(path: str, secrets: list[str]) -> list[str]:
    """The secrets found in an interior page of an index B-tree (a WITHOUT
    ROWID table's or an index's, whose keys are texts) of the checkpointed file."""
    with closing(sqlite3.connect(path)) as conn:
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        page_size = conn.execute("PRAGMA page_size").fetchone()[0]
    data = Path(path).read_bytes()
    pages = [data[at:at + page_size] for at in range(0, len(data), page_size)]
    interior = [page for number, page in enumerate(pages) if page[100 if number == 0 else 0] == 2]
    return [secret for secret in secrets if any(secret[:-6].encode() in page for page in interior)]


@pytest.mark.sqlite_only
@pytest.mark.parametrize("operation", ["delete", "redact", "purge"])
def test_a_secret_kept_in_an_interior_page_of_the_word_tables_leaves_no_trace(sqlite_db, operation):
    # Thousands of distinct words make the word tables B-trees of several
    # levels; in an index B-tree an interior page holds whole keys, so some
    # secrets are kept there, not only in leaves.
    directory = Path(sqlite_db).parent
    rng = random.Random(31)
    with Runtime(sqlite_db) as rt:
        ids = {}
        for _ in range(10):
            rt.record_many([{"source": "agent", "kind": "observation",
                             "content": " ".join(f"w{rng.getrandbits(40):010x}" for _ in range(8))}
                            for _ in range(300)])
            for _ in range(30):
                secret = f"zqx{rng.getrandbits(128):032x}"
                ids[secret] = rt.record(f"tool {secret}" if operation == "purge" else "agent", "error",
                                        f"the token is {secret} keep it safe")
    interior = secrets_in_interior_pages(sqlite_db, list(ids))
    assert interior, "no secret landed in an interior page: the store is too small to show anything"
    with Runtime(sqlite_db) as rt:
        for secret in interior:
            if operation == "delete":
                assert rt.delete(ids[secret])
            elif operation == "redact":
                assert rt.redact(ids[secret])
            else:
                assert rt.purge(source=f"tool {secret}") == 1
        assert rt.search(interior[0]) == []
    assert [secret for secret in interior if files_holding(directory, secret[:-6].encode())] == []


@pytest.mark.sqlite_only
def test_a_delete_while_another_connection_keeps_recording_finishes_and_leaves_no_trace(sqlite_db):
    # Big enough that merging its word index takes several steps, between
    # which the other connection adds segments of its own.
    directory = Path(sqlite_db).parent
    secret = "zqx" + uuid.uuid4().hex
    needle = secret[:-6].encode()
    with Runtime(sqlite_db) as rt:
        for start in range(0, 40_000, 10_000):
            rt.record_many([{"source": "agent", "kind": "observation", "content": f"routine line {i} of the day"}
                            for i in range(start, start + 10_000)])
        target = rt.record("agent", "error", f"the token is {secret} keep it safe")
        rt.record_many([{"source": "agent", "kind": "observation", "content": f"later line {i}"} for i in range(300)])
        stop = threading.Event()
        recorded: list[str] = []

        def keep_recording() -> None:
            with Runtime(sqlite_db) as other:
                while not stop.is_set():
                    recorded.append(other.record("other", "observation", f"meanwhile {len(recorded)}"))

        writer = threading.Thread(target=keep_recording)
        writer.start()
        try:
            assert rt.delete(target)
        finally:
            stop.set()
            writer.join()
        assert recorded, "the other connection recorded nothing during the delete"
        assert rt.search(secret) == []
        # What the other connection wrote meanwhile is indexed as usual.
        assert [hit["id"] for hit in rt.search(f"meanwhile {len(recorded) - 1}", limit=1)] == [recorded[-1]]
    # The log may have been held by the other connection at the delete's
    # truncation; closing the last connection empties it.
    assert not files_holding(directory, needle)


# --- the stubs and the asynchronous runtime ------------------------------------------


@pytest.mark.parametrize("name", ["delete", "delete_many", "redact", "purge"])
def test_the_stub_documents_each_method_as_the_module_does(name):
    import ast

    import quenlith

    stub = Path(quenlith.__file__).with_name("quenlith_runtime.pyi")
    tree = ast.parse(stub.read_text())
    runtime = next(node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "Runtime")
    method = next(node for node in runtime.body if isinstance(node, ast.FunctionDef) and node.name == name)
    assert ast.get_docstring(method) == getattr(Runtime, name).__doc__


def test_the_asynchronous_runtime_forgets_too(db):
    import asyncio

    from quenlith.aio import AsyncRuntime

    async def scenario():
        async with AsyncRuntime(Runtime(db)) as rt:
            a = await rt.record("agent", "decision", "alpha")
            b = await rt.record("cron", "observation", "beta")
            c = await rt.record("agent", "decision", "gamma")
            assert await rt.redact(a, "[gone]") is True
            assert await rt.delete(b) is True
            assert await rt.delete_many([c, b]) == {"deleted": [c], "absent": [b]}
            assert await rt.purge(source="agent", dry_run=True) == 1
            assert await rt.purge(source="agent") == 1
            return await rt.count()

    assert asyncio.run(scenario()) == 0


# --- the command line ------------------------------------------------------------------


def cli(capsys, db, *args):
    from quenlith.cli import main

    status = main(["--db", db, *args])
    captured = capsys.readouterr()
    return status, captured.out, captured.err


def test_the_commands_delete_redact_and_purge(db, capsys):
    with Runtime(db) as rt:
        a = rt.record("agent", "decision", "alpha secret")
        b = rt.record("cron", "observation", "beta")
        c = rt.record("cron", "observation", "gamma")
        d = rt.record("agent", "decision", "delta")
    missing = str(uuid.uuid4())
    assert cli(capsys, db, "delete", d, missing) == (1, f"deleted {d}\nabsent {missing}\n", "")
    assert cli(capsys, db, "redact", a)[:2] == (0, f"redacted {a}\n")
    status, _, err = cli(capsys, db, "redact", missing)
    assert status == 1 and f"no event has the id {missing}" in err
    assert cli(capsys, db, "purge", "--source", "cron", "--dry-run")[:2] == (0, "would delete 2 memories\n")
    assert cli(capsys, db, "purge", "--source", "cron")[:2] == (0, "deleted 2 memories\n")
    status, _, err = cli(capsys, db, "purge")
    assert status == 1 and "purge needs at least one of" in err
    with Runtime(db) as rt:
        assert [m["id"] for m in rt.read_all()["memories"]] == [a]
        assert rt.get(a)["content"] == "[redacted]"
        assert {b, c, d}.isdisjoint(m["id"] for m in rt.query(limit=100))


# --- the MCP server --------------------------------------------------------------------


def test_the_mcp_forget_tool_is_offered_only_when_allowed_and_marked_destructive(db):
    from quenlith.mcp_server import FORGET_TOOL, Memory, ToolFailure

    assert FORGET_TOOL.destructive and not FORGET_TOOL.read_only
    with Runtime(db) as rt:
        kept = rt.record("agent", "decision", "kept")
        secret = rt.record("user", "user_action", "my health record says")
        plain = Memory(rt)
        assert "forget" not in plain.tools()
        with pytest.raises(ToolFailure, match="unknown tool: 'forget'"):
            plain.call("forget", {"ids": [secret]})
        allowed = Memory(rt, allow_forget=True)
        assert allowed.tools()["forget"] is FORGET_TOOL
        missing = str(uuid.uuid4())
        assert allowed.call("forget", {"ids": [secret, missing]}) == {"deleted": [secret], "absent": [missing]}
        with pytest.raises(ToolFailure, match="must be a list of id texts"):
            allowed.call("forget", {"ids": [1]})
        with pytest.raises(ToolFailure, match="argument 'ids' must be an array"):
            allowed.call("forget", {"ids": "x"})
        assert rt.get(secret) is None and rt.get(kept) is not None
