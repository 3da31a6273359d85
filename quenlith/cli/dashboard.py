"""dashboard: the store as a local web page."""

from __future__ import annotations

import argparse

from ..dashboard import EXTRA_HINT
from ..embedder_option import add_embedder_option
from ..paths import database_file, is_server_location, shown_location
from ..search_index import NOTICE_THRESHOLD, events_to_index
from ..quenlith_runtime import NotFoundError
from .common import Commands, InputError, UsageError, database_path, no_store, warn


def _port(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"must be between 0 and 65535: {value}")
    return value


def _say(line: str) -> None:
    # Flushed at once: whoever started the server may be waiting for the URL on a pipe.
    print(line, flush=True)


def cmd_dashboard(args: argparse.Namespace) -> int:
    if args.json:
        raise UsageError("dashboard has no JSON output; its endpoints answer in JSON")
    try:
        import starlette  # noqa: F401
        import uvicorn  # noqa: F401
    except ImportError:
        warn(f"the dashboard needs Starlette and uvicorn: {EXTRA_HINT}")
        return 1
    from ..dashboard import server

    db = database_path(args)
    if is_server_location(db):
        location = db
    else:
        target = database_file(db)
        if target is None:
            raise InputError(f"the dashboard shows a stored database, and {shown_location(db)} names none")
        if not target.is_file():
            raise InputError(f"no database at {shown_location(db)}: record or import events first, or name one with --db")
        location = str(target)
    if not server.is_loopback(args.host):
        warn(f"serving on {args.host}: anyone who can reach this address can read the memories"
             + (" and, with the token in the page, change them" if args.allow_writes else ""))
    pending = events_to_index(location)
    if pending >= NOTICE_THRESHOLD:
        if args.allow_writes:
            warn(f"building the search index for {pending:,} events (once for this file; a few seconds per million)")
        else:
            warn(f"the file has no search index yet: the first search builds one in memory for {pending:,} events; "
                 f"'quenlith --db {db} reindex' keeps one in the file")
    try:
        dashboard = server.open_dashboard(location, args.policy, writable=args.allow_writes, embedder=args.embedder)
    except NotFoundError as missing:
        raise no_store(location, missing) from missing
    except ImportError as missing:  # the semantic extra, for --embedder default
        raise InputError(str(missing)) from missing
    bound = server.bind(args.host, args.port)
    server.serve(dashboard, bound, _say)
    return 0


def add_commands(commands: Commands) -> None:
    from ..dashboard.server import DEFAULT_HOST, DEFAULT_PORT

    dashboard = commands.add(
        "dashboard", cmd_dashboard, "serve a local web page that shows the memory: tiers, salience, decay",
        "Serve a web page on this machine that shows the store: the tier counts and their timeline, the salience "
        "histogram, a searchable table of memories and each one's decay curve, and the store under another policy. "
        f"Read-only unless --allow-writes. Needs Starlette and uvicorn (quenlith[dashboard]). Prints the URL; "
        "opens nothing.")
    dashboard.add_argument("--host", default=DEFAULT_HOST,
                           help=f"the address to serve on (default {DEFAULT_HOST}; another one is reachable by others)")
    dashboard.add_argument("--port", type=_port, default=DEFAULT_PORT,
                           help=f"the port (default {DEFAULT_PORT}; 0 picks a free one)")
    dashboard.add_argument("--allow-writes", action="store_true",
                           help="offer a sweep button and a note field on the page (each needs the page's token)")
    add_embedder_option(dashboard)
