#!/usr/bin/python3
"""One table for a bench/run-bench.sh results folder: the peer agents (from the
peer harness's files) and Kestrune (the whole agent, from the counting
backend; the scheduler alone when it ran), same columns, same sampling."""
import glob
import json
import os
import sys


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def mib(kb):
    return "%.1f" % (kb / 1024.0)


def peer_rows(out):
    rows = []
    for d in glob.glob(os.path.join(out, "peers", "results", "*", "load-*")):
        agent, n = os.path.basename(d)[5:].rsplit("-", 1)
        w, a, b = (load(os.path.join(d, f)) for f in ("window.json", "mock-start.json", "mock-end.json"))
        if not w or "error" in w or not a or not b:
            rows.append((int(n), agent, None))
            continue
        dt = b["t"] - a["t"]
        din = b.get("interval_n", 0) - a.get("interval_n", 0)
        dis = b.get("interval_sum_s", 0) - a.get("interval_sum_s", 0)
        dv = b["values"] - a["values"]
        mean_iv = dis / din if din else float("nan")
        rows.append((int(n), agent, {
            "delivered": dv / dt if dt > 0 else 0,
            "effective": b["distinct_keys"] / mean_iv if din else float("nan"),
            "mean_iv": mean_iv,
            "late": b.get("interval_late", 0) - a.get("interval_late", 0),
            "ok": (b["values_ok"] - a["values_ok"]) / dv if dv else float("nan"),
            "drift": None,
            "window": w,
        }))
    return rows


def our_rows(out):
    rows = []
    for folder, figures, agent in (("kestrune", "backend.json", "kestrune"),
                                   ("scheduler", "sched.json", "kestrune scheduler alone")):
        rows += our_rows_of(out, folder, figures, agent)
    return rows


def our_rows_of(out, folder, figures, agent):
    rows = []
    for d in glob.glob(os.path.join(out, folder + "-*")):
        n = int(d.rsplit("-", 1)[1])
        s, w = load(os.path.join(d, figures)), load(os.path.join(d, "window.json"))
        if not s or not w:
            rows.append((n, agent, None))
            continue
        rows.append((n, agent, {
            "delivered": s["results_per_s"],
            "effective": s["effective_per_s"],
            "mean_iv": s["mean_interval_s"],
            "late": s["intervals_over_15s"],
            "ok": s["ok_share"],
            "drift": (s["drift_p50_ms"], s["drift_p99_ms"], s["drift_max_ms"]),
            "window": w,
        }))
    return rows


def table(out):
    print("| agent | N | expected/s | delivered/s | effective/s | mean interval s | intervals >15 s | "
          "share ok | drift p50 / p99 / max ms | CPU % of one core | RSS MiB | PSS MiB | threads | procs |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    rows = sorted(peer_rows(out) + our_rows(out))
    for n, agent, r in rows:
        if r is None:
            print("| %s | %d | %.0f | failed | | | | | | | | | | |" % (agent, n, n / 10.0))
            continue
        e = r["window"]["end"]
        drift = "%.2f / %.2f / %.2f" % r["drift"] if r["drift"] else "-"
        print("| %s | %d | %.0f | %.1f | %.1f | %.3f | %d | %.4f | %s | %.2f | %s | %s | %d | %d |" % (
            agent, n, n / 10.0, r["delivered"], r["effective"], r["mean_iv"], r["late"], r["ok"], drift,
            r["window"]["cpu_pct_one_core"], mib(e["rss_kb"]), mib(e["pss_kb"]), e["threads"], e["nproc"]))
    return rows


def median(values):
    values = sorted(values)
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2.0


def main():
    out = sys.argv[1]
    print("# Kestrune agent vs peer agents: %s\n" % os.path.basename(out))
    env = os.path.join(out, "env.txt")
    if os.path.exists(env):
        print("```\n" + open(env).read().strip() + "\n```\n")
    rounds = sorted(glob.glob(os.path.join(out, "round-*")), key=lambda d: int(d.rsplit("-", 1)[1]))
    if not rounds:
        table(out)
        return
    # Several rounds, each running every agent once in turn: one table per
    # round, then the median of each agent's CPU and PSS over the rounds.
    figures = {}
    for d in rounds:
        print("## %s\n" % os.path.basename(d))
        for n, agent, r in table(d):
            if r is not None:
                cpu = figures.setdefault((n, agent), ([], []))
                cpu[0].append(r["window"]["cpu_pct_one_core"])
                cpu[1].append(r["window"]["end"]["pss_kb"])
        print()
    print("## Median over %d rounds\n" % len(rounds))
    print("| agent | N | rounds | CPU % of one core: median (each round) | PSS MiB: median |")
    print("|---|---|---|---|---|")
    for (n, agent), (cpu, pss) in sorted(figures.items()):
        print("| %s | %d | %d | %.2f (%s) | %s |" % (agent, n, len(cpu), median(cpu),
                                                  ", ".join("%.2f" % c for c in cpu), mib(median(pss))))


if __name__ == "__main__":
    main()
