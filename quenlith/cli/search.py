"""search and reindex: find memories by their words, and rebuild the index."""

from __future__ import annotations

import argparse
from collections.abc import Sequence
from typing import TYPE_CHECKING

from ..display import format_salience, format_timestamp, table
from ..policies import TIERS
from .common import Commands, limit, open_runtime, plural, print_memories, terminal_width

if TYPE_CHECKING:
    from ..quenlith_runtime import SearchHitDict


def hit_table(hits: Sequence[SearchHitDict]) -> str:
    rows = [
        [
            hit["id"],
            f"{hit['relevance']:.3f}",
            format_salience(hit["salience"]),
            hit["tier"] + ("*" if hit["is_overridden"] else ""),
            str(hit["occurrence_count"]),
            format_timestamp(hit["timestamp"]),
            hit["source"],
            hit["content"],
        ]
        for hit in hits
    ]
    text = table(["ID", "RELEVANCE", "SALIENCE", "TIER", "SEEN", "TIME (UTC)", "SOURCE", "CONTENT"], rows,
                 right=[False, True, True, False, True], max_width=terminal_width())
    if any(hit["is_overridden"] for hit in hits):
        text += "\n* overridden by a later event"
    return text


def cmd_search(args: argparse.Namespace) -> int:
    runtime = open_runtime(args, create=False)
    hits = runtime.search(" ".join(args.words), limit=args.limit, source=args.source, tier=args.tier,
                          include_forgotten=args.all, include_overridden=args.all)
    print_memories(args, hits, hit_table)
    return 0


def cmd_reindex(args: argparse.Namespace) -> int:
    indexed = open_runtime(args, create=False).reindex()
    print(f"search index rebuilt: {plural(indexed, 'event')}")
    return 0


def add_commands(commands: Commands) -> None:
    search = commands.add("search", cmd_search, "find memories by their words, best match first")
    search.add_argument("words", metavar="WORDS", nargs="+",
                        help="what to look for, in any words (no query syntax: quotes and operators are text)")
    search.add_argument("--source", help="only memories from this source")
    search.add_argument("--tier", choices=TIERS, help="only memories in this tier")
    search.add_argument("--limit", metavar="N", type=limit, default=10, help="at most N memories (default 10)")
    search.add_argument("--all", action="store_true",
                        help="also forgotten memories and those a later event overrides")

    commands.add("reindex", cmd_reindex, "rebuild the full-text search index from the events")
