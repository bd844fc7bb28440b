"""The median of a sample and a distribution-free confidence interval for it, for the speed comparisons."""

import math
import statistics

def median_ci(values, level=0.95):
    """The median and a distribution-free confidence interval for it (order statistics of the binomial)."""
    xs = sorted(values)
    n = len(xs)
    med = statistics.median(xs)
    if n < 6:
        return med, xs[0], xs[-1]
    # The largest j with P(Binomial(n, 1/2) < j) <= (1 - level) / 2; the interval is [x_j, x_(n+1-j)].
    tail, cum, j = (1 - level) / 2, 0.0, 0
    while True:
        cum += math.comb(n, j) / 2 ** n
        if cum > tail:
            break
        j += 1
    j = max(j, 1)
    return med, xs[j - 1], xs[n - j]
