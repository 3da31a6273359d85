"""The retrieval benchmark's own plumbing: reading the data, the baseline's
query text, and a whole run with and without `Runtime.search`."""

import json
import sqlite3
import sys
import zipfile
from datetime import datetime, timezone
from pathlib import Path
from typing import Any

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "benchmarks"))

import recall  # noqa: E402

ASKED = "2023/05/30 (Tue) 23:40"
SESSIONS = [
    {
        "id": "answer_1",
        "timestamp": "2023/05/20 (Sat) 02:21",
        "turns": [
            {"id": "a0", "role": "user", "content": "I adopted a grey cat named Pixel.", "metadata": {"has_answer": 1}},
            {"id": "a1", "role": "assistant", "content": "Congratulations on the new cat!", "metadata": {}},
        ],
    },
    {
        "id": "noise_1",
        "timestamp": "2023/05/22 (Mon) 10:00",
        "turns": [
            {"id": "n0", "role": "user", "content": "How do I bake sourdough bread?", "metadata": {"has_answer": 0}},
            {"id": "n1", "role": "assistant", "content": "Start with a lively starter.", "metadata": {}},
        ],
    },
    {"id": "undated", "turns": [{"id": "u0", "role": "user", "content": "Weather talk only.", "metadata": {}}]},
]
QUESTIONS = [
    {
        "id": "q1",
        "category": "information_extraction",
        "question": "What is my cat's name?",
        "ground_truth": {"supporting_session_ids": ["answer_1"], "valid_as_of": ASKED},
    },
    {
        "id": "q2",
        "category": "multi_session_reasoning",
        "question": "What bread did I bake?",
        "ground_truth": {"supporting_session_ids": ["noise_1"], "valid_as_of": ASKED},
    },
]


def _lines(records: list[dict[str, Any]]) -> str:
    return "".join(json.dumps(record) + "\n" for record in records)


@pytest.fixture(params=["directory", "wheel"])
def data_path(request: pytest.FixtureRequest, tmp_path: Path) -> Path:
    files = {"questions.jsonl": _lines(QUESTIONS), "sessions.jsonl": _lines(SESSIONS)}
    if request.param == "directory":
        for name, text in files.items():
            (tmp_path / name).write_text(text)
        return tmp_path
    wheel = tmp_path / recall.WHEEL_NAME
    with zipfile.ZipFile(wheel, "w") as archive:
        for name, text in files.items():
            archive.writestr(recall.DATA_IN_WHEEL + name, text)
        archive.writestr(recall.LICENCE_IN_WHEEL, "MIT")
    return wheel


def test_loading_marks_evidence_and_dates(data_path: Path) -> None:
    dataset = recall.load(data_path)
    assert [turn.id for turn in dataset.turns] == ["a0", "a1", "n0", "n1", "u0"]
    by_id = {question.id: question for question in dataset.questions}
    assert by_id["q1"].evidence_sessions == {"answer_1"} and by_id["q1"].evidence_turns == {"a0"}
    assert by_id["q2"].evidence_turns == frozenset()  # a session without marked turns
    shift = recall.timeline_shift(dataset, datetime(2026, 1, 1, tzinfo=timezone.utc))
    stamps = [recall.event_timestamp(turn, shift) for turn in dataset.turns]
    # The newest date (the questions') lands on the given moment; the spacing stays.
    assert stamps[0] == "2025-12-21T02:41:00+00:00" and stamps[-1] is None


@pytest.mark.parametrize(
    "text",
    ['What "is" AND NEAR(x y) *?', '"', "???", "a-b c:d ^e", "l'été  über", "OR NOT", 'say ""hi"" now', "col:val*"],
)
def test_baseline_query_text_never_breaks_fts5(text: str) -> None:
    connection = sqlite3.connect(":memory:")
    connection.execute("CREATE VIRTUAL TABLE t USING fts5(content)")
    connection.execute("INSERT INTO t VALUES ('what is near the value of about ete uber')")
    match = recall.fts5_match(text)
    if match is None:
        assert not any(char.isalnum() for char in text)
    else:
        connection.execute("SELECT rowid FROM t WHERE t MATCH ? ORDER BY bm25(t)", (match,)).fetchall()


class _WordOverlapRuntime:
    """Stands in for a Runtime with `search`: records through the real one
    (so its timestamps are checked) and ranks by shared words."""

    def __init__(self, path: str, policy: str | None = None) -> None:
        from quenlith.quenlith_runtime import Runtime

        self._runtime = Runtime(path, policy)
        self._contents: dict[str, str] = {}

    def record(self, source: str, kind: str, content: str, timestamp: str | None = None) -> str:
        event_id = self._runtime.record(source, kind, content, timestamp=timestamp)
        self._contents[event_id] = content
        return event_id

    def search(self, text: str, *, limit: int = 10, include_forgotten: bool = False) -> list[dict[str, Any]]:
        words = set(text.lower().split())
        ranked = sorted(self._contents.items(), key=lambda item: -len(words & set(item[1].lower().split())))
        return [{"id": event_id} for event_id, _ in ranked[:limit]]


@pytest.mark.parametrize("search", ["absent", "stand-in"])
def test_a_whole_run(
    search: str, data_path: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]
) -> None:
    if search == "absent":
        monkeypatch.setattr(recall, "search_available", lambda: False)
    else:
        import quenlith

        monkeypatch.setattr(quenlith, "Runtime", _WordOverlapRuntime)
        monkeypatch.setattr(recall, "search_available", lambda: True)
    out = tmp_path / "results.json"
    assert recall.main(["--data", str(data_path), "--out", str(out), "--verbose"]) == 0
    printed = capsys.readouterr().out
    assert (recall.NOT_AVAILABLE in printed) == (search == "absent")
    methods = json.loads(out.read_text())["methods"]
    assert any(name.startswith("quenlith") for name in methods) == (search == "stand-in")
    baseline = methods["FTS5 bm25, unicode61 (plain baseline)"]
    assert baseline["questions"]["q1"]["turn_recall"] == {"5": 1.0, "10": 1.0}
    assert baseline["questions"]["q2"]["turn_recall"] is None
    assert baseline["mean"]["session_recall@10"] == 1.0


def test_search_index_bytes_count_only_what_the_reference_schema_lacks(tmp_path: Path) -> None:
    import dataset
    import workloads

    path = str(tmp_path / "store.db")
    dataset.fill_file(path, 300)
    connection = sqlite3.connect(path)
    connection.executescript(
        """
        CREATE INDEX idx_events_source_content ON events(source, content);  -- reshaped, not the index's
        CREATE VIRTUAL TABLE memory_text USING fts5(content, source);
        INSERT INTO memory_text(rowid, content, source) SELECT rowid, content, source FROM events;
        CREATE TABLE memory_text_state(indexed_up_to INTEGER);
        """
    )
    connection.close()
    objects = workloads.search_index_bytes(path)
    shadows = {"memory_text_" + part for part in ("data", "idx", "content", "docsize", "config")}
    assert set(objects) == shadows | {"memory_text", "memory_text_state"}
    assert objects["memory_text_content"] > 0 and objects["memory_text"] == 0
