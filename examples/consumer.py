#!/usr/bin/env python3
"""A complete consumer of qm900-gateway's MQTT topics (paho-mqtt 1.6, Debian
python3-paho-mqtt): the field of every reader of a site, rebuilt from the
retained present topic and kept up to date by the events, each tag event
handled exactly once, through gateway, broker and network outages.

    examples/consumer.py --host broker.example --site dock-1 [--reader door-a]

Prints one JSON line per thing it handles:
    {"event": "arrive", "reader": ..., "epc": ..., "id": ..., ...}   every tag event, once
    {"event": "depart", ..., "dwell_s": 12.3, "reason": "not-read"}
    {"present": "door-a", "id": ..., "retained": true, "tags": 3}   a field snapshot taken
    {"status": "door-a", "state": "offline", "reason": "reader"}     a change of its status
    {"gateway": "offline", "reason": "gateway-lost", "since": ...}  a change of the gateway's own
    {"connected": true, "session_present": false}                   each (re)connection
and on SIGINT or SIGTERM, before it leaves, the field as it holds it:
    {"field": {"door-a": ["E200...", ...]}}

What it does, and why (docs/consumers.md says the same at length):
- One persistent session (clean session off, a fixed client id, QoS 1):
  the broker queues the events while it is away (see the guide for the
  broker's queue limits, or it drops them). --clean for a throwaway one.
- Events and present in one SUBSCRIBE, events first; `events/#` matches both
  topic layouts (qm900/S/R/events and qm900/S/R/events/<kind>).
- Ids are "<instance>-<sequence>": compared within one instance only.
- An id handled before is dropped (delivery is at least once).
- A present replaces the reader's field; the events at or below its id are
  in it, those above are applied on top. An event older than one already
  applied to its tag changes nothing (the broker keeps the order of one
  topic only), so the field is right in whatever order they come. The
  retained present may be older than the events the broker delivered
  before this consumer subscribed; the next present, at most present_ms
  later, holds them.
- A reader going offline keeps its tags: the gateway holds them and says
  when one departs (reason reader-offline). Its status says online or not.
- The gateway's own status (qm900/S/gateway/status, with its last will)
  says whether the readers' statuses are current: while it is offline
  they are as the gateway last knew them.
"""
import argparse
import collections
import json
import os
import signal
import ssl
import sys
from datetime import datetime, timezone

import paho.mqtt.client as mqtt

SEEN_IDS = 200000  # ids remembered for dropping repeats: far more than a reconnection resends


def parse_id(text):
    instance, _, seq = text.partition("-")
    return instance, int(seq, 16)


def newer(a, b):
    """a after b? Ids of two instances (a new or copied spool) do not compare: the newer counts as after."""
    return b is None or a[0] != b[0] or a[1] > b[1]


class Reader:
    def __init__(self):
        self.tags = {}          # (address, epc) -> tag object as events and presents carry it
        self.touched = {}       # (address, epc) -> id of the newest event or present that set it
        self.base = None        # id of the present the field was last rebuilt from
        self.status = None


class Consumer:
    def __init__(self, args, out=sys.stdout):
        self.args = args
        self.out = out
        self.readers = collections.defaultdict(Reader)
        self.seen = collections.OrderedDict()
        prefix = f"qm900/{args.site}/{args.reader}"
        # Events before present: whatever the broker does with one SUBSCRIBE,
        # no event slips between the two subscriptions.
        self.subscriptions = [(f"{prefix}/events/#", 1), (f"{prefix}/present", 1), (f"{prefix}/status", 1),
                              (f"qm900/{args.site}/gateway/status", 1)]
        self.gateway = None  # (status, reason) of the gateway itself
        self.client = mqtt.Client(client_id=args.client_id, clean_session=args.clean,
                                  protocol=mqtt.MQTTv311)
        self.client.on_connect = self.on_connect
        self.client.on_message = self.on_message
        self.client.reconnect_delay_set(min_delay=1, max_delay=5)

    def say(self, obj):
        self.out.write(json.dumps(obj) + "\n")
        self.out.flush()

    def on_connect(self, client, userdata, flags, rc):
        if rc != 0:
            print(f"consumer: the broker refused the connection: {mqtt.connack_string(rc)}", file=sys.stderr)
            return
        # Without a kept session (a clean one, or a broker that lost it), what
        # was published meanwhile is gone: the present brings the field back.
        self.say({"connected": True, "session_present": bool(flags.get("session present"))})
        # A kept session has its subscriptions; subscribing again is harmless
        # and covers a broker that lost them.
        client.subscribe(self.subscriptions)

    def on_message(self, client, userdata, msg):
        try:
            self.handle(msg)
        except (KeyError, TypeError, ValueError) as e:
            # A message that is not the gateway's shape: said, and skipped.
            print(f"consumer: skipped a message on {msg.topic}: {e!r}", file=sys.stderr)

    def handle(self, msg):
        parts = msg.topic.split("/")
        if len(parts) < 4:
            return
        reader = parts[2]
        try:
            payload = json.loads(msg.payload) if msg.payload else None
        except ValueError:
            return  # not the gateway's
        if reader == "gateway":  # the gateway's own topics: no reader has the name
            if parts[3] == "status" and payload is not None:
                self.on_gateway_status(payload)
            return
        if parts[3] == "present":
            self.on_present(reader, payload, bool(msg.retain))
        elif parts[3] == "status":
            self.on_status(reader, payload)
        elif parts[3] == "events" and payload is not None:
            self.on_event(reader, payload)

    def on_present(self, reader, p, retained):
        if p is None:
            # The reader was taken out of the gateway's configuration.
            self.readers.pop(reader, None)
            self.say({"removed": reader})
            return
        r = self.readers[reader]
        pid = parse_id(p["id"])
        tags = {}
        touched = {}
        for t in p["tags"]:
            key = (t["address"], t["epc"])
            tags[key] = t
            touched[key] = pid
        # Keep what an event newer than this present did (it came first).
        for key, at in r.touched.items():
            if newer(at, pid):
                if key in r.tags:
                    tags[key] = r.tags[key]
                else:
                    tags.pop(key, None)
                touched[key] = at
        r.tags, r.touched, r.base = tags, touched, pid
        self.say({"present": reader, "id": p["id"], "retained": retained, "tags": p["tags_present"],
                  "truncated": p["truncated"]})

    def on_gateway_status(self, s):
        state = (s["status"], s.get("reason"))
        if state != self.gateway:
            self.gateway = state
            self.say({"gateway": s["status"], "reason": s.get("reason"), "since": s["since"]})

    def on_status(self, reader, s):
        if s is None:
            self.readers.pop(reader, None)
            return
        r = self.readers[reader]
        state = (s["status"], s.get("reason"))
        if state != r.status:
            r.status = state
            self.say({"status": reader, "state": s["status"], "reason": s.get("reason"), "since": s["since"]})

    def on_event(self, reader, e):
        if e["id"] in self.seen:
            return  # a repeat: delivery is at least once
        self.seen[e["id"]] = True
        if len(self.seen) > SEEN_IDS:
            self.seen.popitem(last=False)
        r = self.readers[reader]
        eid = parse_id(e["id"])
        kind = e["event"]
        line = {"event": kind, "reader": reader, "id": e["id"], "time": e["time"]}
        if kind in ("arrive", "seen", "depart"):
            key = (e["address"], e["epc"])
            line["epc"] = e["epc"]
            # In the field already (at or below the present's id), or older
            # than what last set the tag: handled, the field stays.
            if not newer(eid, r.base) or not newer(eid, r.touched.get(key)):
                line["in_field_already"] = True
            elif kind == "depart":
                r.tags.pop(key, None)
                r.touched[key] = eid
            else:
                r.tags[key] = e
                r.touched[key] = eid
            if kind == "depart":
                line["reason"] = e.get("reason")
                line["dwell_s"] = round(seconds(e["last_seen"]) - seconds(e["first_seen"]), 3)
            if kind == "seen":
                return  # refreshes the field; not worth a line
        elif kind == "reader-offline":
            # Its tags are held, not gone: departures come as events.
            line["message"] = e.get("message")
        self.say(line)

    def field(self):
        return {name: sorted(epc for _, epc in r.tags) for name, r in sorted(self.readers.items())}

    def run(self):
        def leave(signum, frame):
            self.client.disconnect()

        signal.signal(signal.SIGTERM, leave)
        signal.signal(signal.SIGINT, leave)
        if self.args.user:
            self.client.username_pw_set(self.args.user, password(self.args))
        if self.args.tls or self.args.ca_file:
            # The broker's certificate is checked (against --ca-file, else the system's).
            self.client.tls_set(ca_certs=self.args.ca_file, cert_reqs=ssl.CERT_REQUIRED)
        self.client.connect_async(self.args.host, self.args.port, keepalive=30)
        # loop_forever reconnects by itself; disconnect() ends it.
        self.client.loop_forever(retry_first_connection=True)
        self.say({"field": self.field()})


def password(args):
    """From --password-file (one line) or QM900_CONSUMER_PASSWORD: never on the command line,
    where every user of the machine can read it."""
    if args.password_file:
        with open(args.password_file, encoding="utf-8") as f:
            return f.readline().rstrip("\r\n")
    return os.environ.get("QM900_CONSUMER_PASSWORD")


def seconds(iso):
    return datetime.strptime(iso, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp()


def main(argv=None):
    ap = argparse.ArgumentParser(description="Follow the field of a site's QM900 readers through qm900-gateway.")
    ap.add_argument("--host", default="localhost", help="the MQTT broker (default localhost)")
    ap.add_argument("--port", type=int, default=None, help="default 1883, 8883 with TLS")
    ap.add_argument("--site", required=True, help="the gateway's site")
    ap.add_argument("--reader", default="+", help="one reader's name (default: every reader of the site)")
    ap.add_argument("--client-id", default="qm900-consumer",
                    help="the persistent session's id: one per consumer (default qm900-consumer)")
    ap.add_argument("--clean", action="store_true",
                    help="a clean session: nothing queued while away (the field still comes back from present)")
    ap.add_argument("--user")
    ap.add_argument("--password-file", help="the password, on one line (else QM900_CONSUMER_PASSWORD)")
    ap.add_argument("--tls", action="store_true", help="TLS to the broker, its certificate checked")
    ap.add_argument("--ca-file", help="the CA of the broker's certificate (implies --tls)")
    args = ap.parse_args(argv)
    if args.port is None:
        args.port = 8883 if args.tls or args.ca_file else 1883
    Consumer(args).run()


if __name__ == "__main__":
    main()
