"""import: the events of a JSON Lines file, each line judged on its own."""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from typing import IO, Final

from ..quenlith_runtime import Runtime
from .common import Commands, InputError, emit_json, explain_record_error, open_runtime, plural

RECORD_FIELDS: Final = ("source", "kind", "content", "importance", "overrides", "timestamp")
REQUIRED_FIELDS: Final = RECORD_FIELDS[:3]


@dataclass
class ImportOutcome:
    recorded: list[tuple[int, str]] = field(default_factory=list)  # (line number, event id)
    rejected: list[tuple[int, str]] = field(default_factory=list)  # (line number, reason)


def event_fields(line: bytes) -> dict[str, str]:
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
    unknown = [key for key in value if key not in RECORD_FIELDS]
    if unknown:
        raise ValueError(f"unknown field {', '.join(map(repr, unknown))}; the fields are {', '.join(RECORD_FIELDS)}")
    missing = [key for key in REQUIRED_FIELDS if key not in value]
    if missing:
        raise ValueError(f"missing field {', '.join(map(repr, missing))}")
    fields: dict[str, str] = {}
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


def import_lines(runtime: Runtime, lines: Iterable[bytes], report_rejection: Callable[[int, str], None],
                 advance: Callable[[int], None] = lambda size: None) -> ImportOutcome:
    """Records every good line; a bad one is named and skipped, never the end of the import."""
    outcome = ImportOutcome()
    for number, line in enumerate(lines, 1):
        advance(len(line))
        if not line.strip():
            continue
        try:
            fields = event_fields(line)
        except ValueError as error:
            outcome.rejected.append((number, str(error)))
            report_rejection(number, str(error))
            continue
        try:
            outcome.recorded.append((number, runtime.record(**fields)))
        except (RuntimeError, ValueError) as error:
            # A record that fails stores nothing, so the line is simply rejected.
            reason = explain_record_error(error, fields.get("overrides"))
            outcome.rejected.append((number, reason))
            report_rejection(number, reason)
    return outcome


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
        with tqdm(total=total, unit="B", unit_scale=True, desc=f"importing {name}", file=sys.stderr,
                  disable=None, leave=False) as bar:

            def rejected(number: int, reason: str) -> None:
                tqdm.write(f"{name}:{number}: {reason}", file=sys.stderr)

            outcome = import_lines(runtime, source, rejected, bar.update)

    if args.json:
        emit_json({
            "recorded": [{"line": number, "id": event_id} for number, event_id in outcome.recorded],
            "rejected": [{"line": number, "reason": reason} for number, reason in outcome.rejected],
        })
    else:
        summary = f"recorded {plural(len(outcome.recorded), 'event')} from {name}"
        if outcome.rejected:
            numbers = ", ".join(str(number) for number, _ in outcome.rejected)
            summary += f"; {plural(len(outcome.rejected), 'line')} rejected: {numbers}"
        print(summary)
    return 1 if outcome.rejected else 0


def add_commands(commands: Commands) -> None:
    import_ = commands.add("import", cmd_import, "record the events of a JSON Lines file",
                           "Record one event per line of a JSON Lines file: an object with the fields source, kind "
                           "and content, and optionally importance, overrides and timestamp. A bad line is "
                           "reported with its number and skipped; the exit status is 1 if any line was rejected.")
    import_.add_argument("file", metavar="FILE", help="the file to read; - reads standard input")
