"""EPCIS out of the spool and portals, the program (test build, scripted
readers) against a private mosquitto and a capture endpoint of the tests'
own (epcis_capture.py: checks each document against epcis.schema.json and
keeps the events by eventID).

Every tag event the gateway publishes on MQTT must reach the capture server
as one ObjectEvent, whose eventID is the one derived from the MQTT event's
id (uuid5 of the site and the id), through a server that is down, answers
500s, answers garbage, is slow, refuses the token, refuses one document
(dead-letter file) and refuses events it holds (409), and through a kill -9
of the gateway. Passes of a portal's two readers: one per tag, its
direction right, at 10 tags/s. Every wait is bounded.
"""
import json
import os
import subprocess
import time
import uuid

import pytest

from epcis_capture import CaptureServer, validator
from test_gateway_http import Web, http_section, metric, promtool_check
from test_gateway_mqtt import (SITE, Gateway, Subscriber, all_delivered, check_delivery, now_ms, presence, site,  # noqa: F401
                               wait_until, write_script)

NAMESPACE = uuid.uuid5(uuid.NAMESPACE_URL, "urn:qm900:gateway:epcis-event")
TOKEN = "0123456789abcdef-epcis-token"


def gs1_epc(n):
    return f"3074257BF7194E40{n:08X}"


def raw_epc(n):
    return f"E2801160{n:016X}"


def event_id(e):
    return f"urn:uuid:{uuid.uuid5(NAMESPACE, SITE + '/' + e['id'])}"


def epcis_gateway(tmp, broker_port, readers, capture, epcis=None, extra_reader=None, tail=""):
    """The gateway with [epcis] to `capture`; `epcis`: keys over the defaults here (TOML values)."""
    token = tmp / "epcis.token"
    token.write_text(TOKEN + "\n")
    os.chmod(token, 0o600)
    keys = {"capture_url": f'"{capture.url}"', "token_file": f'"{token}"', "events": '["arrive", "depart", "pass"]',
            "batch_events": "5", "batch_ms": "100", "timeout_ms": "1000", "retry_max_ms": "800",
            "time_zone_offset": '"+01:00"'}
    keys.update(epcis or {})
    section = "[epcis]\n" + "".join(f"{k} = {v}\n" for k, v in keys.items())
    return Gateway(tmp, broker_port, readers, extra_reader=extra_reader, tail=tail + section)


@pytest.fixture
def capture():
    server = CaptureServer(token=TOKEN)
    yield server
    server.close()


def expected_objects(sub, kinds=("arrive", "depart", "pass")):
    """eventID -> the MQTT event it comes from, for the events EPCIS takes."""
    return {event_id(e): e for e in sub.events() if e["event"] in kinds}


def check_objects(capture, expected, dead=()):
    got = capture.events()
    assert not capture.invalid, capture.invalid[:2]
    want = {k: v for k, v in expected.items() if k not in dead}
    missing = set(want) - set(got)
    extra = set(got) - set(want)
    assert not missing and not extra, (sorted(missing)[:5], sorted(extra)[:5])
    for eid, e in want.items():
        o = got[eid]
        uri = e["gs1"]["uri"] if "gs1" in e else f"urn:epc:raw:{len(e['epc']) * 4}.x{e['epc']}"
        assert o["epcList"] == [uri], (o, e)
        assert o["action"] == "OBSERVE"
        assert o["eventTimeZoneOffset"] == "+01:00"
        when = {"arrive": "first_seen", "depart": "last_seen", "pass": "crossed"}[e["event"]]
        assert o["eventTime"] == e[when]
        loc = e.get("location", {})
        assert o.get("bizStep") == loc.get("biz_step")
        assert o.get("readPoint") == ({"id": loc["read_point"]} if "read_point" in loc else None)
    return got


def test_every_event_once_through_every_fault(site, tmp_path, capture):
    broker, sub = site["broker"], site["sub"]
    start = now_ms() + 500
    tags = {gs1_epc(i) if i % 3 else raw_epc(i): (150 * i, 150 * i + 700) for i in range(40)}
    script = write_script(tmp_path / "a.script", presence(tags), start_ms=start)
    gw = epcis_gateway(tmp_path, broker.port, {"a": script}, capture, extra_reader={
        "a": 'read_point = "urn:epc:id:sgln:0614141.00777.0"\nbiz_step = "receiving"\n'})
    site["gateways"].append(gw)
    gw.start()

    def at(ms):
        time.sleep(max(0, (start + ms - now_ms()) / 1000))

    at(600)
    capture.fail("down")          # the server is gone for a while
    at(1800)
    capture.fail("500", count=6)  # then a storm of 500s
    at(2600)
    capture.fail("garbage", count=2)
    at(3100)
    capture.refuse_held = True    # from here it refuses (409) documents with events it holds
    gw.kill()                     # kill -9 in the middle
    gw.start()
    capture.fail("slow", count=2, delay=1.5)  # answers after the gateway gave up waiting
    at(5000)
    capture.fail("ok")

    wait_until("every tag event on MQTT", all_delivered(sub, {"a": [(k, t) for t in tags for k in ("arrive", "depart")]}), 30)
    expected = expected_objects(sub)
    assert len(expected) == 80
    wait_until("every ObjectEvent at the capture server", lambda: set(expected) <= set(capture.events()), 40)
    gw.stop()
    check_delivery(sub, {"a": [(k, t) for t in tags for k in ("arrive", "depart")]})
    check_objects(capture, expected)
    # What came more than once: what a fault left unanswered, and the batch
    # in flight at the kill, at most a few documents of batch_events.
    again = sum(n - 1 for n in capture.receipts.values())
    assert again <= 5 * 6, again
    assert capture.requests and all(r[3] == "Bearer " + TOKEN for r in capture.requests)
    assert all(r[2] == "application/ld+json" for r in capture.requests if r[0] is not None)
    log = gw.log()
    assert TOKEN not in log
    # The faults were met (the others depend on when the gateway happened to send).
    for what in ("Connection refused", "HTTP 500", "timed out", "takes events again"):
        assert what in log, what


def test_refusals_dead_letter_and_the_token(site, tmp_path, capture):
    broker, sub = site["broker"], site["sub"]
    start = now_ms() + 300
    tags = {gs1_epc(i): (100 * i, 100 * i + 400) for i in range(6)}
    script = write_script(tmp_path / "a.script", presence(tags), start_ms=start)
    capture.token = "another-token-altogether"  # 401 until the server takes ours
    gw = epcis_gateway(tmp_path, broker.port, {"a": script}, capture, epcis={"batch_events": "50", "batch_ms": "2000"},
                       tail=http_section())
    site["gateways"].append(gw)
    gw.start()
    web = Web(gw)
    wait_until("a refused token", lambda: any(r[0] == 401 for r in capture.requests), 10)
    wait_until("the failure on the status", lambda: web.status()["epcis"]["failing"], 10)
    assert any(a["kind"] == "epcis-failing" for a in web.status()["alerts"])
    # One document refused (400), and the single event that goes first
    # after the split too: that one is set aside, the others delivered.
    capture.fail("400", count=2)
    capture.token = TOKEN
    wait_until("every tag event on MQTT", all_delivered(sub, {"a": [(k, t) for t in tags for k in ("arrive", "depart")]}), 20)
    expected = expected_objects(sub)
    dead_file = tmp_path / "spool" / "epcis-dead-letter.jsonl"
    wait_until("the dead letter", lambda: dead_file.exists() and dead_file.read_text().count("\n") == 1, 20)
    line = json.loads(dead_file.read_text())
    assert line["status"] == 400
    assert "told to fail" in line["answer"]
    dead = [e["eventID"] for e in line["document"]["epcisBody"]["eventList"]]
    assert len(dead) == 1
    wait_until("the rest at the capture server", lambda: set(expected) - set(dead) <= set(capture.events()), 20)
    st = web.status()["epcis"]
    assert st["dead_letters"] == 1 and not st["failing"] and st["delivered"] == len(expected) - 1, st
    assert any(a["kind"] == "epcis-dead-letters" for a in web.status()["alerts"])
    scrape = web.metrics()
    assert metric(scrape, "qm900_epcis_dead_letters_total") == 1
    assert metric(scrape, "qm900_epcis_failing") == 0
    promtool_check(scrape)
    gw.stop()
    check_objects(capture, expected, dead=dead)
    assert TOKEN not in gw.log()
    assert "set aside in the dead-letter file" in gw.log()


def test_portal_passes_both_ways_at_ten_tags_a_second(site, tmp_path, capture):
    broker, sub = site["broker"], site["sub"]
    start = now_ms() + 500
    outer, inner, way = [], [], {}
    for i in range(30):  # 10 tags/s through one door, every other one the other way
        t = gs1_epc(1000 + i)
        first, second = (outer, inner) if i % 2 == 0 else (inner, outer)
        way[t] = "in" if i % 2 == 0 else "out"
        t0 = 100 * i
        first += [(t0, f"+{t}"), (t0 + 500, f"-{t}")]
        second += [(t0 + 250, f"+{t}"), (t0 + 800, f"-{t}")]
    gw = epcis_gateway(tmp_path, broker.port, {
        "door-out": write_script(tmp_path / "outer.script", outer, start_ms=start),
        "door-in": write_script(tmp_path / "inner.script", inner, start_ms=start),
    }, capture, epcis={"events": '["pass"]'}, tail=(
        '[[portal]]\nname = "door"\nouter = "door-out"\ninner = "door-in"\nwindow_ms = 2000\n'
        'read_point = "urn:epc:id:sgln:0614141.00777.0"\nbiz_step_in = "receiving"\nbiz_step_out = "shipping"\n'))
    site["gateways"].append(gw)
    gw.start()
    passes = lambda: [e for e in sub.events() if e["event"] == "pass"]  # noqa: E731
    wait_until("a pass of every tag", lambda: len({p["epc"] for p in passes()}) == 30, 20)
    time.sleep(0.5)  # no second pass comes late
    gw.stop()
    got = {}
    for p in passes():
        assert p["reader"] == "door"
        assert p["outer"]["reader"] == "door-out" and p["inner"]["reader"] == "door-in"
        assert p["epc"] not in got or got[p["epc"]]["id"] == p["id"], f"{p['epc']} passed twice"
        got[p["epc"]] = p
    assert {t: p["direction"] for t, p in got.items()} == way
    for t, p in got.items():
        assert p["location"]["biz_step"] == ("receiving" if way[t] == "in" else "shipping")
    expected = expected_objects(sub, kinds=("pass",))
    wait_until("the passes at the capture server", lambda: set(expected) <= set(capture.events()), 20)
    check_objects(capture, expected)


def test_https_checks_the_server(site, tmp_path):
    """The server's certificate is checked: against the system's CA store
    (which does not hold this one: nothing goes, and the log says why),
    then against the given ca_file (everything goes)."""
    broker, sub = site["broker"], site["sub"]
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "1", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"], check=True, capture_output=True)
    capture = CaptureServer(token=TOKEN, tls=(str(cert), str(key)))
    try:
        start = now_ms() + 300
        tags = {gs1_epc(i): (100 * i, 100 * i + 400) for i in range(4)}
        script = write_script(tmp_path / "a.script", presence(tags), start_ms=start)
        gw = epcis_gateway(tmp_path, broker.port, {"a": script}, capture)
        site["gateways"].append(gw)
        gw.start()
        wait_until("the refusal in the log", lambda: "TLS: self-signed certificate" in gw.log(), 15)
        assert not capture.events()
        gw.stop()
        gw = epcis_gateway(tmp_path, broker.port, {"a": script}, capture, epcis={"ca_file": f'"{cert}"'})
        site["gateways"].append(gw)
        gw.start()
        wait_until("every tag event on MQTT", all_delivered(sub, {"a": [(k, t) for t in tags for k in ("arrive", "depart")]}), 20)
        expected = expected_objects(sub)
        wait_until("everything over https", lambda: set(expected) <= set(capture.events()), 20)
        gw.stop()
        check_objects(capture, expected)
    finally:
        capture.close()


def test_documents_on_mqtt(site, tmp_path):
    """mqtt = true: each document a QoS 1 message on qm900/S/epcis, valid, every event once after
    dropping repeated eventIDs, through a broker restart."""
    broker, sub = site["broker"], site["sub"]
    docs = Subscriber(broker, tmp_path, name="epcis", topics=(f"qm900/{SITE}/epcis",))
    try:
        start = now_ms() + 300
        tags = {gs1_epc(i) if i % 2 else raw_epc(i): (120 * i, 120 * i + 500) for i in range(12)}
        script = write_script(tmp_path / "a.script", presence(tags), start_ms=start)
        gw = Gateway(tmp_path, broker.port, {"a": script},
                     tail='[epcis]\nmqtt = true\nevents = ["arrive", "depart"]\nbatch_events = 4\nbatch_ms = 100\n'
                          'time_zone_offset = "+01:00"\n')
        site["gateways"].append(gw)
        gw.start()
        time.sleep(0.8)
        broker.stop()
        time.sleep(0.6)
        broker.start()
        wait_until("every tag event on MQTT",
                   all_delivered(sub, {"a": [(k, t) for t in tags for k in ("arrive", "depart")]}), 30)
        expected = expected_objects(sub)
        check = validator()

        def objects():
            got = {}
            for topic, doc in docs.messages():
                assert not list(check.iter_errors(doc)), doc
                for o in doc["epcisBody"]["eventList"]:
                    got.setdefault(o["eventID"], o)
            return got
        wait_until("every ObjectEvent on qm900/S/epcis", lambda: set(expected) <= set(objects()), 30)
        gw.stop()
        got = objects()
        assert set(got) == set(expected)
        for eid, e in expected.items():
            uri = e["gs1"]["uri"] if "gs1" in e else f"urn:epc:raw:{len(e['epc']) * 4}.x{e['epc']}"
            assert got[eid]["epcList"] == [uri]
    finally:
        docs.close()
