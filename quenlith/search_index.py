"""Whether opening a store will first build its full-text index.

A store written before the index existed gains it the first time a Runtime
opens it for writing, in one transaction that takes a few seconds per million
events; so does a store whose index an earlier version wrote with another
tokenizer (Porter stemming before the Snowball English stemmer), which is
built again once. The command line says so beforehand instead of seeming to
hang.
"""

from __future__ import annotations

from pathlib import Path

from .quenlith_runtime import events_to_index as _events_to_index

# Below this many events the index builds in well under a second.
NOTICE_THRESHOLD = 100_000

def events_to_index(target: Path | str) -> int:
    """How many events the first open of `target` will index: 0 when the
    current index exists already, for a PostgreSQL URL (which indexes as it
    records), or when the file is not a store that can be read. The runtime
    reads only the file's schema and its highest event number."""
    return _events_to_index(str(target))
