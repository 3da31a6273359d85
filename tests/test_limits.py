"""Every call that takes a `limit` follows one rule, with one message, on
every backend: the largest signed 64-bit integer is the largest limit."""

import pytest

from quenlith import Runtime

LARGEST = 2**63 - 1

CALLS = {
    "query": ("query", lambda rt, limit: rt.query(limit=limit)),
    "query_page": ("query", lambda rt, limit: rt.query_page(limit=limit)["memories"]),
    "search": ("search", lambda rt, limit: rt.search("deploy", limit=limit)),
    "get_snapshots": ("storage", lambda rt, limit: rt.get_snapshots(limit)),
}


@pytest.mark.parametrize("call", CALLS)
def test_a_limit_past_the_largest_is_refused_alike(db, call):
    kind, run = CALLS[call]
    rt = Runtime(db)
    rt.record("s", "decision", "deploy on fridays")
    rt.sweep()
    with pytest.raises(RuntimeError) as refused:
        run(rt, LARGEST + 1)
    assert str(refused.value) == f"{kind} error: out of range integral type conversion attempted"
    assert len(run(rt, LARGEST)) == 1
