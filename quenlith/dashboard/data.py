"""The answers of the dashboard's endpoints, as JSON-ready dicts and SVG text.

Searches go through the runtime's ``search``; listings, single memories and
the overviews through the ``Reader``, which asks the runtime too, so the
dashboard works on any store the runtime opens. Nothing here knows about HTTP.
"""

from __future__ import annotations

import datetime as dt
import math
import threading
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import PurePath
from typing import Any, Final, cast

from ..display import parse_timestamp
from ..histogram import Distribution
from ..paths import is_server_location
from ..policies import IMPORTANCES, KINDS, TIERS, Policy, tier_name
from ..quenlith_runtime import InvalidArgumentError, Runtime
from . import charts, decay
from .reader import Memory, Overview, Reader

PAGE_SIZE: Final = 50
MAX_PAGE_SIZE: Final = 200
# Listings page through the strongest memories only this deep: the runtime's
# listing has no offset, and a page far down would fetch everything above it.
# Filters narrow a listing to what is beyond.
MAX_OFFSET: Final = 5_000
# A search ranks every match but returns the best this many; the kind filter
# and the paging work within them.
SEARCH_DEPTH: Final = 1_000
SNAPSHOT_LIMIT: Final = 500
SOURCE_LIMIT: Final = 500
REDACTED: Final = "[redacted]"

Now = Callable[[], dt.datetime]


class BadRequest(ValueError):
    """A parameter the endpoint cannot use; the message says which and why."""


class NotFound(LookupError):
    """No memory has that id."""


@dataclass(frozen=True)
class ListRequest:
    text: str | None = None
    source: str | None = None
    tier: str | None = None
    kind: str | None = None
    include_forgotten: bool = False  # a listing's; a search reaches forgotten memories unless live_only
    include_overridden: bool = False
    live_only: bool = False
    offset: int = 0
    limit: int = PAGE_SIZE


def _utc_now() -> dt.datetime:
    return dt.datetime.now(dt.timezone.utc)


def finite(value: float) -> float | None:
    """JSON cannot carry inf or NaN: the rule of the command line, null."""
    return value if math.isfinite(value) else None


class Dashboard:
    """One store, as the dashboard shows it."""

    def __init__(self, runtime: Runtime, reader: Reader, database: str, policy: Policy, *,
                 writable: bool, now: Now = _utc_now) -> None:
        """`database` is the store as messages show it: a file's path, or a
        server's URL without its password."""
        self.runtime = runtime
        self.reader = reader
        self.database = database
        self.policy = policy
        self.writable = writable
        self._now = now
        # One write at a time from the page; the runtime serialises its own calls.
        self._write_lock = threading.Lock()

    # --- Policies ------------------------------------------------------------------

    def overview(self, policy: Policy) -> tuple[Overview, bool]:
        """The store as it is (the served policy), or as a sweep now under
        another policy would place it; the flag says which."""
        if policy == self.policy:
            return self.reader.stored_overview(policy, self._now()), False
        return self.reader.what_if_overview(policy, self._now()), True

    # --- Endpoints -----------------------------------------------------------------

    def stats(self) -> dict[str, Any]:
        counts = self.runtime.inspect()
        return {
            "database": self.database if is_server_location(self.database) else PurePath(self.database).name,
            "policy": describe_policy(self.policy),
            "total_events": counts["total_events"],
            "tiers": {tier: counts[tier] for tier in TIERS},
            "writes_allowed": self.writable,
        }

    def snapshots(self, limit: int = SNAPSHOT_LIMIT) -> dict[str, Any]:
        return {"snapshots": self.runtime.get_snapshots(limit)}

    def histogram(self, policy: Policy) -> dict[str, Any]:
        overview, what_if = self.overview(policy)
        return {
            "policy": describe_policy(policy),
            "what_if": what_if,
            "tiers": overview.tiers,
            **distribution_json(overview.distribution),
        }

    def sources(self) -> dict[str, Any]:
        return {"sources": self.reader.sources(SOURCE_LIMIT)}

    def memories(self, request: ListRequest, policy: Policy) -> dict[str, Any]:
        if request.offset > MAX_OFFSET:
            raise BadRequest(f"offset must be at most {MAX_OFFSET}: narrow the listing with filters to see further")
        if request.text is not None:
            page, more, depth = self._search(request)
        else:
            page, more, depth = self._list(request), False, None
            more = len(page) > request.limit
            page = page[: request.limit]
        now = self._now()
        items = [self._item(memory, policy, now) for memory in page]
        return {
            "items": items,
            "offset": request.offset,
            "limit": request.limit,
            "has_more": more and request.offset + request.limit <= MAX_OFFSET,
            "search_depth": depth,
            "policy": policy.name,
        }

    def memory(self, event_id: str, policy: Policy) -> dict[str, Any]:
        memory = self.reader.memory(event_id)
        if memory is None:
            raise NotFound(event_id)
        links = self.reader.links(event_id)
        linked = links.linked
        now = self._now()
        detail = self._item(memory, policy, now)
        curve = self._curve(memory, policy, now)
        detail.update(
            copies=self.reader.copies(memory.source, memory.content),
            overrides=[_link(event_id, linked) for event_id in links.overrides],
            overridden_by=[_link(event_id, linked) for event_id in links.overridden_by],
            decay=None if curve is None else {
                "peak": finite(curve.peak),
                "crossings": [
                    {"tier": crossing.tier, "threshold": crossing.threshold,
                     "at": None if crossing.at is None else crossing.at.isoformat()}
                    for crossing in curve.crossings
                ],
                "chart": f"/chart/decay/{event_id}.svg?policy={policy.name}",
            },
        )
        return detail

    def decay_chart(self, event_id: str, policy: Policy) -> str:
        memory = self.reader.memory(event_id)
        if memory is None:
            raise NotFound(event_id)
        now = self._now()
        curve = self._curve(memory, policy, now)
        if curve is None:
            raise BadRequest(f"cannot date the memory: its timestamp is {memory.timestamp!r}")
        return charts.decay(curve, policy, now)

    def timeline_chart(self) -> str:
        return charts.timeline(cast(list[dict[str, object]], self.runtime.get_snapshots(SNAPSHOT_LIMIT)))

    def histogram_chart(self, policy: Policy) -> str:
        overview, what_if = self.overview(policy)
        live = overview.distribution.total
        heading = (f"Salience of the {live:,} live memories under policy {policy.name}, if swept now"
                   if what_if else f"Salience of the {live:,} live memories (policy {policy.name})")
        return charts.salience_histogram(overview.distribution, policy, heading)

    # --- Writes --------------------------------------------------------------------

    def sweep(self) -> dict[str, Any]:
        with self._write_lock:
            return dict(self.runtime.sweep())

    def record_note(self, body: object) -> dict[str, Any]:
        if not isinstance(body, dict):
            raise BadRequest("the body must be a JSON object")
        content = body.get("content")
        source = body.get("source", "dashboard")
        kind = body.get("kind", "observation")
        importance = body.get("importance", "normal")
        if not isinstance(content, str) or not content.strip():
            raise BadRequest("content must be a non-empty string")
        if not isinstance(source, str) or not source.strip():
            raise BadRequest("source must be a non-empty string")
        for name, text in (("content", content), ("source", source)):
            _check_storable(name, text)
        if kind not in KINDS:
            raise BadRequest(f"kind must be one of {', '.join(KINDS)}")
        if importance not in IMPORTANCES:
            raise BadRequest(f"importance must be one of {', '.join(IMPORTANCES)}")
        with self._write_lock:
            return {"id": self.runtime.record(source, kind, content, importance)}

    def delete(self, event_id: str) -> dict[str, Any]:
        """Deletes the memory and everything stored for it (``Runtime.delete``)."""
        with self._write_lock:
            deleted = _by_id(self.runtime.delete, event_id)
        if not deleted:
            raise NotFound(event_id)
        return {"id": event_id, "deleted": True}

    def redact(self, event_id: str, body: object) -> dict[str, Any]:
        """Replaces the memory's text, keeping the memory (``Runtime.redact``)."""
        replacement = REDACTED
        if body is not None:
            if not isinstance(body, dict):
                raise BadRequest("the body must be a JSON object")
            replacement = body.get("replacement", REDACTED)
            if not isinstance(replacement, str) or not replacement.strip():
                raise BadRequest("replacement must be a non-empty string")
            _check_storable("replacement", replacement)
        with self._write_lock:
            redacted = _by_id(lambda known: self.runtime.redact(known, replacement), event_id)
        if not redacted:
            raise NotFound(event_id)
        return {"id": event_id, "redacted": True, "replacement": replacement}

    # --- Helpers -------------------------------------------------------------------

    def _list(self, request: ListRequest) -> list[Memory]:
        """One page and one more (to tell whether there is a next)."""
        return self.reader.list_memories(kind=request.kind, source=request.source, tier=request.tier,
                                         offset=request.offset, limit=request.limit + 1)

    def _search(self, request: ListRequest) -> tuple[list[Memory], bool, int]:
        assert request.text is not None
        try:
            hits = self.runtime.search(
                request.text, limit=SEARCH_DEPTH, source=request.source, tier=request.tier,
                include_forgotten=not request.live_only or request.tier == "forgotten",
                include_overridden=request.include_overridden,
            )
        except RuntimeError as error:
            raise BadRequest(str(error)) from None
        matching = [
            Memory(hit["id"], hit["content"], hit["source"], hit["salience"], tier_name(hit["tier"]),
                   hit["occurrence_count"], hit["timestamp"], hit["is_overridden"], hit["kind"], hit["importance"])
            for hit in hits
            if request.kind is None or hit["kind"] == request.kind
        ]
        end = request.offset + request.limit
        return matching[request.offset:end], len(matching) > end, len(hits)

    def _item(self, memory: Memory, policy: Policy, now: dt.datetime) -> dict[str, Any]:
        item = memory.as_dict()
        item["tier"] = memory.tier.lower()
        item["salience"] = finite(memory.salience)
        if policy != self.policy:
            # How a sweep now under the other policy would score it.
            item["what_if"] = _rescored(memory, policy, now)
        return item

    def _curve(self, memory: Memory, policy: Policy, now: dt.datetime) -> decay.Curve | None:
        if memory.kind not in KINDS or memory.importance not in IMPORTANCES:
            return None
        try:
            start = parse_timestamp(memory.timestamp)
            return decay.curve(policy, memory.kind, memory.importance,
                               memory.occurrence_count, start, now)
        except (ValueError, OverflowError):
            return None


def _by_id(call: Callable[[str], bool], event_id: str) -> bool:
    """A write by id; an id that is no id at all (or a value the runtime refuses) is
    the caller's mistake, not the store's."""
    if "\x00" in event_id:
        raise BadRequest("the id must not contain a NUL character (%00)")
    try:
        return call(event_id)
    except InvalidArgumentError as error:
        raise BadRequest(str(error)) from None


def _check_storable(name: str, text: str) -> None:
    """The store keeps UTF-8 text; JSON can carry half a surrogate pair
    (\\ud800), which no UTF-8 text holds."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as error:
        raise BadRequest(f"{name} holds a lone surrogate ({text[error.start]!a} at {error.start}): "
                         "send each character outside the Basic Multilingual Plane as a pair, "
                         "or as the character itself") from None


def _rescored(memory: Memory, policy: Policy, now: dt.datetime) -> dict[str, Any] | None:
    if memory.tier == "forgotten" or memory.kind not in KINDS or memory.importance not in IMPORTANCES:
        return None
    try:
        age = (now - parse_timestamp(memory.timestamp)).total_seconds()
    except (ValueError, OverflowError):
        return None
    salience = policy.salience(memory.kind, memory.importance,
                               memory.occurrence_count, age)
    return {"salience": finite(salience), "tier": policy.tier(salience)}


def _link(event_id: str, linked: dict[str, Memory]) -> dict[str, Any]:
    memory = linked.get(event_id)
    return {"id": event_id, "content": None if memory is None else memory.content,
            "source": None if memory is None else memory.source}


def describe_policy(policy: Policy) -> dict[str, Any]:
    return {"name": policy.name, "half_life_hours": policy.half_life_hours, "thresholds": policy.thresholds(),
            "kind_weights": dict(policy.kind_weights)}


def distribution_json(distribution: Distribution) -> dict[str, Any]:
    return {
        "bins": [
            {"low": b.low, "high": b.high, "count": b.count, "threshold_tier": b.tier, "tiers": dict(b.held)}
            for b in distribution.bins
        ],
        "infinite": distribution.infinite,
        "total": distribution.total,
    }
