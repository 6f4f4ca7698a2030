"""Audio delay through a call: tone bursts played into a virtual sound
device of the test sound server, found again in recordings of other devices.

Every recording runs as its own parec process; its samples are put on the
monotonic clock from the moments its chunks arrive (the earliest-arriving
chunk gives the offset). The delay of one burst is the time between its
onset in the recording of the device it was played into and its onset in
the recording of the device where the other phone plays it: both onsets
come from recordings made the same way, so the recorders' own latency
cancels out."""
import array
import math
import os
import subprocess
import threading
import time
import wave

RATE = 8000
now = time.monotonic


def write_burst(path, freq=1000.0, seconds=0.2, level=0.5):
    n = int(RATE * seconds)
    fade = int(RATE * 0.005)
    samples = array.array("h")
    for i in range(n):
        g = min(1.0, i / fade, (n - 1 - i) / fade)
        samples.append(int(32767 * level * g * math.sin(2 * math.pi * freq * i / RATE)))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(samples.tobytes())


def play(sink, path, environ):
    """Starts paplay of path into sink; returns the process."""
    return subprocess.Popen(["paplay", "-d", sink, path], env=environ,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Recorder:
    def __init__(self, source, environ):
        self.source = source
        self.data = bytearray()
        self.offset = None  # monotonic time of sample 0
        self.proc = subprocess.Popen(
            ["parec", "-d", source, "--rate=%d" % RATE, "--channels=1", "--format=s16le",
             "--latency-msec=10", "--raw"],
            env=environ, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        fd = self.proc.stdout.fileno()
        while True:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                return
            t = now()
            if not chunk:
                return
            self.data += chunk
            start = t - (len(self.data) // 2) / RATE
            if self.offset is None or start < self.offset:
                self.offset = start

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
        self.thread.join(5)
        self.proc.stdout.close()
        n = len(self.data) // 2
        self.samples = array.array("h", bytes(self.data[:2 * n]))

    def onset(self, t_from, t_to, floor=1000):
        """The monotonic time of the first burst onset between t_from and
        t_to: the first sample reaching 30 % of the loudest one in that
        span; None when nothing is louder than floor."""
        if self.offset is None:
            return None
        i0 = max(0, int((t_from - self.offset) * RATE))
        i1 = min(len(self.samples), int((t_to - self.offset) * RATE))
        if i1 <= i0:
            return None
        span = self.samples[i0:i1]
        peak = max(abs(min(span)), abs(max(span)))
        if peak < floor:
            return None
        level = 0.3 * peak
        for k, v in enumerate(span):
            if abs(v) >= level:
                return self.offset + (i0 + k) / RATE
        return None


def delays(sent, ref, far, window=1.8):
    """For each burst started near the moments in sent: its onset in ref
    (where it was played in) and then in far (where it arrived). Returns the
    delays in seconds, and the count of bursts that were lost."""
    out, lost = [], 0
    for t in sent:
        a = ref.onset(t - 0.1, t + 0.8)
        b = None if a is None else far.onset(a, a + window)
        if b is None:
            lost += 1
            continue
        out.append(b - a)
    return out, lost
