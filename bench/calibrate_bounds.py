"""How long quelm.calibrate takes to answer bounds that no weights can meet: 1e6 rows, three
margins (5, 4 and 10 categories), design weights, linear calibration with bounds too tight
for the totals. The answer (a ValueError with the smallest U for the caller's L, the largest
L for its U and the totals that bind) comes from linear programmes over the cells, so its cost
after the calibration itself should not grow with the rows. Prints the time of the whole
call, of a calibration with bounds that can be met, and the message.

    python bench/calibrate_bounds.py [ROWS]
"""

import sys
import time

import numpy as np
import pyarrow as pa

import quelm

n = int(float(sys.argv[1])) if len(sys.argv) > 1 else 1_000_000
rng = np.random.default_rng(0)
table = pa.table({"m1": rng.integers(0, 5, n), "m2": rng.integers(0, 4, n), "m3": rng.integers(0, 10, n),
                  "d": rng.uniform(0.5, 3.0, n)})
population = float(np.sum(table.column("d").to_numpy()))
shares = {"m1": [0.3, 0.2, 0.2, 0.15, 0.15], "m2": [0.25, 0.25, 0.25, 0.25], "m3": [0.1] * 10}
totals = {column: {k: s * population for k, s in enumerate(values)} for column, values in shares.items()}


def timed(bounds):
    start = time.perf_counter()
    try:
        quelm.calibrate(table, totals, base_weight="d", bounds=bounds)
        said = "met"
    except ValueError as exc:
        said = str(exc)
    return time.perf_counter() - start, said


met, _ = timed((0.5, 2.0))
refused, message = timed((0.9, 1.1))
print(f"rows {n}: bounds that can be met {met:.3f} s; bounds that cannot {refused:.3f} s "
      f"(goal: under 2 s)\n  {message}")
