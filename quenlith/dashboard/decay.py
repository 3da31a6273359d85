"""A memory's salience from its timestamp into the future, if nothing repeats it.

The salience a sweep gives a memory falls by half with every half-life of its
age, counted in whole minutes (README, "Salience"). The dates on which it
falls under the hot, warm and cold thresholds are the dates it will be moved
to warm, cold and forgotten by the first sweep after them. An overridden
memory is held in cold at a quarter of its salience only until the next
sweep, which scores it like any other; so is this curve.
"""

from __future__ import annotations

import datetime as dt
import math
from dataclasses import dataclass
from typing import Final

from ..policies import IMPORTANCE_WEIGHTS, Importance, Kind, Policy, Tier, frequency

# Points on the curve; a straight line on a log axis needs few, but the
# minute steps of a short half-life show as a staircase only when looked at closely.
_POINTS: Final = 120
# The curve runs this far past the date it is forgotten, so the fall is visible.
_TAIL: Final = 0.15


@dataclass(frozen=True)
class Crossing:
    """The moment a memory's salience falls under a threshold, and the tier it then earns."""

    tier: Tier  # the tier it falls into
    threshold: float
    at: dt.datetime | None  # None: beyond the dates datetime can hold


@dataclass(frozen=True)
class Curve:
    start: dt.datetime
    peak: float  # the salience at age zero
    points: list[tuple[dt.datetime, float]]
    crossings: list[Crossing]  # into warm, cold and forgotten, in that order


def peak_salience(policy: Policy, kind: Kind, importance: Importance, occurrences: int) -> float:
    return frequency(occurrences) * IMPORTANCE_WEIGHTS[importance] * policy.kind_weights[kind]


def minutes_until_below(peak: float, threshold: float, half_life_hours: float) -> int | None:
    """The first whole minute of age at which `peak` has decayed under `threshold`;
    None when it never will (an infinite peak)."""
    if not peak >= threshold:
        return 0
    if math.isinf(peak):
        return None
    exact = 60.0 * half_life_hours * math.log2(peak / threshold)
    minute = math.floor(exact)
    # The logarithm can land a hair either side of a whole minute.
    while minute > 0 and _decayed(peak, minute - 1, half_life_hours) < threshold:
        minute -= 1
    while _decayed(peak, minute, half_life_hours) >= threshold:
        minute += 1
    return minute


def _decayed(peak: float, minutes: int, half_life_hours: float) -> float:
    return float(peak * 2.0 ** ((minutes / -60.0) / half_life_hours))


def _after(start: dt.datetime, minutes: int | None) -> dt.datetime | None:
    if minutes is None:
        return None
    try:
        return start + dt.timedelta(minutes=minutes)
    except OverflowError:
        return None


def curve(policy: Policy, kind: Kind, importance: Importance, occurrences: int, start: dt.datetime,
          now: dt.datetime) -> Curve:
    """The salience from `start` (the memory's timestamp) until a little after
    it is forgotten, and at least until `now`."""
    peak = peak_salience(policy, kind, importance, occurrences)
    falls: tuple[tuple[Tier, float], ...] = (("warm", policy.hot), ("cold", policy.warm), ("forgotten", policy.cold))
    crossings = [
        Crossing(tier, threshold, _after(start, minutes_until_below(peak, threshold, policy.half_life_hours)))
        for tier, threshold in falls
    ]
    forgotten_at = crossings[-1].at
    end = max(now, forgotten_at) if forgotten_at is not None else now + dt.timedelta(hours=policy.half_life_hours)
    span = max(end - start, dt.timedelta(hours=policy.half_life_hours))
    try:
        end = start + span * (1 + _TAIL)
    except OverflowError:
        end = dt.datetime.max.replace(tzinfo=dt.timezone.utc)
    step = (end - start) / _POINTS
    points = []
    for index in range(_POINTS + 1):
        moment = start + step * index
        age = (moment - start).total_seconds()
        points.append((moment, policy.salience(kind, importance, occurrences, age)))
    return Curve(start, peak, points, crossings)
