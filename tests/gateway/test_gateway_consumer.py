"""What a consumer gets from the broker: the retained present field in its
place among the events, a consumer that starts late or loses its session
in a broker restart and still misses nothing, and examples/consumer.py
through a gateway crash and a broker restart. The gateway is the test build
with scripted readers, the broker a private mosquitto, the reference a
durable recorder of everything (the MQTT tests' fixture).

Each test runs about 10 s; every wait is bounded.
"""
import json
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from test_gateway_mqtt import (EVENT_SCHEMA, MOSQUITTO_SUB, SITE, Gateway, all_delivered, epc, now_ms, presence,
                               schema_of, site, validate, wait_until, write_script)

pytest.importorskip("paho.mqtt.client", reason="examples/consumer.py needs python3-paho-mqtt")

EXAMPLE = Path(__file__).parents[2] / "examples" / "consumer.py"
PRESENT = 300  # present_ms of these tests: several presents a second


def event_key(id_text):
    instance, _, seq = id_text.partition("-")
    return instance, int(seq, 16)


class Recording:
    """The recorder's messages in the order the broker delivered them."""

    def __init__(self, sub):
        self.messages = sub.messages()
        for topic, payload in self.messages:
            if payload is not None:
                validate(payload, schema_of(topic))
        self.first = {}  # id -> (index of its first delivery, event)
        self.last = {}   # id -> index of its last delivery
        for i, (topic, p) in enumerate(self.messages):
            if schema_of(topic) is EVENT_SCHEMA:
                self.first.setdefault(p["id"], (i, p))
                self.last[p["id"]] = i

    def events(self, reader=None):
        """First deliveries in id order."""
        evs = [p for _, p in self.first.values() if reader is None or p["reader"] == reader]
        return sorted(evs, key=lambda e: event_key(e["id"]))

    def presents(self, reader):
        """(index of its first delivery, present); a repeat (QoS 1 again) is
        the same object, time included."""
        out, seen = [], set()
        for i, (t, p) in enumerate(self.messages):
            if t == f"qm900/{SITE}/{reader}/present" and p is not None:
                key = json.dumps(p, sort_keys=True)
                if key not in seen:
                    seen.add(key)
                    out.append((i, p))
        return out

    def field(self, reader, upto=None, extra=0):
        """The EPCs in the field after the reader's events up to id `upto`,
        and `extra` of its events after that."""
        tags = set()
        after = 0
        for e in self.events(reader):
            if upto is not None and event_key(e["id"]) > event_key(upto):
                if after == extra:
                    break
                after += 1
            if e["event"] in ("arrive", "seen"):
                tags.add(e["epc"])
            elif e["event"] == "depart":
                tags.discard(e["epc"])
        return tags


class Consumer:
    """examples/consumer.py as a user runs it; its lines kept in a file."""

    def __init__(self, tmp, broker, name, clean=False):
        self.path = tmp / f"{name}.jsonl"
        self.err = tmp / f"{name}.err"
        args = [sys.executable, str(EXAMPLE), "--host", "127.0.0.1", "--port", str(broker.port), "--site", SITE,
                "--client-id", name]
        self.proc = subprocess.Popen(args + (["--clean"] if clean else []), stdout=open(self.path, "wb"),
                                     stderr=open(self.err, "wb"))

    def lines(self):
        return [json.loads(line) for line in self.path.read_text().splitlines() if line.strip()]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        assert self.proc.wait(10) == 0, self.err.read_text()
        lines = self.lines()
        assert "field" in lines[-1], lines[-3:]
        return lines

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


@pytest.fixture
def consumers():
    started = []
    yield started
    for c in started:
        c.kill()


def flowing(base, n, first, every, stay):
    """n tags epc(base)..., one entering every `every` ms from `first`, each staying `stay` ms."""
    return {epc(base + i): (first + every * i, first + every * i + stay) for i in range(n)}


def last_departure_seen(consumer, readers):
    """The consumer has handled the departure of each reader's last tag."""
    def check():
        got = {(x.get("reader"), x.get("epc")) for x in consumer.lines() if x.get("event") == "depart"}
        return all((r, max(tags, key=lambda e: tags[e][1])) in got for r, tags in readers.items())
    return check


def start_gateway(site, tmp_path, readers, start_ms=None, extra_mqtt=""):
    scripts = {name: write_script(tmp_path / f"{name}.script", presence(tags), start_ms=start_ms)
               for name, tags in readers.items()}
    gw = Gateway(tmp_path, site["broker"].port, scripts, extra_mqtt=f"present_ms = {PRESENT}\n{extra_mqtt}")
    site["gateways"].append(gw)
    gw.start()
    return gw


def expected(readers):
    return {name: [("arrive", e) for e in tags] + [("depart", e) for e in tags] for name, tags in readers.items()}


def check_follows(rec, lines, reader, after_line=0):
    """From the consumer's present base on (the first present it took live
    after line `after_line`, else the last retained one before that), every
    event of the reader the recorder has is handled by the consumer exactly
    once; no id is handled twice. Returns the base."""
    mine = lines[after_line:]
    presents = [x for x in mine if x.get("present") == reader]
    assert presents, f"{reader}: the consumer took no present"
    live = [x for x in presents if not x["retained"]]
    base = (live or presents)[0]["id"]
    handled = [x["id"] for x in lines if x.get("reader") == reader and "event" in x]
    assert len(handled) == len(set(handled)), f"{reader}: an event handled twice"
    want = [e["id"] for e in rec.events(reader) if event_key(e["id"]) > event_key(base) and e["event"] != "seen"]
    missing = set(want) - set(handled)
    assert not missing, f"{reader}: events after the base {base} never handled: {sorted(missing)}"
    return base


def test_each_present_sits_in_its_place_among_the_events(site, tmp_path):
    """In the order the broker delivers them: every event up to a present's
    id came before it, every later one comes after it (again, if a
    reconnection sends it twice); what it lists is the field at its id, or
    a few events on. Through a broker restart, with a spool backlog."""
    broker, sub = site["broker"], site["sub"]
    readers = {"a": flowing(0, 30, 200, 150, 900), "b": flowing(100, 20, 300, 220, 700)}
    gw = start_gateway(site, tmp_path, readers)
    time.sleep(2.0)
    broker.stop()
    time.sleep(1.0)  # events wait in the spool meanwhile
    broker.start()
    wait_until("every event", all_delivered(sub, expected(readers)), 20)
    time.sleep(2 * PRESENT / 1000)
    gw.stop()
    rec = Recording(sub)
    for reader in readers:
        presents = rec.presents(reader)
        assert len(presents) >= 5, f"{reader}: {len(presents)} presents"
        for i, p in presents:
            pid = event_key(p["id"])
            for eid, (first, e) in rec.first.items():
                if event_key(eid)[0] != pid[0]:
                    continue
                if event_key(eid) <= pid:
                    assert first < i, f"{eid} came after the present {p['id']} that holds it"
                else:
                    assert rec.last[eid] > i, f"{eid} never came after the present {p['id']}"
            listed = {t["epc"] for t in p["tags"]}
            assert p["tags_present"] == len(listed) and not p["truncated"]
            assert any(rec.field(reader, p["id"], k) == listed for k in range(0, 40)), \
                f"{reader}: present {p['id']} lists {sorted(listed)}, the field at no id near it"
        # The last one is the field at the end: empty.
        assert presents[-1][1]["tags"] == []


def test_a_consumer_started_late_learns_the_field_and_misses_nothing(site, tmp_path, consumers):
    broker, sub = site["broker"], site["sub"]
    readers = {"a": flowing(0, 40, 200, 150, 1200), "b": flowing(100, 30, 300, 200, 900)}
    start_gateway(site, tmp_path, readers)
    time.sleep(2.5)  # tags come and go meanwhile
    late = Consumer(tmp_path, broker, "late", clean=True)
    consumers.append(late)
    wait_until("every event", all_delivered(sub, expected(readers)), 20)
    wait_until("the consumer to see the last departures", last_departure_seen(late, readers), 10)
    time.sleep(2 * PRESENT / 1000)
    lines = late.stop()
    rec = Recording(sub)
    for reader in readers:
        first = next(x for x in lines if x.get("reader") == reader or x.get("present") == reader)
        # The field came first, from the retained present...
        assert first.get("present") == reader and first["retained"], first
        # ...then every event after the first live present, once.
        check_follows(rec, lines, reader)
        assert lines[-1]["field"][reader] == sorted(rec.field(reader)) == []
    # It joined while tags were in the field: the retained present listed them.
    assert any(x.get("present") and x["tags"] > 0 for x in lines[:4])


def test_a_consumer_that_loses_its_session_in_a_broker_restart_misses_nothing(site, tmp_path, consumers):
    broker, sub = site["broker"], site["sub"]
    readers = {"a": flowing(0, 40, 200, 150, 1000)}
    gw = start_gateway(site, tmp_path, readers)
    c = Consumer(tmp_path, broker, "clean", clean=True)
    consumers.append(c)
    wait_until("the consumer subscribed", lambda: any(x.get("present") for x in c.lines()), 10)
    time.sleep(1.5)
    broker.stop()  # the clean session ends; events wait in the gateway's spool
    time.sleep(1.0)
    broker.start()
    wait_until("every event", all_delivered(sub, expected(readers)), 20)
    wait_until("the consumer back", lambda: sum(1 for x in c.lines() if x.get("connected")) >= 2, 15)
    wait_until("the consumer to see the last departure", last_departure_seen(c, readers), 15)
    time.sleep(2 * PRESENT / 1000)
    gw.stop()
    lines = c.stop()
    rec = Recording(sub)
    back = max(i for i, x in enumerate(lines) if x.get("connected"))
    assert lines[back]["session_present"] is False
    check_follows(rec, lines, "a", after_line=back)
    assert lines[-1]["field"]["a"] == sorted(rec.field("a"))


def test_example_consumer_through_a_gateway_crash_and_a_broker_restart(site, tmp_path, consumers):
    broker, sub = site["broker"], site["sub"]
    start = now_ms() + 1000
    readers = {"a": flowing(0, 25, 400, 250, 1300), "b": flowing(100, 18, 600, 320, 1000)}
    c = Consumer(tmp_path, broker, "example")  # a persistent session, as it ships
    consumers.append(c)
    wait_until("the consumer subscribed", lambda: any(x.get("connected") for x in c.lines()), 10)
    gw = start_gateway(site, tmp_path, readers, start_ms=start)

    def at(ms):
        time.sleep(max(0, (start + ms - now_ms()) / 1000))

    at(2500)
    gw.kill()
    at(3200)
    gw.start()  # the script goes on where it is; the spool resends what the broker did not acknowledge
    at(4800)
    broker.stop()
    time.sleep(0.8)
    broker.start()
    wait_until("every event", all_delivered(sub, expected(readers)), 25)
    wait_until("the consumer to have them too", lambda: sum(
        1 for x in c.lines() if x.get("event") in ("arrive", "depart")) >= 2 * (25 + 18), 15)
    gw.stop()
    # The gateway's own status is told apart from the readers'.
    wait_until("the gateway stopped", lambda: [(x["gateway"], x["reason"]) for x in c.lines()
                                               if "gateway" in x][-1:] == [("offline", "stopped")], 10)
    lines = c.stop()
    assert [(x["gateway"], x["reason"]) for x in lines if "gateway" in x][0] == ("online", None)
    assert sorted(lines[-1]["field"]) == ["a", "b"]
    rec = Recording(sub)
    for reader in readers:
        want = sorted((e["id"], e["event"], e["epc"]) for e in rec.events(reader) if e["event"] in ("arrive", "depart"))
        got = sorted((x["id"], x["event"], x["epc"]) for x in lines
                     if x.get("reader") == reader and x.get("event") in ("arrive", "depart"))
        assert got == want, f"{reader}: handled {len(got)} tag events, {len(want)} were published"
        assert lines[-1]["field"][reader] == sorted(rec.field(reader)) == []
        # Dwell from first_seen and last_seen: never more than the stay.
        stays = {e: (leave - enter) / 1000 for e, (enter, leave) in readers[reader].items()}
        assert all(0 <= x["dwell_s"] <= stays[x["epc"]] + 0.1 for x in lines
                   if x.get("reader") == reader and x.get("event") == "depart")


def test_a_crowded_field_is_cut_at_present_limit(site, tmp_path):
    broker = site["broker"]
    tags = {epc(i): (100 + 10 * i, 60000) for i in range(7)}
    start_gateway(site, tmp_path, {"a": tags}, extra_mqtt="present_limit = 4\n")

    def retained():
        out = subprocess.run([MOSQUITTO_SUB, "-h", "127.0.0.1", "-p", str(broker.port), "-t",
                              f"qm900/{SITE}/a/present", "-C", "1", "-W", "5"],
                             capture_output=True, text=True, timeout=10).stdout
        return json.loads(out) if out.strip() else None

    p = wait_until("a present of the whole field", lambda: (lambda p: p if p and p["tags_present"] == 7 else None)(
        retained()), 10)
    validate(p, schema_of(f"qm900/{SITE}/a/present"))
    assert p["truncated"] is True
    assert [t["epc"] for t in p["tags"]] == [epc(i) for i in range(4)]  # the oldest arrivals
