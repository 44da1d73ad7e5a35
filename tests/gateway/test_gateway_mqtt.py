"""qm900-gateway against a private mosquitto on a loopback port, with
scripted readers (the test build, gateway_scripted): broker restarts, a
gateway killed with SIGKILL, a broker that is away at start, a full spool,
reloads, retained statuses and the last will, bad configurations.

A durable subscriber (mosquitto_sub, clean session off) records everything;
the broker keeps its sessions in a file in the test's directory so that the
subscriber's session survives the broker restarts these tests make.
Every published object is checked against gateway/event.schema.json or
gateway/status.schema.json. Every wait is bounded.
"""
import json
import os
import pwd
import signal
import socket
import subprocess
import time
from collections import Counter, defaultdict
from datetime import datetime, timezone
from pathlib import Path

import jsonschema
import pytest

GATEWAY = os.environ.get("QM900_GATEWAY", "")
MOSQUITTO = os.environ.get("QM900_MOSQUITTO", "mosquitto")
MOSQUITTO_SUB = os.environ.get("QM900_MOSQUITTO_SUB", "mosquitto_sub")
SCHEMAS = Path(os.environ.get("QM900_GATEWAY_SCHEMAS", Path(__file__).parents[2] / "gateway"))

EVENT_SCHEMA = json.loads((SCHEMAS / "event.schema.json").read_text())
STATUS_SCHEMA = json.loads((SCHEMAS / "status.schema.json").read_text())
SITE = "site-1"

if not GATEWAY or not Path(GATEWAY).exists():
    pytest.skip("QM900_GATEWAY does not name the test build of the gateway", allow_module_level=True)


def now_ms():
    return int(time.time() * 1000)


def wait_until(what, predicate, timeout):
    """Polls `predicate` every 50 ms until it holds or `timeout` s pass."""
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            pytest.fail(f"gave up after {timeout} s waiting for {what}")
        time.sleep(0.05)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    def __init__(self, tmp):
        self.port = free_port()
        self.dir = tmp / "broker"
        self.dir.mkdir()
        self.conf = self.dir / "mosquitto.conf"
        self.conf.write_text(
            f"listener {self.port} 127.0.0.1\n"
            "allow_anonymous true\n"
            "persistence true\n"
            f"persistence_location {self.dir}/\n"
            # As root mosquitto would switch to its own user, which cannot
            # write the test's directory.
            f"user {pwd.getpwuid(os.geteuid()).pw_name}\n"
        )
        self.log = open(self.dir / "broker.log", "ab")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([MOSQUITTO, "-c", str(self.conf)], stdout=self.log, stderr=self.log)

        def accepts():
            if self.proc.poll() is not None:
                pytest.fail(f"mosquitto exited: {(self.dir / 'broker.log').read_text()[-2000:]}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return True
            except OSError:
                return False

        wait_until("mosquitto to listen", accepts, 10)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc = None


class Subscriber:
    """mosquitto_sub with a durable session on qm900/#, lines kept in a file."""

    def __init__(self, broker, tmp, name="recorder"):
        self.path = tmp / f"{name}.out"
        self.out = open(self.path, "wb")
        self.proc = subprocess.Popen(
            [MOSQUITTO_SUB, "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1", "-c", "-i", name,
             "-t", "qm900/#", "-v"],
            stdout=self.out, stderr=subprocess.STDOUT)
        # Subscribed once the retained statuses (if any) come, or after a moment.
        time.sleep(0.3)

    def messages(self):
        out = []
        data = self.path.read_bytes()
        # mosquitto_sub may be in the middle of a line: only whole lines count.
        data = data[:data.rfind(b"\n") + 1]
        for line in data.decode("utf-8", "replace").splitlines():
            topic, _, payload = line.partition(" ")
            if topic.startswith("qm900/"):
                out.append((topic, json.loads(payload)))
        return out

    def events(self):
        return [p for t, p in self.messages() if t.endswith("/events")]

    def statuses(self, reader):
        return [p for t, p in self.messages() if t == f"qm900/{SITE}/{reader}/status"]

    def close(self):
        self.proc.terminate()
        self.proc.wait(5)


class Gateway:
    def __init__(self, tmp, broker_port, readers, extra_mqtt="", extra_reader=None):
        self.tmp = tmp
        self.config = tmp / "gateway.toml"
        self.log_path = tmp / "gateway.log"
        self.proc = None
        self.write_config(broker_port, readers, extra_mqtt, extra_reader)

    def write_config(self, broker_port, readers, extra_mqtt="", extra_reader=None):
        """extra_reader: {name: more lines of that [[reader]]}."""
        text = (f'site = "{SITE}"\n[mqtt]\nurl = "tcp://127.0.0.1:{broker_port}"\n'
                f'client_id = "gw-{self.tmp.name}"\nspool = "{self.tmp}/spool"\n'
                f"reconnect_max_s = 1\nkeepalive_s = 5\n{extra_mqtt}\n")
        for name, script in readers.items():
            text += f'[[reader]]\nname = "{name}"\ndevice = "script:{script}"\ndepart_after_ms = 1000\n'
            text += (extra_reader or {}).get(name, "")
        self.config.write_text(text)

    def start(self):
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([GATEWAY, "-c", str(self.config), "--log-level", "debug"],
                                     stdout=log, stderr=log)

    def log(self):
        return self.log_path.read_text(errors="replace")

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(30)
        assert rc == 0, self.log()[-3000:]

    def kill(self):
        self.proc.kill()
        self.proc.wait(10)


@pytest.fixture
def site(tmp_path):
    """A broker, a recorder subscribed to qm900/#, and clean-up of both."""
    broker = Broker(tmp_path)
    broker.start()
    sub = Subscriber(broker, tmp_path)
    parts = {"broker": broker, "sub": sub, "gateways": []}
    yield parts
    for g in parts["gateways"]:
        if g.proc and g.proc.poll() is None:
            g.kill()
    sub.close()
    broker.stop()


def write_script(path, steps, start_ms=None):
    """steps: (ms, text) pairs, e.g. (200, "+E200000A")."""
    lines = [f"start {start_ms}"] if start_ms else []
    lines += [f"{ms} {what}" for ms, what in sorted(steps, key=lambda s: s[0])]
    path.write_text("\n".join(lines) + "\n")
    return path


def presence(tags):
    """tags: {epc: (enter_ms, leave_ms)} -> script steps."""
    steps = []
    for epc, (enter, leave) in tags.items():
        steps += [(enter, f"+{epc}"), (leave, f"-{epc}")]
    return steps


def check_delivery(sub, expected):
    """Schema, same-id-same-content, then per reader: first occurrences in id
    order and each (event, epc) exactly as expected. Returns the events
    after dropping repeated ids, per reader."""
    by_id = {}
    firsts = []
    for topic, payload in sub.messages():
        schema = EVENT_SCHEMA if topic.endswith("/events") else STATUS_SCHEMA
        jsonschema.validate(payload, schema)
        if not topic.endswith("/events"):
            continue
        assert topic == f"qm900/{payload['site']}/{payload['reader']}/events"
        if payload["id"] in by_id:
            assert by_id[payload["id"]] == payload, "a repeated id with other content"
            continue
        by_id[payload["id"]] = payload
        firsts.append(payload)
    per_reader = defaultdict(list)
    for p in firsts:
        per_reader[p["reader"]].append(p)
    for reader, events in per_reader.items():
        ids = [e["id"] for e in events]
        assert ids == sorted(ids), f"{reader}: events out of order"
    for reader, want in expected.items():
        got = Counter((e["event"], e["epc"]) for e in per_reader[reader] if e["event"] in ("arrive", "depart"))
        assert got == Counter(want), f"{reader}: {sorted(got.items())} != {sorted(Counter(want).items())}"
        # Each tag's arrival comes before its departure.
        seen = set()
        for e in per_reader[reader]:
            if e["event"] == "arrive":
                seen.add(e["epc"])
            elif e["event"] == "depart":
                assert e["epc"] in seen, f"{reader}: {e['epc']} departed before it arrived"
    return per_reader


def tag_events(tags):
    return [("arrive", epc) for epc in tags] + [("depart", epc) for epc in tags]


def epc(n):
    return f"E2003412{n:08X}"


def all_delivered(sub, expected):
    def check():
        got = defaultdict(set)
        for e in sub.events():
            got[e["reader"]].add((e["event"], e["epc"]))
        return all(set(want) <= got[r] for r, want in expected.items())
    return check


def test_broker_restarts_lose_nothing(site, tmp_path):
    broker, sub = site["broker"], site["sub"]
    tags_a = {epc(i): (200 + 450 * i, 1400 + 450 * i) for i in range(8)}
    tags_b = {epc(100 + i): (300 + 500 * i, 900 + 500 * i) for i in range(8)}
    steps_b = presence(tags_b) + [(1500, "offline"), (2100, "online")]
    gw = Gateway(tmp_path, broker.port, {
        "a": write_script(tmp_path / "a.script", presence(tags_a)),
        "b": write_script(tmp_path / "b.script", steps_b),
    })
    site["gateways"].append(gw)
    gw.start()
    t0 = time.monotonic()
    for down_at in (0.9, 2.1, 3.3):  # three outages of 0.6 s inside the 5 s of the scripts
        time.sleep(max(0, t0 + down_at - time.monotonic()))
        broker.stop()
        time.sleep(0.6)
        broker.start()
    expected = {"a": tag_events(tags_a), "b": tag_events(tags_b)}
    wait_until("every event at the subscriber", all_delivered(sub, expected), 30)
    gw.stop()
    wait_until("the final status", lambda: sub.statuses("a") and sub.statuses("a")[-1].get("reason") == "stopped", 10)
    per_reader = check_delivery(sub, expected)

    assert "unreachable" in gw.log()
    # b's outage is an event like the others (its status is the current
    # state only, and may skip it while the broker is away).
    kinds_b = [e["event"] for e in per_reader["b"]]
    assert kinds_b.count("reader-offline") == 1
    assert kinds_b.count("reader-online") == 2  # at start and after the outage
    assert sub.statuses("b")[-1]["reason"] == "stopped"


def test_killed_gateway_restarts_with_its_spool_and_its_field(site, tmp_path):
    broker, sub = site["broker"], site["sub"]
    start = now_ms() + 500
    tags = {
        "5A": (200, 7000),   # S: present across the crash: one arrival, one departure
        "7A": (400, 3200),   # T: leaves while the gateway is down
        "B0": (1500, 2100),  # B: comes and goes while the broker is down
        "DD": (3600, 6000),  # N: comes after the restart
    }
    script = write_script(tmp_path / "a.script", presence(tags), start_ms=start)
    gw = Gateway(tmp_path, broker.port, {"a": script})
    site["gateways"].append(gw)
    gw.start()

    def at(ms):
        time.sleep(max(0, (start + ms - now_ms()) / 1000))

    wait_until("S and T arrive", all_delivered(sub, {"a": [("arrive", "5A"), ("arrive", "7A")]}), 10)
    broker.stop()
    at(2700)
    gw.kill()  # B's arrival and departure are only in the spool now
    killed_at = now_ms()
    broker.start()
    at(3500)
    gw.start()
    expected = {"a": tag_events(tags)}
    wait_until("every event", all_delivered(sub, expected), 20)
    gw.stop()
    per_reader = check_delivery(sub, expected)

    events = {(e["event"], e["epc"]): e for e in per_reader["a"]}
    t_depart = events[("depart", "7A")]
    # T departed with its own last-seen time, from before the crash.
    last_seen = datetime.strptime(t_depart["last_seen"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=timezone.utc).timestamp()
    assert start / 1000 + 0.4 <= last_seen <= killed_at / 1000
    assert "publishing" in gw.log() and "events that waited in the spool" in gw.log()
    assert "2 tags carried over" in gw.log()


def test_broker_away_at_start(tmp_path):
    broker = Broker(tmp_path)
    broker.start()
    sub = Subscriber(broker, tmp_path)  # its session waits in the broker's file
    broker.stop()
    tags = {epc(i): (100 + 100 * i, 600 + 100 * i) for i in range(6)}
    gw = Gateway(tmp_path, broker.port, {"a": write_script(tmp_path / "a.script", presence(tags))})
    try:
        gw.start()
        wait_until("the gateway to say the broker is away",
                   lambda: "unreachable: Connection refused" in gw.log(), 10)
        time.sleep(1.5)  # the script runs its course while the broker is away
        assert gw.proc.poll() is None, "the gateway gave up"
        broker.start()
        expected = {"a": tag_events(tags)}
        wait_until("every event", all_delivered(sub, expected), 20)
        gw.stop()
        check_delivery(sub, expected)
        assert "events that waited in the spool" in gw.log()
    finally:
        if gw.proc and gw.proc.poll() is None:
            gw.kill()
        sub.close()
        broker.stop()


def test_statuses_and_the_last_will(site, tmp_path):
    broker, sub = site["broker"], site["sub"]
    gw = Gateway(tmp_path, broker.port, {
        "a": write_script(tmp_path / "a.script", [(100, "+AA")]),
        "b": write_script(tmp_path / "b.script", [(1500, "offline"), (2500, "online")]),
    })
    site["gateways"].append(gw)
    gw.start()

    def status_seq(reader):
        return [(s["status"], s.get("reason")) for s in sub.statuses(reader)]

    wait_until("b offline and back", lambda: status_seq("b")[-3:] == [
        ("online", None), ("offline", "reader"), ("online", None)], 10)
    assert [s for s in sub.statuses("b") if s["status"] == "offline"][0]["error"]
    wait_until("a online", lambda: status_seq("a") and status_seq("a")[-1] == ("online", None), 10)

    gw.kill()
    for reader in ("a", "b"):
        wait_until(f"the will for {reader}",
                   lambda: status_seq(reader)[-1] == ("offline", "gateway-lost"), 10)

    def retained():
        out = subprocess.run([MOSQUITTO_SUB, "-h", "127.0.0.1", "-p", str(broker.port), "-t",
                              f"qm900/{SITE}/+/status", "-v", "-C", "2", "-W", "5"],
                             capture_output=True, text=True, timeout=10).stdout
        return {line.split(" ", 1)[0].split("/")[2]: json.loads(line.split(" ", 1)[1])
                for line in out.splitlines()}

    for status in retained().values():
        jsonschema.validate(status, STATUS_SCHEMA)
        assert (status["status"], status["reason"]) == ("offline", "gateway-lost")

    gw.start()
    wait_until("online again", lambda: status_seq("a")[-1] == ("online", None), 10)
    gw.stop()
    assert "stay in the spool" not in gw.log()  # the final departure went out before the exit
    final = retained()
    assert sorted(final) == ["a", "b"]
    for status in final.values():
        assert (status["status"], status["reason"]) == ("offline", "stopped")
    check_delivery(sub, {"a": [("arrive", "AA"), ("depart", "AA")]})


def test_full_spool_drops_the_oldest(tmp_path):
    broker = Broker(tmp_path)
    broker.start()
    sub = Subscriber(broker, tmp_path)
    broker.stop()
    # 600 arrivals of ~330 bytes while the broker is away: more than 64 KiB.
    steps = [(100 + i // 4, f"+{epc(i)}") for i in range(600)]
    gw = Gateway(tmp_path, broker.port, {"a": write_script(tmp_path / "a.script", steps)},
                 extra_mqtt='spool_limit = "64KiB"')
    try:
        gw.start()
        wait_until("the spool to fill", lambda: "spool full" in gw.log(), 15)
        time.sleep(0.5)  # the script ends 250 ms after the start
        broker.start()
        wait_until("the newest arrival",
                   lambda: any(e["epc"] == epc(599) and e["event"] == "arrive" for e in sub.events()), 20)
        arrivals = [e for e in sub.events() if e["event"] == "arrive"]
        assert 0 < len(arrivals) < 600
        # What was kept is the newest, without a hole.
        seqs = sorted({int(e["id"].split("-")[1], 16) for e in arrivals})
        assert seqs == list(range(seqs[0], seqs[0] + len(seqs)))
        assert "dropped since start" in gw.log()
        gw.kill()
    finally:
        if gw.proc and gw.proc.poll() is None:
            gw.kill()
        sub.close()
        broker.stop()


def test_reload_keeps_the_readers_that_stay(site, tmp_path):
    broker, sub = site["broker"], site["sub"]
    tags_a = {epc(i): (100 + 400 * i, 700 + 400 * i) for i in range(8)}
    a = write_script(tmp_path / "a.script", presence(tags_a))
    b = write_script(tmp_path / "b.script", [(100, "+BB")])
    c = write_script(tmp_path / "c.script", [(100, "+CC"), (400, "-CC")])
    d = write_script(tmp_path / "d.script", [(0, "+DD")])  # there whenever it is watched
    gw = Gateway(tmp_path, broker.port, {"a": a, "b": b, "d": d})
    site["gateways"].append(gw)
    gw.start()
    wait_until("BB and DD", all_delivered(sub, {"b": [("arrive", "BB")], "d": [("arrive", "DD")]}), 10)
    # A broken file is refused and everything keeps running.
    good = gw.config.read_text()
    gw.config.write_text(good.replace('name = "b"', 'name = "b/x"'))
    gw.signal(signal.SIGHUP)
    wait_until("the refusal", lambda: "reload refused" in gw.log(), 10)
    assert f"{gw.config}:" in gw.log() and "name 'b/x'" in gw.log()
    time.sleep(0.5)
    # b goes, c comes, d changes: it restarts with DD carried over.
    gw.write_config(broker.port, {"a": a, "c": c, "d": d}, extra_reader={"d": "seen_ms = 5000\n"})
    gw.signal(signal.SIGHUP)
    expected = {"a": tag_events(tags_a), "b": [("arrive", "BB"), ("depart", "BB")],
                "c": [("arrive", "CC"), ("depart", "CC")], "d": [("arrive", "DD")]}
    wait_until("every event", all_delivered(sub, expected), 20)
    gw.stop()
    per_reader = check_delivery(sub, expected)
    assert [e["event"] for e in per_reader["a"]].count("reader-online") == 1  # a never restarted
    assert [e["event"] for e in per_reader["d"]].count("reader-online") == 2  # d did
    assert [e["reason"] for e in per_reader["b"] if e["event"] == "depart"] == ["removed"]
    assert sub.statuses("b")[-1]["reason"] == "stopped"
    assert "reload: reader b removed; its 1 tags depart" in gw.log()
    assert "reload: reader d changed (seen_ms 0 -> 5000); restarted, its 1 tags carried over" in gw.log()
    assert "reload: reader c added" in gw.log()


def test_a_stop_keeps_the_field_unless_the_reader_departs_on_stop(site, tmp_path):
    broker, sub = site["broker"], site["sub"]
    start = now_ms()
    keep = write_script(tmp_path / "keep.script", [(0, "+C1C1")], start_ms=start)
    leave = write_script(tmp_path / "leave.script", [(0, "+D1D1")], start_ms=start)
    gw = Gateway(tmp_path, broker.port, {"keep": keep, "leave": leave},
                 extra_reader={"leave": "depart_on_stop = true\n"})
    site["gateways"].append(gw)
    for run in range(2):
        gw.start()
        wait_until("both online", lambda: all(
            sum(1 for e in sub.events() if e["reader"] == r and e["event"] == "reader-online") > run
            for r in ("keep", "leave")), 10)
        wait_until("D1D1 arriving", lambda: sum(
            1 for e in sub.events() if e["reader"] == "leave" and e["event"] == "arrive") > run, 10)
        gw.stop()
        wait_until("D1D1 departing at the stop", lambda: sum(
            1 for e in sub.events() if e["reader"] == "leave" and e["event"] == "depart") > run, 10)
    # keep: one arrival across both runs, no departure; leave: both runs
    # depart their tag at the stop, and the next one announces it anew.
    per_reader = check_delivery(sub, {"keep": [("arrive", "C1C1")],
                                      "leave": [("arrive", "D1D1"), ("depart", "D1D1")] * 2})
    assert [e["reason"] for e in per_reader["leave"] if e["event"] == "depart"] == ["stop", "stop"]
    assert "(1 tags carried over)" in gw.log()  # keep's, on the second start


@pytest.mark.parametrize("body,line,fragment", [
    ('site = "s"\n[mqtt]\nurl = "tcp://127.0.0.1:1"\n[[reader]]\nname = "a"\ndevice = "com:3"\ncolour = 1\n',
     7, "unknown key 'colour'"),
    ('site = "s"\n[mqtt]\nurl = "tcp://127.0.0.1:1"\n[[reader]]\nname = "a"\ndevice = "usb:1"\n',
     6, "device 'usb:1': the URI is malformed"),
    ('site = "s"\n[mqtt]\nurl = "tcp://127.0.0.1:1"\n[[reader]]\ndevice = "com:3"\n', 4, "needs a name"),
    ('site = "s"\n[mqtt]\nurl = "tcp://127.0.0.1:1"\n[[reader]]\nname = "a"\ndevice = "com:3"\n'
     '[[reader]]\nname = "a"\ndevice = "com:4"\n', 8, "already used on line 5"),
    ('site = "s"\n[mqtt\n', 2, ""),
    ('site = "s"\n[mqtt]\nurl = "tcp://127.0.0.1:1"\nspool_limit = "17179869185GiB"\n[[reader]]\nname = "a"\n'
     'device = "com:3"\n', 4, "spool_limit must be a size"),
])
def test_bad_configuration_names_the_line(tmp_path, body, line, fragment):
    path = tmp_path / "bad.toml"
    path.write_text(body)
    for args in (["--check-config", str(path)], ["-c", str(path)]):
        r = subprocess.run([GATEWAY, *args], capture_output=True, text=True, timeout=20)
        assert r.returncode == 2, r.stderr
        assert f"{path}:{line}: " in r.stderr and fragment in r.stderr, r.stderr


def test_good_configuration_and_secrets(tmp_path):
    path = tmp_path / "good.toml"
    path.write_text('site = "s"\n[mqtt]\nurl = "tcp://127.0.0.1:1"\nuser = "gw"\npassword = "hunter2-secret"\n'
                    '[[reader]]\nname = "a"\ndevice = "com:3?baud=115200"\n')
    r = subprocess.run([GATEWAY, "--check-config", str(path)], capture_output=True, text=True, timeout=20)
    assert r.returncode == 0, r.stderr
    assert "usable (site s, 1 readers)" in r.stdout
    assert f"{path}:5: " in r.stderr and "in the clear" in r.stderr
    assert "hunter2-secret" not in r.stdout + r.stderr
    # The example that ships with the service is usable as it is.
    example = Path(__file__).parents[2] / "packaging" / "qm900-gateway.toml"
    r = subprocess.run([GATEWAY, "--check-config", str(example)], capture_output=True, text=True, timeout=20)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    r = subprocess.run([GATEWAY, "--help"], capture_output=True, text=True, timeout=20)
    assert r.returncode == 0 and "--check-config" in r.stdout and "SIGHUP" in r.stdout
