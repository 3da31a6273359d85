"""Type information for the compiled module quenlith.quenlith_runtime.

The TypedDicts below describe the plain dicts that the methods return. They
exist for type checkers only; import them under ``typing.TYPE_CHECKING``.
"""

from typing import Literal, SupportsFloat, SupportsIndex, TypedDict, final

__all__ = ["Runtime"]

class MemoryDict(TypedDict):
    """One memory as ``Runtime.query`` returns it, keys in this order."""

    id: str
    content: str
    source: str
    salience: float
    tier: Literal["Hot", "Warm", "Cold"]
    occurrence_count: int
    timestamp: str
    is_overridden: bool

class SearchHitDict(TypedDict):
    """One memory as ``Runtime.search`` returns it: the keys of ``MemoryDict``
    and what the search adds, in this order."""

    id: str
    content: str
    source: str
    salience: float
    tier: Literal["Hot", "Warm", "Cold", "Forgotten"]
    occurrence_count: int
    timestamp: str
    is_overridden: bool
    kind: Literal["user_action", "observation", "decision", "error", "correction"]
    importance: Literal["low", "normal", "high", "critical"]
    overridden_by: list[str]
    relevance: float
    score: float

class SweepResultDict(TypedDict):
    """What one decay sweep changed."""

    total_processed: int
    promoted: int
    demoted: int
    forgotten: int

class InspectDict(TypedDict):
    """The number of events and the number of memories in each tier."""

    total_events: int
    hot: int
    warm: int
    cold: int
    forgotten: int

class SnapshotDict(TypedDict):
    """The tier counts recorded by one sweep."""

    timestamp: str
    hot: int
    warm: int
    cold: int
    forgotten: int

@final
class Runtime:
    """The main Quenlith Runtime instance."""

    def __new__(
        cls,
        path: str,
        policy: str | None = None,
        *,
        busy_timeout_ms: SupportsIndex = 5000,
        replay_at: str | None = None,
    ) -> Runtime: ...
    def record(
        self,
        source: str,
        kind: str,
        content: str,
        importance: str = "normal",
        overrides: str | None = None,
        timestamp: str | None = None,
    ) -> str:
        """Record an event into the runtime. Returns the event ID.

        `timestamp` is an optional RFC3339 / ISO 8601 string to backdate the event
        (e.g. for migrating historical events). If omitted, uses the current time.
        """

    def query(
        self,
        text: str | None = None,
        source: str | None = None,
        min_salience: SupportsFloat | SupportsIndex | None = None,
        tier: str | None = None,
        limit: SupportsIndex = 20,
    ) -> list[MemoryDict]:
        """Query memories by optional filters. Returns list of dicts."""

    def sweep(self) -> SweepResultDict:
        """Run a decay sweep across all memories."""

    def count(self) -> int:
        """Get total event count."""

    def inspect(self) -> InspectDict:
        """Inspect memory state: counts per tier."""

    def get_snapshots(self, limit: SupportsIndex = 100) -> list[SnapshotDict]:
        """Get historical tier snapshots for timeline charts."""

    def get_salience_distribution(self) -> list[float]:
        """Get salience values for all active memories (for histogram)."""

    def search(
        self,
        text: str,
        *,
        limit: SupportsIndex = 10,
        source: str | None = None,
        tier: str | None = None,
        min_salience: SupportsFloat | SupportsIndex | None = None,
        include_forgotten: bool = False,
        include_overridden: bool = False,
        distinct: bool = True,
    ) -> list[SearchHitDict]:
        """Search memories by the words of a free text, best match first. Returns list of dicts.

        Each dict has the keys of `query` plus kind, importance, overridden_by, relevance
        and score (relevance blended with salience; the list is sorted by it).
        Forgotten and overridden memories are left out unless asked for; repeats of one
        content from one source come back once, as their strongest copy, unless
        `distinct` is false. Any text is valid: it is read as words, never as a syntax.
        """

    def reindex(self) -> int:
        """Rebuild the full-text search index from the events. Returns how many it holds."""

    def replay_to(self, timestamp: str) -> None:
        """Move the replay clock of a Runtime opened with replay_at to an RFC3339 timestamp.

        Later records (without a timestamp of their own) and sweeps happen as of that instant.
        """
