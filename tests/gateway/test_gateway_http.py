"""The gateway's web face with a plain HTTP client: qm900-gateway's test
build (scripted readers) against a private mosquitto, [http] on a free
loopback port (port 0; the bound address is read from the log).

/api/status is checked against gateway/api-status.schema.json, events of the
live feed against gateway/event.schema.json. Every wait is bounded.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import urllib.error
import urllib.request
from datetime import datetime, timezone

import jsonschema
import pytest

# The broker, the gateway process and the scripts come from the MQTT tests.
from test_gateway_mqtt import GATEWAY, SCHEMAS, SITE, Broker, Gateway, Subscriber, wait_until, write_script

API_SCHEMA = json.loads((SCHEMAS / "api-status.schema.json").read_text())
EVENT_SCHEMA = json.loads((SCHEMAS / "event.schema.json").read_text())
TOKEN = "f3a1c2d4e5b60718293a4b5c6d7e8f90"
PROMTOOL = os.environ.get("QM900_PROMTOOL") or shutil.which("promtool")


class Web:
    """The gateway's web face, found through its log line."""

    def __init__(self, gateway, token=None):
        match = wait_until("the status page's address in the log",
                           lambda: re.search(r"status page on http://(127\.0\.0\.1:\d+)/", gateway.log()), 10)
        self.base = f"http://{match.group(1)}"
        self.token = token

    def request(self, path, method="GET", token=None, data=None):
        """(status, headers, body) of one request."""
        req = urllib.request.Request(self.base + path, method=method, data=data)
        token = token if token is not None else self.token
        if token:
            req.add_header("Authorization", f"Bearer {token}")
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def status(self):
        code, _, body = self.request("/api/status")
        assert code == 200, body
        doc = json.loads(body)
        jsonschema.validate(doc, API_SCHEMA)
        return doc

    def metrics(self):
        code, headers, body = self.request("/metrics")
        assert code == 200
        assert headers["Content-Type"].startswith("text/plain; version=0.0.4")
        return body.decode()


def http_section(extra=""):
    return f'\n[http]\nlisten = "127.0.0.1:0"\n{extra}'


@pytest.fixture
def broker(tmp_path):
    b = Broker(tmp_path)
    b.start()
    yield b
    b.stop()


@pytest.fixture
def gateways():
    started = []
    yield started
    for g in started:
        g.end()


def metric(text, name, **labels):
    """The value of the sample `name` with the site's label (every sample has
    it) and then `labels`, in their order; None when there is none."""
    key = name + "{" + ",".join(f'{k}="{v}"' for k, v in {"site": SITE, **labels}.items()) + "} "
    for line in text.splitlines():
        if line.startswith(key):
            return float(line.rsplit(" ", 1)[1])
    return None


def promtool_check(text):
    """`promtool check metrics` on a scrape: the format, and the naming
    conventions it lints (counters end in _total, units, ...)."""
    if not PROMTOOL:
        pytest.skip("needs promtool (Debian: prometheus)")
    r = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, text=True, timeout=30)
    assert (r.returncode, r.stdout + r.stderr) == (0, ""), r.stdout + r.stderr


def test_status_metrics_and_a_reader_going_offline(broker, gateways, tmp_path):
    a = write_script(tmp_path / "a.script", [(100, "+E20000000000000000000AA1"), (200, "+E20000000000000000000AA2")])
    b = write_script(tmp_path / "b.script", [(1500, "offline")])
    gw = Gateway(tmp_path, broker.port, {"a": a, "b": b}, extra_mqtt=http_section())
    gateways.append(gw)
    gw.start()
    web = Web(gw)

    # The page is up before the readers start (it shows a long spool
    # recovery too); under emulation a first look can come between the two.
    def both_listed():
        doc = web.status()
        return doc if [r["name"] for r in doc["readers"]] == ["a", "b"] else None

    doc = wait_until("both readers on the status page", both_listed, 10)
    assert doc["site"] == "site-1"
    assert doc["broker"]["url"] == f"tcp://127.0.0.1:{broker.port}"

    def readers():
        return {r["name"]: r for r in web.status()["readers"]}

    # b is unplugged 1.5 s into its script; a keeps its two tags.
    wait_until("b offline", lambda: readers()["b"]["state"] == "offline", 10)
    now = readers()
    assert now["b"]["online"] is False
    assert now["b"]["error"] == "the device went away"
    assert now["b"]["since"] is not None
    assert now["a"]["online"] is True and now["a"]["tags_present"] == 2
    assert now["a"]["last_event"]["event"] == "arrive"
    wait_until("the broker connected and the events published",
               lambda: web.status()["broker"]["connected"] and web.status()["spool"]["events"] == 0, 10)

    text = web.metrics()
    assert metric(text, "qm900_reader_online", reader="a") == 1
    assert metric(text, "qm900_reader_online", reader="b") == 0
    assert metric(text, "qm900_reader_tags_present", reader="a") == 2
    assert metric(text, "qm900_broker_connected") == 1
    assert metric(text, "qm900_spool_events") == 0
    # reader-online a and b, two arrivals, reader-offline b.
    assert metric(text, "qm900_events_published_total") >= 5
    assert metric(text, "qm900_reads_total", reader="a") is not None

    # Who answered, the field, the changes, the banner's alerts; the same in the metrics.
    doc = web.status()
    a_doc, b_doc = doc["readers"]
    assert a_doc["identity"] == {"address": 0, "firmware": "1.5", "device": str(a)}
    assert sorted(t["epc"] for t in a_doc["tags"]) == ["E20000000000000000000AA1", "E20000000000000000000AA2"]
    assert all(t["gs1"] is None and t["dwell_s"] >= 0 for t in a_doc["tags"])
    assert [c["state"] for c in b_doc["changes"]] == ["online", "offline"]
    assert b_doc["changes"][0]["lasted_s"] > 1 and b_doc["changes"][1]["lasted_s"] is None
    assert b_doc["rounds_per_s"] is None and b_doc["reads_per_s"] is None
    assert [(x["kind"], x["reader"]) for x in doc["alerts"]] == [("reader-offline", "b")]
    assert doc["starts"] == 1 and doc["uptime_s"] > 0
    # /api/status lists each reader's whole field as its retained present topic does.
    sub = Subscriber(broker, tmp_path, name="present-check", topics=(f"qm900/{SITE}/a/present",))
    retained = wait_until("a's retained present", lambda: (sub.presents("a") or [None])[-1], 10)
    sub.close()
    listed = web.status()["readers"][0]["present"]
    assert listed["tags_present"] == 2 and listed["truncated"] is False
    assert listed["tags"] == retained["tags"]
    assert listed["id"].split("-")[0] == doc["instance"]
    assert "present" not in live_status(web)["readers"][0]  # the live feed's snapshot stays small
    assert metric(text, "qm900_reader_info", reader="a", device=f"script:{a}", address="0", firmware="1.5",
                  resolved_device=str(a)) == 1
    assert metric(text, "qm900_reader_last_read_timestamp_seconds", reader="a") > 0
    assert metric(text, "qm900_reader_reads_per_second", reader="b") is None
    assert metric(text, "qm900_reader_reads_per_second", reader="a") is not None
    assert metric(text, "qm900_gateway_starts_total") == 1
    promtool_check(text)

    # Read-only: GET and HEAD only; anything else is a 4xx.
    for method, path, want in [("HEAD", "/", 200), ("GET", "/nope", 404), ("POST", "/api/status", 405),
                               ("PUT", "/", 405), ("DELETE", "/metrics", 405)]:
        code, headers, body = web.request(path, method=method, data=b"x" if method in ("POST", "PUT") else None)
        assert code == want, (method, path)
        if method == "HEAD":
            assert body == b""
    gw.stop()


def test_metrics_count_flaps_between_scrapes_by_the_conventions(broker, gateways, tmp_path):
    """A reader away twice for 200 ms and a broker restart, between scrapes:
    the counters say so. Every scrape passes promtool; no label is called
    instance (Prometheus's own label for the target)."""
    a = write_script(tmp_path / "a.script", [(600, "offline"), (800, "online"), (1000, "offline"), (1200, "online")])
    gw = Gateway(tmp_path, broker.port, {"a": a}, extra_mqtt=http_section())
    gateways.append(gw)
    gw.start()
    web = Web(gw)
    wait_until("the broker connected", lambda: web.status()["broker"]["connected"], 10)
    text = web.metrics()
    promtool_check(text)
    assert not re.search(r'[{,]instance="', text)
    assert metric(text, "qm900_gateway_info", gateway_instance=web.status()["instance"], version=web.status()["version"]) == 1

    wait_until("both outages over", lambda: web.status()["readers"][0]["went_offline"] == 2
               and web.status()["readers"][0]["online"], 10)
    text = web.metrics()
    assert metric(text, "qm900_reader_offline_total", reader="a") == 2
    assert metric(text, "qm900_reader_online", reader="a") == 1
    since = web.status()["readers"][0]["since"]
    assert metric(text, "qm900_reader_state_since_timestamp_seconds", reader="a") == pytest.approx(
        datetime.strptime(since, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp(), abs=0.001)
    assert metric(text, "qm900_broker_disconnects_total") == 0

    broker.stop()
    wait_until("the broker away", lambda: not web.status()["broker"]["connected"], 10)
    text = web.metrics()
    assert metric(text, "qm900_broker_connected") == 0
    promtool_check(text)
    broker.start()
    wait_until("the broker back", lambda: web.status()["broker"]["connected"], 15)
    text = web.metrics()
    assert metric(text, "qm900_broker_disconnects_total") == 1
    assert web.status()["broker"]["disconnects"] == 1
    assert [metric(text, "qm900_events_dropped_total", reason=r) for r in ("spool-limit", "memory-limit", "too-large")] \
        == [0, 0, 0]
    promtool_check(text)
    gw.stop()


def live_messages(response):
    """(event name, data as a dict) of each message of a live feed's stream."""
    name, data = "message", []
    for raw in response:
        line = raw.decode().rstrip("\n")
        if line.startswith("event: "):
            name = line[7:]
        elif line.startswith("data: "):
            data.append(line[6:])
        elif line == "":
            if data:
                yield name, json.loads("\n".join(data))
            name, data = "message", []


def read_live_feed(web, until, timeout=10):
    """Events (as dicts) of the live feed until `until(events)` holds."""
    req = urllib.request.Request(web.base + "/events")
    events = []
    with urllib.request.urlopen(req, timeout=timeout) as r:
        assert r.headers["Content-Type"] == "text/event-stream"
        for name, data in live_messages(r):
            if name == "message":
                events.append(data)
                if until(events):
                    return events
    return events


def live_status(web, timeout=10):
    """The first status snapshot the live feed sends."""
    req = urllib.request.Request(web.base + "/events")
    with urllib.request.urlopen(req, timeout=timeout) as r:
        for name, data in live_messages(r):
            if name == "status":
                return data
    raise AssertionError("the live feed sent no status")


def test_live_feed_carries_the_published_events(broker, gateways, tmp_path):
    a = write_script(tmp_path / "a.script", [(300, "+E2000000000000000000BEEF")])
    gw = Gateway(tmp_path, broker.port, {"a": a}, extra_mqtt=http_section())
    gateways.append(gw)
    gw.start()
    web = Web(gw)
    events = read_live_feed(web, lambda evs: any(e["event"] == "arrive" for e in evs))
    for e in events:
        jsonschema.validate(e, EVENT_SCHEMA)
    arrive = [e for e in events if e["event"] == "arrive"][0]
    assert arrive["epc"] == "E2000000000000000000BEEF" and arrive["reader"] == "a"
    gw.stop()


def test_token_rule_and_a_new_token_on_reload(broker, gateways, tmp_path):
    token_file = tmp_path / "http-token"
    token_file.write_text(TOKEN + "\n")
    token_file.chmod(0o600)
    a = write_script(tmp_path / "a.script", [(100, "+AA")])
    gw = Gateway(tmp_path, broker.port, {"a": a},
                 extra_mqtt=http_section(f'token_file = "{token_file}"'))
    gateways.append(gw)
    gw.start()
    web = Web(gw)

    for path in ("/", "/api/status", "/metrics", "/events"):
        code, headers, body = web.request(path)
        assert code == 401, path
        assert headers["WWW-Authenticate"] == 'Bearer realm="qm900-gateway"'
        assert b'"a"' not in body
        assert web.request(path, token="not-" + TOKEN)[0] == 401
    for path in ("/", "/api/status", "/metrics"):
        assert web.request(path, token=TOKEN)[0] == 200, path
    assert web.request("/nope", token=TOKEN)[0] == 404

    # A new token on SIGHUP: the old one stops working.
    new = "0f1e2d3c4b5a69788796a5b4c3d2e1f0"
    token_file.write_text(new + "\n")
    gw.signal(signal.SIGHUP)
    wait_until("the new token", lambda: "reload: [http] token taken from" in gw.log(), 10)
    assert web.request("/api/status", token=TOKEN)[0] == 401
    assert web.request("/api/status", token=new)[0] == 200
    gw.stop()
    assert TOKEN not in gw.log() and new not in gw.log()


@pytest.mark.parametrize("section,line,fragment", [
    ('listen = "8900"', 8, "listen '8900': must be HOST:PORT"),
    ('listen = "127.0.0.1:99999"', 8, "the port must be a number 0..65535"),
    ('listen = "[::1:8900"', 8, "must be [IPv6]:PORT"),
    ('listen = "127.0.0.1:0"\ntoken_file = "open-token"', 9, "chmod 600"),
    ('listen = "127.0.0.1:0"\ntoken_file = "short-token"', 9, "16 to 1024 characters"),
    ('listen = "127.0.0.1:0"\nport = 1', 9, "unknown key 'port' in [http]"),
])
def test_check_config_names_the_http_line(tmp_path, section, line, fragment):
    (tmp_path / "open-token").write_text(TOKEN + "\n")
    (tmp_path / "open-token").chmod(0o644)
    (tmp_path / "short-token").write_text("abc\n")
    (tmp_path / "short-token").chmod(0o600)
    path = tmp_path / "gateway.toml"
    path.write_text('site = "s"\n[mqtt]\nurl = "tcp://127.0.0.1:1"\n[[reader]]\nname = "a"\ndevice = "com:3"\n'
                    f"[http]\n{section}\n")
    for args in (["--check-config", str(path)], ["-c", str(path)]):
        r = subprocess.run([GATEWAY, *args], capture_output=True, text=True, timeout=20)
        assert r.returncode == 2, r.stderr
        assert f"{path}:{line}: " in r.stderr and fragment in r.stderr, r.stderr
        assert TOKEN not in r.stdout + r.stderr


def test_port_in_use_is_a_clear_failure(broker, tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        a = write_script(tmp_path / "a.script", [(100, "+AA")])
        gw = Gateway(tmp_path, broker.port, {"a": a},
                     extra_mqtt=f'\n[http]\nlisten = "127.0.0.1:{port}"\n')
        r = subprocess.run([GATEWAY, "-c", str(gw.config)], capture_output=True, text=True, timeout=30)
    assert r.returncode == 1
    assert f"cannot listen on 127.0.0.1:{port}: Address already in use" in r.stderr, r.stderr


def test_sigterm_stops_with_live_feeds_open(broker, gateways, tmp_path):
    steps = [(100 + 20 * i, f"+{i:08X}") for i in range(100)]
    gw = Gateway(tmp_path, broker.port, {"a": write_script(tmp_path / "a.script", steps)},
                 extra_mqtt=http_section())
    gateways.append(gw)
    gw.start()
    web = Web(gw)
    host, port = web.base[len("http://"):].split(":")

    # One feed that reads, one whose reader never reads a byte.
    reading = threading.Thread(target=lambda: read_live_feed(web, lambda evs: False, timeout=30), daemon=True)
    reading.start()
    stuck = socket.create_connection((host, int(port)))
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stuck.sendall(b"GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n")
    wait_until("both feeds open", lambda: web.status()["http"]["live_clients"] == 2, 10)

    gw.signal(signal.SIGTERM)
    assert gw.proc.wait(30) == 0, gw.log()[-2000:]
    assert "stopped" in gw.log()
    reading.join(10)
    assert not reading.is_alive(), "the reading feed did not end with the gateway"
    stuck.close()
