"""sweep, rescore, inspect, snapshots and salience: the decay sweep and the statistics."""

from __future__ import annotations

import argparse
from collections.abc import Sequence
from typing import Any

from .. import histogram
from ..display import format_timestamp, table
from ..policies import Policy
from .common import Commands, emit_json, limit, open_runtime, plural, policy_note, policy_of


def cmd_sweep(args: argparse.Namespace) -> int:
    result = open_runtime(args, create=False).sweep()
    if args.json:
        emit_json(result)
    else:
        print(f"rescored {plural(result['total_processed'], 'memory', 'memories')}: {result['promoted']} promoted, "
              f"{result['demoted']} demoted, {result['forgotten']} forgotten")
        print(f"under {policy_note(args)}")
    return 0


def cmd_rescore(args: argparse.Namespace) -> int:
    result = open_runtime(args, create=False).rescore(include_forgotten=not args.live_only)
    if args.json:
        emit_json(result)
    else:
        print(f"brought back {plural(result['revived'], 'forgotten memory', 'forgotten memories')}; "
              f"rescored {plural(result['total_processed'], 'memory', 'memories')}: {result['promoted']} promoted, "
              f"{result['demoted']} demoted, {result['forgotten']} forgotten")
        print(f"under {policy_note(args)}")
    return 0


def cmd_inspect(args: argparse.Namespace) -> int:
    counts = open_runtime(args, create=False).inspect()
    if args.json:
        emit_json(counts)
    else:
        rows = [["events", str(counts["total_events"])], ["hot", str(counts["hot"])],
                ["warm", str(counts["warm"])], ["cold", str(counts["cold"])],
                ["forgotten", str(counts["forgotten"])]]
        print(table(["", "COUNT"], rows, right=[False, True]))
    return 0


def cmd_snapshots(args: argparse.Namespace) -> int:
    snapshots = open_runtime(args, create=False).get_snapshots(args.limit)
    if args.json:
        emit_json(snapshots)
    elif args.limit == 0:
        print("nothing to show for --limit 0")
    elif snapshots:
        rows = [[format_timestamp(s["timestamp"], seconds=True), str(s["hot"]), str(s["warm"]),
                 str(s["cold"]), str(s["forgotten"])] for s in snapshots]
        print(table(["SWEPT AT (UTC)", "HOT", "WARM", "COLD", "FORGOTTEN"], rows,
                    right=[False, True, True, True, True]))
    else:
        print("no sweeps yet")
    return 0


def distribution_json(values: Sequence[float], policy: Policy) -> dict[str, Any]:
    distribution = histogram.distribute(values, policy)
    return {
        "policy": policy.name,
        "thresholds": policy.thresholds(),
        "bins": [{"low": b.low, "high": b.high, "count": b.count, "tier": b.tier} for b in distribution.bins],
        "infinite": distribution.infinite,
        "values": list(values),
    }


def cmd_salience(args: argparse.Namespace) -> int:
    values = open_runtime(args, create=False).get_salience_distribution()
    policy = policy_of(args)
    if args.json:
        emit_json(distribution_json(values, policy))
    else:
        print(histogram.render(values, policy))
    return 0


def add_commands(commands: Commands) -> None:
    commands.add("sweep", cmd_sweep, "rescore every live memory now and record the tier counts")
    rescore = commands.add("rescore", cmd_rescore,
                           "rescore every memory, forgotten ones too, under the policy, then sweep",
                           "Score each forgotten memory under the policy in use (--policy, else the one the file "
                           "records) and bring back those it keeps, then sweep: after opening a file under a "
                           "longer policy, this restores what that policy remembers.")
    rescore.add_argument("--live-only", action="store_true", help="leave forgotten memories as they are (a sweep)")
    commands.add("inspect", cmd_inspect, "count the events and the memories in each tier")

    snapshots = commands.add("snapshots", cmd_snapshots, "the tier counts recorded by past sweeps, oldest first")
    snapshots.add_argument("--limit", metavar="N", type=limit, default=100,
                           help="the N most recent sweeps (default 100)")

    commands.add("salience", cmd_salience, "a text histogram of the live memories' salience, thresholds marked",
                 "A text histogram of the live memories' salience. The thresholds marked are those of --policy.")
