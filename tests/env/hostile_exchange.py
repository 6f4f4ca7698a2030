#!/usr/bin/env python3
"""A stand-in exchange that lets a test send any bytes to a client.

Usage: hostile_exchange.py CERT KEY

Listens on 127.0.0.1 on a free port over TLS with the given certificate and
takes the client's REGISTERs (200 with the client's Contact and expiry), so
that the client signs in and keeps its connection open. The test then sends
raw bytes over that connection, the way a broken or hostile exchange would.

Standard output, one JSON object per line:
  {"ev":"listening","port":"N"}             first
  {"ev":"connected","conn":"N"}             a client's TLS handshake succeeded
  {"ev":"register","conn":"N","contact":"<...>","expires":"N"}
  {"ev":"rx","conn":"N","start":"...","call_id":"...","cseq":"...","to":"..."}
                                            any other message from the client
  {"ev":"closed","conn":"N"}                the client closed the connection
  {"ev":"sent","conn":"N","bytes":"N"}      a "send" went out
Standard input, one command per line:
  send HEX      the bytes go to the newest connection
  close [N]     connection N, or the newest, is closed
Requests of the client other than REGISTER get 200, ACK none. A final answer
to an INVITE that the test sent is acknowledged (ACK), as the exchange would.
Ends when standard input closes, or after 180 seconds.
"""
import json
import select
import socket
import ssl
import sys
import time


def emit(**fields):
    print(json.dumps(fields), flush=True)


def header(head_lines, *names):
    for line in head_lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() in names:
            return value.strip()
    return b""


def text(b):
    return b.decode("latin-1").encode("ascii", "replace").decode("ascii")


def copied(head_lines):
    return [h for h in head_lines[1:]
            if h.split(b":", 1)[0].strip().lower() in
            (b"via", b"v", b"from", b"f", b"to", b"t", b"call-id", b"i", b"cseq")]


class Conn:
    def __init__(self, sock, number):
        self.sock = sock
        self.number = str(number)
        self.buf = b""
        self.sent_invites = {}  # Call-ID -> head lines of the INVITE we sent


def split_message(buf):
    """One whole message off the front of buf, or None."""
    while buf.startswith(b"\r\n"):
        buf = buf[2:]
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return None, buf
    head = buf[:end].split(b"\r\n")
    length = int(header(head, b"content-length", b"l") or b"0")
    if len(buf) < end + 4 + length:
        return None, buf
    return (head, buf[end + 4:end + 4 + length]), buf[end + 4 + length:]


def ack_for(conn, head):
    """The ACK of a final answer to an INVITE we sent, or None."""
    call_id = header(head, b"call-id", b"i")
    invite = conn.sent_invites.get(call_id)
    if invite is None or not header(head, b"cseq").endswith(b"INVITE"):
        return None
    code = int(head[0].split(b" ")[1])
    if code < 200:
        return None
    ruri = invite[0].split(b" ")[1]
    via = header(invite, b"via", b"v")
    if code < 300:
        contact = header(head, b"contact", b"m")
        if contact.startswith(b"<"):
            ruri = contact[1:contact.index(b">")]
        via = via.split(b";branch=")[0] + b";branch=z9hG4bK-ack-" + str(time.time_ns()).encode()
    seq = header(head, b"cseq").split(b" ")[0]
    lines = [b"ACK " + ruri + b" SIP/2.0", b"Via: " + via,
             b"From: " + header(invite, b"from", b"f"), b"To: " + header(head, b"to", b"t"),
             b"Call-ID: " + call_id, b"CSeq: " + seq + b" ACK", b"Max-Forwards: 70",
             b"Content-Length: 0", b"", b""]
    return b"\r\n".join(lines)


def handle(conn, head, body):
    first = head[0]
    if first.startswith(b"SIP/2.0 "):
        emit(ev="rx", conn=conn.number, start=text(first),
             call_id=text(header(head, b"call-id", b"i")), cseq=text(header(head, b"cseq")),
             to=text(header(head, b"to", b"t")))
        ack = ack_for(conn, head)
        if ack:
            conn.sock.sendall(ack)
        return
    method = first.split(b" ")[0]
    if method == b"REGISTER":
        contact = header(head, b"contact", b"m")
        expires = header(head, b"expires")
        if b";expires=" in contact:
            expires = contact.split(b";expires=")[1].split(b";")[0]
        expires = expires or b"300"
        emit(ev="register", conn=conn.number, contact=text(contact.split(b";expires")[0]),
             expires=text(expires))
        lines = [b"SIP/2.0 200 OK"] + copied(head)
        if int(expires) > 0:
            lines.append(b"Contact: " + contact.split(b";expires")[0] + b";expires=" + expires)
        lines += [b"Expires: " + expires, b"Content-Length: 0", b"", b""]
        conn.sock.sendall(b"\r\n".join(lines))
        return
    emit(ev="rx", conn=conn.number, start=text(first),
         call_id=text(header(head, b"call-id", b"i")), cseq=text(header(head, b"cseq")),
         to=text(header(head, b"to", b"t")))
    if method != b"ACK":
        to = header(head, b"to", b"t")
        lines = [b"SIP/2.0 200 OK"] + copied(head) + [b"Content-Length: 0", b"", b""]
        if b"tag=" not in to:
            lines = [h + b";tag=hostile" if h.lower().startswith((b"to:", b"t:")) else h
                     for h in lines]
        conn.sock.sendall(b"\r\n".join(lines))


def note_sent(conn, data):
    """Remembers the INVITEs among the bytes sent, for their ACKs."""
    for part in data.split(b"\r\n\r\n"):
        head = part.split(b"\r\n")
        if head and head[0].startswith(b"INVITE "):
            conn.sent_invites[header(head, b"call-id", b"i")] = head


def main():
    cert, key = sys.argv[1:3]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    emit(ev="listening", port=str(listener.getsockname()[1]))

    conns = []
    count = 0
    stdin_buf = b""
    deadline = time.monotonic() + 180
    while time.monotonic() < deadline:
        socks = [c.sock for c in conns]
        ready, _, _ = select.select([listener, sys.stdin] + socks, [], [], 0.5)
        for sock in ready:
            if sock is sys.stdin:
                chunk = sys.stdin.buffer.read1(65536)
                if not chunk:
                    return
                stdin_buf += chunk
                while b"\n" in stdin_buf:
                    line, stdin_buf = stdin_buf.split(b"\n", 1)
                    words = line.strip().split(b" ", 1)
                    if not conns or not words[0]:
                        continue
                    conn = conns[-1]
                    if words[0] == b"send" and len(words) == 2:
                        data = bytes.fromhex(words[1].decode())
                        note_sent(conn, data)
                        try:
                            conn.sock.sendall(data)
                        except OSError:
                            pass
                        emit(ev="sent", conn=conn.number, bytes=str(len(data)))
                    elif words[0] == b"close":
                        # A number names the connection: a newer one may
                        # have come in the same round.
                        if len(words) == 2:
                            conn = next((c for c in conns if c.number == words[1].decode()), None)
                        if conn is not None:
                            conns.remove(conn)
                            conn.sock.close()
            elif sock is listener:
                raw, _ = listener.accept()
                try:
                    raw.settimeout(5)
                    tls = context.wrap_socket(raw, server_side=True)
                    tls.settimeout(None)
                    count += 1
                    conns.append(Conn(tls, count))
                    emit(ev="connected", conn=str(count))
                except (ssl.SSLError, OSError):
                    raw.close()
            else:
                conn = next((c for c in conns if c.sock is sock), None)
                if conn is None:  # closed by a command in this same round
                    continue
                try:
                    data = sock.recv(65536)
                    while data and sock.pending():
                        data += sock.recv(sock.pending())
                except (ssl.SSLError, OSError):
                    data = b""
                if not data:
                    conns.remove(conn)
                    sock.close()
                    emit(ev="closed", conn=conn.number)
                    continue
                conn.buf += data
                try:
                    while conn.buf.startswith(b"\r\n\r\n"):  # keep-alive ping: pong
                        conn.buf = conn.buf[4:]
                        sock.sendall(b"\r\n")
                    while True:
                        message, conn.buf = split_message(conn.buf)
                        if message is None:
                            break
                        handle(conn, *message)
                except (OSError, ValueError, IndexError) as e:
                    emit(ev="error", conn=conn.number, what=type(e).__name__)


if __name__ == "__main__":
    main()
