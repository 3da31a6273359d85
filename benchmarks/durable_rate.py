"""Durable recording rate: the runtime (write-ahead log, synchronous FULL)
beside a rollback journal and beside the floor of one commit per event.

    python benchmarks/durable_rate.py [--events 1000] [--rounds 5] [--tmpdir DIR]

Every figure is events per second into a new file in --tmpdir, each event
committed and synced before the next starts, best of --rounds (interference
only slows a round). The rollback-journal figure is the peer
(`benchmarks/peer.py`: the same statements through stdlib sqlite3 with
SQLite's default journal), as the runtime recorded before it kept its files
in write-ahead-log mode. The floor is `commit_floor.c`, built here with the
system's C compiler: one small INSERT per transaction through SQLite's C
interface, nothing else, in each journal mode.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def fresh(path: str) -> str:
    for suffix in ("", "-wal", "-shm", "-journal"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    return path


def record_rate(runtime_class, path: str, events: int) -> float:
    rt = runtime_class(fresh(path))
    started = time.perf_counter()
    for n in range(events):
        rt.record(f"agent-{n % 10}", "observation", f"an event of about the size an agent records {n}")
    rate = events / (time.perf_counter() - started)
    del rt
    return rate


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--events", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--tmpdir", default=tempfile.gettempdir())
    arguments = parser.parse_args()

    from peer import PeerRuntime

    from quenlith import Runtime

    workdir = tempfile.mkdtemp(prefix="quenlith-durable-", dir=arguments.tmpdir)
    try:
        floor = os.path.join(workdir, "commit_floor")
        subprocess.run(["cc", "-O2", "-o", floor, str(HERE / "commit_floor.c"), "-lsqlite3"], check=True)
        path = os.path.join(workdir, "rate.db")
        best: dict[str, float] = {}
        for _ in range(arguments.rounds):
            rates = {
                "runtime, write-ahead log": record_rate(Runtime, path, arguments.events),
                "rollback journal (peer)": record_rate(PeerRuntime, path, arguments.events),
            }
            for mode in ("wal", "delete"):
                out = subprocess.run([floor, fresh(path), mode, str(arguments.events)], check=True,
                                     capture_output=True, text=True).stdout
                rates[f"floor, one commit per event ({'write-ahead log' if mode == 'wal' else 'rollback journal'})"] = (
                    float(out))
            for name, rate in rates.items():
                best[name] = max(best.get(name, 0.0), rate)
        load = os.getloadavg()
        print(f"{arguments.events} events per round, best of {arguments.rounds}; load average {load[0]:.2f}")
        for name, rate in best.items():
            print(f"  {name:55} {rate:8,.0f} events/s")
    finally:
        shutil.rmtree(workdir)


if __name__ == "__main__":
    main()
