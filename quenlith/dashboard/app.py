"""The Starlette application: the page, its JSON endpoints and its charts.

Safety, in the order a request meets it:

- the Host header must name the address served (``127.0.0.1:8765``): a page
  on another site that rebinds its own name to 127.0.0.1 sends its own name,
  and is refused;
- a write is a POST carrying the run's token in ``X-Quenlith-Token``; the
  token is made fresh for every run and written only into the page, which
  another site cannot read; without ``--allow-writes`` every write is refused;
- every memory text reaches the browser as JSON, which the page's script puts
  in place as text, or inside an SVG chart, escaped; the page's Content
  Security Policy allows no script but the package's own file.
"""

from __future__ import annotations

import hmac
import json
from collections.abc import Awaitable, Callable, Collection
from html import escape
from pathlib import Path
from importlib import resources
from typing import Final

from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import HTMLResponse, JSONResponse, Response
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from ..policies import KINDS, POLICY_NAMES, TIERS, Policy, resolve
from .data import MAX_PAGE_SIZE, PAGE_SIZE, BadRequest, Dashboard, ListRequest, NotFound

TOKEN_HEADER: Final = "x-quenlith-token"
_TOKEN_MARK: Final = "{{token}}"
_STATIC: Final = resources.files(__package__) / "static"
_PAGE_POLICY: Final = (
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"
)
# A chart opened on its own may hold no script at all.
_SVG_POLICY: Final = "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'self'"
_COMMON_HEADERS: Final = {"x-content-type-options": "nosniff", "referrer-policy": "no-referrer",
                          "cache-control": "no-store"}


class HostCheck:
    """Refuses a request whose Host header is not one of the served addresses."""

    def __init__(self, app: ASGIApp, allowed_hosts: Collection[str]) -> None:
        self._app = app
        self._allowed = {host.lower() for host in allowed_hosts}

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] == "http":
            hosts = [value.decode("latin-1").lower() for key, value in scope["headers"] if key == b"host"]
            if len(hosts) != 1 or hosts[0] not in self._allowed:
                response = Response("unknown Host: this server answers only to its own address\n", 421,
                                    media_type="text/plain", headers=_COMMON_HEADERS)
                await response(scope, receive, send)
                return
        await self._app(scope, receive, send)


class SecurityHeaders:
    """Adds the headers every answer carries."""

    def __init__(self, app: ASGIApp) -> None:
        self._app = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        async def send_with_headers(message: Message) -> None:
            if message["type"] == "http.response.start":
                headers = list(message.get("headers", []))
                present = {key.lower() for key, _ in headers}
                headers.extend((key.encode(), value.encode()) for key, value in _COMMON_HEADERS.items()
                               if key.encode() not in present)
                if b"content-security-policy" not in present:
                    headers.append((b"content-security-policy", _PAGE_POLICY.encode()))
                message["headers"] = headers
            await send(message)

        await self._app(scope, receive, send_with_headers)


def _json(value: object, status: int = 200) -> Response:
    return Response(json.dumps(value, allow_nan=False), status, media_type="application/json")


def _error(status: int, message: str) -> Response:
    return _json({"error": message}, status)


def _svg(text: str) -> Response:
    return Response(text, media_type="image/svg+xml", headers={"content-security-policy": _SVG_POLICY})


def _policy(request: Request, default: Policy) -> Policy:
    name = request.query_params.get("policy")
    if name is None or name == "":
        return default
    if name not in POLICY_NAMES:
        raise BadRequest(f"policy must be one of {', '.join(POLICY_NAMES)}")
    return resolve(name)


def _whole(request: Request, name: str, default: int, low: int, high: int) -> int:
    text = request.query_params.get(name)
    if text is None or text == "":
        return default
    try:
        value = int(text)
    except ValueError:
        raise BadRequest(f"{name} must be a whole number") from None
    if not low <= value <= high:
        raise BadRequest(f"{name} must be between {low} and {high}")
    return value


def _flag(request: Request, name: str) -> bool:
    return request.query_params.get(name, "") in ("1", "true", "on", "yes")


def _choice(request: Request, name: str, choices: Collection[str]) -> str | None:
    value = request.query_params.get(name) or None
    if value is not None and value not in choices:
        raise BadRequest(f"{name} must be one of {', '.join(choices)}")
    return value


def _words(request: Request, name: str, *, strip: bool) -> str | None:
    """A free-text parameter; the store keeps no NUL character in a text."""
    given = request.query_params.get(name, "")
    value = (given.strip() if strip else given) or None
    if value is not None and "\x00" in value:
        raise BadRequest(f"{name} must not contain a NUL character (%00)")
    return value


def _list_request(request: Request) -> ListRequest:
    return ListRequest(
        text=_words(request, "text", strip=True),
        source=_words(request, "source", strip=False),
        tier=_choice(request, "tier", TIERS),
        kind=_choice(request, "kind", KINDS),
        include_forgotten=_flag(request, "include_forgotten"),
        include_overridden=_flag(request, "include_overridden"),
        live_only=_flag(request, "live_only"),
        offset=_whole(request, "offset", 0, 0, 2**62),
        limit=_whole(request, "limit", PAGE_SIZE, 1, MAX_PAGE_SIZE),
    )


Endpoint = Callable[[Request], Awaitable[Response]]


def create_app(dashboard: Dashboard, *, allowed_hosts: Collection[str], token: str) -> ASGIApp:
    """The dashboard of one store, answering only to `allowed_hosts` (host:port)."""
    page_template = (_STATIC / "index.html").read_text(encoding="utf-8")

    def guarded(handler: Callable[[Request], Response]) -> Endpoint:
        """Runs a blocking handler in the thread pool, turning refusals into answers."""
        from starlette.concurrency import run_in_threadpool

        async def endpoint(request: Request) -> Response:
            try:
                return await run_in_threadpool(handler, request)
            except BadRequest as error:
                return _error(400, str(error))
            except NotFound as error:
                return _error(404, f"no memory has the id {error}")

        return endpoint

    def page(request: Request) -> Response:
        # The token goes only into the page, and only when writes are allowed.
        shown = token if dashboard.writable else ""
        return HTMLResponse(page_template.replace(_TOKEN_MARK, escape(shown, quote=True)))

    def stats(request: Request) -> Response:
        return _json(dashboard.stats())

    def snapshots(request: Request) -> Response:
        return _json(dashboard.snapshots(_whole(request, "limit", 500, 1, 10_000)))

    def histogram(request: Request) -> Response:
        return _json(dashboard.histogram(_policy(request, dashboard.policy)))

    def sources(request: Request) -> Response:
        return _json(dashboard.sources())

    def memories(request: Request) -> Response:
        return _json(dashboard.memories(_list_request(request), _policy(request, dashboard.policy)))

    def memory(request: Request) -> Response:
        return _json(dashboard.memory(request.path_params["event_id"], _policy(request, dashboard.policy)))

    def timeline_chart(request: Request) -> Response:
        return _svg(dashboard.timeline_chart())

    def histogram_chart(request: Request) -> Response:
        return _svg(dashboard.histogram_chart(_policy(request, dashboard.policy)))

    def decay_chart(request: Request) -> Response:
        return _svg(dashboard.decay_chart(request.path_params["event_id"], _policy(request, dashboard.policy)))

    def refusal(request: Request) -> Response | None:
        """Why a write may not proceed, or None."""
        if not dashboard.writable:
            return _error(403, "read-only: start the dashboard with --allow-writes to change the store")
        sent = request.headers.get(TOKEN_HEADER, "")
        if not hmac.compare_digest(sent.encode(), token.encode()):
            return _error(403, "missing or wrong token: reload the page")
        return None

    def sweep(request: Request) -> Response:
        refused = refusal(request)
        if refused is not None:
            return refused
        return _json(dashboard.sweep())

    async def json_body(request: Request, what: str) -> object | Response:
        """The request's JSON body, or the answer refusing it."""
        # A form on another site cannot send JSON without asking first.
        if request.headers.get("content-type", "").split(";")[0].strip() != "application/json":
            return _error(415, f"send the {what} as application/json")
        try:
            body: object = json.loads(await request.body())
        except (ValueError, UnicodeDecodeError):
            return _error(400, "the body is not JSON")
        except RecursionError:
            return _error(400, "the body is nested too deeply: send one JSON object of strings")
        return body

    async def note(request: Request) -> Response:
        refused = refusal(request)
        if refused is not None:
            return refused
        body = await json_body(request, "note")
        if isinstance(body, Response):
            return body
        return await guarded(lambda _request: _json(dashboard.record_note(body)))(request)

    def delete(request: Request) -> Response:
        refused = refusal(request)
        if refused is not None:
            return refused
        return _json(dashboard.delete(request.path_params["event_id"]))

    async def redact(request: Request) -> Response:
        refused = refusal(request)
        if refused is not None:
            return refused
        # Without a body the text becomes the runtime's "[redacted]".
        body: object = None
        if await request.body():
            body = await json_body(request, "replacement")
            if isinstance(body, Response):
                return body
        event_id = request.path_params["event_id"]
        return await guarded(lambda _request: _json(dashboard.redact(event_id, body)))(request)

    routes = [
        Route("/", guarded(page)),
        Route("/api/stats", guarded(stats)),
        Route("/api/snapshots", guarded(snapshots)),
        Route("/api/histogram", guarded(histogram)),
        Route("/api/sources", guarded(sources)),
        Route("/api/memories", guarded(memories)),
        Route("/api/memories/{event_id}", guarded(memory)),
        Route("/chart/timeline.svg", guarded(timeline_chart)),
        Route("/chart/histogram.svg", guarded(histogram_chart)),
        Route("/chart/decay/{event_id}.svg", guarded(decay_chart)),
        Route("/api/sweep", guarded(sweep), methods=["POST"]),
        Route("/api/notes", note, methods=["POST"]),
        Route("/api/memories/{event_id}/delete", guarded(delete), methods=["POST"]),
        Route("/api/memories/{event_id}/redact", redact, methods=["POST"]),
        Mount("/static", StaticFiles(directory=Path(str(_STATIC))), name="static"),
    ]
    app = Starlette(routes=routes)
    return HostCheck(SecurityHeaders(app), allowed_hosts)
