"""An EPCIS 2.0 capture endpoint for the gateway's tests: POST /capture takes
an EPCISDocument, checks it against epcis.schema.json (beside this file) and
keeps its events by eventID; it can be told to fail the ways a real one does.

    server = CaptureServer(token="s3cret")   # on a free loopback port
    server.fail("500", count=20)             # the next 20 documents get 500
    ...
    server.events()                          # eventID -> the event, each once
    server.close()

Faults (fail(mode, count=None, delay=...)): "down" (the port refuses
connections), "slow" (answers after `delay` seconds), "500", "409"
(refuses every document with an event it holds, even one it does not;
refuse_held = True does that beside the other faults),
"400", "garbage" (bytes that are not HTTP, then the connection closes),
"hangup" (closes without answering). count=None: until fail("ok").
A document that breaks the schema is answered 400 and recorded in
`invalid`; the tests expect none.
"""

import json
import os
import socket
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jsonschema

SCHEMA_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "epcis.schema.json")


def validator():
    with open(SCHEMA_PATH, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft7Validator.check_schema(schema)
    return jsonschema.Draft7Validator(schema, format_checker=jsonschema.FormatChecker())


class CaptureServer:
    def __init__(self, token=None, port=0, max_body=4 << 20, tls=None):
        """tls: (certificate file, key file) to serve https."""
        self.token = token
        self.tls = tls
        self.max_body = max_body
        self.validator = validator()
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        self._events = {}        # eventID -> event
        self.receipts = {}       # eventID -> times it came in an accepted document
        self.documents = 0       # accepted
        self.requests = []       # (status, number of events, content type, authorization)
        self.invalid = []        # (errors, document text) of documents that broke the schema
        self.mode, self.count, self.delay = "ok", None, 0.0
        self.refuse_held = False  # 409 for a document with an event held already, whatever the fault mode
        self._port = port
        self._conns = set()      # open connections, closed when the server goes down
        self._httpd = None
        self._thread = None
        self.start()

    # -- control --------------------------------------------------------
    @property
    def port(self):
        return self._port

    @property
    def url(self):
        return "%s://127.0.0.1:%d" % ("https" if self.tls else "http", self._port)

    def start(self):
        handler = type("Handler", (_Handler,), {"capture": self})
        self._httpd = ThreadingHTTPServer(("127.0.0.1", self._port), handler)
        self._httpd.daemon_threads = True
        self._port = self._httpd.server_address[1]
        if self.tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*self.tls)
            self._httpd.socket = ctx.wrap_socket(self._httpd.socket, server_side=True)
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()

    def stop(self):
        if self._httpd:
            self._httpd.shutdown()
            self._httpd.server_close()
            self._httpd = None
        # Kept-alive connections too: down is down.
        with self.lock:
            conns, self._conns = list(self._conns), set()
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def fail(self, mode, count=None, delay=3.0):
        with self.lock:
            self.mode, self.count, self.delay = mode, count, delay
        if mode == "down":
            self.stop()
        elif self._httpd is None:
            self.start()

    def close(self):
        self.stop()

    def events(self):
        with self.lock:
            return dict(self._events)

    def wait_for(self, n, timeout):
        """Waits until `n` distinct events are held; returns how many are."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self._events) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(left)
            return len(self._events)

    # -- the handler's side ---------------------------------------------
    def _take_fault(self):
        with self.lock:
            mode = self.mode
            if mode == "ok":
                return "ok", 0.0
            if self.count is not None:
                self.count -= 1
                if self.count <= 0:
                    self.mode, self.count = "ok", None
            return mode, self.delay

    def _capture(self, body, ctype, auth):
        """(status, answer) for one POSTed document."""
        try:
            doc = json.loads(body)
        except ValueError:
            return 400, {"type": "epcisException:ValidationException", "title": "not JSON"}
        errors = [e.message for e in self.validator.iter_errors(doc)]
        if errors:
            with self.lock:
                self.invalid.append((errors, body[:2000]))
            return 400, {"type": "epcisException:ValidationException", "title": errors[0][:200]}
        events = doc["epcisBody"]["eventList"]
        with self.cond:
            if (self.mode == "409" or self.refuse_held) and any(e.get("eventID") in self._events for e in events):
                return 409, {"type": "epcisException:CaptureLimitExceededException",
                             "title": "an event of the document is held already"}
            for e in events:
                eid = e.get("eventID")
                self.receipts[eid] = self.receipts.get(eid, 0) + 1
                # What a server that dedupes keeps: the first.
                self._events.setdefault(eid, e)
            self.documents += 1
            self.cond.notify_all()
        return 202, None


class _Handler(BaseHTTPRequestHandler):
    capture = None
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        with self.capture.lock:
            self.capture._conns.add(self.connection)

    def finish(self):
        with self.capture.lock:
            self.capture._conns.discard(self.connection)
        super().finish()

    def _answer(self, status, obj, extra=()):
        body = json.dumps(obj).encode() if obj is not None else b""
        try:
            self.send_response(status)
            if obj is not None:
                self.send_header("Content-Type", "application/problem+json")
            self.send_header("Content-Length", str(len(body)))
            for k, v in extra:
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True  # the client gave up waiting (slow)

    def do_POST(self):
        cap = self.capture
        ctype = self.headers.get("Content-Type", "")
        auth = self.headers.get("Authorization")
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            length = -1
        if length < 0 or length > cap.max_body:
            self._answer(413 if length > 0 else 411, {"title": "length"})
            return
        body = self.rfile.read(length)
        status, events = self._handle(body, ctype, auth)
        with cap.lock:
            cap.requests.append((status, events, ctype, auth))

    def _handle(self, body, ctype, auth):
        cap = self.capture
        if self.path != "/capture":
            self._answer(404, {"title": "no such resource"})
            return 404, 0
        mode, delay = cap._take_fault()
        if mode == "slow":
            time.sleep(delay)
        elif mode == "hangup":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return None, 0
        elif mode == "garbage":
            self.wfile.write(b"\x00\xffnot http at all\r\n\r\n")
            self.close_connection = True
            return None, 0
        elif mode in ("500", "400"):
            code = int(mode)
            self._answer(code, {"title": "told to fail"})
            return code, 0
        if cap.token is not None and auth != "Bearer " + cap.token:
            self._answer(401, {"title": "unauthorized"}, [("WWW-Authenticate", "Bearer")])
            return 401, 0
        if ctype.split(";")[0].strip().lower() not in ("application/ld+json", "application/json"):
            self._answer(415, {"title": "unsupported media type"})
            return 415, 0
        status, answer = cap._capture(body.decode("utf-8", "replace"), ctype, auth)
        try:
            n = len(json.loads(body)["epcisBody"]["eventList"])
        except (ValueError, KeyError, TypeError):
            n = 0
        if status == 202:
            self._answer(202, None, [("Location", "/capture/%d" % cap.documents)])
        else:
            self._answer(status, answer)
        return status, n


if __name__ == "__main__":
    import sys
    s = CaptureServer(token=os.environ.get("EPCIS_TOKEN"), port=int(sys.argv[1]) if len(sys.argv) > 1 else 0)
    print(s.url, flush=True)
    try:
        while True:
            time.sleep(1)
            print(len(s.events()), "events,", len(s.invalid), "invalid", flush=True)
    except KeyboardInterrupt:
        s.close()
