"""QuenlithStore: LangGraph's store interface over one runtime, tested with the real langgraph package."""

import asyncio
import importlib
import sys
from pathlib import Path
from typing import TypedDict

import pytest

from quenlith import Runtime

pytest.importorskip("langgraph")

from langgraph.graph import END, START, StateGraph  # noqa: E402
from langgraph.store.base import BaseStore, Item, PutOp  # noqa: E402

from quenlith.integrations.langgraph import QuenlithStore  # noqa: E402

USER = ("users", "u1", "memories")


@pytest.fixture
def rt(db):
    return Runtime(db)


@pytest.fixture
def store(rt):
    return QuenlithStore(rt)


def test_put_get_update_delete_keep_the_history(store, rt):
    assert store.get(USER, "food") is None
    store.put(USER, "food", {"likes": "green tea", "since": 2019})
    first = store.get(USER, "food")
    assert isinstance(first, Item) and (first.namespace, first.key, first.value) == (USER, "food", {"likes": "green tea", "since": 2019})
    store.put(USER, "food", {"likes": "black coffee"})
    second = store.get(USER, "food")
    assert second.value == {"likes": "black coffee"}
    assert second.created_at == first.created_at and second.updated_at >= first.updated_at
    head = store.memory(USER, "food")
    history = [link["metadata"].get("langgraph.value") for link in rt.lineage(head["id"])]
    assert history == [{"likes": "green tea", "since": 2019}, {"likes": "black coffee"}]

    store.put(("users", "u2", "memories"), "food", {"likes": "juice"})
    store.delete(USER, "food")
    assert store.get(USER, "food") is None and store.memory(USER, "food") is None
    assert store.search(USER) == [] and store.list_namespaces() == [("users", "u2", "memories")]
    # Every value the item had is gone, not only the current one.
    assert rt.get(head["id"]) is None and rt.count() == 1
    assert rt.search("green tea") == [] and rt.search("coffee") == []
    store.put(USER, "food", {"likes": "water"})
    assert store.get(USER, "food").value == {"likes": "water"}
    # Another store over the same runtime sees the same current values.
    assert QuenlithStore(rt).get(USER, "food").value == {"likes": "water"}


def test_namespaces_and_keys_do_not_mix(store):
    store.put(USER, "k", {"v": 1})
    store.put(("users", "u2", "memories"), "k", {"v": 2})
    store.put(USER, "other", {"v": 3})
    assert store.get(USER, "k").value == {"v": 1}
    assert store.get(("users", "u2", "memories"), "k").value == {"v": 2}
    assert store.get(("users",), "k") is None
    assert QuenlithStore(store.runtime, source="elsewhere").get(USER, "k") is None


def test_search_ranks_within_a_namespace_prefix(store):
    store.put(USER, "tea", {"text": "prefers green tea in the morning", "kind": "drink", "stars": 5})
    store.put(USER, "run", {"text": "goes running on sunday mornings", "kind": "sport", "stars": 3})
    store.put(("users", "u2", "memories"), "tea", {"text": "hates green tea", "kind": "drink", "stars": 1})

    hits = store.search(("users", "u1"), query="green tea")
    assert [(hit.namespace, hit.key) for hit in hits] == [(USER, "tea")]
    assert hits[0].score is not None and hits[0].score > 0
    assert {hit.key for hit in store.search(("users",), query="green tea")} == {"tea"}
    assert len(store.search(("users",), query="green tea")) == 2
    assert [hit.namespace for hit in store.search(("users",), query="tea", filter={"stars": 1})] == [
        ("users", "u2", "memories")]
    assert {hit.key for hit in store.search(("users",), filter={"kind": "drink", "stars": {"$gte": 5}})} == {"tea"}
    assert {hit.key for hit in store.search(USER, filter={"kind": {"$ne": "drink"}})} == {"run"}
    store.put(USER, "long", {"text": "x " * 150, "kind": "long"})
    assert [hit.key for hit in store.search(USER, filter={"text": "x " * 150})] == ["long"]
    store.delete(USER, "long")
    listed = store.search(("users",), limit=2)
    assert len(listed) == 2 and all(hit.score is None for hit in listed)
    assert len(store.search(("users",), limit=2, offset=2)) == 1


def test_a_search_answers_with_the_current_value(store):
    store.put(USER, "plan", {"text": "release on friday"})
    store.put(USER, "plan", {"text": "release moved to monday"})
    [hit] = store.search(USER, query="release friday")
    assert hit.value == {"text": "release moved to monday"}


def test_index_names_the_fields_searched(store):
    store.put(USER, "a", {"title": "budget review", "notes": "sandwiches"}, index=["title"])
    store.put(USER, "b", {"title": "sandwiches"}, index=False)
    assert [hit.key for hit in store.search(USER, query="budget")] == ["a"]
    assert store.search(USER, query="sandwiches") == []
    assert store.get(USER, "b").value == {"title": "sandwiches"}


def test_list_namespaces_with_prefix_suffix_and_depth(store):
    for namespace in [("a", "b", "c"), ("a", "b", "d"), ("a", "x"), ("z", "b", "c")]:
        store.put(namespace, "k", {"v": 1})
    assert store.list_namespaces() == [("a", "b", "c"), ("a", "b", "d"), ("a", "x"), ("z", "b", "c")]
    assert store.list_namespaces(prefix=("a", "b")) == [("a", "b", "c"), ("a", "b", "d")]
    assert store.list_namespaces(suffix=("b", "c")) == [("a", "b", "c"), ("z", "b", "c")]
    assert store.list_namespaces(prefix=("*", "b")) == [("a", "b", "c"), ("a", "b", "d"), ("z", "b", "c")]
    assert store.list_namespaces(max_depth=2) == [("a", "b"), ("a", "x"), ("z", "b")]
    assert store.list_namespaces(limit=1, offset=1) == [("a", "b", "d")]


def test_a_decayed_item_is_still_found_by_key(db):
    rt = Runtime(db, replay_at="2026-01-01T00:00:00Z")
    store = QuenlithStore(rt)
    store.put(USER, "old", {"text": "an old fact about lanterns"})
    rt.replay_to("2029-01-01T00:00:00Z")
    rt.sweep()
    assert store.memory(USER, "old")["tier"] == "Forgotten"
    assert store.get(USER, "old").value == {"text": "an old fact about lanterns"}
    assert [hit.key for hit in store.search(USER, query="lanterns")] == ["old"]


@pytest.mark.parametrize(
    ("value", "error"),
    [({"x": float("nan")}, RuntimeError), ({"x": "a" * 70_000}, RuntimeError), (["not", "a", "dict"], TypeError)],
)
def test_a_refused_value_changes_nothing(store, rt, value, error):
    store.put(USER, "k", {"x": 1})
    with pytest.raises(error):
        store.batch([PutOp(USER, "k", value)])
    assert store.get(USER, "k").value == {"x": 1} and rt.count() == 1


class State(TypedDict):
    user: str
    said: str
    answer: str


def remember(state: State, *, store: BaseStore) -> dict[str, str]:
    store.put(("users", state["user"], "memories"), "latest", {"text": state["said"]})
    return {}


def recall(state: State, *, store: BaseStore) -> dict[str, str]:
    hits = store.search(("users", state["user"], "memories"), query=state["said"], limit=1)
    return {"answer": hits[0].value["text"] if hits else ""}


async def aremember(state: State, *, store: BaseStore) -> dict[str, str]:
    await store.aput(("users", state["user"], "memories"), "latest", {"text": state["said"]})
    return {}


async def arecall(state: State, *, store: BaseStore) -> dict[str, str]:
    item = await store.aget(("users", state["user"], "memories"), "latest")
    hits = await store.asearch(("users", state["user"]), query=state["said"])
    return {"answer": f"{item.value['text']} / {len(hits)}" if item else ""}


def graph(first, second, store):
    builder = StateGraph(State)
    builder.add_node("remember", first)
    builder.add_node("recall", second)
    builder.add_edge(START, "remember")
    builder.add_edge("remember", "recall")
    builder.add_edge("recall", END)
    return builder.compile(store=store)


def test_a_compiled_graph_writes_and_reads_through_the_store(store):
    app = graph(remember, recall, store)
    assert app.invoke({"user": "u1", "said": "my cat is called Pixel"})["answer"] == "my cat is called Pixel"
    assert app.invoke({"user": "u1", "said": "my cat is called Miso now"})["answer"] == "my cat is called Miso now"
    assert store.get(("users", "u1", "memories"), "latest").value == {"text": "my cat is called Miso now"}


def test_a_compiled_graph_runs_the_store_asynchronously(store):
    app = graph(aremember, arecall, store)
    result = asyncio.run(app.ainvoke({"user": "u7", "said": "the meeting room is blue"}))
    assert result["answer"] == "the meeting room is blue / 1"


def test_without_langgraph_the_import_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "langgraph.store.base", None)
    monkeypatch.delitem(sys.modules, "quenlith.integrations.langgraph")
    with pytest.raises(ImportError, match=r"pip install 'quenlith\[langgraph\]'"):
        importlib.import_module("quenlith.integrations.langgraph")


def test_the_readme_example_runs(tmp_path, monkeypatch, capsys):
    readme = (Path(__file__).parent.parent / "README.md").read_text(encoding="utf-8")
    section = readme.split("### LangGraph", 1)[1]
    code = section.split("```python\n", 1)[1].split("```", 1)[0]
    monkeypatch.chdir(tmp_path)
    exec(compile(code, "README.md", "exec"), {"__name__": "readme"})
    assert capsys.readouterr().out == "my cat is called Pixel\n"
