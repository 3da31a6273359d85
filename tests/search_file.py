"""The SQLite file's search index, reached behind the runtime's back.

The index's FTS5 table reads words with the runtime's own tokenizer, which a
plain sqlite3 connection does not have: such a connection cannot open the
table itself (SQLite answers "no such tokenizer"), only its shadow tables.
These helpers count entries through them, and rewrite the index as versions
before the Snowball stemmer left it (Porter stemming, a tokenizer built into
SQLite), by changing the table's recorded definition: its shadow tables have
the same layout either way.
"""

import sqlite3
from contextlib import closing

CURRENT_TOKENIZE = "tokenize='quenlith_english unicode61 remove_diacritics 2'"
PORTER_TOKENIZE = "tokenize='porter unicode61 remove_diacritics 2'"


def index_entries(db: str) -> int:
    """Events the file's index holds: one row each in its document sizes."""
    with closing(sqlite3.connect(db)) as conn:
        (count,) = conn.execute("SELECT COUNT(*) FROM memory_search_docsize").fetchone()
    return int(count)


def _redefine_index(db: str, old: str, new: str) -> None:
    with closing(sqlite3.connect(db, isolation_level=None)) as conn:
        conn.execute("BEGIN IMMEDIATE")
        conn.execute("PRAGMA writable_schema = ON")
        (version,) = conn.execute("PRAGMA schema_version").fetchone()
        changed = conn.execute("UPDATE sqlite_master SET sql = replace(sql, ?, ?) WHERE name = 'memory_search'",
                               (old, new)).rowcount
        assert changed == 1
        # Other connections, the runtime's among them, read the schema again.
        conn.execute(f"PRAGMA schema_version = {int(version) + 1}")
        conn.execute("PRAGMA writable_schema = OFF")
        conn.execute("COMMIT")


def write_index_as_porter(db: str) -> None:
    """Makes the file's index what an earlier version wrote: Porter stemming,
    every event indexed with it."""
    _redefine_index(db, CURRENT_TOKENIZE, PORTER_TOKENIZE)
    with closing(sqlite3.connect(db)) as conn, conn:
        conn.execute("INSERT INTO memory_search(memory_search) VALUES ('delete-all')")
        conn.execute("INSERT INTO memory_search(rowid, content, source) SELECT rowid, content, source FROM events")
        conn.execute("UPDATE memory_search_state SET indexed_upto = (SELECT COALESCE(MAX(rowid), 0) FROM events)")


def empty_index(db: str) -> None:
    """Drops every entry of the file's index, keeping its definition."""
    _redefine_index(db, CURRENT_TOKENIZE, PORTER_TOKENIZE)
    with closing(sqlite3.connect(db)) as conn, conn:
        conn.execute("INSERT INTO memory_search(memory_search) VALUES ('delete-all')")
    _redefine_index(db, PORTER_TOKENIZE, CURRENT_TOKENIZE)


def drop_index(db: str) -> None:
    """Removes the index and its mark, as in a file written before either existed."""
    _redefine_index(db, CURRENT_TOKENIZE, PORTER_TOKENIZE)
    with closing(sqlite3.connect(db)) as conn, conn:
        conn.execute("DROP TABLE memory_search")
        conn.execute("DROP TABLE memory_search_state")
