"""Metadata on events: stored whole or refused whole, returned by the lookups, filtered by top-level keys."""

import asyncio
import json
import math
import sqlite3
from contextlib import closing

import pytest

from quenlith import Runtime
from quenlith.aio import AsyncRuntime
from quenlith.cli.migrate import migrate
from quenlith.cli.transfer import exported_memories, import_lines


@pytest.fixture
def rt(db):
    return Runtime(db)


TICKETS = [
    ("deploy the api on friday", {"ticket": "ABC-1", "points": 3, "urgent": True}),
    ("deploy the web app on monday", {"ticket": "ABC-2", "points": 3.0, "urgent": False, "owner": None}),
    ("deploy the worker next week", {"ticket": ["ABC-1"], "nested": {"ticket": "ABC-1"}}),
    ("deploy nothing at all", None),
]


@pytest.fixture
def tickets(rt):
    return [rt.record("agent", "decision", content, metadata=metadata) for content, metadata in TICKETS]


def test_metadata_round_trips_through_get_lineage_and_read_all(rt, tickets):
    for event_id, (_, metadata) in zip(tickets, TICKETS):
        assert rt.get(event_id)["metadata"] == metadata
    correction = rt.record("agent", "decision", "deploy the api on thursday", overrides=tickets[0],
                           metadata={"ticket": "ABC-1", "points": 5})
    assert [link["metadata"] for link in rt.lineage(correction)] == [TICKETS[0][1], {"ticket": "ABC-1", "points": 5}]
    assert {m["id"]: m["metadata"] for m in rt.read_all()["memories"]}[tickets[1]] == TICKETS[1][1]


def test_query_dicts_keep_their_keys(rt, tickets):
    assert "metadata" not in rt.query()[0]


def test_record_many_export_import_and_migrate_carry_metadata(rt, tmp_path):
    ids = rt.record_many([{"source": "a", "kind": "decision", "content": "one", "metadata": {"k": [1, "two"]}},
                          {"source": "a", "kind": "decision", "content": "two"}])
    assert [rt.get(i)["metadata"] for i in ids] == [{"k": [1, "two"]}, None]
    lines = [json.dumps(line).encode() for line in exported_memories(rt)]
    kept = Runtime(str(tmp_path / "kept.sqlite"))
    import_lines(kept, lines, lambda number, reason: pytest.fail(reason), keep_ids=True)
    assert [kept.get(i)["metadata"] for i in ids] == [{"k": [1, "two"]}, None]
    fresh = Runtime(str(tmp_path / "fresh.sqlite"))
    events = [b'{"source": "a", "kind": "decision", "content": "one", "metadata": {"k": [1, 12345678901234567890]}}',
              b'{"source": "a", "kind": "decision", "content": "two", "metadata": null}']
    outcome = import_lines(fresh, events, lambda number, reason: pytest.fail(reason))
    assert [fresh.get(i)["metadata"] for _, i in outcome.recorded] == [{"k": [1, 12345678901234567890]}, None]
    migrated = Runtime(str(tmp_path / "migrated.sqlite"))
    migrate(rt, migrated)
    assert migrated.get(ids[0])["metadata"] == {"k": [1, "two"]}


def test_absent_metadata_is_stored_as_null_text(tmp_path):
    path = str(tmp_path / "m.sqlite")
    rt = Runtime(path)
    rt.record("a", "decision", "plain")
    rt.record("a", "decision", "tagged", metadata={"b": 1, "a": "é"})
    with closing(sqlite3.connect(path)) as conn:
        stored = [row[0] for row in conn.execute("SELECT metadata FROM events ORDER BY rowid")]
    assert stored == ["null", '{"a":"é","b":1}']


@pytest.mark.parametrize(
    ("metadata", "error", "message"),
    [
        ({"x": math.nan}, RuntimeError, "invalid metadata: Out of range float values are not JSON compliant"),
        ({"x": math.inf}, RuntimeError, "invalid metadata: Out of range float values are not JSON compliant"),
        ({"x": {1, 2}}, TypeError, "argument 'metadata': Object of type set is not JSON serializable"),
        ({"x": "\ud800"}, RuntimeError, "invalid metadata: parse error"),
        ({"x\0": 1}, RuntimeError, "invalid metadata: a key or string holds the character U+0000"),
        ({"x": "a" * 70_000}, RuntimeError, "metadata too large: 70008 bytes (at most 65536)"),
        ("é" * 40_000, RuntimeError, "metadata too large"),
    ],
)
def test_hostile_metadata_is_refused_and_nothing_is_stored(rt, metadata, error, message):
    with pytest.raises(error) as raised:
        rt.record("a", "decision", "x", metadata=metadata)
    assert str(raised.value).startswith(message)
    with pytest.raises(error):
        rt.record_many([{"source": "a", "kind": "decision", "content": "ok"},
                        {"source": "a", "kind": "decision", "content": "x", "metadata": metadata}])
    assert rt.count() == 0


@pytest.mark.parametrize("depth", [17, 100, 100_000])
def test_deep_nesting_is_refused(rt, depth):
    value: object = 1
    for _ in range(depth):
        value = [value]
    with pytest.raises(RuntimeError, match="metadata nested too deeply|invalid metadata"):
        rt.record("a", "decision", "x", metadata=value)
    circular: list[object] = []
    circular.append(circular)
    with pytest.raises(RuntimeError, match="invalid metadata: Circular reference detected"):
        rt.record("a", "decision", "x", metadata=circular)
    assert rt.count() == 0


def test_sixteen_levels_are_kept(rt):
    value: object = "deep"
    for _ in range(16):
        value = {"k": value}
    assert rt.get(rt.record("a", "decision", "x", metadata=value))["metadata"] == value


FILTERS = [
    ({"ticket": "ABC-1"}, [0]),
    ({"ticket": "abc-1"}, []),
    ({"points": 3}, [0, 1]),
    ({"points": 3.0, "urgent": False}, [1]),
    ({"urgent": True}, [0]),
    ({"urgent": 1}, []),
    ({"owner": None}, [1]),
    ({"nested": None}, []),
    ({}, [0, 1, 2, 3]),
]


@pytest.mark.parametrize(("metadata", "expected"), FILTERS)
def test_query_page_and_search_filter_by_top_level_keys(rt, tickets, metadata, expected):
    wanted = sorted(tickets[i] for i in expected)
    assert sorted(m["id"] for m in rt.query_page(metadata=metadata, limit=100)["memories"]) == wanted
    assert sorted(hit["id"] for hit in rt.search("deploy", metadata=metadata)) == wanted


def test_filters_combine_with_the_other_conditions(rt, tickets):
    rt.record("other", "decision", "deploy the api on friday", metadata={"ticket": "ABC-1"})
    hits = rt.search("deploy api", source="agent", metadata={"ticket": "ABC-1"})
    assert [(hit["id"], hit["metadata"]["ticket"]) for hit in hits] == [(tickets[0], "ABC-1")]
    page = rt.query_page(source="other", metadata={"ticket": "ABC-1"})
    assert [m["source"] for m in page["memories"]] == ["other"]


def test_a_filter_pages_without_skipping(rt):
    ids = [rt.record("a", "decision", f"note {i}", metadata={"even": i % 2 == 0}) for i in range(9)]
    seen, after = [], None
    while True:
        page = rt.query_page(limit=2, after=after, metadata={"even": True})
        seen += [m["id"] for m in page["memories"]]
        if (after := page["next"]) is None:
            break
    assert sorted(seen) == sorted(ids[0::2])


@pytest.mark.parametrize(
    ("metadata", "error", "message"),
    [
        (["ticket"], TypeError, "argument 'metadata': expected a dict of keys and values, found 'list'"),
        ({"tags": ["a"]}, RuntimeError,
         "metadata filter value of 'tags' must be a string, a number, true, false or null (found array)"),
        ({"x": math.nan}, RuntimeError, "invalid metadata: Out of range float values"),
        ({f"k{i}": i for i in range(33)}, RuntimeError, "metadata filter names too many keys: at most 32"),
    ],
)
def test_bad_filters_are_refused(rt, tickets, metadata, error, message):
    for call in (lambda: rt.query_page(metadata=metadata), lambda: rt.search("deploy", metadata=metadata)):
        with pytest.raises(error) as raised:
            call()
        assert str(raised.value).startswith(message)


def test_a_correction_answers_only_when_it_holds_the_filter_too(rt):
    first = rt.record("a", "decision", "the release goes out on friday", metadata={"live": True})
    rt.record("a", "correction", "not happening after all", overrides=first, metadata={"live": False})
    assert rt.search("release friday", metadata={"live": True}) == []
    again = rt.record("a", "decision", "the release goes out on monday", metadata={"live": True})
    current = rt.record("a", "correction", "release moved to tuesday", overrides=again, metadata={"live": True})
    assert [hit["id"] for hit in rt.search("release monday", metadata={"live": True})] == [current]


def test_the_async_runtime_passes_metadata_through(rt):
    async def remember_and_find():
        memory = AsyncRuntime(rt)
        event_id = await memory.record("a", "decision", "ship the api first", metadata={"ticket": "ABC-9"})
        return event_id, await memory.search("api", metadata={"ticket": "ABC-9"})

    event_id, hits = asyncio.run(remember_and_find())
    assert [(hit["id"], hit["metadata"]) for hit in hits] == [(event_id, {"ticket": "ABC-9"})]
