#!/usr/bin/python3
"""The engine beside a baresip phone in the same seat: same machine, same
exchange, same far end (an auto-answering baresip), runs interleaved.

Run through scripts/bench.sh, which builds the engine and starts the
private exchange and sound server; this program expects their facts in
ZORV_ENV_DIR/env. Writes bench/results/latest.json, latest.md and
latest.svg."""
import argparse
import json
import os
import platform
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import audio  # noqa: E402
import procstat  # noqa: E402
import report  # noqa: E402
from seats import BaresipSeat, EngineSeat, Failure, FarEnd, now  # noqa: E402

FAR_FEED = "bench_far_feed"
SEAT_USERS = {"engine": "1001", "baresip": "1002"}
FAR_USER = "1040"


class Env(dict):
    def __init__(self, directory):
        super().__init__()
        with open(os.path.join(directory, "env")) as f:
            for line in f:
                key, eq, value = line.rstrip("\n").partition("=")
                if eq:
                    self[key] = value

    def sound_env(self):
        return {k: self[k] for k in ("PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH",
                                     "PULSE_COOKIE", "ALSA_CONFIG_PATH") if k in self}


def log(text):
    print("[bench] " + text, file=sys.stderr, flush=True)


def percentile(values, p):
    s = sorted(values)
    if not s:
        return None
    k = min(len(s) - 1, max(0, int(round(p / 100.0 * len(s) + 0.5)) - 1))
    return s[k]


def summary(values, scale=1.0, digits=2):
    if not values:
        return {"n": 0}
    v = [x * scale for x in values]
    return {"n": len(v), "median": round(statistics.median(v), digits),
            "p99": round(percentile(v, 99), digits), "min": round(min(v), digits),
            "max": round(max(v), digits)}


class Bench:
    def __init__(self, args, env):
        self.args = args
        self.env = env
        self.work = tempfile.mkdtemp(prefix="zorv-bench-")
        self.live = []  # everything to stop on the way out
        self.sound = dict(os.environ)
        self.sound.update(env.sound_env())

    def make(self, name):
        if name == "engine":
            seat = EngineSeat(self.args.binary, self.env, SEAT_USERS[name], self.work)
        else:
            seat = BaresipSeat(self.env, SEAT_USERS[name], self.work)
        self.live.append(seat)
        return seat

    def drop(self, seat):
        seat.stop()
        if seat in self.live:
            self.live.remove(seat)

    def stop_all(self):
        for thing in reversed(self.live):
            try:
                thing.stop()
            except Exception as e:  # one stubborn process must not keep the others running
                log("stopping %s: %s" % (type(thing).__name__, e))
        self.live = []

    # -- measures ------------------------------------------------------------

    def starts(self, n):
        """Fresh processes, start to registered, alternating which goes first."""
        out = {"engine": [], "baresip": []}
        for i in range(n):
            order = ["engine", "baresip"] if i % 2 == 0 else ["baresip", "engine"]
            for name in order:
                seat = self.make(name)
                t0 = seat.spawn()
                t1 = seat.wait_registered()
                out[name].append(t1 - t0)
                self.drop(seat)
        log("start to registered: engine %s ms, baresip %s ms" % (
            summary(out["engine"], 1000)["median"], summary(out["baresip"], 1000)["median"]))
        return {k: summary(v, 1000) for k, v in out.items()}

    def dials(self, seats, n):
        est = {"engine": [], "baresip": []}
        first_state = []
        for i in range(n):
            order = seats if i % 2 == 0 else list(reversed(seats))
            for seat in order:
                t0, t1, t2 = seat.dial(FAR_USER)
                est[seat.name].append(t2 - t0)
                if t1 is not None:
                    first_state.append(t1 - t0)
                time.sleep(0.2)
                seat.hangup()
                time.sleep(0.2)
        log("dial to established: engine %s ms, baresip %s ms" % (
            summary(est["engine"], 1000)["median"], summary(est["baresip"], 1000)["median"]))
        return {k: summary(v, 1000) for k, v in est.items()}, summary(first_state, 1000, 3)

    def latency(self, engine, n):
        values = [engine.state_latency() for _ in range(n)]
        s = summary(values, 1000, 3)
        log("state to snapshot: median %s ms, p99 %s ms" % (s["median"], s["p99"]))
        return s

    def idle(self, seats, seconds):
        windows = {s.name: procstat.Window(s.pid, now) for s in seats}
        for w in windows.values():
            w.start()
        time.sleep(seconds)
        out = {name: w.stop() for name, w in windows.items()}
        for name, r in out.items():
            log("idle %s: %.3f %% CPU, %.1f wake-ups/s" % (name, r["cpu_percent"],
                                                            r["wakeups_per_s"]))
        return out

    def in_call(self, seat, seconds, burst):
        """One call of the given length: CPU and RSS of the seat, and tone
        bursts each way, one direction every second."""
        feed, far_feed = self.env["SOUND_IN_FEED_SINK"], FAR_FEED
        recorders = {
            "seat_in": audio.Recorder(self.env["SOUND_IN_SOURCE"], self.sound),
            "far_out": audio.Recorder(self.env["SOUND_PHONES_SINK"] + ".monitor", self.sound),
            "far_in": audio.Recorder(FAR_FEED + ".monitor", self.sound),
            "seat_out": audio.Recorder(self.env["SOUND_OUT_MONITOR"], self.sound),
        }
        try:
            seat.dial(FAR_USER)
            time.sleep(2.0)  # the streams settle, the jitter buffers fill
            window = procstat.Window(seat.pid, now)
            window.start()
            rss_max = 0
            sent = {"to_far": [], "to_seat": []}
            players = []
            end = now() + seconds
            k = 0
            while now() < end - 1.0:
                direction = "to_far" if k % 2 == 0 else "to_seat"
                sent[direction].append(now())
                players.append(audio.play(feed if direction == "to_far" else far_feed, burst,
                                          self.sound))
                k += 1
                next_at = end - seconds + k
                while now() < next_at:
                    rss_max = max(rss_max, procstat.rss_kib(seat.pid))
                    time.sleep(min(0.25, max(0.0, next_at - now())))
            while now() < end:
                time.sleep(0.05)
            cpu = window.stop()
            rss_end = procstat.rss_kib(seat.pid)
            anon_end = procstat.status_field(seat.pid, "RssAnon")
            seat.hangup()
            for p in players:
                p.wait(10)
            time.sleep(1.0)  # the last burst's tail reaches the recordings
        finally:
            for r in recorders.values():
                r.stop()
        to_far, lost_far = audio.delays(sent["to_far"], recorders["seat_in"], recorders["far_out"])
        to_seat, lost_seat = audio.delays(sent["to_seat"], recorders["far_in"],
                                          recorders["seat_out"])
        result = {
            "cpu_percent": cpu["cpu_percent"], "wakeups_per_s": cpu["wakeups_per_s"],
            "seconds": cpu["seconds"], "rss_kib_end": rss_end, "rss_kib_max": max(rss_max, rss_end),
            "rss_anon_kib_end": anon_end,
            "delay_to_far_ms": summary(to_far, 1000, 1), "lost_to_far": lost_far,
            "delay_to_seat_ms": summary(to_seat, 1000, 1), "lost_to_seat": lost_seat,
        }
        log("in call %s: %.2f %% CPU, RSS %d KiB, delay out %s ms (%d lost), back %s ms "
            "(%d lost)" % (seat.name, result["cpu_percent"], rss_end,
                           result["delay_to_far_ms"].get("median"), lost_far,
                           result["delay_to_seat_ms"].get("median"), lost_seat))
        return result

    def calls_in_a_row(self, seat, n):
        failures, errors = 0, []
        seat.dial(FAR_USER)  # one first call: devices, codecs and threads come up once
        seat.hangup()
        time.sleep(1.0)
        before = procstat.snapshot(seat.pid)
        for i in range(n):
            try:
                seat.dial(FAR_USER)
                seat.hangup()
            except Failure as e:
                failures += 1
                errors.append(str(e))
                # a failed call may still run: end it before the next
                try:
                    seat.hangup(5)
                except Failure:
                    pass
        time.sleep(2.0)  # threads of the last call end, memory is handed back
        after = procstat.snapshot(seat.pid)
        log("%d calls %s: %d failed, RSS %d -> %d KiB, fds %d -> %d, threads %d -> %d" % (
            n, seat.name, failures, before["rss_kib"], after["rss_kib"], before["fds"],
            after["fds"], before["threads"], after["threads"]))
        return {"calls": n, "failures": failures, "errors": errors[:5], "before": before,
                "after": after}

    # -- the run -------------------------------------------------------------

    def run(self):
        a = self.args
        res = {"machine": machine(), "quick": a.quick,
               "counts": {"starts": a.starts, "dials": a.dials, "states": a.states,
                          "idle_s": a.idle, "call_s": a.call, "calls": a.calls}}
        subprocess.run(["pactl", "load-module", "module-null-sink", "sink_name=" + FAR_FEED,
                        "norewinds=1"], env=self.sound, check=True, stdout=subprocess.DEVNULL)
        burst = os.path.join(self.work, "burst.wav")
        audio.write_burst(burst)
        far = FarEnd(self.env, FAR_USER, self.work, self.env["SOUND_PHONES_SINK"],
                     FAR_FEED + ".monitor")
        self.live.append(far)
        far.start()
        log("far end %s registered; %d starts per seat" % (FAR_USER, a.starts))
        res["start_ms"] = self.starts(a.starts)

        engine, bar = self.make("engine"), self.make("baresip")
        engine.spawn()
        engine.wait_registered()
        bar.spawn()
        bar.wait_registered()
        bar.connect()
        time.sleep(2.0)
        log("both seats registered; idle for %d s" % a.idle)
        res["idle"] = self.idle([engine, bar], a.idle)
        res["state_ms"] = self.latency(engine, a.states)
        res["dial_ms"], res["call_to_state_ms"] = self.dials([engine, bar], a.dials)
        res["in_call"] = {}
        for seat in (engine, bar):
            res["in_call"][seat.name] = self.in_call(seat, a.call, burst)
        res["calls_in_a_row"] = {}
        for seat in (engine, bar):
            res["calls_in_a_row"][seat.name] = self.calls_in_a_row(seat, a.calls)
        return res


def machine():
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    debian = "?"
    try:
        with open("/etc/debian_version") as f:
            debian = f.read().strip()
    except OSError:
        pass
    return {"cpu": cpu, "cores": os.cpu_count(), "kernel": platform.release(), "debian": debian,
            "load_start": [round(x, 1) for x in os.getloadavg()]}


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--binary", required=True)
    p.add_argument("--quick", action="store_true", help="small counts, to try it out")
    p.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                 "results"))
    p.add_argument("--code", default="", help="which code this run measures (for the table)")
    a = p.parse_args()
    full = dict(starts=20, dials=20, states=1000, idle=60, call=60, calls=200)
    quick = dict(starts=3, dials=3, states=200, idle=10, call=10, calls=10)
    for k, v in (quick if a.quick else full).items():
        setattr(a, k, v)
    env_dir = os.environ.get("ZORV_ENV_DIR")
    if not env_dir:
        sys.exit("ZORV_ENV_DIR is not set: run through scripts/bench.sh")

    # SIGTERM (bench.sh on its way out) ends the run through the same
    # clean-up as an error or Ctrl-C
    def terminate(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, terminate)

    bench = Bench(a, Env(env_dir))
    try:
        res = bench.run()
    except Failure as e:
        log("FAILED: %s (logs in %s)" % (e, bench.work))
        return 1
    except KeyboardInterrupt:
        log("interrupted")
        return 130
    finally:
        bench.stop_all()
    res["code"] = a.code
    res["load_end"] = [round(x, 1) for x in os.getloadavg()]
    res["when"] = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    os.makedirs(a.out, exist_ok=True)
    with open(os.path.join(a.out, "latest.json"), "w") as f:
        json.dump(res, f, indent=1, sort_keys=True)
        f.write("\n")
    with open(os.path.join(a.out, "latest.md"), "w") as f:
        f.write(report.markdown(res))
    with open(os.path.join(a.out, "latest.svg"), "w") as f:
        f.write(report.svg(res))
    print(report.markdown(res))
    log("results in %s" % a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
