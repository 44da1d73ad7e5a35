"""qm900-gateway itself (the library's watch engine on every reader) against
qm900-sim readers of both models whose fields follow --schedule files, and a
private mosquitto on a loopback port: the schedule arrives at a subscriber
through broker restarts, a gateway killed with SIGKILL, and a reader
unplugged and plugged in again; a restart by SIGTERM and a short unplug
invent no event, a reader away past its hold departs each tag once, and the
log tells an outage from start to end.

Every published object is checked against the shipped schemas. The sims and
the gateway share a private HOME (the library finds com:N and the virtual HID
sockets under it); one reader is on the network (rfc2217://). Every wait is
bounded.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from collections import defaultdict
from datetime import datetime, timezone
from pathlib import Path

import pytest

# The broker, the recording subscriber and the delivery checks are the
# scripted gateway tests' own, and so is the gateway's process (here the
# real program).
import test_gateway_mqtt
from test_gateway_mqtt import (SITE, Broker, Subscriber, all_delivered, check_delivery, schema_of,
                               state_changes, tag_events, validate, wait_until)

GATEWAY = os.environ.get("QM900_GATEWAY_PROGRAM", "")
SIM = os.environ.get("QM900_SIM", "")
MOSQUITTO_SUB = os.environ.get("QM900_MOSQUITTO_SUB", "mosquitto_sub")

if not (GATEWAY and Path(GATEWAY).exists() and SIM and Path(SIM).exists()):
    pytest.skip("QM900_GATEWAY_PROGRAM and QM900_SIM do not name qm900-gateway and qm900-sim",
                allow_module_level=True)

DEPART_MS = 600


class Sim:
    """One qm900-sim: a serial reader on COM `com` (or, with `rfc2217`, on a
    loopback RFC 2217 port of its own) and/or a HID reader named `hid`, both
    seeing the field of `schedule` (ms from the sim's start)."""

    def __init__(self, home, name, schedule, com=None, hid=None, extra=(), rfc2217=False):
        self.home = home
        self.hid = hid
        self.com = com
        self.network = None
        path = Path(home) / f"{name}.schedule"
        path.write_text("".join(f"{ms} {change}\n" for ms, change in sorted(schedule)))
        args = [SIM, "--schedule", str(path), *extra]
        if com:
            args += ["--com", str(com)]
        if rfc2217:
            args += ["--rfc2217", "0"]
        if hid:
            args += ["--hid", hid]
        self.out_path = Path(home) / f"{name}.out"
        out = open(self.out_path, "wb")
        env = dict(os.environ, HOME=home)
        # The schedule's clock starts between these two instants.
        self.launched = time.time()
        self.proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, env=env)
        wait_until(f"{name} ready", lambda: self.proc.poll() is not None or "ready" in self.output(), 10)
        assert self.proc.poll() is None, self.output()
        self.ready = time.time()
        if rfc2217:
            self.network = re.search(r"rfc2217://127\.0\.0\.1:\d+", self.output()).group(0) + "?baud=19200"

    def output(self):
        return self.out_path.read_text(errors="replace")

    def uri(self, model):
        if model == "serial" and self.network:
            return self.network
        if model == "serial":
            return f"com:{self.com}"
        return f"hid:{self.home}/.qm900/hid/0471_124a_{self.hid}.sock"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


class Gateway(test_gateway_mqtt.Gateway):
    """The real program; readers: {name: uri}, each with the lines of
    `reader_extra` too."""

    program = GATEWAY

    def __init__(self, home, broker_port, readers, reader_extra="", log_level="debug"):
        self.home = home
        self.config = Path(home) / "gateway.toml"
        self.log_path = Path(home) / "gateway.log"
        self.broker_port = broker_port
        self.log_level = log_level
        self.write_config(readers, reader_extra)
        self.proc = None
        self.starts = 0

    def write_config(self, readers, reader_extra="", depart_ms=DEPART_MS):
        text = (f'site = "{SITE}"\n[mqtt]\nurl = "tcp://127.0.0.1:{self.broker_port}"\n'
                f'client_id = "gw-sim"\nspool = "{self.home}/spool"\nreconnect_max_s = 1\nkeepalive_s = 5\n')
        for name, uri in readers.items():
            text += (f'[[reader]]\nname = "{name}"\ndevice = "{uri}"\ndepart_after_ms = {depart_ms}\n'
                     f"interval_ms = 20\n{reader_extra}")
        self.config.write_text(text)

    def start(self):
        super().start(env=dict(os.environ, HOME=self.home))
        self.starts += 1


@pytest.fixture
def site(tmp_path):
    """A private HOME (short: the HID socket path must fit), a broker, a
    recorder on qm900/#; everything started is stopped afterwards."""
    home = tempfile.mkdtemp(prefix="qm900-gw-")
    broker = Broker(tmp_path)
    broker.start()
    parts = {"home": home, "broker": broker, "sub": Subscriber(broker, tmp_path), "sims": [], "gateway": None}
    yield parts
    if parts["gateway"]:
        parts["gateway"].end()
    for s in parts["sims"]:
        s.stop()
    parts["sub"].close()
    broker.stop()
    shutil.rmtree(home, ignore_errors=True)


def iso(text):
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp()


def epc(n):
    return f"E2009A40{n:08X}"


def visits(tags):
    """{epc: (enter_ms, leave_ms)} -> schedule lines."""
    out = []
    for e, (enter, leave) in tags.items():
        out += [(enter, f"+{e}"), (leave, f"-{e}")]
    return out


def door_and_shelf(site, tags, fault=None, **gateway):
    """One sim whose serial reader is "door" and HID reader "shelf", both
    seeing `tags` ({epc: (enter_ms, leave_ms)}, with --fault `fault`), and the
    gateway (`gateway`: more of its settings) started on them."""
    sim = Sim(site["home"], "a", visits(tags), com=1, hid="a", extra=["--fault", fault] if fault else [])
    site["sims"].append(sim)
    gw = Gateway(site["home"], site["broker"].port, {"door": sim.uri("serial"), "shelf": sim.uri("hid")}, **gateway)
    site["gateway"] = gw
    gw.start()
    return sim, gw


def check_schedule_times(events, tags, sim, slack_s=1.0, late_s=0.5):
    """Each tag arrived after it entered and was last seen before it left (in
    the sim's time, which began between its launch and its ready line). A
    loaded machine may wake the sim late for a change: `late_s` allows for
    that, and `slack_s` for the rounds that find the change."""
    for e in events:
        if e["event"] not in ("arrive", "depart") or e["epc"] not in tags:
            continue
        enter, leave = (ms / 1000 for ms in tags[e["epc"]])
        first, last = iso(e["first_seen"]), iso(e["last_seen"])
        assert sim.launched + enter - 0.01 <= first <= sim.ready + enter + slack_s, (e, enter)
        if e["event"] == "depart":
            assert sim.launched + leave - slack_s <= last <= sim.ready + leave + late_s, (e, leave)


def sequence_runs(sub):
    """Per gateway instance: the distinct sequence numbers of its events as
    runs of consecutive numbers [(first, last), ...]."""
    seqs = defaultdict(set)
    for e in sub.events():
        instance, seq = e["id"].split("-")
        seqs[instance].add(int(seq, 16))
    runs = {}
    for instance, s in seqs.items():
        ordered = sorted(s)
        r = [[ordered[0], ordered[0]]]
        for n in ordered[1:]:
            if n == r[-1][1] + 1:
                r[-1][1] = n
            else:
                r.append([n, n])
        runs[instance] = [tuple(x) for x in r]
    return runs


def retained_statuses(broker, count):
    out = subprocess.run([MOSQUITTO_SUB, "-h", "127.0.0.1", "-p", str(broker.port), "-t",
                          f"qm900/{SITE}/+/status", "-v", "-C", str(count), "-W", "5"],
                         capture_output=True, text=True, timeout=10).stdout
    found = {}
    for line in out.splitlines():
        topic, _, payload = line.partition(" ")
        found[topic.split("/")[2]] = json.loads(payload)
        validate(found[topic.split("/")[2]], schema_of(topic))
    return found


def test_schedule_arrives_once_through_broker_restarts(site):
    broker, sub, home = site["broker"], site["sub"], site["home"]
    # Visits spaced so that arrivals (x.300 s) and departures (x.050 s, after
    # depart_after_ms) never fall together.
    tags_a = {epc(i): (1300 + 500 * i, 2450 + 500 * i) for i in range(10)}
    tags_b = {epc(100 + i): (1500 + 700 * i, 2300 + 700 * i) for i in range(7)}
    sim_a = Sim(home, "a", visits(tags_a), com=1, hid="a")
    site["sims"].append(sim_a)
    # The gate reader is on the network: RFC 2217 to the emulator's own port.
    sim_b = Sim(home, "b", visits(tags_b), rfc2217=True)
    site["sims"].append(sim_b)
    gw = Gateway(home, broker.port, {"door": sim_a.uri("serial"), "shelf": sim_a.uri("hid"),
                                     "gate": sim_b.uri("serial")})
    site["gateway"] = gw
    gw.start()
    t0 = sim_a.ready
    for down_at in (2.0, 3.8, 5.6):  # three outages of 0.8 s while tags come and go
        time.sleep(max(0, t0 + down_at - time.time()))
        broker.stop()
        time.sleep(0.8)
        broker.start()
    expected = {"door": tag_events(tags_a), "shelf": tag_events(tags_a),
                "gate": tag_events(tags_b)}
    wait_until("every arrival and departure at the subscriber", all_delivered(sub, expected), 30)
    gw.stop()
    per_reader = check_delivery(sub, expected)
    check_schedule_times(per_reader["door"], tags_a, sim_a)
    check_schedule_times(per_reader["shelf"], tags_a, sim_a)
    check_schedule_times(per_reader["gate"], tags_b, sim_b)
    assert all(e["level"] is None for e in per_reader["door"] if e["epc"])  # serial: no level
    assert all(e["level"] == 0x80 for e in per_reader["shelf"] if e["epc"])
    # One run of the gateway: its ids have no hole, so nothing was lost.
    runs = sequence_runs(sub)
    assert len(runs) == 1 and len(next(iter(runs.values()))) == 1, runs
    assert "unreachable" in gw.log()


def test_killed_gateway_keeps_its_spool_and_its_field(site):
    broker, sub, home = site["broker"], site["sub"], site["home"]
    tags = {
        "5A5A": (300, 8500),   # in the field across the crash: one arrival, one departure
        "7A7A": (500, 3600),   # leaves while the gateway is down
        "B0B0": (1900, 6500),  # arrives while the broker is away, before the crash
        "DDDD": (5400, 6900),  # comes after the restart
    }
    sim, gw = door_and_shelf(site, tags)

    def at(s):
        time.sleep(max(0, sim.ready + s - time.time()))

    wait_until("the first two arrivals", all_delivered(
        sub, {r: [("arrive", "5A5A"), ("arrive", "7A7A")] for r in ("door", "shelf")}), 10)
    at(1.5)
    broker.stop()

    def spooled(reader, event, tag):
        text = f'"reader":"{reader}","event":"{event}","epc":"{tag}"'.encode()
        return any(text in seg.read_bytes() for seg in (Path(home) / "spool" / "events").glob("*.seg"))

    # B0B0's arrivals are in the spool only; the crash comes before 7A7A leaves.
    wait_until("B0B0's arrivals in the spool",
               lambda: spooled("door", "arrive", "B0B0") and spooled("shelf", "arrive", "B0B0"), 1.6)
    gw.kill()
    killed_at = time.time()
    broker.start()
    # The last will, one for the gateway and its readers.
    wait_until("the gateway marked offline by the will", lambda: sub.statuses("gateway") and (
        sub.statuses("gateway")[-1]["status"], sub.statuses("gateway")[-1].get("reason")) == ("offline", "gateway-lost"),
        15)
    standing = retained_statuses(broker, 3)
    assert (standing["gateway"]["status"], standing["gateway"]["reason"]) == ("offline", "gateway-lost")
    assert sorted(standing) == ["door", "gateway", "shelf"]
    at(4.4)
    restarted_at = time.time()
    gw.start()
    expected = {r: tag_events(tags) for r in ("door", "shelf")}
    wait_until("every arrival and departure", all_delivered(sub, expected), 20)
    gw.stop()
    per_reader = check_delivery(sub, expected)  # 5A5A did not arrive twice

    for reader in ("door", "shelf"):
        events = {(e["event"], e["epc"]): e for e in per_reader[reader]}
        left = events[("depart", "7A7A")]
        # Reported on restart, with the last sighting from before the crash.
        assert iso(left["time"]) >= restarted_at - 0.01
        assert sim.launched + 0.5 <= iso(left["last_seen"]) <= killed_at
        # 7A7A's last sighting is the last the gateway recorded before the crash.
        check_schedule_times(per_reader[reader], {k: v for k, v in tags.items() if k != "7A7A"}, sim)
    assert "events that waited in the spool" in gw.log()
    assert "(3 tags carried over)" in gw.log()  # 5A5A, 7A7A and B0B0, per reader
    # Two runs, each without a hole; the second starts past what the first
    # reserved.
    runs = sequence_runs(sub)
    assert len(runs) == 1 and len(next(iter(runs.values()))) == 2, runs


def test_unplugged_reader_goes_offline_and_comes_back(site):
    sub = site["sub"]
    # Before the unplugging (1.5 s), and after the return (3 s) once the
    # engine's reopen back-off (capped at 1 s) has found the reader again.
    tags = {"C0C0": (300, 1000), "C1C1": (4500, 5200)}
    sim, gw = door_and_shelf(site, tags, fault="unplug-after=1500,back-after=1500")
    expected = {r: tag_events(tags) for r in ("door", "shelf")}
    wait_until("the tag after the return", all_delivered(sub, expected), 15)

    def statuses(reader):
        return state_changes(sub.statuses(reader))

    for reader in ("door", "shelf"):
        wait_until(f"{reader} offline and back", lambda: statuses(reader)[-3:] == [
            ("online", None), ("offline", "reader"), ("online", None)], 10)
        offline = [s for s in sub.statuses(reader) if s["status"] == "offline"][0]
        assert offline["error"]
    gw.stop()
    per_reader = check_delivery(sub, expected)
    for reader in ("door", "shelf"):
        kinds = [e["event"] for e in per_reader[reader]]
        assert kinds.count("reader-offline") == 1 and kinds.count("reader-online") == 2, kinds
        outage = [e for e in per_reader[reader] if e["event"] == "reader-offline"][0]
        assert sim.launched + 1.5 - 0.01 <= iso(outage["time"]) <= sim.ready + 3.0
        check_schedule_times(per_reader[reader], tags, sim)


def test_sigterm_and_a_short_unplug_invent_no_events(site):
    sub = site["sub"]
    # 5A5A stays throughout; 7B7B leaves while the gateway is stopped. The
    # reader is away from 1.5 s to 4.5 s, five times depart_after_ms.
    tags = {"5A5A": (300, 60000), "7B7B": (300, 7500)}
    sim, gw = door_and_shelf(site, tags, fault="unplug-after=1500,back-after=3000")
    readers = ("door", "shelf")

    def kinds(reader, kind):
        return [e for e in sub.events() if e["reader"] == reader and e["event"] == kind]

    wait_until("both back online after the unplug",
               lambda: all(len(kinds(r, "reader-online")) >= 2 for r in readers), 15)
    stopped_at = time.time()
    gw.stop()  # SIGTERM
    assert stopped_at < sim.launched + 7.5, "the gateway stopped after 7B7B left: the test ran too slowly"
    time.sleep(max(0, sim.ready + 8.5 - time.time()))
    gw.start()
    wait_until("7B7B's departure after the restart", all_delivered(sub, {r: [("depart", "7B7B")] for r in readers}), 15)
    gw.stop()
    # Exactly: each tag arrived once; 5A5A never departed, 7B7B once, for
    # not being read, with its last sighting from before the stop.
    per_reader = check_delivery(sub, {r: [("arrive", "5A5A"), ("arrive", "7B7B"), ("depart", "7B7B")]
                                      for r in readers})
    for reader in readers:
        events = per_reader[reader]
        assert [e["event"] for e in events].count("reader-offline") == 1, events
        left = [e for e in events if e["event"] == "depart"][0]
        assert left["reason"] == "not-read"
        assert iso(left["last_seen"]) <= stopped_at
        assert iso(left["time"]) >= stopped_at
        online = [e for e in events if e["event"] == "reader-online"]
        assert all(e["address"] == 0 and e["firmware"] == ("1.5" if reader == "door" else "2.1") and e["device"]
                   for e in online), online
    assert "tags in the field are carried over to the next start" in gw.log()


def test_a_reader_away_past_its_hold_departs_each_tag_once(site):
    sub = site["sub"]
    tags = {"C0C0": (300, 60000), "C1C1": (300, 60000)}
    _, gw = door_and_shelf(site, tags, fault="unplug-after=1500,back-after=3000",
                           reader_extra="offline_hold_ms = 1000\n")
    readers = ("door", "shelf")
    # Away 3 s with a hold of 1 s: each tag departs once, then arrives again
    # when the reader is back.
    expected = {r: [("arrive", t) for t in tags] * 2 + [("depart", t) for t in tags] for r in readers}
    wait_until("the departures past the hold and the arrivals after the return", all_delivered(sub, {
        r: [("depart", t) for t in tags] for r in readers}), 15)
    wait_until("the arrivals after the return", lambda: all(
        sum(1 for e in sub.events() if e["reader"] == r and e["event"] == "arrive") >= 4 for r in readers), 15)
    gw.stop()
    per_reader = check_delivery(sub, expected)
    for reader in readers:
        events = per_reader[reader]
        offline = [e for e in events if e["event"] == "reader-offline"]
        assert len(offline) == 1, events
        for e in (e for e in events if e["event"] == "depart"):
            assert e["reason"] == "reader-offline"
            assert iso(e["last_seen"]) <= iso(offline[0]["time"])
            # At the end of the hold: 1 s after the reader went offline.
            assert 0.99 <= iso(e["time"]) - iso(offline[0]["time"]) <= 1.5, e
        assert f"reader {reader}: offline for longer than offline_hold_ms (1.0 s): the tags it held depart" in gw.log()


def test_the_log_tells_an_outage_from_start_to_end(site):
    broker, sub = site["broker"], site["sub"]
    tags = {"D0D0": (300, 60000)}
    sim, gw = door_and_shelf(site, tags, fault="unplug-after=2500,back-after=1500", log_level="info")
    readers = {"door": sim.uri("serial"), "shelf": sim.uri("hid")}
    wait_until("both arrivals", all_delivered(sub, {r: [("arrive", "D0D0")] for r in readers}), 10)
    broker.stop()
    time.sleep(1.0)
    broker.start()
    wait_until("both back online after the unplug", lambda: all(
        sum(1 for e in sub.events() if e["reader"] == r and e["event"] == "reader-online") >= 2
        for r in readers), 15)
    # A changed setting restarts the reader's watch with its field.
    gw.write_config(readers, depart_ms=DEPART_MS + 100)
    gw.signal(signal.SIGHUP)
    wait_until("the reload", lambda: "reload: 2 readers" in gw.log(), 10)
    time.sleep(0.5)
    gw.stop()
    log = gw.log()
    url = re.escape(f"tcp://127.0.0.1:{broker.port}")
    for reader, firmware, device in (("door", "1.5", r"/dev/pts/\d+"), ("shelf", "2.1", r"\S+\.sock")):
        assert re.search(rf"reader {reader}: online at address 0, firmware {firmware}, on {device}\n", log), log
        assert re.search(rf"reader {reader}: offline: the device went away \({device}: No such file or directory\); "
                         r"its 1 tags are held for up to 5 min 0 s\n", log), log
        away = re.search(rf"reader {reader}: online again at address 0, firmware {firmware}, on {device} "
                         r"\(away (\d+\.\d) s\)\n", log)
        assert away and 1.0 <= float(away.group(1)) <= 4.0, log
        assert re.search(rf"reload: reader {reader} changed \(depart_after_ms {DEPART_MS} -> {DEPART_MS + 100}\); "
                         r"restarted, its 1 tags carried over\n", log), log
    assert re.search(rf"broker {url} disconnected: \S", log), log
    assert re.search(rf"broker {url}: next connection attempt in 0\.25 s\n", log), log
    assert re.search(rf"broker {url} connected\n", log), log
    # The time without a broker: the broker was stopped for a second.
    again = re.findall(rf"broker {url} connected again, (\d+\.\d) s without a broker\n", log)
    assert again and 0.9 <= float(again[0]) <= 5.0, log
    # At info: no line per tag.
    assert "D0D0" not in log, log
    # Nothing invented by the broker's absence, the unplug or the reload.
    check_delivery(sub, {r: [("arrive", "D0D0")] for r in readers})


def test_portal_of_two_emulated_readers_both_ways(site):
    """A door of two emulated HID readers, 20 tags through it at 10 tags/s,
    every other one the other way, several in the doorway at once: one pass
    per tag, its direction right, crossing when the second side first read it."""
    home, broker, sub = site["home"], site["broker"], site["sub"]
    outer, inner, way, enter = [], [], {}, {}
    for i in range(20):
        t = epc(0x500 + i)
        t0 = 500 + 100 * i
        first, second = (outer, inner) if i % 2 == 0 else (inner, outer)
        way[t] = "in" if i % 2 == 0 else "out"
        enter[t] = t0 + 600
        first += [(t0, f"+{t}"), (t0 + 1200, f"-{t}")]
        second += [(t0 + 600, f"+{t}"), (t0 + 1800, f"-{t}")]
    sim_out = Sim(home, "out", outer, hid="out")
    sim_in = Sim(home, "in", inner, hid="in")
    site["sims"] += [sim_out, sim_in]
    # Each schedule's clock starts between its sim's launch and its ready:
    # the two clocks differ by less than this, well inside the 600 ms between sides.
    skew = max(sim_out.ready, sim_in.ready) - min(sim_out.launched, sim_in.launched)
    assert skew < 0.4, skew
    gw = Gateway(home, broker.port, {"door-out": sim_out.uri("hid"), "door-in": sim_in.uri("hid")})
    gw.config.write_text(gw.config.read_text() + '[[portal]]\nname = "door"\nouter = "door-out"\n'
                         'inner = "door-in"\nwindow_ms = 2000\nbiz_step_in = "receiving"\nbiz_step_out = "shipping"\n')
    site["gateway"] = gw
    gw.start()
    passes = lambda: [e for e in sub.events() if e["event"] == "pass"]  # noqa: E731
    wait_until("a pass of every tag", lambda: len({p["epc"] for p in passes()}) == 20, 20)
    time.sleep(2.5)  # past every visit's end: no second pass comes late
    gw.stop()
    got = {}
    for p in passes():
        assert p["epc"] not in got, f"{p['epc']} passed twice"
        got[p["epc"]] = p
    assert {t: p["direction"] for t, p in got.items()} == way
    for t, p in got.items():
        assert p["location"]["biz_step"] == ("receiving" if way[t] == "in" else "shipping")
        assert p["outer"]["level"] == 0x80 and p["inner"]["level"] == 0x80
        # Crossed at the second side's first read: its schedule time, give or
        # take the sims' start and a round of the engine.
        crossed = iso(p["crossed"]) - sim_out.launched
        assert enter[t] / 1000 - 0.1 <= crossed <= enter[t] / 1000 + skew + 0.5, (t, crossed, enter[t])
    check_delivery(sub, {"door-out": tag_events(way), "door-in": tag_events(way)})
