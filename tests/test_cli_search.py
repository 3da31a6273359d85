"""quenlith search and reindex, and the notice before a large file is indexed."""

import json
import sqlite3
import subprocess
import sys
from contextlib import closing

import pytest
from search_file import empty_index, write_index_as_porter

from quenlith import Runtime
from quenlith.search_index import events_to_index


def run(cwd, *args):
    return subprocess.run([sys.executable, "-m", "quenlith", *args], cwd=cwd, capture_output=True, text=True,
                          timeout=120)


@pytest.fixture
def store(tmp_path):
    rt = Runtime(str(tmp_path / "quenlith.db"), "coding")
    bug = rt.record("tests", "error", "test_cache fails after restart")
    rt.record("reviewer", "correction", "invalidate the cache on startup", overrides=bug)
    rt.record("ci", "observation", 'flaky: "NEAR" <script>alert(1)</script>')
    return tmp_path


def test_search_shows_relevance_and_salience_of_the_current_memories(store):
    result = run(store, "search", "what", "about", "the", "cache", "after", "restart?")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0].split()[:4] == ["ID", "RELEVANCE", "SALIENCE", "TIER"]
    # The overridden error is no answer of its own: its correction says what it corrects.
    assert "invalidate the cache on startup (corrects: test_cache fails after restart)" in result.stdout
    assert result.stdout.count("test_cache") == 1
    assert "invalidate the cache on startup (corrects:" in run(store, "search", "failed", "restart").stdout
    assert "no memories match" in run(store, "search", "failed", "restart", "--source", "ci").stdout
    everything = run(store, "search", "failed", "restart", "--all")
    assert "test_cache fails after restart" in everything.stdout and "overridden" in everything.stdout


def test_search_json_and_hostile_words(store):
    result = run(store, "search", '"NEAR"', "AND", "<script>", "--json")
    assert result.returncode == 0, result.stderr
    [hit] = json.loads(result.stdout)
    assert hit["content"] == 'flaky: "NEAR" <script>alert(1)</script>'
    assert {"relevance", "score", "overridden_by"} <= set(hit)


@pytest.mark.parametrize(
    "args, status, fragment",
    [
        (("search", "?!"), 1, "search error: the text has no words to search for"),
        (("search",), 2, "the following arguments are required: WORDS"),
        (("search", "cache", "--limit", str(2**63)), 2, "must be at most"),
        (("--db", "absent.db", "search", "cache"), 1, "no database at absent.db"),
    ],
)
def test_search_errors_are_one_line(store, args, status, fragment):
    result = run(store, *args)
    assert result.returncode == status
    assert "Traceback" not in result.stderr
    assert fragment in result.stderr.strip().splitlines()[-1]


def test_reindex_rebuilds_from_the_events(store):
    empty_index(str(store / "quenlith.db"))
    assert "search index rebuilt: 3 events" in run(store, "reindex").stdout
    assert "invalidate the cache" in run(store, "search", "cache").stdout


def test_the_pending_index_is_counted_before_opening(store):
    db = store / "quenlith.db"
    assert events_to_index(db) == 0  # already indexed
    write_index_as_porter(str(db))  # an earlier version's index is built again
    assert events_to_index(db) == 3
    with closing(sqlite3.connect(db)) as conn, conn:
        conn.execute("DROP TABLE memory_search_state")
    assert events_to_index(db) == 3
    assert events_to_index(store / "absent.db") == 0
    (store / "garbage.db").write_bytes(b"not a database at all" * 100)
    assert events_to_index(store / "garbage.db") == 0
    # A server indexes as it records: nothing to build, and nothing is opened to say so.
    assert events_to_index("postgresql://nobody@127.0.0.1:1/absent") == 0


def test_an_earlier_versions_index_is_built_again_once_with_a_notice(store, monkeypatch, capsys):
    from quenlith.cli import common, main

    db = str(store / "quenlith.db")
    Runtime(db).record("ops", "decision", "deploy on Tuesdays")
    write_index_as_porter(db)
    monkeypatch.setattr(common, "NOTICE_THRESHOLD", 1)  # the notice is for large files; this one is small
    assert main(["--db", db, "search", "deployments"]) == 0
    first = capsys.readouterr()
    assert "building the search index for 4 events" in first.err
    assert "deploy on Tuesdays" in first.out
    assert main(["--db", db, "search", "deployments"]) == 0
    assert "building the search index" not in capsys.readouterr().err
