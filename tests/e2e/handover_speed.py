#!/usr/bin/env python3
"""How long a launch that hands over to the running instance takes, next to the floor: a program that links
the same shared libraries and exits at once (what any launch of this executable costs before its own code
runs). Measured side by side in one run on a private desktop, in an order shuffled anew each cycle:

  floor     the floor program;
  plain     a later launch without arguments (a second click on the launcher);
  link      a later launch with a `velmiron:` URL, as the desktop entry's Exec line runs it for xdg-open;
  no_display  the plain launch from a shell without DISPLAY;
  xdg_open  (with --desktop-entry) xdg-open of a `velmiron:` URL, which runs the entry's Exec line: the
            `link` launch plus xdg-open's own work, for where a user's wait goes.

Each side's median wall and CPU time with a distribution-free 95% confidence interval, and each ratio (the
median of the per-cycle ratios to the floor, with its interval) beside the goal, which is for wall time.

  handover_speed.py --app LAUNCHER --floor FLOOR --out DIR [--cycles N] [--sides plain,link,no_display]
                    [--desktop-entry ENTRY]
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
from median_ci import median_ci  # noqa: E402

GOAL = 1.5


def needed_libraries(program):
    out = subprocess.run(["readelf", "-d", program], capture_output=True, text=True, check=True).stdout
    return sorted(line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line)


def timed(argv, env):
    """Wall time and CPU time (user and system) of one run, in milliseconds."""
    started = time.perf_counter()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd="/")
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    took = time.perf_counter() - started
    p.stderr.close()
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        raise e2e.Failure("%s ended with %d: %s" % (" ".join(argv), p.returncode, err.decode()))
    return took * 1000, (usage.ru_utime + usage.ru_stime) * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--cycles", type=int, default=40)
    parser.add_argument("--sides", default="plain,link,no_display", help="the launches beside the floor")
    parser.add_argument("--desktop-entry", help="with it, also xdg-open of a link through the desktop entry")
    args = parser.parse_args()
    args.app, args.floor = os.path.abspath(args.app), os.path.abspath(args.floor)  # launched from "/"
    os.makedirs(args.out, exist_ok=True)

    app_libs, floor_libs = needed_libraries(args.app), needed_libraries(args.floor)
    if app_libs != floor_libs:
        print("the floor links other libraries: %r" % sorted(set(app_libs) ^ set(floor_libs)))
        return 1

    args.case = "handover_speed"
    s = e2e.Session(args)
    try:
        s.start()
        s.main_window()
        env = s.desktop.environment()
        no_display = dict(env)
        no_display.pop("DISPLAY", None)
        launcher = [args.app, "--workspace-proxy", s.server.proxy_url, "--workspace-certificate", s.server.cert]
        sides = {
            "floor": ([args.floor], env),
            "plain": (launcher, env),
            "link": (launcher + ["velmiron://open?path=/workspace"], env),
            "no_display": (launcher, no_display),
        }
        sides = {name: side for name, side in sides.items() if name == "floor" or name in args.sides.split(",")}
        if args.desktop_entry:
            # xdg-open runs the entry's Exec line: the same launch as `link`, plus xdg-open's own work.
            e2e.install_scheme_handler(s)
            sides["xdg_open"] = (["xdg-open", "velmiron://open?path=/workspace"], env)
        for argv, side_env in sides.values():  # warm the page cache
            timed(argv, side_env)
        times = {name: [] for name in sides}
        cpu = {name: [] for name in sides}
        for _ in range(args.cycles):
            order = list(sides)
            random.shuffle(order)
            for name in order:
                argv, side_env = sides[name]
                wall, used = timed(argv, side_env)
                times[name].append(wall)
                cpu[name].append(used)
        check_alive = s.process.poll() is None
    finally:
        s.stop()
    if not check_alive:
        print("the running instance ended during the measurement")
        return 1

    print("hand-over launches, %d cycles, in ms: wall time, and CPU time (user + system); median [95%% CI]"
          % args.cycles)
    result = {}
    for name in sides:
        med, low, high = median_ci(times[name])
        cmed, clow, chigh = median_ci(cpu[name])
        result[name] = dict(wall=dict(median=med, low=low, high=high), cpu=dict(median=cmed, low=clow, high=chigh))
        print("  %-10s wall %7.1f [%.1f, %.1f]   cpu %6.1f [%.1f, %.1f]" % (name, med, low, high, cmed, clow, chigh))
    for name in [n for n in sides if n != "floor"]:
        ratios = [t / f for t, f in zip(times[name], times["floor"])]
        med, low, high = median_ci(ratios)
        cpu_ratios = [t / f for t, f in zip(cpu[name], cpu["floor"]) if f > 0]
        cmed, clow, chigh = median_ci(cpu_ratios)
        result[name + "_ratio"] = dict(wall=dict(median=med, low=low, high=high),
                                       cpu=dict(median=cmed, low=clow, high=chigh))
        verdict = ("goal <= %.2fx  %s" % (GOAL, "ok" if med <= GOAL else "OVER") if name != "xdg_open"
                   else "(xdg-open's own work on top; no goal)")
        print("  %-10s %.2fx of the floor [%.2f, %.2f] (cpu %.2fx [%.2f, %.2f])  %s"
              % (name, med, low, high, cmed, clow, chigh, verdict))
    with open(os.path.join(args.out, "handover-speed.json"), "w") as f:
        json.dump(result, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
