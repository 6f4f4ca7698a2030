"""The two programs that take the softphone's seat in the benchmark, and the
far end they call.

EngineSeat drives the engine process as the desktop application does
(command lines on standard input, JSON events on standard output).
BaresipSeat drives a baresip phone through its ctrl_tcp module. FarEnd is an
auto-answering baresip phone. Every wait is bounded; every process is
started in its own session so that stop() ends all of it."""
import json
import os
import select
import signal
import socket
import subprocess
import threading
import time

now = time.monotonic


class Failure(Exception):
    pass


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Framed:
    """Reads a file descriptor and splits what arrives into messages, each
    stamped with the moment its bytes were read."""

    def __init__(self, fd, split):
        self.fd = fd
        self.split = split  # (buffer) -> (list of messages, rest)
        self.buf = b""
        self.ready = []
        self.eof = False

    def next(self, deadline):
        while not self.ready:
            left = deadline - now()
            if left <= 0 or self.eof:
                return None
            r, _, _ = select.select([self.fd], [], [], left)
            if not r:
                continue
            data = os.read(self.fd, 65536)
            t = now()
            if not data:
                self.eof = True
                continue
            msgs, self.buf = self.split(self.buf + data)
            self.ready.extend((t, m) for m in msgs)
        return self.ready.pop(0)


def split_lines(buf):
    *lines, rest = buf.split(b"\n")
    return [line.decode("utf-8", "replace") for line in lines], rest


def split_netstrings(buf):
    out = []
    while True:
        colon = buf.find(b":")
        if colon <= 0 or colon > 9:
            return out, buf
        n = int(buf[:colon])
        if len(buf) < colon + 2 + n:
            return out, buf
        out.append(buf[colon + 1:colon + 1 + n])
        buf = buf[colon + 2 + n:]


def stop_group(proc, grace=5.0):
    """SIGTERM to the process group, then SIGKILL after grace seconds."""
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except OSError:
        pass
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass
        proc.wait(5)


class EngineSeat:
    name = "engine"

    def __init__(self, binary, env, user, workdir):
        self.binary = binary
        self.env = env
        self.user = user
        self.workdir = workdir
        self.proc = None
        self.token = 0

    @property
    def pid(self):
        return self.proc.pid

    def spawn(self):
        """Starts the process and gives it its account at once; returns the
        moment of the start."""
        environ = dict(os.environ)
        environ.update(self.env.sound_env())
        self.err = open(os.path.join(self.workdir, "engine-%s.log" % self.user), "ab")
        t0 = now()
        self.proc = subprocess.Popen([self.binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.err, env=environ, bufsize=0,
                                     start_new_session=True)
        self.events = Framed(self.proc.stdout.fileno(), split_lines)
        self.token += 1
        e = self.env
        self.send("start\t%d\t%s\t%s\t%s\t%s\t%s\t0" % (
            self.token, self.user, e["EXCHANGE_PASSWORD_" + self.user], e["EXCHANGE_DOMAIN"],
            e["EXCHANGE_TLS_PORT"], e["CA_FILE"]))
        return t0

    def send(self, line):
        os.write(self.proc.stdin.fileno(), (line + "\n").encode())

    def event(self, timeout):
        """The next JSON event and its arrival time, or (None, None); the
        stack's plain start-up lines are skipped."""
        deadline = now() + timeout
        while True:
            got = self.events.next(deadline)
            if got is None:
                return None, None
            t, line = got
            if line.startswith("{"):
                try:
                    return t, json.loads(line)
                except ValueError:
                    continue

    def wait_for(self, pred, timeout, fail_on=None):
        deadline = now() + timeout
        while True:
            t, ev = self.event(max(0.0, deadline - now()))
            if ev is None:
                raise Failure("engine: no expected event in %.0f s" % timeout)
            if pred(ev):
                return t, ev
            if fail_on and fail_on(ev):
                raise Failure("engine: %s" % json.dumps(ev))

    def wait_registered(self, timeout=20):
        t, ev = self.wait_for(lambda e: e.get("ev") == "done" and e.get("token") == self.token,
                              timeout)
        if ev.get("result") != 0:
            raise Failure("engine start failed: %s" % json.dumps(ev))
        return t

    def dial(self, number, timeout=20):
        """Places a call; returns (sent, first state, established) moments."""
        t0 = now()
        self.send("call\t\t%s" % number)
        t1, _ = self.wait_for(lambda e: e.get("ev") == "state", timeout)
        t2, _ = self.wait_for(lambda e: e.get("ev") == "state" and e.get("phase") == 3, timeout,
                              fail_on=lambda e: e.get("ev") == "ended")
        return t0, t1, t2

    def hangup(self, timeout=20):
        self.send("hangup")
        self.wait_for(lambda e: e.get("ev") == "ended", timeout)

    def state_latency(self, timeout=5):
        t0 = now()
        self.send("state")
        t1, _ = self.wait_for(lambda e: e.get("ev") == "snapshot", timeout)
        return t1 - t0

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                pass
        stop_group(self.proc)
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.err.close()
        self.proc = None


def baresip_config(directory, user, env, ctrl_port=None, answermode="manual"):
    os.makedirs(directory, exist_ok=True)
    lines = [
        "poll_method epoll",
        "sip_listen 127.0.0.1:0",
        "sip_trans_def tls",
        "net_interface 127.0.0.1",
        "audio_player alsa,default",
        "audio_source alsa,default",
        "audio_alert alsa,default",
        "module_path /usr/lib/baresip/modules",
        "module g711.so",
        "module g722.so",
        "module srtp.so",
        "module alsa.so",
        "module_app account.so",
        "module_app menu.so",
        "audio_codecs G722/16000/1,PCMA/8000/1,PCMU/8000/1",
    ]
    if ctrl_port:
        lines += ["module_app ctrl_tcp.so", "ctrl_tcp_listen 127.0.0.1:%d" % ctrl_port]
    with open(os.path.join(directory, "config"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(directory, "accounts"), "w") as f:
        f.write('<sip:%s@%s;transport=tls>;auth_pass=%s;outbound="sip:%s:%s;transport=tls"'
                ';mediaenc=srtp-mand;answermode=%s;regint=300\n' % (
                    user, env["EXCHANGE_DOMAIN"], env["EXCHANGE_PASSWORD_" + user],
                    env["EXCHANGE_HOST"], env["EXCHANGE_TLS_PORT"], answermode))


def registered_line(line):
    return "{0/TLS/" in line and " 200 OK" in line


class BaresipSeat:
    name = "baresip"

    def __init__(self, env, user, workdir):
        self.env = env
        self.user = user
        self.dir = os.path.join(workdir, "baresip-seat-%s" % user)
        self.proc = None
        self.sock = None

    @property
    def pid(self):
        return self.proc.pid

    def spawn(self):
        self.ctrl_port = free_port()
        baresip_config(self.dir, self.user, self.env, self.ctrl_port)
        environ = dict(os.environ)
        environ.update(self.env.sound_env())
        t0 = now()
        # stdbuf execs baresip: the pid is baresip's
        self.proc = subprocess.Popen(["stdbuf", "-oL", "baresip", "-f", self.dir],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=environ,
                                     start_new_session=True)
        self.out = Framed(self.proc.stdout.fileno(), split_lines)
        return t0

    def wait_registered(self, timeout=20):
        deadline = now() + timeout
        log = open(os.path.join(self.dir, "log"), "a")
        while True:
            got = self.out.next(deadline)
            if got is None:
                log.close()
                raise Failure("baresip seat did not register")
            t, line = got
            log.write(line + "\n")
            if registered_line(line):
                break
        # from now on its output goes to the log, so that the pipe never fills
        def drain():
            with log:
                while True:
                    try:
                        data = os.read(self.proc.stdout.fileno(), 65536)
                    except OSError:
                        return
                    if not data:
                        return
                    log.write(data.decode("utf-8", "replace"))
        self.drainer = threading.Thread(target=drain, daemon=True)
        self.drainer.start()
        return t

    def connect(self, timeout=5):
        deadline = now() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", self.ctrl_port), timeout=1)
                break
            except OSError:
                if now() > deadline:
                    raise Failure("no control connection to the baresip seat")
                time.sleep(0.02)
        self.msgs = Framed(self.sock.fileno(), split_netstrings)

    def command(self, name, params=""):
        body = json.dumps({"command": name, "params": params, "token": name}).encode()
        self.sock.sendall(b"%d:%s," % (len(body), body))

    def wait_event(self, types, timeout, fail_types=()):
        deadline = now() + timeout
        while True:
            got = self.msgs.next(deadline)
            if got is None:
                raise Failure("baresip seat: none of %s in %.0f s" % (types, timeout))
            t, raw = got
            try:
                msg = json.loads(raw)
            except ValueError:
                continue
            if not msg.get("event"):
                continue
            if msg.get("type") in types:
                return t, msg
            if msg.get("type") in fail_types:
                raise Failure("baresip seat: %s" % msg.get("type"))

    def dial(self, number, timeout=20):
        if self.sock is None:
            self.connect()
        t0 = now()
        self.command("dial", "sip:%s@%s" % (number, self.env["EXCHANGE_DOMAIN"]))
        t2, _ = self.wait_event({"CALL_ESTABLISHED"}, timeout, fail_types={"CALL_CLOSED"})
        return t0, None, t2

    def hangup(self, timeout=20):
        self.command("hangup")
        self.wait_event({"CALL_CLOSED"}, timeout)

    def stop(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None
        stop_group(self.proc)
        if self.proc is not None:
            self.proc.stdout.close()
        self.proc = None


class FarEnd:
    """An auto-answering baresip phone. It plays what it receives to the
    sink `sink` and takes its microphone from the source `source`."""

    def __init__(self, env, user, workdir, sink, source):
        self.env = env
        self.user = user
        self.dir = os.path.join(workdir, "far-end-%s" % user)
        self.sink = sink
        self.source = source
        self.proc = None

    def start(self, timeout=20):
        baresip_config(self.dir, self.user, self.env, answermode="auto")
        environ = dict(os.environ)
        environ.update(self.env.sound_env())
        environ["PULSE_SINK"] = self.sink
        environ["PULSE_SOURCE"] = self.source
        self.logfile = os.path.join(self.dir, "log")
        with open(self.logfile, "w") as log:
            self.proc = subprocess.Popen(["stdbuf", "-oL", "baresip", "-f", self.dir],
                                         stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, env=environ,
                                         start_new_session=True)
        deadline = now() + timeout
        while now() < deadline:
            with open(self.logfile, errors="replace") as f:
                if any(registered_line(line) for line in f):
                    return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise Failure("the far end did not register")

    def stop(self):
        stop_group(self.proc)
        self.proc = None
