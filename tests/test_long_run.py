"""The long-run recall benchmark's own plumbing: its data hangs together, and
a run goes through against the installed `search`."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "benchmarks"))

import long_run  # noqa: E402


def test_every_answer_is_an_event_placed_before_the_question() -> None:
    events = long_run.generate(1)
    assert events == long_run.generate(1)  # the same seed, the same weeks: figures stay comparable
    keyed = {event.key: event for event in events if event.key is not None}
    assert len(keyed) == sum(1 for event in events if event.key is not None)
    asked_at, questions = long_run.load_questions()
    assert len({question.id for question in questions}) == len(questions)
    for question in questions:
        for key in question.answers:
            assert key in keyed, (question.id, key)
            assert keyed[key].at < asked_at, (question.id, key)
    for event in keyed.values():
        if event.overrides is not None:  # replay records what a correction overrides first
            assert keyed[event.overrides].at < event.at, event.key
    assert long_run.accepted(events, ["u-oncall"]) == {"u-oncall", "c-oncall"}


def test_a_run_prints_a_row_per_mode(capsys: pytest.CaptureFixture[str]) -> None:
    assert long_run.main(["weeks", "--words-only", "--presets", "knowledge", "--label", "probe"]) == 0
    rows = [line for line in capsys.readouterr().out.splitlines() if line.startswith("| probe | knowledge |")]
    assert len(rows) == 1
