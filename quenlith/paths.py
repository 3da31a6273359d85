"""Which file a database name opens.

The runtime hands its path to SQLite with URI names enabled, so
``file:mine.db?mode=ro`` opens ``mine.db``. Anything that checks the file
before the runtime opens it (does it exist, may it be replaced) must look at
that same file, not at the literal text. A ``postgresql://`` (or
``postgres://``) URL names a PostgreSQL database instead, and no file at all.
"""

from __future__ import annotations

from pathlib import Path
import re
from typing import Final
from urllib.parse import unquote

# SQLite takes a name as a URI only when it starts with exactly these five
# characters (no other case).
_URI_SCHEME: Final = "file:"
_IN_MEMORY: Final = ":memory:"
_SERVER_SCHEMES: Final = ("postgresql://", "postgres://")


# A password in a URL: after the user name in the authority, or a
# `password=` parameter of the query.
_URL_PASSWORD: Final = re.compile(r"(?<=://)([^/@?#:]*):[^/@?#]*@")
_PARAMETER_PASSWORD: Final = re.compile(r"([?&]password=)[^&#]*", re.IGNORECASE)
# ... or the `password` of a libpq key=value string, which the runtime
# refuses as a location but a message may still show.
_CONNINFO_PASSWORD: Final = re.compile(r"(^|\s)(password\s*=\s*)('(?:[^'\\]|\\.)*'?|\S*)", re.IGNORECASE)


def is_server_location(name: str) -> bool:
    """Whether `name` is a PostgreSQL URL (schemes compare without case)."""
    return name[:13].lower().startswith(_SERVER_SCHEMES)


def shown_location(name: str) -> str:
    """`name` as messages may show it: a server URL or a key=value
    connection string without its password."""
    if not is_server_location(name):
        return _CONNINFO_PASSWORD.sub(r"\1\2***", name)
    return _PARAMETER_PASSWORD.sub(r"\1***", _URL_PASSWORD.sub(r"\1:***@", name))


def database_file(name: str) -> Path | None:
    """The file SQLite opens for `name`, or None when it opens no file of the
    user's: an in-memory database, or a private temporary one (empty name).

    A URI whose authority SQLite refuses (file://host/path for a host other
    than localhost) still yields its path, so that checks err on the side of
    an existing file.
    A PostgreSQL URL yields None too.
    """
    if is_server_location(name):
        return None
    if not name.startswith(_URI_SCHEME):
        return None if name in ("", _IN_MEMORY) else Path(name)
    # The fragment and the query are no part of the file's name.
    location, _, query = name[len(_URI_SCHEME):].partition("#")[0].partition("?")
    if location.startswith("//"):
        _authority, slash, rest = location[2:].partition("/")
        location = slash + rest
    if _uri_options(query).get("mode") == "memory":
        return None
    filename = unquote(location)
    return None if filename in ("", _IN_MEMORY) else Path(filename)


def _uri_options(query: str) -> dict[str, str]:
    options: dict[str, str] = {}
    for pair in query.split("&"):
        key, _, value = pair.partition("=")
        options[unquote(key)] = unquote(value)
    return options
