#!/usr/bin/env python3
"""Ratios between benchmarks of one Google Benchmark run, each with its goal.

  ratios.py RESULT.json...

Each RESULT.json is a benchmark binary's --benchmark_format=json output, run with repetitions and random
interleaving. A ratio pairs the two benchmarks' repetitions by index (close in time), and reports the median
of the per-repetition ratios of CPU time with a distribution-free 95% confidence interval.
"""

import json
import statistics
import sys

from median_ci import median_ci

# (what, numerator, denominator, goal or None[, time field]). Names are the benchmarks' run names; the time
# compared is the CPU time unless the entry names another. Goals stand where the
# comparison has one; the others are printed for reference (libcurl, for one, does no IDNA processing).
RATIOS = [
    ("URL parse / libcurl's URL API (web address)", "BM_Ours/web", "BM_Curl/web", None),
    ("URL parse / libcurl's URL API (deep link)", "BM_Ours/deep_link", "BM_Curl/deep_link", None),
    ("URL parse / libcurl's URL API (IDN host)", "BM_Ours/idn", "BM_Curl/idn", None),
    ("grant lookup / std::map find (granted)", "BM_LookupGranted", "BM_MapFindGranted", None),
    ("grant lookup / std::map find (refused)", "BM_LookupRefused", "BM_MapFindRefused", None),
    # The call path times each call itself (its request is made untimed just before), so both sides are
    # compared in real time.
    ("native call path / its JSON body's parse", "BM_CallPath/manual_time", "BM_ParseBodyAlone", 2.50,
     "real_time"),
    ("notify reply / null command (dispatcher)", "BM_NotifyReply/iterations:2000", "BM_NullReply/iterations:2000",
     None),
]
# (what, benchmark, counter, goal): counters read as they are, medians over repetitions.
COUNTERS = [
    ("native call path, allocations per call", "BM_CallPath/manual_time", "allocs", 8),
]




def verdict(med, hi, goal):
    if goal is None:
        return "(no goal)"
    return "goal <= %g  %s" % (goal, "ok" if hi <= goal else ("ok (median)" if med <= goal else "OVER"))


def main(paths):
    runs = {}  # run name -> {repetition index: benchmark record}
    for path in paths:
        with open(path) as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("run_type") != "iteration" or b.get("error_occurred"):
                    continue
                runs.setdefault(b["run_name"], {})[b.get("repetition_index", 0)] = b
    failed = False
    for what, num, den, goal, *field in RATIOS:
        field = field[0] if field else "cpu_time"
        if num not in runs or den not in runs:
            print("%-48s missing (%s or %s)" % (what, num, den))
            failed = True
            continue
        common = sorted(set(runs[num]) & set(runs[den]))
        ratios = [runs[num][i][field] / runs[den][i][field] for i in common]
        med, lo, hi = median_ci(ratios)
        a = statistics.median(runs[num][i][field] for i in common)
        b = statistics.median(runs[den][i][field] for i in common)
        unit = runs[num][common[0]]["time_unit"]
        print("%-48s %6.3fx  95%% CI [%.3f, %.3f]  n=%-3d %s   (%.1f / %.1f %s)" % (
            what, med, lo, hi, len(ratios), verdict(med, hi, goal), a, b, unit))
    for what, name, counter, goal in COUNTERS:
        values = [r[counter] for r in runs.get(name, {}).values() if counter in r]
        if not values:
            print("%-48s missing (%s %s)" % (what, name, counter))
            failed = True
            continue
        med, lo, hi = median_ci(values)
        print("%-48s %6.2f   range [%.2f, %.2f]  n=%-3d %s" % (what, med, lo, hi, len(values),
                                                             verdict(med, hi, goal)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
