"""A small store with what the dashboard must get right, and clients for it."""

from pathlib import Path

import pytest

from dashboard_store import BULK, HOSTILE, TOKEN

from quenlith import Runtime
from quenlith.paths import is_server_location


@pytest.fixture
def store(db):
    """A store holding an overridden error (held in cold at a salience of the
    warm band), its correction, repeats, a hostile text and enough memories
    to page through; policy coding. A SQLite file's Path, or a PostgreSQL URL."""
    path = db if is_server_location(db) else Path(db)
    runtime = Runtime(str(path), "coding")
    bug = runtime.record("tests", "error", "test_cache fails after restart")
    runtime.record("reviewer", "correction", "invalidate the cache on startup", overrides=bug)
    runtime.record("planner", "decision", "use SQLite for the cache layer", "high")
    for _ in range(3):
        runtime.record("ci", "observation", "flaky: test_network_timeout")
    runtime.record(HOSTILE, "observation", HOSTILE)
    for index in range(BULK):
        runtime.record("bulk", "user_action", f"bulk memory number {index}", "low",
                       timestamp=f"2026-01-01T00:{index % 60:02d}:00Z" if index % 2 else None)
    runtime.close()
    return path


@pytest.fixture
def client_for(store):
    """A TestClient on the dashboard of `store`; the Host it sends is served."""
    pytest.importorskip("starlette")
    pytest.importorskip("httpx")
    from starlette.testclient import TestClient

    from quenlith.dashboard.app import create_app
    from quenlith.dashboard.server import open_dashboard

    def make(*, writable=False, policy="coding", embedder=None):
        dashboard = open_dashboard(store, policy, writable=writable, embedder=embedder)
        app = create_app(dashboard, allowed_hosts={"testserver"}, token=TOKEN)
        return TestClient(app, base_url="http://testserver")

    return make
