"""Type information for the compiled module quenlith.quenlith_runtime.

The TypedDicts below describe the plain dicts that the methods return. They
exist for type checkers only; import them under ``typing.TYPE_CHECKING``.
"""

from collections.abc import Callable, Iterable, Mapping, Sequence
from datetime import datetime
from types import TracebackType
from typing import Any, Literal, Protocol, SupportsFloat, SupportsIndex, TypedDict, final

from typing_extensions import NotRequired  # typing's own from Python 3.11; read by type checkers only

__all__ = [
    "Runtime",
    "QuenlithError",
    "StorageError",
    "InvalidArgumentError",
    "NotFoundError",
    "StoreBusyError",
    "StoreUnavailableError",
    "CommitUnknownError",
    "NotSupportedError",
    "StoreClosedError",
    "CorruptStoreError",
    "InternalFault",
    "policies",
    "events_to_index",
    "recorded_policy",
]

#: Metadata as stored: what ``json.loads`` makes of the JSON an event was
#: recorded with (a dict in practice), or None.
Metadata = Any
#: A metadata filter: top-level keys and the scalar each must hold.
MetadataFilter = Mapping[str, str | int | float | bool | None]

class MemoryDict(TypedDict):
    """One memory as ``Runtime.query`` returns it, keys in this order.

    The tier is "Forgotten" only for a query with ``include_forgotten=True``.
    """

    id: str
    content: str
    source: str
    salience: float
    tier: Literal["Hot", "Warm", "Cold", "Forgotten"]
    occurrence_count: int
    timestamp: str
    is_overridden: bool

class CorrectedDict(TypedDict):
    """A memory that a search result corrects: the keys of ``MemoryDict``
    with its kind and importance, in this order."""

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
    similarity: float | None
    ranking: Literal["words", "meaning", "hybrid"]
    corrects: list[CorrectedDict]
    metadata: Metadata
    #: The reranker's score, for the results a reranker re-ordered.
    reranked: NotRequired[float]

class EmbeddingStatusDict(TypedDict):
    """The vectors of a file, as ``Runtime.embedding_status`` returns them."""

    model: str | None
    dimension: int | None
    embedded: int
    events: int
    embedder: str | None

#: What ``Runtime(embedder=...)`` takes besides "default": a list of texts in,
#: one vector (a sequence of floats) per text out.
EmbedderFunction = Callable[[list[str]], Sequence[Sequence[float]]]

#: What ``Runtime(reranker=...)`` and ``search(reranker=...)`` take: the
#: question and the texts of the best results in, one score per text out
#: (higher is better).
Reranker = Callable[[str, list[str]], Sequence[float]]

class QueryDocumentEmbedder(Protocol):
    """An embedder that tells a search's question from recorded texts, as
    LangChain's ``Embeddings`` do; used through these two methods."""

    def embed_documents(self, texts: list[str], /) -> Sequence[Sequence[float]]: ...
    def embed_query(self, text: str, /) -> Sequence[float]: ...

class MemoryDetailDict(TypedDict):
    """One memory as ``get``, ``lineage``, ``pin``, ``unpin`` and ``query_page``
    return it: the keys of ``MemoryDict`` plus kind, importance, overridden_by,
    pinned and metadata, in this order."""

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
    pinned: bool
    metadata: Metadata

class PageDict(TypedDict):
    """One page of ``query_page``: pass ``next`` as ``after`` for the next one."""

    memories: list[MemoryDetailDict]
    next: str | None

class ContentsDict(TypedDict):
    """Everything ``read_all`` read from one state of the store."""

    memories: list[MemoryDetailDict]
    snapshots: list[SnapshotDict]

class _RequiredEventFields(TypedDict):
    source: str
    kind: str
    content: str

class EventFields(_RequiredEventFields, total=False):
    """The fields of ``record``, as ``record_many`` takes them."""

    importance: str
    overrides: str | None
    timestamp: str | datetime | None
    id: str
    metadata: object

class DeletionDict(TypedDict):
    """What ``delete_many`` deleted and which IDs no event had, each in the order given."""

    deleted: list[str]
    absent: list[str]

class RestoreDict(TypedDict):
    """What ``restore`` put back, which IDs were already present, and how many
    snapshots it appended and how many the history held already."""

    restored: list[str]
    skipped: list[str]
    snapshots_restored: int
    snapshots_skipped: int

Time = str | datetime

class SweepResultDict(TypedDict):
    """What one decay sweep changed."""

    total_processed: int
    promoted: int
    demoted: int
    forgotten: int

class RescoreResultDict(TypedDict):
    """What a rescore changed: the sweep's counts and the memories brought back."""

    total_processed: int
    promoted: int
    demoted: int
    forgotten: int
    revived: int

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

class PresetDict(TypedDict):
    """The numbers of one policy preset."""

    half_life_hours: float
    hot: float
    warm: float
    cold: float
    kind_weights: dict[Literal["user_action", "observation", "decision", "error", "correction"], float]

class PoliciesDict(TypedDict):
    """What ``policies()`` returns: the presets by name (the default first), the
    alias of each, the default's name, the importance weights and the factor
    recording multiplies an overridden memory's salience by."""

    presets: dict[str, PresetDict]
    aliases: dict[str, str]
    default: str
    importance_weights: dict[Literal["low", "normal", "high", "critical"], float]
    override_factor: float

class TierSaliencesDict(TypedDict):
    """What ``Runtime.live_saliences`` returns: saliences by tier, each list ascending."""

    hot: list[float]
    warm: list[float]
    cold: list[float]
    forgotten: list[float]

def policies() -> PoliciesDict:
    """The numbers behind the policy names: {"presets": {name: {"half_life_hours", "hot", "warm",
    "cold", "kind_weights": {kind: weight}}}, "aliases": {alias: name}, "default": name,
    "importance_weights": {importance: weight}, "override_factor": factor}. The presets come
    in their order, the default first."""

def events_to_index(path: str) -> int:
    """How many events the first open of the store at `path` for writing will index before it
    answers: a SQLite file written before its full-text index existed (or with an older one).
    0 for a PostgreSQL URL, a file whose index is current, and one that is missing or unreadable."""

def recorded_policy(location: str) -> str | None:
    """The name of the policy the store at `location` (a file or a PostgreSQL URL) was created or
    last opened with by name, read without writing anything; None when it records none, or
    is missing or cannot be read now."""

# The errors. Every failure the runtime reports with a message is an instance
# of the class of its cause, all below QuenlithError, a RuntimeError; the
# message is the same whatever the class. TypeError and OverflowError come
# from converting arguments, as from any function.

class QuenlithError(RuntimeError):
    """Base of the errors the Quenlith runtime raises: each cause has its own subclass.
    A RuntimeError, so `except RuntimeError` catches them all."""

class StorageError(QuenlithError):
    """The store failed and nothing more specific is known: an I/O error, a file that
    cannot be written, a constraint of the store. Retrying the same call is not expected to help."""

class InvalidArgumentError(QuenlithError):
    """A value passed to the call is refused (an unknown kind or tier, a malformed id or
    timestamp, a search text without words). The same call fails again; nothing was changed."""

class NotFoundError(QuenlithError):
    """The call names a memory or event that does not exist: pin or unpin of an unknown id,
    `overrides` naming no recorded event. Nothing was changed."""

class StoreBusyError(QuenlithError):
    """Another connection held the lock past the wait (`busy_timeout_ms`, the PostgreSQL
    lock timeout), or another sweep is running. Nothing was changed: retry after a pause."""

class StoreUnavailableError(QuenlithError):
    """The database server cannot be reached, or the connection dropped during the call.
    Nothing was changed (see CommitUnknownError for the exception): retry after a pause;
    the next call connects again by itself."""

class CommitUnknownError(StoreUnavailableError):
    """The connection dropped while a write was being committed and did not come back in
    time: the write may or may not be stored. Look for the event named in the message
    (Runtime.get) before writing it again."""

class NotSupportedError(QuenlithError):
    """The store or this Runtime lacks what the call asks for (search by meaning on a backend
    without vectors, replay_to without replay_at, a server too old). Retrying does not help."""

class StoreClosedError(QuenlithError):
    """A call on a Runtime that has been closed: open a new Runtime."""

class CorruptStoreError(QuenlithError):
    """The file is damaged, or is not a store of this runtime (not a database at all, or one
    whose tables were changed by something else). Retrying does not help."""

class InternalFault(BaseException):
    """A broken internal invariant of the Quenlith runtime. Not an ordinary error:
    the object that raised it may refuse every further call."""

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
        embedder: Literal["default"] | EmbedderFunction | QueryDocumentEmbedder | None = None,
        reembed: bool = False,
        embed_on_record: bool = True,
        reranker: Reranker | None = None,
        create: bool = True,
    ) -> Runtime:
        """``embedder`` turns on search by meaning: "default" for the model of the
        ``semantic`` extra, or a callable of the caller's own, or an object with
        ``embed_documents(texts)`` and ``embed_query(text)`` (a LangChain
        ``Embeddings``: documents for what is recorded, the query for a
        search's question), whose vectors are
        stored under its ``name`` attribute (else its ``__qualname__``). A file
        holding another model's vectors is refused unless ``reembed`` is true,
        which drops them (``embed_missing`` then makes new ones).

        ``embed_on_record=False`` records without waiting for the embedder:
        ``record`` and ``record_many`` store the events at once, found by
        their words; the next search by meaning first embeds up to 32 of the
        events left without a vector (in one call of the embedder), and
        ``embed_missing`` embeds them all.

        ``reranker``, a callable ``(question, texts) -> scores``, re-orders
        the best 20 results of every search by its scores (see ``search``).

        ``create=False`` opens only a store that is there: a missing file, or a
        database without this runtime's tables, raises NotFoundError instead
        of becoming an empty store."""
    def record(
        self,
        source: str,
        kind: str,
        content: str,
        importance: str = "normal",
        overrides: str | None = None,
        timestamp: str | None = None,
        *,
        metadata: object = None,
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
        *,
        kind: str | None = None,
        since: Time | None = None,
        until: Time | None = None,
        include_forgotten: bool = False,
        after: str | None = None,
    ) -> list[MemoryDict]:
        """Query memories by optional filters. Returns list of dicts."""

    def query_page(
        self,
        text: str | None = None,
        source: str | None = None,
        min_salience: SupportsFloat | SupportsIndex | None = None,
        tier: str | None = None,
        limit: SupportsIndex = 20,
        *,
        kind: str | None = None,
        since: Time | None = None,
        until: Time | None = None,
        include_forgotten: bool = False,
        after: str | None = None,
        metadata: MetadataFilter | None = None,
    ) -> PageDict:
        """One page of a listing, strongest first (ties by ID). Returns {"memories": [...], "next": cursor}.

        `next` is None on the last page; pass it as `after` for the next one. Pages neither
        skip nor repeat a memory while others are recorded. `since` (inclusive) and `until`
        (exclusive) bound the event time: RFC 3339 texts or timezone-aware datetimes.
        `metadata`, a dict, keeps the memories whose metadata holds each of its keys with an
        equal value (top-level keys; values str, int, float, bool or None; numbers by value).
        Each dict has the keys of `query` plus kind, importance, overridden_by, pinned and metadata.
        """

    def record_many(self, events: Iterable[EventFields | Mapping[str, object]]) -> list[str]:
        """Record many events in one transaction: all of them or none. Returns their IDs in order.

        Each event is a mapping with the fields of `record` (source, kind, content, and
        optionally importance, overrides, timestamp, metadata, and an `id` of the caller's own making so
        that a later event of the same batch can override it). Occurrence counts and overrides
        come out as a loop of `record` would leave them. A bad event fails the whole batch, and
        the error names its index.
        """

    def get(self, id: str) -> MemoryDetailDict | None:
        """The memory of an event ID, forgotten ones too, or None when no event has it.

        The dict has the keys of `query` plus kind, importance, overridden_by, pinned and metadata.
        """

    def lineage(self, id: str) -> list[MemoryDetailDict] | None:
        """The chain of corrections through a memory: what it corrected and what corrected it,
        following `overrides` both ways to the ends, oldest first, the memory itself included.
        None when no event has the ID.
        """

    def pin(self, id: str) -> MemoryDetailDict:
        """Pin a memory: no sweep demotes or forgets it. It keeps at least the tier and salience it
        has now; a forgotten memory comes back with the salience it would have if recorded now.
        Returns the memory.
        """

    def unpin(self, id: str) -> MemoryDetailDict:
        """Unpin a memory: it decays again from the salience it holds now. Returns the memory."""

    def restore(
        self, memories: Iterable[Mapping[str, object]], *, snapshots: Iterable[Mapping[str, object]] = ()
    ) -> RestoreDict:
        """Put exported memories back as they were, in one transaction: each mapping holds id,
        timestamp, source, kind, content, importance, overrides and the memory's tier, salience,
        occurrence_count and pinned, and optionally metadata. IDs already present are skipped.
        `snapshots` (mappings as `get_snapshots` returns them) are appended to the sweep history
        in the same transaction,
        except those the history holds already (the same timestamp and counts, one for one).
        Returns {"restored": [ids], "skipped": [ids], "snapshots_restored": n,
        "snapshots_skipped": n}.
        """

    def recorded_policy(self) -> str | None:
        """The name of the policy this file was created or last opened with by name, or None."""

    def read_all(self) -> ContentsDict:
        """Everything a backup copies, read from one state of the store: {"memories": [...],
        "snapshots": [...]}. The memories are all of them, forgotten ones too, ordered by ID, each
        with the keys of `get`; the snapshots are the whole sweep history, oldest first, as
        `get_snapshots` gives them. What other clients record, sweep or pin meanwhile is wholly in
        it or wholly out, which pages of `query_page` cannot promise.
        """

    def close(self) -> None:
        """Close the store. Waits for calls in progress on other threads; any call afterwards
        raises RuntimeError. Closing twice is harmless.
        """

    def __enter__(self) -> Runtime:
        """Return the Runtime itself, for `with Runtime(path) as rt:`."""

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> Literal[False]:
        """Close the Runtime at the end of a `with` block."""

    def sweep(self) -> SweepResultDict:
        """Run a decay sweep across all memories."""

    def rescore(self, *, include_forgotten: bool = True) -> RescoreResultDict:
        """Re-evaluate every memory under this Runtime's policy, forgotten ones included, then sweep.

        A sweep rescores live memories only, so a memory once forgotten stays forgotten whatever
        policy the file is opened with later. This first scores each forgotten memory as of now
        and brings back those the policy keeps (in short transactions), then runs a sweep, which
        appends a snapshot. Returns the sweep's dict plus "revived": how many came back.
        With include_forgotten=False it is a sweep.
        """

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
        include_forgotten: bool = True,
        include_overridden: bool = False,
        distinct: bool = True,
        since: str | datetime | None = None,
        until: str | datetime | None = None,
        source_weights: Mapping[str, float] | None = None,
        metadata: MetadataFilter | None = None,
        reranker: Reranker | None = None,
    ) -> list[SearchHitDict]:
        """Search memories by the words of a free text, best match first. Returns list of dicts.

        Each dict has the keys of `query` plus kind, importance, overridden_by, relevance,
        score (relevance blended with salience; the list is sorted by it) and corrects.
        The whole history is searched, forgotten memories too: salience weighs in the score,
        so among equal matches the live win, but a clear match comes back whatever its tier
        (`include_forgotten=False` searches live memories only). A match on an overridden
        memory is answered by the current correction of its chain, whose `corrects` lists
        the memories it corrects; `include_overridden=True` lists the history as it is.
        Repeats of one content from one source come back once, as their strongest copy,
        unless `distinct` is false. Any text is valid: it is read as words, never as a syntax.
        `since` (inclusive) and `until` (exclusive), RFC 3339 texts or aware datetimes,
        keep the events recorded in that window. `source_weights` ({source: weight}, each
        weight a positive finite number) multiplies the scores of those sources' memories.

        With an embedder, memories are also ranked by closeness of meaning (the key
        `similarity`, a cosine) and the two are fused; `ranking` says what ranked each
        result: "words", "meaning" or "hybrid". A memory that shares no word with
        the text is returned only when its similarity is at least 0.3.

        `metadata`, a dict, keeps the memories whose metadata holds each of its keys with an
        equal value (top-level keys; values str, int, float, bool or None; numbers by value).
        Each dict also has the memory's `metadata`.

        `reranker`, a callable (question, texts) -> one number per text, re-orders the best 20
        results by its scores, highest first (the rest stay below them in their order), before
        the list is cut to `limit`; each result it scored has the key `reranked`, its score.
        Without it, the Runtime's reranker, if it was opened with one, re-orders them.
        """

    def reindex(self) -> int:
        """Rebuild the full-text search index from the events. Returns how many it holds."""

    def embed_missing(self, *, batch_size: SupportsIndex = 64, limit: SupportsIndex | None = None) -> int:
        """Embed the events that have no vector yet, oldest first, `batch_size` texts per call of
        the embedder and per transaction, at most `limit` of them. Returns how many were embedded."""

    def embedding_status(self) -> EmbeddingStatusDict:
        """The vectors of the file: {"model": name or None, "dimension": int or None, "embedded":
        events with a vector, "events": all events, "embedder": this Runtime's model name or None}."""

    def drop_vectors(self) -> int:
        """Drop every stored vector and the recorded model (before embedding anew with another
        model). Returns how many were dropped. Searches rank by words until vectors are back."""

    def delete(self, id: str) -> bool:
        """Delete an event and everything stored for it: its memory, word-index entry, vector, pin
        and override links. A memory it corrected keeps its demoted state without the link.
        Returns True when something was deleted, False when no event has the ID."""

    def delete_many(self, ids: Iterable[str]) -> DeletionDict:
        """Delete many events as `delete` does, in one transaction. Returns {"deleted": [ids],
        "absent": [ids]}: IDs no event has are reported, not an error."""

    def redact(self, id: str, replacement: str = "[redacted]") -> bool:
        """Replace an event's content and index the new text, keeping its memory (salience, tier,
        occurrence count), links and pin. Its vector, made from the old text, is dropped.
        Returns True when the content was replaced, False when no event has the ID."""

    def purge(
        self,
        *,
        forgotten_before: Time | None = None,
        source: str | None = None,
        kind: str | None = None,
        before: Time | None = None,
        dry_run: bool = False,
    ) -> int:
        """Delete every unpinned memory matching all the filters given, as `delete` does, a slice
        of memories per transaction so that other clients keep working. Returns how many were
        deleted (with dry_run, how many would be). `forgotten_before` takes forgotten memories of
        events older than it, `before` any memory of an event older than it: RFC 3339 texts or
        timezone-aware datetimes. At least one filter is required. Snapshots are kept as they are."""

    def live_saliences(self, policy: str | None = None, *, now: Time | None = None) -> TierSaliencesDict:
        """The salience of every live memory, grouped by tier: {"hot": [...], "warm": [...], "cold": [...],
        "forgotten": [...]}, each list ascending. Without `policy`, the stored saliences, each in the
        tier its memory is in ("forgotten" is then empty). With a policy name, every live memory
        scored as a sweep under that policy would score it at `now` (an RFC 3339 text or a
        timezone-aware datetime; the store's clock when None), each in the tier its new salience
        earns, those below the cold threshold under "forgotten"."""

    def sources(self, limit: SupportsIndex = 500) -> list[str]:
        """The distinct sources of the events, forgotten ones too, in code point order, at most `limit`."""

    def count_copies(self, source: str, content: str) -> int:
        """How many events recorded exactly this content from this source."""

    def replay_to(self, timestamp: str) -> None:
        """Move the replay clock of a Runtime opened with replay_at to an RFC3339 timestamp.

        Later records (without a timestamp of their own) and sweeps happen as of that instant.
        """
