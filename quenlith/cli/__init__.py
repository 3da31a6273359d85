"""The ``quenlith`` command: look inside an agent's memory from a shell.

Exit status: 0 on success; 1 when the input was bad (the runtime refused a
value, a file could not be read, an import had rejected lines, an image was
asked for without matplotlib) or the store failed; 2 when the command line
itself was wrong; 130 when interrupted. Errors are one line on stderr, never
a traceback. The status is chosen by the error's class (EXIT_STATUS), never
by its message.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence
from typing import Final

from .. import InternalFault, QuenlithError, __version__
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


# The status of a command that raised, by the class of what it raised. Every
# cause of the runtime's (QuenlithError and its subclasses: a refused value,
# a busy or unreachable store, a damaged file) is reported alike, as is bad
# input the runtime never saw; a usage error (2) goes through argparse.
EXIT_STATUS: Final[tuple[tuple[type[BaseException], int], ...]] = (
    (QuenlithError, 1),
    (InputError, 1),
    (OSError, 1),
    (ValueError, 1),
    (RuntimeError, 1),
)
INTERRUPTED: Final = 130
FAULT: Final = 1


def exit_status(error: BaseException) -> int | None:
    """The status for an error the command reports as "error: ...", or None."""
    return next((status for cls, status in EXIT_STATUS if isinstance(error, cls)), None)


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        status: int = args.handler(args)
        # A reader that has gone away shows up here, while the handler is still in charge.
        sys.stdout.flush()
    except UsageError as error:
        parser.error(str(error))
    except KeyboardInterrupt:
        warn("interrupted")
        return INTERRUPTED
    except Exception as error:
        reported = exit_status(error)
        if reported is not None:
            fail(error)
            return reported
        # A fault of this program; still one line, as promised.
        warn(f"error: unexpected {type(error).__name__}: {error}")
        return FAULT
    except InternalFault as error:
        # The runtime's broken invariant derives from BaseException, so that
        # `except Exception` above does not take it for an ordinary error.
        warn(f"internal fault: {error}")
        return FAULT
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

