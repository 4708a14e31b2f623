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


def peer_figures(d):
    """A peer agent's figures from its mock server's counts around the window."""
    w, a, b = (load(os.path.join(d, f)) for f in ("window.json", "mock-start.json", "mock-end.json"))
    if not w or "error" in w or not a or not b:
        return None
    dt = b["t"] - a["t"]
    din = b.get("interval_n", 0) - a.get("interval_n", 0)
    dis = b.get("interval_sum_s", 0) - a.get("interval_sum_s", 0)
    dv = b["values"] - a["values"]
    mean_iv = dis / din if din else float("nan")
    return {
        "delivered": dv / dt if dt > 0 else 0,
        "effective": b["distinct_keys"] / mean_iv if din else float("nan"),
        "mean_iv": mean_iv,
        "late": b.get("interval_late", 0) - a.get("interval_late", 0),
        "ok": (b["values_ok"] - a["values_ok"]) / dv if dv else float("nan"),
        "drift": None,
        "window": w,
    }


def peer_rows(out):
    rows = []
    for d in glob.glob(os.path.join(out, "peers", "results", "*", "load-*")):
        agent, n = os.path.basename(d)[5:].rsplit("-", 1)
        rows.append((int(n), agent, peer_figures(d)))
    return rows


def our_rows(out):
    rows = []
    for folder, figures, agent in (("kestrune", "backend.json", "kestrune"),
                                   ("scheduler", "sched.json", "kestrune scheduler alone")):
        rows += our_rows_of(out, folder, figures, agent)
    return rows


def our_figures(d, figures):
    s, w = load(os.path.join(d, figures)), load(os.path.join(d, "window.json"))
    if not s or not w:
        return None
    return {
        "delivered": s["results_per_s"],
        "effective": s["effective_per_s"],
        "mean_iv": s["mean_interval_s"],
        "late": s["intervals_over_15s"],
        "ok": s["ok_share"],
        "drift": (s["drift_p50_ms"], s["drift_p99_ms"], s["drift_max_ms"]),
        "latency": tuple(s.get(k) for k in ("latency_p50_ms", "latency_p90_ms", "latency_p99_ms")),
        "window": w,
    }


def our_rows_of(out, folder, figures, agent):
    return [(int(d.rsplit("-", 1)[1]), agent, our_figures(d, figures))
            for d in glob.glob(os.path.join(out, folder + "-*"))]


def pair_rows(out):
    """Ours and a peer run at the same time: (n, peer, peer figures, our figures)."""
    pairs = []
    for d in glob.glob(os.path.join(out, "pair-*")):
        agent, n = os.path.basename(d)[5:].rsplit("-", 1)
        pairs.append((int(n), agent, peer_figures(os.path.join(d, agent)),
                      our_figures(os.path.join(d, "kestrune"), "backend.json")))
    return sorted(pairs)


def paired_agent_rows(out):
    rows = []
    for n, agent, peer, ours in pair_rows(out):
        rows.append((n, agent + " (paired)", peer))
        rows.append((n, "kestrune (paired with %s)" % agent, ours))
    return rows


def pair_table(out):
    """Prints CPU and PSS of each pair side by side; returns (n, peer, our CPU / peer CPU) of each."""
    pairs = pair_rows(out)
    if not pairs:
        return []
    print("\n| N | peer | peer CPU % | kestrune CPU % | kestrune / peer | peer PSS MiB | kestrune PSS MiB |")
    print("|---|---|---|---|---|---|---|")
    ratios = []
    for n, agent, peer, ours in pairs:
        if peer is None or ours is None:
            print("| %d | %s | failed | | | | |" % (n, agent))
            continue
        pc, oc = peer["window"]["cpu_pct_one_core"], ours["window"]["cpu_pct_one_core"]
        ratio = oc / pc if pc else float("nan")
        ratios.append((n, agent, ratio))
        print("| %d | %s | %.2f | %.2f | %.2f | %s | %s |" % (
            n, agent, pc, oc, ratio, mib(peer["window"]["end"]["pss_kb"]), mib(ours["window"]["end"]["pss_kb"])))
    return ratios


def table(out):
    print("| agent | N | expected/s | delivered/s | effective/s | mean interval s | intervals >15 s | "
          "share ok | drift p50 / p99 / max ms | CPU % of one core | RSS MiB | PSS MiB | threads | procs |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    rows = sorted(peer_rows(out) + our_rows(out) + paired_agent_rows(out))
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


def latency_table(rows):
    """Runs whose checks report a latency (the HTTPS scenario): agent CPU per
    check and the latencies reported, to read against the N=1 row."""
    rows = [(n, agent, r) for n, agent, r in rows if r and r.get("latency") and None not in r["latency"]]
    if not rows:
        return
    print("\n| agent | N | delivered/s | intervals >15 s | share ok | CPU ms per check | "
          "latency p50 / p90 / p99 ms |")
    print("|---|---|---|---|---|---|---|")
    for n, agent, r in rows:
        per_check = r["window"]["cpu_pct_one_core"] / 100.0 / r["delivered"] * 1000 if r["delivered"] else float("nan")
        print("| %s | %d | %.1f | %d | %.4f | %.3f | %s / %s / %s |" % (
            agent, n, r["delivered"], r["late"], r["ok"], per_check, *r["latency"]))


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
        latency_table(table(out))
        pair_table(out)
        return
    # Several rounds, each running every agent once: one table per round,
    # then the median of each agent's CPU and PSS over the rounds.
    figures = {}
    ratios = {}
    for d in rounds:
        print("## %s\n" % os.path.basename(d))
        rows = table(d)
        latency_table(rows)
        for n, agent, r in rows:
            if r is not None:
                cpu = figures.setdefault((n, agent), ([], []))
                cpu[0].append(r["window"]["cpu_pct_one_core"])
                cpu[1].append(r["window"]["end"]["pss_kb"])
        for n, agent, ratio in pair_table(d):
            ratios.setdefault((n, agent), []).append(ratio)
        print()
    if ratios:
        print("## Paired: kestrune CPU / peer CPU in the same window, over %d rounds\n" % len(rounds))
        print("| N | peer | median | each round |")
        print("|---|---|---|---|")
        for (n, agent), values in sorted(ratios.items()):
            print("| %d | %s | %.2f | %s |" % (n, agent, median(values), ", ".join("%.2f" % v for v in values)))
        print()
    print("## Median over %d rounds\n" % len(rounds))
    print("| agent | N | rounds | CPU % of one core: median (each round) | PSS MiB: median |")
    print("|---|---|---|---|---|")
    for (n, agent), (cpu, pss) in sorted(figures.items()):
        print("| %s | %d | %d | %.2f (%s) | %s |" % (agent, n, len(cpu), median(cpu),
                                                  ", ".join("%.2f" % c for c in cpu), mib(median(pss))))


if __name__ == "__main__":
    main()
