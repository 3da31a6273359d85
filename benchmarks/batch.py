"""Batches: record_many beside a loop of record and plain executemany; import and export.

    python benchmarks/batch.py [--events 100000] [--loop-events 2000] [--tmpdir DIR]

Every store is a durable file with the product's settings. The loop of
`record` commits once per event, so it is timed on --loop-events and given
as events per second. The peer's executemany writes the event, memory
and override rows that record_many wrote, again, in one transaction with Python's sqlite3 module, and each
event's words into a full-text index of the same shape (contentless FTS5
over content and source; with FTS5's own porter stemmer, since the store's
stemming tokenizer lives in the extension), but counts no repetitions and
applies no overrides: it is a floor.
`quenlith import` and `quenlith export` run as the command line does, on
JSON Lines of the same events. Nothing here asserts on time.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid
from contextlib import closing
from datetime import datetime, timezone
from pathlib import Path

import dataset

from quenlith import Runtime


def _events(count: int) -> list[dict[str, str]]:
    """The benchmark's usual mix, each correction overriding an earlier event of the batch by its id."""
    made = dataset.events_to_record(count, dataset.SOURCES, seed=31, pool_size=dataset.pool_size_for(count))
    ids = [str(uuid.uuid4()) for _ in made]
    events = []
    for index, event in enumerate(made):
        fields = {"id": ids[index], "source": event.source, "kind": event.kind, "content": event.content,
                  "importance": event.importance}
        if event.overrides_back:
            fields["overrides"] = ids[index - event.overrides_back]
        events.append(fields)
    return events


def _timed(action) -> float:
    started = time.perf_counter()
    action()
    return time.perf_counter() - started


def record_many_rate(events: list[dict[str, str]], path: str) -> float:
    with Runtime(path) as runtime:
        seconds = _timed(lambda: runtime.record_many(events))
    return len(events) / seconds


def record_loop_rate(events: list[dict[str, str]], path: str) -> float:
    with Runtime(path) as runtime:
        def loop() -> None:
            recorded: dict[str, str] = {}  # the batch's own ids to those record made
            for event in events:
                target = recorded.get(event["overrides"]) if "overrides" in event else None
                recorded[event["id"]] = runtime.record(event["source"], event["kind"], event["content"],
                                                       event["importance"], target)
        seconds = _timed(loop)
    return len(events) / seconds


def executemany_rate(recorded: str, path: str) -> float:
    """The rows record_many wrote into `recorded`, written again by the peer into a new file."""
    Runtime(path).close()  # the product's schema, so the rows land in the same tables and indexes
    with closing(sqlite3.connect(recorded)) as source:
        event_rows = source.execute("SELECT rowid, id, timestamp, source, kind, content, metadata, importance"
                                    " FROM events ORDER BY rowid").fetchall()
        memory_rows = source.execute("SELECT event_id, salience, tier, occurrence_count, last_accessed"
                                     " FROM memory_state ORDER BY rowid").fetchall()
        override_rows = source.execute("SELECT source_id, target_id FROM overrides").fetchall()
    word_rows = [(rowid, content, source_text) for rowid, _, _, source_text, _, content, _, _ in event_rows]
    with closing(sqlite3.connect(path)) as conn:
        conn.execute("CREATE VIRTUAL TABLE peer_words USING fts5(content, source, content='',"
                     " tokenize='porter unicode61')")

        def insert() -> None:
            with conn:
                conn.executemany("INSERT INTO events (rowid, id, timestamp, source, kind, content, metadata,"
                                 " importance) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", event_rows)
                conn.executemany("INSERT INTO peer_words (rowid, content, source) VALUES (?, ?, ?)", word_rows)
                conn.executemany("INSERT INTO memory_state (event_id, salience, tier, occurrence_count,"
                                 " last_accessed) VALUES (?, ?, ?, ?, ?)", memory_rows)
                conn.executemany("INSERT INTO overrides (source_id, target_id) VALUES (?, ?)", override_rows)
        seconds = _timed(insert)
    return len(event_rows) / seconds


def command_seconds(*args: str, cwd: str) -> float:
    command = [sys.executable, "-m", "quenlith", *args]
    started = time.perf_counter()
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - started


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--events", type=int, default=100_000)
    parser.add_argument("--loop-events", type=int, default=2_000)
    parser.add_argument("--tmpdir")
    args = parser.parse_args()
    directory = tempfile.mkdtemp(prefix="quenlith-batch-", dir=args.tmpdir)
    try:
        events = _events(args.events)
        figures: dict[str, float] = {}
        figures["record_many_per_s"] = record_many_rate(events, os.path.join(directory, "many.db"))
        figures["record_loop_per_s"] = record_loop_rate(events[:args.loop_events], os.path.join(directory, "loop.db"))
        figures["executemany_per_s"] = executemany_rate(os.path.join(directory, "many.db"),
                                                        os.path.join(directory, "peer.db"))
        lines = Path(directory, "events.jsonl")
        lines.write_text("".join(json.dumps({k: v for k, v in e.items() if k != "id" and k != "overrides"}) + "\n"
                                 for e in events))
        figures["import_s"] = command_seconds("--db", "imported.db", "import", str(lines), cwd=directory)
        figures["export_s"] = command_seconds("--db", "imported.db", "export", "exported.jsonl", cwd=directory)
        figures["import_keep_ids_s"] = command_seconds("--db", "restored.db", "import", "--keep-ids",
                                                       "exported.jsonl", cwd=directory)
        figures["vs_loop"] = figures["record_many_per_s"] / figures["record_loop_per_s"]
        figures["vs_executemany_time"] = figures["executemany_per_s"] / figures["record_many_per_s"]
        print(f"{args.events:,} events into a durable file")
        print(f"  record_many        {figures['record_many_per_s']:>12,.0f} events/s")
        print(f"  loop of record     {figures['record_loop_per_s']:>12,.0f} events/s  (on {args.loop_events:,})  "
              f"record_many is {figures['vs_loop']:.0f}x (target at least 20x)")
        print(f"  peer executemany   {figures['executemany_per_s']:>12,.0f} events/s  "
              f"record_many takes {figures['vs_executemany_time']:.2f}x its time per event (target at most 1.5x)")
        print(f"  quenlith import            {figures['import_s']:>6.1f} s")
        print(f"  quenlith export            {figures['export_s']:>6.1f} s")
        print(f"  quenlith import --keep-ids {figures['import_keep_ids_s']:>6.1f} s")
        print(json.dumps(figures))
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
