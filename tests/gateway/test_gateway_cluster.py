"""qm900-gateway on a three-node nats-server cluster (JetStream and its MQTT
listener on each node, every stream with three replicas) on loopback ports:
the node the gateway is connected to is killed with SIGKILL twice at random
moments and restarted, then frozen with SIGSTOP, while scripted readers
produce events; a subscriber on the node that is never touched gets every
event, exactly once after dropping repeated ids, in each reader's order.

Every wait is bounded; the cluster's processes are killed at the end whatever
happened. The random moments come from a seed printed with the test's output.
"""
import json
import os
import random
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from test_gateway_mqtt import (SITE, Gateway, check_delivery, epc, free_port, presence,
                               tag_events, wait_until, write_script)

NATS = os.environ.get("QM900_NATS_SERVER", "nats-server")
MOSQUITTO_PUB = os.environ.get("QM900_MOSQUITTO_PUB", "mosquitto_pub")


class Node:
    """One nats-server of the cluster: client, route and MQTT ports of its own."""

    def __init__(self, tmp, name):
        self.name = name
        self.dir = tmp / name
        self.dir.mkdir()
        self.client, self.route, self.port = free_port(), free_port(), free_port()
        self.proc = None
        self.log = open(self.dir / "nats.log", "ab")

    def url(self):
        return f"tcp://127.0.0.1:{self.port}"

    def write_config(self, routes):
        # ack_wait: how long the node waits for a subscriber's PUBACK before
        # it delivers again; short, so that a subscriber cut off by a node's
        # death gets what it missed within the test.
        (self.dir / "nats.conf").write_text(
            f'server_name: {self.name}\nlisten: 127.0.0.1:{self.client}\n'
            f'jetstream {{ store_dir: "{self.dir}/js" }}\n'
            f'cluster {{ name: qm900-test, listen: 127.0.0.1:{self.route}, '
            f'routes: [{", ".join(f"nats-route://127.0.0.1:{r}" for r in routes)}] }}\n'
            f'mqtt {{ listen: 127.0.0.1:{self.port}, stream_replicas: 3, ack_wait: "2s" }}\n')

    def start(self):
        self.proc = subprocess.Popen([NATS, "-c", str(self.dir / "nats.conf")], stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def kill(self):
        self.proc.kill()
        self.proc.wait(10)

    def end(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGCONT)
            self.kill()


class NatsSubscriber:
    """A core NATS subscription to qm900.> on one node's client port, the
    oracle of delivery: an MQTT publish is a NATS message on the subject of
    its topic ('/' for '.'), seen on every node through the routes. A durable
    MQTT subscriber is no oracle here: nats-server persists its session in
    JetStream, and while the cluster elects leaders after a kill it can fail
    to ("unable to persist session") and lose what was queued for it.
    messages() and events() as the MQTT Subscriber's."""

    def __init__(self, node):
        self.sock = socket.create_connection(("127.0.0.1", node.client), timeout=10)
        self.sock.sendall(b'CONNECT {"verbose":false,"pedantic":false}\r\nSUB qm900.> 1\r\nPING\r\n')
        self.lock = threading.Lock()
        self.got = []
        self.subscribed = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
        if not self.subscribed.wait(10):
            pytest.fail("no answer from nats-server to SUB")

    def run(self):
        buf = b""
        self.sock.settimeout(None)
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            buf += data
            while b"\r\n" in buf:
                line, rest = buf.split(b"\r\n", 1)
                if line.startswith(b"MSG "):
                    size = int(line.split()[-1])
                    if len(rest) < size + 2:
                        break  # the payload is not all here yet
                    subject = line.split()[1].decode()
                    with self.lock:
                        self.got.append((subject.replace(".", "/"), rest[:size]))
                    buf = rest[size + 2:]
                    continue
                if line == b"PING":
                    self.sock.sendall(b"PONG\r\n")
                elif line == b"PONG":
                    self.subscribed.set()
                buf = rest

    def messages(self):
        with self.lock:
            got = list(self.got)
        return [(t, json.loads(p) if p else None) for t, p in got]

    def events(self):
        return [p for t, p in self.messages() if t.endswith("/events") and p]

    def close(self):
        self.sock.close()


def serves(node):
    """A bare client is served: connected, and its QoS 1 message acknowledged."""
    try:
        r = subprocess.run([MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(node.port), "-q", "1", "-i", "probe",
                            "-t", "probe/x", "-m", "1"], capture_output=True, timeout=10)
    except subprocess.TimeoutExpired:
        return False  # a node electing a leader takes the connection and stays silent
    return r.returncode == 0


@pytest.fixture
def cluster(tmp_path):
    if subprocess.run(["sh", "-c", f"command -v {NATS} && command -v {MOSQUITTO_PUB}"],
                      capture_output=True).returncode != 0:
        pytest.skip("needs nats-server and mosquitto_pub (Debian: nats-server mosquitto-clients)")
    nodes = [Node(tmp_path, f"n{i}") for i in range(3)]
    for n in nodes:
        n.write_config([o.route for o in nodes if o is not n])
        n.start()
    try:
        # The streams take their replicas from the nodes seen at the first
        # connection: every node must be in the cluster before anyone connects.
        wait_until("the cluster to serve", lambda: all(serves(n) for n in nodes), 30)
        yield nodes
    finally:
        for n in nodes:
            n.end()


def node_in_use(gw, nodes):
    """The node of the gateway's last connection, as its log says."""
    found = re.findall(r"broker (?:failover: \S+ -> )?tcp://127\.0\.0\.1:(\d+)(?:,| connected)", gw.log())
    if not found:
        return None
    return next(n for n in nodes if n.port == int(found[-1]))


def test_failover_over_a_cluster_loses_nothing(cluster, tmp_path):
    seed = random.randrange(1 << 30)
    print(f"seed {seed}")
    rnd = random.Random(seed)
    # The subscriber's node is never touched; the gateway knows the other two.
    watched, a, b = cluster
    sub = NatsSubscriber(watched)
    readers, expected = {}, {}
    for r in range(3):
        # 12 tags a reader, one entering every 1.2 s and staying 2 s: events
        # through all 16 s of the test.
        tags = {epc(100 * r + i): (400 + 1200 * i + 100 * r, 2400 + 1200 * i + 100 * r) for i in range(12)}
        name = f"r{r}"
        readers[name] = write_script(tmp_path / f"{name}.script", presence(tags))
        expected[name] = tag_events(tags)
    gw = Gateway(tmp_path, 0, readers)
    gw.config.write_text(re.sub(r'url = "[^"]*"', f'urls = ["{a.url()}", "{b.url()}"]', gw.config.read_text()))
    try:
        gw.start()
        wait_until("the gateway to connect", lambda: node_in_use(gw, cluster), 15)
        for _ in range(2):
            time.sleep(rnd.uniform(0.5, 2.0))
            victim = node_in_use(gw, cluster)
            failovers = gw.log().count("broker failover")
            victim.kill()
            wait_until("the failover", lambda: gw.log().count("broker failover") > failovers, 30)
            assert node_in_use(gw, cluster) is not victim
            victim.start()
            wait_until(f"{victim.name} back", lambda: serves(victim), 30)
        # A frozen node: the connection stays open, nothing comes back; the
        # keep-alive finds it.
        frozen = node_in_use(gw, cluster)
        failovers = gw.log().count("broker failover")
        os.kill(frozen.proc.pid, signal.SIGSTOP)
        try:
            wait_until("the failover from the frozen node", lambda: gw.log().count("broker failover") > failovers, 30)
        finally:
            os.kill(frozen.proc.pid, signal.SIGCONT)

        def all_there():
            got = {(e["reader"], e["event"], e.get("epc")) for e in sub.events()}
            return all((name, *w) in got for name, want in expected.items() for w in want)

        wait_until("every event at the subscriber", all_there, 60)
        gw.stop()
        check_delivery(sub, expected)
        log = gw.log()
        outages = [float(s) for s in re.findall(r"broker failover: .*?, ([0-9.]+) s without a broker", log)]
        assert len(outages) >= 3
        print("without a broker at each failover (s):", outages)
        # The statuses follow the gateway from node to node: its own "online"
        # came again after the first connection (a dead node's retained
        # messages and wills may die with it).
        onlines = [p for t, p in sub.messages() if t == f"qm900/{SITE}/gateway/status" and p
                   and p["status"] == "online"]
        assert len(onlines) >= 2, onlines
    finally:
        gw.end()
        sub.close()
