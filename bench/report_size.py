"""How much the HTML report costs at scale: ``quelm rake`` on ROWS rows with a margin of
CATEGORIES categories (and a two-category one), once alone and once with ``--report
r.html``, in one run. Prints both times (wall clock, and the CPU time of the subprocess),
their ratios and the page's size. Every category has rows and a target, so the weighting
converges (29 iterations at the default sizes); the script rakes once in this process first
and prints the iterations and whether it converged, so that the figures are known to be
those of a raking that does.

    python bench/report_size.py                      # 3e5 rows, 1e5 categories
    python bench/report_size.py --rows 30000 --categories 10000 --repeat 3
"""

from __future__ import annotations

import argparse
import json
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def make_input(directory: Path, rows: int, categories: int, seed: int) -> tuple[Path, Path]:
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = np.random.default_rng(seed)
    # Every category has a row (a target without one is an error of the command line).
    codes = np.concatenate([np.arange(categories), rng.integers(0, categories, rows - categories)])
    names = np.array([f"c{i:06d}" for i in range(categories)], dtype=object)
    table = pa.table({"area": pa.array(names[codes], type=pa.string()),
                      "sex": pa.array(rng.choice(["f", "m"], rows, p=[0.45, 0.55])),
                      "pw": rng.uniform(1.0, 3.0, rows)})
    data = directory / "rows.parquet"
    pq.write_table(table, data)
    shares = rng.uniform(0.5, 1.5, categories)
    shares /= shares.sum()
    targets = {"area": {str(name): float(share) for name, share in zip(names, shares)},
               "sex": {"f": 0.5, "m": 0.5}}
    path = directory / "targets.json"
    path.write_text(json.dumps(targets))
    return data, path


def _children_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(argv: list[str]) -> tuple[float, float]:
    """The wall time and the CPU time of ``quelm ARGV`` in a subprocess."""
    cpu = _children_cpu()
    start = time.perf_counter()
    done = subprocess.run([sys.executable, "-m", "quelm", *argv], capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(f"quelm {' '.join(argv)} failed ({done.returncode}):\n{done.stderr}")
    return elapsed, _children_cpu() - cpu


def converges(data: Path, targets: Path) -> None:
    """Rake the input once in this process; print its iterations and whether it converged."""
    import pyarrow.parquet as pq

    import quelm

    run = quelm.rake(pq.read_table(data), json.loads(targets.read_text()), base_weight="pw").results
    print(f"quelm.rake: {run.iterations} iterations, converged {run.converged}, "
          f"largest gap {run.max_target_gap:.3g}")
    if not run.converged:
        raise SystemExit("the weighting must converge; the figures would not be those of a raking")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=300_000)
    parser.add_argument("--categories", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=1, help="runs of each; the fastest counts")
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        directory = Path(tmp)
        data, targets = make_input(directory, args.rows, args.categories, args.seed)
        converges(data, targets)
        common = ["rake", str(data), "--targets", str(targets), "--base-weight", "pw",
                  "-o", str(directory / "out.parquet")]
        page = directory / "r.html"
        alone, with_report = [], []
        for _ in range(args.repeat):
            alone.append(timed(common))
            with_report.append(timed([*common, "--report", str(page)]))
        size = page.stat().st_size
    best_alone, best_report = min(t for t, _ in alone), min(t for t, _ in with_report)
    cpu_alone, cpu_report = min(c for _, c in alone), min(c for _, c in with_report)
    print(f"rows {args.rows:,}, categories {args.categories:,}")
    print(f"quelm rake alone:            {best_alone:8.2f} s  (CPU {cpu_alone:.2f} s)")
    print(f"quelm rake --report r.html:  {best_report:8.2f} s  (CPU {cpu_report:.2f} s)")
    print(f"ratio:                       {best_report / best_alone:8.2f}    (CPU {cpu_report / cpu_alone:.2f})")
    print(f"page size:                   {size / 1e6:8.2f} MB")


if __name__ == "__main__":
    main()
