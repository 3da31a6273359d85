"""Binning the salience distribution, and drawing it as text.

Salience spans orders of magnitude (a fresh critical correction scores in
the tens, a memory about to be forgotten in the hundredths), so the bins are
logarithmic: edges from the 1-2-5 series, with the policy's three thresholds
always among them. No bin straddles a threshold, so every bin belongs to one
tier and the threshold marks fall between bins. The image report and the
dashboard use the same bins as the text form.

A memory is not always in the tier its salience earns: an overridden one is
held in cold until the next sweep, and every stored salience is as of the
last sweep. So each bin also counts its memories by the tier they are in,
which is what the charts colour, so that they agree with the listings.
"""

from __future__ import annotations

import bisect
import math
import sys
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Final

from .policies import TIERS, Policy, Tier

# Past this many 1-2-5 edges in one band the band is cut by decades instead,
# and past that into equal logarithmic steps: a future-dated memory can score
# 1e300, and one row per factor of two would bury the rest.
_MAX_BINS_PER_BAND: Final = 6
_BAR_WIDTH: Final = 40
# A memory dated about twenty years ahead scores near the largest float, past
# every 1-2-5 value the floats can hold; the top edge is then this float, and
# the top bin takes it in (its only open end).
_LARGEST_EDGE: Final = sys.float_info.max


@dataclass(frozen=True)
class Bin:
    """Saliences from ``low`` (included) up to ``high`` (excluded); the top
    bin of a distribution takes everything from its ``low`` up."""

    low: float
    high: float
    count: int
    tier: Tier  # the tier of every salience in the bin, by the policy's thresholds
    # The bin's memories by the tier they are in; by `tier` alone when the
    # caller did not say.
    held: Mapping[Tier, int] = field(default_factory=dict)

    @property
    def below_cold(self) -> bool:
        """The catch-all bin under the cold threshold, which starts at 0."""
        return self.low == 0.0


@dataclass(frozen=True)
class Distribution:
    bins: list[Bin]  # lowest first
    infinite: int  # saliences of +inf (events dated far in the future)
    total: int


def _series(low: float, high: float, mantissas: Sequence[float]) -> list[float]:
    """The values m * 10**k (m from `mantissas`) strictly between low and high."""
    found: list[float] = []
    decade = math.floor(math.log10(low))
    while True:
        for mantissa in mantissas:
            value = float(f"{mantissa}e{decade}")  # exact decimal, not 0.30000000000000004
            if value >= high:
                return found
            if value > low:
                found.append(value)
        decade += 1


def _band_edges(low: float, high: float) -> list[float]:
    """Inner edges that cut [low, high) into readable bins."""
    inner = _series(low, high, (1, 2, 5))
    if len(inner) >= _MAX_BINS_PER_BAND:
        inner = _series(low, high, (1,))
    if len(inner) >= _MAX_BINS_PER_BAND:
        step = (math.log10(high) - math.log10(low)) / _MAX_BINS_PER_BAND
        inner = [10 ** (math.log10(low) + step * i) for i in range(1, _MAX_BINS_PER_BAND)]
    return inner


def _next_edge_above(value: float) -> float:
    """The first 1-2-5 value strictly above `value`: the top bin's upper edge,
    or the largest float when no 1-2-5 value above it is finite."""
    decade = math.floor(math.log10(value))
    while True:
        for mantissa in (1, 2, 5):
            edge = float(f"{mantissa}e{decade}")
            if edge > value:
                return edge if math.isfinite(edge) else _LARGEST_EDGE
        decade += 1


def bin_edges(largest: float | None, below_cold: bool, policy: Policy) -> list[float]:
    """The edges of the bins for finite saliences up to `largest` (None when
    there are none); `below_cold` adds the catch-all bin from 0."""
    top = _next_edge_above(max(policy.hot, largest if largest is not None else policy.hot))
    edges = [policy.cold]
    for low, high in ((policy.cold, policy.warm), (policy.warm, policy.hot), (policy.hot, top)):
        edges.extend(_band_edges(low, high))
        edges.append(high)
    if below_cold:
        edges.insert(0, 0.0)
    return edges


def bin_index(edges: Sequence[float], value: float) -> int:
    """The bin of a finite salience: the top bin is open, and the lowest takes
    anything under its edge (a negative score from a foreign file)."""
    return max(0, min(bisect.bisect_right(edges, value) - 1, len(edges) - 2))


def threshold_tier(low: float, policy: Policy) -> Tier:
    """The tier a bin's saliences earn; the catch-all bin from 0 is drawn as cold."""
    return policy.tier(low) if low > 0.0 else "cold"


def from_counts(edges: Sequence[float], held: Sequence[Mapping[Tier, int]], infinite: int, total: int,
                policy: Policy) -> Distribution:
    """A distribution from counts made elsewhere (by SQL over a large store):
    per bin, the memories by the tier they are in."""
    bins = [
        Bin(low, high, sum(counts.values()), threshold_tier(low, policy),
            {tier: counts.get(tier, 0) for tier in TIERS})
        for low, high, counts in zip(edges, edges[1:], held)
    ]
    return Distribution(bins, infinite, total)


def from_sorted_groups(groups: Mapping[Tier, Sequence[float]], policy: Policy) -> Distribution:
    """A distribution from saliences grouped by the tier their memories are
    in, each group ascending (as the runtime gives them): the counts of a bin
    are two binary searches per group, however many memories there are."""
    ends = {tier: bisect.bisect_left(values, math.inf) for tier, values in groups.items()}
    tops = [values[ends[tier] - 1] for tier, values in groups.items() if ends[tier] > 0]
    below_cold = any(values and values[0] < policy.cold for values in groups.values())
    edges = bin_edges(max(tops, default=None), below_cold, policy)
    # The lowest bin takes anything under its edge; the top bin is open up to
    # the infinite saliences, which are counted apart.
    bounds = [-math.inf, *edges[1:-1], math.inf]
    held = [
        {tier: bisect.bisect_left(values, high) - bisect.bisect_left(values, low) for tier, values in groups.items()}
        for low, high in zip(bounds, bounds[1:])
    ]
    infinite = sum(len(values) - ends[tier] for tier, values in groups.items())
    total = sum(len(values) for values in groups.values())
    return from_counts(edges, held, infinite, total, policy)


def distribute(values: Sequence[float], policy: Policy, tiers: Sequence[Tier] | None = None) -> Distribution:
    """Counts `values` into bins whose edges include the policy's thresholds.

    The cold, warm and hot bands are always present, even when empty, so the
    thresholds always show. Values under the cold threshold (an overridden
    memory held at a quarter of its salience, or one scored under another
    policy) share one bin from 0. `tiers`, one per value, are the tiers the
    memories are in; without them each counts in the tier its salience earns.
    """
    if tiers is not None and len(tiers) != len(values):
        raise ValueError(f"{len(values)} saliences but {len(tiers)} tiers")
    finite = [value for value in values if math.isfinite(value)]
    infinite = sum(1 for value in values if value == math.inf)
    edges = bin_edges(max(finite, default=None), any(value < policy.cold for value in finite), policy)

    held: list[dict[Tier, int]] = [{} for _ in edges[1:]]
    for position, value in enumerate(values):
        if not math.isfinite(value):
            continue
        index = bin_index(edges, value)
        tier = tiers[position] if tiers is not None else threshold_tier(edges[index], policy)
        held[index][tier] = held[index].get(tier, 0) + 1
    return from_counts(edges, held, infinite, len(values), policy)


def format_number(value: float) -> str:
    """A salience edge as people write it: 0.05, 2, 10, 1e+03."""
    return f"{value:g}"


def render(values: Sequence[float], policy: Policy, *, width: int = _BAR_WIDTH) -> str:
    """The distribution as lines of text, strongest bin first, thresholds marked."""
    distribution = distribute(values, policy)
    header = (
        f"Salience of {distribution.total} live "
        f"{'memory' if distribution.total == 1 else 'memories'}, policy {policy.name} "
        f"(hot >= {format_number(policy.hot)}, warm >= {format_number(policy.warm)}, "
        f"cold >= {format_number(policy.cold)})"
    )
    low_width = max(len(format_number(b.low)) for b in distribution.bins)
    high_width = max(len(format_number(b.high)) for b in distribution.bins)
    labels = [f"{format_number(b.low):>{low_width}} - {format_number(b.high):<{high_width}}" for b in distribution.bins]
    label_width = max(len(label) for label in labels)
    largest = max([b.count for b in distribution.bins] + [distribution.infinite, 1])
    marks = {policy.hot: "hot", policy.warm: "warm", policy.cold: "cold"}

    lines = [header, ""]
    if distribution.infinite:
        lines.append(f"  {'inf':>{label_width}}  {_bar(distribution.infinite, largest, width)} {distribution.infinite}")
    for label, b in reversed(list(zip(labels, distribution.bins))):
        lines.append(f"  {label:>{label_width}}  {_bar(b.count, largest, width)} {b.count}")
        if b.low in marks:
            lines.append(_mark(f"{marks[b.low]} >= {format_number(b.low)}", label_width + width + 8))
    return "\n".join(lines)


def _bar(count: int, largest: int, width: int) -> str:
    # Any non-empty bin shows at least one block, so a lone memory is not lost.
    length = 0 if count == 0 else max(1, round(count / largest * width))
    return ("#" * length).ljust(width)


def _mark(text: str, width: int) -> str:
    return f"  -- {text} ".ljust(width, "-")
