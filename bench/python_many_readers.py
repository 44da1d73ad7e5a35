#!/usr/bin/env python3
"""Many readers from Python threads: N emulated serial readers (qm900-sim
paced at the wire speed of 115200 baud), each inventoried through its own
qm900.open() handle from its own thread, N = 1, 4, 16. ctypes lets go of
the interpreter lock during each library call, so N readers should give at
least 0.9 x N times the single reader's rounds per second; the floor is the
single-reader figure of the same run.

    QM900_BUILD_DIR=build python3 bench/python_many_readers.py [--seconds S]
"""
from __future__ import annotations

import argparse
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import List

REPO = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("QM900_BUILD_DIR", REPO / "build")).resolve()
SIM = BUILD / "bin" / "qm900-sim"
os.environ.setdefault("QM900_LIBRARY", str(BUILD / "lib" / "libQM900.so"))
sys.path.insert(0, str(REPO / "python"))

import qm900  # noqa: E402

COUNTS = (1, 4, 16)


def start_sim(com: int) -> subprocess.Popen:
    proc = subprocess.Popen([str(SIM), "--com", str(com), "--tags", "2", "--seed", str(com), "--pace"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    assert proc.stdout is not None
    fd, seen, deadline = proc.stdout.fileno(), b"", time.monotonic() + 10
    while b"ready" not in seen and time.monotonic() < deadline:
        if select.select([fd], [], [], 0.1)[0]:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            seen += chunk
    if b"ready" not in seen:
        proc.kill()
        raise SystemExit(f"qm900-sim --com {com} did not start: {seen.decode(errors='replace')}")
    # Its trace is off: nothing more comes on the pipe to fill it.
    return proc


def measure(readers: List[qm900.Reader], seconds: float) -> float:
    """Aggregate inventory rounds per second, one thread per reader."""
    counts = [0] * len(readers)
    errors: List[BaseException] = []
    start = threading.Barrier(len(readers) + 1)
    stop = threading.Event()

    def run(i: int) -> None:
        start.wait()
        try:
            while not stop.is_set():
                readers[i].inventory()
                counts[i] += 1
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(readers))]
    for t in threads:
        t.start()
    start.wait()
    began = time.perf_counter()
    stop.wait(seconds)
    stop.set()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - began
    if errors:
        raise SystemExit(f"a reader failed: {errors[0]!r}")
    return sum(counts) / elapsed


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=3.0, help="measuring time per N (default 3)")
    args = parser.parse_args()
    if not SIM.exists():
        raise SystemExit(f"not built: {SIM} (set QM900_BUILD_DIR)")
    home = tempfile.mkdtemp(prefix="qm900-bench-")
    os.environ["HOME"] = home
    sims, readers = [], []
    try:
        for com in range(1, max(COUNTS) + 1):
            sims.append(start_sim(com))
            reader = qm900.open(f"com:{com}")
            reader.change_baud(115200)  # the emulator paces at the reader's rate
            readers.append(reader)
        rates = {n: measure(readers[:n], args.seconds) for n in COUNTS}
        single = rates[1]
        print(f"Python {sys.version.split()[0]}, serial readers paced at 115200 baud, "
              f"{args.seconds:g} s per figure")
        for n, rate in rates.items():
            print(f"{n:2d} readers from {n:2d} threads: {rate:8.1f} rounds/s, {n:2d} x single {n * single:8.1f}, "
                  f"ratio {rate / (n * single):.3f} (goal >= 0.9)")
    finally:
        for r in readers:
            r.close()
        for p in sims:
            p.send_signal(signal.SIGTERM)
        for p in sims:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(home, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
