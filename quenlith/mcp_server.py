"""An agent's memory over the Model Context Protocol.

``quenlith mcp --db PATH`` (also ``python -m quenlith.mcp_server --db PATH``)
serves one database on stdin and stdout to an MCP host: four tools to
remember, recall, sweep and count, and two resources with the tier counts and
the salience distribution. Nothing here calls a language model; the host's
model decides when to call the tools.

The process opens one ``Runtime`` before it answers anything and keeps it
until the host closes the connection, so every call sees the same store and a
database that cannot be opened stops the command before a host connects.

The SDK is the optional extra ``quenlith[mcp]`` and is imported only when a
server is built, so the rest of the package never needs it. This module uses
the low-level server of mcp 2: the schemas below are written by hand for a
model to read, arguments are checked against them here, and whatever the
runtime refuses comes back to the model as a tool error carrying the
runtime's own message.
"""

from __future__ import annotations

import argparse
import json
import math
import re
import sys
import unicodedata
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Final

from . import __version__, histogram
from .aio import AsyncRuntime
from .display import format_timestamp
from .embedder_option import add_embedder_option
from .paths import shown_location
from .policies import DEFAULT_POLICY, IMPORTANCES, KINDS, POLICY_NAMES, recorded_policy, resolve
from .quenlith_runtime import InternalFault, InvalidArgumentError, NotFoundError, Runtime

if TYPE_CHECKING:
    import mcp_types
    from mcp.server import Server, ServerRequestContext

    from .embedder_option import Embedder
    from .quenlith_runtime import MemoryDict, SearchHitDict

PROG: Final = "quenlith mcp"
INSTALL_HINT: Final = "pip install 'quenlith[mcp]'"
SERVER_NAME: Final = "quenlith"

TIERS_URI: Final = "quenlith://stats/tiers"
SALIENCE_URI: Final = "quenlith://stats/salience"

DEFAULT_RECALL_LIMIT: Final = 20
DEFAULT_SNAPSHOTS: Final = 10
# The search uses this many distinct words of a text, and so does the no-match message.
MAX_SEARCH_WORDS: Final = 64
# The runtime's counts are unsigned, but SQLite's integers are signed 64-bit.
MAX_COUNT: Final = 2**63 - 1

INSTRUCTIONS: Final = (
    "Long-term memory that persists across sessions. At the start of a task, recall what is known about "
    "it, asking in your own words. Remember what would help a later session: decisions with their reasons, "
    "errors with their causes, corrections from the user (set overrides to the id of the memory they "
    "correct), notable observations. Memories fade unless repeated or important. Run forget_sweep only now "
    "and then, when the user asks or at the end of long work, not by reflex at the start of a session: "
    "it rescores every memory, and gives corrected memories their full strength back."
)


class SdkMissing(ImportError):
    """The optional MCP SDK (version 2) is not installed."""


class ToolFailure(Exception):
    """A call refused by the argument check or by the runtime; its text goes to the model as is."""


# --- Tool descriptions --------------------------------------------------------

_JSON_TYPE_NAMES: Final = {type(None): "null", bool: "boolean", int: "integer", float: "number", str: "string",
                           list: "array", dict: "object"}


def _json_type(value: object) -> str:
    return _JSON_TYPE_NAMES.get(type(value), type(value).__name__)


@dataclass(frozen=True)
class Param:
    """One argument of a tool: its JSON Schema, and the check that the value has that type.

    Only the JSON type is checked here. Enumerated texts (kind, importance,
    tier), identifiers and timestamps are left to the runtime, whose messages
    name the accepted values; the enums in the schema are a hint to the model.
    """

    name: str
    type: str  # "string", "integer", "number", "boolean" or "array" (of strings)
    description: str
    required: bool = False
    enum: tuple[str, ...] | None = None
    default: object = None
    minimum: int | None = None

    def schema(self) -> dict[str, Any]:
        schema: dict[str, Any] = {"type": self.type, "description": self.description}
        if self.enum is not None:
            schema["enum"] = list(self.enum)
        if self.default is not None:
            schema["default"] = self.default
        if self.minimum is not None:
            schema["minimum"] = self.minimum
        if self.type == "integer":
            schema["maximum"] = MAX_COUNT
        if self.type == "array":  # of id texts, the one list a tool takes
            schema["items"] = {"type": "string"}
        return schema

    def convert(self, value: object) -> object:
        """The value to hand to the runtime, or ToolFailure naming what was wrong."""
        if self.type == "string" and isinstance(value, str):
            return value
        if self.type == "boolean" and isinstance(value, bool):
            return value
        if self.type == "array" and isinstance(value, list):
            return value
        # bool is an int to Python but not a number to JSON Schema.
        if self.type == "integer" and isinstance(value, int | float) and not isinstance(value, bool):
            # JSON Schema counts 5.0 as an integer, and models do send it.
            if isinstance(value, float) and not value.is_integer():
                raise ToolFailure(f"argument '{self.name}' must be an integer, not {value}")
            return self._in_range(int(value))
        if self.type == "number" and isinstance(value, int | float) and not isinstance(value, bool):
            if isinstance(value, float) and not math.isfinite(value):
                raise ToolFailure(f"argument '{self.name}' must be a finite number, not {value}")
            return value
        article = "an" if self.type in ("integer", "array") else "a"
        raise ToolFailure(f"argument '{self.name}' must be {article} {self.type}, not {_json_type(value)}")

    def _in_range(self, value: int) -> int:
        # Caught here rather than by the runtime, whose conversion errors do
        # not say which argument was out of range.
        if self.minimum is not None and value < self.minimum:
            raise ToolFailure(f"argument '{self.name}' must be at least {self.minimum}, not {value}")
        if value > MAX_COUNT:
            raise ToolFailure(f"argument '{self.name}' must be at most {MAX_COUNT}, not {value}")
        return value


@dataclass(frozen=True)
class ToolSpec:
    name: str
    title: str
    description: str
    params: tuple[Param, ...]
    output_schema: dict[str, Any]
    read_only: bool
    destructive: bool = False
    handler: str = ""  # the name of the Memory method that serves it

    def input_schema(self) -> dict[str, Any]:
        return {
            "type": "object",
            "properties": {param.name: param.schema() for param in self.params},
            "required": [param.name for param in self.params if param.required],
            "additionalProperties": False,
        }

    def bind(self, arguments: Mapping[str, Any]) -> dict[str, object]:
        """Keyword arguments for the handler. A null counts as an absent argument,
        as models often spell out every optional argument that way."""
        known = {param.name: param for param in self.params}
        for name in arguments:
            if name not in known:
                raise ToolFailure(f"unexpected argument '{name}' for {self.name}. Expected: {', '.join(known)}")
        bound: dict[str, object] = {}
        for param in self.params:
            value = arguments.get(param.name)
            if value is None:
                if param.required:
                    raise ToolFailure(f"missing required argument '{param.name}'")
                continue
            bound[param.name] = param.convert(value)
        return bound


def _object(properties: dict[str, Any]) -> dict[str, Any]:
    return {"type": "object", "properties": properties, "required": list(properties)}


_COUNT: Final = {"type": "integer", "minimum": 0}

_TIER_COUNTS: Final = {
    "hot": {**_COUNT, "description": "memories in the hot tier"},
    "warm": {**_COUNT, "description": "memories in the warm tier"},
    "cold": {**_COUNT, "description": "memories in the cold tier"},
    "forgotten": {**_COUNT, "description": "memories forgotten for good"},
}

# What a model needs to use a memory, and no more: every key costs context.
_MEMORY_SCHEMA: Final = {
    **_object({
        "kind": {"type": "string", "enum": list(KINDS),
                 "description": "what sort of event; only when recall was given text"},
        "content": {"type": "string"},
        "source": {"type": "string"},
        "tier": {"type": "string", "enum": ["hot", "warm", "cold", "forgotten"]},
        "time": {"type": "string", "description": "when it happened, UTC, e.g. 2024-05-01 12:30"},
        "id": {"type": "string", "description": "the memory's id, for overrides in remember"},
        "corrects": {"type": "array", "items": {"type": "object"},
                     "description": "the earlier memories this one corrects (what they said and when)"},
    }),
    # The runtime's unranked listing does not carry the kind.
    "required": ["content", "source", "tier", "time", "id"],
}

_SNAPSHOT_SCHEMA: Final = _object({"timestamp": {"type": "string", "description": "when the sweep ran, UTC"},
                                   **_TIER_COUNTS})

TOOLS: Final[dict[str, ToolSpec]] = {spec.name: spec for spec in (
    ToolSpec(
        name="remember",
        title="Remember an event",
        description=(
            "Store one event in long-term memory and return its id. Record what a later session should know: "
            "decisions and their reasons, errors and their causes, corrections from the user, notable "
            "observations and user actions. Each memory gets a salience from its kind and importance that "
            "decays with age; recording the same content again from the same source strengthens it. To correct "
            "an earlier memory, record the correction with overrides set to that memory's id: from then on recall "
            "answers with the correction, and names the earlier one in its corrects."
        ),
        params=(
            Param("source", "string", "Who or what produced the event, e.g. user, agent, tests, ci. "
                  "Recall can filter by it (exact match).", required=True),
            Param("kind", "string", "What sort of event: user_action (something the user did or asked for), "
                  "observation (a fact noticed), decision (a choice made, with its reason), error (something "
                  "that failed), correction (a fix to earlier knowledge; weighs the most).",
                  required=True, enum=KINDS),
            Param("content", "string", "What happened, as a self-contained sentence that still makes sense "
                  "weeks later. Recall searches this text.", required=True),
            Param("importance", "string", "How much it matters; scales the salience.",
                  enum=IMPORTANCES, default="normal"),
            Param("overrides", "string", "The id of an earlier memory (from remember or recall) that this event "
                  "corrects or replaces."),
            Param("timestamp", "string", "When the event happened, RFC 3339 with an offset "
                  "(e.g. 2024-05-01T12:30:00Z), to record something from the past. Default: now."),
        ),
        output_schema=_object({"id": {"type": "string", "description": "the new memory's id"}}),
        read_only=False,
        handler="remember",
    ),
    ToolSpec(
        name="recall",
        title="Recall memories",
        description=(
            "Look things up in long-term memory. With text, returns the memories whose words best match it, "
            "best first (a stronger memory first among equal matches): ask in your own words, a question or "
            "a few keywords; word forms meet (failing, failed, fails), case and accents do not matter, and "
            "there is no query syntax. Time words narrow the search to when things happened (yesterday, "
            "last week, 3 days ago, since Monday, in November, before the release). With text, the whole "
            "history is searched, forgotten memories too (a stronger, more recent one first among equal "
            "matches); a memory that a later event corrected is answered by its correction, with what it "
            "corrects in corrects. Without text, returns the strongest live memories. The filters are optional "
            "and combine with either. Repeats of the same content from the same source are left out. Each "
            "memory has its kind (with text only), content, source, tier (hot, warm, cold or forgotten), time "
            "(UTC, to the minute) and id; message says when some are forgotten."
        ),
        params=(
            Param("text", "string", "What to look for, in any words: matched against the content and the "
                  "source of every memory. It needs at least one word."),
            Param("source", "string", "Only memories from exactly this source."),
            Param("min_salience", "number", "Only memories with at least this salience. The tier thresholds "
                  "of the policy in use are in memory_stats."),
            Param("tier", "string", "Only memories in this tier.", enum=("hot", "warm", "cold", "forgotten")),
            Param("limit", "integer", "The most memories to return.", default=DEFAULT_RECALL_LIMIT, minimum=0),
            Param("include_forgotten", "boolean", "Whether a search with text reaches forgotten memories "
                  "too; false for live memories only.", default=True),
        ),
        output_schema={
            **_object({
                "memories": {"type": "array", "items": _MEMORY_SCHEMA},
                "message": {"type": "string", "description": "why nothing came back, or that some of what "
                            "came back is forgotten"},
            }),
            "required": ["memories"],
        },
        read_only=True,
        handler="recall",
    ),
    ToolSpec(
        name="forget_sweep",
        title="Sweep: decay and forget",
        description=(
            "Rescore every live memory at the current time: salience decays with age, memories move between "
            "the hot, warm and cold tiers, and those that faded too far are marked forgotten: recall without "
            "text leaves them out, a recall with text still finds them. Nothing is deleted: forgotten "
            "memories stay in the file. Memories that a "
            "later event corrected get their full salience back. Recall ranks and filters by salience as of "
            "the last sweep, so run it now and then, when the user asks or at the end of long work, not at "
            "the start of every session. Returns how many memories were rescored, promoted, demoted and "
            "forgotten."
        ),
        params=(),
        output_schema=_object({
            "total_processed": {**_COUNT, "description": "memories rescored"},
            "promoted": {**_COUNT, "description": "memories moved to a stronger tier"},
            "demoted": {**_COUNT, "description": "memories moved to a weaker tier, not forgotten"},
            "forgotten": {**_COUNT, "description": "memories forgotten by this sweep"},
        }),
        # Not destructive: it only rescores and moves tiers, so a host need not
        # ask a person each time. Not idempotent: each sweep is logged, and
        # rescores at its own time.
        read_only=False,
        handler="forget_sweep",
    ),
    ToolSpec(
        name="memory_stats",
        title="Memory statistics",
        description=(
            "How much is remembered: the number of recorded events, the number of memories in each tier, the "
            "policy in use with its tier thresholds (the lowest salience of hot, warm and cold), and the tier "
            "counts after each of the most recent sweeps, oldest first."
        ),
        params=(
            Param("snapshots", "integer", "How many of the most recent sweeps to include (0 for none).",
                  default=DEFAULT_SNAPSHOTS, minimum=0),
        ),
        output_schema=_object({
            "policy": {"type": "string"},
            "thresholds": _object({tier: {"type": "number"} for tier in ("hot", "warm", "cold")}),
            "total_events": {**_COUNT, "description": "events ever recorded, forgotten ones included"},
            **_TIER_COUNTS,
            "snapshots": {"type": "array", "items": _SNAPSHOT_SCHEMA},
        }),
        read_only=True,
        handler="memory_stats",
    ),
)}


# Offered only by a server started with --allow-forget: it deletes for good,
# so a host should ask a person before each call.
FORGET_TOOL: Final[ToolSpec] = ToolSpec(
    name="forget",
    title="Forget memories for good",
    description=(
        "Delete memories on request, for example when the user asks to forget something or a secret was "
        "recorded by mistake: each event with its memory, search entry and links is removed and cannot be "
        "recalled again. Unlike forget_sweep, which only lets memories fade, this erases them. Give the ids "
        "that remember or recall returned. Returns the ids deleted and those no memory had."
    ),
    params=(
        Param("ids", "array", "The ids of the memories to delete.", required=True),
    ),
    output_schema=_object({
        "deleted": {"type": "array", "items": {"type": "string"}},
        "absent": {"type": "array", "items": {"type": "string"}},
    }),
    read_only=False,
    destructive=True,
    handler="forget",
)


@dataclass(frozen=True)
class ResourceSpec:
    uri: str
    name: str
    title: str
    description: str
    reader: str  # the name of the Memory method that produces its JSON


RESOURCES: Final[dict[str, ResourceSpec]] = {spec.uri: spec for spec in (
    ResourceSpec(TIERS_URI, "tier-counts", "Tier counts",
                 "The number of recorded events and of memories in each tier (hot, warm, cold, forgotten), now.",
                 "tier_counts"),
    ResourceSpec(SALIENCE_URI, "salience-distribution", "Salience distribution",
                 "The salience of every live memory, largest first, binned by the policy's tier thresholds.",
                 "salience_distribution"),
)}


# --- The memory behind the tools ----------------------------------------------


def _current_and_distinct(memories: Sequence[MemoryDict]) -> list[MemoryDict]:
    """Without corrected memories, and each content from a source once, as its
    first (strongest) copy: the compact form has no flag to tell them apart."""
    seen: set[tuple[str, str]] = set()
    kept: list[MemoryDict] = []
    for memory in memories:
        key = (memory["source"], memory["content"])
        if not memory["is_overridden"] and key not in seen:
            seen.add(key)
            kept.append(memory)
    return kept


def _compact(memory: MemoryDict | SearchHitDict) -> dict[str, str]:
    # The runtime names tiers for display ("Hot"); the tools speak the
    # lower-case names that recall's tier filter takes.
    return {"content": memory["content"], "source": memory["source"], "tier": memory["tier"].lower(),
            "time": format_timestamp(memory["timestamp"]), "id": memory["id"]}


def _compact_hit(hit: SearchHitDict) -> dict[str, Any]:
    compact: dict[str, Any] = {"kind": hit["kind"], **_compact(hit)}
    if hit["corrects"]:
        compact["corrects"] = [{"content": old["content"], "time": format_timestamp(old["timestamp"]),
                                "id": old["id"]} for old in hit["corrects"]]
    return compact


def _forgotten_note(hits: Sequence[SearchHitDict]) -> str | None:
    """What an agent should know of forgotten results: they matched, but
    nothing has repeated or confirmed them for a long while."""
    forgotten = sum(1 for hit in hits if hit["tier"] == "Forgotten")
    if forgotten == 0:
        return None
    return (f"{forgotten} of {len(hits)} memories are forgotten: old and not repeated since; "
            "check their time before relying on them")


def search_words(text: str) -> list[str]:
    """The distinct words of a text, lower-cased and without accents, close to
    what the search index makes of it (it also stems and drops function words)."""
    decomposed = unicodedata.normalize("NFKD", text.casefold())
    plain = "".join(char for char in decomposed if not unicodedata.combining(char))
    return list(dict.fromkeys(re.findall(r"[^\W_]+", plain)))[:MAX_SEARCH_WORDS]


def _no_match(text: str) -> str:
    words = search_words(text)
    if not words:
        return "no memory matched the text"
    return f"no memory matched the words: {', '.join(words)}"


@dataclass
class Memory:
    """The tools and resources over one Runtime, without any protocol.

    Every result is a JSON-ready dict. Everything the runtime refuses is
    raised as ToolFailure with the runtime's message.
    """

    runtime: Runtime
    policy: str | None = None
    allow_forget: bool = False
    _handlers: dict[str, Callable[..., dict[str, Any]]] = field(init=False, repr=False)

    def __post_init__(self) -> None:
        self._handlers = {spec.name: getattr(self, spec.handler) for spec in self.tools().values()}

    def tools(self) -> dict[str, ToolSpec]:
        """The tools this server offers: the forget tool only when allowed."""
        return {**TOOLS, FORGET_TOOL.name: FORGET_TOOL} if self.allow_forget else TOOLS

    def call(self, name: str, arguments: Mapping[str, Any] | None) -> dict[str, Any]:
        tools = self.tools()
        spec = tools.get(name)
        if spec is None:
            raise ToolFailure(f"unknown tool: '{name}'. Expected: {', '.join(tools)}")
        return self._guarded(lambda: self._handlers[name](**spec.bind(arguments or {})))

    def read(self, uri: str) -> dict[str, Any] | None:
        """A resource's JSON, or None for a URI that names none."""
        spec = RESOURCES.get(uri)
        if spec is None:
            return None
        reader: Callable[[], dict[str, Any]] = getattr(self, spec.reader)
        return self._guarded(reader)

    @staticmethod
    def _guarded(call: Callable[[], dict[str, Any]]) -> dict[str, Any]:
        try:
            return call()
        except ToolFailure:
            raise
        except (RuntimeError, TypeError, OverflowError, ValueError) as error:
            raise ToolFailure(str(error)) from error
        except InternalFault as error:
            # A fault leaves the runtime refusing further calls, but the host
            # should hear about it rather than lose the connection.
            raise ToolFailure(f"internal fault: {error}") from error

    # The tools. Recording and sweeping are each one transaction in the
    # runtime, so a refused call has changed nothing.

    def remember(self, source: str, kind: str, content: str, importance: str = "normal",
                 overrides: str | None = None, timestamp: str | None = None) -> dict[str, Any]:
        try:
            event_id = self.runtime.record(source, kind, content, importance, overrides, timestamp)
        except NotFoundError as error:
            if overrides is not None:
                # The one reference a recording makes: say which, since
                # SQLite's text does not.
                raise ToolFailure(f"{error} (no recorded event has the id given in overrides: {overrides}; "
                                  "nothing was stored)") from error
            raise
        return {"id": event_id}

    def recall(self, text: str | None = None, source: str | None = None, min_salience: float | None = None,
               tier: str | None = None, limit: int = DEFAULT_RECALL_LIMIT,
               include_forgotten: bool = True) -> dict[str, Any]:
        if text is None:
            listed = self._strongest(source, min_salience, tier, limit)
            return {"memories": [_compact(memory) for memory in listed]}
        try:
            hits = self.runtime.search(text, limit=limit, source=source, tier=tier, min_salience=min_salience,
                                       include_forgotten=include_forgotten)
        except InvalidArgumentError as error:
            # A text without words is refused by the store; whatever else was
            # refused with it, the advice holds.
            if not search_words(text):
                raise ToolFailure(f"{error}. Give recall some words to look for, or leave text out "
                                  "for the strongest memories.") from error
            raise
        if not hits and limit > 0:
            return {"memories": [], "message": _no_match(text)}
        answer: dict[str, Any] = {"memories": [_compact_hit(hit) for hit in hits]}
        note = _forgotten_note(hits)
        if note is not None:
            answer["message"] = note
        return answer

    def _strongest(self, source: str | None, min_salience: float | None, tier: str | None,
                   limit: int) -> list[MemoryDict]:
        """The strongest current memories, one per content and source, as a search would show them.

        The listing has no such filter, so it is asked for more until enough
        remain or it runs out.
        """
        asked = limit
        while True:
            listed = self.runtime.query(None, source, min_salience, tier, asked)
            kept = _current_and_distinct(listed)
            if len(kept) >= limit or len(listed) < asked or asked >= MAX_COUNT:
                return kept[:limit]
            asked = min(MAX_COUNT, asked * 2)

    def forget_sweep(self) -> dict[str, Any]:
        return dict(self.runtime.sweep())

    def forget(self, ids: list[Any]) -> dict[str, Any]:
        if not all(isinstance(memory_id, str) for memory_id in ids):
            raise ToolFailure("argument 'ids' must be a list of id texts")
        return dict(self.runtime.delete_many(ids))

    def memory_stats(self, snapshots: int = DEFAULT_SNAPSHOTS) -> dict[str, Any]:
        policy = resolve(self.policy)
        return {"policy": policy.name, "thresholds": policy.thresholds(), **self.runtime.inspect(),
                "snapshots": [dict(snapshot) for snapshot in self.runtime.get_snapshots(snapshots)]}

    # The resources.

    def tier_counts(self) -> dict[str, Any]:
        return dict(self.runtime.inspect())

    def salience_distribution(self) -> dict[str, Any]:
        values = self.runtime.get_salience_distribution()
        policy = resolve(self.policy)
        distribution = histogram.distribute(values, policy)
        return {
            "policy": policy.name,
            "thresholds": policy.thresholds(),
            "total": len(values),
            "bins": [{"low": b.low, "high": b.high, "count": b.count, "tier": b.tier} for b in distribution.bins],
            "infinite": distribution.infinite,
            "values": [value for value in values if math.isfinite(value)],
        }


# --- The MCP server -----------------------------------------------------------


def _to_json(value: object) -> str:
    return json.dumps(value, ensure_ascii=False, allow_nan=False)


def load_sdk() -> None:
    """Raise SdkMissing unless mcp 2 is importable.

    mcp 1 has the same top-level package but not the server API used here;
    its absence of ``mcp_types`` tells the two apart.
    """
    try:
        import anyio  # noqa: F401
        import mcp_types  # noqa: F401
        from mcp.server import Server  # noqa: F401
        from mcp.server.stdio import stdio_server  # noqa: F401
    except ImportError as error:
        raise SdkMissing(f"the MCP server needs the mcp package, version 2 or later: {INSTALL_HINT}") from error


def build_server(memory: Memory) -> Server[Any]:
    """A low-level server whose handlers all go to `memory`."""
    import mcp_types as types
    from mcp.server import Server
    from mcp.shared.exceptions import MCPError

    # Every call goes to a worker thread, so the event loop never waits for the store.
    worker = AsyncRuntime(memory.runtime)

    async def list_tools(ctx: ServerRequestContext[Any], params: mcp_types.PaginatedRequestParams | None,
                         ) -> mcp_types.ListToolsResult:
        return types.ListToolsResult(tools=[
            types.Tool(
                name=spec.name,
                title=spec.title,
                description=spec.description,
                input_schema=spec.input_schema(),
                output_schema=spec.output_schema,
                annotations=types.ToolAnnotations(
                    read_only_hint=spec.read_only,
                    destructive_hint=spec.destructive,
                    idempotent_hint=spec.read_only,
                    open_world_hint=False,
                ),
            )
            for spec in memory.tools().values()
        ])

    async def call_tool(ctx: ServerRequestContext[Any], params: mcp_types.CallToolRequestParams,
                        ) -> mcp_types.CallToolResult:
        try:
            result = await worker.call(memory.call, params.name, params.arguments)
        except ToolFailure as failure:
            # A tool error, not a protocol error: the model reads it and can
            # correct its call.
            return types.CallToolResult(content=[types.TextContent(text=str(failure))], is_error=True)
        return types.CallToolResult(content=[types.TextContent(text=_to_json(result))], structured_content=result)

    async def list_resources(ctx: ServerRequestContext[Any], params: mcp_types.PaginatedRequestParams | None,
                             ) -> mcp_types.ListResourcesResult:
        return types.ListResourcesResult(resources=[
            types.Resource(uri=spec.uri, name=spec.name, title=spec.title, description=spec.description,
                           mime_type="application/json")
            for spec in RESOURCES.values()
        ])

    async def read_resource(ctx: ServerRequestContext[Any], params: mcp_types.ReadResourceRequestParams,
                            ) -> mcp_types.ReadResourceResult:
        try:
            content = await worker.call(memory.read, params.uri)
        except ToolFailure as failure:
            raise MCPError(code=types.INTERNAL_ERROR, message=str(failure), data={"uri": params.uri}) from failure
        if content is None:
            raise MCPError(code=types.INVALID_PARAMS,
                           message=f"unknown resource: '{params.uri}'. Expected: {', '.join(RESOURCES)}",
                           data={"uri": params.uri})
        return types.ReadResourceResult(contents=[
            types.TextResourceContents(uri=params.uri, mime_type="application/json", text=_to_json(content)),
        ])

    return Server(
        SERVER_NAME,
        version=__version__,
        title="quenlith memory",
        instructions=INSTRUCTIONS,
        on_list_tools=list_tools,
        on_call_tool=call_tool,
        on_list_resources=list_resources,
        on_read_resource=read_resource,
    )


async def serve_stdio(memory: Memory) -> None:
    """Answer the host on stdin and stdout until it closes the connection."""
    from mcp.server.stdio import stdio_server

    server = build_server(memory)
    async with stdio_server() as (read_stream, write_stream):
        await server.run(read_stream, write_stream, server.create_initialization_options())


def serve(db: str, policy: str | None = None, allow_forget: bool = False, *, embedder: Embedder = None) -> None:
    """Serve the database at `db` over stdio until the host disconnects.

    Raises SdkMissing when mcp 2 is not installed (before touching the
    database) and RuntimeError when the runtime cannot open the database.
    With an `embedder` (embedder_option.py), recall searches by meaning too.
    """
    load_sdk()
    import anyio

    # Without --policy, the store keeps the policy it records.
    recorded = None if policy is not None else recorded_policy(db)
    name = policy or recorded or DEFAULT_POLICY
    origin = "--policy" if policy is not None else "recorded in the database" if recorded else "the default"
    memory = Memory(Runtime(db, name, embedder=embedder), name, allow_forget)
    print(f"{PROG}: serving {shown_location(db)} under policy {resolve(name).name} ({origin})", file=sys.stderr)
    anyio.run(serve_stdio, memory)


def run(db: str, policy: str | None = None, allow_forget: bool = False, *, embedder: Embedder = None) -> int:
    """`serve`, as a command: a missing SDK is one line on stderr and status 1.

    A database the runtime refuses raises RuntimeError, for the caller's own
    error reporting.
    """
    try:
        serve(db, policy, allow_forget, embedder=embedder)
    except SdkMissing as error:
        print(f"{PROG}: {error}", file=sys.stderr)
        return 1
    return 0


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Serve an agent's memory over the Model Context Protocol on stdin and stdout, "
                    "for an MCP host to start as a subprocess.",
    )
    # Required: a host starts the server in a directory of its own choosing,
    # where a default file name would be a surprise.
    parser.add_argument("--db", metavar="PATH", required=True, help="the database file (created if missing), or a postgresql:// URL")
    parser.add_argument("--policy", metavar="NAME", choices=POLICY_NAMES,
                        help=f"policy preset: {', '.join(POLICY_NAMES)} (default: balanced)")
    parser.add_argument("--allow-forget", action="store_true",
                        help="offer the destructive 'forget' tool, which deletes memories for good")
    add_embedder_option(parser)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return run(args.db, args.policy, args.allow_forget, embedder=args.embedder)
    except (RuntimeError, ImportError) as error:  # ImportError: the semantic extra, for --embedder default
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
