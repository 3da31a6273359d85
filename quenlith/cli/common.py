"""What every command shares: the options, opening the database, errors and output."""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
from collections.abc import Callable, Sequence
from typing import Final, Literal, TypeVar

from .. import demo, report
from ..paths import database_file, is_server_location, shown_location
from ..policies import DEFAULT_POLICY, POLICY_NAMES, Policy, recorded_policy, resolve
from ..quenlith_runtime import InvalidArgumentError, NotFoundError, Runtime
from ..search_index import NOTICE_THRESHOLD, events_to_index

PROG: Final = "quenlith"
DEFAULT_DB: Final = "quenlith.db"
PLOT_HINT: Final = "pip install 'quenlith[plot]'"
# The runtime binds a limit as a signed 64-bit integer.
MAX_LIMIT: Final = 2**63 - 1

Handler = Callable[[argparse.Namespace], int]
T = TypeVar("T")


class UsageError(Exception):
    """A command line that parses but asks for something impossible (exit 2)."""


class InputError(Exception):
    """Bad input that the runtime never saw: a missing database, an unreadable file (exit 1)."""


# --- Output helpers -----------------------------------------------------------


def emit_json(value: object) -> None:
    """Strict JSON: a float JSON cannot carry (an infinite salience, NaN) is null."""
    print(json.dumps(json_ready(value), indent=2, allow_nan=False))


def json_ready(value: object) -> object:
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {key: json_ready(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_ready(item) for item in value]
    return value


def print_memories(args: argparse.Namespace, memories: Sequence[T], render: Callable[[Sequence[T]], str]) -> None:
    """A listing of memories: JSON, a table, or the word that there are none."""
    if args.json:
        emit_json(memories)
    elif memories:
        print(render(memories))
    else:
        print("no memories match")


def warn(message: str) -> None:
    print(f"{PROG}: {message}", file=sys.stderr)


def terminal_width() -> int | None:
    """The width to fit tables into, or None when the output is not a terminal."""
    if not sys.stdout.isatty():
        return None
    return os.get_terminal_size(sys.stdout.fileno()).columns


def plural(count: int, word: str, words: str | None = None) -> str:
    return f"{count} {word if count == 1 else (words or word + 's')}"


# What the date and time reader's terse words mean for a timestamp a user typed.
_TIMESTAMP_FAULTS: Final = {
    "premature end of input": "it ends too soon: the offset (Z or +hh:mm) is missing, or the date or time is cut short",
    "input contains invalid characters": "a character is out of place (the form is YYYY-MM-DDTHH:MM:SS, then Z or "
                                         "+hh:mm with a colon)",
    "input is out of range": "a date, time or offset does not exist (such as February 30 or hour 24)",
    "trailing input": "something follows the offset",
}


def explain_record_error(error: Exception, overrides: str | None, timestamp: str | None = None) -> str:
    """The runtime's message, with the cause spelled out where its words hide it.

    A failed record stores nothing, so the event can simply be recorded again.
    """
    message = str(error)
    # The one thing a record names that must exist is the event it overrides.
    if overrides is not None and isinstance(error, NotFoundError):
        return f"overrides names no recorded event: {overrides} ({error})"
    if timestamp is not None and isinstance(error, InvalidArgumentError) and "invalid timestamp" in message:
        reason = next((why for words, why in _TIMESTAMP_FAULTS.items() if message.endswith(words)), None)
        if reason is not None:
            return (f"timestamp {timestamp!r} is not RFC 3339 with an offset, such as 2024-05-01T12:30:00Z: "
                    f"{reason} ({error})")
    return message


# --- Opening the database -----------------------------------------------------


def database_path(args: argparse.Namespace, default: str = DEFAULT_DB) -> str:
    return str(args.db) if args.db is not None else default


def open_runtime(args: argparse.Namespace, *, create: bool, embedder: Literal["default"] | None = None,
                 reembed: bool = False) -> Runtime:
    """The Runtime on --db. Commands that only read refuse to create a file:
    a mistyped path would otherwise leave an empty database behind and
    report that it holds nothing. `embedder` "default" loads the model of the
    semantic extra; without the extra that is an input error naming it."""
    path = database_path(args)
    target = database_file(path)
    if not create and target is not None and not target.exists():
        raise InputError(f"no database at {shown_location(path)}: record or import events first, "
                         "or name one with --db")
    if target is not None and (pending := events_to_index(target)) >= NOTICE_THRESHOLD:
        warn(f"building the search index for {pending:,} events (once for this file; a few seconds per million)")
    # A file is checked above; a server's store is found missing by the open.
    make = create or not is_server_location(path)
    try:
        if embedder is None:
            return Runtime(path, policy_name(args), create=make)
        return Runtime(path, policy_name(args), embedder=embedder, reembed=reembed, create=make)
    except ImportError as missing:
        raise InputError(str(missing)) from missing
    except NotFoundError as missing:
        raise no_store(path, missing) from missing


def no_store(location: str, missing: NotFoundError) -> InputError:
    """What a reading command says of a server that holds no store under the name it was given."""
    return InputError(f"no store at {shown_location(location)} ({missing}): record or import events first, "
                      "or name one with --db")


def policy_name(args: argparse.Namespace) -> str:
    """The policy the command works under: --policy, else the one the file
    records (the policy it was created or last opened with), else the default.
    Decided once per command, before the file is opened."""
    name: str | None = getattr(args, "policy_in_use", None)
    if name is None:
        recorded = None if args.policy is not None else recorded_policy(database_path(args))
        name = args.policy or recorded or DEFAULT_POLICY
        args.policy_in_use = name
        args.policy_origin = "--policy" if args.policy is not None else (
            "recorded in the database" if recorded is not None else "the default")
    return name


def policy_of(args: argparse.Namespace) -> Policy:
    return resolve(policy_name(args))


def policy_note(args: argparse.Namespace) -> str:
    """Which policy a command used and why: "policy coding (recorded in the database)"."""
    policy = policy_of(args)
    return f"policy {policy.name} ({args.policy_origin})"


# --- Option values ------------------------------------------------------------


def limit(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more: {value}")
    if value > MAX_LIMIT:
        raise argparse.ArgumentTypeError(f"must be at most {MAX_LIMIT}: {value}")
    return value


def finite_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number: {text!r}")
    return value


def image_path(text: str) -> str:
    try:
        report.image_format(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    return text


# --- The parser's shared parts ------------------------------------------------


def common_options(parser: argparse.ArgumentParser, *, suppress: bool) -> None:
    """--db, --policy and --json, accepted before the command and after it.

    On the subcommands they default to SUPPRESS, so that an option given
    before the command is not overwritten by the subcommand's default.
    """
    def default(value: object) -> object:
        return argparse.SUPPRESS if suppress else value

    parser.add_argument("--db", metavar="PATH", default=default(None),
                        help=f"the database file, or a postgresql:// URL (default: ./{DEFAULT_DB}; for demo "
                             f"./{demo.DEMO_DB})")
    parser.add_argument("--policy", metavar="NAME", choices=POLICY_NAMES, default=default(None),
                        help=f"policy preset: {', '.join(POLICY_NAMES)} (default: the one the database "
                             "records, else balanced; for demo coding)")
    parser.add_argument("--json", action="store_true", default=default(False),
                        help="print the result as JSON, for scripts")


class Commands:
    """The subcommands of one parser, each with the common options and its handler."""

    def __init__(self, parser: argparse.ArgumentParser) -> None:
        self._commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def add(self, name: str, handler: Handler, help_text: str,
            description: str | None = None) -> argparse.ArgumentParser:
        sub = self._commands.add_parser(name, help=help_text, description=description or help_text)
        common_options(sub, suppress=True)
        sub.set_defaults(handler=handler)
        return sub
