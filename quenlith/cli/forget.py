"""delete, redact and purge: forgetting on request, as opposed to decay."""

from __future__ import annotations

import argparse

from ..policies import KINDS
from .common import Commands, InputError, emit_json, open_runtime


def cmd_delete(args: argparse.Namespace) -> int:
    outcome = open_runtime(args, create=False).delete_many(args.ids)
    if args.json:
        emit_json(outcome)
    else:
        for event_id in outcome["deleted"]:
            print(f"deleted {event_id}")
        for event_id in outcome["absent"]:
            print(f"absent {event_id}")
    # An id that matched nothing is worth a status a script can see.
    return 0 if not outcome["absent"] else 1


def cmd_redact(args: argparse.Namespace) -> int:
    replaced = open_runtime(args, create=False).redact(args.id, args.replacement)
    if not replaced:
        raise InputError(f"no event has the id {args.id}")
    if args.json:
        emit_json({"id": args.id, "redacted": True})
    else:
        print(f"redacted {args.id}")
    return 0


def cmd_purge(args: argparse.Namespace) -> int:
    filters = {"forgotten_before": args.forgotten_before, "source": args.source, "kind": args.kind,
               "before": args.before}
    if all(value is None for value in filters.values()):
        raise InputError("purge needs at least one of --forgotten-before, --source, --kind or --before")
    count = open_runtime(args, create=False).purge(**filters, dry_run=args.dry_run)
    if args.json:
        emit_json({"count": count, "dry_run": args.dry_run})
    elif args.dry_run:
        print(f"would delete {count} {'memory' if count == 1 else 'memories'}")
    else:
        print(f"deleted {count} {'memory' if count == 1 else 'memories'}")
    return 0


def add_commands(commands: Commands) -> None:
    delete = commands.add("delete", cmd_delete, "delete events and everything stored for them",
                          "Delete events with their memories, word-index entries, vectors, pins and override "
                          "links. Unlike forgetting by decay, nothing of them is kept. Exits 1 when an id "
                          "matched no event.")
    delete.add_argument("ids", metavar="ID", nargs="+", help="the id of an event")

    redact = commands.add("redact", cmd_redact, "replace an event's content, keeping its memory",
                          "Replace an event's content (and its word-index entry), keeping its salience, tier, "
                          "links and pin.")
    redact.add_argument("id", metavar="ID", help="the id of an event")
    redact.add_argument("--replacement", metavar="TEXT", default="[redacted]",
                        help="the new content (default: [redacted])")

    purge = commands.add("purge", cmd_purge, "delete every memory matching a filter",
                         "Delete every unpinned memory matching all the filters given, a slice at a time so "
                         "that other programs keep working. The sweep history is kept as it is.")
    purge.add_argument("--forgotten-before", metavar="TS",
                       help="forgotten memories of events before TS (RFC 3339 with an offset)")
    purge.add_argument("--before", metavar="TS", help="memories of events before TS, whatever their tier")
    purge.add_argument("--source", help="memories from this source")
    purge.add_argument("--kind", choices=KINDS, help="memories of this kind")
    purge.add_argument("--dry-run", action="store_true", help="print how many would go, deleting nothing")
