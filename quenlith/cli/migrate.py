"""migrate: copy a whole store between a SQLite file and a PostgreSQL database."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Iterable, Iterator
from typing import Any, Final, TypeVar

from ..paths import database_file, is_server_location, shown_location
from ..policies import DEFAULT_POLICY, recorded_policy
from ..quenlith_runtime import Runtime
from .common import Commands, InputError, emit_json, plural
from .transfer import export_lines

T = TypeVar("T")
SNAPSHOT_KEYS: Final = ("timestamp", "hot", "warm", "cold", "forgotten")


def check_source(location: str) -> None:
    """A mistyped file name must not leave an empty database behind."""
    target = database_file(location)
    if not is_server_location(location) and target is not None and not target.exists():
        raise InputError(f"no database at {shown_location(location)}: nothing to migrate")


def with_progress(items: list[T], description: str) -> Iterator[T]:
    from tqdm import tqdm

    # disable=None: a bar on a terminal only, none in logs and pipes.
    yield from tqdm(items, desc=description, unit=" memories", file=sys.stderr, disable=None, leave=False)


def migrate(source: Runtime, destination: Runtime, *, into_non_empty: bool = False,
            progress: bool = True) -> tuple[int, int, int]:
    """Copies every memory and the sweep history of `source` into
    `destination`, in one transaction there: all of it or nothing.

    Returns (restored, skipped, snapshots). Ids already in the destination
    are skipped, which only happens when `into_non_empty` allows a
    destination that holds events already; so are snapshots its history
    holds already, and `snapshots` counts only those appended.
    """
    present = destination.count()
    if present and not into_non_empty:
        raise InputError(f"the destination already holds {plural(present, 'event')}; --into-non-empty adds to "
                         "it, skipping ids it has")
    # The memories and the history as of one instant: whatever another
    # client records or sweeps meanwhile is wholly in the copy or wholly out.
    contents = source.read_all()
    memories = export_lines(contents["memories"])
    snapshots: list[dict[str, Any]] = [
        {key: snapshot[key] for key in SNAPSHOT_KEYS} for snapshot in contents["snapshots"]]
    rows: Iterable[dict[str, Any]] = with_progress(memories, "copying") if progress else memories
    result = destination.restore(rows, snapshots=snapshots)
    return len(result["restored"]), len(result["skipped"]), result["snapshots_restored"]


def cmd_migrate(args: argparse.Namespace) -> int:
    if args.source == args.destination:
        raise InputError("the source and the destination are the same store")
    check_source(args.source)
    # The destination takes the source's policy, so both score alike.
    policy = recorded_policy(args.source) or DEFAULT_POLICY
    with Runtime(args.source, policy) as source:
        with Runtime(args.destination, policy) as destination:
            restored, skipped, snapshots = migrate(source, destination, into_non_empty=args.into_non_empty)
    shown = f"from {shown_location(args.source)} to {shown_location(args.destination)}"
    if args.json:
        emit_json({"migrated": restored, "skipped": skipped, "snapshots": snapshots,
                   "source": shown_location(args.source), "destination": shown_location(args.destination)})
    else:
        summary = f"migrated {plural(restored, 'event')} and {plural(snapshots, 'snapshot')} {shown}"
        if skipped:
            summary += f"; {plural(skipped, 'event')} already present, skipped"
        print(summary)
    return 0


def add_commands(commands: Commands) -> None:
    migrate_ = commands.add(
        "migrate", cmd_migrate, "copy a whole store between SQLite and PostgreSQL",
        "Copy every event with its memory (ids, timestamps, contents, importance, salience, tier, occurrence "
        "count, overrides, pins) and the sweep history from SRC to DST, each a SQLite file or a postgresql:// "
        "URL, in one transaction: all of it or nothing. A destination that holds events is refused unless "
        "--into-non-empty is given.")
    migrate_.add_argument("source", metavar="SRC", help="the store to copy from")
    migrate_.add_argument("destination", metavar="DST", help="the store to copy into (created when missing)")
    migrate_.add_argument("--into-non-empty", action="store_true",
                          help="copy into a destination that holds events, skipping ids it has")
