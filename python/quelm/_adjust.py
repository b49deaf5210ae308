"""How a weighting changes the linearized variance: the projections of R survey's svyrecvar.

A design weighted by quelm.rake or quelm.calibrate keeps a list of adjustments; before the
influence values of an estimate are summed per PSU they are projected, as svyrecvar does
with a design's postStrata:

- ``Raking``: rows of a raked group, the category code of each row in each of the group's
  margins and the final weights w; ten sweeps of x <- x - w * ave(x / w, margin) over the
  margins in order (rake()'s "raking" post-strata, whose weights are the final ones once the
  raking has converged);
- ``Calibration``: rows of a calibrated group, the model matrix M of its constraints
  (intercept, a dummy per category of each margin, the continuous columns; averaged over a
  cluster's rows with a cluster), the base weights d (averaged over a cluster) and the
  factors g; x <- qr.resid(qr(M sqrt(d)), x / (g sqrt(d))) * g sqrt(d), calibrate()'s
  "greg_calibration" at stage 0.

Groups (``by``, schemes) cover disjoint rows, so each is projected on its own rows, which
equals R's projection on margins crossed with the group. Rows outside every adjustment
(left out of the weighting, weight 0) keep their values, which are 0 for them anyway.
"""

from __future__ import annotations

from typing import Any

import numpy as np

#: The sweeps over the margins of a raking, as svyrecvar makes them.
SWEEPS = 10


class Raking:
    """A raked group: its rows, each row's category code in each margin, its final weights
    (and the rows of each category, counted once for every projection). ``counts``: when
    each row stands for a group of rows sharing its categories (quelm._design.Grouped), how
    many; the projection then also carries each group's sum of x / w over its rows."""

    def __init__(self, rows: np.ndarray, margins: tuple[np.ndarray, ...], weights: np.ndarray,
                 counts: np.ndarray | None = None) -> None:
        self.rows = rows
        self.margins = margins
        self.weights = weights
        self.row_counts = counts
        if counts is None:
            self.counts = [np.bincount(code).astype(np.float64) for code in margins]
        else:
            self.counts = [np.bincount(code, weights=counts) for code in margins]

    def project(self, x: np.ndarray, u: np.ndarray | None = None) -> None:
        mine = x[self.rows]
        w = self.weights
        if u is not None:
            # Groups of rows: x sums the rows' values, u their values over their weights;
            # a category's average of x / w is its sum of u over its rows.
            ratios = u[self.rows]
            many = self.row_counts
            for _ in range(SWEEPS):
                for code, n in zip(self.margins, self.counts):
                    mean = np.bincount(code, weights=ratios, minlength=len(n)) / n
                    mine = mine - w * mean[code]
                    ratios = ratios - many * mean[code]
            x[self.rows] = mine
            u[self.rows] = ratios
            return
        for _ in range(SWEEPS):
            for code, n in zip(self.margins, self.counts):
                ratio = mine / w
                mean = np.bincount(code, weights=ratio, minlength=len(n)) / n
                mine = mine - w * mean[code]
        x[self.rows] = mine


class Calibration:
    """A calibrated group: its rows, the model matrix (a row per row), the base weights d
    and the factors g of those rows.

    The residual of x / (g sqrt(d)) on A = M sqrt(d) is taken by the normal equations,
    A (A'A)^+ A', with A's columns scaled to unit length and every sum over the rows in
    numpy's own loops (einsum), not a threaded BLAS: the same bits whatever the number of
    threads."""

    def __init__(self, rows: np.ndarray, model: np.ndarray, base: np.ndarray, g: np.ndarray) -> None:
        self.rows = rows
        half = np.sqrt(base)
        scaled = model * half[:, None]
        norms = np.sqrt(np.einsum("ij,ij->j", scaled, scaled))
        self.columns = scaled / np.where(norms > 0, norms, 1.0)
        self.inverse = np.linalg.pinv(np.einsum("ij,ik->jk", self.columns, self.columns), rcond=1e-12,
                                      hermitian=True)
        self.w = g * half

    def project(self, x: np.ndarray, u: np.ndarray | None = None) -> None:
        # Rows standing for groups of rows (u given) project their sums the same way: the
        # model, the base weights and g are constant within a group. (u, each group's sum of
        # x / w, is what a raking after it would need; one weighting has no step after.)
        target = x[self.rows] / self.w
        beta = self.inverse @ np.einsum("ij,i->j", self.columns, target)
        x[self.rows] = (target - np.einsum("ij,j->i", self.columns, beta)) * self.w


Adjustment = Raking | Calibration


def project(adjustments: list[Adjustment], z: Any, u: Any = None) -> np.ndarray:
    """The influence values z (one per row of the design) after every adjustment in order.
    ``u``: for rows standing for groups of rows, each group's sum of z / w over its rows (w
    the final weights), which a raking's projection needs besides the sums z."""
    x = np.array(z, dtype=np.float64, copy=True)
    ratios = None if u is None else np.array(u, dtype=np.float64, copy=True)
    for step in adjustments:
        step.project(x, ratios)
    return x
