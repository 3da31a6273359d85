"""memory_tools: quenlith as the memory of an OpenAI Agents SDK agent, run by a scripted model (no network)."""

import asyncio
import functools
import importlib
import json
import sys
from pathlib import Path

import pytest

from quenlith import Runtime
from quenlith.aio import AsyncRuntime

pytest.importorskip("agents")

from agents import Agent, RunConfig, Runner  # noqa: E402
from agents.items import ToolCallOutputItem  # noqa: E402
from agents.testing import ScriptedModel, assistant_message, function_call  # noqa: E402

from quenlith.integrations.openai_agents import memory_tools  # noqa: E402
from quenlith.mcp_server import Memory  # noqa: E402


@pytest.fixture
def rt(db):
    return Runtime(db)


def run(agent, prompt="go"):
    return asyncio.run(Runner.run(agent, prompt, run_config=RunConfig(tracing_disabled=True)))


def outputs(result):
    return [json.loads(item.output) for item in result.new_items if isinstance(item, ToolCallOutputItem)]


def test_an_agent_remembers_and_recalls(rt):
    model = ScriptedModel([
        [function_call("remember", {"content": "the user's cat is called Pixel", "kind": "observation",
                                    "importance": "high", "overrides": None}, call_id="c1")],
        [function_call("recall", {"text": "what is the cat called", "limit": 5}, call_id="c2")],
        [assistant_message("Your cat is Pixel.")],
    ])
    agent = Agent(name="assistant", model=model, tools=memory_tools(AsyncRuntime(rt)))
    result = run(agent)
    assert result.final_output == "Your cat is Pixel."
    remembered, recalled = outputs(result)
    [memory] = rt.query()
    assert remembered == {"id": memory["id"]} and memory["source"] == "agent"
    # The same compact answer as the MCP server's recall.
    assert recalled == Memory(rt).recall(text="what is the cat called", limit=5)
    assert recalled["memories"][0]["content"] == "the user's cat is called Pixel"
    # The model saw the tool's answer in its next turn.
    assert recalled["memories"][0]["id"] in json.dumps(model.calls[2].input, default=str)


def test_a_refused_call_reaches_the_model_as_text_and_stores_nothing(rt):
    model = ScriptedModel([
        [function_call("remember", {"content": "x", "kind": "observation", "importance": "normal",
                                    "overrides": "00000000-0000-4000-8000-000000000000"}, call_id="c1")],
        [function_call("recall", {"text": None, "limit": 3}, call_id="c2")],
        [assistant_message("ok")],
    ])
    result = run(Agent(name="assistant", model=model, tools=memory_tools(rt)))
    refused, listed = outputs(result)
    assert "no recorded event has the id given in overrides" in refused["error"]
    assert listed == {"memories": []} and rt.count() == 0


def test_forget_is_offered_only_when_asked_for(rt):
    assert [tool.name for tool in memory_tools(rt)] == ["remember", "recall"]
    tools = memory_tools(rt, source="planner", forget=True)
    assert [tool.name for tool in tools] == ["remember", "recall", "forget"]
    secret = rt.record("planner", "observation", "the api key is hunter2")
    kept = rt.record("planner", "observation", "the api is rate limited")
    model = ScriptedModel([[function_call("forget", {"ids": [secret, "not-an-id"]}, call_id="c1")],
                           [assistant_message("forgotten")]])
    [answer] = outputs(run(Agent(name="assistant", model=model, tools=tools)))
    assert "error" in answer and rt.get(secret) is not None
    model = ScriptedModel([[function_call("forget", {"ids": [secret]}, call_id="c1")], [assistant_message("done")]])
    [answer] = outputs(run(Agent(name="assistant", model=model, tools=tools)))
    assert answer == {"deleted": [secret], "absent": []}
    assert rt.get(secret) is None and rt.get(kept) is not None


def test_forget_can_wait_for_a_persons_approval(rt):
    secret = rt.record("agent", "observation", "the api key is hunter2")
    model = ScriptedModel([[function_call("forget", {"ids": [secret]}, call_id="c1")]])
    tools = memory_tools(rt, forget=True, forget_needs_approval=True)
    result = run(Agent(name="assistant", model=model, tools=tools))
    assert [interruption.tool_name for interruption in result.interruptions] == ["forget"]
    assert rt.get(secret) is not None


def test_the_readme_example_runs(tmp_path, monkeypatch, capsys):
    """The README's agent, with a scripted model in place of the network one."""
    import agents

    readme = (Path(__file__).parent.parent / "README.md").read_text(encoding="utf-8")
    code = readme.split("### OpenAI Agents SDK", 1)[1].split("```python\n", 1)[1].split("```", 1)[0]
    model = ScriptedModel([
        [function_call("remember", {"content": "The user's cat is called Pixel.", "kind": "observation",
                                    "importance": "normal", "overrides": None}, call_id="c1")],
        [assistant_message("Noted: your cat is Pixel.")],
    ])
    monkeypatch.setattr(agents, "Agent", functools.partial(Agent, model=model))
    monkeypatch.setenv("OPENAI_AGENTS_DISABLE_TRACING", "1")
    monkeypatch.chdir(tmp_path)
    exec(compile(code, "README.md", "exec"), {"__name__": "readme"})
    assert capsys.readouterr().out == "Noted: your cat is Pixel.\n"
    assert [m["content"] for m in Runtime(str(tmp_path / "memory.db")).query()] == ["The user's cat is called Pixel."]


def test_without_the_sdk_the_import_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "agents", None)
    monkeypatch.delitem(sys.modules, "quenlith.integrations.openai_agents")
    with pytest.raises(ImportError, match=r"pip install 'quenlith\[openai-agents\]'"):
        importlib.import_module("quenlith.integrations.openai_agents")
