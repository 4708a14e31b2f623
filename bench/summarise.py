#!/usr/bin/python3
"""One table for a bench/run-bench.sh results folder: the peer agents (from the
peer harness's files) and Kestrune (the whole agent, from the counting
backend; the scheduler alone when it ran), same columns, same sampling; the
floor loop's CPU beside them, the silent targets' figures and the idle
agent's threads when those ran."""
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


def floor_figures(d):
    """The floor loop's window, its own counts and the one-shot connect cost."""
    w = load(os.path.join(d, "window.json"))
    if not w:
        return None
    return {"window": w, "counts": load(os.path.join(d, "floor.json")) or {},
            "connect_cost": load(os.path.join(d, "connect_cost.json")) or {}}


def floor_rows(out):
    return sorted((int(d.rsplit("-", 1)[1]), floor_figures(d)) for d in glob.glob(os.path.join(out, "floor-*")))


def pair_rows(out):
    """Ours and a peer run at the same time: (n, peer, peer figures, our figures, floor figures)."""
    pairs = []
    for d in glob.glob(os.path.join(out, "pair-*")):
        agent, n = os.path.basename(d)[5:].rsplit("-", 1)
        pairs.append((int(n), agent, peer_figures(os.path.join(d, agent)),
                      our_figures(os.path.join(d, "kestrune"), "backend.json"),
                      floor_figures(os.path.join(d, "floor")) if os.path.isdir(os.path.join(d, "floor")) else None))
    return sorted(pairs, key=lambda p: p[:2])


def paired_agent_rows(out):
    rows = []
    for n, agent, peer, ours, _ in pair_rows(out):
        rows.append((n, agent + " (paired)", peer))
        rows.append((n, "kestrune (paired with %s)" % agent, ours))
    return rows


def pair_table(out):
    """Prints CPU and PSS of each pair side by side, with the floor loop of
    the same window; returns (n, peer, our CPU / peer CPU, our CPU / floor
    CPU, peer CPU / floor CPU) of each."""
    pairs = pair_rows(out)
    if not pairs:
        return []
    print("\n| N | peer | peer CPU % | kestrune CPU % | floor CPU % | kestrune / peer | kestrune / floor | "
          "peer / floor | peer PSS MiB | kestrune PSS MiB |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    ratios = []
    nan = float("nan")
    for n, agent, peer, ours, floor in pairs:
        if peer is None or ours is None:
            print("| %d | %s | failed | | | | | | | |" % (n, agent))
            continue
        pc, oc = peer["window"]["cpu_pct_one_core"], ours["window"]["cpu_pct_one_core"]
        fc = floor["window"]["cpu_pct_one_core"] if floor else nan
        ratio = oc / pc if pc else nan
        of = oc / fc if fc else nan
        pf = pc / fc if fc else nan
        ratios.append((n, agent, ratio, of, pf))
        print("| %d | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %s | %s |" % (
            n, agent, pc, oc, fc, ratio, of, pf, mib(peer["window"]["end"]["pss_kb"]),
            mib(ours["window"]["end"]["pss_kb"])))
    return ratios


def floor_table(out):
    """The floor loop's own runs (not paired) and, paired or not, its counts."""
    rows = [(n, f) for n, f in floor_rows(out)]
    rows += [(n, f) for n, _, _, _, f in pair_rows(out) if f]
    if not rows:
        return
    print("\n| floor loop N | CPU % of one core | connects in all | failed | slices overrun | "
          "one-shot connect µs (connect_cost.c) |")
    print("|---|---|---|---|---|---|")
    for n, f in sorted(rows, key=lambda r: r[0]):
        if f is None:
            print("| %d | failed | | | | |" % n)
            continue
        c, cc = f["counts"], f["connect_cost"]
        print("| %d | %.2f | %s | %s | %s | %s |" % (
            n, f["window"]["cpu_pct_one_core"], c.get("connects", "-"), c.get("failed", "-"),
            c.get("slice_overruns", "-"),
            "%.1f" % (cc["cpu_ms_per_check"] * 1000) if "cpu_ms_per_check" in cc else "-"))


def silent_table(out):
    """Runs with silent targets: what they cost and whether each run ended down."""
    rows = []
    for d in glob.glob(os.path.join(out, "kestrune-*")) + glob.glob(os.path.join(out, "pair-*", "kestrune")):
        s, w = load(os.path.join(d, "backend.json")), load(os.path.join(d, "window.json"))
        if s and w and s.get("silent"):
            rows.append((d, s, w))
    if not rows:
        return
    print("\n| run | CPU % of one core | threads | RSS MiB | silent kind: results / expected, share down | "
          "live: mean interval s, intervals >15 s, drift p99 ms |")
    print("|---|---|---|---|---|---|")
    for d, s, w in sorted(rows):
        kinds = "; ".join("%s %d / %d, %.4f" % (k, v["results"], v["expected"], v["down_share"])
                          for k, v in sorted(s["silent"].items()))
        print("| %s | %.2f | %d | %s | %s | %.3f, %d, %.1f |" % (
            os.path.relpath(d, out), w["cpu_pct_one_core"], w["end"]["threads"], mib(w["end"]["rss_kb"]), kinds,
            s["mean_interval_s"], s["intervals_over_15s"], s["drift_p99_ms"]))
    errors = {}
    for _, s, _ in rows:
        for text, count in s.get("errors", {}).items():
            errors[text] = errors.get(text, 0) + count
    if errors:
        print("\nError texts (top): " + "; ".join("%s ×%d" % kv for kv in sorted(errors.items(), key=lambda kv: -kv[1])))


def idle_table(out):
    d = os.path.join(out, "idle")
    w = load(os.path.join(d, "window.json"))
    if not w:
        return
    names = open(os.path.join(d, "threads.txt")).read().split("\n") if os.path.exists(
        os.path.join(d, "threads.txt")) else []
    names = ", ".join("%s ×%s" % (line.split(None, 1)[1], line.split(None, 1)[0]) for line in names if line.strip())
    roles_file = os.path.join(d, "thread-roles.txt")
    if os.path.exists(roles_file):
        roles = [line.split(None, 1) for line in open(roles_file).read().split("\n") if line.strip()]
        names += "<br>by what they run: " + "; ".join("%s ×%s" % (r[1], r[0]) for r in roles if len(r) == 2)
    e = w["end"]
    print("\n| idle agent (connected, no assignments) | threads | fds | RSS MiB | PSS MiB | CPU % of one core | "
          "threads by name |")
    print("|---|---|---|---|---|---|---|")
    print("| %s | %d | %d | %s | %s | %.3f | %s |" % (os.path.relpath(d, out), e["threads"], e["fds"], mib(e["rss_kb"]),
                                                   mib(e["pss_kb"]), w["cpu_pct_one_core"], names))


def extras(out):
    floor_table(out)
    silent_table(out)
    idle_table(out)


def table(out):
    rows = sorted(peer_rows(out) + our_rows(out) + paired_agent_rows(out))
    if not rows:
        return rows
    print("| agent | N | expected/s | delivered/s | effective/s | mean interval s | intervals >15 s | "
          "share ok | drift p50 / p99 / max ms | CPU % of one core | RSS MiB | PSS MiB | threads | procs |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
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
        extras(out)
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
        floors = floor_rows(d) + [(n, f) for n, _, _, _, f in pair_rows(d)]
        for n, f in floors:
            if f is not None:
                cpu = figures.setdefault((n, "floor loop"), ([], []))
                cpu[0].append(f["window"]["cpu_pct_one_core"])
                cpu[1].append(f["window"]["end"]["pss_kb"])
        for n, agent, *each in pair_table(d):
            ratios.setdefault((n, agent), []).append(each)
        extras(d)
        print()
    if ratios:
        print("## Paired: CPU ratios in the same window, over %d rounds (median; each round)\n" % len(rounds))
        print("| N | peer | kestrune / peer | kestrune / floor | peer / floor |")
        print("|---|---|---|---|---|")
        for (n, agent), values in sorted(ratios.items()):
            cells = []
            for k in range(3):
                col = [v[k] for v in values]
                cells.append("%.2f (%s)" % (median(col), ", ".join("%.2f" % v for v in col)))
            print("| %d | %s | %s |" % (n, agent, " | ".join(cells)))
        print()
    print("## Median over %d rounds\n" % len(rounds))
    print("| agent | N | rounds | CPU % of one core: median (each round) | PSS MiB: median |")
    print("|---|---|---|---|---|")
    for (n, agent), (cpu, pss) in sorted(figures.items()):
        print("| %s | %d | %d | %.2f (%s) | %s |" % (agent, n, len(cpu), median(cpu),
                                                  ", ".join("%.2f" % c for c in cpu), mib(median(pss))))


if __name__ == "__main__":
    main()
