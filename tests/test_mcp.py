"""The MCP server, started as a subprocess and driven by the SDK's own stdio client."""

import datetime as dt
import json
import os
import pathlib
import subprocess
import sys

import pytest

# mcp 1 shares the package name but not the API; mcp_types comes with mcp 2 only.
pytest.importorskip("mcp_types", reason="the MCP server needs the mcp package, version 2")
pytest.importorskip("mcp")

import anyio  # installed with mcp
from mcp import Client, StdioServerParameters, stdio_client

TIMEOUT = 30
TOOLS = {"remember", "recall", "forget_sweep", "memory_stats"}
TIERS_URI = "quenlith://stats/tiers"
SALIENCE_URI = "quenlith://stats/salience"
# read-only, destructive, idempotent. A sweep rescores and moves tiers but
# deletes nothing, so a host has no reason to ask a person to confirm it.
ANNOTATIONS = {
    "remember": (False, False, False),
    "recall": (True, False, True),
    "forget_sweep": (False, False, False),
    "memory_stats": (True, False, True),
}
# All a model reads of a memory; kind only when recall searched by text.
COMPACT_KEYS = {"content", "source", "tier", "time", "id"}


def serve(tmp_path, body, *, mode="auto", db=None, options=()):
    """Run `body(client)` against a server on `db` (default tmp_path/memory.db); the server ends with the client."""
    params = StdioServerParameters(
        command=sys.executable,
        # The way a host starts it: the package's command line, one subcommand.
        args=["-m", "quenlith", "mcp", "--db", db or str(tmp_path / "memory.db"), *options],
        cwd=str(tmp_path),  # not the repository root, whose quenlith/ has no compiled runtime
        # The tests' own modules (an embedder named by --embedder MODULE:NAME) are importable.
        env={**os.environ, "PYTHONPATH": str(pathlib.Path(__file__).parent)},
    )

    async def main():
        with anyio.fail_after(TIMEOUT):
            async with Client(stdio_client(params), mode=mode, read_timeout_seconds=TIMEOUT) as client:
                await body(client)

    anyio.run(main)


async def call(client, tool, arguments=None):
    """The structured result of a call that must succeed; its text content says the same."""
    result = await client.call_tool(tool, arguments or {})
    assert not result.is_error, result.content
    assert json.loads(result.content[0].text) == result.structured_content
    return result.structured_content


async def refused(client, tool, arguments=None):
    """The one line of text of a call that must come back as a tool error."""
    result = await client.call_tool(tool, arguments or {})
    assert result.is_error
    assert result.structured_content is None
    (content,) = result.content
    return content.text


async def read_json(client, uri):
    (content,) = (await client.read_resource(uri)).contents
    assert content.mime_type == "application/json"
    return json.loads(content.text)


def test_tools_and_resources(tmp_path, db):
    async def body(client):
        tools = {tool.name: tool for tool in (await client.list_tools()).tools}
        assert set(tools) == TOOLS
        for tool in tools.values():
            assert tool.description
            assert tool.input_schema["type"] == "object"
            assert tool.output_schema["type"] == "object"
        assert tools["remember"].input_schema["required"] == ["source", "kind", "content"]
        annotations = {name: tool.annotations for name, tool in tools.items()}
        assert {name: (hints.read_only_hint, hints.destructive_hint, hints.idempotent_hint)
                for name, hints in annotations.items()} == ANNOTATIONS
        assert not any(hints.open_world_hint for hints in annotations.values())
        resources = {str(resource.uri): resource for resource in (await client.list_resources()).resources}
        assert set(resources) == {TIERS_URI, SALIENCE_URI}

        bug = (await call(client, "remember", {"source": "tests", "kind": "error",
                                               "content": "test_cache fails after restart"}))["id"]
        fix = (await call(client, "remember", {"source": "reviewer", "kind": "correction",
                                               "content": "invalidate the cache on startup",
                                               "importance": "high", "overrides": bug}))["id"]
        earlier = dt.datetime.now(dt.timezone.utc).replace(microsecond=0) - dt.timedelta(hours=2)
        old = (await call(client, "remember", {"source": "ci", "kind": "observation",
                                               "content": "nightly build green",
                                               "timestamp": earlier.isoformat()}))["id"]
        assert len({bug, fix, old}) == 3

        # Both mention the cache, but the corrected one is history: only the correction comes back.
        (correction,) = (await call(client, "recall", {"text": "CACHE"}))["memories"]
        assert correction["id"] == fix and correction["tier"] == "hot" and correction["kind"] == "correction"
        (observation,) = (await call(client, "recall", {"source": "ci"}))["memories"]
        assert observation == {"content": "nightly build green", "source": "ci", "tier": "warm",
                               "time": earlier.strftime("%Y-%m-%d %H:%M"), "id": old}
        assert (await call(client, "recall", {"limit": 1}))["memories"][0]["id"] == fix

        assert await refused(client, "remember", {"source": "tests", "kind": "x", "content": "?"}) == (
            "unknown event kind: 'x'. Expected: user_action, observation, decision, error, correction")

        swept = await call(client, "forget_sweep")
        assert swept["total_processed"] == 3
        assert set(swept) == {"total_processed", "promoted", "demoted", "forgotten"}

        stats = await call(client, "memory_stats")
        assert stats["total_events"] == 3 and stats["policy"] == "balanced"
        assert stats["thresholds"] == {"hot": 2.0, "warm": 0.5, "cold": 0.05}
        assert stats["hot"] + stats["warm"] + stats["cold"] + stats["forgotten"] == 3
        (snapshot,) = stats["snapshots"]
        assert {tier: snapshot[tier] for tier in ("hot", "warm", "cold", "forgotten")} == {
            tier: stats[tier] for tier in ("hot", "warm", "cold", "forgotten")}

        tiers = await read_json(client, TIERS_URI)
        assert tiers == {key: stats[key] for key in ("total_events", "hot", "warm", "cold", "forgotten")}
        salience = await read_json(client, SALIENCE_URI)
        assert salience["total"] == len(salience["values"]) == 3 - stats["forgotten"]
        assert salience["values"] == sorted(salience["values"], reverse=True)
        assert salience["thresholds"] == {"hot": 2.0, "warm": 0.5, "cold": 0.05}

    serve(tmp_path, body, db=db)


BAD_CALLS = [
    ("remember", {"source": "a", "kind": "error", "content": 5}, "argument 'content' must be a string, not integer"),
    ("remember", {"source": "a", "kind": "error"}, "missing required argument 'content'"),
    ("remember", {"source": "a", "kind": "Error", "content": "c", "importance": "urgent"},
     "unknown event kind: 'Error'"),
    ("remember", {"source": "a", "kind": "error", "content": "c", "importance": "urgent"},
     "unknown importance: 'urgent'. Expected: low, normal, high, critical"),
    ("remember", {"source": "a", "kind": "error", "content": "c", "overrides": "not-a-uuid"},
     "invalid overrides UUID: invalid character: found `n` at 1"),
    ("remember", {"source": "a", "kind": "error", "content": "c", "overrides": "5f0c8b6e-9d3a-4a51-8a0e-2b7c1d4e6f80"},
     "storage error: FOREIGN KEY constraint failed (no recorded event has the id given in overrides: "
     "5f0c8b6e-9d3a-4a51-8a0e-2b7c1d4e6f80; nothing was stored)"),
    ("remember", {"source": "a", "kind": "error", "content": "c", "timestamp": "2024-01-15T10:30:00"},
     "invalid timestamp (expected RFC3339): premature end of input"),
    ("remember", {"source": "a", "kind": "error", "content": "c", "timestamp": "yesterday"},
     "invalid timestamp (expected RFC3339)"),
    ("recall", {"tier": "Hot"}, "unknown tier: 'Hot'. Expected: hot, warm, cold, forgotten"),
    ("recall", {"min_salience": "NaN"}, "argument 'min_salience' must be a number, not string"),
    ("recall", {"min_salience": True}, "argument 'min_salience' must be a number, not boolean"),
    ("recall", {"limit": 2**70}, "argument 'limit' must be at most"),
    ("recall", {"limit": 2**63}, "argument 'limit' must be at most"),
    ("recall", {"limit": -1}, "argument 'limit' must be at least 0"),
    ("recall", {"limit": 2.5}, "argument 'limit' must be an integer"),
    ("recall", {"limit": [1]}, "argument 'limit' must be an integer, not array"),
    ("recall", {"query": "cache"}, "unexpected argument 'query' for recall"),
    ("recall", {"text": " ?! -- "}, "search error: the text has no words to search for, only spaces or punctuation. "
     "Give recall some words to look for"),
    ("recall", {"text": ""}, "search error: the text has no words to search for, only spaces or punctuation. "
     "Give recall some words to look for"),
    ("memory_stats", {"snapshots": "all"}, "argument 'snapshots' must be an integer, not string"),
    ("forget_sweep", {"now": True}, "unexpected argument 'now' for forget_sweep"),
    ("drop_everything", {}, "unknown tool: 'drop_everything'. Expected: remember, recall, forget_sweep, memory_stats"),
]


def test_survives_bad_calls(tmp_path):
    async def body(client):
        for tool, arguments, message in BAD_CALLS:
            assert (await refused(client, tool, arguments)).startswith(message), (tool, arguments)
        # NaN cannot cross JSON: the client sends null, which means no bound.
        assert (await call(client, "recall", {"min_salience": float("nan")}))["memories"] == []
        with pytest.raises(Exception, match="unknown resource"):
            await client.read_resource("quenlith://stats/nothing")

        # None of the refused recordings left anything behind, and the server still answers.
        assert (await call(client, "memory_stats"))["total_events"] == 0
        kept = (await call(client, "remember", {"source": "a", "kind": "decision", "content": "still here",
                                                "importance": None, "overrides": None}))["id"]
        assert [m["id"] for m in (await call(client, "recall", {"text": "still", "limit": 5.0}))["memories"]] == [kept]
        assert (await read_json(client, TIERS_URI))["total_events"] == 1

    serve(tmp_path, body, mode="legacy")  # the initialize handshake that most hosts still speak


async def remember_all(client, memories):
    """Record (source, kind, content, extra arguments) in order; the ids by content.
    An overrides argument names the content of an earlier memory."""
    ids = {}
    for source, kind, content, extra in memories:
        arguments = {"source": source, "kind": kind, "content": content, **extra}
        if "overrides" in arguments:
            arguments["overrides"] = ids[arguments["overrides"]]
        ids[content] = (await call(client, "remember", arguments))["id"]
    return ids


KNOWN = [
    ("tests", "error", "test_cache fails after restart", {}),
    ("reviewer", "correction", "invalidate the cache on startup",
     {"importance": "high", "overrides": "test_cache fails after restart"}),
    ("ci", "observation", "deploy to staging failed: disk full", {}),
    ("agent", "decision", "we chose SQLite over Postgres for the single-file store", {}),
]


@pytest.mark.parametrize(
    "arguments, found, message",
    [
        ({"text": "caching"}, ["invalidate the cache on startup"], None),
        # The words of a question meet other forms of them; the corrected error is answered by its
        # correction.
        ({"text": "Why did the deploys fail?"},
         ["deploy to staging failed: disk full", "invalidate the cache on startup"], None),
        ({"text": "what did the reviewer say"}, ["invalidate the cache on startup"], None),
        pytest.param({"text": "POSTGRÈS?"}, ["we chose SQLite over Postgres for the single-file store"], None,
                     marks=pytest.mark.sqlite_only),
        ({"text": "Kubernetes/Helm-charts: état?"}, [],
         "no memory matched the words: kubernetes, helm, charts, etat"),
        ({"text": "cache cache", "source": "ci"}, [], "no memory matched the words: cache"),
    ],
    ids=["stem", "question", "source", "accent", "no-match", "filtered-out"],
)
def test_recall_by_words(tmp_path, db, arguments, found, message):
    async def body(client):
        ids = await remember_all(client, KNOWN)
        result = await call(client, "recall", arguments)
        assert [memory["content"] for memory in result["memories"]] == found
        assert result.get("message") == message
        for memory in result["memories"]:
            assert set(memory) - {"corrects"} == COMPACT_KEYS | {"kind"} and memory["id"] == ids[memory["content"]]
            corrected = [old["id"] for old in memory.get("corrects", [])]
            assert corrected == ([ids["test_cache fails after restart"]]
                                 if memory["content"] == "invalidate the cache on startup" else [])

    serve(tmp_path, body, db=db)


def test_a_store_with_vectors_is_served_and_what_it_remembers_gets_a_vector_later(tmp_path, db):
    from quenlith import Runtime

    def pets(texts):
        return [[1.0, 0.0] if "dog" in text or "cat" in text else [0.0, 1.0] for text in texts]

    with Runtime(db, embedder=pets) as runtime:
        runtime.record("agent", "observation", "pizza for lunch")

    async def body(client):
        await call(client, "remember", {"source": "agent", "kind": "observation", "content": "my dog naps all day"})
        result = await call(client, "recall", {"text": "dog"})
        assert [memory["content"] for memory in result["memories"]] == ["my dog naps all day"]
        assert (await call(client, "memory_stats"))["total_events"] == 2

    serve(tmp_path, body, db=db)
    # The server records without an embedder; the store's model embeds that memory afterwards.
    with Runtime(db, embedder=pets) as runtime:
        assert runtime.embedding_status()["embedded"] == 1
        assert runtime.embed_missing() == 1
        assert [(hit["content"], hit["ranking"]) for hit in runtime.search("cat")] == [
            ("my dog naps all day", "meaning")]


# The store's vectors come from the tests' pets embedder: "cat" shares no word with the dog.
@pytest.mark.parametrize("options, found, embedded", [
    ([], [], 1),
    (["--embedder", "pets_embedder:pets"], ["my dog naps all day"], 2),
])
def test_with_an_embedder_recall_searches_by_meaning_and_remember_embeds(tmp_path, db, options, found, embedded):
    from pets_embedder import pets
    from quenlith import Runtime

    with Runtime(db, embedder=pets) as runtime:
        runtime.record("agent", "observation", "pizza for lunch")

    async def body(client):
        await call(client, "remember", {"source": "agent", "kind": "observation", "content": "my dog naps all day"})
        result = await call(client, "recall", {"text": "cat"})
        assert [memory["content"] for memory in result["memories"]] == found

    serve(tmp_path, body, db=db, options=options)
    with Runtime(db, embedder=pets) as runtime:
        assert runtime.embedding_status()["embedded"] == embedded


def test_an_embedder_that_cannot_be_imported_is_one_line(tmp_path):
    done = start(tmp_path, "--db", str(tmp_path / "memory.db"), "--embedder", "no_such_module_here:embed")
    assert done.returncode == 2 and done.stdout == ""
    assert "argument --embedder: cannot import 'no_such_module_here'" in done.stderr


def test_recall_without_text_lists_the_strongest(tmp_path):
    an_hour_ago = dt.datetime.now(dt.timezone.utc) - dt.timedelta(hours=1)
    leap_second = an_hour_ago.strftime("%Y-%m-%dT%H:%M:60Z")
    odd_times = [
        # Stored as +10000-01-01T23:58:59+00:00, beyond datetime's years; dated ahead, it is the strongest.
        ("ci", "observation", "far ahead", {"timestamp": "9999-12-31T23:59:59-23:59"}),
        ("agent", "decision", "at a leap second", {"timestamp": leap_second}),
    ]
    repeats = [("ci", "observation", "nightly build green", {})] * 3

    async def body(client):
        ids = await remember_all(client, [*KNOWN, *repeats, *odd_times])
        listed = (await call(client, "recall"))["memories"]
        assert all(set(memory) == COMPACT_KEYS for memory in listed)
        assert listed[0] == {"content": "far ahead", "source": "ci", "tier": "hot", "time": "+10000-01-01 23:58",
                             "id": ids["far ahead"]}
        # Each content once, and the corrected error not at all.
        contents = [memory["content"] for memory in listed]
        assert sorted(contents) == sorted({content for _, _, content, _ in KNOWN + repeats + odd_times}
                                          - {"test_cache fails after restart"})
        (leap,) = [memory for memory in listed if memory["content"] == "at a leap second"]
        assert leap["time"] == leap_second[:16].replace("T", " ")

        # A limit counts what is shown, however many repeats and corrected memories rank among them.
        for limit in range(len(listed) + 1):
            assert (await call(client, "recall", {"limit": limit}))["memories"] == listed[:limit]
        # A search shows the same memory the same way, and adds its kind.
        (decision,) = (await call(client, "recall", {"text": "leap second"}))["memories"]
        assert decision == {"kind": "decision", **leap}

    serve(tmp_path, body)


def start(tmp_path, *args, code=None):
    command = [sys.executable, "-m", "quenlith.mcp_server"] if code is None else [sys.executable, "-c", code]
    return subprocess.run([*command, *args], check=False, cwd=tmp_path, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=TIMEOUT)


def test_missing_sdk_is_one_line(tmp_path):
    hide_sdk = ("import runpy, sys; sys.modules['mcp'] = sys.modules['mcp_types'] = None; "
                "runpy.run_module('quenlith.mcp_server', run_name='__main__')")
    result = start(tmp_path, "--db", str(tmp_path / "memory.db"), code=hide_sdk)
    assert result.returncode == 1
    assert result.stderr.count("\n") == 1 and "pip install 'quenlith[mcp]'" in result.stderr
    assert not (tmp_path / "memory.db").exists()


def test_unopenable_database_is_one_line(tmp_path):
    result = start(tmp_path, "--db", str(tmp_path / "no" / "such" / "memory.db"))
    assert result.returncode == 1
    assert result.stderr.count("\n") == 1 and "storage error: unable to open database file" in result.stderr
