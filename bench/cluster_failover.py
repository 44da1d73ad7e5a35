#!/usr/bin/env python3
"""qm900-gateway (the test build, scripted readers) on a three-node
nats-server cluster (JetStream + MQTT) on loopback ports, each figure beside
a floor measured in the same run:

  failover    kill -9 of the node the gateway is connected to, ROUNDS times:
              the gateway's time from the kill to its connection on another
              node, against a bare paho client connected to the same node
              when it was killed, which moves on the same way (the next
              node at once, 3 s for a CONNACK) until a new node takes it
              (its CONNACK; the first PUBACK after it is shown too).
              Goal: ratio at most 1.5.
  throughput  a backlog of EVENTS events spooled while the cluster was away,
              published by the gateway (spool empty), against a bare paho
              publisher sending as many messages of the same size with the
              same window (32 in flight) to the same cluster. Goal: at least 0.8.

    QM900_BUILD_DIR=build python3 bench/cluster_failover.py [--rounds N] [--events N]
"""
from __future__ import annotations

import argparse
import json
import os
import re
import signal
import sys
import tempfile
import threading
import time
import urllib.request
from datetime import datetime
from pathlib import Path

import paho.mqtt.client as mqtt

REPO = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("QM900_BUILD_DIR", REPO / "build")).resolve()
os.environ.setdefault("QM900_GATEWAY", str(BUILD / "tests" / "gateway" / "gateway_scripted"))
sys.path.insert(0, str(REPO / "tests" / "gateway"))
from test_gateway_cluster import Node, serves  # noqa: E402
from test_gateway_mqtt import Gateway, epc, free_port, write_script  # noqa: E402

CONNACK_S = 3.0  # as the gateway's first wait for a CONNACK


def log_time(stamp):
    """A time of the gateway's log (local time, milliseconds) as seconds since the epoch."""
    return datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%f").timestamp()


def bare_failover(nodes, start, killed_at_holder):
    """A paho client on nodes[start]; once it is lost, the next node at once
    until one serves. Returns the time from the kill to being served."""
    order = nodes[start:] + nodes[:start]
    lost = threading.Event()
    c = mqtt.Client(client_id="bare-failover", clean_session=True)
    c.on_disconnect = lambda *a: lost.set()
    c.connect("127.0.0.1", order[0].port, 5)
    c.loop_start()
    ready = threading.Event()
    result = {}

    def run():
        ready.set()
        lost.wait(60)
        i = 1
        while time.time() - killed_at_holder["t"] < 60:
            node = order[i % len(order)]
            i += 1
            n = mqtt.Client(client_id="bare-failover", clean_session=True)
            ok = threading.Event()
            rc = []
            n.on_connect = lambda cl, u, f, r: (rc.append(r), ok.set())
            try:
                n.connect("127.0.0.1", node.port, 5)
            except OSError:
                continue
            n.loop_start()
            if ok.wait(CONNACK_S) and rc[0] == 0:
                # Served as the gateway's log counts it: the CONNACK. The
                # first PUBACK after it is shown apart (a stream whose leader
                # died answers only once it has a new one).
                result["s"] = time.time() - killed_at_holder["t"]
                m = n.publish("bench/probe", "1", qos=1)
                m.wait_for_publish(20)
                if m.is_published():
                    result["puback_s"] = time.time() - killed_at_holder["t"]
                n.disconnect()
                n.loop_stop()
                c.loop_stop()
                return
            n.disconnect()
            n.loop_stop()

    th = threading.Thread(target=run)
    th.start()
    ready.wait()
    return th, result


def node_of(gw, nodes):
    found = re.findall(r"broker (?:failover: \S+ -> )?tcp://127\.0\.0\.1:(\d+)(?:,| connected)", gw.log())
    return next((n for n in nodes if found and n.port == int(found[-1])), None)


def wait(what, pred, timeout):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise SystemExit(f"gave up waiting for {what}")
        time.sleep(0.05)


def spooled(port):
    """Events waiting in the gateway's spool (-1 until its status page answers)."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/status", timeout=5) as r:
            return json.loads(r.read())["spool"]["events"]
    except OSError:
        return -1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--events", type=int, default=4000)
    args = ap.parse_args()
    tmp = Path(tempfile.mkdtemp(prefix="qm900-cluster-bench-"))
    nodes = [Node(tmp, f"n{i}") for i in range(3)]
    for n in nodes:
        n.write_config([o.route for o in nodes if o is not n])
    gw = None
    try:
        for n in nodes:
            n.start()
        wait("the cluster", lambda: all(serves(n) for n in nodes), 60)
        # throughput: first the bare publisher (which also warms the cluster
        # up: its first connections create the MQTT streams), then the
        # gateway's backlog, made while every node is frozen.
        payload = "x" * 330  # about an arrive event's JSON
        c = mqtt.Client(client_id="bare-publisher", clean_session=True)
        c.max_inflight_messages_set(32)
        c.max_queued_messages_set(0)
        c.connect("127.0.0.1", nodes[0].port, 30)
        c.loop_start()
        t0 = time.monotonic()
        msgs = [c.publish("bench/site/r/events", payload, qos=1) for _ in range(args.events)]
        for m in msgs:
            m.wait_for_publish(60)
        bare_rate = args.events / (time.monotonic() - t0)
        c.loop_stop()
        c.disconnect()

        for n in nodes:
            os.kill(n.proc.pid, signal.SIGSTOP)
        http = free_port()
        tags = args.events // 2
        script = write_script(tmp / "r.script", [(50, f"+{epc(i)}") for i in range(tags)] +
                              [(600, f"-{epc(i)}") for i in range(tags)])
        gw = Gateway(tmp, 0, {"r": script}, tail=f'[http]\nlisten = "127.0.0.1:{http}"\n')
        gw.log_level = "info"
        gw.config.write_text(re.sub(r'url = "[^"]*"', "urls = [%s]" % ", ".join(f'"{n.url()}"' for n in nodes),
                                    gw.config.read_text()).replace("depart_after_ms = 1000", "depart_after_ms = 100"))
        gw.start()
        wait("the backlog", lambda: spooled(http) >= args.events, 60)
        backlog = spooled(http)
        for n in nodes:
            os.kill(n.proc.pid, signal.SIGCONT)
        wait("the gateway's connection", lambda: " connected" in gw.log(), 60)
        t0 = time.monotonic()
        wait("the spool drained", lambda: spooled(http) == 0, 120)
        gw_rate = backlog / (time.monotonic() - t0)
        print(f"throughput gateway {gw_rate:.0f} events/s ({backlog} from the spool), bare publisher "
              f"{bare_rate:.0f} messages/s ({args.events}): ratio {gw_rate / bare_rate:.2f} (goal >= 0.8)")

        ratios = []
        for r in range(args.rounds):
            victim = node_of(gw, nodes)
            start = nodes.index(victim)
            holder = {"t": 0.0}
            th, result = bare_failover(nodes, start, holder)
            before = gw.log().count("broker failover")
            time.sleep(1.0)
            holder["t"] = time.time()
            victim.kill()
            wait("the gateway's failover", lambda: gw.log().count("broker failover") > before, 60)
            line = [ln for ln in gw.log().splitlines() if "broker failover" in ln][-1]
            gw_s = log_time(line.split(" ", 1)[0]) - holder["t"]
            th.join(70)
            bare_s = result.get("s")
            if bare_s is None:
                raise SystemExit("the bare client was not served within 60 s")
            ratios.append(gw_s / bare_s)
            print(f"failover   round {r + 1}: {victim.name} killed; gateway without a broker {gw_s:.2f} s, "
                  f"bare client {bare_s:.2f} s (its first PUBACK {result.get('puback_s', float('nan')):.2f} s): ratio {gw_s / bare_s:.2f} (goal <= 1.5)")
            victim.start()
            wait(f"{victim.name} back", lambda: serves(victim), 60)
            time.sleep(2.0)
        print(f"failover   worst ratio {max(ratios):.2f} over {len(ratios)} rounds (goal <= 1.5)")
    finally:
        if gw:
            gw.end()
        for n in nodes:
            n.end()


if __name__ == "__main__":
    main()
