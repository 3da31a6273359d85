"""The runtime for asyncio hosts.

``AsyncRuntime`` has the methods of ``Runtime`` as coroutines. Each call runs
on a worker thread (the event loop's default executor unless another is
given), and the runtime lets go of the interpreter lock while it works or
waits, so the event loop keeps running during a long sweep or a busy wait,
and calls from several tasks proceed side by side.

A task cancelled while it awaits a call stops waiting for it; the call
itself runs to its end on its thread (a call into the store cannot be
interrupted), so a cancelled ``record`` may still have stored its event.
"""

from __future__ import annotations

import asyncio
import contextvars
import functools
from collections.abc import Callable, Iterable, Mapping
from concurrent.futures import Executor
from datetime import datetime
from types import TracebackType
from typing import TYPE_CHECKING, Literal, ParamSpec, SupportsFloat, SupportsIndex, TypeVar

from .quenlith_runtime import Runtime

if TYPE_CHECKING:
    from .quenlith_runtime import (
        DeletionDict,
        EmbedderFunction,
        EmbeddingStatusDict,
        InspectDict,
        MemoryDetailDict,
        MemoryDict,
        MetadataFilter,
        QueryDocumentEmbedder,
        Reranker,
        RescoreResultDict,
        SearchHitDict,
        SnapshotDict,
        SweepResultDict,
    )

__all__ = ["AsyncRuntime"]

_P = ParamSpec("_P")
_T = TypeVar("_T")


class AsyncRuntime:
    """A ``Runtime`` whose methods are coroutines that run on worker threads."""

    def __init__(self, runtime: Runtime, executor: Executor | None = None) -> None:
        self._runtime = runtime
        self._executor = executor

    @classmethod
    async def open(
        cls,
        path: str,
        policy: str | None = None,
        *,
        busy_timeout_ms: SupportsIndex = 5000,
        executor: Executor | None = None,
        embedder: Literal["default"] | EmbedderFunction | QueryDocumentEmbedder | None = None,
        reembed: bool = False,
        embed_on_record: bool = True,
        reranker: Reranker | None = None,
    ) -> AsyncRuntime:
        """Opens ``Runtime(path, policy, busy_timeout_ms=..., embedder=...,
        reembed=..., embed_on_record=..., reranker=...)`` on a worker thread:
        opening may wait for another connection's lock, and loading the
        default embedder takes a while. The embedder and the reranker run on
        the worker threads too."""
        runtime = await cls._run(
            executor, Runtime, path, policy, busy_timeout_ms=busy_timeout_ms, embedder=embedder, reembed=reembed,
            embed_on_record=embed_on_record, reranker=reranker,
        )
        return cls(runtime, executor)

    @property
    def runtime(self) -> Runtime:
        """The ``Runtime`` the calls go to."""
        return self._runtime

    async def call(self, function: Callable[_P, _T], *args: _P.args, **kwargs: _P.kwargs) -> _T:
        """Runs ``function`` on a worker thread: for several calls of this
        runtime that belong together."""
        return await self._run(self._executor, function, *args, **kwargs)

    async def record(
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
        """Record an event into the runtime. Returns the event ID."""
        return await self.call(self._runtime.record, source, kind, content, importance, overrides, timestamp,
                               metadata=metadata)

    async def query(
        self,
        text: str | None = None,
        source: str | None = None,
        min_salience: SupportsFloat | SupportsIndex | None = None,
        tier: str | None = None,
        limit: SupportsIndex = 20,
    ) -> list[MemoryDict]:
        """Query memories by optional filters. Returns list of dicts."""
        return await self.call(self._runtime.query, text, source, min_salience, tier, limit)

    async def sweep(self) -> SweepResultDict:
        """Run a decay sweep across all memories."""
        return await self.call(self._runtime.sweep)

    async def rescore(self, *, include_forgotten: bool = True) -> RescoreResultDict:
        """Re-evaluate every memory under the policy, forgotten ones included, then sweep."""
        return await self.call(self._runtime.rescore, include_forgotten=include_forgotten)

    async def count(self) -> int:
        """Get total event count."""
        return await self.call(self._runtime.count)

    async def inspect(self) -> InspectDict:
        """Inspect memory state: counts per tier."""
        return await self.call(self._runtime.inspect)

    async def get_snapshots(self, limit: SupportsIndex = 100) -> list[SnapshotDict]:
        """Get historical tier snapshots for timeline charts."""
        return await self.call(self._runtime.get_snapshots, limit)

    async def get_salience_distribution(self) -> list[float]:
        """Get salience values for all active memories (for histogram)."""
        return await self.call(self._runtime.get_salience_distribution)

    async def search(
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
        """Search memories by the words of a free text, best match first."""
        return await self.call(self._runtime.search, text, limit=limit, source=source, tier=tier,
                               min_salience=min_salience, include_forgotten=include_forgotten,
                               include_overridden=include_overridden, distinct=distinct,
                               since=since, until=until, source_weights=source_weights, metadata=metadata,
                               reranker=reranker)

    async def record_many(self, events: Iterable[Mapping[str, object]]) -> list[str]:
        """Record many events in one transaction: all of them or none. Returns their IDs in order."""
        # The events are read on the worker thread; a generator must not need the event loop.
        return await self.call(self._runtime.record_many, events)

    async def get(self, id: str) -> MemoryDetailDict | None:
        """The memory of an event ID, forgotten ones too, or None when no event has it."""
        return await self.call(self._runtime.get, id)

    async def lineage(self, id: str) -> list[MemoryDetailDict] | None:
        """The chain of corrections through a memory, oldest first."""
        return await self.call(self._runtime.lineage, id)

    async def pin(self, id: str) -> MemoryDetailDict:
        """Pin a memory: no sweep demotes or forgets it."""
        return await self.call(self._runtime.pin, id)

    async def unpin(self, id: str) -> MemoryDetailDict:
        """Unpin a memory: it decays again from the salience it holds now."""
        return await self.call(self._runtime.unpin, id)

    async def reindex(self) -> int:
        """Rebuild the full-text search index from the events."""
        return await self.call(self._runtime.reindex)

    async def embed_missing(self, *, batch_size: SupportsIndex = 64, limit: SupportsIndex | None = None) -> int:
        """Embed the events that have no vector yet; returns how many were embedded."""
        return await self.call(self._runtime.embed_missing, batch_size=batch_size, limit=limit)

    async def embedding_status(self) -> EmbeddingStatusDict:
        """The vectors of the file and this runtime's embedder."""
        return await self.call(self._runtime.embedding_status)

    async def drop_vectors(self) -> int:
        """Drop every stored vector and the recorded model."""
        return await self.call(self._runtime.drop_vectors)

    async def delete(self, id: str) -> bool:
        """Delete an event and everything stored for it. True when something was deleted."""
        return await self.call(self._runtime.delete, id)

    async def delete_many(self, ids: Iterable[str]) -> DeletionDict:
        """Delete many events in one transaction; reports which IDs were absent."""
        return await self.call(self._runtime.delete_many, list(ids))

    async def redact(self, id: str, replacement: str = "[redacted]") -> bool:
        """Replace an event's content, keeping its memory. True when it was replaced."""
        return await self.call(self._runtime.redact, id, replacement)

    async def purge(
        self,
        *,
        forgotten_before: str | datetime | None = None,
        source: str | None = None,
        kind: str | None = None,
        before: str | datetime | None = None,
        dry_run: bool = False,
    ) -> int:
        """Delete every unpinned memory matching all the filters given, a slice at a time."""
        return await self.call(
            self._runtime.purge,
            forgotten_before=forgotten_before,
            source=source,
            kind=kind,
            before=before,
            dry_run=dry_run,
        )

    async def close(self) -> None:
        """Close the store once the calls in progress are done."""
        await self.call(self._runtime.close)

    async def __aenter__(self) -> AsyncRuntime:
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        await self.close()

    @staticmethod
    async def _run(executor: Executor | None, function: Callable[_P, _T], *args: _P.args, **kwargs: _P.kwargs) -> _T:
        # As asyncio.to_thread does, the call sees the caller's context variables.
        context = contextvars.copy_context()
        call = functools.partial(context.run, function, *args, **kwargs)
        return await asyncio.get_running_loop().run_in_executor(executor, call)
