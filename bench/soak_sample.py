#!/usr/bin/python3
"""Samples the agent and wineserver through a soak window (stdlib only).

  soak_sample.py --agent PID [--wineserver PID] --seconds 3600 --every 10
                 --slope-after 600 --series FILE --out FILE

Every --every seconds one CSV line of each process: RSS, threads, open fds,
CPU seconds (utime+stime). At the end one JSON object: CPU % of one core of
each over the window, threads and fds (first, max, last), the RSS samples'
range, and the RSS slope (least squares over the samples from --slope-after
seconds on, MiB per hour), with the agent's threads by name at the start and
at the end. Between samples the agent's thread count is read every
--peak-every seconds (a pool that grows for a few seconds after each burst of
work and shrinks again is missed by samples 10 s apart): the highest count,
and the threads by name at that moment. A process that went away ends the
window early, and says so.
"""

import argparse
import collections
import json
import os
import time

TICK = os.sysconf("SC_CLK_TCK")


def sample(pid):
    with open("/proc/%d/stat" % pid) as f:
        s = f.read()
    rest = s[s.rfind(")") + 2:].split()
    r = {"cpu_s": (int(rest[11]) + int(rest[12])) / TICK}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                r["rss_kb"] = int(line.split()[1])
            elif line.startswith("Threads:"):
                r["threads"] = int(line.split()[1])
    r["fds"] = len(os.listdir("/proc/%d/fd" % pid))
    return r


def thread_names(pid):
    names = collections.Counter()
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                names[f.read().strip()] += 1
        except OSError:
            pass
    return dict(names.most_common())


def thread_count(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def slope_mib_per_h(points):
    if len(points) < 3:
        return None
    n = len(points)
    mt = sum(t for t, _ in points) / n
    mv = sum(v for _, v in points) / n
    var = sum((t - mt) ** 2 for t, _ in points)
    if var == 0:
        return None
    per_s = sum((t - mt) * (v - mv) for t, v in points) / var
    return round(per_s * 3600 / 1024, 3)


def floor_slope(rows, t0, slope_after, span=60):
    """The slope of the lowest RSS of each whole minute: a pool that grows
    for a few seconds after every tick lifts some samples and not others, and
    samples taken at a period near the tick's drift slowly through its phase;
    the minute's lowest sample sits between bursts, where a leak still shows."""
    lows = {}
    for r in rows:
        age = r["t"] - t0
        if age >= slope_after:
            k = int((age - slope_after) // span)
            lows.setdefault(k, []).append(r["rss_kb"])
    last = max(lows) if lows else 0
    # The last minute is whole only when a sample closes it.
    points = [(k * span, min(v)) for k, v in lows.items() if k < last]
    return slope_mib_per_h(points)


def figures(rows, key, t0, slope_after):
    if not rows:
        return {}
    span = rows[-1]["t"] - rows[0]["t"]
    rss = [r["rss_kb"] for r in rows]
    return {
        "cpu_pct": round((rows[-1]["cpu_s"] - rows[0]["cpu_s"]) / span * 100, 3) if span > 0 else None,
        "rss_mib_first": round(rss[0] / 1024, 1),
        "rss_mib_min": round(min(rss) / 1024, 1),
        "rss_mib_max": round(max(rss) / 1024, 1),
        "rss_mib_last": round(rss[-1] / 1024, 1),
        "rss_slope_mib_per_h": slope_mib_per_h([(r["t"] - t0, r["rss_kb"]) for r in rows
                                                 if r["t"] - t0 >= slope_after]),
        "rss_floor_slope_mib_per_h": floor_slope(rows, t0, slope_after),
        "threads_first": rows[0]["threads"],
        "threads_max": max(r["threads"] for r in rows),
        "threads_last": rows[-1]["threads"],
        "fds_first": rows[0]["fds"],
        "fds_max": max(r["fds"] for r in rows),
        "fds_last": rows[-1]["fds"],
    }


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--agent", type=int, required=True)
    p.add_argument("--wineserver", type=int, default=0)
    p.add_argument("--seconds", type=float, required=True)
    p.add_argument("--every", type=float, default=10)
    p.add_argument("--slope-after", type=float, default=600)
    p.add_argument("--peak-every", type=float, default=0.5)
    p.add_argument("--series", required=True)
    p.add_argument("--out", required=True)
    a = p.parse_args()
    procs = {"agent": a.agent}
    if a.wineserver:
        procs["wineserver"] = a.wineserver
    rows = {name: [] for name in procs}
    out = {"names_start": thread_names(a.agent), "ended_early": None, "threads_peak": 0, "names_at_peak": {}}
    t0 = time.monotonic()
    with open(a.series, "w") as series:
        series.write("t_s," + ",".join("%s_%s" % (n, k) for n in procs
                                       for k in ("rss_kb", "threads", "fds", "cpu_s")) + "\n")
        while True:
            now = time.monotonic()
            line = ["%.1f" % (now - t0)]
            try:
                for name, pid in procs.items():
                    r = sample(pid)
                    r["t"] = now
                    rows[name].append(r)
                    line += [str(r["rss_kb"]), str(r["threads"]), str(r["fds"]), "%.2f" % r["cpu_s"]]
            except (OSError, ValueError, KeyError) as e:
                out["ended_early"] = "%s gone after %.0f s (%s)" % (name, now - t0, e)
                break
            series.write(",".join(line) + "\n")
            series.flush()
            if now - t0 >= a.seconds:
                break
            next_sample = t0 + len(rows["agent"]) * a.every
            try:
                while time.monotonic() < next_sample:
                    n = thread_count(a.agent)
                    if n > out["threads_peak"]:
                        out["threads_peak"] = n
                        out["names_at_peak"] = thread_names(a.agent)
                    time.sleep(max(0.0, min(a.peak_every, next_sample - time.monotonic())))
            except OSError:
                pass
    try:
        out["names_end"] = thread_names(a.agent)
    except OSError:
        out["names_end"] = {}
    out["samples"] = len(rows["agent"])
    out["window_s"] = round(rows["agent"][-1]["t"] - t0, 1) if rows["agent"] else 0
    for name in procs:
        out[name] = figures(rows[name], name, t0, a.slope_after)
    with open(a.out, "w") as f:
        json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
