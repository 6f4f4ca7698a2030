"""What /proc says about a running process: CPU time, wake-ups, memory,
open files and threads."""
import os

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User + system CPU time of the whole process (all its threads, also
    the ones that have ended), in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        text = f.read()
    # the command name may hold blanks and parentheses: fields start after the last ")"
    fields = text[text.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def context_switches(pid):
    """Voluntary + involuntary context switches summed over the threads that
    run now: every switch is one time the thread went to sleep or was put
    aside, so the voluntary ones count its wake-ups."""
    total = 0
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return 0
    for tid in tasks:
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass  # the thread ended in between
    return total


def status_field(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def rss_kib(pid):
    return status_field(pid, "VmRSS")


def threads(pid):
    return status_field(pid, "Threads")


def open_files(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def snapshot(pid):
    return {"rss_kib": rss_kib(pid), "fds": open_files(pid), "threads": threads(pid)}


class Window:
    """CPU share and wake-ups of a process between start() and stop()."""

    def __init__(self, pid, clock):
        self.pid = pid
        self.clock = clock

    def start(self):
        self.t0 = self.clock()
        self.cpu0 = cpu_seconds(self.pid)
        self.sw0 = context_switches(self.pid)

    def stop(self):
        wall = self.clock() - self.t0
        cpu = cpu_seconds(self.pid) - self.cpu0
        sw = context_switches(self.pid) - self.sw0
        return {
            "seconds": round(wall, 3),
            "cpu_percent": 100.0 * cpu / wall if wall > 0 else 0.0,
            "wakeups_per_s": sw / wall if wall > 0 else 0.0,
        }
