#!/usr/bin/python3
"""Remote control of a baresip phone through its ctrl_tcp module
(netstring-framed JSON). Used by smoke.sh; every wait is bounded.

  phonectl.py PORT call CALLEE_PORT URI [LOG]
      dial URI on the phone at PORT, accept on the phone at CALLEE_PORT,
      wait until both are established, hang up, wait until both closed.
  phonectl.py PORT fail URI EXPECTED_CODE
      dial URI and expect the call to close with EXPECTED_CODE.
Exit status 0 on success, 1 on failure (the reason on stderr).
"""
import json
import socket
import sys
import time


class Phone:
    def __init__(self, name, port, timeout=5.0):
        self.name = name
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=1.0)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.buf = b""
        self.events = []

    def send(self, command, params=""):
        body = json.dumps({"command": command, "params": params, "token": command}).encode()
        self.sock.sendall(b"%d:%s," % (len(body), body))

    def _read_one(self, deadline):
        while True:
            colon = self.buf.find(b":")
            if colon > 0:
                n = int(self.buf[:colon])
                if len(self.buf) >= colon + 1 + n + 1:
                    msg = self.buf[colon + 1:colon + 1 + n]
                    self.buf = self.buf[colon + 2 + n:]
                    return json.loads(msg)
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                return None
            self.buf += chunk

    def wait_event(self, types, timeout):
        """Returns the first event whose type is in types, or None."""
        deadline = time.monotonic() + timeout
        while True:
            msg = self._read_one(deadline)
            if msg is None:
                return None
            if msg.get("event"):
                self.events.append(msg)
                print("  %s event %s %s" % (self.name, msg.get("type"), msg.get("param", "")))
                if msg.get("type") in types:
                    return msg


def fail(why):
    print("FAIL: " + why, file=sys.stderr)
    sys.exit(1)


def call(a_port, b_port, uri):
    a = Phone("caller", a_port)
    b = Phone("callee", b_port)
    a.send("dial", uri)
    ev = b.wait_event({"CALL_INCOMING"}, 10)
    if not ev:
        fail("callee got no incoming call")
    b.send("accept")
    if not b.wait_event({"CALL_ESTABLISHED", "CALL_CLOSED"}, 10) or b.events[-1]["type"] != "CALL_ESTABLISHED":
        fail("callee not established")
    if not a.wait_event({"CALL_ESTABLISHED", "CALL_CLOSED"}, 10) or a.events[-1]["type"] != "CALL_ESTABLISHED":
        fail("caller not established")
    time.sleep(1.0)  # let some media flow before the hang-up
    a.send("hangup")
    if not b.wait_event({"CALL_CLOSED"}, 10):
        fail("callee saw no hang-up")
    if not a.wait_event({"CALL_CLOSED"}, 10):
        fail("caller not closed")
    print("  call established both ways and closed")


def failing_call(a_port, uri, code):
    a = Phone("caller", a_port)
    a.send("dial", uri)
    ev = a.wait_event({"CALL_CLOSED", "CALL_ESTABLISHED"}, 15)
    if not ev:
        fail("no outcome for %s" % uri)
    if ev["type"] != "CALL_CLOSED" or not str(ev.get("param", "")).startswith(code):
        fail("%s: expected %s, got %s %s" % (uri, code, ev["type"], ev.get("param")))
    print("  %s closed with %s" % (uri, ev.get("param")))


if __name__ == "__main__":
    if len(sys.argv) >= 5 and sys.argv[2] == "call":
        call(int(sys.argv[1]), int(sys.argv[3]), sys.argv[4])
    elif len(sys.argv) >= 5 and sys.argv[2] == "fail":
        failing_call(int(sys.argv[1]), sys.argv[3], sys.argv[4])
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
