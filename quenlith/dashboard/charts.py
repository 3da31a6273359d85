"""The dashboard's charts, drawn as SVG on the server.

No script and no library reaches the browser for them: each chart is a
self-contained SVG document that the page shows as an image, and a script
can fetch as well. Every text in them passes through ``_text``.
"""

from __future__ import annotations

import datetime as dt
import math
from collections.abc import Sequence
from html import escape
from typing import Final

from ..display import parse_timestamp
from ..histogram import Distribution, format_number
from ..policies import Policy, Tier
from ..report import TIER_COLOURS
from .decay import Curve

WIDTH: Final = 760
_FONT: Final = "font-family='sans-serif'"
_STACK: Final[tuple[Tier, ...]] = ("forgotten", "cold", "warm", "hot")
_BAND_FILL: Final[dict[Tier, str]] = {"hot": "#fbe3e3", "warm": "#fff0d9", "cold": "#e3eef8", "forgotten": "#f0f0f0"}


def _text(x: float, y: float, content: str, *, anchor: str = "start", size: int = 11, extra: str = "") -> str:
    return (f"<text x='{x:.1f}' y='{y:.1f}' text-anchor='{anchor}' {_FONT} font-size='{size}' {extra}>"
            f"{escape(content, quote=True)}</text>")


def _document(height: int, title: str, body: Sequence[str]) -> str:
    return (
        f"<svg xmlns='http://www.w3.org/2000/svg' width='{WIDTH}' height='{height}' "
        f"viewBox='0 0 {WIDTH} {height}' role='img'><title>{escape(title)}</title>"
        f"<rect width='{WIDTH}' height='{height}' fill='white'/>{''.join(body)}</svg>"
    )


def _legend(x: float, y: float, counts: dict[Tier, int]) -> list[str]:
    parts = []
    for tier in ("hot", "warm", "cold", "forgotten"):
        if tier not in counts:
            continue
        parts.append(f"<rect x='{x:.1f}' y='{y - 9:.1f}' width='10' height='10' fill='{TIER_COLOURS[tier]}'/>")
        label = f"{tier} {counts[tier]:,}"
        parts.append(_text(x + 14, y, label))
        x += 24 + 7 * len(label)
    return parts


# --- The tier timeline ---------------------------------------------------------


def timeline(snapshots: Sequence[dict[str, object]]) -> str:
    """Tier counts after each sweep, stacked, placed by the time of the sweep."""
    height, left, right, top, bottom = 258, 56, 16, 28, 196
    body = [_text(left, 16, "Tier counts after each sweep, by time (UTC)", extra="font-weight='bold'")]
    if not snapshots:
        body.append(_text(WIDTH / 2, 120, "no sweeps yet", anchor="middle"))
        return _document(height, "tier timeline: no sweeps yet", body)
    times = [parse_timestamp(str(snapshot["timestamp"])) for snapshot in snapshots]
    first, last = min(times), max(times)
    span = (last - first).total_seconds()
    plot = WIDTH - left - right
    slot = plot / len(snapshots)
    bar = max(2.0, min(24.0, slot * 0.7))

    def x_of(index: int) -> float:
        if span <= 0:  # sweeps within one instant: side by side, in order
            return left + slot * (index + 0.5)
        return left + bar / 2 + (times[index] - first).total_seconds() / span * (plot - bar)

    totals = [sum(int(str(snapshot[tier])) for tier in _STACK) for snapshot in snapshots]
    tallest = max(totals) or 1
    scale = (bottom - top) / tallest
    for index, snapshot in enumerate(snapshots):
        y = float(bottom)
        x = x_of(index) - bar / 2
        for tier in _STACK:
            count = int(str(snapshot[tier]))
            if not count:
                continue
            h = count * scale
            y -= h
            body.append(f"<rect class='bar' x='{x:.1f}' y='{y:.1f}' width='{bar:.1f}' height='{h:.1f}' "
                        f"fill='{TIER_COLOURS[tier]}'><title>{escape(f'{times[index]:%Y-%m-%d %H:%M:%S}')}: "
                        f"{tier} {count}</title></rect>")
    for value in _round_ticks(tallest):
        y = bottom - value * scale
        if value:
            body.append(f"<line class='grid' x1='{left}' y1='{y:.1f}' x2='{WIDTH - right}' y2='{y:.1f}' "
                        "stroke='#ddd' stroke-width='0.5'/>")
        body.append(_text(left - 6, y + 4, f"{value:,}", anchor="end", extra="class='y-tick'"))
    body.append(f"<line x1='{left}' y1='{bottom}' x2='{WIDTH - right}' y2='{bottom}' stroke='#333'/>")
    for moment, anchor, x in ((first, "start", float(left)), (last, "end", float(WIDTH - right))):
        body.append(_text(x, bottom + 16, f"{moment:%Y-%m-%d %H:%M}", anchor=anchor))
    sweeps = f"{len(snapshots)} {'sweep' if len(snapshots) == 1 else 'sweeps'}"
    if span > 0:
        body.append(_text(WIDTH / 2, bottom + 16, f"{sweeps} over {_span_words(span)}", anchor="middle"))
    else:
        body.append(_text(WIDTH / 2, bottom + 16, f"{sweeps} at one instant, in order", anchor="middle"))
    latest = {tier: int(str(snapshots[-1][tier])) for tier in _STACK}
    body.append(_text(left, bottom + 36, "after the last sweep:"))
    body.extend(_legend(left + 130, bottom + 36, latest))
    # The counts above the charts are the store's now, which may differ.
    body.append(_text(left, bottom + 54, "These are the tiers as the last sweep left them; the counts above the "
                      "charts are the store's now, with what was recorded since.", size=10, extra="fill='#666'"))
    return _document(height, "tier timeline", body)


def _round_ticks(tallest: int) -> list[int]:
    """0 and the multiples of a round step (1, 2 or 5 times a power of ten)
    up to `tallest`: about five marks, never more than seven."""
    step = 1
    while tallest / step > 5:
        for factor in (2, 5 / 2, 2):  # 1 -> 2 -> 5 -> 10 -> 20 ...
            step = round(step * factor)
            if tallest / step <= 5:
                break
    return list(range(0, tallest + 1, step))


def _span_words(seconds: float) -> str:
    if seconds >= 2 * 86400:
        return f"{seconds / 86400:.0f} days"
    if seconds >= 2 * 3600:
        return f"{seconds / 3600:.0f} hours"
    if seconds >= 120:
        return f"{seconds / 60:.0f} minutes"
    return f"{seconds:.1f} seconds"


# --- The salience histogram ------------------------------------------------------


def salience_histogram(distribution: Distribution, policy: Policy, heading: str) -> str:
    """One bar per bin, stacked by the tier its memories are in; the thresholds between bins."""
    height, left, right, top, bottom = 280, 48, 16, 40, 226
    bins = distribution.bins
    body = [_text(left, 16, heading, extra="font-weight='bold'")]
    slot = (WIDTH - left - right) / len(bins)
    tallest = max([b.count for b in bins] + [1])
    scale = (bottom - top) / tallest
    totals: dict[Tier, int] = {}
    for index, b in enumerate(bins):
        x = left + index * slot + 2
        y = float(bottom)
        for tier in _STACK:
            count = b.held.get(tier, 0)
            if not count:
                continue
            totals[tier] = totals.get(tier, 0) + count
            h = count * scale
            y -= h
            body.append(f"<rect class='bar' data-tier='{tier}' data-count='{count}' x='{x:.1f}' y='{y:.1f}' "
                        f"width='{slot - 4:.1f}' height='{h:.1f}' fill='{TIER_COLOURS[tier]}'>"
                        f"<title>{escape(_bin_label(b.low, b.high, b.below_cold))}: {tier} {count}</title></rect>")
        if b.count:
            body.append(_text(x + (slot - 4) / 2, y - 4, f"{b.count:,}", anchor="middle"))
        body.append(_text(x + (slot - 4) / 2, bottom + 14, _bin_label(b.low, b.high, b.below_cold),
                          anchor="middle", size=9))
        if b.low in (policy.hot, policy.warm, policy.cold):
            name = {policy.hot: "hot", policy.warm: "warm", policy.cold: "cold"}[b.low]
            line_x = left + index * slot
            body.append(f"<line class='threshold' x1='{line_x:.1f}' y1='{top - 12}' x2='{line_x:.1f}' "
                        f"y2='{bottom}' stroke='#333' stroke-dasharray='4 3'/>")
            body.append(_text(line_x + 3, top - 4, f"{name} \u2265 {format_number(b.low)}"))
    body.append(f"<line x1='{left}' y1='{bottom}' x2='{WIDTH - right}' y2='{bottom}' stroke='#333'/>")
    if distribution.infinite:
        totals["hot"] = totals.get("hot", 0) + distribution.infinite
        body.append(_text(WIDTH - right, 16, f"{distribution.infinite:,} infinite, not drawn", anchor="end"))
    if not distribution.total:
        body.append(_text(WIDTH / 2, 130, "no live memories", anchor="middle"))
    body.extend(_legend(left, bottom + 40, totals))
    return _document(height, heading, body)


def _bin_label(low: float, high: float, below_cold: bool) -> str:
    return f"{'0' if below_cold else format_number(low)}\u2013{format_number(high)}"


# --- The decay curve ---------------------------------------------------------------


def decay(curve: Curve, policy: Policy, now: dt.datetime) -> str:
    """The salience over time on a log axis, the tier bands behind it."""
    height, left, right, top, bottom = 300, 56, 16, 24, 250
    values = [value for _, value in curve.points if value > 0 and math.isfinite(value)]
    low = min([policy.cold / 4, *values]) if values else policy.cold / 4
    high = max([policy.hot * 2, *values]) if values else policy.hot * 2
    log_low, log_high = math.log10(low), math.log10(high) + 0.05
    start, end = curve.points[0][0], curve.points[-1][0]
    seconds = max((end - start).total_seconds(), 1.0)

    def y_of(value: float) -> float:
        clamped = min(max(value, low), high)
        return bottom - (math.log10(clamped) - log_low) / (log_high - log_low) * (bottom - top)

    def x_of(moment: dt.datetime) -> float:
        return left + (moment - start).total_seconds() / seconds * (WIDTH - left - right)

    body = []
    bands: tuple[tuple[float, float, Tier], ...] = (
        (policy.hot, high, "hot"), (policy.warm, policy.hot, "warm"), (policy.cold, policy.warm, "cold"),
        (low, policy.cold, "forgotten"))
    for lower, upper, band in bands:
        y1, y2 = y_of(upper), y_of(lower)
        body.append(f"<rect class='band' x='{left}' y='{y1:.1f}' width='{WIDTH - left - right}' "
                    f"height='{max(y2 - y1, 0):.1f}' fill='{_BAND_FILL[band]}'/>")
        body.append(_text(WIDTH - right - 4, y1 + 12, band, anchor="end", extra="fill='#666'"))
        body.append(_text(left - 4, y2 + 4, format_number(lower) if band != "forgotten" else "", anchor="end"))
    path = " ".join(f"{'M' if i == 0 else 'L'}{x_of(moment):.1f},{y_of(value):.1f}"
                    for i, (moment, value) in enumerate(curve.points) if math.isfinite(value))
    body.append(f"<path class='curve' d='{path}' fill='none' stroke='#222' stroke-width='2'/>")
    if start <= now <= end:
        x = x_of(now)
        body.append(f"<line class='now' x1='{x:.1f}' y1='{top}' x2='{x:.1f}' y2='{bottom}' stroke='#2a7' "
                    "stroke-width='1.5'/>")
        body.append(_text(x + 3, top + 10, "now", extra="fill='#2a7'"))
    for crossing in curve.crossings:
        if crossing.at is None or not start <= crossing.at <= end:
            continue
        x = x_of(crossing.at)
        body.append(f"<circle class='crossing' cx='{x:.1f}' cy='{y_of(crossing.threshold):.1f}' r='4' "
                    f"fill='{TIER_COLOURS[crossing.tier]}' stroke='#222'/>")
    body.append(f"<line x1='{left}' y1='{bottom}' x2='{WIDTH - right}' y2='{bottom}' stroke='#333'/>")
    body.append(_text(left, bottom + 16, f"{start:%Y-%m-%d %H:%M}"))
    body.append(_text(WIDTH - right, bottom + 16, f"{end:%Y-%m-%d %H:%M}", anchor="end"))
    body.append(_text(WIDTH / 2, bottom + 34, f"salience (log scale) under policy {policy.name}, if nothing "
                      "repeats it", anchor="middle"))
    return _document(height, "decay curve", body)
