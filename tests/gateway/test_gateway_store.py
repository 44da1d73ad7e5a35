"""The gateway's spool under attack, the program (test build, scripted
readers) against a private mosquitto with a durable subscriber: a full disk
(a small tmpfs: needs root, as CI has; skipped with the reason elsewhere),
a file size limit, a deleted lock, a copied spool, planted bookkeeping,
FIFOs and links in place of the spool's files, a huge state file, unsafe
directories above the spool.

In each, the subscriber sees every event exactly once after dropping
repeated ids (or the dropped count says exactly how many went), no tag is
announced twice, and the gateway's peak RSS stays under the bound stated.
Every wait is bounded.
"""
import errno
import os
import resource
import shutil
import signal
import stat
import subprocess
import time
from collections import defaultdict

import pytest

# site: the MQTT tests' fixture of a broker and a recorder, used here by name.
from test_gateway_mqtt import (GATEWAY, SITE, Broker, Gateway, Subscriber, all_delivered, check_delivery, epc,
                               now_ms, presence, site, tag_events, wait_until, write_script)
from test_gateway_http import Web, metric, promtool_check

# The gateway idles at about 15 MiB; its memory queue is 16 MiB at most by
# default. Over this, something is read or kept that should not be. A
# sanitizer build (./test runs the suite in one) takes several times more.
SANITIZED = os.environ.get("QM900_GATEWAY_SANITIZED") == "1"
RSS_BOUND_KIB = (512 if SANITIZED else 80) * 1024


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class StoreGateway(Gateway):
    """A gateway whose spool, client id and extra settings the test picks."""

    def __init__(self, tmp, broker_port, readers, spool=None, name="gw", extra_mqtt="", http=False, fsize=None):
        self.spool = spool or tmp / "spool"
        self.name = name
        self.http = http
        self.fsize = fsize
        self.tmp = tmp
        self.config = tmp / f"{name}.toml"
        self.log_path = tmp / f"{name}.log"
        self.proc = None
        self.write_config(broker_port, readers, extra_mqtt)

    def write_config(self, broker_port, readers, extra_mqtt=""):
        text = (f'site = "{SITE}"\n[mqtt]\nurl = "tcp://127.0.0.1:{broker_port}"\n'
                f'client_id = "{self.name}-{self.tmp.name}"\nspool = "{self.spool}"\n'
                f"reconnect_max_s = 1\nkeepalive_s = 5\n{extra_mqtt}\n")
        for name, script in readers.items():
            text += f'[[reader]]\nname = "{name}"\ndevice = "script:{script}"\ndepart_after_ms = 1000\n'
        if self.http:
            text += '[http]\nlisten = "127.0.0.1:0"\n'
        self.config.write_text(text)

    def start(self):
        limit = self.fsize

        def limits():
            if limit:
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))

        super().start(preexec_fn=limits)

    def exits(self, timeout=10):
        """The exit status once it ends by itself within `timeout` s."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
            pytest.fail(f"the gateway did not end by itself in {timeout} s: {self.log()[-2000:]}")


class SmallDisk:
    """A tmpfs of its own size; `fill` takes every byte left, as another
    program would, `empty` gives them back."""

    def __init__(self, path, size):
        self.path = path
        path.mkdir()
        if os.geteuid() != 0:
            pytest.skip("a small filesystem needs root to mount a tmpfs (CI runs as root)")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs", str(path)],
                           capture_output=True, text=True)
        if r.returncode != 0:
            pytest.skip(f"cannot mount a tmpfs: {r.stderr.strip()}")
        self.ballast = path / "ballast"

    def fill(self):
        with open(self.ballast, "ab", buffering=0) as f:
            for chunk in (1 << 16, 1 << 12, 1 << 9):
                try:
                    while True:
                        f.write(b"\0" * chunk)
                except OSError as e:
                    assert e.errno in (errno.ENOSPC, errno.EDQUOT), e

    def empty(self):
        self.ballast.unlink(missing_ok=True)

    def unmount(self):
        subprocess.run(["umount", "-l", str(self.path)], capture_output=True)


@pytest.fixture
def small_disk(tmp_path):
    disks = []

    def make(size):
        disks.append(SmallDisk(tmp_path / f"disk{len(disks)}", size))
        return disks[-1]

    yield make
    for d in disks:
        d.unmount()


def unique_events(sub):
    by_id = {}
    for e in sub.events():
        by_id.setdefault(e["id"], e)
    return by_id


def test_full_disk_with_the_broker_up_loses_nothing(site, tmp_path, small_disk):
    """A 1 MiB disk that another program fills for three seconds while 4,000
    events go through: acknowledged segments give their space back, the
    events wait in memory meanwhile, none is lost."""
    broker, sub = site["broker"], site["sub"]
    disk = small_disk(1 << 20)
    start = now_ms() + 500
    tags = {epc(i): (300 + 3 * i, 600 + 3 * i) for i in range(2000)}
    script = write_script(tmp_path / "a.script", presence(tags), start_ms=start)
    gw = StoreGateway(tmp_path, broker.port, {"a": script}, spool=disk.path / "spool", http=True)
    site["gateways"].append(gw)
    gw.start()
    web = Web(gw)
    time.sleep(max(0, (start + 1500 - now_ms()) / 1000))
    disk.fill()
    time.sleep(3)
    disk.empty()
    expected = {"a": tag_events(tags)}
    wait_until("every event", all_delivered(sub, expected), 30)
    spool = web.status()["spool"]
    rss = peak_rss_kib(gw.proc.pid)
    gw.stop()
    check_delivery(sub, expected)
    assert "events cannot be written to the disk" in gw.log(), "the disk never filled: the test proves nothing"
    assert (spool["lost"], spool["dropped"], spool["at_risk"]) == (0, 0, 0), spool
    assert rss < RSS_BOUND_KIB, f"peak RSS {rss} KiB"


def test_start_on_a_full_disk_holds_in_memory_and_counts_every_drop(tmp_path, small_disk):
    """The broker away, the disk full from the start, 256 KiB of memory: the
    gateway runs, says so on /api/status and /metrics, drops the oldest
    events when the memory is full, and when space and the broker come back
    publishes the rest: delivered + dropped = made, exactly."""
    broker = Broker(tmp_path)
    broker.start()
    sub = Subscriber(broker, tmp_path)
    broker.stop()
    disk = small_disk(1 << 20)
    disk.fill()
    tags = {epc(i): (200 + 2 * i, 60000) for i in range(1500)}  # arrive and stay
    gw = StoreGateway(tmp_path, broker.port, {"a": write_script(tmp_path / "a.script", presence(tags))},
                      spool=disk.path / "spool", extra_mqtt='memory_limit = "256KiB"', http=True)
    try:
        gw.start()
        web = Web(gw)
        wait_until("the memory to fill", lambda: web.status()["spool"]["dropped"] > 0, 20)
        time.sleep(3.5 - 0.2)  # the script's arrivals are over
        spool = web.status()["spool"]
        assert spool["disk_full"] and spool["at_risk"] > 0, spool
        assert spool["memory_bytes"] <= 256 << 10
        text = web.metrics()
        assert metric(text, "qm900_spool_disk_full") == 1
        assert metric(text, "qm900_spool_at_risk_events") == spool["at_risk"]
        assert metric(text, "qm900_events_dropped_total", reason="memory-limit") == spool["dropped"]
        promtool_check(text)
        assert gw.proc.poll() is None

        disk.empty()
        broker.start()
        wait_until("the spool to empty", lambda: web.status()["spool"]["events"] == 0, 30)
        doc = web.status()
        made = doc["readers"][0]["events"]
        dropped = doc["spool"]["dropped"]
        time.sleep(0.5)  # the subscriber's last messages
        delivered = unique_events(sub)
        assert len(delivered) + dropped == made, (len(delivered), dropped, made)
        assert doc["spool"]["lost"] == 0
        # What was kept is the newest, without a hole (a new spool numbers from 1).
        seqs = sorted(int(i.split("-")[1], 16) for i in delivered)
        assert seqs == list(range(made - len(seqs) + 1, made + 1))
        rss = peak_rss_kib(gw.proc.pid)
        assert rss < RSS_BOUND_KIB, f"peak RSS {rss} KiB"
        assert "cannot start" not in gw.log()
        gw.stop()
    finally:
        gw.end()
        sub.close()
        broker.stop()


def test_sigterm_on_a_full_disk_stops_cleanly_and_starts_again(tmp_path, small_disk):
    broker = Broker(tmp_path)  # never started: everything stays in the spool
    disk = small_disk(1 << 20)
    tags = {epc(i): (200 + 2 * i, 60000) for i in range(1000)}
    gw = StoreGateway(tmp_path, broker.port, {"a": write_script(tmp_path / "a.script", presence(tags))},
                      spool=disk.path / "spool")
    try:
        gw.start()
        wait_until("events on disk", lambda: any((disk.path / "spool" / "events").glob("*.seg")), 10)
        disk.fill()
        wait_until("events held in memory", lambda: "events cannot be written to the disk" in gw.log(), 10)
        time.sleep(2.5)
        gw.signal(signal.SIGTERM)
        assert gw.exits(30) == 0, gw.log()[-3000:]
        assert "could not be written to the disk; they are lost" in gw.log()

        gw.start()  # the disk is still full
        time.sleep(2)
        assert gw.proc.poll() is None, gw.log()[-3000:]
        gw.stop()
        assert gw.log().count("cannot start") == 0
    finally:
        gw.end()


def test_file_size_limit_loses_nothing(site, tmp_path):
    """RLIMIT_FSIZE of 256 KiB (segments would be 8 MiB) and 0.5 MB of events:
    the gateway is not killed by SIGXFSZ, its segments stay under the limit,
    nothing is lost."""
    broker, sub = site["broker"], site["sub"]
    tags = {epc(i): (200 + 2 * i, 500 + 2 * i) for i in range(800)}
    gw = StoreGateway(tmp_path, broker.port, {"a": write_script(tmp_path / "a.script", presence(tags))},
                      fsize=256 << 10)
    site["gateways"].append(gw)
    gw.start()
    expected = {"a": tag_events(tags)}
    wait_until("every event", all_delivered(sub, expected), 30)
    assert gw.proc.poll() is None, gw.log()[-2000:]
    gw.stop()
    check_delivery(sub, expected)
    assert all(p.stat().st_size <= 256 << 10 for p in (tmp_path / "spool" / "events").glob("*.seg"))


def test_deleted_lock_lets_no_second_gateway_in(site, tmp_path):
    broker, sub = site["broker"], site["sub"]
    tags = {epc(i): (200 + 300 * i, 400 + 300 * i) for i in range(10)}
    script = write_script(tmp_path / "a.script", presence(tags))
    first = StoreGateway(tmp_path, broker.port, {"a": script}, name="first")
    second = StoreGateway(tmp_path, broker.port, {"a": script}, name="second")
    site["gateways"] += [first, second]
    first.start()
    wait_until("the first gateway's lock", lambda: (tmp_path / "spool" / "lock").exists(), 10)
    (tmp_path / "spool" / "lock").unlink()
    second.start()
    assert second.exits(10) == 1
    assert f"is in use by another qm900-gateway (pid {first.proc.pid})" in second.log(), second.log()
    expected = {"a": tag_events(tags)}
    wait_until("every event", all_delivered(sub, expected), 20)
    first.stop()
    check_delivery(sub, expected)  # no id carries two events


def test_copied_spool_takes_a_new_instance(site, tmp_path):
    """A copy of the spool (a restore, a cloned machine) publishes under an
    instance id of its own; the original keeps its id, and its ids go on
    sorting across its restarts."""
    broker, sub = site["broker"], site["sub"]
    a = write_script(tmp_path / "a.script", [(100, "+AA"), (300, "-AA")])
    b = write_script(tmp_path / "b.script", [(100, "+BB"), (300, "-BB")])
    original = StoreGateway(tmp_path, broker.port, {"a": a}, name="original")
    site["gateways"].append(original)
    original.start()
    wait_until("AA", all_delivered(sub, {"a": tag_events(["AA"])}), 10)
    original.stop()
    shutil.copytree(tmp_path / "spool", tmp_path / "copy", symlinks=True)
    copy = StoreGateway(tmp_path, broker.port, {"b": b}, spool=tmp_path / "copy", name="copy")
    site["gateways"].append(copy)
    copy.start()
    wait_until("BB", all_delivered(sub, {"b": tag_events(["BB"])}), 10)
    copy.stop()
    original.start()
    wait_until("AA again", lambda: sum(e["event"] == "depart" and e["reader"] == "a"
                                       for e in unique_events(sub).values()) == 2, 10)
    original.stop()
    instances = defaultdict(set)
    for e in sub.events():
        instances[e["reader"]].add(e["id"].split("-")[0])
    assert len(instances["a"]) == 1, instances
    assert instances["b"].isdisjoint(instances["a"]), instances
    assert "copied or restored" in copy.log()
    check_delivery(sub, {"a": tag_events(["AA"]) * 2, "b": tag_events(["BB"])})


PLANTED = {
    # A value that cannot be right, and what the log says of its repair.
    "acked": ("acked", "18446744073709551615\n", "which cannot be right"),
    "sequence": ("sequence", "-1\n", "holds '-1', which is no sequence number"),
    "state seq": ("state.json", '{"version":1,"seq":-1,"readers":{}}\n', "its tags are kept"),
    "state version": ("state.json", '{"version":"1","seq":0,"readers":{}}\n', "is unreadable"),
}


@pytest.mark.parametrize("case", sorted(PLANTED))
def test_planted_bookkeeping_is_repaired(site, tmp_path, case):
    """Killed, its bookkeeping replaced, started again: every event once, no
    tag announced twice, ids never wrapped and still in order."""
    name, text, says = PLANTED[case]
    broker, sub = site["broker"], site["sub"]
    start = now_ms() + 500
    tags = {"5A": (200, 60000), "7A": (400, 1200), "DD": (3500, 4000)}
    script = write_script(tmp_path / "a.script", presence(tags), start_ms=start)
    gw = StoreGateway(tmp_path, broker.port, {"a": script})
    site["gateways"].append(gw)
    gw.start()
    wait_until("5A and 7A", all_delivered(sub, {"a": [("arrive", "5A"), ("arrive", "7A"), ("depart", "7A")]}), 10)
    time.sleep(1.2)  # the acknowledged position and the state are saved
    gw.kill()
    (tmp_path / "spool" / name).write_text(text)
    gw.start()
    wait_until("DD", all_delivered(sub, {"a": [("arrive", "DD"), ("depart", "DD")]}), 15)
    gw.stop()  # a stop is no event: 5A stays in the field, carried over
    check_delivery(sub, {"a": [e for e in tag_events(tags) if e != ("depart", "5A")]})
    assert says in gw.log()
    assert not any(e["id"].endswith("-0000000000000000") for e in sub.events())


FOREIGN = [("acked", "FIFO"), ("sequence", "FIFO"), ("instance", "FIFO"), ("state.json", "FIFO"),
           ("state.json", "directory"), ("instance", "symbolic link")]


@pytest.mark.parametrize("name,kind", FOREIGN)
def test_foreign_file_stops_the_start_at_once(site, tmp_path, name, kind):
    broker = site["broker"]
    gw = StoreGateway(tmp_path, broker.port, {"a": write_script(tmp_path / "a.script", [(100, "+AA")])})
    site["gateways"].append(gw)
    gw.start()
    wait_until("the spool", lambda: (tmp_path / "spool" / "state.json").exists(), 10)
    gw.stop()
    path = tmp_path / "spool" / name
    path.unlink()
    if kind == "FIFO":
        os.mkfifo(path)
    elif kind == "directory":
        path.mkdir()
    else:
        path.symlink_to(tmp_path / "a.script")
    gw.start()
    assert gw.exits(10) == 1
    assert f"{path} is a {kind}, not a regular file" in gw.log(), gw.log()[-2000:]


def test_huge_state_file_is_not_read(site, tmp_path):
    broker, sub = site["broker"], site["sub"]
    gw = StoreGateway(tmp_path, broker.port, {"a": write_script(tmp_path / "a.script", [(100, "+AA")])})
    site["gateways"].append(gw)
    (tmp_path / "spool").mkdir(mode=0o700)
    with open(tmp_path / "spool" / "state.json", "wb") as f:
        f.write(b'{"version":1,"seq":0,"readers":{')
        f.truncate(3 << 30)  # 3 GiB, sparse
    gw.start()
    wait_until("AA", all_delivered(sub, {"a": [("arrive", "AA")]}), 10)
    rss = peak_rss_kib(gw.proc.pid)
    gw.stop()
    assert "more than such a file can be" in gw.log()
    assert rss < RSS_BOUND_KIB, f"peak RSS {rss} KiB"


@pytest.mark.parametrize("owner,mode", [(None, 0o777), (None, 0o775), (65534, 0o755)])
def test_unsafe_directory_above_the_spool_is_refused(site, tmp_path, owner, mode):
    """Another user who may change a directory above the spool could swap
    it for one of theirs (and read or plant what the gateway keeps)."""
    if owner is not None and os.geteuid() != 0:
        pytest.skip("giving a directory to another user needs root")
    parent = tmp_path / "shared"
    parent.mkdir()
    gw = StoreGateway(tmp_path, site["broker"].port, {"a": write_script(tmp_path / "a.script", [])},
                      spool=parent / "spool")
    site["gateways"].append(gw)
    os.chmod(parent, mode)
    if owner is not None:
        os.chown(parent, owner, -1)
    gw.start()
    assert gw.exits(10) == 1
    assert f"the spool directory {parent}/spool is not safe: {parent} above it" in gw.log(), gw.log()
    os.chmod(parent, stat.S_IRWXU)
