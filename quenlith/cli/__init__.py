"""The ``quenlith`` command: look inside an agent's memory from a shell.

Exit status: 0 on success; 1 when the input was bad (the runtime refused a
value, a file could not be read, an import had rejected lines, an image was
asked for without matplotlib); 2 when the command line itself was wrong.
Errors are one line on stderr, never a traceback.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence

from .. import __version__
from . import dashboard, forget, migrate, records, search, serve, show, stats, transfer
from .common import PROG, Commands, InputError, UsageError, common_options, warn

# One module per group of commands, in the order --help lists them.
_COMMAND_GROUPS = (records.add_commands, forget.add_commands, search.add_commands, stats.add_commands, transfer.add_commands,
                   migrate.add_commands, show.add_commands, serve.add_commands, dashboard.add_commands)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Look inside an agent's memory: record events, query them, sweep, and chart the tiers.",
        epilog=f"Try '{PROG} demo' for a two-month coding session on a fresh database.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    common_options(parser, suppress=False)
    commands = Commands(parser)
    for add_commands in _COMMAND_GROUPS:
        add_commands(commands)
    return parser


# --- Entry point --------------------------------------------------------------


def _is_internal_fault(error: BaseException) -> bool:
    # The runtime's class for broken invariants derives from BaseException
    # and is not importable; it is known by its module.
    return type(error).__module__ == "quenlith_runtime"


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        status: int = args.handler(args)
        # A reader that has gone away shows up here, while the handler is still in charge.
        sys.stdout.flush()
    except UsageError as error:
        parser.error(str(error))
    except (RuntimeError, InputError, OSError, ValueError) as error:
        return fail(error)
    except KeyboardInterrupt:
        warn("interrupted")
        return 130
    except Exception as error:  # a fault of this program; still one line, as promised
        warn(f"error: unexpected {type(error).__name__}: {error}")
        return 1
    except BaseException as error:
        if isinstance(error, SystemExit) or not _is_internal_fault(error):
            raise
        warn(f"internal fault: {error}")
        return 1
    return status


def fail(error: BaseException) -> int:
    if isinstance(error, BrokenPipeError):
        # The reader went away (`quenlith query | head`): nothing left to say.
        silence_stdout()
        return 1
    message = str(error)
    if isinstance(error, OSError) and error.filename is not None and error.strerror:
        message = f"{error.filename}: {error.strerror}"
    warn(f"error: {message}")
    return 1


def silence_stdout() -> None:
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())

