"""Ranked full-text search: matching, ranking, filters, and the index's upkeep."""

import os
import sqlite3
import stat
import uuid
from contextlib import closing

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from search_file import drop_index, index_entries, write_index_as_porter

from quenlith import Runtime

QUERY_KEYS = ["id", "content", "source", "salience", "tier", "occurrence_count", "timestamp", "is_overridden"]
SEARCH_KEYS = QUERY_KEYS + ["kind", "importance", "overridden_by", "relevance", "score", "similarity", "ranking",
                             "corrects", "metadata"]
LONG_AGO = "2001-01-01T00:00:00Z"


@pytest.fixture
def rt(db):
    return Runtime(db, "coding")


def execute(db, sql, *params):
    with closing(sqlite3.connect(db)) as conn, conn:
        return conn.execute(sql, params).fetchall()


def contents(hits):
    return [hit["content"] for hit in hits]


def insert_event_behind_the_index(db, content, source="legacy"):
    """An event and its memory as a writer that knows nothing of the index stores them."""
    event_id = str(uuid.uuid4())
    with closing(sqlite3.connect(db)) as conn, conn:
        conn.execute(
            "INSERT INTO events (id, timestamp, source, kind, content, metadata, importance)"
            " VALUES (?, '2026-01-01T00:00:00+00:00', ?, 'observation', ?, 'null', 'normal')",
            (event_id, source, content),
        )
        conn.execute(
            "INSERT INTO memory_state (event_id, salience, tier, occurrence_count, last_accessed)"
            " VALUES (?, 1.0, 'warm', 1, '2026-01-01T00:00:00+00:00')",
            (event_id,),
        )
    return event_id


# --- What matches, and in which order -------------------------------------------


@pytest.fixture
def team_store(rt):
    rt.record("planner", "decision", "use SQLite for the cache layer", "high")
    rt.record("tests", "error", "the payment test is failing on CI")
    rt.record("ci", "observation", "build failed twice on the release branch")
    rt.record("reviewer", "correction", "always run migrations before deploying")
    rt.record("user", "user_action", "Prefers the café near the office")
    rt.record("ops", "observation", "the the the cache", "low")
    return rt


@pytest.mark.parametrize(
    "text, expected_first",
    [
        # Stems meet: "fails" finds "failing" and "failed".
        ("fails", {"the payment test is failing on CI", "build failed twice on the release branch"}),
        # Case and diacritics are folded (PostgreSQL's text search folds case only).
        pytest.param("CAFE", {"Prefers the café near the office"}, marks=pytest.mark.sqlite_only),
        # The source is indexed: a question naming who said it finds it.
        ("what did the reviewer say", {"always run migrations before deploying"}),
        # A whole question in the agent's own words.
        ("what did we decide about caching for SQLite?", {"use SQLite for the cache layer"}),
        ("Which TEST failed on CI?", {"the payment test is failing on CI"}),
    ],
)
def test_words_stems_and_sources_are_found(team_store, text, expected_first):
    hits = team_store.search(text)
    assert hits, text
    assert contents(hits[: len(expected_first)]) == sorted(expected_first, key=contents(hits).index)
    assert all(hits[i]["score"] >= hits[i + 1]["score"] for i in range(len(hits) - 1))


# Word families as Snowball's English stemmer joins them, on SQLite and in
# PostgreSQL's English text search alike: each row's words find one another,
# and only one another.
STEM_FAMILIES = [
    ("deploy", "deployment", "deployments", "deployed", "deploying"),
    ("connect", "connection", "connections", "connected", "connecting"),
    ("fail", "fails", "failed", "failing"),
    ("failure", "failures"),  # a noun of its own to the stemmer: "failur"
    ("run", "runs", "running"),
    ("ran",),  # irregular forms are not stems
    ("flaky", "flakiness"),
    ("flake", "flakes"),
    ("migrate", "migrated", "migration", "migrations"),
    ("cache", "cached", "caching", "caches"),
]


@pytest.fixture
def word_forms(rt):
    for family in STEM_FAMILIES:
        for word in family:
            rt.record("notes", "observation", f"{word} noted")
    return rt


@pytest.mark.parametrize("family", STEM_FAMILIES, ids=lambda family: family[0])
def test_forms_of_a_word_find_one_another(word_forms, family):
    for word in family:
        found = {hit["content"].split()[0] for hit in word_forms.search(word.upper(), limit=50)}
        assert found == set(family), word


# Words of any script, long ones past the stemmer's bound among them, apart
# by blanks and punctuation (ones SQLite's Unicode tables know as such).
_WORD = st.text(st.characters(categories=["L", "M", "N"]), min_size=1, max_size=40)
_SEPARATOR = st.text(st.sampled_from(" \t\n\u00a0\u3000.,;:!?()[]{}'\"-/_*+=<>|&^%$#@~`\u2014\u00bf"),
                     min_size=1, max_size=3)


@settings(max_examples=150, deadline=None)
@given(words=st.lists(st.tuples(_WORD, _SEPARATOR), min_size=1, max_size=8))
def test_a_memory_is_found_by_each_of_its_own_words(words):
    # The index and the question read words through the same tokenizer, so
    # whatever form a word is stemmed to, asking with it finds its memory.
    content = "".join(word + separator for word, separator in words)
    rt = Runtime(":memory:")
    recorded = rt.record("notes", "observation", content)
    for word, _ in words:
        try:
            hits = rt.search(word)
        except RuntimeError as error:
            assert "has no words to search for" in str(error), word
            continue
        assert [hit["id"] for hit in hits] == [recorded], word


def test_matching_most_words_beats_a_stronger_memory_matching_one_common_word(rt):
    for n in range(30):
        rt.record("ops", "observation", f"deploy finished for service {n}")
    rt.record("ops", "decision", "deploy the service", "critical")  # strong, shares one common word
    weak = rt.record("ops", "observation", "rollback of the payments deploy after the outage", "low")
    hits = rt.search("payments rollback deploy outage")
    assert hits[0]["id"] == weak
    assert hits[0]["salience"] < max(hit["salience"] for hit in hits)


def test_among_equal_matches_the_more_salient_comes_first(rt):
    low = rt.record("alpha", "observation", "rotate the signing keys", "low")
    high = rt.record("bravo", "observation", "rotate the signing keys", "critical")
    hits = rt.search("signing keys")
    assert [hit["id"] for hit in hits] == [high, low]
    assert hits[0]["relevance"] == pytest.approx(hits[1]["relevance"])
    assert hits[0]["score"] > hits[1]["score"]


def test_equal_scores_come_back_in_a_fixed_order(rt):
    ids = [rt.record("agent", "observation", f"twin note {n % 2}") for n in range(6)]
    first = rt.search("twin note", distinct=False)
    assert [hit["id"] for hit in first] == [hit["id"] for hit in rt.search("twin note", distinct=False)]
    assert sorted(hit["id"] for hit in first) == sorted(ids)


def test_hits_carry_the_query_keys_and_what_search_adds(team_store):
    hit = team_store.search("cache layer")[0]
    assert list(hit) == SEARCH_KEYS
    assert (hit["kind"], hit["importance"], hit["overridden_by"]) == ("decision", "high", [])
    assert hit["relevance"] > 0 and hit["score"] >= hit["relevance"]
    query_view = {key: hit[key] for key in QUERY_KEYS}
    assert query_view in team_store.query("cache layer")


@pytest.mark.parametrize(
    "text",
    [
        'cache"',
        "cache AND",
        "OR cache",
        "NEAR(cache layer)",
        "cache*",
        "content: cache",
        "^cache",
        "-cache +layer",
        "(cache",
        "cache?",
        "'; DROP TABLE events; --",
        "caché ☃ 缓存 \U0001f600",
        "cache\0layer",
        "word " * 5000,
    ],
)
def test_any_text_is_words_never_syntax(team_store, text):
    hits = team_store.search(text)
    assert isinstance(hits, list)
    assert team_store.count() == 6


@pytest.mark.parametrize(
    "text, expected",
    [
        ("a" * 2047, set()),
        ("z" * 2046, set()),
        ("\u00e9" * 1024, set()),  # 2,048 bytes
        ("x" * 5000, set()),
        ("cache " + "q" * 2047, {"use SQLite for the cache layer", "the the the cache"}),
        ("w" * 3000 + " layer " + "v" * 2047, {"use SQLite for the cache layer"}),
    ],
    ids=["2047", "2046", "2048-bytes", "5000", "with-a-word", "between-words"],
)
def test_a_word_too_long_to_index_matches_nothing_and_fails_nothing(team_store, text, expected):
    hits = team_store.search(text)
    assert set(contents(hits)) == expected
    assert all(sorted(hit) == sorted(SEARCH_KEYS) for hit in hits)


@pytest.mark.parametrize("text", ["", "   ", "?!", "*", '"', "-- * ()", '"""'])
def test_a_text_without_words_is_an_error(team_store, text):
    with pytest.raises(RuntimeError, match="^search error: the text has no words to search for"):
        team_store.search(text)


@pytest.mark.parametrize(
    "args, kwargs, exception, message",
    [
        ((), {}, TypeError, "Runtime.search() missing 1 required positional argument: 'text'"),
        (("cache", 5), {}, TypeError, "Runtime.search() takes 1 positional argument but 2 were given"),
        ((None,), {}, TypeError, "argument 'text': 'NoneType' object cannot be converted to 'PyString'"),
        (("cache",), {"distinct": 1}, TypeError, "argument 'distinct': 'int' object cannot be converted to 'PyBool'"),
        (("cache",), {"tier": "Hot"}, RuntimeError, "unknown tier: 'Hot'. Expected: hot, warm, cold, forgotten"),
        (("cache",), {"limit": -1}, OverflowError, None),
        (("cache",), {"colour": "red"}, TypeError, "Runtime.search() got an unexpected keyword argument 'colour'"),
    ],
)
def test_bad_arguments(team_store, args, kwargs, exception, message):
    with pytest.raises(exception) as raised:
        team_store.search(*args, **kwargs)
    if message is not None:
        assert str(raised.value) == message


# --- Filters ---------------------------------------------------------------------


def test_filters_narrow_the_results(team_store):
    assert contents(team_store.search("cache", source="planner")) == ["use SQLite for the cache layer"]
    assert all(hit["tier"] == "Warm" for hit in team_store.search("cache", tier="warm"))
    assert all(hit["salience"] >= 2.0 for hit in team_store.search("cache", min_salience=2))
    assert len(team_store.search("cache", limit=1)) == 1
    assert team_store.search("cache", limit=0) == []


def test_forgotten_memories_are_left_out_of_a_live_only_search(rt):
    rt.record("user", "observation", "the old staging password policy", timestamp=LONG_AGO)
    rt.sweep()
    assert rt.inspect()["forgotten"] == 1
    assert rt.search("staging password", include_forgotten=False) == []
    [hit] = rt.search("staging password")
    assert hit["tier"] == "Forgotten"


def test_overridden_memories_are_history_unless_asked_for(rt):
    bug = rt.record("tests", "error", "test_cache fails after restart")
    late = rt.record("reviewer", "correction", "restart fix: warm the cache", overrides=bug)
    early = rt.record("lead", "correction", "restart fix: flush the cache", overrides=bug, timestamp=LONG_AGO)
    rt.sweep()  # lifts the overridden error back to its full salience
    assert bug not in [hit["id"] for hit in rt.search("cache fails after restart")]
    with_history = {hit["id"]: hit for hit in rt.search("cache fails after restart", include_overridden=True)}
    assert with_history[bug]["is_overridden"] is True
    assert with_history[bug]["overridden_by"] == [early, late]


def test_repeats_are_one_answer_unless_every_copy_is_asked_for(rt):
    for _ in range(16):
        rt.record("ci", "observation", "flaky: test_network_timeout")
    rt.record("ci", "observation", "network switch replaced")
    hits = rt.search("network", limit=20)
    assert len(hits) == 2
    repeated = next(hit for hit in hits if hit["content"].startswith("flaky"))
    assert repeated["occurrence_count"] == 16
    assert len(rt.search("network", limit=20, distinct=False)) == 17


# --- The index stays in step with the events ---------------------------------------


@pytest.mark.sqlite_only
def test_a_failed_record_leaves_no_index_entry(rt, db):
    with pytest.raises(RuntimeError, match="^storage error: FOREIGN KEY constraint failed"):
        rt.record("ops", "correction", "phantom correction", overrides=str(uuid.uuid4()))
    assert rt.search("phantom") == []
    assert index_entries(db) == 0
    rt.record("ops", "observation", "real observation")
    assert index_entries(db) == 1


@pytest.mark.sqlite_only
def test_events_written_without_the_index_are_caught_up(rt, db):
    rt.record("ops", "observation", "indexed by the runtime")
    legacy = insert_event_behind_the_index(db, "written by an older program")
    after = rt.record("ops", "observation", "program written after it")
    assert {hit["id"] for hit in rt.search("program written")} >= {legacy, after}
    assert index_entries(db) == 3


@pytest.mark.sqlite_only
def test_an_existing_file_without_the_index_gains_it_on_open(db):
    Runtime(db).record("ops", "observation", "before the index existed")
    drop_index(db)
    insert_event_behind_the_index(db, "also before the index existed")
    rt = Runtime(db)
    assert len(rt.search("before the index existed")) == 2
    assert execute(db, "SELECT indexed_upto FROM memory_search_state") == [(2,)]


@pytest.mark.sqlite_only
def test_an_index_of_an_earlier_version_is_built_again_once_on_open(db):
    rt = Runtime(db)
    rt.record("ops", "decision", "deploy on Tuesdays")
    rt.record("ops", "observation", "cache restarted")
    del rt
    write_index_as_porter(db)
    insert_event_behind_the_index(db, "deployments are frozen")  # written by the earlier version, unindexed
    assert index_entries(db) == 2
    rt = Runtime(db)  # Porter kept "deployments" whole: only the new stemmer joins it to "deploy"
    assert execute(db, "SELECT sql LIKE '%quenlith_english%' FROM sqlite_master WHERE name = 'memory_search'") == [
        (1,)]
    assert execute(db, "SELECT indexed_upto FROM memory_search_state") == [(3,)]
    assert sorted(contents(rt.search("deployments"))) == ["deploy on Tuesdays", "deployments are frozen"]
    (version,) = execute(db, "PRAGMA schema_version")
    rt.record("ops", "observation", "deployed the fix")
    del rt
    rt = Runtime(db)
    assert execute(db, "PRAGMA schema_version") == [version]  # not built again
    assert len(rt.search("deploying")) == 3
    assert index_entries(db) == 4


def test_a_read_only_file_of_an_earlier_version_searches_with_the_new_stemmer(tmp_path):
    db = tmp_path / "memory.db"
    Runtime(str(db)).record("ops", "decision", "deploy on Tuesdays")
    write_index_as_porter(str(db))
    rt = Runtime(f"file:{db}?mode=ro")
    assert contents(rt.search("deployments")) == ["deploy on Tuesdays"]
    assert execute(str(db), "SELECT sql LIKE '%porter%' FROM sqlite_master WHERE name = 'memory_search'") == [(1,)]


@pytest.mark.sqlite_only
def test_removed_events_make_the_index_start_again(rt, db):
    gone = rt.record("ops", "observation", "a note that another program deletes")
    rt.record("ops", "observation", "a note that stays")
    execute(db, "DELETE FROM memory_state WHERE event_id = ?", gone)
    execute(db, "DELETE FROM events WHERE id = ?", gone)
    execute(db, "VACUUM")
    rt.record("ops", "observation", "a third note")  # rowid 2 again: the index must not trust it
    assert sorted(contents(rt.search("note", limit=10))) == ["a note that stays", "a third note"]
    assert rt.reindex() == 2
    assert sorted(contents(rt.search("note"))) == ["a note that stays", "a third note"]


def test_a_read_only_file_still_searches(tmp_path):
    db = str(tmp_path / "memory.db")
    Runtime(db).record("ops", "observation", "indexed while writable")
    insert_event_behind_the_index(db, "indexed only in memory")
    os.chmod(db, stat.S_IRUSR)
    try:
        if os.access(db, os.W_OK):
            pytest.skip("this user can write to any file (root)")
        rt = Runtime(db)
        assert sorted(contents(rt.search("indexed"))) == ["indexed only in memory", "indexed while writable"]
        assert index_entries(db) == 1
    finally:
        os.chmod(db, stat.S_IRUSR | stat.S_IWUSR)


def test_a_read_only_connection_still_searches(tmp_path):
    db = tmp_path / "memory.db"
    Runtime(str(db)).record("ops", "observation", "indexed while writable")
    insert_event_behind_the_index(str(db), "indexed only in memory")
    rt = Runtime(f"file:{db}?mode=ro")
    assert sorted(contents(rt.search("indexed"))) == ["indexed only in memory", "indexed while writable"]
    assert index_entries(str(db)) == 1
