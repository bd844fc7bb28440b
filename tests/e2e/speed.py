#!/usr/bin/env python3
"""Side-by-side speed comparison of the application against a bare WebKitGTK window, in one run.

(a) page calls, with both sides warm on one desktop: the application and the bare window run at the same
    time, each on the same https workspace page; calls go in blocks, one block per side in each cycle, the
    order of the sides shuffled anew in each cycle, each block after untimed warm-up calls. Sides:
      bridge  a command of the application that answers null at once, through the page's bridge;
      notify  the `notify` command (page call to reply), with arguments of the same shape;
      reuse   `open_app_window` for a timer window that is already open (re-use: shown and focused again);
      show    `show_main_window`, the command re-use is compared with;
      bare    a raw fetch() from the bare window's page to a custom scheme that answers at once, with the
              bridge's request headers and body, and the bridge's reply headers and body;
      bare_read  the same, to a scheme of the bare window that first reads the request's method, address,
              headers and body, as any bridge has to before it can answer (WebKit's own share of a call);
      raw     the bridge's own request for the null command sent by a raw fetch() from the application's
              page (what the bridge's page script adds is the difference to `bridge`);
      bridge_js, stub  the bridge call with fetch() answered in the page at once, and that answer alone
              (the page script's own cost).
    `notify` and the null command are also timed as single calls with a pause after each, in each cycle.
    Each ratio is the median of the per-cycle ratios, with a distribution-free 95% confidence interval.
    Beside the page's clock, the kernel's CPU-time counters of each side's processes (the UI process and
    its web and network processes), of the session bus daemon and of the notification service the test
    plays are read around each block: CPU time per call, which waits and other programs on the machine
    move far less than they move the wall-clock figures.
(b) memory: PSS of the UI process, and of the whole process tree, after the first finished load (fresh
    desktops, one side at a time), and the UI process's PSS over many calls (flat or not).
    PSS counts a shared library's pages in part to every process that maps them, so other programs on the
    machine move both sides' figures; the private memory (USS) beside it does not move with them.
(c) process start to the first finished load of the same workspace page, fresh desktops, sides alternating.
    With --before, an earlier build of the launcher starts in the same rotation, for a before/after of a
    change in one run.

  speed.py --app LAUNCHER --bare BARE_WEBVIEW --out DIR [--before LAUNCHER] [--starts N] [--cycles N]
           [--block N] [--warm N] [--flat-calls N] [--spaced-calls N] [--pause-ms N] [--skip-starts] [--skip-calls]
Writes DIR/speed.json and prints one line per ratio with its goal.
"""

import argparse
import json
import os
import random
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))

import e2e  # noqa: E402
from desktop import die_with_parent  # noqa: E402
from median_ci import median_ci  # noqa: E402

# One block: `n` calls one after the other, per-call milliseconds by the page's own clock. The `warm` calls
# before them are not timed: whatever ran just before (another window's block, or nothing) has left this
# side's processes idle, and the first calls after idling are the slowest.
BLOCK = """
const n = %(calls)d;
const call = %(call)s;
for (let i = 0; i < %(warm)d; i++) await call();
const t0 = performance.now();
for (let i = 0; i < n; i++) await call();
return n ? (performance.now() - t0) / n : 0;
"""

# Single calls with a pause after each, timed one by one: a call's own latency, without the work that the
# calls before it set going (a notification keeps the bus and the notification service busy for a while
# after its reply; back to back, the next calls wait behind that).
SPACED_BLOCK = """
const n = %(calls)d;
const call = %(call)s;
let total = 0;
for (let i = 0; i < n; i++) {
  const t0 = performance.now();
  await call();
  total += performance.now() - t0;
  await new Promise((resolve) => setTimeout(resolve, %(pause_ms)d));
}
return total / n;
"""
SPACED_SIDES = ("notify", "bridge")

# The arguments `notify` reads, and the null command's own argument beside the same members, so that both
# requests carry bodies of one shape and nearly one size.
NOTIFY_ARGS = {"title": "New message", "body": "Hi there", "path": "/messages"}
NULL_COMMAND = "close_app_window"
NULL_ARGS = dict(NOTIFY_ARGS, label="call-bench")
REUSE_ARGS = {"kind": "timer", "path": "/time-popup/7"}
# The null command's body as the bridge sends it, as a JavaScript string literal.
NULL_BODY = json.dumps(json.dumps(NULL_ARGS, separators=(",", ":")))
# The bare side sends what the bridge sends for the null command: the same body and headers (the invoke
# key is the bridge's length).
BARE_CALL = ("() => fetch('%s://localhost/%s', {method: 'POST', body: %s, headers: {"
             "'Content-Type': 'application/json', 'Shell-Callback': '3141592653', 'Shell-Error': '2718281828', "
             "'Shell-Invoke-Key': '0123456789abcdefghij'}}).then((r) => r.json())")
APP_CALL = "() => __SHELL_INTERNALS__.invoke(%s, %s)"
# The same request as the bridge's, sent by a raw fetch() from the application's own page: what the
# bridge's page side adds shows as the difference. Its headers are taken from one bridge call.
CAPTURE_HEADERS = """
const real = window.fetch;
let seen = null;
window.fetch = (input, init) => { seen = init; return real(input, init); };
try { await (%s)(); } finally { window.fetch = real; }
window.benchHeaders = seen.headers;
return true;
"""
APP_RAW_CALL = ("() => fetch('ipc://localhost/%s', {method: 'POST', body: %s, headers: window.benchHeaders})"
                ".then((r) => r.json())")

# The bridge's page-side work alone: fetch() answered in the page at once, against that answer alone.
STUB = ("() => Promise.resolve(new Response('null', {headers: {'Content-Type': 'application/json', "
        "'Shell-Response': 'ok'}}))")
STUBBED_BLOCK = """
const n = %(calls)d;
const call = %(call)s;
const real = window.fetch;
window.fetch = """ + STUB + """;
try {
  for (let i = 0; i < %(warm)d; i++) await call();
  const t0 = performance.now();
  for (let i = 0; i < n; i++) await call();
  return n ? (performance.now() - t0) / n : 0;
} finally {
  window.fetch = real;
}
"""
STUBBED_SIDES = {
    "bridge_js": APP_CALL % (json.dumps(NULL_COMMAND), json.dumps(NULL_ARGS)),
    "stub": "() => window.fetch('ipc://localhost/x', {method: 'POST', body: '{}'}).then((r) => r.json())",
}

SIDES = {
    "bridge": ("main", APP_CALL % (json.dumps(NULL_COMMAND), json.dumps(NULL_ARGS))),
    "notify": ("main", APP_CALL % (json.dumps("notify"), json.dumps(NOTIFY_ARGS))),
    "bare": ("bare", BARE_CALL % ("bench", NULL_COMMAND, NULL_BODY)),
    "bare_read": ("bare", BARE_CALL % ("benchread", NULL_COMMAND, NULL_BODY)),
    "raw": ("main", APP_RAW_CALL % (NULL_COMMAND, NULL_BODY)),
    # Re-use of an app window that is already open (the probe below opens it) against bringing the main
    # window forward: both answer once their window is shown and focused.
    "reuse": ("main", APP_CALL % (json.dumps("open_app_window"), json.dumps(REUSE_ARGS))),
    "show": ("main", APP_CALL % (json.dumps("show_main_window"), json.dumps({}))),
}


def kib_field(path, field):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def pss_kib(pid):
    return kib_field("/proc/%d/smaps_rollup" % pid, "Pss")


def uss_kib(pid):
    rollup = "/proc/%d/smaps_rollup" % pid
    return kib_field(rollup, "Private_Clean") + kib_field(rollup, "Private_Dirty")


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def tree_pss_kib(pid):
    return sum(pss_kib(p) for p in descendants(pid))


def task_cpu_ns(pid, task):
    """Nanoseconds a thread has run on a CPU, by the scheduler's own count (the first field of schedstat)."""
    try:
        with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0


def tree_cpu_ns(pid):
    """CPU time of a process and its descendants (a UI process and its web and network processes), summed
    over their live threads. A thread that ends between two readings takes its share with it; WebKit's
    threads live as long as their process."""
    total = 0
    for p in descendants(pid):
        try:
            tasks = os.listdir("/proc/%d/task" % p)
        except OSError:
            continue
        total += sum(task_cpu_ns(p, t) for t in tasks)
    return total


def session_bus_pid():
    """The session bus daemon that dbus-run-session (this interpreter's parent) started beside us."""
    for pid in descendants(os.getppid()):
        try:
            with open("/proc/%d/comm" % pid) as f:
                if f.read().strip() == "dbus-daemon":
                    return pid
        except OSError:
            pass
    return None


class CpuCounters:
    """The kernel's CPU-time counters of each party to a call: the application's processes, the bare
    window's, the session bus daemon, and the notification service that the test plays on a thread of
    this process."""

    def __init__(self, app_pid, bare_pid, peer_thread):
        self.app_pid, self.bare_pid = app_pid, bare_pid
        self.bus_pid = session_bus_pid()
        self.peer_tid = peer_thread.native_id

    def read(self):
        return {"app": tree_cpu_ns(self.app_pid), "bare": tree_cpu_ns(self.bare_pid),
                "bus": tree_cpu_ns(self.bus_pid) if self.bus_pid else 0,
                "peer": task_cpu_ns(os.getpid(), self.peer_tid)}

    @staticmethod
    def since(before, after):
        return {k: after[k] - before[k] for k in before}




class Args:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def start_bare(s, label="bare"):
    host = s.hosts["workspace_host"]
    argv = e2e.bare_command(s, "https://%s/workspace?e2e-label=%s" % (host, label)) + [
        "--width", "1280", "--height", "820"]
    return argv


def one_start(app, bare, out, kind):
    """One process start on a fresh desktop: seconds to the first finished load, PSS of the UI process and
    of the tree once the page has settled."""
    s = e2e.Session(Args(app=app, bare=bare, out=out, case="speed_" + kind))
    try:
        if kind == "bare":
            s.start(start_bare(s), wait_for_main=False)
            load = s.wait_load("bare", "/workspace")
        else:
            s.start(wait_for_main=False)
            load = s.wait_load("main", "/workspace")
        elapsed = load["received"] - s.started
        time.sleep(1.5)  # let the page settle before reading memory
        pid = s.process.pid
        return {"start_s": elapsed, "pss_kib": pss_kib(pid), "uss_kib": uss_kib(pid), "tree_pss_kib": tree_pss_kib(pid)}
    finally:
        s.stop()


def measure_starts(args):
    kinds = ["app", "bare"] + (["before"] if args.before else [])
    samples = {kind: [] for kind in kinds}
    for run in range(args.starts):
        for kind in kinds[run % len(kinds):] + kinds[:run % len(kinds)]:
            app = args.before if kind == "before" else args.app
            samples[kind].append(one_start(app, args.bare, args.out, kind))
    return samples


def measure_calls(args):
    """Both sides warm on one desktop: blocks in a new order each cycle, then many calls while watching memory."""
    s = e2e.Session(Args(app=args.app, bare=args.bare, out=args.out, case="speed_calls"))
    bare = None
    try:
        s.start()
        log = s.log_file()
        bare = subprocess.Popen(start_bare(s), env=s.desktop.environment(), stdout=log, stderr=log,
                                preexec_fn=die_with_parent)
        s.wait_load("bare", "/workspace")
        e2e.wait_until(lambda: s.page("return workspace.loaded"), what="the workspace page's start-up calls")
        s.page(CAPTURE_HEADERS % SIDES["bridge"][1])
        for name, (label, call) in SIDES.items():
            probe = "try { await (%s)(); return true } catch (e) { return String(e) }" % call
            answer = s.page(probe, label)
            if answer is not True:
                raise RuntimeError("side %s does not answer: %s" % (name, answer))

        def block(name, calls, warm=0):
            if name in STUBBED_SIDES:
                return s.page(STUBBED_BLOCK % {"calls": calls, "call": STUBBED_SIDES[name], "warm": warm}, "main",
                              timeout=600)
            label, call = SIDES[name]
            return s.page(BLOCK % {"calls": calls, "call": call, "warm": warm}, label, timeout=600)

        counters = CpuCounters(s.process.pid, bare.pid, s.bus.thread)

        def timed_block(name):
            """One block: the page's milliseconds per timed call, and each party's CPU nanoseconds over the
            page call, which holds the warm-up calls too (a page call of their own would leave the
            processes idle again before the timed ones)."""
            before = counters.read()
            ms = block(name, args.block, args.warm)
            return ms, CpuCounters.since(before, counters.read())

        def empty_block(label):
            """The same page call with no calls in it: what the test's own step costs each party."""
            before = counters.read()
            s.page(BLOCK % {"calls": 0, "call": "null", "warm": 0}, label, timeout=60)
            return CpuCounters.since(before, counters.read())

        def spaced(name):
            label, call = SIDES[name]
            return s.page(SPACED_BLOCK % {"calls": args.spaced_calls, "call": call, "pause_ms": args.pause_ms}, label,
                          timeout=600)

        names = list(SIDES) + list(STUBBED_SIDES)
        for name in names:  # warm-up: the first loop after a load is slower whichever side runs it
            block(name, args.block)
            block(name, args.block)
        cycles = []
        # A new order in each cycle, not a rotation of one: rotated, a side keeps its neighbour, and a side
        # that follows another on the same window finds that window's processes busy already.
        shuffle = random.Random(len(names))
        for c in range(args.cycles):
            order = list(names)
            shuffle.shuffle(order)
            timed = {name: timed_block(name) for name in order}
            empty = {label: empty_block(label) for label in ("main", "bare")}
            cycles.append({name: ms for name, (ms, _) in timed.items()})
            # CPU microseconds per call (warm-up calls included) of each party, the test step's own share
            # taken off.
            for name, (_, cpu) in timed.items():
                label = SIDES[name][0] if name in SIDES else "main"
                calls = args.block + args.warm
                cycles[-1]["cpu_" + name] = {k: max(0, cpu[k] - empty[label][k]) / calls / 1000 for k in cpu}
            for name in SPACED_SIDES[c % 2:] + SPACED_SIDES[:c % 2]:
                cycles[-1]["spaced_" + name] = spaced(name)

        # Memory over many calls: the UI processes' PSS before and after, both sides alike.
        flat = {"calls": args.flat_calls, "app_pss_kib": [pss_kib(s.process.pid)], "bare_pss_kib": [pss_kib(bare.pid)],
                "app_uss_kib": [uss_kib(s.process.pid)], "bare_uss_kib": [uss_kib(bare.pid)]}
        chunk = 10000
        done = 0
        while done < args.flat_calls:
            n = min(chunk, args.flat_calls - done)
            block("bridge", n)
            block("bare", n)
            done += n
            flat["app_pss_kib"].append(pss_kib(s.process.pid))
            flat["bare_pss_kib"].append(pss_kib(bare.pid))
            flat["app_uss_kib"].append(uss_kib(s.process.pid))
            flat["bare_uss_kib"].append(uss_kib(bare.pid))
        return cycles, flat
    finally:
        if bare:
            bare.terminate()
            bare.wait(10)
        s.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--before", help="an earlier build of the launcher, started in the same rotation")
    parser.add_argument("--out", required=True)
    parser.add_argument("--starts", type=int, default=7, help="process starts of each side")
    parser.add_argument("--cycles", type=int, default=30, help="cycles of one block per side")
    parser.add_argument("--block", type=int, default=1000, help="calls in one block")
    parser.add_argument("--warm", type=int, default=50, help="untimed calls before each timed block")
    parser.add_argument("--flat-calls", type=int, default=100000, help="calls over which memory is watched")
    parser.add_argument("--spaced-calls", type=int, default=40, help="single calls per side and cycle, timed apart")
    parser.add_argument("--pause-ms", type=int, default=10, help="pause after each single call")
    parser.add_argument("--skip-starts", action="store_true")
    parser.add_argument("--skip-calls", action="store_true")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    load_before = os.getloadavg()
    report = {"load_before": load_before}
    lines = []

    def line(name, values, goal=None, unit="x"):
        med, lo, hi = median_ci(values)
        if goal is None:
            verdict = "(no goal)"
        else:
            verdict = "goal <= %.2f%s  %s" % (goal, unit, "ok" if hi <= goal else (
                "ok (median)" if med <= goal else "OVER"))
        lines.append("%-52s %6.3f%s  95%% CI [%.3f, %.3f]  n=%-3d %s" % (name, med, unit, lo, hi, len(values),
                                                                        verdict))

    if not args.skip_calls:
        cycles, flat = measure_calls(args)
        report["cycles"] = cycles
        report["flat"] = flat
        per_call = {name: [c[name] for c in cycles]
                    for name in list(SIDES) + list(STUBBED_SIDES) + ["spaced_" + n for n in SPACED_SIDES]}
        for name, values in per_call.items():
            med, lo, hi = median_ci(values)
            lines.append("  %-50s %6.1f us  95%% CI [%.1f, %.1f]" % (name + " call, per-call latency", med * 1000,
                                                                    lo * 1000, hi * 1000))
        # The bridge is held to the bare fetch whose request is read: WebKit's own hand-over of a request to
        # a scheme handler is a floor that no bridge goes under.
        line("bridge call / bare fetch whose request is read", [c["bridge"] / c["bare_read"] for c in cycles], 1.10)
        line("  bridge call / same-page bare fetch", [c["bridge"] / c["bare"] for c in cycles])
        line("notify reply / null command reply", [c["notify"] / c["bridge"] for c in cycles], 1.20)
        line("  the same, single calls %d ms apart" % args.pause_ms,
             [c["spaced_notify"] / c["spaced_bridge"] for c in cycles])
        line("open_app_window, window open / show_main_window", [c["reuse"] / c["show"] for c in cycles], 1.30)
        line("  bridge call / raw fetch of its request, same page", [c["bridge"] / c["raw"] for c in cycles])
        line("  raw fetch, app page / bare fetch, bare page", [c["raw"] / c["bare"] for c in cycles])
        line("  bare fetch whose request is read / bare fetch", [c["bare_read"] / c["bare"] for c in cycles])
        line("  bridge page script, fetch answered in the page / that answer alone",
             [c["bridge_js"] / c["stub"] for c in cycles])

        # CPU time per call, from the kernel's counters: what each side's processes (UI, web and network
        # processes) ran, whatever else the machine runs beside them; the bus daemon and the notification
        # service the test plays are counted apart.
        def cpu_us(name, parties):
            return [sum(c["cpu_" + name][k] for k in parties) for c in cycles]

        def own(name):
            return ("bare",) if name in SIDES and SIDES[name][0] == "bare" else ("app",)

        def cpu_ratio(a, b, parties_a=None, parties_b=None):
            xs, ys = cpu_us(a, parties_a or own(a)), cpu_us(b, parties_b or own(b))
            return [x / y if y > 0 else float("inf") for x, y in zip(xs, ys)]

        for name in list(SIDES) + list(STUBBED_SIDES):
            med, lo, hi = median_ci(cpu_us(name, own(name)))
            lines.append("  %-50s %6.1f us  95%% CI [%.1f, %.1f]" % (
                name + " call, CPU of its side's processes", med, lo, hi))
        everyone = ("app", "bus", "peer")
        for name in SPACED_SIDES:
            for party in ("bus", "peer"):
                med, lo, hi = median_ci(cpu_us(name, (party,)))
                lines.append("  %-50s %6.1f us  95%% CI [%.1f, %.1f]" % (
                    "%s call, CPU of the %s" % (name, {"bus": "bus daemon", "peer": "notification service"}[party]),
                    med, lo, hi))
        line("CPU: bridge call / bare fetch whose request is read", cpu_ratio("bridge", "bare_read"), 1.10)
        line("  CPU: bridge call / same-page bare fetch", cpu_ratio("bridge", "bare"))
        line("CPU: notify reply / null command reply", cpu_ratio("notify", "bridge"), 1.20)
        line("  CPU: the same, with the bus daemon and the notification service",
             cpu_ratio("notify", "bridge", everyone, everyone))
        line("CPU: open_app_window, window open / show_main_window", cpu_ratio("reuse", "show"), 1.30)
        line("  CPU: bare fetch whose request is read / bare fetch", cpu_ratio("bare_read", "bare"))
        for key, what in (("pss_kib", "PSS"), ("uss_kib", "private memory (USS)")):
            app_mem, bare_mem = flat["app_" + key], flat["bare_" + key]
            lines.append("  UI-process %s over %d calls: app %.1f -> %.1f MiB, bare %.1f -> %.1f MiB" % (
                what, flat["calls"], app_mem[0] / 1024, app_mem[-1] / 1024, bare_mem[0] / 1024, bare_mem[-1] / 1024))
        # Flat: the last reading against the first, in private memory, which is the process's own; its PSS
        # also moves as other programs map or unmap the libraries it shares with them.
        app_uss = flat["app_uss_kib"]
        line("UI-process private memory after / before %d calls" % flat["calls"], [app_uss[-1] / app_uss[0]], 1.01)

    if not args.skip_starts:
        starts = measure_starts(args)
        report["starts"] = starts
        for key in ("start_s", "pss_kib", "uss_kib", "tree_pss_kib"):
            for kind in starts:
                med, lo, hi = median_ci([r[key] for r in starts[kind]])
                scale, unit = (1, "s") if key == "start_s" else (1 / 1024, "MiB")
                lines.append("  %-50s %8.3f %s  95%% CI [%.3f, %.3f]" % (
                    "%s %s" % (kind, key), med * scale, unit, lo * scale, hi * scale))
        for kind in [k for k in starts if k != "bare"]:
            pairs = list(zip(starts[kind], starts["bare"]))
            name = "" if kind == "app" else "  before: "
            line(name + "start to first load / bare", [a["start_s"] / b["start_s"] for a, b in pairs], 1.05)
            line(name + "UI-process PSS after load / bare", [a["pss_kib"] / b["pss_kib"] for a, b in pairs], 1.04)
            line("  " + name + "UI-process private memory (USS) after load / bare",
                 [a["uss_kib"] / b["uss_kib"] for a, b in pairs])
            line("  " + name + "process-tree PSS after load / bare",
                 [a["tree_pss_kib"] / b["tree_pss_kib"] for a, b in pairs])

    report["load_after"] = os.getloadavg()
    report["lines"] = lines
    with open(os.path.join(args.out, "speed.json"), "w") as f:
        json.dump(report, f, indent=2)
    print("load average before %.2f %.2f %.2f, after %.2f %.2f %.2f; %d CPUs" % (
        *load_before, *report["load_after"], os.cpu_count()))
    print("calls: %d cycles of %d-call blocks per side after %d warm-up calls, order shuffled; "
          "starts: %d of each side, alternating" % (args.cycles, args.block, args.warm, args.starts))
    for text in lines:
        print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
