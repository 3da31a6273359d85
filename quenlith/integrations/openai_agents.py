"""Memory tools for the OpenAI Agents SDK: ``memory_tools(runtime)``.

Install with ``pip install 'quenlith[openai-agents]'`` and give the tools to
an agent: ``Agent(name=..., tools=memory_tools(AsyncRuntime(Runtime("memory.db"))))``.

``remember`` records an event and answers its id; ``recall`` is the MCP
server's recall: a ranked search by the words of a text (or the strongest
memories without one), in the same compact form. Both run on the
``AsyncRuntime``'s worker threads, so the agent's event loop is never held.
Every answer is JSON text; a call the runtime refuses answers
``{"error": "..."}`` with the runtime's reason, and has stored nothing.
``forget`` is offered only when asked for (``forget=True``): as the MCP
server's tool of that name, it deletes the memories whose ids it is given,
for good.
"""

from __future__ import annotations

import json
from typing import TYPE_CHECKING, Any, Literal

try:
    from agents import FunctionTool, function_tool
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError(
        "quenlith.integrations.openai_agents needs the OpenAI Agents SDK: pip install 'quenlith[openai-agents]'"
    ) from error

from ..aio import AsyncRuntime
from ..mcp_server import DEFAULT_RECALL_LIMIT, Memory, ToolFailure

if TYPE_CHECKING:
    from ..quenlith_runtime import Runtime

__all__ = ["memory_tools"]

Kind = Literal["user_action", "observation", "decision", "error", "correction"]
Importance = Literal["low", "normal", "high", "critical"]


def memory_tools(runtime: Runtime | AsyncRuntime, *, source: str = "agent", forget: bool = False,
                 forget_needs_approval: bool = False) -> list[FunctionTool]:
    """The tools ``remember`` and ``recall`` (and ``forget`` when asked for) over one runtime.

    ``source`` is the source of what the agent remembers; recall searches
    every source. With ``forget_needs_approval`` the SDK stops the run for a
    person's approval before each ``forget``.
    """
    aio = runtime if isinstance(runtime, AsyncRuntime) else AsyncRuntime(runtime)
    memory = Memory(aio.runtime, allow_forget=forget)

    async def call(name: str, **arguments: Any) -> str:
        # JSON text, as the MCP server answers: the SDK would show a dict to
        # the model as Python's repr.
        try:
            answer = await aio.call(memory.call, name, arguments)
        except ToolFailure as failure:
            answer = {"error": str(failure)}
        return json.dumps(answer, ensure_ascii=False)

    async def remember(content: str, kind: Kind = "observation", importance: Importance = "normal",
                       overrides: str | None = None) -> str:
        """Store one event in long-term memory and return its id.

        Record what a later session should know: decisions and their reasons, errors and their
        causes, corrections from the user, notable observations.

        Args:
            content: What happened, as a self-contained sentence that still makes sense weeks later.
            kind: What sort of event; a correction weighs the most.
            importance: How much it matters; scales the salience.
            overrides: The id of an earlier memory (from remember or recall) that this one corrects.
        """
        arguments: dict[str, Any] = {"source": source, "kind": kind, "content": content,
                                     "importance": importance}
        if overrides is not None:
            arguments["overrides"] = overrides
        return await call("remember", **arguments)

    async def recall(text: str | None = None, limit: int = DEFAULT_RECALL_LIMIT) -> str:
        """Search long-term memory by the words of a text, best match first.

        Without text, the strongest current memories. Each memory has its content, source,
        tier, time and id; a correction lists the memories it corrects.

        Args:
            text: Words to look for; leave out for the strongest memories.
            limit: How many memories at most.
        """
        arguments: dict[str, Any] = {"limit": limit}
        if text is not None:
            arguments["text"] = text
        return await call("recall", **arguments)

    async def forget_memories(ids: list[str]) -> str:
        """Delete memories for good, for example when the user asks to forget something.

        Each event with its memory, search entry and links is removed and cannot be recalled again.

        Args:
            ids: The ids of the memories to delete, as remember or recall gave them.
        """
        return await call("forget", ids=ids)

    tools = [function_tool(remember), function_tool(recall)]
    if forget:
        tools.append(function_tool(forget_memories, name_override="forget", needs_approval=forget_needs_approval))
    return tools
