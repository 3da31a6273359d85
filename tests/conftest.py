"""Shared test setup.

The tests exercise the installed package, whose quenlith/ directory holds the
compiled extension. The source tree's quenlith/ directory has no extension in
it, so when the repository root is on sys.path (as with `python -m pytest` run
from the root) it would shadow the installed package and every import of
quenlith would fail. Unless the source tree holds a build of its own, its root
is taken off sys.path before any test module imports quenlith.
"""

import sys
from pathlib import Path

_REPOSITORY_ROOT = Path(__file__).resolve().parent.parent


def _has_compiled_extension(package: Path) -> bool:
    return any(package.glob("quenlith_runtime.*.so")) or any(package.glob("quenlith_runtime.*.pyd"))


def _is_repository_root(entry: str) -> bool:
    try:
        return Path(entry or ".").resolve() == _REPOSITORY_ROOT
    except OSError:
        return False


if not _has_compiled_extension(_REPOSITORY_ROOT / "quenlith"):
    sys.path[:] = [entry for entry in sys.path if not _is_repository_root(entry)]


# --- Stores on each backend ------------------------------------------------------
#
# Behavioural tests take `db`: the location of a fresh, empty store, once as a
# SQLite file and once as a PostgreSQL store (its own schema in the test
# server's database, named by `store=`). tools/test.sh starts a throwaway
# server and exports its URL; without one the PostgreSQL cases are skipped.
# Tests about the SQLite file itself take `sqlite_db` instead.

import itertools  # noqa: E402
import os  # noqa: E402

import pytest  # noqa: E402

POSTGRES_URL_VARIABLE = "QUENLITH_TEST_POSTGRES_URL"
_store_numbers = itertools.count()


def postgres_store_url(name: str) -> str:
    """The test server's URL with a store of its own; skips without a server."""
    base = os.environ.get(POSTGRES_URL_VARIABLE)
    if not base:
        pytest.skip(f"no PostgreSQL server for the tests: {POSTGRES_URL_VARIABLE} is not set "
                    "(tools/test.sh starts one)")
    return f"{base}{'&' if '?' in base else '?'}store={name}"


def fresh_postgres_store() -> str:
    return postgres_store_url(f"t{os.getpid()}_{next(_store_numbers)}")


@pytest.fixture
def sqlite_db(tmp_path: Path) -> str:
    return str(tmp_path / "memory.db")


@pytest.fixture(params=["sqlite", "postgresql"])
def db(request: pytest.FixtureRequest, tmp_path: Path) -> str:
    if request.param == "sqlite":
        return str(tmp_path / "memory.db")
    return fresh_postgres_store()


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    """Tests marked sqlite_only read or change the store's file behind the
    runtime's back, or check a behaviour only SQLite has: they have no
    PostgreSQL case."""
    kept, dropped = [], []
    for item in items:
        callspec = getattr(item, "callspec", None)
        on_server = callspec is not None and callspec.params.get("db") == "postgresql"
        (dropped if on_server and item.get_closest_marker("sqlite_only") else kept).append(item)
    if dropped:
        config.hook.pytest_deselected(items=dropped)
        items[:] = kept
