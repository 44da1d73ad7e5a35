"""Fixtures: the built library and qm900-sim (nothing is built here).

QM900_BUILD_DIR names the build directory (default: <repo>/build); the tests
use its lib/libQM900.so and bin/qm900-sim. Every test gets a private HOME, so
the emulator's ~/.qm900 links and sockets never meet anyone else's.
"""
from __future__ import annotations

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
from typing import Iterator, List

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("QM900_BUILD_DIR", REPO / "build")).resolve()
LIBRARY = BUILD / "lib" / "libQM900.so"
SIM = BUILD / "bin" / "qm900-sim"

sys.path.insert(0, str(REPO / "python"))
# The package finds the library through this before anything else loads it.
os.environ["QM900_LIBRARY"] = str(LIBRARY)

import qm900  # noqa: E402

# A small field with known contents: the first tag has an access password,
# user memory and a kill password; the second has no passwords; the third
# lies at a low signal level.
TAGS = """\
# EPC                      TID               user memory
300833B2DDD9014000000001  E2801105200074D1  00112233445566778899AABBCCDDEEFF access=11223344 kill=55667788
300833B2DDD9014000000002  E2801105200074D2  0000000000000000
300833B2DDD9014000000003  -                 0000 level=32
"""
EPCS = [bytes.fromhex(line.split()[0]) for line in TAGS.splitlines() if not line.startswith("#")]
ACCESS = 0x11223344
KILL = 0x55667788


def pytest_sessionstart(session: pytest.Session) -> None:
    missing = [str(p) for p in (LIBRARY, SIM) if not p.exists()]
    if missing:
        raise pytest.UsageError("not built: " + ", ".join(missing) +
                                " (set QM900_BUILD_DIR to a build directory)")


class Sim:
    """One qm900-sim process, started with the arguments given."""

    def __init__(self, args: List[str]) -> None:
        self.output = ""
        self.proc = subprocess.Popen([str(SIM), *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        assert self.proc.stdout is not None
        fd = self.proc.stdout.fileno()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and "ready" not in self.output:
            ready, _, _ = select.select([fd], [], [], 0.1)
            chunk = os.read(fd, 4096) if ready else b""
            if ready and not chunk:
                break  # the sim exited
            self.output += chunk.decode(errors="replace")
        if "ready" not in self.output:
            self.stop()
            raise RuntimeError(f"qm900-sim {' '.join(args)} did not start:\n{self.output}")
        # Keep the pipe drained so the sim never blocks on it.
        threading.Thread(target=self._drain, args=(fd,), daemon=True).start()

    def _drain(self, fd: int) -> None:
        while True:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                return
            if not chunk:
                return
            self.output += chunk.decode(errors="replace")

    def wait_for(self, text: str, timeout: float = 5.0) -> bool:
        """Whether `text` shows in the output within `timeout` seconds (the
        output arrives through a pipe, after what caused it)."""
        deadline = time.monotonic() + timeout
        while text not in self.output and time.monotonic() < deadline:
            time.sleep(0.01)
        return text in self.output

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def home(monkeypatch: pytest.MonkeyPatch) -> Iterator[str]:
    """A private HOME; the library reads HOME at each open. Short, because
    the HID socket path under it must fit a Unix socket address."""
    path = tempfile.mkdtemp(prefix="qm900-py-")
    monkeypatch.setenv("HOME", path)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(autouse=True)
def no_reader_left_open() -> Iterator[None]:
    """A test that fails with a Reader open must not fail every test after it."""
    yield
    left = [r for r in (qm900.reader._open_reader,) if r is not None]
    left += list(qm900.handles._open_handles)
    for r in left:
        r.close()
    if left:
        pytest.fail(f"{left!r} left open")


@pytest.fixture
def start_sim(home: str) -> Iterator:
    """start_sim(*args) runs qm900-sim in the private HOME; all are stopped
    after the test."""
    sims: List[Sim] = []

    def start(*args: str) -> Sim:
        sims.append(Sim(list(args)))
        return sims[-1]

    yield start
    for s in sims:
        s.stop()


@pytest.fixture
def tags_file(home: str) -> str:
    path = os.path.join(home, "tags.txt")
    with open(path, "w") as f:
        f.write(TAGS)
    return path


def open_reader(model: str, backend: str = "42", address=None) -> qm900.Reader:
    """A Reader of `model` on COM1 or the first HID reader: over the 42
    (Reader.serial / Reader.usb) or over a handle (qm900.open)."""
    if backend == "handle":
        return qm900.open("com:1" if model == "serial" else "hid:", address=address)
    if model == "serial":
        return qm900.Reader.serial(1, address=255 if address is None else address)
    return qm900.Reader.usb(address=0 if address is None else address)


def is_handle(reader: qm900.Reader) -> bool:
    return isinstance(reader, qm900.handles.HandleReader)


@pytest.fixture(params=["serial", "usb"])
def model(request: pytest.FixtureRequest) -> str:
    return request.param


@pytest.fixture(params=["42", "handle"])
def backend(request: pytest.FixtureRequest) -> str:
    """The 42 C functions' one connection, or a handle of its own."""
    return request.param


@pytest.fixture
def reader(model: str, backend: str, start_sim, tags_file: str) -> Iterator[qm900.Reader]:
    """An open reader of each model and backend over the known field (plus
    three 6B tags)."""
    start_sim("--com", "1", "--hid", "--tags-file", tags_file, "--tags-6b", "3")
    with open_reader(model, backend) as r:
        yield r

