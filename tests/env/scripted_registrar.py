#!/usr/bin/env python3
"""A registrar that answers every REGISTER with one fixed status line.

Usage: scripted_registrar.py CERT KEY CODE REASON_HEX

Listens on 127.0.0.1 on a free port, over TLS with the given certificate,
and prints the port on standard output. Each REGISTER gets
"SIP/2.0 CODE REASON" with the request's Via, From, To, Call-ID and CSeq,
REASON being the bytes given in hexadecimal, so a test can hand the client
any bytes a broken or hostile peer might send. Ends when its standard input
closes, or after 60 seconds.
"""
import select
import socket
import ssl
import sys
import time


def answer(request, code, reason):
    head = request.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
    copied = [h for h in head[1:]
              if h.split(b":", 1)[0].strip().lower() in
              (b"via", b"v", b"from", b"f", b"to", b"t", b"call-id", b"i", b"cseq")]
    lines = [b"SIP/2.0 " + code + b" " + reason] + copied + [b"Content-Length: 0", b"", b""]
    return b"\r\n".join(lines)


def main():
    cert, key, code, reason_hex = sys.argv[1:5]
    reason = bytes.fromhex(reason_hex)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print(listener.getsockname()[1], flush=True)

    clients = {}
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        ready, _, _ = select.select([listener, sys.stdin] + list(clients), [], [], 1)
        for sock in ready:
            if sock is sys.stdin:
                if not sys.stdin.buffer.read1(1):
                    return
            elif sock is listener:
                raw, _ = listener.accept()
                try:
                    raw.settimeout(5)
                    conn = context.wrap_socket(raw, server_side=True)
                    conn.settimeout(None)
                    clients[conn] = b""
                except (ssl.SSLError, OSError):
                    raw.close()
            else:
                try:
                    data = sock.recv(65536)
                except (ssl.SSLError, OSError):
                    data = b""
                if not data:
                    clients.pop(sock).close()
                    continue
                clients[sock] += data
                while b"\r\n\r\n" in clients[sock]:
                    request, rest = clients[sock].split(b"\r\n\r\n", 1)
                    clients[sock] = rest
                    if request.startswith(b"REGISTER "):
                        sock.sendall(answer(request, code.encode(), reason))


if __name__ == "__main__":
    main()
