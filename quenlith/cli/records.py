"""record and query: one event in, the live memories out."""

from __future__ import annotations

import argparse
from collections.abc import Sequence
from typing import TYPE_CHECKING

from ..display import format_salience, format_timestamp, table
from ..policies import IMPORTANCES, KINDS, TIERS
from .common import (
    Commands,
    InputError,
    emit_json,
    explain_record_error,
    finite_float,
    limit,
    open_runtime,
    print_memories,
    terminal_width,
)

if TYPE_CHECKING:
    from ..quenlith_runtime import MemoryDict


def cmd_record(args: argparse.Namespace) -> int:
    runtime = open_runtime(args, create=True)
    try:
        event_id = runtime.record(args.source, args.kind, args.content, args.importance,
                                  overrides=args.overrides, timestamp=args.timestamp)
    except RuntimeError as error:
        raise InputError(explain_record_error(error, args.overrides, args.timestamp)) from None
    if args.json:
        emit_json({"id": event_id})
    else:
        print(event_id)
    return 0


def memory_table(memories: Sequence[MemoryDict]) -> str:
    rows = [
        [
            memory["id"],
            memory["tier"] + ("*" if memory["is_overridden"] else ""),
            format_salience(memory["salience"]),
            str(memory["occurrence_count"]),
            format_timestamp(memory["timestamp"]),
            memory["source"],
            memory["content"],
        ]
        for memory in memories
    ]
    text = table(["ID", "TIER", "SALIENCE", "SEEN", "TIME (UTC)", "SOURCE", "CONTENT"], rows,
                 right=[False, False, True, True], max_width=terminal_width())
    if any(memory["is_overridden"] for memory in memories):
        text += "\n* overridden by a later event"
    return text


def cmd_query(args: argparse.Namespace) -> int:
    runtime = open_runtime(args, create=False)
    memories = runtime.query(args.text, args.source, args.min_salience, args.tier, args.limit)
    print_memories(args, memories, memory_table)
    return 0


def add_commands(commands: Commands) -> None:
    record = commands.add("record", cmd_record, "record one event and print its id")
    record.add_argument("source", metavar="SOURCE", help="who or what produced the event")
    record.add_argument("kind", metavar="KIND", choices=KINDS, help=f"one of: {', '.join(KINDS)}")
    record.add_argument("content", metavar="CONTENT", help="what happened")
    record.add_argument("--importance", choices=IMPORTANCES, default="normal", help="(default: normal)")
    record.add_argument("--overrides", metavar="ID", help="the id of an earlier event this one corrects")
    record.add_argument("--timestamp", metavar="TS",
                        help="when it happened, RFC 3339 with an offset (e.g. 2024-05-01T12:30:00Z); default now")

    query = commands.add("query", cmd_query, "list live memories, strongest first")
    query.add_argument("text", metavar="TEXT", nargs="?", help="only memories whose content contains TEXT")
    query.add_argument("--source", help="only memories from this source")
    query.add_argument("--min-salience", metavar="S", type=finite_float, help="only memories scoring S or more")
    query.add_argument("--tier", choices=TIERS, help="only memories in this tier")
    query.add_argument("--limit", metavar="N", type=limit, default=20, help="at most N memories (default 20)")
