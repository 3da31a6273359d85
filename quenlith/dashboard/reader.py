"""The dashboard's reads, through the runtime: the same on a SQLite file and
on a PostgreSQL database.

A memory by its id, its links and copies, a filtered listing with an offset,
the distinct sources, and the overviews a chart of a million memories needs:
the runtime answers each in one call, and the overviews come as the live
saliences grouped by tier and sorted, so that a histogram's counts are a
binary search per bin edge rather than a loop over a million floats here.
"""

from __future__ import annotations

import datetime as dt
import threading
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Final

from .. import histogram
from ..policies import TIERS, Policy, Tier

if TYPE_CHECKING:
    from ..quenlith_runtime import InspectDict, MemoryDetailDict, Runtime

# Overviews kept for reuse: the page asks for the counts and the chart
# together, and under each policy it is shown.
_CACHED_VIEWS: Final = 16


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
    # The memories of those events, by id (an event deleted meanwhile is missing).
    linked: dict[str, Memory]


@dataclass(frozen=True)
class Overview:
    """Every memory of the store as one policy places it: counts and histogram."""

    tiers: dict[Tier, int]
    distribution: histogram.Distribution


def memory_of(found: MemoryDetailDict) -> Memory:
    return Memory(found["id"], found["content"], found["source"], found["salience"], found["tier"].lower(), found["occurrence_count"], found["timestamp"], found["is_overridden"],
                  found["kind"], found["importance"])


class Reader:
    """The reads of one Runtime; safe to share between threads."""

    def __init__(self, runtime: Runtime) -> None:
        self._runtime = runtime
        self._lock = threading.Lock()
        self._cache: dict[tuple[object, ...], Overview] = {}

    # --- Single memories -------------------------------------------------------

    def memory(self, event_id: str) -> Memory | None:
        """The memory of an event id; None for an id no event has, or no id at all."""
        try:
            found = self._runtime.get(event_id)
        except (RuntimeError, ValueError):
            # Not an id ("invalid id"), or text the runtime cannot take: no memory has it.
            return None
        return None if found is None else memory_of(found)

    def links(self, event_id: str) -> Links:
        """What the memory corrects and what corrects it, from its chain of corrections."""
        try:
            chain = self._runtime.lineage(event_id) or []
        except (RuntimeError, ValueError):
            chain = []
        by_id = {found["id"]: found for found in chain}
        this = by_id.get(event_id)
        overrides = [found["id"] for found in chain if event_id in found["overridden_by"]]
        overridden_by = list(this["overridden_by"]) if this is not None else []
        linked = {found_id: memory_of(by_id[found_id]) for found_id in (*overrides, *overridden_by)
                  if found_id in by_id}
        return Links(overrides, overridden_by, linked)

    def copies(self, source: str, content: str) -> int:
        """How many events recorded this content from this source."""
        return self._runtime.count_copies(source, content)

    # --- Listings ----------------------------------------------------------------

    def list_memories(self, *, kind: str | None, source: str | None, tier: str | None, offset: int,
                      limit: int) -> list[Memory]:
        """Memories strongest first, as the runtime's listing orders them; live
        ones unless `tier` is 'forgotten'.

        The listing's plain dicts are cheap, the detailed ones of `get` are
        not: a page 5,000 deep reads the ids above it plainly and asks for the
        details of the page alone."""
        wanted = offset + limit
        if kind is None and tier != "forgotten":
            found = self._runtime.query(source=source, tier=tier, limit=wanted)
        else:
            found = self._runtime.query(source=source, tier=tier, limit=wanted, kind=kind,
                                        include_forgotten=tier == "forgotten")
        page = [self.memory(memory["id"]) for memory in found[offset:]]
        return [memory for memory in page if memory is not None]

    def sources(self, limit: int) -> list[str]:
        return self._runtime.sources(limit)

    # --- Charts ------------------------------------------------------------------

    def stored_overview(self, policy: Policy, now: dt.datetime) -> Overview:
        """The stored saliences binned with `policy`'s thresholds, each memory
        counted in the tier it is in."""
        counts = self._runtime.inspect()
        key = self._key(counts, None, now)
        cached = self._cached(key)
        if cached is not None:
            return cached
        stored = self._runtime.live_saliences()
        groups = {tier: stored[tier] for tier in TIERS}
        tiers: dict[Tier, int] = {tier: counts[tier] for tier in TIERS}
        return self._keep(key, Overview(tiers, histogram.from_sorted_groups(groups, policy)))

    def what_if_overview(self, policy: Policy, now: dt.datetime) -> Overview:
        """The live memories rescored under `policy` as a sweep at `now` would:
        each in the tier its new salience earns (forgotten below cold)."""
        counts = self._runtime.inspect()
        key = self._key(counts, policy.name, now)
        cached = self._cached(key)
        if cached is not None:
            return cached
        rescored = self._runtime.live_saliences(policy.name, now=now)
        groups = {tier: rescored[tier] for tier in TIERS}
        tiers: dict[Tier, int] = {tier: len(groups[tier]) for tier in TIERS}
        tiers["forgotten"] += counts["forgotten"]
        return self._keep(key, Overview(tiers, histogram.from_sorted_groups(groups, policy)))

    def _key(self, counts: InspectDict, policy: str | None, now: dt.datetime) -> tuple[object, ...]:
        """What an overview depends on: the tier counts and the last sweep (a
        sweep moves saliences without always changing a count), the policy,
        and the minute, which ages every memory a little."""
        latest = self._runtime.get_snapshots(1)
        swept = latest[-1]["timestamp"] if latest else None
        shape = (counts["total_events"], *(counts[tier] for tier in TIERS))
        return (policy, int(now.timestamp()) // 60, shape, swept)

    def _cached(self, key: tuple[object, ...]) -> Overview | None:
        with self._lock:
            return self._cache.get(key)

    def _keep(self, key: tuple[object, ...], overview: Overview) -> Overview:
        with self._lock:
            if len(self._cache) >= _CACHED_VIEWS:
                self._cache.clear()
            self._cache[key] = overview
        return overview

