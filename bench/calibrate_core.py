"""Times the native calibration (quelm._quelm_weighting.calibrate_table) on 1e6 rows with
three margins (5, 4 and 10 categories) and two continuous totals, logit with bounds, and
reports the time per Newton step, in wall time and in CPU time of every thread of the process
(on a shared machine the CPU time is the steadier figure). Run it pinned to one CPU for the
single-core figure: taskset -c 0 python bench/calibrate_core.py"""

import sys
import time

import numpy as np
import pyarrow as pa

from quelm import _quelm_weighting as qw

n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
rng = np.random.default_rng(0)
table = pa.table({
    "m1": rng.integers(0, 5, n), "m2": rng.integers(0, 4, n), "m3": rng.integers(0, 10, n),
    "x1": rng.normal(10, 2, n), "x2": rng.gamma(2.0, 3.0, n), "d": rng.uniform(0.5, 3.0, n),
})
pop = 1.2 * float(np.sum(table.column("d").to_numpy()))
margins = [([c], [((k,), 1.0 / m) for k in range(m)], True) for c, m in (("m1", 5), ("m2", 4), ("m3", 10))]
continuous = [("x1", pop * 10.05), ("x2", pop * 6.02)]


def run(max_iterations):
    start, cpu = time.perf_counter(), time.process_time()
    out = qw.calibrate_table(table, [], margins, continuous, pop, "d", None, None, "logit", (0.3, 3.0),
                             max_iterations, 1e-9, True, "weight", None, False)
    return time.perf_counter() - start, time.process_time() - cpu, out[3][0]


setup, setup_cpu, _ = run(0)
total, total_cpu, group = run(100)
steps = max(group[3], 1)
print(f"rows {n}: converged {group[2]} in {group[3]} steps, gap {group[4]:.2e}; "
      f"{total:.3f} s in all, {setup:.3f} s without steps, {(total - setup) / steps:.4f} s per step; "
      f"CPU {total_cpu:.3f} s in all, {setup_cpu:.3f} s without steps, {(total_cpu - setup_cpu) / steps:.4f} s per step")
