"""Recall over the whole history: forgotten memories, corrections that carry
what they correct, time windows, and the floor of search by meaning."""

import math

import pytest

from quenlith import Runtime

LONG_AGO = "2001-01-01T00:00:00Z"


@pytest.fixture
def rt(db):
    return Runtime(db, "coding")


def contents(hits):
    return [hit["content"] for hit in hits]


# --- Forgotten memories are found when they match ---------------------------------


def test_a_forgotten_memory_that_matches_is_found_and_marked(rt):
    rt.record("user", "user_action", "never deploy to production on a Friday", "critical", timestamp=LONG_AGO)
    rt.sweep()
    assert rt.inspect()["forgotten"] == 1
    [hit] = rt.search("what did the user say about deploying on Fridays?")
    assert (hit["content"], hit["tier"]) == ("never deploy to production on a Friday", "Forgotten")
    assert rt.search("deploy Friday", include_forgotten=False) == []
    assert rt.query("deploy") == []  # listings keep to what is live


@pytest.mark.parametrize(
    "question, live, forgotten, first",
    [
        # Equal matches: the live memory comes first.
        ("cache layer SQLite", ("agent", "the cache layer uses SQLite"), ("planner", "the cache layer uses SQLite"),
         "agent"),
        # A clear forgotten match beats a live memory sharing one common word.
        ("why did we drop Redis for the cache?", ("agent", "the cache was warm this morning"),
         ("planner", "we dropped Redis because of its memory cost"), "planner"),
    ],
)
def test_salience_is_a_prior_not_a_filter(rt, question, live, forgotten, first):
    rt.record(forgotten[0], "decision", forgotten[1], timestamp=LONG_AGO)
    rt.sweep()
    rt.record(live[0], "decision", live[1])
    hits = rt.search(question)
    assert hits[0]["source"] == first
    assert sorted(hit["tier"] for hit in hits) == ["Forgotten", "Hot"]


# --- Corrections carry what they correct ------------------------------------------


def corrected_ids(hit):
    return [old["id"] for old in hit["corrects"]]


def test_the_words_of_an_error_find_its_correction(rt):
    error = rt.record("tests", "error", "rate limiter lets bursts through after a clock jump")
    fix = rt.record("agent", "correction", "refill the token bucket from time.monotonic()", overrides=error)
    [hit] = rt.search("what was wrong with the rate limiter?")
    assert (hit["id"], corrected_ids(hit)) == (fix, [error])
    assert hit["corrects"][0]["content"] == "rate limiter lets bursts through after a clock jump"
    assert hit["corrects"][0]["kind"] == "error"
    # The history as it is, each memory for itself.
    history = {hit["id"]: hit for hit in rt.search("rate limiter", include_overridden=True)}
    assert history[error]["is_overridden"] and history[error]["overridden_by"] == [fix]


@pytest.mark.parametrize(
    "question, answered_by, corrects",
    [
        # A chain answers with its newest correction and everything before it.
        ("flaky network test", "third", ["first", "second"]),
        # A correction found by its own words names what it corrects.
        ("retry the socket three times", "third", ["first", "second"]),
        # Found by both: one answer, not two.
        ("network test socket", "third", ["first", "second"]),
    ],
)
def test_a_chain_answers_once_with_its_current_correction(rt, question, answered_by, corrects):
    ids = {"first": rt.record("ci", "error", "flaky network test times out")}
    ids["second"] = rt.record("agent", "correction", "raise the network test timeout", overrides=ids["first"])
    ids["third"] = rt.record("agent", "correction", "retry the socket three times instead", overrides=ids["second"])
    names = {value: key for key, value in ids.items()}
    hits = rt.search(question)
    assert [names[hit["id"]] for hit in hits] == [answered_by]
    assert [names[i] for i in corrected_ids(hits[0])] == corrects


def test_filters_apply_to_the_correction_that_answers(rt):
    error = rt.record("tests", "error", "the payment webhook drops retries")
    rt.record("agent", "correction", "queue webhook retries in the outbox", overrides=error)
    assert rt.search("payment webhook", source="tests") == []
    assert contents(rt.search("payment webhook", source="agent")) == ["queue webhook retries in the outbox"]


def test_a_forgotten_correction_still_answers_for_its_error(rt):
    error = rt.record("tests", "error", "migrations deadlock on the orders table", timestamp=LONG_AGO)
    rt.record("agent", "correction", "take the orders lock first", overrides=error, timestamp="2001-01-02T00:00:00Z")
    rt.sweep()
    [hit] = rt.search("orders deadlock")
    assert (hit["content"], hit["tier"]) == ("take the orders lock first", "Forgotten")
    assert rt.search("orders deadlock", include_forgotten=False) == []


# --- A window on when things happened ---------------------------------------------


@pytest.mark.parametrize(
    "window, expected",
    [
        ({}, {"deploy blocked by a failing migration", "deploy went out after the migration fix"}),
        ({"since": "2026-11-02T00:00:00Z"}, {"deploy went out after the migration fix"}),
        ({"until": "2026-11-02T00:00:00Z"}, {"deploy blocked by a failing migration"}),
        ({"since": "2026-10-01T00:00:00Z", "until": "2026-11-01T00:00:00Z"}, set()),
    ],
)
def test_since_and_until_keep_the_events_of_a_window(rt, window, expected):
    rt.record("ci", "observation", "deploy blocked by a failing migration", timestamp="2026-11-01T09:00:00Z")
    rt.record("ci", "observation", "deploy went out after the migration fix", timestamp="2026-11-03T09:00:00Z")
    assert set(contents(rt.search("deploy migration", **window))) == expected


def test_a_window_takes_datetimes_and_refuses_other_values(rt):
    from datetime import datetime, timezone

    rt.record("ci", "observation", "nightly build green", timestamp="2026-11-01T09:00:00Z")
    assert len(rt.search("nightly build", since=datetime(2026, 11, 1, tzinfo=timezone.utc))) == 1
    with pytest.raises(RuntimeError):
        rt.search("nightly build", since="last tuesday")
    with pytest.raises(TypeError):
        rt.search("nightly build", until=5)


# --- Search by meaning has a floor --------------------------------------------------


def angled(texts):
    """Each text names its angle to the question's direction, in degrees."""
    vectors = []
    for text in texts:
        degrees = float(text.split()[-1]) if text.split()[-1].isdigit() else 0.0
        vectors.append([math.cos(math.radians(degrees)), math.sin(math.radians(degrees))])
    return vectors


@pytest.mark.sqlite_only
@pytest.mark.parametrize(
    "angle, found",
    [(60, True), (72, True), (73, False), (89, False)],  # cos 72 = 0.309, cos 73 = 0.292
)
def test_meaning_alone_must_clear_the_floor(tmp_path, angle, found):
    rt = Runtime(str(tmp_path / "m.db"), embedder=angled)
    rt.record("agent", "observation", f"unrelated memory at {angle}")
    hits = rt.search("question")
    assert contents(hits) == ([f"unrelated memory at {angle}"] if found else [])


# --- Time in the question ---------------------------------------------------------

NOW = "2026-11-18T12:00:00Z"  # a Wednesday
TIMELINE = [
    ("2026-11-03T10:00:00Z", "ci", "observation", "flaky test_network_timeout on the nightly run"),
    ("2026-11-10T10:00:00Z", "ci", "observation", "flaky test_login_redirect on the nightly run"),
    ("2026-11-12T09:00:00Z", "agent", "decision", "tag the release 2.4 today"),
    ("2026-11-14T16:00:00Z", "ci", "observation", "flaky test_payment_webhook since the upgrade"),
    ("2026-11-17T08:30:00Z", "tests", "error", "test_checkout fails with a timeout"),
    ("2026-11-18T09:00:00Z", "agent", "observation", "opened the checkout module"),
    ("2026-11-01T09:00:00Z", "ops", "observation", "the search was slow before the index existed"),
    ("2026-10-20T09:00:00Z", "user", "user_action", "team lunch moved to the cafe on the corner"),
    ("2026-11-05T09:00:00Z", "user", "user_action", "back from my vacation, catching up on mail"),
]


@pytest.fixture
def timeline(db):
    rt = Runtime(db, "coding", replay_at=NOW)
    for timestamp, source, kind, content in TIMELINE:
        rt.record(source, kind, content, timestamp=timestamp)
    return rt


@pytest.mark.parametrize(
    "question, expected",
    [
        ("which tests were flaky last week?",
         ["flaky test_login_redirect on the nightly run", "flaky test_payment_webhook since the upgrade"]),
        ("what failed yesterday?", ["test_checkout fails with a timeout"]),
        # A question about a time and nothing else lists that time.
        ("what happened this morning?", ["opened the checkout module"]),
        ("what did we do 6 days ago", ["tag the release 2.4 today"]),
        ("flaky tests in November before the release",
         ["flaky test_network_timeout on the nightly run", "flaky test_login_redirect on the nightly run"]),
        ("flaky tests after the release", ["flaky test_payment_webhook since the upgrade"]),
        # A person's own affairs are content, not a milestone of the work.
        ("where did the team lunch move after my vacation", ["team lunch moved to the cafe on the corner"]),
        # A memory that says the very phrase is looked for by it, not a time.
        ("what changed before the index existed", ["the search was slow before the index existed"]),
        # The words of a time are not searched for: "week" is in no memory, and none is from this week's
        # Monday on besides these.
        ("checkout this week", ["test_checkout fails with a timeout", "opened the checkout module"]),
    ],
)
def test_time_words_narrow_the_search(timeline, question, expected):
    found = contents(timeline.search(question))
    assert sorted(found[: len(expected)]) == sorted(expected)
    assert not set(found) & {content for *_, content in TIMELINE if content not in expected and "flaky" in content}


def test_a_window_with_nothing_in_it_finds_nothing(timeline):
    assert timeline.search("flaky tests in September") == []
    assert timeline.search("flaky tests last week", until="2026-11-01T00:00:00Z") == []


def test_words_that_match_nothing_in_the_window_list_it(timeline):
    [hit] = timeline.search("what broke yesterday?")
    assert (hit["content"], hit["relevance"]) == ("test_checkout fails with a timeout", 0.0)


# --- Bringing memories back on purpose ---------------------------------------------


def test_rescore_brings_back_what_a_longer_policy_keeps(db):
    start, later = "2026-11-01T00:00:00Z", "2026-11-21T00:00:00Z"
    rt = Runtime(db, "coding", replay_at=start)
    kept = rt.record("agent", "decision", "move the queue to a managed service")
    rt.record("ci", "observation", "lint passed", "low", timestamp="2026-06-01T00:00:00Z")
    rt.replay_to(later)
    rt.sweep()
    assert rt.inspect()["forgotten"] == 2
    rt.close()

    longer = Runtime(db, "knowledge", replay_at=later)
    assert longer.sweep()["total_processed"] == 0  # a sweep never looks at forgotten memories again
    assert longer.rescore(include_forgotten=False)["revived"] == 0
    snapshots = len(longer.get_snapshots())
    result = longer.rescore()
    assert result["revived"] == 1 and result["total_processed"] == 1
    assert longer.get(kept)["tier"] != "Forgotten"
    assert longer.inspect()["forgotten"] == 1  # five months old and low: even this policy lets it go
    assert len(longer.get_snapshots()) == snapshots + 1
    assert longer.rescore()["revived"] == 0  # nothing left that the policy keeps


# --- Who said it ---------------------------------------------------------------------


def test_source_weights_lift_what_a_source_said(rt):
    rt.record("agent", "observation", "deploy retries on a timeout: the deploy script retries twice")
    rt.record("user", "user_action", "on a timeout, retry once and then page me")
    question = "what did I say about deploy retries on a timeout"
    plain = {hit["source"]: hit["score"] for hit in rt.search(question)}
    weighted = rt.search(question, source_weights={"user": 10.0, "nobody": 0.5})
    assert max(plain, key=plain.get) == "agent" and weighted[0]["source"] == "user"
    assert weighted[0]["score"] == pytest.approx(10 * plain["user"])


@pytest.mark.parametrize(
    "weights, exception",
    [({"user": 0}, RuntimeError), ({"user": float("nan")}, RuntimeError), ({"user": -1.0}, RuntimeError),
     ({"user": "high"}, TypeError), ({1: 2.0}, TypeError), (["user"], TypeError)],
)
def test_source_weights_must_be_positive_numbers_by_source(rt, weights, exception):
    with pytest.raises(exception):
        rt.search("deploy", source_weights=weights)
