"""Serving the dashboard: the socket, the store, uvicorn.

The socket is bound before anything else, so that the port (``--port 0``
picks a free one) and with it the one Host header the server answers to are
known before the first request; the URL is printed only once it can be opened.
"""

from __future__ import annotations

import ipaddress
import secrets
import socket
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Final

from ..paths import is_server_location, shown_location
from ..policies import DEFAULT_POLICY, recorded_policy, resolve
from ..quenlith_runtime import Runtime
from .data import Dashboard
from .reader import Reader

if TYPE_CHECKING:
    from ..embedder_option import Embedder

DEFAULT_HOST: Final = "127.0.0.1"
DEFAULT_PORT: Final = 8765


@dataclass(frozen=True)
class Bound:
    sock: socket.socket
    url: str
    allowed_hosts: frozenset[str]


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def bind(host: str, port: int) -> Bound:
    """A listening socket on host:port, the URL to print and the Host headers to accept."""
    family, kind, protocol, _, address = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)[0]
    sock = socket.socket(family, kind, protocol)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(address)
        sock.listen(64)
    except OSError:
        sock.close()
        raise
    bound_port = int(sock.getsockname()[1])
    literal = f"[{host}]" if ":" in host else host
    names = {literal}
    if is_loopback(host):
        names |= {"localhost", "127.0.0.1" if family == socket.AF_INET else "[::1]"}
    elif host in ("0.0.0.0", "::"):
        # Every interface: the names this machine goes by.
        names = {"localhost", "127.0.0.1", "[::1]", socket.gethostname(), socket.getfqdn()}
    shown = "127.0.0.1" if host == "0.0.0.0" else "[::1]" if host == "::" else literal
    return Bound(sock, f"http://{shown}:{bound_port}/", frozenset(f"{name}:{bound_port}".lower() for name in names))


def read_only_uri(path: Path) -> str:
    """The name under which SQLite opens `path` for reading only."""
    return f"{path.resolve().as_uri()}?mode=ro"


def open_dashboard(location: str | Path, policy_name: str | None, *, writable: bool,
                   embedder: Embedder = None) -> Dashboard:
    """The dashboard of the store at `location` (a file, or a PostgreSQL
    URL), under `policy_name`; None serves the policy the store records (else
    the default), as every command does, so that its Sweep button scores as
    `quenlith sweep` would.

    Read-only, a file is opened through SQLite's read-only mode; a server's
    store is opened without naming a policy, so that opening it records
    none, and the page refuses every write either way. The dashboard never
    makes a store: a server that holds none raises NotFoundError.

    With an `embedder` (embedder_option.py) its searches rank by meaning too,
    as `Runtime.search` does with one."""
    where = str(location)
    name = policy_name or recorded_policy(where) or DEFAULT_POLICY
    if is_server_location(where):
        runtime = (Runtime(where, name, create=False, embedder=embedder) if writable
                   else Runtime(where, create=False, embedder=embedder))
        shown = shown_location(where)
    else:
        path = Path(where)
        runtime = (Runtime(where, name, embedder=embedder) if writable
                   else Runtime(read_only_uri(path), name, embedder=embedder))
        shown = where
    return Dashboard(runtime, Reader(runtime), shown, resolve(name), writable=writable)


def serve(dashboard: Dashboard, bound: Bound, say: Callable[[str], None] = print) -> None:
    """Runs until interrupted."""
    import uvicorn

    from .app import create_app

    app = create_app(dashboard, allowed_hosts=bound.allowed_hosts, token=secrets.token_urlsafe(32))
    config = uvicorn.Config(app, log_level="warning", access_log=False, lifespan="off", server_header=False)
    server = uvicorn.Server(config)
    say(f"Dashboard of {dashboard.database} ({'writes allowed' if dashboard.writable else 'read-only'}): {bound.url}")
    say("Open it in a browser; Ctrl-C stops it.")
    server.run(sockets=[bound.sock])
