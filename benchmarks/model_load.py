"""What loading the shipped model costs a process, measured in fresh processes.

    python benchmarks/model_load.py [--runs 7]

Each run is a new interpreter that has imported quenlith (not timed) and then
times, on the wall clock:
  load:        the first `Runtime(path, embedder="default")` of the process:
               importing onnxruntime, tokenizers and numpy, reading the 23 MB
               model into an inference session and the vocabulary into a
               tokenizer;
  first text:  its first `record` (one short text embedded and stored);
  next text:   a second `record`, for comparison;
and the processor time of the load (user and system, all threads of the
process), which waits on nothing else that runs.
The files are read from the page cache after the first run: the figures are
those of a process started on a machine that has loaded the model before.
Prints the median, the lowest and the highest of each, and the machine's load
average when the runs began (the figures grow with what else runs).
Needs the semantic extra. Reports figures only; nothing here asserts on time.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

_CHILD = r"""
import json, sys, time
from quenlith import Runtime
path = sys.argv[1]
start, cpu = time.perf_counter(), time.process_time()
runtime = Runtime(path, embedder="default")
loaded, cpu_loaded = time.perf_counter(), time.process_time()
runtime.record("agent", "observation", "CI fails on main since the linker upgrade")
first = time.perf_counter()
runtime.record("agent", "observation", "the user prefers short answers")
second = time.perf_counter()
print(json.dumps({"load": loaded - start, "load (processor)": cpu_loaded - cpu, "first text": first - loaded,
                  "next text": second - first}))
"""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    load_average = os.getloadavg()
    runs = []
    with tempfile.TemporaryDirectory() as directory:
        for index in range(args.runs):
            done = subprocess.run([sys.executable, "-c", _CHILD, os.path.join(directory, f"{index}.db")],
                                  capture_output=True, text=True, check=True)
            runs.append(json.loads(done.stdout))
    print(f"{args.runs} fresh processes; load average at the start {load_average[0]:.2f} "
          f"on {os.cpu_count()} cores")
    for name in ("load", "load (processor)", "first text", "next text"):
        values = [run[name] for run in runs]
        print(f"  {name:<16} median {statistics.median(values):.3f} s  "
              f"(lowest {min(values):.3f}, highest {max(values):.3f})")


if __name__ == "__main__":
    main()
