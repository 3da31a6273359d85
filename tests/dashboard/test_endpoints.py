"""The dashboard's endpoints through Starlette's test client."""

import datetime as dt
import hashlib
import json
import math
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

import pytest

from quenlith import Runtime
from quenlith.display import parse_timestamp
from quenlith.policies import PRESETS

from dashboard_store import BULK, HOSTILE, TOKEN

pytest.importorskip("starlette")
pytest.importorskip("httpx")

from quenlith.dashboard import data  # noqa: E402

SVG = "{http://www.w3.org/2000/svg}"


def by_content(items):
    """Items by their content; of repeats the first listed, the strongest."""
    found = {}
    for item in items:
        found.setdefault(item["content"], item)
    return found


def all_pages(client, query, limit=50):
    """Every item of a listing, page by page, and the number of pages."""
    items, offset, pages = [], 0, 0
    while True:
        answer = client.get(f"/api/memories?{query}&offset={offset}&limit={limit}").json()
        items.extend(answer["items"])
        pages += 1
        if not answer["has_more"]:
            return items, pages
        offset += limit


# --- Reading --------------------------------------------------------------------


def test_stats_and_snapshots_are_the_runtimes(store, client_for):
    client = client_for()
    runtime = Runtime(str(store), "coding")
    runtime.sweep()
    stats = client.get("/api/stats").json()
    counts = runtime.inspect()
    assert stats["total_events"] == counts["total_events"]
    assert stats["tiers"] == {tier: counts[tier] for tier in ("hot", "warm", "cold", "forgotten")}
    assert stats["policy"]["name"] == "coding" and stats["policy"]["thresholds"] == PRESETS["coding"].thresholds()
    assert stats["writes_allowed"] is False
    assert client.get("/api/snapshots").json()["snapshots"] == runtime.get_snapshots()


def test_histogram_counts_each_memory_in_the_tier_it_is_in(store, client_for):
    """The overridden error is held in cold at a salience of the warm band:
    the chart must count it cold, as the listing does."""
    client = client_for()
    listed = client.get("/api/memories?limit=200").json()["items"]
    held = by_content(listed)["test_cache fails after restart"]
    assert held["tier"] == "cold" and 0.5 <= held["salience"] < 2.0

    answer = client.get("/api/histogram").json()
    assert answer["what_if"] is False
    live = {tier: sum(1 for item in listed if item["tier"] == tier) for tier in ("hot", "warm", "cold")}
    from_bins = {tier: sum(b["tiers"].get(tier, 0) for b in answer["bins"]) for tier in live}
    assert from_bins == live == {tier: answer["tiers"][tier] for tier in live}
    (warm_band_bin,) = [b for b in answer["bins"] if b["low"] <= held["salience"] < b["high"]]
    assert warm_band_bin["threshold_tier"] == "warm" and warm_band_bin["tiers"]["cold"] == 1

    chart = ElementTree.fromstring(client.get("/chart/histogram.svg").text)
    drawn = {}
    for bar in chart.iter(f"{SVG}rect"):
        if bar.get("class") == "bar":
            drawn[bar.get("data-tier")] = drawn.get(bar.get("data-tier"), 0) + int(bar.get("data-count"))
    assert drawn == {tier: count for tier, count in live.items() if count}


def fingerprint(store):
    """What the store holds: a file's bytes, or everything a server's store reads back."""
    if isinstance(store, str):
        with Runtime(store) as runtime:
            return json.dumps([runtime.read_all(), runtime.recorded_policy()], sort_keys=True)
    return hashlib.sha256(store.read_bytes()).hexdigest()


def test_another_policy_rescores_as_a_sweep_would_and_writes_nothing(store, client_for):
    client = client_for()
    before = fingerprint(store)
    answer = client.get("/api/histogram?policy=knowledge").json()
    chart = client.get("/chart/histogram.svg?policy=knowledge")
    listed = client.get("/api/memories?limit=200&policy=knowledge").json()["items"]
    assert fingerprint(store) == before
    assert chart.status_code == 200 and "if swept now" in chart.text

    knowledge = PRESETS["knowledge"]
    now = dt.datetime.now(dt.timezone.utc)
    expected = dict.fromkeys(("hot", "warm", "cold", "forgotten"), 0)
    for item in listed:
        age = (now - parse_timestamp(item["timestamp"])).total_seconds()
        salience = knowledge.salience(item["kind"], item["importance"], item["occurrence_count"], age)
        expected[knowledge.tier(salience)] += 1
        assert item["what_if"]["tier"] == knowledge.tier(salience)
    expected["forgotten"] += client.get("/api/stats").json()["tiers"]["forgotten"]
    assert answer["what_if"] is True and answer["tiers"] == expected


@pytest.mark.parametrize(
    "query, expected",
    [
        ("", None),  # the runtime's query
        ("kind=user_action", lambda item: item["kind"] == "user_action"),  # read from the file
        ("source=bulk", lambda item: item["source"] == "bulk"),
        ("text=bulk+memory", lambda item: item["source"] == "bulk"),  # the runtime's search
    ],
)
def test_paging_visits_every_memory_once_strongest_first(store, client_for, query, expected):
    client = client_for()
    items, pages = all_pages(client, query, limit=25)
    ids = [item["id"] for item in items]
    assert len(ids) == len(set(ids)) and pages > 2
    if expected is not None:
        assert all(expected(item) for item in items)
    if not query.startswith("text="):
        saliences = [item["salience"] for item in items]
        assert saliences == sorted(saliences, reverse=True)
    live = Runtime(str(store), "coding").query(limit=1000)
    wanted = {m["id"] for m in live} if expected is None else None
    if wanted is not None:
        assert set(ids) == wanted
    bulk_live = BULK // 2
    if query in ("source=bulk", "kind=user_action"):
        assert len(ids) == bulk_live
    if query.startswith("text="):
        # A search reaches the forgotten memories too, unless asked for live ones only.
        assert len(ids) == BULK
        live_only, _ = all_pages(client, query + "&live_only=1", limit=25)
        assert len(live_only) == bulk_live


def test_listing_refuses_bad_parameters_and_pages_beyond_the_depth(client_for):
    client = client_for()
    for query in ("tier=lukewarm", "kind=note", "limit=0", "limit=201", "offset=-1", "offset=x", "policy=fast",
                  f"offset={data.MAX_OFFSET + 1}"):
        answer = client.get(f"/api/memories?{query}")
        assert answer.status_code == 400, query
        assert answer.json()["error"]
    assert client.get("/api/memories?text=%3F%3F").status_code == 400  # no words to search for


def test_search_finds_a_memory_in_other_words_and_filters_by_kind(client_for):
    client = client_for()
    hits = client.get("/api/memories?text=what+did+the+reviewer+say+about+caching").json()
    assert hits["items"][0]["content"] == "invalidate the cache on startup"
    kinds = client.get("/api/memories?text=cache&kind=decision").json()["items"]
    assert [item["content"] for item in kinds] == ["use SQLite for the cache layer"]
    repeated = client.get("/api/memories?text=flaky").json()["items"]
    assert [item["occurrence_count"] for item in repeated] == [3]  # repeats come back once


def test_detail_has_links_repeats_and_the_dates_of_its_decay(client_for):
    client = client_for()
    listed = by_content(client.get("/api/memories?limit=200&include_overridden=1").json()["items"])
    error, correction = listed["test_cache fails after restart"], listed["invalidate the cache on startup"]

    detail = client.get(f"/api/memories/{error['id']}").json()
    assert detail["kind"] == "error" and detail["importance"] == "normal" and detail["source"] == "tests"
    assert detail["overridden_by"] == [{"id": correction["id"], "content": correction["content"],
                                        "source": "reviewer"}]
    assert client.get(f"/api/memories/{correction['id']}").json()["overrides"][0]["id"] == error["id"]
    flaky = client.get(f"/api/memories/{listed['flaky: test_network_timeout']['id']}").json()
    assert flaky["occurrence_count"] == 3 and flaky["copies"] == 3

    coding = PRESETS["coding"]
    start = parse_timestamp(detail["timestamp"])
    crossings = detail["decay"]["crossings"]
    assert [c["tier"] for c in crossings] == ["warm", "cold", "forgotten"]
    for crossing in crossings:
        at = parse_timestamp(crossing["at"])
        # Under the threshold from that minute on, not a minute before.
        assert coding.salience("error", "normal", 1, (at - start).total_seconds()) < crossing["threshold"]
        before = (at - start).total_seconds() - 60
        assert before < 0 or coding.salience("error", "normal", 1, before) >= crossing["threshold"]
    chart = ElementTree.fromstring(client.get(detail["decay"]["chart"]).text)
    assert [c.get("class") for c in chart.iter(f"{SVG}path")] == ["curve"]
    assert len([c for c in chart.iter(f"{SVG}circle") if c.get("class") == "crossing"]) == 3

    assert client.get("/api/memories/no-such-id").status_code == 404
    assert client.get("/chart/decay/no-such-id.svg").status_code == 404


def test_hostile_text_reaches_the_browser_only_as_json_or_escaped(client_for):
    client = client_for()
    # Found by its source: PostgreSQL's parser reads "window.__pwned" as one
    # word that "pwned" does not match.
    (hostile,) = client.get("/api/memories", params={"source": HOSTILE}).json()["items"]
    assert hostile["content"] == HOSTILE and hostile["source"] == HOSTILE
    answers = [client.get(path) for path in (
        "/", "/api/stats", "/api/sources", f"/api/memories/{hostile['id']}", "/api/memories?limit=200",
        "/chart/timeline.svg", "/chart/histogram.svg", f"/chart/decay/{hostile['id']}.svg",
        "/api/nothing-here")]
    for answer in answers:
        assert answer.headers["x-content-type-options"] == "nosniff"
        if "<script>" in answer.text:
            assert answer.headers["content-type"] == "application/json"
            json.loads(answer.text)
    page = answers[0]
    assert "script-src 'self'" in page.headers["content-security-policy"]
    assert "unsafe-inline" not in page.headers["content-security-policy"].split("style-src")[0]


@pytest.mark.parametrize("host", ["evil.example", "evil.example:80", "testserver.evil.example", "127.0.0.1:1", ""])
def test_a_request_for_another_host_is_refused(client_for, host):
    client = client_for()
    for path in ("/", "/api/stats", "/chart/timeline.svg"):
        answer = client.get(path, headers={"Host": host})
        assert answer.status_code == 421
        assert "memory" not in answer.text


# --- Writing --------------------------------------------------------------------


@pytest.mark.parametrize("path, body", [("/api/sweep", None), ("/api/notes", {"content": "a note"})])
def test_a_read_only_dashboard_refuses_every_write_even_with_the_token(client_for, path, body):
    client = client_for()
    page = client.get("/").text
    assert TOKEN not in page and 'content=""' in page
    answer = client.post(path, json=body, headers={"X-Quenlith-Token": TOKEN})
    assert answer.status_code == 403 and "read-only" in answer.json()["error"]
    assert client.get("/api/stats").json()["total_events"] == 127


@pytest.mark.parametrize("headers", [{}, {"X-Quenlith-Token": "guess"}, {"X-Quenlith-Token": TOKEN[:-1]}])
@pytest.mark.parametrize("path, body", [("/api/sweep", None), ("/api/notes", {"content": "a note"})])
def test_writes_need_the_token_of_the_page(client_for, headers, path, body):
    client = client_for(writable=True)
    answer = client.post(path, json=body, headers=headers)
    assert answer.status_code == 403 and "token" in answer.json()["error"]
    assert client.get(path).status_code == 405
    assert client.get("/api/stats").json()["total_events"] == 127


def test_writes_with_the_token_sweep_and_record_a_note(client_for):
    client = client_for(writable=True)
    page = client.get("/").text
    assert f'content="{TOKEN}"' in page
    headers = {"X-Quenlith-Token": TOKEN}
    swept = client.post("/api/sweep", headers=headers).json()
    assert swept["total_processed"] > 0 and client.get("/api/snapshots").json()["snapshots"]
    recorded = client.post("/api/notes", json={"content": "remember the <b>milk</b>", "kind": "decision"},
                           headers=headers).json()
    detail = client.get(f"/api/memories/{recorded['id']}").json()
    assert (detail["content"], detail["kind"], detail["source"]) == ("remember the <b>milk</b>", "decision",
                                                                    "dashboard")
    for body, status in (({"content": ""}, 400), ({"content": "x", "kind": "gossip"}, 400), ([1], 400)):
        assert client.post("/api/notes", json=body, headers=headers).status_code == status
    plain = client.post("/api/notes", content="content=x", headers={**headers, "Content-Type": "text/plain"})
    assert plain.status_code == 415


# --- Forgetting ------------------------------------------------------------------

PLAN = "use SQLite for the cache layer"
UNKNOWN = "0b7e2a52-4f0e-4c4e-9a53-0d1f3c2b9e11"


def plan_id(client):
    (plan,) = [item for item in client.get("/api/memories?text=cache layer").json()["items"]
               if item["content"] == PLAN]
    return plan["id"]


@pytest.mark.parametrize(
    "writable, headers, path, body, status, says",
    [
        (False, {"X-Quenlith-Token": TOKEN}, "/api/memories/{id}/delete", None, 403, "read-only"),
        (False, {"X-Quenlith-Token": TOKEN}, "/api/memories/{id}/redact", None, 403, "read-only"),
        (True, {}, "/api/memories/{id}/delete", None, 403, "token"),
        (True, {"X-Quenlith-Token": TOKEN[:-1]}, "/api/memories/{id}/delete", None, 403, "token"),
        (True, {"X-Quenlith-Token": "guess"}, "/api/memories/{id}/redact", None, 403, "token"),
        (True, {"X-Quenlith-Token": TOKEN}, f"/api/memories/{UNKNOWN}/delete", None, 404, UNKNOWN),
        (True, {"X-Quenlith-Token": TOKEN}, f"/api/memories/{UNKNOWN}/redact", None, 404, UNKNOWN),
        (True, {"X-Quenlith-Token": TOKEN}, "/api/memories/not-an-id/delete", None, 400, "invalid id"),
        (True, {"X-Quenlith-Token": TOKEN}, "/api/memories/not-an-id/redact", None, 400, "invalid id"),
        (True, {"X-Quenlith-Token": TOKEN}, "/api/memories/{id}%00/delete", None, 400, "NUL"),
        (True, {"X-Quenlith-Token": TOKEN}, "/api/memories/{id}/redact", b'{"replacement": ""}', 400,
         "replacement"),
        (True, {"X-Quenlith-Token": TOKEN}, "/api/memories/{id}/redact", b'{"replacement": "\\ud800"}', 400,
         "surrogate"),
        (True, {"X-Quenlith-Token": TOKEN}, "/api/memories/{id}/redact", b'["x"]', 400, "JSON object"),
        (True, {"X-Quenlith-Token": TOKEN, "Content-Type": "text/plain"}, "/api/memories/{id}/redact",
         b"replacement=x", 415, "application/json"),
    ],
    ids=["read-only-delete", "read-only-redact", "no-token", "short-token", "guessed-token", "unknown-delete",
         "unknown-redact", "malformed-delete", "malformed-redact", "nul-id", "empty-replacement",
         "surrogate-replacement", "array-body", "form-body"],
)
def test_a_refused_delete_or_redact_leaves_the_memory_as_it_was(client_for, writable, headers, path, body,
                                                                  status, says):
    client = client_for(writable=writable)
    target = plan_id(client)
    before = client.get(f"/api/memories/{target}").json()
    if body is not None and "Content-Type" not in headers:
        headers = {**headers, "Content-Type": "application/json"}
    answer = client.post(path.format(id=target), content=body, headers=headers)
    assert answer.status_code == status, answer.text
    assert says in answer.json()["error"]
    assert client.get(f"/api/memories/{target}").json() == before
    assert client.get("/api/stats").json()["total_events"] == 127
    assert client.get(path.format(id=target)).status_code == 405


def test_delete_with_the_token_removes_the_memory_from_every_answer(client_for):
    client = client_for(writable=True)
    target = plan_id(client)
    answer = client.post(f"/api/memories/{target}/delete", headers={"X-Quenlith-Token": TOKEN})
    assert answer.status_code == 200 and answer.json() == {"id": target, "deleted": True}
    assert client.get(f"/api/memories/{target}").status_code == 404
    assert client.get("/api/stats").json()["total_events"] == 126
    assert PLAN not in [item["content"] for item in client.get("/api/memories?text=cache layer").json()["items"]]
    listed, _ = all_pages(client, "include_forgotten=1", limit=200)
    assert target not in [item["id"] for item in listed]
    again = client.post(f"/api/memories/{target}/delete", headers={"X-Quenlith-Token": TOKEN})
    assert again.status_code == 404


@pytest.mark.parametrize("body, shown", [(None, "[redacted]"), (b'{"replacement": "<b>gone</b>"}', "<b>gone</b>")])
def test_redact_with_the_token_replaces_the_text_and_keeps_the_memory(client_for, body, shown):
    client = client_for(writable=True)
    target = plan_id(client)
    before = client.get(f"/api/memories/{target}").json()
    headers = {"X-Quenlith-Token": TOKEN}
    if body is not None:
        headers["Content-Type"] = "application/json"
    answer = client.post(f"/api/memories/{target}/redact", content=body, headers=headers)
    assert answer.status_code == 200 and answer.json()["replacement"] == shown
    after = client.get(f"/api/memories/{target}").json()
    assert after["content"] == shown
    for key in ("id", "source", "kind", "importance", "tier", "salience", "occurrence_count", "timestamp"):
        assert after[key] == before[key], key
    assert PLAN not in [item["content"] for item in client.get("/api/memories?text=SQLite cache layer").json()["items"]]
    assert client.get("/api/stats").json()["total_events"] == 127


# --- The command ----------------------------------------------------------------


def test_the_command_serves_the_store_it_names_read_only(db, monkeypatch, capsys):
    """A file or a PostgreSQL URL: the command opens either, and the page
    refuses writes unless --allow-writes."""
    from quenlith.cli import main
    from quenlith.dashboard import server

    with Runtime(db, "coding") as runtime:
        runtime.record("agent", "decision", "ship on Fridays")
    served = []

    def serve(dashboard, bound, say=print):
        bound.sock.close()
        served.append(dashboard)

    monkeypatch.setattr(server, "serve", serve)
    assert main(["dashboard", "--db", db, "--port", "0"]) == 0
    (dashboard,) = served
    stats = dashboard.stats()
    assert stats["total_events"] == 1 and stats["policy"]["name"] == "coding" and not stats["writes_allowed"]
    assert "password" not in stats["database"]
    assert dashboard.sources() == {"sources": ["agent"]}


# The store's vectors come from the tests' pets embedder; "cat" shares no word with the dog.
@pytest.mark.parametrize(
    "options, found",
    [
        ([], []),
        (["--embedder", "none"], []),
        (["--embedder", "pets_embedder:pets"], ["my dog naps all day"]),
        (["--embedder", "pets_embedder:pets", "--allow-writes"], ["my dog naps all day"]),
    ],
)
def test_with_an_embedder_the_command_searches_by_meaning_too(db, monkeypatch, options, found):
    from starlette.testclient import TestClient

    import pets_embedder
    from quenlith.cli import main
    from quenlith.dashboard import server
    from quenlith.dashboard.app import create_app

    with Runtime(db, "coding", embedder=pets_embedder.pets) as runtime:
        runtime.record("agent", "observation", "my dog naps all day")
        runtime.record("agent", "observation", "pizza for lunch")
    served = []

    def serve(dashboard, bound, say=print):
        bound.sock.close()
        served.append(dashboard)

    monkeypatch.setattr(server, "serve", serve)
    assert main(["dashboard", "--db", db, "--port", "0", *options]) == 0
    (dashboard,) = served
    client = TestClient(create_app(dashboard, allowed_hosts={"testserver"}, token=TOKEN), base_url="http://testserver")
    items = client.get("/api/memories?text=cat").json()["items"]
    assert [item["content"] for item in items] == found
    dashboard.runtime.close()


@pytest.mark.sqlite_only
def test_without_the_extra_the_package_imports_and_the_command_names_the_extra(store):
    blocked = "import sys; sys.modules['starlette'] = None; sys.modules['uvicorn'] = None\n"
    script = blocked + (
        "import quenlith, quenlith.cli, quenlith.dashboard\n"
        f"sys.exit(quenlith.cli.main(['dashboard', '--db', {str(store)!r}]))\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=store.parent)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.splitlines() == [
        "quenlith: the dashboard needs Starlette and uvicorn: pip install 'quenlith[dashboard]'"]


def test_binding_answers_only_to_the_loopback_address_served():
    from quenlith.dashboard import server

    bound = server.bind("127.0.0.1", 0)
    try:
        port = bound.sock.getsockname()[1]
        assert bound.sock.getsockname()[0] == "127.0.0.1"
        assert bound.url == f"http://127.0.0.1:{port}/"
        assert bound.allowed_hosts == {f"127.0.0.1:{port}", f"localhost:{port}"}
    finally:
        bound.sock.close()
    assert server.is_loopback("::1") and not server.is_loopback("0.0.0.0") and not server.is_loopback("example.com")


# --- The policy served ----------------------------------------------------------


def test_without_a_policy_the_dashboard_serves_and_sweeps_under_the_one_the_store_records(db):
    """An observation three days old is cold under coding (0.27) and warm
    under balanced (0.57): the Sweep button must leave it where `quenlith
    sweep` does."""
    pytest.importorskip("starlette")
    from starlette.testclient import TestClient

    from quenlith.dashboard.app import create_app
    from quenlith.dashboard.server import open_dashboard

    three_days_ago = (dt.datetime.now(dt.timezone.utc) - dt.timedelta(days=3)).isoformat()
    with Runtime(db, "coding") as runtime:
        runtime.record("agent", "observation", "the tests take ten minutes", timestamp=three_days_ago)
        runtime.sweep()
        assert runtime.inspect()["cold"] == 1
    client = TestClient(create_app(open_dashboard(db, None, writable=True), allowed_hosts={"testserver"},
                                   token=TOKEN), base_url="http://testserver")
    assert client.get("/api/stats").json()["policy"]["name"] == "coding"
    assert client.get("/api/histogram").json()["what_if"] is False
    swept = client.post("/api/sweep", headers={"X-Quenlith-Token": TOKEN}).json()
    assert swept["promoted"] == 0
    (item,) = client.get("/api/memories").json()["items"]
    assert item["tier"] == "cold" and "what_if" not in item


# --- Requests that must not fail inside -------------------------------------------

FUTURE = "2062-03-01T00:00:00Z"


def future_item(answer):
    """The 2062 memory of a listing: held at an infinite salience, shown as null."""
    (item,) = [item for item in answer["items"] if item["timestamp"].startswith("2062")]
    return item


@pytest.mark.parametrize(
    "method, path, body, status, check",
    [
        # Rescoring a memory dated decades ahead under another policy: an infinite salience, null in JSON.
        ("GET", "/api/memories?policy=balanced&limit=200", None, 200,
         lambda answer: future_item(answer)["what_if"] == {"salience": None, "tier": "hot"}),
        ("GET", "/api/memories?policy=balanced&text=future", None, 200,
         lambda answer: future_item(answer)["what_if"]["salience"] is None),
        ("GET", "/api/histogram?policy=balanced", None, 200, lambda answer: answer["infinite"] >= 1),
        ("GET", "/api/memories/{future}?policy=balanced", None, 200,
         lambda answer: answer["what_if"]["salience"] is None),
        # Text the runtime cannot take: refused with the reason.
        ("GET", "/api/memories?source=%00", None, 400, lambda answer: "NUL" in answer["error"]),
        ("GET", "/api/memories?source=a%00b&kind=error", None, 400, lambda answer: "NUL" in answer["error"]),
        ("GET", "/api/memories?text=cache%00", None, 400, lambda answer: "NUL" in answer["error"]),
        ("POST", "/api/notes", b'{"content": "half a pair \\ud800"}', 400,
         lambda answer: "surrogate" in answer["error"]),
        ("POST", "/api/notes", b'{"content": "ok", "source": "\\udfff"}', 400,
         lambda answer: "source" in answer["error"] and "surrogate" in answer["error"]),
        ("POST", "/api/notes", b"[" * 100_000 + b"]" * 100_000, 400,
         lambda answer: "nested" in answer["error"]),
        ("POST", "/api/notes", b'{"content": ' + b"[" * 100_000 + b"]" * 100_000 + b"}", 400,
         lambda answer: "nested" in answer["error"]),
    ],
    ids=["what-if-listing", "what-if-search", "what-if-histogram", "what-if-detail", "nul-source",
         "nul-source-by-kind", "nul-text", "surrogate-content", "surrogate-source",
         "nested-array", "nested-in-object"],
)
def test_ordinary_requests_are_answered_not_failed(store, client_for, method, path, body, status, check):
    with Runtime(str(store), "coding") as runtime:
        future = runtime.record("planner", "decision", "a plan for the future", timestamp=FUTURE)
    client = client_for(writable=True)
    url = path.format(future=future)
    if method == "GET":
        answer = client.get(url)
    else:
        answer = client.post(url, content=body, headers={"X-Quenlith-Token": TOKEN,
                                                         "Content-Type": "application/json"})
    assert answer.status_code == status, answer.text
    assert check(answer.json())
    assert client.get("/api/stats").json()["total_events"] == 128  # nothing was recorded


# --- The timeline chart ---------------------------------------------------------


def snapshot(day, hot, warm, cold, forgotten):
    return {"timestamp": f"2026-01-{day:02d}T00:00:00+00:00", "hot": hot, "warm": warm, "cold": cold,
            "forgotten": forgotten}


def texts(chart, class_name=None):
    return [element.text for element in chart.iter(f"{SVG}text")
            if class_name is None or element.get("class") == class_name]


@pytest.mark.parametrize("tallest", [1, 7, 100, 127, 4_321, 1_000_000])
def test_the_timeline_marks_round_counts_up_its_axis_where_bars_of_those_counts_reach(tallest):
    from quenlith.dashboard import charts

    chart = ElementTree.fromstring(charts.timeline([snapshot(1, 0, 0, tallest, 0), snapshot(2, tallest, 0, 0, 0)]))
    ticks = [(int(element.text.replace(",", "")), float(element.get("y")))
             for element in chart.iter(f"{SVG}text") if element.get("class") == "y-tick"]
    values = [value for value, _ in ticks]
    assert values[0] == 0 and values[-1] <= tallest and len(values) >= min(3, tallest + 1)
    steps = {later - earlier for earlier, later in zip(values, values[1:])}
    (step,) = steps
    assert step / 10 ** math.floor(math.log10(step)) in (1, 2, 5)  # 1, 2 or 5 times a power of ten
    assert len(values) <= 7 and values[-1] + step > tallest
    # Each label sits where a bar of its count ends (the text is drawn 4 px below its line).
    bar = next(element for element in chart.iter(f"{SVG}rect") if element.get("class") == "bar")
    bottom, top = float(bar.get("y")) + float(bar.get("height")), float(bar.get("y"))
    for value, y in ticks:
        assert y - 4 == pytest.approx(bottom - (bottom - top) * value / tallest, abs=0.15)


def test_the_timeline_says_its_legend_counts_are_the_last_sweeps_and_counts_in_words():
    from quenlith.dashboard import charts

    one = ElementTree.fromstring(charts.timeline([snapshot(1, 1, 2, 3, 4)]))
    words = " ".join(texts(one))
    assert "1 sweep " in words and "1 sweeps" not in words
    assert "recorded since" in words  # why the counts above it may be larger
    two = " ".join(texts(ElementTree.fromstring(charts.timeline([snapshot(1, 1, 2, 3, 4), snapshot(3, 1, 2, 3, 4)]))))
    assert "2 sweeps over 2 days" in two


# --- A store with vectors ---------------------------------------------------------


def pets(texts):
    """Vectors of one concept: a pet or not."""
    return [[1.0, 0.0] if "dog" in text or "cat" in text else [0.0, 1.0] for text in texts]


def test_a_store_with_vectors_is_served_and_a_delete_takes_the_vector_with_it(db):
    pytest.importorskip("starlette")
    from starlette.testclient import TestClient

    from quenlith.dashboard.app import create_app
    from quenlith.dashboard.server import open_dashboard

    with Runtime(db, embedder=pets) as runtime:
        dog = runtime.record("agent", "observation", "my dog naps all day")
        runtime.record("agent", "observation", "pizza for lunch")
        assert runtime.search("cat")[0]["ranking"] == "meaning"
    client = TestClient(create_app(open_dashboard(db, None, writable=True), allowed_hosts={"testserver"},
                                   token=TOKEN), base_url="http://testserver")
    assert client.get("/api/stats").json()["total_events"] == 2
    assert [item["content"] for item in client.get("/api/memories?text=dog").json()["items"]] == [
        "my dog naps all day"]
    deleted = client.post(f"/api/memories/{dog}/delete", headers={"X-Quenlith-Token": TOKEN})
    assert deleted.json() == {"id": dog, "deleted": True}
    with Runtime(db, embedder=pets) as runtime:
        assert runtime.embedding_status()["embedded"] == 1
        assert runtime.search("cat") == []
