"""The status page under attack, against qm900-gateway's test build with a
token set (the attackers have none): a header flood, a Range flood,
connections that drip their header, and 1,100 connections against a gateway
held to 1,024 descriptors while events flow. The gateway's RSS is sampled
throughout and held to the bounds each test states (not under ASan, whose
shadow memory and quarantine are most of the RSS). Every wait is bounded.
"""
import os
import resource
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request

import pytest

from test_gateway_mqtt import (Broker, Gateway, Subscriber, check_delivery, epc, presence, wait_until,
                               write_script)
from test_gateway_http import TOKEN, Web, http_section

SANITIZED = os.environ.get("QM900_GATEWAY_SANITIZED") == "1"
MIB = 1024 * 1024


def rss(pid):
    """The process's resident set, bytes."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


class RssWatch:
    """Samples a process's RSS every 20 ms; `over` is set once it passes `bound`."""

    def __init__(self, pid, bound):
        self.pid, self.bound = pid, bound
        self.peak = 0
        self.over = threading.Event()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                self.peak = max(self.peak, rss(self.pid))
            except (OSError, AssertionError):
                return
            if self.peak > self.bound:
                self.over.set()
            time.sleep(0.02)

    def stop(self):
        self._stop.set()
        self._thread.join(5)

    def check(self, what):
        print(f"{what}: RSS peak {self.peak / MIB:.1f} MiB, bound {self.bound / MIB:.1f} MiB")
        if not SANITIZED:
            assert self.peak <= self.bound, f"{what}: RSS peaked at {self.peak / MIB:.0f} MiB, bound {self.bound / MIB:.0f}"


def settled_rss(pid):
    """The idle RSS: the smallest of a few samples a moment apart."""
    samples = []
    for _ in range(5):
        samples.append(rss(pid))
        time.sleep(0.1)
    return min(samples)


def check_given_back(pid, idle, what):
    """After a burst the RSS comes back within 2x of the idle size."""
    if SANITIZED:
        return
    deadline = time.monotonic() + 5
    while rss(pid) > 2 * idle and time.monotonic() < deadline:
        time.sleep(0.1)
    now = rss(pid)
    print(f"{what}: RSS {now / MIB:.1f} MiB after, idle {idle / MIB:.1f} MiB")
    assert now <= 2 * idle, f"{what}: RSS {now / MIB:.1f} MiB after the burst, idle was {idle / MIB:.1f} MiB"


def token_file(tmp_path):
    path = tmp_path / "http-token"
    path.write_text(TOKEN + "\n")
    path.chmod(0o600)
    return path


def run_peers(n, peer):
    """peer(i) on n threads at once; their results in order."""
    results = [None] * n

    def run(i):
        results[i] = peer(i)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    return results


@pytest.fixture
def web(tmp_path):
    """A gateway with one quiet reader, a token, and its status page."""
    broker = Broker(tmp_path)
    broker.start()
    a = write_script(tmp_path / "a.script", [(100, "+E20000000000000000000AA1")])
    gw = Gateway(tmp_path, broker.port, {"a": a},
                 extra_mqtt=http_section(f'token_file = "{token_file(tmp_path)}"'))
    gw.start()
    try:
        w = Web(gw, token=TOKEN)
        w.status()
        w.pid = gw.proc.pid
        w.host, w.port = w.base[len("http://"):].split(":")
        w.port = int(w.port)
        w.gateway = gw
        yield w
        assert gw.proc.poll() is None, "the gateway died: " + gw.log()[-3000:]
        gw.stop()
    finally:
        if gw.proc.poll() is None:
            gw.kill()
        broker.stop()


def quick_status(web, timeout=2):
    """The code of one /api/status with the token, or None when it took longer than `timeout` s."""
    req = urllib.request.Request(web.base + "/api/status", headers={"Authorization": f"Bearer {TOKEN}"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code
    except (urllib.error.URLError, OSError):
        return None


def status_code(answer):
    if not answer.startswith(b"HTTP/1."):
        return None
    return int(answer[9:12])


def flood(web, head, chunk, total, stop):
    """Sends `head`, then `chunk` again and again up to `total` bytes (or
    until the server closes or `stop` is set) while reading the answer.
    Returns (bytes sent, the answer)."""
    s = socket.create_connection((web.host, web.port), timeout=10)
    got = []

    def read():
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    return
                got.append(data)
        except OSError:
            return

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    sent = 0
    try:
        s.sendall(head)
        while sent < total and not stop.is_set():
            s.sendall(chunk)
            sent += len(chunk)
    except OSError:
        pass  # the server closed: what it said is in `got`
    reader.join(15)
    s.close()
    return sent, b"".join(got)


def test_header_flood_is_cut_off_before_the_token_and_memory_comes_back(web):
    idle = settled_rss(web.pid)
    watch = RssWatch(web.pid, idle + 16 * MIB)
    # Four peers, each 40 MiB of header lines; none has the token.
    line = b"X-Flood: " + b"a" * 90 + b"\r\n"
    chunk = line * 640  # 64 KiB
    results = run_peers(4, lambda i: flood(web, b"GET /api/status HTTP/1.1\r\nHost: localhost\r\n", chunk,
                                           40 * MIB, watch.over))
    watch.stop()
    watch.check("header flood")
    print("header flood: the server took", [f"{sent / MIB:.1f} MiB" for sent, _ in results], "before it cut off")
    for sent, answer in results:
        assert status_code(answer) == 431, answer[:200]
        assert b'"readers"' not in answer
        assert sent < 8 * MIB, f"the server read {sent / MIB:.0f} MiB of headers"
    assert web.request("/api/status")[0] == 200
    check_given_back(web.pid, idle, "header flood")


def test_range_flood_gets_one_whole_answer(web):
    idle = settled_rss(web.pid)
    watch = RssWatch(web.pid, idle + 16 * MIB)
    code, _, page = web.request("/")
    assert code == 200
    # 2,700 ranges in one header of 8 KiB; twelve peers at once.
    ranges = "bytes=" + ",".join(["0-"] * 2700)
    head = (f"GET / HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer {TOKEN}\r\n"
            f"Range: {ranges}\r\nConnection: close\r\n\r\n").encode()
    results = run_peers(12, lambda i: flood(web, head, b"", 0, watch.over))
    watch.stop()
    watch.check("Range flood")
    for _, answer in results:
        assert status_code(answer) == 200, answer[:200]
        assert len(answer) < len(page) + 4096, f"an answer of {len(answer)} bytes for a page of {len(page)}"
        assert answer.endswith(page)
    check_given_back(web.pid, idle, "Range flood")


def test_dripping_connections_do_not_keep_the_status_from_answering(web):
    idle = settled_rss(web.pid)
    # More drippers than the old server had threads.
    drippers = [socket.create_connection((web.host, web.port), timeout=5) for _ in range(24)]
    try:
        for d in drippers:
            d.sendall(b"GET /api/status HTTP/1.1\r\n")
        stop = threading.Event()

        def drip():
            while not stop.wait(1.5):
                for d in drippers:
                    try:
                        d.sendall(b"X")
                    except OSError:
                        pass

        t = threading.Thread(target=drip, daemon=True)
        t.start()
        time.sleep(0.5)
        # Every request answers in time while they drip (6 s: four drips).
        end = time.monotonic() + 6
        answered = 0
        while time.monotonic() < end:
            assert quick_status(web) == 200, "/api/status did not answer within 2 s while 24 connections dripped"
            answered += 1
            time.sleep(0.25)
        assert answered >= 10
        stop.set()
        t.join(5)
    finally:
        for d in drippers:
            d.close()
    check_given_back(web.pid, idle, "dripping connections")


def test_1100_connections_under_1024_descriptors_lose_no_event(tmp_path):
    need = 1400  # the test's own sockets
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < need:
        pytest.skip(f"needs {need} descriptors for the test itself, the hard limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))

    broker = Broker(tmp_path)
    broker.start()
    sub = Subscriber(broker, tmp_path)
    # 1,200 tags come and go over 9 s; small segments, so that the spool
    # opens new ones all the while.
    tags = {epc(i): (1500 + 5 * i, 1500 + 5 * i + 1500) for i in range(1200)}
    script = write_script(tmp_path / "a.script", presence(tags))
    gw = Gateway(tmp_path, broker.port, {"a": script},
                 extra_mqtt='spool_limit = "256KiB"\n' + http_section(f'token_file = "{token_file(tmp_path)}"'))

    def limited():
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))

    log = open(gw.log_path, "ab")
    gw.proc = subprocess.Popen([os.environ["QM900_GATEWAY"], "-c", str(gw.config), "--log-level", "debug"],
                               stdout=log, stderr=log, preexec_fn=limited)
    socks = []
    try:
        web = Web(gw, token=TOKEN)
        host, port = web.base[len("http://"):].split(":")
        addr = (host, int(port))
        idle = settled_rss(gw.proc.pid)
        watch = RssWatch(gw.proc.pid, idle + 16 * MIB)

        def connect():
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(addr)
            return s

        # 1,100 slow connections held open (and made again when the server
        # closes one) while the events flow, each dripping a byte a second.
        socks = [connect() for _ in range(1100)]
        answered = []
        end = time.monotonic() + 9
        while time.monotonic() < end:
            for i, s in enumerate(socks):
                try:
                    s.send(b"G")
                    if s.recv(4096) == b"":
                        raise ConnectionResetError
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    s.close()
                    socks[i] = connect()
            t0 = time.monotonic()
            answered.append((quick_status(web), round(time.monotonic() - t0, 2)))
            time.sleep(max(0.0, 1 - (time.monotonic() - t0)))
        for s in socks:
            s.close()
        socks = []
        watch.stop()

        expected = {"a": [("arrive", e) for e in tags] + [("depart", e) for e in tags]}
        wait_until("every event at the subscriber, or one lost",
                   lambda: web.status()["spool"]["lost"] > 0 or
                   sum(1 for e in sub.events() if e["event"] in ("arrive", "depart")) >= 2400, 30)
        status = web.status()
        assert status["spool"]["lost"] == 0, status["spool"]
        check_delivery(sub, expected)
        assert "not kept" not in gw.log()
        assert gw.proc.poll() is None
        # The owner's requests kept answering through it, each within 2 s.
        assert [c for c, _ in answered].count(200) == len(answered), answered
        watch.check("1,100 connections")
        gw.stop()
    finally:
        for s in socks:
            s.close()
        gw.end()
        sub.close()
        broker.stop()
