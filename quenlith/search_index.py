"""Whether opening a store will first build its full-text index.

A store written before the index existed gains it the first time a Runtime
opens it for writing, in one transaction that takes a few seconds per million
events; the command line says so beforehand instead of seeming to hang.
"""

from __future__ import annotations

import sqlite3
from contextlib import closing
from pathlib import Path

# Below this many events the index builds in well under a second.
NOTICE_THRESHOLD = 100_000


def events_to_index(target: Path) -> int:
    """How many events the first open of `target` will index: 0 when the
    index exists already, or when the file is not a store that can be read."""
    if not target.is_file():
        return 0
    try:
        with closing(sqlite3.connect(f"{target.resolve().as_uri()}?mode=ro", uri=True)) as conn:
            names = {name for (name,) in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
            if "events" not in names or "memory_search_state" in names:
                return 0
            (count,) = conn.execute("SELECT COALESCE(MAX(rowid), 0) FROM events").fetchone()
            return int(count)
    except sqlite3.Error:
        return 0
