"""The policy presets and the salience formula, as seen from Python.

The numbers behind each policy name live in the compiled runtime, which
reports them through ``quenlith_runtime.policies()``; the command line
needs them to mark the tier thresholds on a histogram and to explain why a
memory scored what it did, so they are read from there once, at import.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Final, Literal

from .quenlith_runtime import policies as _runtime_policies

Kind = Literal["user_action", "observation", "decision", "error", "correction"]
Importance = Literal["low", "normal", "high", "critical"]
Tier = Literal["hot", "warm", "cold", "forgotten"]

KINDS: Final[tuple[Kind, ...]] = ("user_action", "observation", "decision", "error", "correction")
IMPORTANCES: Final[tuple[Importance, ...]] = ("low", "normal", "high", "critical")
TIERS: Final[tuple[Tier, ...]] = ("hot", "warm", "cold", "forgotten")

_NUMBERS: Final = _runtime_policies()

# The scorer's own table: importance is not something a policy tunes.
IMPORTANCE_WEIGHTS: Final[dict[Importance, float]] = {
    importance: _NUMBERS["importance_weights"][importance] for importance in IMPORTANCES
}

# What recording does to the memory that a new event overrides, until the
# next sweep rescores it from its age alone.
OVERRIDE_FACTOR: Final[float] = _NUMBERS["override_factor"]


@dataclass(frozen=True)
class Policy:
    """One preset: the half-life, the three tier thresholds, the kind weights."""

    name: str
    half_life_hours: float
    hot: float
    warm: float
    cold: float
    kind_weights: dict[Kind, float]

    def tier(self, salience: float) -> Tier:
        """The tier a salience earns; a value on a threshold earns the higher tier."""
        if salience >= self.hot:
            return "hot"
        if salience >= self.warm:
            return "warm"
        if salience >= self.cold:
            return "cold"
        return "forgotten"

    def thresholds(self) -> dict[str, float]:
        return {"hot": self.hot, "warm": self.warm, "cold": self.cold}

    def recency(self, age_seconds: float) -> float:
        """2 to the power of minus the age in half-lives.

        The runtime counts the age in whole minutes (truncated toward zero),
        so this does too; an age under a minute either way counts as none.
        A memory dated so far ahead that the power overflows scores infinite.
        """
        minutes = math.trunc(math.trunc(age_seconds) / 60)
        try:
            return float(2.0 ** ((minutes / -60.0) / self.half_life_hours))
        except OverflowError:
            # Dated far ahead: the runtime's double overflows to infinity too.
            return math.inf

    def salience(self, kind: Kind, importance: Importance, occurrences: int, age_seconds: float) -> float:
        """The score a memory gets from the runtime at the given age."""
        return (
            self.recency(age_seconds)
            * frequency(occurrences)
            * IMPORTANCE_WEIGHTS[importance]
            * self.kind_weights[kind]
        )


def tier_name(text: str) -> Tier:
    """The tier a runtime result names ('Hot', 'Forgotten'), in the lower case used here."""
    name = text.lower()
    for tier in TIERS:
        if tier == name:
            return tier
    raise ValueError(f"unknown tier: {text!r}")


def frequency(occurrences: int) -> float:
    """ln(n + 2): a first occurrence already counts ln 3, each repeat a little more."""
    return math.log1p(occurrences + 1.0)


PRESETS: Final[dict[str, Policy]] = {
    name: Policy(
        name,
        numbers["half_life_hours"],
        numbers["hot"],
        numbers["warm"],
        numbers["cold"],
        {kind: numbers["kind_weights"][kind] for kind in KINDS},
    )
    for name, numbers in _NUMBERS["presets"].items()
}

ALIASES: Final[dict[str, str]] = dict(_NUMBERS["aliases"])

# Every name the runtime accepts, main names first.
POLICY_NAMES: Final[tuple[str, ...]] = (*PRESETS, *ALIASES)

DEFAULT_POLICY: Final[str] = _NUMBERS["default"]


def resolve(name: str | None) -> Policy:
    """The preset behind a policy name; None is the runtime's default."""
    if name is None:
        return PRESETS[DEFAULT_POLICY]
    try:
        return PRESETS[ALIASES.get(name, name)]
    except KeyError:
        raise ValueError(f"unknown policy: {name!r}. Expected one of: {', '.join(POLICY_NAMES)}") from None


def recorded_policy(database: str) -> str | None:
    """The policy the store at `database` was created or last opened with by
    name, read without writing to it; None when it records none, does not
    exist or cannot be read now (the command's own open then says why)."""
    from .paths import database_file, is_server_location
    from .quenlith_runtime import recorded_policy as _recorded

    if is_server_location(database):
        return _known_policy(_recorded(database))
    target = database_file(database)
    if target is None or not target.is_file():
        return None
    return _known_policy(_recorded(str(target.resolve())))


def _known_policy(name: object) -> str | None:
    if not isinstance(name, str) or ALIASES.get(name, name) not in PRESETS:
        return None
    return ALIASES.get(name, name)

