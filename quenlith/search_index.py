"""Whether opening a store will first build its full-text index.

A store written before the index existed gains it the first time a Runtime
opens it for writing, in one transaction that takes a few seconds per million
events; so does a store whose index an earlier version wrote with another
tokenizer (Porter stemming before the Snowball English stemmer), which is
built again once. The command line says so beforehand instead of seeming to
hang.
"""

from __future__ import annotations

import sqlite3
from contextlib import closing
from pathlib import Path

# Below this many events the index builds in well under a second.
NOTICE_THRESHOLD = 100_000

# How the current index reads words, as its definition in the file names it
# (runtime-sqlite/src/search_index.cpp): an index without it is built again.
TOKENIZE_CLAUSE = "tokenize='quenlith_english unicode61 remove_diacritics 2'"


def events_to_index(target: Path) -> int:
    """How many events the first open of `target` will index: 0 when the
    current index exists already, or when the file is not a store that can be
    read. Only the schema is read: the index's own table needs the runtime's
    tokenizer, which a plain sqlite3 connection lacks."""
    if not target.is_file():
        return 0
    try:
        with closing(sqlite3.connect(f"{target.resolve().as_uri()}?mode=ro", uri=True)) as conn:
            tables = dict(conn.execute("SELECT name, sql FROM sqlite_master WHERE type = 'table'").fetchall())
            if "events" not in tables:
                return 0
            index = tables.get("memory_search")
            if "memory_search_state" in tables and index is not None and TOKENIZE_CLAUSE in index:
                return 0
            (count,) = conn.execute("SELECT COALESCE(MAX(rowid), 0) FROM events").fetchone()
            return int(count)
    except sqlite3.Error:
        return 0
