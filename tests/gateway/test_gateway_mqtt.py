"""qm900-gateway against a private mosquitto on a loopback port, with
scripted readers (the test build, gateway_scripted): broker restarts, a
gateway killed with SIGKILL, a broker that is away at start, a full spool,
reloads, retained statuses and the last will, the retained present field
and the consumer it serves (one started late, one after a broker restart),
topics per kind, bad configurations.

A durable subscriber (mosquitto_sub, clean session off) records everything;
the broker keeps its sessions in a file in the test's directory so that the
subscriber's session survives the broker restarts these tests make.
Every published object is checked against its schema in gateway/ (times
with a date-time format check of our own: jsonschema's needs a package
Debian does not install). Every wait is bounded.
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
PRESENT_SCHEMA = json.loads((SCHEMAS / "present.schema.json").read_text())
GATEWAY_STATUS_SCHEMA = json.loads((SCHEMAS / "gateway-status.schema.json").read_text())
SITE = "site-1"

FORMATS = jsonschema.FormatChecker([])


@FORMATS.checks("date-time", raises=ValueError)
def is_date_time(text):
    """The gateway's own form: 2024-05-01T12:00:00.123Z, a real day and time."""
    if not isinstance(text, str):
        return True
    datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ")
    return len(text) == 24


def validate(payload, schema):
    jsonschema.Draft7Validator(schema, format_checker=FORMATS).validate(payload)


# The level of each kind under .../events with topic_layout = "per-kind".
KIND_LEVEL = {"arrive": "arrive", "depart": "depart", "seen": "seen", "stats": "stats",
              "reader-online": "reader", "reader-offline": "reader", "pass": "pass"}


def schema_of(topic):
    """The schema of what the gateway publishes on `topic` (None: not one of its topics)."""
    parts = topic.split("/")
    if len(parts) >= 4 and parts[0] == "qm900":
        if parts[3] == "events" and len(parts) in (4, 5):
            return EVENT_SCHEMA
        if len(parts) == 4 and parts[2] == "gateway":
            return GATEWAY_STATUS_SCHEMA if parts[3] == "status" else None
        if len(parts) == 4:
            return {"status": STATUS_SCHEMA, "present": PRESENT_SCHEMA}.get(parts[3])
    return None

if not GATEWAY or not Path(GATEWAY).exists():
    pytest.skip("QM900_GATEWAY does not name the test build of the gateway", allow_module_level=True)


def now_ms():
    return int(time.time() * 1000)


# A cross build's gateway runs under qemu-user, several times slower: its
# waits are stretched by QM900_TIME_SCALE (ctest sets it for such builds).
TIME_SCALE = float(os.environ.get("QM900_TIME_SCALE", "1"))


def wait_until(what, predicate, timeout):
    """Polls `predicate` every 50 ms until it holds or `timeout` s pass
    (times QM900_TIME_SCALE)."""
    timeout *= TIME_SCALE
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
    def __init__(self, tmp, persistence=True, name="broker"):
        self.port = free_port()
        self.dir = tmp / name
        self.dir.mkdir()
        self.conf = self.dir / "mosquitto.conf"
        self.conf.write_text(
            f"listener {self.port} 127.0.0.1\n"
            "allow_anonymous true\n"
            f"persistence {'true' if persistence else 'false'}\n"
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
    """mosquitto_sub with a durable session on qm900/# (or `topics`), lines kept in a file."""

    def __init__(self, broker, tmp, name="recorder", topics=("qm900/#",)):
        self.path = tmp / f"{name}.out"
        self.out = open(self.path, "wb")
        filters = [arg for t in topics for arg in ("-t", t)]
        self.proc = subprocess.Popen(
            [MOSQUITTO_SUB, "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1", "-c", "-i", name,
             *filters, "-v"],
            stdout=self.out, stderr=subprocess.STDOUT)
        # Subscribed once the retained statuses (if any) come, or after a moment.
        time.sleep(0.3)

    def messages(self):
        """(topic, object) in arrival order; object None for an empty (clearing) message."""
        out = []
        data = self.path.read_bytes()
        # mosquitto_sub may be in the middle of a line: only whole lines count.
        data = data[:data.rfind(b"\n") + 1]
        for line in data.decode("utf-8", "replace").splitlines():
            topic, _, payload = line.partition(" ")
            if "/" in topic:  # not one of mosquitto_sub's own messages
                # mosquitto_sub -v shows an empty payload as (null).
                out.append((topic, None if payload in ("", "(null)") else json.loads(payload)))
        return out

    def events(self):
        return [p for t, p in self.messages() if schema_of(t) is EVENT_SCHEMA]

    def statuses(self, reader):
        return [p for t, p in self.messages() if t == f"qm900/{SITE}/{reader}/status" and p is not None]

    def presents(self, reader):
        return [p for t, p in self.messages() if t == f"qm900/{SITE}/{reader}/present" and p is not None]

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            # mosquitto_sub caught between two reconnects can sit out a
            # SIGTERM on a loaded machine; what it received is already read.
            self.proc.kill()
            self.proc.wait(5)


class Gateway:
    """The scripted gateway (`program`) on its configuration, its output
    appended to its log."""

    program = GATEWAY
    log_level = "debug"

    def __init__(self, tmp, broker_port, readers, extra_mqtt="", extra_reader=None, tail=""):
        self.tmp = tmp
        self.config = tmp / "gateway.toml"
        self.log_path = tmp / "gateway.log"
        self.proc = None
        self.write_config(broker_port, readers, extra_mqtt, extra_reader, tail)

    def write_config(self, broker_port, readers, extra_mqtt="", extra_reader=None, tail=""):
        """extra_reader: {name: more lines of that [[reader]]}; tail: sections after the readers."""
        backoff = "" if "reconnect_max_s" in extra_mqtt else "reconnect_max_s = 1\n"
        text = (f'site = "{SITE}"\n[mqtt]\nurl = "tcp://127.0.0.1:{broker_port}"\n'
                f'client_id = "gw-{self.tmp.name}"\nspool = "{self.tmp}/spool"\n'
                f"keepalive_s = 5\n{backoff}{extra_mqtt}\n")
        for name, script in readers.items():
            text += f'[[reader]]\nname = "{name}"\ndevice = "script:{script}"\ndepart_after_ms = 1000\n'
            text += (extra_reader or {}).get(name, "")
        self.config.write_text(text + tail)

    def start(self, **popen):
        """popen: more for subprocess.Popen (env, preexec_fn)."""
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([self.program, "-c", str(self.config), "--log-level", self.log_level],
                                     stdout=log, stderr=log, **popen)

    def log(self):
        return self.log_path.read_text(errors="replace")

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(30)
        assert rc == 0, (rc, self.log()[-3000:])

    def kill(self):
        self.proc.kill()
        self.proc.wait(10)

    def end(self):
        """A test's clean-up, whatever happened: killed if it still runs."""
        if self.proc and self.proc.poll() is None:
            self.kill()


@pytest.fixture
def site(tmp_path):
    """A broker, a recorder subscribed to qm900/#, and clean-up of both."""
    broker = Broker(tmp_path)
    broker.start()
    sub = Subscriber(broker, tmp_path)
    parts = {"broker": broker, "sub": sub, "gateways": []}
    yield parts
    for g in parts["gateways"]:
        g.end()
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
        schema = schema_of(topic)
        assert schema, f"a message on {topic}"
        if payload is None:
            continue  # a removed reader's retained topic, cleared
        validate(payload, schema)
        if schema is not EVENT_SCHEMA:
            continue
        base = f"qm900/{payload['site']}/{payload['reader']}/events"
        assert topic in (base, f"{base}/{KIND_LEVEL[payload['event']]}"), topic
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


def state_changes(statuses):
    """(status, reason) at each change; a status published again with new counts is no change."""
    seq = []
    for s in statuses:
        if not seq or seq[-1] != (s["status"], s.get("reason")):
            seq.append((s["status"], s.get("reason")))
    return seq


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
        gw.end()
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
        return state_changes(sub.statuses(reader))

    wait_until("b offline and back", lambda: status_seq("b")[-3:] == [
        ("online", None), ("offline", "reader"), ("online", None)], 10)
    assert [s for s in sub.statuses("b") if s["status"] == "offline"][0]["error"]
    wait_until("a online", lambda: status_seq("a") and status_seq("a")[-1] == ("online", None), 10)
    # The retained status counts the field and gives the last rates (the
    # scripted reader makes a round a second, one read of AA each), so a
    # dashboard that starts has them without any stats event.
    wait_until("a's status to count AA", lambda: sub.statuses("a")[-1]["tags_present"] == 1, 10)
    wait_until("a's rates", lambda: (sub.statuses("a")[-1]["rounds_per_s"],
                                     sub.statuses("a")[-1]["reads_per_s"]) == (1.0, 1.0), 10)
    online_since = sub.statuses("a")[-1]["since"]

    gateway = wait_until("the gateway's status online", lambda: (lambda g: g if g and g[-1]["status"] == "online"
                                                                else None)(sub.statuses("gateway")), 10)
    assert all(s["gateway_status"] == f"qm900/{SITE}/gateway/status" for s in sub.statuses("a"))
    killed_at = datetime.now(timezone.utc)
    gw.kill()
    # One will for the whole gateway, on its own status topic; the readers'
    # statuses stay as the gateway last knew them.
    wait_until("the will", lambda: state_changes(sub.statuses("gateway"))[-1] == ("offline", "gateway-lost"), 10)
    will = sub.statuses("gateway")[-1]
    # Its since: when that connection was made, before the loss.
    since = datetime.strptime(will["since"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
    assert since <= killed_at and will["gateway"] == gateway[-1]["gateway"]
    assert sub.statuses("a")[-1]["since"] == online_since  # counts and rates are no new status
    assert status_seq("a")[-1] == ("online", None)

    def retained():
        out = subprocess.run([MOSQUITTO_SUB, "-h", "127.0.0.1", "-p", str(broker.port), "-t",
                              f"qm900/{SITE}/+/status", "-v", "-C", "3", "-W", "5"],
                             capture_output=True, text=True, timeout=10).stdout
        return {line.split(" ", 1)[0].split("/")[2]: json.loads(line.split(" ", 1)[1])
                for line in out.splitlines()}

    standing = retained()
    assert sorted(standing) == ["a", "b", "gateway"]
    for name, status in standing.items():
        validate(status, schema_of(f"qm900/{SITE}/{name}/status"))
    assert (standing["gateway"]["status"], standing["gateway"]["reason"]) == ("offline", "gateway-lost")

    gw.start()
    wait_until("online again", lambda: state_changes(sub.statuses("gateway"))[-1] == ("online", None), 10)
    gw.stop()
    assert "stay in the spool" not in gw.log()  # the final departure went out before the exit
    final = retained()
    assert sorted(final) == ["a", "b", "gateway"]
    for status in final.values():
        assert (status["status"], status["reason"]) == ("offline", "stopped")
    check_delivery(sub, {"a": [("arrive", "AA"), ("depart", "AA")]})


def broker_connections(pid, port):
    """The process's established TCP connections to 127.0.0.1:`port` (/proc, IPv4)."""
    inodes = set()
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        f = line.split()
        if f[3] == "01" and int(f[2].split(":")[1], 16) == port:
            inodes.add(f[9])
    wanted = {f"socket:[{i}]" for i in inodes}
    found = 0
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            found += os.readlink(fd) in wanted
        except FileNotFoundError:
            pass  # closed meanwhile
    return found


def test_many_readers_share_two_connections(site, tmp_path):
    """40 readers: two broker connections, a thread per reader and a few more,
    and every reader's retained status there."""
    broker, sub = site["broker"], site["sub"]
    n = 40
    gw = Gateway(tmp_path, broker.port, {
        f"r{i}": write_script(tmp_path / f"r{i}.script", [(100 + 10 * i, f"+{epc(i)}")]) for i in range(n)})
    site["gateways"].append(gw)
    gw.start()
    wait_until("every reader's status", lambda: all(sub.statuses(f"r{i}") for i in range(n)), 15)
    wait_until("every arrival", all_delivered(sub, {f"r{i}": [("arrive", epc(i))] for i in range(n)}), 15)
    assert broker_connections(gw.proc.pid, broker.port) == 2
    threads = len(os.listdir(f"/proc/{gw.proc.pid}/task"))
    assert threads <= n + 16, threads
    gw.stop()


def test_mqtt5_properties_and_refusals(tmp_path):
    """protocol = 5 on a mosquitto whose ACL refuses reader b's topics: a's
    events flow with their user properties and content type, b's are set
    aside in the dead-letter file with their reason, and the queue never
    stops for them."""
    broker = Broker(tmp_path)
    acl = broker.dir / "acl"
    acl.write_text("topic read qm900/#\n"
                   f"topic write qm900/{SITE}/a/#\n"
                   f"topic write qm900/{SITE}/gateway/#\n")
    broker.conf.write_text(broker.conf.read_text() + f"acl_file {acl}\n")
    broker.start()
    out = open(tmp_path / "v5.out", "wb")
    sub = subprocess.Popen([MOSQUITTO_SUB, "-h", "127.0.0.1", "-p", str(broker.port), "-V", "5", "-q", "1",
                            "-t", f"qm900/{SITE}/+/events", "-F", "%t|%C|%P|%p"], stdout=out)
    tags_a = {epc(i): (100 + 150 * i, 400 + 150 * i) for i in range(4)}
    tags_b = {epc(100 + i): (150 + 150 * i, 450 + 150 * i) for i in range(4)}
    gw = Gateway(tmp_path, broker.port, {"a": write_script(tmp_path / "a.script", presence(tags_a)),
                                         "b": write_script(tmp_path / "b.script", presence(tags_b))},
                 extra_mqtt="protocol = 5\nsession_expiry_s = 60\nmessage_expiry_s = 3600\n")
    dead = tmp_path / "spool" / "dead-letter.jsonl"
    try:
        time.sleep(0.3)
        gw.start()

        def lines():
            return [line.split("|", 3) for line in (tmp_path / "v5.out").read_text().splitlines()]

        def set_aside():
            return [json.loads(line) for line in dead.read_text().splitlines()] if dead.exists() else []

        # b's online, 4 arrivals and 4 departures, all refused.
        wait_until("b's events set aside", lambda: len(set_aside()) >= 9, 15)
        wait_until("a's events", lambda: {("arrive", t) for t in tags_a} | {("depart", t) for t in tags_a} <= {
            (json.loads(p)["event"], json.loads(p).get("epc")) for _, _, _, p in lines()}, 15)
        for topic, content_type, props, payload in lines():
            event = json.loads(payload)
            assert topic == f"qm900/{SITE}/a/events"
            assert content_type == "application/json"
            assert props.split(" ") == [f"id:{event['id']}", "reader:a", f"event:{event['event']}"]
        refused = set_aside()
        assert {r["reason_code"] for r in refused} == {0x87}
        assert all(r["topic"] == f"qm900/{SITE}/b/events" and r["event"]["reader"] == "b" for r in refused)
        assert {(r["event"]["event"], r["event"]["epc"]) for r in refused if r["event"]["epc"]} == set(
            tag_events(tags_b))
        assert len({r["event"]["id"] for r in refused}) == len(refused)
        assert "set aside in the dead-letter file" in gw.log()
        gw.stop()
        # Acknowledged by their refusal: nothing waits in the spool for a retry.
        assert "stay in the spool" not in gw.log()
    finally:
        gw.end()
        sub.terminate()
        sub.wait(5)
        broker.stop()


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
        gw.end()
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


def retained_now(broker, *filters, wait=1):
    """{topic: object} of what the broker holds retained under `filters` now
    (mosquitto_sub takes whole seconds to wait)."""
    args = [MOSQUITTO_SUB, "-h", "127.0.0.1", "-p", str(broker.port), "--retained-only", "-v", "-W", str(wait)]
    for f in filters:
        args += ["-t", f]
    out = subprocess.run(args, capture_output=True, text=True, timeout=wait + 10).stdout
    found = {}
    for line in out.splitlines():
        topic, _, payload = line.partition(" ")
        found[topic] = json.loads(payload)
    return found


def test_topics_per_kind(site, tmp_path):
    broker, sub = site["broker"], site["sub"]
    arrivals = Subscriber(broker, tmp_path, name="arrivals", topics=(f"qm900/{SITE}/+/events/arrive",))
    tags = {epc(i): (200 + 300 * i, 900 + 300 * i) for i in range(5)}
    steps = presence(tags) + [(1000, "offline"), (1400, "online")]
    gw = Gateway(tmp_path, broker.port, {"a": write_script(tmp_path / "a.script", steps)},
                 extra_mqtt='topic_layout = "per-kind"', extra_reader={"a": "seen_ms = 500\nstats_ms = 500\n"})
    site["gateways"].append(gw)
    try:
        gw.start()
        wait_until("every event", all_delivered(sub, {"a": tag_events(tags)}), 15)
        gw.stop()
        per_reader = check_delivery(sub, {"a": tag_events(tags)})
        events = [(t, p) for t, p in sub.messages() if schema_of(t) is EVENT_SCHEMA]
        assert {p["event"] for _, p in events} == set(KIND_LEVEL) - {"pass"}  # every kind of a reader came
        for topic, p in events:
            assert topic == f"qm900/{SITE}/a/events/{KIND_LEVEL[p['event']]}", topic
        # One sequence for all kinds: in the order the broker delivered them.
        ids = [e["id"] for e in per_reader["a"]]
        assert ids == sorted(ids)
        # A consumer of arrivals gets those and nothing else.
        got = [p for _, p in arrivals.messages()]
        assert [p["id"] for p in got] == [e["id"] for e in per_reader["a"] if e["event"] == "arrive"]
    finally:
        arrivals.close()


def test_a_removed_reader_leaves_nothing_retained(site, tmp_path):
    """Its status, present and discovery configs are cleared (empty retained
    messages): removed on SIGHUP, removed while the broker is away, and
    removed while the gateway was stopped."""
    broker, sub = site["broker"], site["sub"]
    scripts = {r: write_script(tmp_path / f"{r}.script", [(100, f"+{r.upper() * 2}")]) for r in "abcd"}
    tail = "[homeassistant]\ndiscovery = true\n"

    def config(names):
        gw.write_config(broker.port, {n: scripts[n] for n in names}, tail=tail)

    def standing(reader):
        return sorted(t for t in retained_now(broker, "qm900/#", "homeassistant/#")
                      if f"/{reader}/" in t or t.split("/")[2].endswith("__" + reader))

    gw = Gateway(tmp_path, broker.port, {n: scripts[n] for n in "abc"}, tail=tail)
    site["gateways"].append(gw)
    gw.start()
    for r in "abc":
        wait_until(f"{r}'s retained topics", lambda: len(standing(r)) == 5, 10)  # status, present, 3 configs
    config("ac")
    gw.signal(signal.SIGHUP)
    wait_until("b cleared", lambda: standing("b") == [], 10)
    cleared = {t for t, p in sub.messages() if p is None}
    assert {f"qm900/{SITE}/b/status", f"qm900/{SITE}/b/present"} <= cleared

    broker.stop()
    config("a")
    gw.signal(signal.SIGHUP)
    wait_until("the reload", lambda: "reload: reader c removed" in gw.log(), 10)
    broker.start()
    wait_until("c cleared once the broker is back", lambda: standing("c") == [], 10)

    gw.stop()
    config("d")  # a goes while the gateway is stopped
    gw.start()
    wait_until("d's retained topics", lambda: len(standing("d")) == 5, 10)
    wait_until("a cleared at the start", lambda: standing("a") == [], 10)
    assert "retained topics of readers no longer configured" in gw.log()
    gw.stop()
    kept = json.loads((tmp_path / "spool" / "retained.json").read_text())["topics"]
    assert sorted(kept) == standing("d")
    assert all(standing(r) == [] for r in "abc")


def test_home_assistant_discovery(site, tmp_path):
    """Three entities of one device per reader, in the format of Home
    Assistant's discovery (a schema written from its documentation), their
    templates rendering the reader's real statuses (Jinja, as Home Assistant
    renders them)."""
    jinja2 = pytest.importorskip("jinja2", reason="the templates are rendered with python3-jinja2")
    ha_schema = json.loads((Path(__file__).parent / "ha_discovery.schema.json").read_text())
    broker, sub = site["broker"], site["sub"]
    ha = Subscriber(broker, tmp_path, name="ha", topics=("ha/test/#",))
    steps = [(100, "+AA"), (150, "+BB"), (1500, "offline"), (2500, "online")]
    gw = Gateway(tmp_path, broker.port, {"shelf.1_a": write_script(tmp_path / "a.script", steps)},
                 tail='[homeassistant]\ndiscovery = true\nprefix = "ha/test"\n')
    site["gateways"].append(gw)
    try:
        gw.start()
        wait_until("b offline and online again", lambda: [
            s["status"] for s in sub.statuses("shelf.1_a")][-1:] == ["online"] and any(
            s["status"] == "offline" for s in sub.statuses("shelf.1_a")), 10)
        configs = wait_until("the configs with the firmware", lambda: (lambda c: c if len(c) == 3 and all(
            "sw_version" in p["device"] for p in c.values()) else None)(retained_now(broker, "ha/test/#")), 10)
        node = "qm900__site-1__shelf_d1_ua"  # '.' and '_' escaped: ids take A-Z a-z 0-9 _ - only
        assert sorted(configs) == [f"ha/test/binary_sensor/{node}/online/config",
                                   f"ha/test/sensor/{node}/reads_per_s/config",
                                   f"ha/test/sensor/{node}/tags_present/config"]
        env = jinja2.Environment()

        def render(template, status):
            return env.from_string(template).render(value_json=status).strip()

        statuses = sub.statuses("shelf.1_a")
        will = dict(statuses[-1], status="offline", reason="gateway-lost", tags_present=None,
                    rounds_per_s=None, reads_per_s=None)
        for topic, cfg in configs.items():
            component = topic.split("/")[2]
            validate(cfg, {**ha_schema, **ha_schema["definitions"][component]})
            assert cfg["state_topic"] == f"qm900/{SITE}/shelf.1_a/status"
            assert cfg["device"]["identifiers"] == [node] and cfg["device"]["sw_version"] == "1.5"
            assert cfg["availability_mode"] == "all"
            assert cfg["availability"][1]["topic"] == f"qm900/{SITE}/gateway/status"
            for gateway_status, shown in (("online", "payload_available"), ("offline", "payload_not_available")):
                assert render(cfg["availability"][1]["value_template"],
                              {"status": gateway_status}) == cfg["availability"][1][shown]
            avail = cfg["availability"][0]
            for status in statuses:
                # Available while the gateway watches the reader, online or not.
                assert render(avail["value_template"], status) == avail["payload_available"]
            assert render(avail["value_template"], will) == avail["payload_not_available"]
            assert render(avail["value_template"], dict(will, reason="stopped")) == avail["payload_not_available"]
            for status in statuses:
                value = render(cfg["value_template"], status)
                if component == "binary_sensor":
                    want = cfg["payload_on"] if status["status"] == "online" else cfg["payload_off"]
                    assert value == want
                elif topic.endswith("/tags_present/config"):
                    assert value == str(status["tags_present"])
                else:
                    assert float(value) == status["reads_per_s"]
        # Off by default: no discovery without [homeassistant].
        gw.stop()
        gw.write_config(broker.port, {"shelf.1_a": tmp_path / "a.script"})
        gw.start()
        wait_until("the configs removed", lambda: retained_now(broker, "ha/test/#") == {}, 10)
        gw.stop()
        assert [p for _, p in ha.messages()][-3:] == [None, None, None]
    finally:
        ha.close()


def test_a_broker_restart_brings_every_status_and_present_back_at_once(tmp_path):
    """A broker without persistence loses every retained message. The
    gateway publishes them again when it reconnects, all of them at once:
    here the links of its readers stand at other steps of their back-off
    (one reader was added while the broker was away), and the first
    connection back brings the others."""
    mqtt = pytest.importorskip("paho.mqtt.client", reason="the listener is python3-paho-mqtt")
    broker = Broker(tmp_path, persistence=False)
    broker.start()
    scripts = {r: write_script(tmp_path / f"{r}.script", [(100, f"+{r.upper() * 2}")]) for r in "ab"}
    gw = Gateway(tmp_path, broker.port, {"a": scripts["a"]}, extra_mqtt="reconnect_max_s = 4")
    arrived = {}  # topic -> (monotonic time of its first message after the restart, object)
    listener = mqtt.Client(client_id="listener", clean_session=True)
    listener.on_message = lambda c, u, m: arrived.setdefault(m.topic, (time.monotonic(), json.loads(m.payload)))
    try:
        gw.start()
        wait_until("a's present", lambda: f"qm900/{SITE}/a/present" in retained_now(broker, "qm900/#"), 10)
        broker.stop()
        time.sleep(6.0)  # a's links are at their 4 s cap: the next attempts come 7.75 s and 11.75 s after the loss
        gw.write_config(broker.port, scripts, extra_mqtt="reconnect_max_s = 4")
        gw.signal(signal.SIGHUP)  # b's link starts its own back-off: 6.25, 6.75, 7.75, 9.75 s
        time.sleep(2.0)
        broker.start()  # at 8 s, empty; b's link comes back first, at 9.75 s
        listener.connect("127.0.0.1", broker.port)
        listener.subscribe([(f"qm900/{SITE}/+/status", 1), (f"qm900/{SITE}/+/present", 1)])
        listener.loop_start()
        want = {f"qm900/{SITE}/{r}/{leaf}" for r in "ab" for leaf in ("status", "present")}
        wait_until("every status and present", lambda: want <= set(arrived), 15)
        times = [arrived[t][0] for t in want]
        # Without the links waking each other, a's would wait until 11.75 s.
        assert max(times) - min(times) < 1.0, {t: round(arrived[t][0] - min(times), 3) for t in want}
        for topic in want:
            validate(arrived[topic][1], schema_of(topic))
        assert arrived[f"qm900/{SITE}/a/present"][1]["tags"][0]["epc"] == "AA"
        assert {arrived[f"qm900/{SITE}/{r}/status"][1]["status"] for r in "ab"} == {"online"}
        gw.stop()
    finally:
        listener.loop_stop()
        gw.end()
        broker.stop()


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
