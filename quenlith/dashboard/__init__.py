"""The dashboard: a local web page over one memory store.

``quenlith dashboard`` serves it; the web stack (Starlette and uvicorn) is the
optional extra ``quenlith[dashboard]`` and is imported only by ``app`` and
``server``, so the rest of the package never needs it. The modules:

- ``reader``: the few reads the runtime has no call for, over a read-only
  SQLite connection (a memory by id, a listing by kind, counts for charts);
- ``decay``: a memory's salience into the future and the dates it changes tier;
- ``data``: the JSON answers of the endpoints, from the runtime and the reader;
- ``charts``: the charts drawn as SVG on the server;
- ``app``: the Starlette application (routes, the Host check, the write token);
- ``server``: binding the socket and running uvicorn.
"""

from __future__ import annotations

from typing import Final

EXTRA_HINT: Final = "pip install 'quenlith[dashboard]'"
