"""The benchmark's results as a markdown table and an SVG picture."""


def _ratio(e, b):
    if e is None or b is None or b == 0:
        return None
    return e / b


def _fmt(v, digits=1):
    if v is None:
        return "-"
    if isinstance(v, str):
        return v
    return ("%%.%df" % digits) % v


def _met(ok):
    if ok is None:
        return "-"
    return "yes" if ok else "**no**"


def rows(r):
    """(measure, engine, baresip, ratio, goal, met) per line."""
    out = []

    def ratio_row(name, e, b, limit, digits=1):
        q = _ratio(e, b)
        out.append((name, _fmt(e, digits), _fmt(b, digits), _fmt(q, 2), "ratio <= %.2f" % limit,
                    _met(None if q is None else q <= limit)))

    def med(d):
        return d.get("median") if d else None

    s, d = r["start_ms"], r["dial_ms"]
    ratio_row("start to registered, median ms (n=%d)" % s["engine"]["n"], med(s["engine"]),
              med(s["baresip"]), 1.0)
    ratio_row("dial to established, median ms (n=%d)" % d["engine"]["n"], med(d["engine"]),
              med(d["baresip"]), 1.0)
    i = r["idle"]
    out.append(("idle CPU, %% of one core (%d s)" % round(i["engine"]["seconds"]),
                _fmt(i["engine"]["cpu_percent"], 3), _fmt(i["baresip"]["cpu_percent"], 3), "-",
                "engine < 0.1 %", _met(i["engine"]["cpu_percent"] < 0.1)))
    out.append(("idle wake-ups per second", _fmt(i["engine"]["wakeups_per_s"], 1),
                _fmt(i["baresip"]["wakeups_per_s"], 1), "-", "engine <= 2",
                _met(i["engine"]["wakeups_per_s"] <= 2)))
    c = r["in_call"]
    ratio_row("in-call CPU, %% of one core (%d s)" % round(c["engine"]["seconds"]),
              c["engine"]["cpu_percent"], c["baresip"]["cpu_percent"], 0.75, 2)
    ratio_row("in-call RSS at the end, MiB", c["engine"]["rss_kib_end"] / 1024,
              c["baresip"]["rss_kib_end"] / 1024, 1.0, 1)
    out.append(("in-call RSS, its private (anonymous) part, MiB",
                _fmt(c["engine"].get("rss_anon_kib_end", 0) / 1024, 1),
                _fmt(c["baresip"].get("rss_anon_kib_end", 0) / 1024, 1), "-", "-", "-"))
    ratio_row("audio delay seat to far end, median ms", med(c["engine"]["delay_to_far_ms"]),
              med(c["baresip"]["delay_to_far_ms"]), 1.0)
    ratio_row("audio delay far end to seat, median ms", med(c["engine"]["delay_to_seat_ms"]),
              med(c["baresip"]["delay_to_seat_ms"]), 1.0)
    row = r["calls_in_a_row"]
    n = row["engine"]["calls"]
    out.append(("%d calls in a row: failures" % n, str(row["engine"]["failures"]),
                str(row["baresip"]["failures"]), "-", "0", _met(row["engine"]["failures"] == 0)))
    growth = {k: v["after"]["rss_kib"] - v["before"]["rss_kib"] for k, v in row.items()}
    out.append(("%d calls: RSS growth, KiB" % n, str(growth["engine"]), str(growth["baresip"]),
                "-", "< 1024", _met(growth["engine"] < 1024)))
    for key, label in (("fds", "open files"), ("threads", "threads")):
        e, b = row["engine"], row["baresip"]
        out.append(("%d calls: %s before -> after" % (n, label),
                    "%d -> %d" % (e["before"][key], e["after"][key]),
                    "%d -> %d" % (b["before"][key], b["after"][key]), "-", "back",
                    _met(e["after"][key] <= e["before"][key])))
    st = r["state_ms"]
    out.append(("`state` to `snapshot`, median ms (n=%d)" % st["n"], _fmt(st["median"], 3), "-",
                "-", "<= 1", _met(st["median"] <= 1)))
    out.append(("`state` to `snapshot`, p99 ms", _fmt(st["p99"], 3), "-", "-", "<= 5",
                _met(st["p99"] <= 5)))
    cs = r["call_to_state_ms"]
    if cs.get("n"):
        out.append(("`call` to first `state`, median / p99 ms",
                    "%s / %s" % (_fmt(cs["median"], 3), _fmt(cs["p99"], 3)), "-", "-",
                    "<= 1 / <= 5", _met(cs["median"] <= 1 and cs["p99"] <= 5)))
    return out


def markdown(r):
    m = r["machine"]
    lines = [
        "Run %s%s on %s (%d cores), Linux %s, Debian %s%s." % (
            r.get("when", ""), " (quick)" if r.get("quick") else "", m["cpu"], m["cores"],
            m["kernel"], m["debian"], (", code: " + r["code"]) if r.get("code") else ""),
        "Load average of the machine (1, 5, 15 min) at the start: %s, at the end: %s." % (
            ", ".join(map(str, m.get("load_start", []))), ", ".join(map(str, r.get("load_end", [])))),
        "",
        "| measure | engine | baresip | ratio | goal | met? |",
        "|---|---|---|---|---|---|",
    ]
    for row in rows(r):
        lines.append("| " + " | ".join(row) + " |")
    c = r["in_call"]
    lost = ["%s lost %d of its bursts out and %d back" % (k, v["lost_to_far"], v["lost_to_seat"])
            for k, v in c.items() if v["lost_to_far"] or v["lost_to_seat"]]
    if lost:
        lines += ["", "Audio: " + "; ".join(lost) + "."]
    return "\n".join(lines) + "\n"


def _bars(x0, y0, width, title, groups, unit):
    """A small horizontal bar chart: groups of (label, engine, baresip)."""
    colours = {"engine": "#2b6cb0", "baresip": "#a0a0a0"}
    top = max([v for _, e, b in groups for v in (e, b) if v is not None] + [1e-9])
    label_w, bar_w = 170, width - 250
    out = ['<text x="%d" y="%d" font-weight="bold">%s</text>' % (x0, y0, title)]
    y = y0 + 14
    for label, e, b in groups:
        out.append('<text x="%d" y="%d">%s</text>' % (x0, y + 18, label))
        for name, v in (("engine", e), ("baresip", b)):
            w = 0 if v is None else max(1, int(bar_w * v / top))
            out.append('<rect x="%d" y="%d" width="%d" height="14" fill="%s"/>' % (
                x0 + label_w, y, w, colours[name]))
            out.append('<text x="%d" y="%d">%s %s %s</text>' % (
                x0 + label_w + w + 5, y + 11, name, _fmt(v, 2), unit))
            y += 17
        y += 8
    return out, y


def svg(r):
    c, i = r["in_call"], r["idle"]

    def med(d):
        return d.get("median")

    width = 640
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="HEIGHT" '
             'font-family="sans-serif" font-size="12">' % width,
             '<rect width="100%" height="100%" fill="white"/>']
    p, y = _bars(10, 20, width, "Audio delay through a call (median)", [
        ("seat to far end", med(c["engine"]["delay_to_far_ms"]),
         med(c["baresip"]["delay_to_far_ms"])),
        ("far end to seat", med(c["engine"]["delay_to_seat_ms"]),
         med(c["baresip"]["delay_to_seat_ms"])),
    ], "ms")
    parts += p
    p, y = _bars(10, y + 20, width, "CPU, % of one core", [
        ("idle, registered", i["engine"]["cpu_percent"], i["baresip"]["cpu_percent"]),
        ("in a call", c["engine"]["cpu_percent"], c["baresip"]["cpu_percent"]),
    ], "%")
    parts += p
    parts.append("</svg>")
    return "\n".join(parts).replace("HEIGHT", str(y + 10)) + "\n"
