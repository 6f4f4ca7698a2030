#!/usr/bin/env python3
"""Pokes a client's own TLS listener the way a scanner or a broken peer does.

Usage: poke_listener.py PORT

On 127.0.0.1:PORT, in turn: connections that send random bytes and close;
plain-text SIP (no TLS) with a wrong Content-Length; a TLS handshake (no
certificate check) and, when it succeeds, malformed SIP over it; a handshake
cut off in the middle; and a pile of connections left open without a word
until the end. Prints one JSON line per step ({"ev":"step","name":...,
"result":...}) and {"ev":"done"} at the end; then holds the idle connections
until standard input closes (at most 60 seconds).
"""
import json
import random
import select
import socket
import ssl
import sys
import time


def emit(**fields):
    print(json.dumps(fields), flush=True)


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    return s


def drain(s, seconds=1.0):
    """What the far side sends within a second, and whether it closed."""
    got = b""
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            s.settimeout(max(0.01, end - time.monotonic()))
            chunk = s.recv(4096)
            if not chunk:
                return got, True
            got += chunk
    except socket.timeout:
        pass
    except OSError:
        return got, True
    return got, False


MALFORMED = (b"OPTIONS sip:x@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TLS 127.0.0.1:1;branch=z9hG4bKp\r\n"
             b"From: <sip:p@x>;tag=1\r\nTo: <sip:x@127.0.0.1>\r\nCall-ID: poke\r\n"
             b"CSeq: 1 OPTIONS\r\nContent-Length: 99999\r\n\r\nshort")


def main():
    port = int(sys.argv[1])
    rnd = random.Random(4475)

    for i in range(20):
        try:
            s = connect(port)
            s.sendall(bytes(rnd.getrandbits(8) for _ in range(rnd.randint(1, 3000))))
            _, closed = drain(s, 0.1)
            s.close()
        except OSError as e:
            emit(ev="step", name="random", result="error " + str(e))
    emit(ev="step", name="random", result="sent")

    try:
        s = connect(port)
        s.sendall(MALFORMED)
        got, closed = drain(s)
        emit(ev="step", name="plain", result="closed" if closed else "open",
             answer=got[:40].decode("latin-1").encode("ascii", "replace").decode())
        s.close()
    except OSError as e:
        emit(ev="step", name="plain", result="error " + str(e))

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    try:
        s = connect(port)
        t = context.wrap_socket(s)
        t.sendall(MALFORMED)
        got, closed = drain(t)
        emit(ev="step", name="tls", result="handshake done",
             answer=got[:40].decode("latin-1").encode("ascii", "replace").decode())
        t.close()
    except (ssl.SSLError, OSError) as e:
        emit(ev="step", name="tls", result="handshake failed: " + type(e).__name__)

    try:
        s = connect(port)
        # the start of a TLS 1.2 ClientHello record, then nothing more
        s.sendall(bytes([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03]))
        s.close()
        emit(ev="step", name="cut hello", result="sent")
    except OSError as e:
        emit(ev="step", name="cut hello", result="error " + str(e))

    idle = []
    for i in range(50):
        try:
            idle.append(connect(port))
        except OSError:
            break
    emit(ev="step", name="idle", result=str(len(idle)))
    emit(ev="done")
    select.select([sys.stdin], [], [], 60)
    for s in idle:
        s.close()


if __name__ == "__main__":
    main()
