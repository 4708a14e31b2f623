#!/usr/bin/python3
"""The soak's results folder as markdown: the figures against their targets.

  soak_summary.py RESULTS_DIR
"""

import json
import os
import sys

# The soak's targets: share of expected results, reconnects, threads, RSS
# slope (MiB/h after the first minutes), agent CPU (% of one core).
TARGETS = {"delivered_share": 0.999, "reconnects": 0, "threads": 40, "rss_slope": 1.0, "cpu_pct": 2.0}


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def verdict(ok):
    return "met" if ok else "**missed**"


def main():
    d = sys.argv[1]
    b = load(os.path.join(d, "backend.json"))
    s = load(os.path.join(d, "samples.json"))
    t = load(os.path.join(d, "http-targets.json"))
    env = open(os.path.join(d, "env.txt")).read() if os.path.exists(os.path.join(d, "env.txt")) else ""
    a = s.get("agent", {})
    w = s.get("wineserver", {})
    print("# Windows soak under Wine\n")
    print("```\n" + env.strip() + "\n```\n")
    if s.get("ended_early"):
        print("**The window ended early: %s**\n" % s["ended_early"])
    rows = []
    share = b.get("delivered_share")
    rows.append(("results delivered / expected", "%s / %s (%.3f %%)" % (b.get("delivered"), b.get("expected"),
                                                                      100 * share) if share is not None else "n/a",
                 "≥ 99.9 %", verdict(share is not None and share >= TARGETS["delivered_share"])))
    rec = b.get("reconnects")
    rows.append(("reconnects (hellos after the first)", str(rec), "0", verdict(rec == TARGETS["reconnects"])))
    th = a.get("threads_max")
    rows.append(("agent threads (first / max / last)", "%s / %s / %s" % (a.get("threads_first"), th,
                                                                       a.get("threads_last")),
                 "≤ 40", verdict(th is not None and th <= TARGETS["threads"])))
    peak = s.get("threads_peak")
    if peak is not None:
        rows.append(("agent threads, highest between samples (read every 0.5 s)", str(peak), "≤ 40",
                     verdict(peak <= TARGETS["threads"])))
    rows.append(("agent fds (first / max / last)", "%s / %s / %s" % (a.get("fds_first"), a.get("fds_max"),
                                                                   a.get("fds_last")), "flat", ""))
    rows.append(("wineserver fds (first / max / last)", "%s / %s / %s" % (w.get("fds_first"), w.get("fds_max"),
                                                                        w.get("fds_last")), "flat", ""))
    rows.append(("agent RSS MiB (first / min / max / last)", "%s / %s / %s / %s" % (
        a.get("rss_mib_first"), a.get("rss_mib_min"), a.get("rss_mib_max"), a.get("rss_mib_last")), "", ""))
    slope = a.get("rss_slope_mib_per_h")
    rows.append(("agent RSS slope after the first minutes, MiB/h", str(slope), "< 1",
                 verdict(slope is not None and slope < TARGETS["rss_slope"])))
    floor = a.get("rss_floor_slope_mib_per_h")
    rows.append(("agent RSS slope of each minute's lowest sample, MiB/h", str(floor), "< 1",
                 verdict(floor is not None and floor < TARGETS["rss_slope"])))
    cpu = a.get("cpu_pct")
    rows.append(("agent CPU % of one core", str(cpu), "≤ 2", verdict(cpu is not None and cpu <= TARGETS["cpu_pct"])))
    rows.append(("wineserver CPU % of one core", str(w.get("cpu_pct")), "", ""))
    rows.append(("wineserver RSS MiB (first / last), slope MiB/h", "%s / %s, %s" % (
        w.get("rss_mib_first"), w.get("rss_mib_last"), w.get("rss_slope_mib_per_h")), "", ""))
    rows.append(("heartbeats (largest gap s)", "%s (%s)" % (b.get("heartbeats"), b.get("heartbeat_gap_max_s")), "", ""))
    rows.append(("inventory reports / requests", "%s / %s" % (b.get("inventory_reports"),
                                                            b.get("inventory_requests")), "equal",
                 verdict(b.get("inventory_reports") == b.get("inventory_requests"))))
    rows.append(("silent HTTP connections held open at the end (max; accepted)", "%s (%s; %s)" % (
        t.get("silent_open"), t.get("silent_open_max"), t.get("silent_accepted")), "≤ silent checks", ""))
    print("Window %s s, %s samples.\n" % (b.get("window_s"), s.get("samples")))
    print("| figure | measured | target | |\n|---|---|---|---|")
    for r in rows:
        print("| %s | %s | %s | %s |" % r)
    print("\n| kind | assignments | period s | expected each | results | min / max each | statuses |")
    print("|---|---|---|---|---|---|---|")
    for kind, k in sorted(b.get("kinds", {}).items()):
        print("| %s | %d | %g | %d | %d | %s / %s | %s |" % (
            kind, k["assignments"], k["period_s"], k["expected_each"], k["results"], k["min_each"], k["max_each"],
            ", ".join("%s %d" % (st, n) for st, n in sorted(k["statuses"].items(), key=lambda x: str(x[0])))))
    if b.get("short_count"):
        print("\n%d assignments short of their expected count, e.g. %s" % (
            b["short_count"], ", ".join("%s %d/%d" % (x["assignmentId"], x["results"], x["expected"])
                                        for x in b["short_assignments"][:8])))
    if b.get("errors"):
        print("\nError texts in the window: " + "; ".join("%s ×%d" % kv for kv in b["errors"].items()))
    if s.get("names_at_peak"):
        print("\nAgent threads by name at the highest count: " +
              ", ".join("%s ×%d" % kv for kv in s["names_at_peak"].items()))
    print("\nAgent threads by name at the end: " + ", ".join("%s ×%d" % kv for kv in s.get("names_end", {}).items()))


if __name__ == "__main__":
    main()
