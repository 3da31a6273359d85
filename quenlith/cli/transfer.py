"""import and export: the events of a JSON Lines file, each line judged on its own."""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass, field
from typing import IO, TYPE_CHECKING, Any, Final

from ..quenlith_runtime import Runtime
from .common import Commands, InputError, emit_json, explain_record_error, json_ready, open_runtime, plural

if TYPE_CHECKING:
    from ..quenlith_runtime import RestoreDict

RECORD_FIELDS: Final = ("source", "kind", "content", "importance", "overrides", "timestamp")
REQUIRED_FIELDS: Final = RECORD_FIELDS[:3]
# What an export adds to each line: the event's own id and its memory's state.
STATE_FIELDS: Final = ("id", "tier", "salience", "occurrence_count", "pinned")
EXPORT_FIELDS: Final = ("id", "timestamp", "source", "kind", "content", "importance", "overrides",
                        "tier", "salience", "occurrence_count", "pinned", "metadata")
# A JSON value of any shape kept with the event, not a text like the fields above.
METADATA_FIELD: Final = "metadata"
# Lines stored per transaction: one commit for many events, and a bad line
# costs a retry of this many at most.
BATCH_SIZE: Final = 1000


@dataclass
class ImportOutcome:
    recorded: list[tuple[int, str]] = field(default_factory=list)  # (line number, event id)
    rejected: list[tuple[int, str]] = field(default_factory=list)  # (line number, reason)
    skipped: list[tuple[int, str]] = field(default_factory=list)  # (line number, id already present)


def event_fields(line: bytes) -> dict[str, Any]:
    """The record arguments on one JSON Lines line; ValueError says what is wrong."""
    try:
        text = line.decode("utf-8")
    except UnicodeDecodeError as error:
        raise ValueError(f"not UTF-8 text ({error.reason} at byte {error.start + 1})") from None
    try:
        # Every field is a string, so a number's value never matters; read as
        # a float, an integer of thousands of digits cannot fail to convert.
        value = json.loads(text, parse_int=float)
    except json.JSONDecodeError as error:
        raise ValueError(f"not valid JSON: {error.msg} at column {error.colno}") from None
    except RecursionError:
        raise ValueError("not valid JSON: nested too deeply") from None
    if not isinstance(value, dict):
        raise ValueError(f"expected a JSON object, found {json_type(value)}")
    has_metadata = value.pop(METADATA_FIELD, None) is not None
    unknown = [key for key in value if key not in RECORD_FIELDS]
    if unknown:
        hint = " (an export's lines go back with --keep-ids)" if set(unknown) <= set(STATE_FIELDS) else ""
        raise ValueError(f"unknown field {', '.join(map(repr, unknown))}; the fields are {', '.join(RECORD_FIELDS)}"
                         f"{hint}")
    missing = [key for key in REQUIRED_FIELDS if key not in value]
    if missing:
        raise ValueError(f"missing field {', '.join(map(repr, missing))}")
    fields: dict[str, Any] = {}
    if has_metadata:
        # Read again as written: the reading above made every integer a float.
        try:
            fields[METADATA_FIELD] = json.loads(text)[METADATA_FIELD]
        except ValueError as error:
            raise ValueError(f"field 'metadata' cannot be read: {error}") from None
    for key in RECORD_FIELDS:
        item = value.get(key)
        # An optional field given as null is simply not given.
        if item is None and key not in REQUIRED_FIELDS:
            continue
        if not isinstance(item, str):
            raise ValueError(f"field {key!r} must be a string, found {json_type(item)}")
        fields[key] = unicode_text(key, item)
    return fields


def unicode_text(key: str, text: str) -> str:
    """`text`, if it can be stored: a JSON escape can name a lone surrogate, which UTF-8 cannot hold."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as error:
        where = f"{error.reason} at character {error.start + 1}"
        raise ValueError(f"field {key!r} is not valid Unicode ({where})") from None
    return text


def json_type(value: object) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, list):
        return "an array"
    return "an object"


def exported_fields(line: bytes) -> dict[str, Any]:
    """The fields of one exported line: those of record plus the id and the
    memory's state. ValueError says what is wrong."""
    try:
        value = json.loads(line.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError, RecursionError):
        event_fields(line)  # the same reasons as a line of events
        raise
    if not isinstance(value, dict):
        raise ValueError(f"expected a JSON object, found {json_type(value)}")
    state = {key: value.pop(key) for key in STATE_FIELDS if key in value}
    fields: dict[str, Any] = event_fields(json.dumps(value).encode())
    if not isinstance(state.get("id"), str):
        raise ValueError("missing field 'id' (a string): --keep-ids needs the lines of an export")
    if state.get("tier") not in ("Hot", "Warm", "Cold", "Forgotten"):
        raise ValueError("field 'tier' must be one of Hot, Warm, Cold, Forgotten")
    salience = state.get("salience")
    if salience is not None and (isinstance(salience, bool) or not isinstance(salience, (int, float))):
        raise ValueError(f"field 'salience' must be a number, found {json_type(salience)}")
    count = state.get("occurrence_count", 1)
    if isinstance(count, bool) or not isinstance(count, int) or count < 0:
        raise ValueError("field 'occurrence_count' must be a whole number")
    pinned = state.get("pinned", False)
    if not isinstance(pinned, bool):
        raise ValueError(f"field 'pinned' must be true or false, found {json_type(pinned)}")
    # null: a salience JSON cannot carry (infinite); the runtime reads it so.
    return {**fields, **state, "salience": salience, "occurrence_count": count, "pinned": pinned}


Rejected = Callable[[int, str], None]


def import_lines(runtime: Runtime, lines: Iterable[bytes], report_rejection: Rejected,
                 advance: Callable[[int], None] = lambda size: None, *, keep_ids: bool = False,
                 batch_size: int = BATCH_SIZE) -> ImportOutcome:
    """Records every good line; a bad one is named and skipped, never the end of the import.

    Good lines are stored a batch at a time, in one transaction each. A batch
    the runtime refuses is stored again line by line, so that only the lines
    at fault are rejected.
    """
    outcome = ImportOutcome()
    pending: list[tuple[int, dict[str, Any]]] = []

    def reject(number: int, reason: str) -> None:
        outcome.rejected.append((number, reason))
        report_rejection(number, reason)

    def flush() -> None:
        if pending:
            (store_exported if keep_ids else store_events)(runtime, pending, outcome, reject)
            pending.clear()

    parse = exported_fields if keep_ids else event_fields
    for number, line in enumerate(lines, 1):
        advance(len(line))
        if not line.strip():
            continue
        try:
            pending.append((number, parse(line)))
        except ValueError as error:
            reject(number, str(error))
            continue
        if len(pending) >= batch_size:
            flush()
    flush()
    return outcome


def store_events(runtime: Runtime, pending: list[tuple[int, dict[str, Any]]], outcome: ImportOutcome,
                 reject: Rejected) -> None:
    try:
        ids = runtime.record_many(fields for _, fields in pending)
    except (RuntimeError, ValueError):
        # A refused batch stores nothing: each line is tried on its own.
        for number, fields in pending:
            try:
                outcome.recorded.append((number, runtime.record(**fields)))
            except (RuntimeError, ValueError) as error:
                reject(number, explain_record_error(error, fields.get("overrides")))
        return
    outcome.recorded.extend((number, event_id) for (number, _), event_id in zip(pending, ids))


def store_exported(runtime: Runtime, pending: list[tuple[int, dict[str, Any]]], outcome: ImportOutcome,
                   reject: Rejected) -> None:
    def account(lines: list[tuple[int, dict[str, Any]]], result: RestoreDict) -> None:
        skipped = set(result["skipped"])
        for number, fields in lines:
            target = outcome.skipped if fields["id"] in skipped else outcome.recorded
            target.append((number, fields["id"]))

    try:
        account(pending, runtime.restore(fields for _, fields in pending))
    except (RuntimeError, TypeError, ValueError):
        for number, fields in pending:
            try:
                account([(number, fields)], runtime.restore([fields]))
            except (RuntimeError, TypeError, ValueError) as error:
                reject(number, explain_record_error(error, fields.get("overrides")).removeprefix("event 0: "))


def open_input(name: str) -> IO[bytes]:
    if name == "-":
        return sys.stdin.buffer
    try:
        return open(name, "rb")
    except OSError as error:
        raise InputError(f"cannot read {name}: {error.strerror or error}") from None


def cmd_import(args: argparse.Namespace) -> int:
    from tqdm import tqdm

    source = open_input(args.file)
    name = "stdin" if args.file == "-" else args.file
    with source:
        runtime = open_runtime(args, create=True)
        total = None if args.file == "-" else os.fstat(source.fileno()).st_size
        # disable=None: a bar on a terminal only, none in logs and pipes.
        with runtime, tqdm(total=total, unit="B", unit_scale=True, desc=f"importing {name}", file=sys.stderr,
                           disable=None, leave=False) as bar:

            def rejected(number: int, reason: str) -> None:
                tqdm.write(f"{name}:{number}: {reason}", file=sys.stderr)

            outcome = import_lines(runtime, source, rejected, bar.update, keep_ids=args.keep_ids)

    if args.json:
        report: dict[str, object] = {
            "recorded": [{"line": number, "id": event_id} for number, event_id in outcome.recorded],
            "rejected": [{"line": number, "reason": reason} for number, reason in outcome.rejected],
        }
        if args.keep_ids:
            report["skipped"] = [{"line": number, "id": event_id} for number, event_id in outcome.skipped]
        emit_json(report)
    else:
        summary = f"recorded {plural(len(outcome.recorded), 'event')} from {name}"
        if outcome.skipped:
            summary += f"; {plural(len(outcome.skipped), 'event')} already present, skipped"
        if outcome.rejected:
            numbers = ", ".join(str(number) for number, _ in outcome.rejected)
            summary += f"; {plural(len(outcome.rejected), 'line')} rejected: {numbers}"
        print(summary)
    return 1 if outcome.rejected else 0


def exported_memories(runtime: Runtime) -> list[dict[str, Any]]:
    """Every memory as an export line, each one after the event it overrides."""
    return export_lines(runtime.read_all()["memories"])


def export_lines(details: Iterable[Mapping[str, Any]]) -> list[dict[str, Any]]:
    """The export lines of memories as `get` gives them, each after the event it overrides.

    The memories must come from one read of the store (`read_all`): read
    page by page, a sweep between two pages would move memories past the
    cursor, and the copy would leave them out without a word.
    """
    memories = list(details)
    overrides = {source: memory["id"] for memory in memories for source in memory["overridden_by"]}
    by_id = {memory["id"]: memory for memory in memories}
    memories.sort(key=lambda memory: (memory["timestamp"], memory["id"]))
    ordered: list[dict[str, Any]] = []
    written: set[str] = set()
    for memory in memories:
        # The chain of targets not yet written, oldest link first.
        chain = [memory]
        while (target := overrides.get(chain[-1]["id"])) in by_id and target not in written \
                and by_id[target] not in chain:
            chain.append(by_id[target])
        for link in reversed(chain):
            if link["id"] in written:
                continue
            written.add(link["id"])
            ordered.append({key: (overrides.get(link["id"]) if key == "overrides" else link[key])
                            for key in EXPORT_FIELDS})
    return ordered


def cmd_export(args: argparse.Namespace) -> int:
    with open_runtime(args, create=False) as runtime:
        lines = exported_memories(runtime)
    to_stdout = args.file == "-"
    output = sys.stdout if to_stdout else open(args.file, "w", encoding="utf-8")
    try:
        for line in lines:
            output.write(json.dumps(json_ready(line), ensure_ascii=False, allow_nan=False) + "\n")
    finally:
        if not to_stdout:
            output.close()
    name = "stdout" if to_stdout else args.file
    if args.json and not to_stdout:
        emit_json({"exported": len(lines), "path": args.file})
    elif to_stdout:
        print(f"exported {plural(len(lines), 'event')} to stdout", file=sys.stderr)
    else:
        print(f"exported {plural(len(lines), 'event')} to {name}")
    return 0


def add_commands(commands: Commands) -> None:
    import_ = commands.add("import", cmd_import, "record the events of a JSON Lines file",
                           "Record one event per line of a JSON Lines file: an object with the fields source, kind "
                           "and content, and optionally importance, overrides and timestamp. A bad line is "
                           "reported with its number and skipped; the exit status is 1 if any line was rejected.")
    import_.add_argument("file", metavar="FILE", help="the file to read; - reads standard input")
    import_.add_argument("--keep-ids", action="store_true",
                         help="restore the lines of 'quenlith export' as they were: ids, timestamps, links and "
                              "memory state; ids already present are reported and skipped")

    export = commands.add("export", cmd_export, "write every event and its memory as JSON Lines",
                          "Write every event as one JSON object per line: id, timestamp, source, kind, content, "
                          "importance, overrides, and the memory's tier, salience, occurrence_count and pinned. "
                          "Each line comes after the event it overrides; 'quenlith import --keep-ids' reads it "
                          "back. Snapshots of past sweeps are not exported.")
    export.add_argument("file", metavar="FILE", nargs="?", default="-",
                        help="the file to write (default: standard output)")
