#!/usr/bin/env python3
"""Side-by-side speed comparison of the application against a bare WebKitGTK window, in one run:

(a) ipc round trip: latency and calls per second of page calls in the main window, against fetch() on a
    custom scheme that answers at once in the bare window (with and without the bridge's headers);
(b) process start to the first finished page load of the same workspace page;
(c) resident memory after that load (the UI process, and with WebKit's web and network processes).

  speed.py --app LAUNCHER --bare BARE_WEBVIEW --out DIR [--runs N] [--calls N]
Writes DIR/speed.json and prints a table with the ratios (application / bare).
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import e2e  # noqa: E402

ROUND_TRIPS = """
const n = %(calls)d;
const call = %(call)s;
for (let i = 0; i < 50; i++) await call();  // warm-up
const t0 = performance.now();
for (let i = 0; i < n; i++) await call();
const sequential = (performance.now() - t0) / n;
const t1 = performance.now();
let next = 0;
async function lane() { while (next < n) { next++; await call(); } }
await Promise.all(Array.from({length: 16}, lane));
const concurrent = n / ((performance.now() - t1) / 1000);
return {latency_ms: sequential, calls_per_s_sequential: 1000 / sequential, calls_per_s_16_in_flight: concurrent};
"""

APP_CALL = "() => __SHELL_INTERNALS__.invoke(%s, %s)"
BARE_PLAIN = "() => fetch('bench://localhost/emit', {method: 'POST', body: '{}'}).then(r => r.json())"
BARE_HEADERS = ("() => fetch('bench://localhost/emit', {method: 'POST', body: '{}', headers: {"
                "'Content-Type': 'application/json', 'Shell-Callback': '1', 'Shell-Error': '2', "
                "'Shell-Invoke-Key': 'x'}}).then(r => r.json())")


def tree_rss_kib(pid):
    """VmRSS of the process and of all its descendants, in KiB: (own, total)."""
    def rss(p):
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def children(p):
        out = []
        try:
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    out += [int(c) for c in f.read().split()]
        except OSError:
            pass
        return out

    own = rss(pid)
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        total += rss(p)
        todo += children(p)
    return own, total


class Args:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def one_start(app, bare, out, kind):
    """One process start on a fresh desktop: (seconds to first finished load, own RSS, tree RSS)."""
    case = "speed_" + kind
    s = e2e.Session(Args(app=app, bare=bare, out=out, case=case))
    try:
        if kind == "app":
            s.start(wait_for_main=False)
            load = s.wait_load("main", "/workspace")
        else:
            host = s.hosts["workspace_host"]
            s.start(e2e.bare_command(s, "https://%s/workspace?e2e-label=bare" % host) + ["--width", "1280",
                                                                                           "--height", "820"],
                    wait_for_main=False)
            load = s.wait_load("bare", "/workspace")
        elapsed = load["received"] - s.started
        # Split at the moment the webview started the navigation, by the page's own clock.
        s.navigation_start = load["timeOrigin"] / 1000 - s.started_epoch
        s.page_load = load["sinceOrigin"] / 1000
        time.sleep(1.5)  # let the page settle before reading memory
        own, total = tree_rss_kib(s.process.pid)
        return elapsed, own, total, s
    except Exception:
        s.stop()
        raise


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--calls", type=int, default=1000)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    results = {"app": {"start_s": [], "navigation_start_s": [], "page_load_s": [], "rss_kib": [], "tree_rss_kib": []},
               "bare": {"start_s": [], "navigation_start_s": [], "page_load_s": [], "rss_kib": [], "tree_rss_kib": []}}
    ipc_runs = {"app": [], "bare": [], "bare_with_bridge_headers": []}
    for run in range(args.runs):
        for kind in (("app", "bare") if run % 2 == 0 else ("bare", "app")):
            elapsed, own, total, s = one_start(args.app, args.bare, args.out, kind)
            try:
                r = results[kind]
                r["start_s"].append(elapsed)
                r["navigation_start_s"].append(s.navigation_start)
                r["page_load_s"].append(s.page_load)
                r["rss_kib"].append(own)
                r["tree_rss_kib"].append(total)
                # Round trips in every run, so that both sides are sampled alike over the whole run.
                if kind == "app":
                    cmd, arg = pick_app_command(s)
                    code = ROUND_TRIPS % {"calls": args.calls, "call": APP_CALL % (json.dumps(cmd), arg)}
                    ipc_runs["app"].append(dict(s.page(code, "main", timeout=300), command=cmd))
                else:
                    ipc_runs["bare"].append(s.page(ROUND_TRIPS % {"calls": args.calls, "call": BARE_PLAIN}, "bare",
                                                   timeout=300))
                    ipc_runs["bare_with_bridge_headers"].append(s.page(
                        ROUND_TRIPS % {"calls": args.calls, "call": BARE_HEADERS}, "bare", timeout=300))
            finally:
                s.stop()

    med = {k: {m: statistics.median(v) for m, v in r.items()} for k, r in results.items()}
    ipc = {}
    for k, runs in ipc_runs.items():
        ipc[k] = {m: statistics.median(r[m] for r in runs) for m in ("latency_ms", "calls_per_s_sequential",
                                                                      "calls_per_s_16_in_flight")}
    ipc["app"]["command"] = ipc_runs["app"][0]["command"]
    report = {"runs": args.runs, "calls": args.calls, "samples": results, "median": med, "ipc": ipc,
              "ipc_samples": ipc_runs}
    with open(os.path.join(args.out, "speed.json"), "w") as f:
        json.dump(report, f, indent=2)

    def line(name, a, b, unit, lower_is_better=True):
        ratio = a / b if lower_is_better else b / a
        print("%-44s %10.3f %10.3f %s   ratio %.2fx" % (name, a, b, unit, ratio))

    print("%-44s %10s %10s" % ("", "app", "bare"))
    print("medians of %d runs of each, alternating; %d calls a run" % (args.runs, args.calls))
    line("(a) ipc latency, sequential", ipc["app"]["latency_ms"], ipc["bare"]["latency_ms"], "ms")
    line("(a) calls/s, sequential", ipc["app"]["calls_per_s_sequential"], ipc["bare"]["calls_per_s_sequential"],
         "/s", False)
    line("(a) calls/s, 16 in flight", ipc["app"]["calls_per_s_16_in_flight"],
         ipc["bare"]["calls_per_s_16_in_flight"], "/s", False)
    print("    bare fetch with the bridge's headers: %.3f ms, %.0f/s sequential, %.0f/s with 16 in flight" % (
        ipc["bare_with_bridge_headers"]["latency_ms"], ipc["bare_with_bridge_headers"]["calls_per_s_sequential"],
        ipc["bare_with_bridge_headers"]["calls_per_s_16_in_flight"]))
    print("    application command measured: %s" % ipc["app"]["command"])
    line("(b) start to first finished load (median)", med["app"]["start_s"], med["bare"]["start_s"], "s")
    line("    of which: start to the navigation's start", med["app"]["navigation_start_s"],
         med["bare"]["navigation_start_s"], "s")
    line("    of which: navigation start to load", med["app"]["page_load_s"], med["bare"]["page_load_s"], "s")
    line("(c) resident memory, UI process (median)", med["app"]["rss_kib"] / 1024, med["bare"]["rss_kib"] / 1024,
         "MiB")
    line("(c) resident memory, with WebKit processes", med["app"]["tree_rss_kib"] / 1024,
         med["bare"]["tree_rss_kib"] / 1024, "MiB")
    return 0


def pick_app_command(s):
    """The cheapest command the grant admits from the main window: an event emit nobody listens to."""
    probe = "try { await __SHELL_INTERNALS__.invoke(%s, %s); return true } catch (e) { return String(e) }"
    for cmd, arg in (("plugin:event|emit", '{event: "bench", payload: null}'), ("set_unread_count", "{count: 0}")):
        if s.page(probe % (json.dumps(cmd), arg), "main") is True:
            return cmd, arg
    raise RuntimeError("no command to measure")


if __name__ == "__main__":
    sys.exit(main())
