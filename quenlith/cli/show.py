"""report and demo: the charts, and a replayed session that explains them."""

from __future__ import annotations

import argparse
import shutil
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from .. import demo, histogram, report
from ..display import format_timestamp, table
from ..paths import database_file, is_server_location, shown_location
from ..policies import Policy, resolve, tier_name
from ..quenlith_runtime import Runtime
from .common import (
    MAX_LIMIT,
    PLOT_HINT,
    PROG,
    Commands,
    InputError,
    UsageError,
    database_path,
    emit_json,
    image_path,
    open_runtime,
    policy_of,
    warn,
)


def default_report_path(db: str) -> str:
    """'quenlith-report.png' for quenlith.db: beside the working directory, named after the database."""
    stem = Path(db).stem if not db.startswith("file:") and not is_server_location(db) else "quenlith"
    return f"{stem or 'quenlith'}-report.png"


def text_report(snapshots: Sequence[Any], values: Sequence[float], policy: Policy) -> str:
    lines = [f"Tier counts after each of the last {len(snapshots)} sweeps:"]
    if snapshots:
        rows = [[str(i), format_timestamp(s["timestamp"], seconds=True), str(s["hot"]), str(s["warm"]), str(s["cold"]),
                 str(s["forgotten"])] for i, s in enumerate(snapshots, 1)]
        lines.append(table(["#", "SWEPT AT (UTC)", "HOT", "WARM", "COLD", "FORGOTTEN"], rows,
                           right=[True, False, True, True, True, True]))
    else:
        lines.append("no sweeps yet")
    return "\n".join([*lines, "", histogram.render(values, policy)])


def write_report(runtime: Runtime, db: str, policy: Policy, output: str) -> bool:
    """Draws the report image; False, with the text report printed instead, without matplotlib."""
    snapshots = runtime.get_snapshots()
    # Every live memory with the tier it is in, which the histogram is coloured by.
    live = runtime.query(limit=MAX_LIMIT)
    values = [memory["salience"] for memory in live]
    name = shown_location(db) if is_server_location(db) else Path(db).name
    title = f"{name}: {runtime.count()} events, policy {policy.name}"
    try:
        report.draw(output, snapshots, values, policy, title, [tier_name(memory["tier"]) for memory in live])
    except report.PlottingUnavailable:
        print(text_report(snapshots, values, policy))
        return False
    return True


def cmd_report(args: argparse.Namespace) -> int:
    db = database_path(args)
    output = args.output or default_report_path(db)
    written = write_report(open_runtime(args, create=False), db, policy_of(args), output)
    if args.json:
        emit_json({"path": output if written else None})
    elif written:
        print(f"wrote {output}")
    if written:
        return 0
    # Without -o nobody asked for a file: the text report is what there is.
    # With -o the file the caller will look for does not exist, so say so in the status.
    if args.output is not None:
        warn(f"error: {output} not written: matplotlib is not installed ({PLOT_HINT})")
        return 1
    warn(f"no image written: matplotlib is not installed ({PLOT_HINT}); the text report is the fallback")
    return 0


def how_to_invoke() -> str:
    """What the user can type to run this program again: the bare name only
    when it is on PATH (tools/demo.sh installs into a virtual environment
    that is not activated)."""
    script = Path(sys.executable).with_name(PROG)
    found = shutil.which(PROG)
    if found is not None and script.exists() and Path(found).resolve() == script.resolve():
        return PROG
    if script.exists():
        return str(script)
    return f"{sys.executable} -m {PROG}"


def dashboard_available() -> bool:
    """Whether the dashboard's web stack imports, as `quenlith dashboard` will try."""
    try:
        import starlette  # noqa: F401
        import uvicorn  # noqa: F401
    except ImportError:
        return False
    return True


def cmd_demo(args: argparse.Namespace) -> int:
    if args.json:
        raise UsageError("demo has no JSON output")
    db = database_path(args, demo.DEMO_DB)
    # The file the runtime will open: for a URI name (file:mine.db) not the text itself.
    target = database_file(db)
    if target is not None and target.exists() and target.resolve() != Path(demo.DEMO_DB).resolve():
        # The demo starts from an empty file; only its own default file is replaced without asking.
        named = db if Path(db) == target else f"{db} (the file {target})"
        raise InputError(f"{named} already exists; the demo needs a fresh database, so remove it or pick another --db")
    output = args.output or default_report_path(db)
    policy_name = args.policy or demo.DEMO_POLICY
    policy = resolve(policy_name)
    span, events, sweeps = demo.session_span()

    if target is not None:
        demo.clear_database(target)
    print(f"A coding agent's last {span.days} days: {events} events into {db}, policy {policy.name} "
          f"(half-life {policy.half_life_hours:g} h), swept at the end of every week.")
    print("The two months are replayed: each event is recorded, and each sweep run, as of its own date,")
    print("so memories cool week by week, repeats keep some warm and corrections push errors down.")
    session = demo.play(db, policy_name, policy)
    live = demo.report_state(session)
    print("")
    if report.plotting_available():
        print(histogram.render([memory["salience"] for memory in live], policy))
        write_report(session.runtime, db, policy, output)
        print(f"\nReport: {output} (the tier counts after each of the {sweeps} sweeps, and the histogram above)")
    else:
        write_report(session.runtime, db, policy, output)  # prints the text report
        warn(f"no report image: matplotlib is not installed ({PLOT_HINT})")
    command = how_to_invoke()
    print(f"Look around: {command} --db {db} query flaky")
    print(f"             {command} --db {db} --policy {policy_name} salience")
    browse = f"See it in a browser: {command} dashboard --db {db} --policy {policy_name}"
    print(browse if dashboard_available() else f"{browse}   (needs quenlith[dashboard])")
    return 0


def add_commands(commands: Commands) -> None:
    report_ = commands.add("report", cmd_report, "draw the tier timeline and the salience histogram into an image",
                           "Draw the tier counts of past sweeps and the salience histogram (thresholds of --policy) "
                           "into one PNG or SVG. Needs matplotlib (quenlith[plot]); without it the same report is "
                           "printed as text, and the exit status is 1 only if -o named a file.")
    report_.add_argument("-o", "--output", metavar="FILE", type=image_path,
                         help="the image to write, .png or .svg (default: DBNAME-report.png here)")

    demo_ = commands.add("demo", cmd_demo, "replay a coding agent's two months into a fresh database and explain it",
                         "Replay a coding agent's last two months into a fresh database (./quenlith-demo.db unless "
                         "--db names a new file), sweeping weekly; print what is hot, warm and cold and why, and "
                         "write the report image.")
    demo_.add_argument("-o", "--output", metavar="FILE", type=image_path,
                       help="the report image, .png or .svg (default: quenlith-demo-report.png)")
