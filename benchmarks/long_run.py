"""Recall over time: what default `search` still finds after weeks of decay.

    python benchmarks/long_run.py [weeks|longmemeval|all] [--label today] [--verbose]
        [--presets balanced,coding,...] [--words-only] [--seed 1] [--out results.json]

weeks: six simulated weeks of a coding agent on a billing service, Monday
  2025-10-06 to the morning of Thursday 2025-11-20: user instructions of every
  importance (critical ones among them), decisions with their reasons, errors
  and the corrections that override them, flaky tests that come back, and
  routine noise (builds, files opened, lint, merges). The events that answer
  a question are written by hand at fixed dates; the noise around them is
  drawn from templates by a seeded generator. Under each policy preset the
  events are recorded as of their own dates on the replay clock, with a sweep
  every day at 23:30; then each question of
  benchmarks/data/long_run_questions.json is asked with `search`'s default
  arguments, by words and (with the semantic extra) by meaning. A result is a
  hit when its event answers the question or is a later correction of one
  that does. Reported: top-1 and top-3 hit rates, the same with
  `include_forgotten=True` where `search` takes it, and how many memories the
  sweeps left forgotten.

longmemeval: the LongMemEval-S subset of benchmarks/recall.py as one history:
  every turn recorded as of its session's date on the replay clock, a sweep
  every day, then each question asked of that one store with `search`'s
  default arguments: turn recall at 5 and 10, beside `include_forgotten=True`.

Every table has a `run` column (--label) so that runs of later builds can be
put beside today's. Nothing here asserts on a figure.
"""

from __future__ import annotations

import argparse
import json
import random
import sys
import tempfile
import time
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field, replace
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any, Protocol, cast

sys.path.insert(0, str(Path(__file__).resolve().parent))

import recall  # noqa: E402  (the LongMemEval data and its measures)

QUESTIONS = Path(__file__).resolve().parent / "data" / "long_run_questions.json"
PRESETS = ("balanced", "coding", "knowledge", "assistant")
START = datetime(2025, 10, 6, tzinfo=timezone.utc)  # a Monday: day 0
SWEEP_TIME = timedelta(hours=23, minutes=30)
TOP = (1, 3)
UTC = timezone.utc

# -- the six weeks -----------------------------------------------------------------


@dataclass(frozen=True)
class Event:
    """One call of `record`. `key` names the events that questions ask for;
    `overrides` is the key of the event a correction overrides."""

    at: datetime
    source: str
    kind: str
    importance: str
    content: str
    key: str | None = None
    overrides: str | None = None


# (key, day, time, source, kind, importance, content, key it overrides)
_Scripted = tuple[str, int, str, str, str, str, str, str | None]

SCRIPTED: tuple[_Scripted, ...] = (
    # week 1
    ("u-friday-deploy", 0, "10:05", "user", "user_action", "critical",
     "Never deploy to production on a Friday; releases go out Monday to Thursday only.", None),
    ("d-postgres", 1, "11:20", "agent", "decision", "high",
     "Chose PostgreSQL over MySQL for the billing database because we need transactional DDL "
     "and JSONB columns for invoice line items.", None),
    ("u-no-force-push", 1, "16:40", "user", "user_action", "critical",
     "Do not force-push to main under any circumstances; open a pull request instead.", None),
    ("u-secrets", 2, "09:30", "user", "user_action", "critical",
     "Never commit secrets or API keys. The Stripe key lives in the vault and is read from "
     "STRIPE_API_KEY at startup.", None),
    ("u-fstrings", 3, "15:00", "user", "user_action", "low",
     "I prefer f-strings over str.format in new code.", None),
    ("u-tests-before-push", 4, "10:15", "user", "user_action", "high",
     "Always run the full test suite before pushing, not just the tests of the module you changed.", None),
    ("d-cache-ttl", 4, "14:00", "agent", "decision", "normal",
     "Set the TTL of the exchange-rate cache to 24 hours to cut calls to the rates API.", None),
    # week 2
    ("u-pr-small", 7, "11:45", "user", "user_action", "normal",
     "Keep pull requests under 400 changed lines so they stay easy to review.", None),
    ("u-migrations", 9, "09:40", "user", "user_action", "high",
     "Database migrations must stay backward compatible for one release: add columns first, "
     "drop old ones a release later.", None),
    ("e-migration", 10, "11:00", "agent", "error", "high",
     "Migration 0042 locked the invoices table for 6 minutes on staging: ALTER TABLE added a "
     "column with a default to 2 million rows.", None),
    ("c-migration", 10, "15:30", "agent", "correction", "high",
     "Add the column as nullable without a default, backfill it in batches of 10,000 rows, then "
     "set the default; the staging run now takes 4 seconds.", "e-migration"),
    ("d-redis-drop", 11, "10:30", "agent", "decision", "high",
     "Decided to remove Redis from the stack: the session cache hit rate was under 5 percent and "
     "it is one less service to run; sessions move to signed cookies.", None),
    # week 3
    ("e-ci-cache", 14, "09:15", "agent", "error", "normal",
     "CI runs took 25 minutes: the pip cache key included the date, so the cache never hit.", None),
    ("c-ci-cache", 14, "12:00", "agent", "correction", "normal",
     "Key the pip cache on the hash of requirements.lock; a CI run is back to 6 minutes.", "e-ci-cache"),
    ("d-celery", 14, "16:10", "agent", "decision", "normal",
     "Replaced Celery with plain cron jobs for the nightly invoice run: three scheduled tasks did "
     "not justify running a broker.", None),
    ("u-changelog", 15, "10:00", "user", "user_action", "normal",
     "Add an entry to CHANGELOG.md for every user-facing change.", None),
    ("d-httpx", 16, "14:20", "agent", "decision", "normal",
     "Switched the payment client from requests to httpx for connection pooling and a timeout "
     "on every call.", None),
    ("u-timezone", 17, "09:50", "user", "user_action", "high",
     "Store every timestamp in UTC; convert to the customer's time zone only when rendering "
     "an invoice.", None),
    ("e-timezone", 18, "11:30", "agent", "error", "high",
     "Invoices of customers in Australia were dated one day early: the due date came from a "
     "naive datetime.now() on a server in Frankfurt.", None),
    # week 4
    ("c-timezone", 21, "10:40", "agent", "correction", "high",
     "Compute due dates from datetime.now(timezone.utc) and convert with zoneinfo when "
     "rendering; added a regression test for Australia/Sydney.", "e-timezone"),
    ("d-pagination", 22, "11:10", "agent", "decision", "normal",
     "Use cursor-based pagination for the /invoices listing instead of offsets: offsets skipped "
     "rows when invoices were inserted during a scan.", None),
    ("u-logging", 22, "15:30", "user", "user_action", "low",
     "Use structlog for new log lines and keep their keys in snake_case.", None),
    ("c-cache-ttl", 23, "09:20", "agent", "correction", "normal",
     "Exchange rates cached for 24 hours put stale rates on invoices during volatile days; the "
     "TTL is now 1 hour.", "d-cache-ttl"),
    ("d-uuid7", 23, "13:00", "agent", "decision", "normal",
     "Invoice ids are UUIDv7 from now on, so that they sort by creation time in indexes and logs.", None),
    ("u-deps", 24, "10:30", "user", "user_action", "high",
     "Ask me before adding any new third-party dependency.", None),
    ("d-rate-limit", 25, "14:45", "agent", "decision", "normal",
     "Rate limiting uses one token bucket per API key: bursts of 100 requests, refilled at 10 "
     "tokens per second.", None),
    # week 5
    ("d-pin-deps", 28, "09:30", "agent", "decision", "normal",
     "Pinned every dependency with pip-tools lock files after an unpinned urllib3 release broke "
     "the build.", None),
    ("e-rate-limiter", 29, "10:20", "agent", "error", "high",
     "The rate limiter let bursts of 300 requests through after an NTP adjustment moved the wall "
     "clock forward.", None),
    ("u-oncall", 29, "17:00", "user", "user_action", "normal",
     "Page Priya, not me, when the nightly job fails this week; I am travelling.", None),
    ("c-rate-limiter", 30, "11:50", "agent", "correction", "high",
     "Refill the token bucket from time.monotonic() instead of time.time(), so clock jumps cannot "
     "add tokens; a new test moves the wall clock backwards and forwards.", "e-rate-limiter"),
    ("d-feature-flag", 30, "15:15", "agent", "decision", "normal",
     "Ship the new tax engine behind the feature flag tax_v2, off by default and enabled per tenant.", None),
    ("u-docs", 31, "09:10", "user", "user_action", "low",
     "Write docstrings in the imperative mood.", None),
    ("e-leak", 31, "10:00", "agent", "error", "high",
     "The invoice worker grew to 3 GB of resident memory overnight: the PDF renderer kept every "
     "page image in a module-level list.", None),
    ("c-leak", 32, "12:30", "agent", "correction", "high",
     "Render invoices page by page and release the buffer after each write; the worker stays "
     "under 300 MB.", "e-leak"),
    ("c-oncall", 32, "16:20", "user", "correction", "normal",
     "Scratch that about Priya: she is on leave. Page me again when the nightly job fails.", "u-oncall"),
    # week 6 (last week, as the questions are asked)
    ("d-retry", 35, "10:10", "agent", "decision", "normal",
     "Payment webhooks are retried with exponential backoff, 5 attempts capped at 10 minutes, "
     "since Stripe resends them anyway.", None),
    ("e-webhook-dup", 35, "14:00", "agent", "error", "critical",
     "Customers were charged twice when Stripe resent a webhook after our handler timed out at "
     "30 seconds.", None),
    ("c-webhook", 36, "09:40", "agent", "correction", "critical",
     "Store each Stripe event id under a unique constraint and skip events already processed, so "
     "a resent one is harmless.", "e-webhook-dup"),
    ("u-coverage", 36, "11:00", "user", "user_action", "normal",
     "Coverage of the billing module must not drop below 90 percent.", None),
    ("e-csv", 36, "15:20", "agent", "error", "normal",
     "The CSV export garbled accented customer names: the file was written as latin-1.", None),
    ("c-csv", 37, "10:30", "agent", "correction", "normal",
     "Write CSV exports as UTF-8 with a byte order mark so that Excel shows accented names correctly.",
     "e-csv"),
    ("d-ruff", 37, "14:00", "agent", "decision", "low",
     "Replaced flake8 and isort with ruff: one tool instead of two, and ten times faster in CI.", None),
    ("u-freeze", 38, "09:05", "user", "user_action", "critical",
     "Code freeze for the November release starts on Friday November 14: only bug fixes after that.", None),
    ("e-deadlock", 38, "13:40", "agent", "error", "high",
     "The nightly invoice job deadlocked with the API on the payments table: the two updated "
     "invoices and payments in opposite orders.", None),
    ("c-deadlock", 39, "11:15", "agent", "correction", "high",
     "Lock rows in one order everywhere, invoice before payment, and let the nightly job use "
     "SELECT ... FOR UPDATE SKIP LOCKED.", "e-deadlock"),
    # this week
    ("release-v240", 42, "10:00", "agent", "observation", "high",
     "Released v2.4.0 to production: the tax engine behind its flag, cursor pagination and "
     "idempotent webhooks.", None),
    ("u-python", 43, "09:30", "user", "user_action", "high",
     "Target Python 3.12 from now on; we no longer support 3.9.", None),
    ("d-drop-py39", 43, "15:00", "agent", "decision", "normal",
     "Removed the typing_extensions imports and the zoneinfo backport, since the user moved the "
     "project to Python 3.12.", None),
    ("u-rename", 44, "09:20", "user", "user_action", "normal",
     "Rename the invoices endpoint to /v2/invoices before the partner demo.", None),
    ("e-sdk-contract", 44, "14:00", "agent", "error", "high",
     "Renaming the endpoint broke the partner SDK's contract tests: the SDK still calls /invoices.", None),
    ("c-sdk-alias", 44, "16:30", "agent", "correction", "high",
     "Keep /invoices as an alias answering with a Deprecation header until the partner SDK "
     "moves to /v2/invoices.", "e-sdk-contract"),
    ("u-morning", 45, "08:30", "user", "user_action", "normal",
     "Before the partner demo, keep every failing test visible: do not quarantine flaky tests today.", None),
)

# short name: (test, what went wrong on the failed try)
FLAKY_TESTS: dict[str, tuple[str, str]] = {
    "checkout": ("tests/api/test_checkout.py::test_checkout_timeout", "timed out waiting for the mock gateway"),
    "webhook": ("tests/webhooks/test_stripe.py::test_webhook_signature", "signature timestamp outside tolerance"),
    "login": ("tests/api/test_auth.py::test_login_throttle", "throttle window crossed a second boundary"),
    "pdf": ("tests/render/test_pdf.py::test_pdf_render", "font cache was written by a parallel worker"),
    "export": ("tests/export/test_csv.py::test_export_csv", "temporary file removed before it was read"),
}
FLAKY_DAYS: tuple[tuple[str, int, str], ...] = (
    ("checkout", 1, "14:10"), ("checkout", 3, "11:35"), ("login", 8, "16:05"), ("checkout", 9, "10:50"),
    ("webhook", 15, "13:25"), ("webhook", 17, "15:55"), ("checkout", 22, "09:45"), ("webhook", 24, "12:40"),
    ("pdf", 29, "14:30"), ("pdf", 32, "10:05"), ("checkout", 36, "13:10"), ("pdf", 37, "16:20"),
    ("export", 38, "11:55"), ("checkout", 39, "15:40"),
)
BUILD = "{build}"  # filled with consecutive CI build numbers once the events are in order

_FILES = (
    "billing/invoices/models.py", "billing/invoices/render.py", "billing/invoices/views.py",
    "billing/payments/client.py", "billing/payments/webhooks.py", "billing/tax/engine.py",
    "billing/tax/rates.py", "billing/ratelimit.py", "billing/export/csv.py", "billing/auth/session.py",
    "billing/settings.py", "billing/cron/nightly.py", "migrations/0041_add_tenant.py",
    "migrations/0043_invoice_currency.py", "tests/api/test_invoices.py", "tests/tax/test_engine.py",
    "docs/api.md", "README.md", "pyproject.toml", "Dockerfile", ".github/workflows/ci.yml",
    "billing/customers/models.py", "billing/customers/admin.py", "billing/currency.py",
)
_MODULES = (
    "invoices", "payments", "tax", "customers", "export", "auth", "currency", "cron", "webhooks", "render",
)
_COMMITS = (
    "fix typo in the invoice footer", "add tenant id to the customer admin", "tidy imports in the tax engine",
    "rename total_cents to amount_cents", "add currency to invoice headers", "split the payment client module",
    "document the export endpoints", "bump the Docker base image", "add a test for zero-amount invoices",
    "log the tenant on every payment", "remove dead code from the settings", "cache compiled tax rules",
    "validate VAT numbers on save", "add an index on invoices.customer_id", "shorten the CI matrix",
    "move cron schedules into settings", "format money with the customer locale", "add the credit note model",
)
_PULLS = (
    "Credit notes", "Tenant-aware admin", "Invoice currency column", "Tax rules cache", "VAT validation",
    "Customer search", "Payment retries dashboard", "Export to XLSX", "Settings cleanup", "Docker image update",
    "Invoice footer translations", "Faster fixtures",
)
_LIBS = ("httpx", "zoneinfo", "structlog", "pip-tools", "ruff", "WeasyPrint", "SQLAlchemy", "pytest-xdist")


def _noise(rng: random.Random, pull_numbers: Iterator[int]) -> tuple[str, str, str, str]:
    """(source, kind, importance, content) of one routine event."""
    pick = rng.randrange(14)
    if pick == 0:
        return "ci", "observation", "low", f"Build #{BUILD} passed in {rng.randint(4, 9)}m{rng.randint(0, 59):02d}s."
    if pick == 1:
        return "ci", "observation", "low", "Lint passed with no warnings."
    if pick == 2:
        return "agent", "observation", "low", f"Opened {rng.choice(_FILES)}."
    if pick == 3:
        module = rng.choice(_MODULES)
        return "agent", "observation", "low", f"Ran the {module} tests: {rng.randint(12, 140)} passed."
    if pick == 4:
        return "agent", "observation", "low", f"Type check clean: mypy found no errors in billing/{rng.choice(_MODULES)}."
    if pick == 5:
        return "agent", "user_action", "low", f"Committed '{rng.choice(_COMMITS)}'."
    if pick == 6:
        return "agent", "observation", "normal", f"Merged pull request #{next(pull_numbers)}: {rng.choice(_PULLS)}."
    if pick == 7:
        return "ci", "observation", "low", f"Nightly invoice run finished: {rng.randint(1800, 2600)} invoices generated."
    if pick == 8:
        return "ci", "observation", "low", f"Coverage report: billing at {rng.randint(88, 94)}.{rng.randint(0, 9)} percent."
    if pick == 9:
        return "agent", "observation", "low", f"Reviewed the diff of {rng.choice(_FILES)}."
    if pick == 10:
        return "ci", "observation", "low", "Dependency audit found no known vulnerabilities."
    if pick == 11:
        return "agent", "observation", "low", f"Read the documentation of {rng.choice(_LIBS)}."
    if pick == 12:
        return "agent", "observation", "low", f"Formatted {rng.choice(_FILES)}."
    return "user", "user_action", "low", f"Thanks, that looks fine; carry on with {rng.choice(_PULLS).lower()}."


def _at(day: int, clock: str) -> datetime:
    hours, minutes = (int(part) for part in clock.split(":"))
    return START + timedelta(days=day, hours=hours, minutes=minutes)


def generate(seed: int = 1) -> list[Event]:
    """Every event of the six weeks, oldest first; the same list for the same seed."""
    rng = random.Random(seed)
    events = [
        Event(_at(day, clock), source, kind, importance, content, key, overrides)
        for key, day, clock, source, kind, importance, content, overrides in SCRIPTED
    ]
    for name, day, clock in FLAKY_DAYS:
        test, why = FLAKY_TESTS[name]
        events.append(Event(_at(day, clock), "ci", "error", "low",
                            f"Flaky test: {test} failed on build #{BUILD} ({why}) and passed on retry.",
                            f"flaky-{name}-d{day:02d}"))
    last_day = max(day for _, day, *_ in SCRIPTED)
    pull_numbers = iter(range(212, 10_000))
    for day in range(last_day):
        weekend = (START + timedelta(days=day)).weekday() >= 5
        for _ in range(rng.randint(0, 2) if weekend else rng.randint(6, 10)):
            minute = rng.randrange(8 * 60, 19 * 60)
            source, kind, importance, content = _noise(rng, pull_numbers)
            events.append(Event(START + timedelta(days=day, minutes=minute), source, kind, importance, content))
    events.sort(key=lambda event: event.at)  # stable: equal instants keep their order above
    builds = iter(range(1207, 100_000))
    return [replace(event, content=event.content.replace(BUILD, str(next(builds)))) if BUILD in event.content
            else event for event in events]


@dataclass(frozen=True)
class Question:
    id: str
    text: str
    answers: tuple[str, ...]
    tags: tuple[str, ...]


def load_questions(path: Path = QUESTIONS) -> tuple[datetime, list[Question]]:
    data = json.loads(path.read_text(encoding="utf-8"))
    questions = [Question(str(q["id"]), str(q["text"]), tuple(q["answers"]), tuple(q["tags"]))
                 for q in data["questions"]]
    return datetime.fromisoformat(str(data["asked_at"])), questions


def accepted(events: Sequence[Event], answers: Iterable[str]) -> set[str]:
    """The answering keys and every later correction of them, down the chain."""
    corrected_by: dict[str, list[str]] = {}
    for event in events:
        if event.key is not None and event.overrides is not None:
            corrected_by.setdefault(event.overrides, []).append(event.key)
    found: set[str] = set()
    pending = list(answers)
    while pending:
        key = pending.pop()
        if key not in found:
            found.add(key)
            pending += corrected_by.get(key, [])
    return found


# -- recording on the replay clock ---------------------------------------------------


class _Store(Protocol):
    """What is used of `Runtime`, loosely typed so that a later `search` with
    other keywords still fits."""

    def record(self, source: str, kind: str, content: str, importance: str = "normal",
               overrides: str | None = None, timestamp: str | None = None) -> str: ...

    def search(self, text: str, **options: Any) -> Sequence[Mapping[str, Any]]: ...

    def sweep(self) -> Mapping[str, int]: ...

    def replay_to(self, timestamp: str) -> None: ...

    def inspect(self) -> Mapping[str, int]: ...

    def count(self) -> int: ...

    def embed_missing(self) -> int: ...

    def close(self) -> None: ...


Embedder = Callable[[list[str]], list[list[float]]]


def open_store(path: str, policy: str, at: datetime, embedder: Embedder | None) -> _Store:
    from quenlith import Runtime

    if embedder is None:
        return cast(_Store, Runtime(path, policy, replay_at=at.isoformat()))
    return cast(_Store, Runtime(path, policy, replay_at=at.isoformat(), embedder=embedder))


def _sweeps_until(store: _Store, next_sweep: datetime, instant: datetime) -> datetime:
    """Runs every daily sweep due before `instant`; returns when the next is due."""
    while next_sweep <= instant:
        store.replay_to(next_sweep.isoformat())
        store.sweep()
        next_sweep += timedelta(days=1)
    return next_sweep


def replay(store: _Store, events: Sequence[Event], asked_at: datetime) -> dict[str, str]:
    """Records each event as of its own date, sweeping every day at 23:30, and
    leaves the clock at `asked_at`. Returns the store's id of each keyed event."""
    ids: dict[str, str] = {}
    first_day = events[0].at.replace(hour=0, minute=0, second=0, microsecond=0)
    next_sweep = first_day + SWEEP_TIME
    for event in events:
        next_sweep = _sweeps_until(store, next_sweep, event.at)
        store.replay_to(event.at.isoformat())
        target = ids[event.overrides] if event.overrides is not None else None
        event_id = store.record(event.source, event.kind, event.content, event.importance,
                                overrides=target, timestamp=event.at.isoformat())
        if event.key is not None:
            ids[event.key] = event_id
    _sweeps_until(store, next_sweep, asked_at)
    store.replay_to(asked_at.isoformat())
    return ids


def ask(store: _Store, text: str, **options: Any) -> list[Mapping[str, Any]] | None:
    """`search` of the question; None when this build's `search` does not take the options."""
    try:
        return list(store.search(text, **options))
    except TypeError:
        return None
    except RuntimeError:  # a question of stop words only has no words to search
        return []


class CachedEmbedder:
    """The default model behind a cache: each text is embedded once per run,
    however many stores record it."""

    def __init__(self) -> None:
        from quenlith.semantic import default_embedder

        self._model = default_embedder()
        self.name = self._model.name
        self._known: dict[str, list[float]] = {}

    def __call__(self, texts: list[str]) -> list[list[float]]:
        missing = list(dict.fromkeys(text for text in texts if text not in self._known))
        if missing:
            self._known.update(zip(missing, self._model(missing)))
        return [self._known[text] for text in texts]


def embedder_or_none(words_only: bool, log: Callable[[str], None]) -> CachedEmbedder | None:
    if words_only:
        return None
    try:
        return CachedEmbedder()
    except ImportError as missing:
        log(f"search by meaning skipped: {missing}")
        return None


# -- the weeks, measured --------------------------------------------------------------

VARIANTS = {"default": {}, "forgotten included": {"include_forgotten": True}}


@dataclass
class Outcome:
    """One preset, one mode (words or meaning), one set of search options."""

    preset: str
    mode: str
    variant: str
    # question id -> the rank (1-based) of the first accepted result, 0 for none;
    # None when `search` refused the options.
    ranks: dict[str, int | None] = field(default_factory=dict)
    got: dict[str, list[Mapping[str, Any]]] = field(default_factory=dict)

    def rate(self, k: int) -> float | None:
        if any(rank is None for rank in self.ranks.values()):
            return None
        return sum(1 for rank in self.ranks.values() if rank and rank <= k) / len(self.ranks)

    def hits(self, k: int) -> int:
        return sum(1 for rank in self.ranks.values() if rank and rank <= k)


@dataclass
class PresetRun:
    preset: str
    memories: int
    forgotten: int
    outcomes: list[Outcome]


def first_rank(results: Sequence[Mapping[str, Any]], wanted: set[str]) -> int:
    for rank, result in enumerate(results, 1):
        if str(result["id"]) in wanted:
            return rank
    return 0


def run_preset(preset: str, events: Sequence[Event], asked_at: datetime, questions: Sequence[Question],
               embedder: Embedder | None, scratch: str) -> PresetRun:
    path = str(Path(scratch) / f"{preset}.db")
    store = open_store(path, preset, events[0].at, embedder)
    ids = replay(store, events, asked_at)
    if embedder is not None:
        store.embed_missing()
    tiers = store.inspect()
    memories = store.count()
    store.close()
    modes: dict[str, Embedder | None] = {"words": None}
    if embedder is not None:
        modes["meaning"] = embedder
    outcomes = []
    for mode, mode_embedder in modes.items():
        asking = open_store(path, preset, asked_at, mode_embedder)
        for variant, options in VARIANTS.items():
            outcome = Outcome(preset, mode, variant)
            for question in questions:
                wanted = {ids[key] for key in accepted(events, question.answers)}
                results = ask(asking, question.text, **options)
                outcome.ranks[question.id] = None if results is None else first_rank(results, wanted)
                outcome.got[question.id] = results or []
            outcomes.append(outcome)
        asking.close()
    return PresetRun(preset, memories, int(tiers["forgotten"]), outcomes)


def _cell(outcome: Outcome, k: int) -> str:
    rate = outcome.rate(k)
    return "n/a" if rate is None else f"{rate:.2f} ({outcome.hits(k)})"


def weeks_table(label: str, runs: Sequence[PresetRun], questions: int) -> list[str]:
    lines = [
        f"| run | preset | mode | top-1 | top-3 | top-1, forgotten included | top-3, forgotten included "
        f"| forgotten / memories |",
        "|---|---|---|---:|---:|---:|---:|---:|",
    ]
    for run in runs:
        modes = dict.fromkeys(outcome.mode for outcome in run.outcomes)
        for mode in modes:
            by_variant = {o.variant: o for o in run.outcomes if o.mode == mode}
            default, forgotten = by_variant["default"], by_variant["forgotten included"]
            lines.append(
                f"| {label} | {run.preset} | {mode} | {_cell(default, 1)} | {_cell(default, 3)} "
                f"| {_cell(forgotten, 1)} | {_cell(forgotten, 3)} | {run.forgotten} / {run.memories} |"
            )
    lines.append(f"\n{questions} questions; a cell is the hit rate (hits).")
    return lines


def tags_table(label: str, runs: Sequence[PresetRun], questions: Sequence[Question]) -> list[str]:
    """Top-3 hits with default arguments, by kind of question."""
    columns = [(run.preset, o) for run in runs for o in run.outcomes if o.variant == "default"]
    tags = sorted({tag for question in questions for tag in question.tags})
    lines = [
        "| run | questions | " + " | ".join(f"{preset} {o.mode}" for preset, o in columns) + " |",
        "|---|---|" + "---:|" * len(columns),
    ]
    for tag in tags:
        asked = [q.id for q in questions if tag in q.tags]
        cells = [str(sum(1 for q in asked if (o.ranks[q] or 0) and (o.ranks[q] or 0) <= 3)) for _, o in columns]
        lines.append(f"| {label} | {tag} ({len(asked)}) | " + " | ".join(cells) + " |")
    return lines


def _snippet(text: str, width: int = 80) -> str:
    flat = " ".join(text.split())
    return flat if len(flat) <= width else flat[: width - 1] + "…"


def weeks_misses(runs: Sequence[PresetRun], events: Sequence[Event], questions: Sequence[Question]) -> list[str]:
    by_key = {event.key: event for event in events if event.key is not None}
    lines: list[str] = []
    for run in runs:
        for outcome in run.outcomes:
            lines.append(f"\n### Misses at 3: {run.preset}, {outcome.mode}, {outcome.variant}")
            for question in questions:
                rank = outcome.ranks[question.id]
                if rank is not None and 0 < rank <= 3:
                    continue
                lines.append(f"- {question.id} {question.text}" + (f" (found at {rank})" if rank else ""))
                lines += [f"    wanted {key}: {_snippet(by_key[key].content)}" for key in question.answers[:2]]
                lines += [f"    got #{position} [{result.get('tier')}] {_snippet(str(result['content']))}"
                          for position, result in enumerate(outcome.got[question.id][:3], 1)]
    return lines


def weeks(arguments: argparse.Namespace, embedder: CachedEmbedder | None, log: Callable[[str], None]) -> dict[str, Any]:
    events = generate(arguments.seed)
    asked_at, questions = load_questions()
    log(f"six weeks: {len(events)} events ({sum(1 for e in events if e.key)} keyed), {len(questions)} questions, "
        f"asked at {asked_at:%Y-%m-%d %H:%M} UTC")
    runs = []
    with tempfile.TemporaryDirectory() as scratch:
        for preset in arguments.presets.split(","):
            started = time.perf_counter()
            runs.append(run_preset(preset, events, asked_at, questions, embedder, scratch))
            log(f"  {preset}: {time.perf_counter() - started:.1f} s")
    log("")
    for line in weeks_table(arguments.label, runs, len(questions)):
        log(line)
    log("\nTop-3 hits by kind of question, default arguments:\n")
    for line in tags_table(arguments.label, runs, questions):
        log(line)
    if arguments.verbose:
        for line in weeks_misses(runs, events, questions):
            log(line)
    return {
        "events": len(events),
        "questions": len(questions),
        "presets": {
            run.preset: {
                "memories": run.memories,
                "forgotten": run.forgotten,
                "outcomes": [{"mode": o.mode, "variant": o.variant, "top1": o.rate(1), "top3": o.rate(3),
                              "ranks": o.ranks} for o in run.outcomes],
            }
            for run in runs
        },
    }


# -- LongMemEval-S as one history ------------------------------------------------------


def longmemeval_events(dataset: recall.Dataset) -> list[Event]:
    """Every turn as of its session's date, oldest first, keyed by its turn id."""
    dated = [turn for turn in dataset.turns if turn.said_at is not None]
    if len(dated) != len(dataset.turns):
        raise SystemExit("a turn without a date cannot be placed in one history")
    ordered = sorted(dated, key=lambda turn: cast(datetime, turn.said_at))
    return [Event(cast(datetime, turn.said_at), turn.role, recall.KIND, "normal", turn.content, turn.id)
            for turn in ordered]


def longmemeval(arguments: argparse.Namespace, embedder: CachedEmbedder | None,
                log: Callable[[str], None]) -> dict[str, Any]:
    dataset = recall.load(arguments.data or recall.fetch(arguments.cache, log))
    events = longmemeval_events(dataset)
    dates = [event.at for event in events] + [q.asked_at for q in dataset.questions if q.asked_at is not None]
    asked_at = max(dates)
    log(f"LongMemEval-S as one history: {len(events)} turns from {events[0].at:%Y-%m-%d} to "
        f"{events[-1].at:%Y-%m-%d}, {len(dataset.questions)} questions asked at {asked_at:%Y-%m-%d %H:%M}")
    lines = [
        "| run | preset | mode | turn R@5 | turn R@10 | turn R@5, forgotten included "
        "| turn R@10, forgotten included | forgotten / memories |",
        "|---|---|---|---:|---:|---:|---:|---:|",
    ]
    report: dict[str, Any] = {}
    with tempfile.TemporaryDirectory() as scratch:
        for preset in arguments.presets.split(","):
            started = time.perf_counter()
            path = str(Path(scratch) / f"lme-{preset}.db")
            store = open_store(path, preset, events[0].at, embedder)
            turn_of = {event_id: key for key, event_id in replay(store, events, asked_at).items()}
            if embedder is not None:
                store.embed_missing()
            forgotten, memories = int(store.inspect()["forgotten"]), store.count()
            store.close()
            modes: dict[str, Embedder | None] = {"words": None}
            if embedder is not None:
                modes["meaning"] = embedder
            for mode, mode_embedder in modes.items():
                asking = open_store(path, preset, asked_at, mode_embedder)
                figures: dict[str, dict[int, float] | None] = {}
                for variant, options in VARIANTS.items():
                    rankings: recall.Rankings = {}
                    for question in dataset.questions:
                        results = ask(asking, question.text, **options)
                        if results is None:
                            break
                        rankings[question.id] = [turn_of[str(result["id"])] for result in results]
                    else:
                        scores = recall.score(dataset, rankings)
                        figures[variant] = {k: scores.mean("turn", k) for k in recall.CUTOFFS}
                        continue
                    figures[variant] = None
                asking.close()
                cells = [
                    "n/a" if figures[variant] is None else f"{cast(dict[int, float], figures[variant])[k]:.3f}"
                    for variant in VARIANTS for k in recall.CUTOFFS
                ]
                lines.append(f"| {arguments.label} | {preset} | {mode} | " + " | ".join(cells)
                             + f" | {forgotten} / {memories} |")
                report[f"{preset} {mode}"] = {"forgotten": forgotten, "memories": memories, "turn_recall": figures}
            log(f"  {preset}: {time.perf_counter() - started:.1f} s")
    log("")
    for line in lines:
        log(line)
    return report


# -- running ----------------------------------------------------------------------------


def _arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=("weeks", "longmemeval", "all"), nargs="?", default="all")
    parser.add_argument("--label", default="today", help="the name of this run in the tables' first column")
    parser.add_argument("--presets", default=",".join(PRESETS), help="comma-separated policy presets")
    parser.add_argument("--seed", type=int, default=1, help="the seed of the weeks' routine noise")
    parser.add_argument("--words-only", action="store_true", help="skip search by meaning")
    parser.add_argument("--data", type=Path, help="LongMemEval data as benchmarks/recall.py takes it")
    parser.add_argument("--cache", type=Path, default=recall.cache_root(), help="where the fetched data is kept")
    parser.add_argument("--out", type=Path, help="every figure as JSON")
    parser.add_argument("--verbose", action="store_true", help="list each question missed at 3 in the weeks")
    return parser.parse_args(argv)


def _log(message: str) -> None:
    print(message, flush=True)


def main(argv: Sequence[str] | None = None) -> int:
    arguments = _arguments(argv)
    started = time.perf_counter()
    embedder = embedder_or_none(arguments.words_only, _log)
    report: dict[str, Any] = {"label": arguments.label, "meaning": embedder is not None}
    if arguments.what in ("weeks", "all"):
        report["weeks"] = weeks(arguments, embedder, _log)
    if arguments.what in ("longmemeval", "all"):
        _log("")
        report["longmemeval"] = longmemeval(arguments, embedder, _log)
    _log(f"\n{time.perf_counter() - started:.0f} s in all")
    if arguments.out:
        arguments.out.write_text(json.dumps(report, indent=2) + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
