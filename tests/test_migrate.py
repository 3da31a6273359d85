"""quenlith migrate: a whole store copied between backends, all or nothing."""

import datetime as dt
import json
import subprocess
import sys

import pytest

from quenlith import Runtime, demo
from quenlith.cli.migrate import migrate
from quenlith.policies import resolve

NOW = dt.datetime(2026, 5, 1, 12, tzinfo=dt.timezone.utc)


@pytest.fixture(scope="module")
def demo_store(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("demo") / "demo.db")
    session = demo.play(path, "coding", resolve("coding"), say=lambda _: None, now=NOW)
    pinned = session.runtime.query(limit=1)[0]["id"]
    session.runtime.pin(pinned)
    session.runtime.close()
    return path


def everything(runtime):
    """What a user can see of a store, in a comparable form."""
    pages, cursor = [], None
    while True:
        page = runtime.query_page(limit=7, include_forgotten=True, after=cursor)
        pages += page["memories"]
        if (cursor := page["next"]) is None:
            break
    return {"query": runtime.query(limit=1000), "pages": pages, "inspect": runtime.inspect(),
            "snapshots": runtime.get_snapshots(1000), "distribution": runtime.get_salience_distribution(),
            "policy": runtime.recorded_policy()}


def test_a_demo_store_round_trips_through_each_backend(demo_store, db, tmp_path):
    back = str(tmp_path / "back.db")
    with Runtime(demo_store, "coding") as source, Runtime(db, "coding") as middle:
        migrate(source, middle, progress=False)
        with Runtime(back, "coding") as final:
            migrate(middle, final, progress=False)
            assert everything(final) == everything(source)
            assert everything(middle) == everything(source)


def test_a_non_empty_destination_is_refused_unless_asked(demo_store, db):
    with Runtime(demo_store, "coding") as source, Runtime(db, "coding") as destination:
        destination.record("ops", "observation", "already here")
        with pytest.raises(Exception, match="already holds 1 event; --into-non-empty"):
            migrate(source, destination, progress=False)
        assert destination.count() == 1
        restored, skipped, _ = migrate(source, destination, into_non_empty=True, progress=False)
        assert (restored, skipped) == (source.count(), 0)
        assert migrate(source, destination, into_non_empty=True, progress=False)[:2] == (0, source.count())


def test_a_failed_migration_leaves_the_destination_empty(demo_store, db):
    class Failing:
        """A source whose history breaks off after the memories were read."""

        def __init__(self, runtime):
            self.runtime = runtime

        def __getattr__(self, name):
            return getattr(self.runtime, name)

        def read_all(self):
            contents = self.runtime.read_all()
            return {**contents, "snapshots": [{"timestamp": "not a time", "hot": 0, "warm": 0, "cold": 0,
                                               "forgotten": 0}]}

    with Runtime(demo_store, "coding") as source, Runtime(db, "coding") as destination:
        with pytest.raises(RuntimeError, match="invalid timestamp"):
            migrate(Failing(source), destination, progress=False)
        assert destination.count() == 0 and destination.get_snapshots() == []


def test_the_command_reports_and_hides_passwords(demo_store, tmp_path):
    copy = tmp_path / "copy.db"
    result = subprocess.run([sys.executable, "-m", "quenlith", "--json", "migrate", demo_store, str(copy)],
                            capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["migrated"] == Runtime(demo_store).count() and report["snapshots"] > 0
    again = subprocess.run([sys.executable, "-m", "quenlith", "migrate", demo_store, str(copy)],
                           capture_output=True, text=True, cwd=tmp_path)
    assert again.returncode == 1 and "already holds" in again.stderr


@pytest.mark.parametrize(("url", "shown"), [
    ("postgresql://agent:s3cret@db.example:5432/mem?store=a", "postgresql://agent:***@db.example:5432/mem?store=a"),
    ("postgres://db.example/mem?password=s3cret&store=a", "postgres://db.example/mem?password=***&store=a"),
    ("postgresql://agent@db.example/mem", "postgresql://agent@db.example/mem"),
    ("file:a:b@c.db", "file:a:b@c.db"),
    ("host=db.example password=s3cret user=agent", "host=db.example password=*** user=agent"),
    ("password = 's3 cret' host=db.example", "password = *** host=db.example"),
    ("notes-password=1.db", "notes-password=1.db"),
])
def test_locations_are_shown_without_passwords(url, shown):
    from quenlith.paths import shown_location
    assert shown_location(url) == shown
