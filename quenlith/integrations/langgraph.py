"""A LangGraph store over a quenlith Runtime: ``QuenlithStore(runtime)``.

Install with ``pip install 'quenlith[langgraph]'`` and hand the store to a
graph: ``builder.compile(store=QuenlithStore(Runtime("memory.db")))``.

How items live in the runtime:

- Every ``put`` records one event whose metadata holds the namespace, the
  key and the value; its content is the value's text (or the fields that
  ``index`` names), so ``search(..., query=...)`` is the runtime's ranked
  search, by words (and by meaning with an embedder), limited to the
  namespace prefix.
- A ``put`` on a key that holds a value records the new value as a
  correction of the old one: ``Runtime.lineage`` of an item's event shows
  every value it had. ``get`` and ``search`` see the current value only.
- ``delete`` (and ``put`` of ``None``) deletes every event of the item, its
  history included, in one transaction (``Runtime.delete_many``): nothing of
  it can be found or recalled again.
- An item found by key is returned even when its memory has decayed, to
  forgotten too: a store lookup is not recall. ``search`` reaches forgotten
  items as well, ranked below live ones of equal relevance. The value is
  exactly what was put; the memory's tier and salience are in
  :meth:`QuenlithStore.memory`.
- ``filter`` keeps items whose top-level value fields equal the given
  scalars in the runtime's query (metadata filters); ``$eq``, ``$ne``,
  ``$gt``, ``$gte``, ``$lt``, ``$lte`` and nested values are checked on
  the items the runtime returns.

Limits: a value must be a JSON object of at most 64 KiB once written
compactly with the copies of its short top-level fields, nested at most 15
levels deep; TTLs are not supported.
"""

from __future__ import annotations

import asyncio
import json
import re
from collections.abc import Iterable, Iterator, Mapping
from datetime import datetime
from typing import TYPE_CHECKING, Any

try:
    from langgraph.store.base import (
        BaseStore,
        GetOp,
        Item,
        ListNamespacesOp,
        MatchCondition,
        Op,
        PutOp,
        Result,
        SearchItem,
        SearchOp,
    )
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError("quenlith.integrations.langgraph needs LangGraph: pip install 'quenlith[langgraph]'") from error

if TYPE_CHECKING:
    from ..quenlith_runtime import MemoryDetailDict, Runtime

__all__ = ["QuenlithStore"]

# Metadata keys of an item's events. Every prefix of the namespace has a key
# of its own, so that a search under a prefix is one equality filter.
NAMESPACE = "langgraph.namespace"
PREFIX = "langgraph.prefix."
KEY = "langgraph.key"
VALUE = "langgraph.value"
CREATED = "langgraph.created_at"
FIELD = "langgraph.field."

SCALARS = (str, int, float, bool, type(None))
# Top-level fields are copied beside the value for the runtime's filters;
# longer texts are not (they would count twice against the size limit) and
# are checked on the items the runtime returns instead.
LONGEST_COPIED = 200
OPERATORS = {"$eq", "$ne", "$gt", "$gte", "$lt", "$lte"}
PAGE = 500
FRACTION = re.compile(r"(.*T[0-9:]+)(\.[0-9]+)?(.*)")


def namespace_text(namespace: Iterable[str]) -> str:
    return json.dumps(list(namespace), ensure_ascii=False)


def item_metadata(namespace: tuple[str, ...], key: str, value: Mapping[str, Any],
                  created_at: str | None) -> dict[str, Any]:
    """The metadata of an item's event; `created_at` None: the item begins with this event."""
    metadata: dict[str, Any] = {NAMESPACE: namespace_text(namespace), KEY: key, CREATED: created_at}
    for depth in range(1, len(namespace) + 1):
        metadata[f"{PREFIX}{depth}"] = namespace_text(namespace[:depth])
    metadata[VALUE] = dict(value)
    for name, field in value.items():
        if copied(field):
            metadata[FIELD + name] = field
    return metadata


def copied(field: Any) -> bool:
    """Whether a top-level field of a value is kept beside it for filters."""
    if isinstance(field, str):
        return len(field) <= LONGEST_COPIED
    return isinstance(field, SCALARS) and not (isinstance(field, float) and field != field)


def indexed_text(key: str, value: Mapping[str, Any], fields: list[str] | None) -> str:
    """The words an item is searched by: the named fields, else every scalar of the value."""
    if fields is not None:
        from langgraph.store.base.embed import get_text_at_path

        texts = [text for path in fields for text in get_text_at_path(value, path)]
    else:
        texts = list(scalar_texts(value))
    return "\n".join(texts) or key


def scalar_texts(value: Any) -> Iterator[str]:
    if isinstance(value, Mapping):
        for name, item in value.items():
            for text in scalar_texts(item):
                yield f"{name}: {text}" if not isinstance(item, (Mapping, list)) else text
    elif isinstance(value, list):
        for item in value:
            yield from scalar_texts(item)
    elif value is not None:
        yield json.dumps(value, ensure_ascii=False) if not isinstance(value, str) else value


def split_filter(conditions: Mapping[str, Any] | None) -> tuple[dict[str, Any], dict[str, Any]]:
    """The conditions the runtime can check (equality of top-level scalars), and the rest."""
    exact: dict[str, Any] = {}
    rest: dict[str, Any] = {}
    for name, wanted in (conditions or {}).items():
        if isinstance(wanted, Mapping) and set(wanted) == {"$eq"}:
            wanted = wanted["$eq"]
        if copied(wanted):
            exact[FIELD + name] = wanted
        else:
            rest[name] = wanted
    return exact, rest


def holds(value: Any, wanted: Any) -> bool:
    """Whether a value meets a filter condition as LangGraph's own stores read one."""
    if isinstance(wanted, Mapping):
        if any(name in OPERATORS for name in wanted):
            return all(apply_operator(value, operator, operand) for operator, operand in wanted.items())
        return isinstance(value, Mapping) and all(holds(value.get(name), item) for name, item in wanted.items())
    if isinstance(wanted, (list, tuple)):
        return (isinstance(value, (list, tuple)) and len(value) == len(wanted)
                and all(holds(a, b) for a, b in zip(value, wanted)))
    return bool(value == wanted)


def apply_operator(value: Any, operator: str, operand: Any) -> bool:
    if operator == "$eq":
        return bool(value == operand)
    if operator == "$ne":
        return bool(value != operand)
    try:
        left, right = float(value), float(operand)
    except (TypeError, ValueError):
        return False
    return {"$gt": left > right, "$gte": left >= right, "$lt": left < right, "$lte": left <= right}.get(
        operator, False)


def matches_condition(condition: MatchCondition, namespace: tuple[str, ...]) -> bool:
    path = tuple(condition.path)
    if len(namespace) < len(path):
        return False
    pairs = zip(namespace, path) if condition.match_type == "prefix" else zip(reversed(namespace), reversed(path))
    return all(wanted == "*" or label == wanted for label, wanted in pairs)


def instant(text: str) -> datetime:
    """A stored RFC 3339 time; Python before 3.11 reads at most six digits of a fraction."""
    match = FRACTION.fullmatch(text)
    return datetime.fromisoformat(f"{match[1]}{(match[2] or '')[:7]}{match[3]}" if match else text)


def created_at(memory: Mapping[str, Any]) -> str:
    """When an item was first put: its first event's time, which each later version carries."""
    return str(memory["metadata"].get(CREATED) or memory["timestamp"])


class QuenlithStore(BaseStore):
    """A LangGraph ``BaseStore`` whose items are memories of one quenlith ``Runtime``.

    ``source`` is the source of the events the store records; two stores with
    different sources share a runtime without seeing each other's items.
    """

    supports_ttl = False

    def __init__(self, runtime: Runtime, *, source: str = "langgraph") -> None:
        self.runtime = runtime
        self.source = source
        # The event of each item's current value, as this store last saw it:
        # a lookup checks it by id before scanning for the item's versions.
        self._heads: dict[tuple[tuple[str, ...], str], str] = {}

    # -- BaseStore -----------------------------------------------------------

    def batch(self, ops: Iterable[Op]) -> list[Result]:
        results: list[Result] = []
        for op in ops:
            if isinstance(op, GetOp):
                results.append(self._get(op.namespace, op.key))
            elif isinstance(op, SearchOp):
                results.append(self._search(op))
            elif isinstance(op, PutOp):
                self._put(op)
                results.append(None)
            elif isinstance(op, ListNamespacesOp):
                results.append(self._list_namespaces(op))
            else:
                raise TypeError(f"unknown store operation: {type(op).__name__}")
        return results

    async def abatch(self, ops: Iterable[Op]) -> list[Result]:
        # The runtime releases the interpreter while it works, so a thread
        # keeps the event loop free.
        return await asyncio.to_thread(self.batch, list(ops))

    # -- beyond BaseStore ----------------------------------------------------

    def memory(self, namespace: tuple[str, ...], key: str) -> MemoryDetailDict | None:
        """The runtime's memory holding an item's current value (its tier, salience,
        occurrence count...), or None when the item is absent."""
        return self._head(namespace, key)

    # -- the operations --------------------------------------------------------

    def _versions(self, metadata: dict[str, Any]) -> Iterator[MemoryDetailDict]:
        """Every memory of this store whose metadata holds `metadata`, page by page."""
        after: str | None = None
        while True:
            page = self.runtime.query_page(source=self.source, include_forgotten=True, limit=PAGE, after=after,
                                           metadata=metadata)
            yield from page["memories"]
            after = page["next"]
            if after is None:
                return

    def _head(self, namespace: tuple[str, ...], key: str) -> MemoryDetailDict | None:
        """The current memory of an item: its latest uncorrected version."""
        known = self._heads.get((namespace, key))
        if known is not None:
            memory = self.runtime.get(known)
            if memory is not None and not memory["is_overridden"]:
                return memory
        heads = [memory for memory in self._versions({NAMESPACE: namespace_text(namespace), KEY: key})
                 if not memory["is_overridden"]]
        # Two writers correcting the same version at once leave two heads: the later one stands.
        head = max(heads, key=lambda memory: (memory["timestamp"], memory["id"]), default=None)
        if head is not None:
            self._heads[(namespace, key)] = head["id"]
        return head

    def _get(self, namespace: tuple[str, ...], key: str) -> Item | None:
        head = self._head(namespace, key)
        if head is None:
            return None
        found = self._item(head)
        return Item(namespace=found.namespace, key=found.key, value=found.value, created_at=found.created_at,
                    updated_at=found.updated_at)

    def _put(self, op: PutOp) -> None:
        namespace, key = tuple(op.namespace), op.key
        if op.value is None:
            self._heads.pop((namespace, key), None)
            versions = [memory["id"] for memory in self._versions({NAMESPACE: namespace_text(namespace), KEY: key})]
            if versions:
                self.runtime.delete_many(versions)
            return
        head = self._head(namespace, key)
        if not isinstance(op.value, Mapping):
            raise TypeError(f"a store value must be a dict, found {type(op.value).__name__}")
        fields = None if op.index is None else [] if op.index is False else list(op.index)
        content = indexed_text(key, op.value, fields)
        metadata = item_metadata(namespace, key, op.value, created_at(head) if head is not None else None)
        if head is None:
            recorded = self.runtime.record(self.source, "observation", content, metadata=metadata)
        else:
            recorded = self.runtime.record(self.source, "correction", content, overrides=head["id"], metadata=metadata)
        self._heads[(namespace, key)] = recorded

    def _search(self, op: SearchOp) -> list[SearchItem]:
        exact, rest = split_filter(op.filter)
        wanted: dict[str, Any] = dict(exact)
        prefix = tuple(op.namespace_prefix)
        if prefix:
            wanted[f"{PREFIX}{len(prefix)}"] = namespace_text(prefix)
        needed = op.offset + op.limit
        found: list[SearchItem] = []
        if op.query:
            # Filters the runtime cannot check take more hits, until enough pass or none are left.
            asked = needed if not rest else needed * 4
            while True:
                hits = self.runtime.search(op.query, source=self.source, limit=asked, distinct=False,
                                           metadata=wanted)
                found = [self._item(hit, hit["score"]) for hit in hits if self._passes(hit["metadata"], rest)]
                if len(found) >= needed or len(hits) < asked:
                    break
                asked *= 4
        else:
            for memory in self._versions(wanted):
                if not memory["is_overridden"] and self._passes(memory["metadata"], rest):
                    found.append(self._item(memory, None))
                    if len(found) >= needed:
                        break
        return found[op.offset:needed]

    def _list_namespaces(self, op: ListNamespacesOp) -> list[tuple[str, ...]]:
        namespaces: set[tuple[str, ...]] = set()
        for memory in self._versions({}):
            if memory["is_overridden"]:
                continue
            namespace = tuple(json.loads(memory["metadata"][NAMESPACE]))
            if all(matches_condition(condition, namespace) for condition in op.match_conditions or ()):
                namespaces.add(namespace if op.max_depth is None else namespace[:op.max_depth])
        return sorted(namespaces)[op.offset:op.offset + op.limit]

    # -- conversions -------------------------------------------------------------

    @staticmethod
    def _passes(metadata: Mapping[str, Any], rest: Mapping[str, Any]) -> bool:
        value = metadata.get(VALUE, {})
        return all(holds(value.get(name), wanted) for name, wanted in rest.items())

    @staticmethod
    def _item(memory: Mapping[str, Any], score: float | None = None) -> SearchItem:
        metadata = memory["metadata"]
        return SearchItem(namespace=tuple(json.loads(metadata[NAMESPACE])), key=metadata[KEY],
                          value=dict(metadata[VALUE]), created_at=instant(created_at(memory)),
                          updated_at=instant(memory["timestamp"]), score=score)
