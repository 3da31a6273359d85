"""The reads the runtime has no call for, over a read-only SQLite connection.

The runtime answers listings, searches and counts, but has no call for one
memory by its id, a listing by kind without a text, or the per-tier counts a
chart of a million memories needs without moving a million dicts into Python.
Those few reads go to the file directly, through a connection opened with
``mode=ro``: it can never write, whatever the dashboard is allowed to do.

The connection is opened once and kept for the life of the process. A wheel
install links its own copy of SQLite beside the interpreter's, and closing a
file through one copy drops the POSIX locks the other holds on it; a
connection that stays open never closes the file under the runtime.
"""

from __future__ import annotations

import math
import sqlite3
import threading
from collections.abc import Iterator, Mapping, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Final

from .. import histogram
from ..policies import IMPORTANCE_WEIGHTS, KINDS, TIERS, Importance, Kind, Policy, Tier

# Reading through a memory map makes the joins over a large file several
# times faster than through SQLite's page cache; it is address space, not memory.
_MMAP_BYTES: Final = 4 << 30
_CACHED_VIEWS: Final = 16
_MEMORY_COLUMNS: Final = (
    "e.id, e.content, e.source, m.salience, m.tier, m.occurrence_count, e.timestamp,"
    " EXISTS(SELECT 1 FROM overrides o WHERE o.target_id = e.id), e.kind, e.importance"
)


@dataclass(frozen=True)
class Memory:
    """One memory as the dashboard lists it."""

    id: str
    content: str
    source: str
    salience: float
    tier: str
    occurrence_count: int
    timestamp: str
    is_overridden: bool
    kind: str
    importance: str

    def as_dict(self) -> dict[str, Any]:
        return dict(self.__dict__)


@dataclass(frozen=True)
class Links:
    """The events a memory corrects and those that correct it, oldest first."""

    overrides: list[str]
    overridden_by: list[str]


@dataclass(frozen=True)
class Overview:
    """Every memory of the store as one policy places it: counts and histogram."""

    tiers: dict[Tier, int]
    distribution: histogram.Distribution


class Reader:
    """Read-only access to one store file; safe to share between threads."""

    def __init__(self, path: Path) -> None:
        self._lock = threading.Lock()
        self._conn = sqlite3.connect(f"{path.resolve().as_uri()}?mode=ro", uri=True, check_same_thread=False)
        self._conn.execute(f"PRAGMA mmap_size = {_MMAP_BYTES}")
        # The scoring table of the what-if view lives in memory, never in a file.
        self._conn.execute("PRAGMA temp_store = MEMORY")
        self._scoring_version: int | None = None
        self._what_if_cache: dict[tuple[str, int | None, int], Overview] = {}

    @contextmanager
    def _cursor(self) -> Iterator[sqlite3.Cursor]:
        with self._lock:
            cursor = self._conn.cursor()
            try:
                yield cursor
            finally:
                cursor.close()

    # --- Single memories -------------------------------------------------------

    def memory(self, event_id: str) -> Memory | None:
        with self._cursor() as cursor:
            row = cursor.execute(
                f"SELECT {_MEMORY_COLUMNS} FROM events e JOIN memory_state m ON e.id = m.event_id WHERE e.id = ?",
                (event_id,),
            ).fetchone()
        return None if row is None else _memory(row)

    def memories(self, event_ids: Sequence[str]) -> dict[str, Memory]:
        """The memories of a page of ids, by id; unknown ids are left out."""
        if not event_ids:
            return {}
        marks = ",".join("?" * len(event_ids))
        with self._cursor() as cursor:
            rows = cursor.execute(
                f"SELECT {_MEMORY_COLUMNS} FROM events e JOIN memory_state m ON e.id = m.event_id"
                f" WHERE e.id IN ({marks})",
                tuple(event_ids),
            ).fetchall()
        return {memory.id: memory for memory in map(_memory, rows)}

    def links(self, event_id: str) -> Links:
        with self._cursor() as cursor:
            overrides = cursor.execute(
                "SELECT o.target_id FROM overrides o JOIN events e ON e.id = o.target_id"
                " WHERE o.source_id = ? ORDER BY e.timestamp, e.rowid", (event_id,)).fetchall()
            overridden_by = cursor.execute(
                "SELECT o.source_id FROM overrides o JOIN events e ON e.id = o.source_id"
                " WHERE o.target_id = ? ORDER BY e.timestamp, e.rowid", (event_id,)).fetchall()
        return Links([str(row[0]) for row in overrides], [str(row[0]) for row in overridden_by])

    def copies(self, source: str, content: str) -> int:
        """How many events recorded this content from this source."""
        with self._cursor() as cursor:
            (count,) = cursor.execute("SELECT COUNT(*) FROM events WHERE source = ? AND content = ?",
                                      (source, content)).fetchone()
        return int(count)

    # --- Listings ----------------------------------------------------------------

    def list_memories(self, *, kind: str | None, source: str | None, tier: str | None, offset: int,
                      limit: int) -> list[Memory]:
        """Memories strongest first, as the runtime's query orders them; live
        ones unless `tier` is 'forgotten'."""
        clauses = ["m.tier = ?" if tier is not None else "m.tier != 'forgotten'"]
        values: list[object] = [tier] if tier is not None else []
        # The unary plus keeps SQLite from the kind and source indexes: walking
        # the salience order and stopping after a page beats sorting every match.
        if kind is not None:
            clauses.append("+e.kind = ?")
            values.append(kind)
        if source is not None:
            clauses.append("+e.source = ?")
            values.append(source)
        sql = (f"SELECT {_MEMORY_COLUMNS} FROM memory_state m JOIN events e ON e.id = m.event_id"
               f" WHERE {' AND '.join(clauses)} ORDER BY m.salience DESC LIMIT ? OFFSET ?")
        with self._cursor() as cursor:
            rows = cursor.execute(sql, (*values, limit, offset)).fetchall()
        return [_memory(row) for row in rows]

    def sources(self, limit: int) -> list[str]:
        with self._cursor() as cursor:
            rows = cursor.execute("SELECT DISTINCT source FROM events ORDER BY source LIMIT ?", (limit,)).fetchall()
        return [str(row[0]) for row in rows]

    # --- Charts ------------------------------------------------------------------

    def stored_overview(self, policy: Policy) -> Overview:
        """The stored saliences binned with `policy`'s thresholds, each memory
        counted in the tier it is in."""
        with self._cursor() as cursor:
            tiers: dict[Tier, int] = dict.fromkeys(TIERS, 0)
            for tier, count in cursor.execute("SELECT tier, COUNT(*) FROM memory_state GROUP BY tier"):
                if tier in tiers:
                    tiers[tier] += int(count)
            live = "tier IN ('hot', 'warm', 'cold')"
            distribution = _distribution(cursor, "memory_state INDEXED BY idx_memory_tier", live,
                                         "salience", "tier", policy)
        return Overview(tiers, distribution)

    def what_if_overview(self, policy: Policy, now_seconds: int) -> Overview:
        """The live memories rescored under `policy` as a sweep now would:
        each in the tier its new salience earns (forgotten below cold)."""
        with self._cursor() as cursor:
            self._refresh_scoring(cursor)
            # The page asks for the counts and the chart together: both from one
            # rescoring while the file and the minute stay the same.
            key = (policy.name, self._scoring_version, now_seconds // 60)
            if key in self._what_if_cache:
                return self._what_if_cache[key]
            (forgotten,) = cursor.execute("SELECT COUNT(*) FROM memory_state WHERE tier = 'forgotten'").fetchone()
            # Scored once into a table of its own: a CASE over an expression
            # would compute the expression again for every WHEN.
            cursor.execute("DROP TABLE IF EXISTS temp.what_if")
            cursor.execute(f"CREATE TEMP TABLE what_if AS SELECT {_score_sql(policy, now_seconds)} AS s FROM live_scoring")
            scored = "temp.what_if"
            tier_case = (f"CASE WHEN s >= {policy.hot!r} THEN 'hot' WHEN s >= {policy.warm!r} THEN 'warm'"
                         f" WHEN s >= {policy.cold!r} THEN 'cold' ELSE 'forgotten' END")
            distribution = _distribution(cursor, scored, "s IS NOT NULL", "s", tier_case, policy)
        tiers: dict[Tier, int] = dict.fromkeys(TIERS, 0)
        for low_bin in distribution.bins:
            for tier, count in low_bin.held.items():
                tiers[tier] += count
        tiers["hot"] += distribution.infinite
        tiers["forgotten"] += int(forgotten)
        overview = Overview(tiers, distribution)
        with self._lock:
            if len(self._what_if_cache) >= _CACHED_VIEWS:
                self._what_if_cache.clear()
            self._what_if_cache[key] = overview
        return overview

    def prepare(self) -> None:
        """Copies what a rescoring needs now, so that the first switch of policy is quick."""
        with self._cursor() as cursor:
            self._refresh_scoring(cursor)

    def _refresh_scoring(self, cursor: sqlite3.Cursor) -> None:
        """What a rescoring needs of every live memory, copied into memory
        once per version of the file: the join over a large store is the slow part."""
        (version,) = cursor.execute("PRAGMA data_version").fetchone()
        if version == self._scoring_version:
            return
        cursor.execute("DROP TABLE IF EXISTS temp.live_scoring")
        cursor.execute(
            "CREATE TEMP TABLE live_scoring AS SELECT e.kind AS kind, e.importance AS importance,"
            " m.occurrence_count AS occ, unixepoch(e.timestamp) AS ts"
            " FROM memory_state m JOIN events e ON e.id = m.event_id WHERE m.tier != 'forgotten'"
        )
        self._scoring_version = int(version)


def _memory(row: Sequence[Any]) -> Memory:
    return Memory(str(row[0]), str(row[1]), str(row[2]), float(row[3]) if row[3] is not None else math.nan,
                  str(row[4]), int(row[5]), str(row[6]), bool(row[7]), str(row[8]), str(row[9]))


def _weight_case(column: str, weights: Mapping[Importance, float] | Mapping[Kind, float]) -> str:
    cases = " ".join(f"WHEN '{name}' THEN {weight!r}" for name, weight in weights.items())
    return f"(CASE {column} {cases} ELSE NULL END)"


def _score_sql(policy: Policy, now_seconds: int) -> str:
    """The salience formula in SQL; the age in whole minutes, as the runtime counts it.

    Every value spliced in is a number or a fixed name from this package.
    """
    kinds = {kind: policy.kind_weights[kind] for kind in KINDS}
    return (
        f"pow(2.0, -((({int(now_seconds)} - ts) / 60) / 60.0) / {float(policy.half_life_hours)!r})"
        f" * ln(occ + 2.0) * {_weight_case('importance', IMPORTANCE_WEIGHTS)} * {_weight_case('kind', kinds)}"
    )


def _distribution(cursor: sqlite3.Cursor, table: str, where: str, value: str, tier: str,
                  policy: Policy) -> histogram.Distribution:
    """The histogram of `value` over the rows of `table` that match `where`, in
    two passes: the extent first (it decides the bins), then the counts."""
    (total, largest, below, infinite) = cursor.execute(
        f"SELECT COUNT(*), MAX(CASE WHEN {value} < :inf THEN {value} END), SUM({value} < :cold),"
        f" SUM({value} = :inf) FROM {table} WHERE {where}",
        {"inf": math.inf, "cold": policy.cold},
    ).fetchone()
    edges = histogram.bin_edges(None if largest is None else float(largest), bool(below), policy)
    # The bin of a value: the first bin whose upper edge is above it; the top bin is open.
    uppers = edges[1:-1]
    steps = " ".join(f"WHEN {value} < ?{i + 1} THEN {i}" for i in range(len(uppers)))
    held: list[dict[Tier, int]] = [{} for _ in edges[1:]]
    rows = cursor.execute(
        f"SELECT CASE {steps} ELSE {len(uppers)} END AS b, {tier} AS t, COUNT(*) FROM {table}"
        f" WHERE {where} AND {value} < ?{len(uppers) + 1} GROUP BY b, t",
        (*uppers, math.inf),
    ).fetchall()
    for index, tier_name, count in rows:
        if tier_name in TIERS:
            held[int(index)][tier_name] = held[int(index)].get(tier_name, 0) + int(count)
    return histogram.from_counts(edges, held, int(infinite or 0), int(total), policy)
