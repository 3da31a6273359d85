"""The LangGraph store over the runtime beside the runtime alone and LangGraph's InMemoryStore.

    python benchmarks/langgraph_store.py [--items 10000] [--lookups 1000] [--searches 200] [--tmpdir DIR]

Items are short sentences from a small vocabulary, spread over 100 user
namespaces. Timed per call, reported as p50 and p95 in milliseconds:
`put` of a new key, `put` over an existing key (a correction), `get` by a
store that has seen the key (one lookup by id) and by a fresh store (a
scan of the store's events for the key), `search` with a query in one
user's namespace. The runtime's own calls are the floor: `record`, `get` by
id, `search` with the same metadata filter. InMemoryStore has no index
here (no embedder on either side), so its search with a query only filters
the namespace: it is a floor of a dict, not a ranked search.
Nothing here asserts on time.
"""

from __future__ import annotations

import argparse
import random
import statistics
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

from langgraph.store.memory import InMemoryStore

from quenlith import Runtime
from quenlith.integrations.langgraph import QuenlithStore

WORDS = ("tea coffee cat dog garden python rust deploy friday budget music piano running bread "
         "lantern river mountain invoice meeting release database cache schema ticket").split()


def sentence(rng: random.Random) -> str:
    return "the user mentioned " + " ".join(rng.choice(WORDS) for _ in range(6))


def timed(calls: list[Callable[[], object]]) -> tuple[float, float]:
    spent = []
    for call in calls:
        start = time.perf_counter()
        call()
        spent.append((time.perf_counter() - start) * 1000)
    spent.sort()
    return statistics.median(spent), spent[int(len(spent) * 0.95)]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--items", type=int, default=10_000)
    parser.add_argument("--lookups", type=int, default=1000)
    parser.add_argument("--searches", type=int, default=200)
    parser.add_argument("--tmpdir")
    args = parser.parse_args()
    rng = random.Random(7)
    items = [(("users", f"u{i % 100}"), f"k{i}", {"text": sentence(rng), "n": i}) for i in range(args.items)]
    keys = rng.sample(items, args.lookups)
    queries = [(("users", f"u{rng.randrange(100)}"), " ".join(rng.sample(WORDS, 2))) for _ in range(args.searches)]
    rows: list[tuple[str, str, tuple[float, float]]] = []

    with tempfile.TemporaryDirectory(dir=args.tmpdir) as directory:
        rt = Runtime(str(Path(directory) / "lg.db"))
        store = QuenlithStore(rt)
        rows.append(("QuenlithStore", "put (new key)",
                     timed([lambda i=item: store.put(*i) for item in items])))
        rows.append(("QuenlithStore", "put (existing key)",
                     timed([lambda i=item: store.put(i[0], i[1], {**i[2], "n": -1}) for item in keys])))
        rows.append(("QuenlithStore", "get (key seen)", timed([lambda i=item: store.get(i[0], i[1]) for item in keys])))
        fresh = QuenlithStore(rt)
        rows.append(("QuenlithStore", "get (fresh store)",
                     timed([lambda i=item: fresh.get(i[0], i[1]) for item in keys[:100]])))
        rows.append(("QuenlithStore", "search (query, namespace)",
                     timed([lambda q=query: store.search(q[0], query=q[1], limit=10) for query in queries])))

        bare = Runtime(str(Path(directory) / "bare.db"))
        ids = []
        rows.append(("Runtime", "record", timed([lambda i=item: ids.append(bare.record(
            "langgraph", "observation", i[2]["text"], metadata={"ns": i[0][1], "key": i[1]})) for item in items])))
        picked = rng.sample(ids, args.lookups)
        rows.append(("Runtime", "get (by id)", timed([lambda e=event: bare.get(e) for event in picked])))
        rows.append(("Runtime", "search (metadata filter)", timed(
            [lambda q=query: bare.search(q[1], limit=10, metadata={"ns": q[0][1]}) for query in queries])))

    memory = InMemoryStore()
    rows.append(("InMemoryStore", "put (new key)", timed([lambda i=item: memory.put(*i) for item in items])))
    rows.append(("InMemoryStore", "get", timed([lambda i=item: memory.get(i[0], i[1]) for item in keys])))
    rows.append(("InMemoryStore", "search (query, no index)",
                 timed([lambda q=query: memory.search(q[0], query=q[1], limit=10) for query in queries])))

    print(f"{args.items} items; p50 / p95 in ms")
    print("| store | call | p50 | p95 |")
    print("|---|---|---:|---:|")
    for store_name, call, (p50, p95) in rows:
        print(f"| {store_name} | {call} | {p50:.3f} | {p95:.3f} |")


if __name__ == "__main__":
    main()
