"""Estimates with standard errors from a design or a replicate design: quelm.estimate.

Means, totals, proportions (the mean of each category's indicator) and ratios of totals,
overall or per domain (``by``), as R survey's svymean, svytotal, svyratio and svyby give
them: for a design the variance is the Taylor linearization over strata and PSUs with the
finite population correction (a domain's estimator linearized over the whole design, so a
PSU with no row in the domain counts as a zero), for a replicate design the spread of the
replicate estimates. deff is svymean(deff=TRUE)'s: against simple random sampling without
replacement of the domain's rows. The confidence interval is estimate -/+ z * se with the
normal quantile, as confint() on a survey statistic.

The per-row work runs in pyarrow compute (group_by sums per domain and per domain x PSU)
for a design and in numpy bincounts for a replicate design; Python loops only over
domains, strata and replicates.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from statistics import NormalDist
from typing import Any, Protocol, cast

from quelm._design import (_CERTAIN, Design, ReplicateDesign, _column, _pc, column_names, missing_value,
                           numeric_column)
from quelm._frames import pyarrow, table_in_kind



class Weighting(Protocol):
    """A result of quelm.rake or quelm.calibrate (Raked, Calibrated): ``_weighting`` names
    the function, ``design`` is the weighted design (None after weighting a plain table)."""

    _weighting: str
    design: Any

STATISTICS = ("mean", "total", "proportion", "ratio")


def _ratios(value: Any) -> list[tuple[str, str]]:
    if value is None:
        return []
    if isinstance(value, tuple) and len(value) == 2 and all(isinstance(v, str) for v in value):
        return [value]
    out = []
    for pair in value:
        if not (isinstance(pair, (tuple, list)) and len(pair) == 2 and all(isinstance(v, str) for v in pair)):
            raise TypeError(f"ratio must be a (numerator, denominator) pair of column names or a list of "
                            f"them, got {pair!r}")
        out.append((pair[0], pair[1]))
    return out


class _Domains:
    """The domains of the by columns: a dense int32 code per row (rows whose by value is
    missing get the code `n`, which no output row reports) and each domain's by values,
    domains sorted by their values."""

    def __init__(self, table: Any, by: list[str]) -> None:
        pa = pyarrow()
        pc = _pc()
        rows = table.num_rows
        self.by = by
        if not by:
            self.code = pa.array([0] * rows, pa.int32())
            self.values: list[tuple[Any, ...]] = [()]
            self.n = 1
            return
        import numpy as np

        from quelm._frames import plain_column

        columns = [plain_column(table.column(name)).combine_chunks() if name in table.schema.names
                   else _column(table, name, "by") for name in by]
        # Each by column's distinct values, sorted; a row's domain key is its values'
        # positions among them in mixed radix (so keys sort as the values), -1 for a row
        # with a missing by value.
        sorted_values = []
        for column in columns:
            distinct = pc.unique(column)
            distinct = distinct.filter(pc.is_valid(distinct))
            sorted_values.append(pc.take(distinct, pc.sort_indices(distinct)))
        sizes = [max(len(distinct), 1) for distinct in sorted_values]
        if math.prod(sizes) >= 1 << 62:
            self._joined(pa, pc, columns, rows)
            return
        radix = math.prod(sizes)
        key = np.zeros(rows, dtype=np.int64)
        for column, distinct, size in zip(columns, sorted_values, sizes):
            at = pc.index_in(column, value_set=distinct).fill_null(-1).to_numpy(zero_copy_only=False)
            key = np.where((key < 0) | (at < 0), -1, key * size + at)
        valid = key >= 0
        if radix <= max(4 * rows, 1 << 20):
            seen = np.bincount(key[valid], minlength=radix) > 0
            present = np.flatnonzero(seen)
            number = np.cumsum(seen, dtype=np.int32) - 1
            code = np.where(valid, number[np.where(valid, key, 0)], len(present)).astype(np.int32)
        else:
            present = np.unique(key[valid])
            code = np.where(valid, np.searchsorted(present, key), len(present)).astype(np.int32)
        self.n = len(present)
        # each domain's position among the sorted values of every by column
        parts = []
        rest = present
        for size in reversed(sizes):
            parts.append(rest % size)
            rest = rest // size
        parts.reverse()
        self.values = list(zip(*[pc.take(distinct, pa.array(part)).to_pylist()
                                 for distinct, part in zip(sorted_values, parts)]))
        self.code = pa.array(code)

    def _joined(self, pa: Any, pc: Any, columns: list[Any], rows: int) -> None:
        """Domains of by columns with too many combinations of values for a key of 64 bits:
        the distinct combinations sorted, each row's found by a join."""
        n_by = len(columns)
        keys = pa.table({f"k{i}": c for i, c in enumerate(columns)})
        distinct = keys.group_by([f"k{i}" for i in range(n_by)]).aggregate([])
        missing = None
        for i in range(n_by):
            null = pc.is_null(distinct.column(f"k{i}"))
            missing = null if missing is None else pc.or_(missing, null)
        distinct = distinct.filter(pc.invert(missing))
        distinct = distinct.sort_by([(f"k{i}", "ascending") for i in range(n_by)])
        self.n = distinct.num_rows
        self.values = list(zip(*[distinct.column(f"k{i}").to_pylist() for i in range(n_by)]))
        # Each row's domain: its position among the distinct keys (joined on all by columns).
        numbered = distinct.append_column("d", pa.array(range(self.n), pa.int32()))
        rowed = keys.append_column("row", pa.array(range(rows), pa.int64()))
        joined = rowed.join(numbered, [f"k{i}" for i in range(n_by)], join_type="left outer")
        joined = joined.sort_by("row")
        self.code = pc.fill_null(joined.column("d"), self.n).combine_chunks().cast(pa.int32())


def _sums(code: Any, n: int, columns: list[Any]) -> list[list[float]]:
    """For each column, its sum within each of the n domains (code: per-row domain,
    n for rows in no domain)."""
    pa = pyarrow()
    table = pa.table({"d": code, **{f"c{i}": c for i, c in enumerate(columns)}})
    grouped = table.group_by("d").aggregate([(f"c{i}", "sum") for i in range(len(columns))])
    out = [[0.0] * n for _ in columns]
    ds = grouped.column("d").to_pylist()
    for i in range(len(columns)):
        for d, value in zip(ds, grouped.column(f"c{i}_sum").to_pylist()):
            if d < n:
                out[i][d] = value
    return out


def _per_row(values: list[float], code: Any) -> Any:
    """A per-domain value at each row (0 for rows in no domain)."""
    pa = pyarrow()
    return _pc().take(pa.array(list(values) + [0.0], pa.float64()), code)


def _linearized(design: Design, code: Any, n_domains: int, z: Any, u: Any = None) -> list[float]:
    """Each domain's variance of the total of z (z: per-row influence values, zero outside the
    domain is implied by the domain code), as survey's svyrecvar over the design's stages. A weighted
    design first projects each domain's influence values as its weighting says
    (quelm._adjust); they are then no longer zero outside the domain. ``u``: for rows that
    stand for groups of rows, each group's sum of z / w over its rows (a numpy array)."""
    if not design._adjust:
        return _recvar(design, code, n_domains, z)
    import numpy as np

    from quelm import _adjust

    pa = pyarrow()
    pc = _pc()
    everywhere = pa.array(np.zeros(len(z), dtype=np.int32))
    variance = []
    for d in range(n_domains):
        inside = pc.equal(code, d)
        mine = pc.if_else(inside, z, 0.0)
        ratios = None if u is None else np.where(inside.to_numpy(zero_copy_only=False), u, 0.0)
        projected = pa.array(_adjust.project(design._adjust, mine.to_numpy(zero_copy_only=False), ratios))
        variance.append(_recvar(design, everywhere, 1, projected)[0])
    return variance


def _recvar(design: Design, code: Any, n_domains: int, z: Any) -> list[float]:
    """The variance of the total of z per domain over strata and PSUs (no projection): the
    first stage's, plus at each later stage the variance within the units of the stage
    before, times the sampling fractions of the stages above (svyrecvar's recursion)."""
    first = design._layout
    domain_lonely = design.adjust_domain_lonely
    variance = _stage(first, design.lonely_psu, domain_lonely, code, n_domains, z)
    for layout in first.later:
        for dom, value in enumerate(_stage(layout, design.lonely_psu, domain_lonely, code, n_domains, z)):
            variance[dom] += value
    return variance


def _stage(layout: Any, lonely: str, domain_lonely: bool, code: Any, n_domains: int, z: Any) -> list[float]:
    """One stage's variance of the total of z per domain: per stratum, the spread of its
    PSUs' totals (survey's onestrat); summed within each unit of the stage before (one at
    stage 1), scaled there under lonely_psu="average", weighted by the fractions above.
    With `domain_lonely` (adjust_domain_lonely) a stratum of several PSUs of which the
    domain holds one is lonely in that domain under "adjust" and "average"."""
    pa = pyarrow()
    pc = _pc()
    table = pa.table({"d": code, "u": layout.unit, "z": z})
    psu = table.group_by(["d", "u"]).aggregate([("z", "sum")])
    d = psu.column("d").combine_chunks()
    keep = pc.less(d, n_domains)
    psu = psu.filter(keep)
    d = psu.column("d").combine_chunks()
    u = psu.column("u").combine_chunks()
    total = psu.column("z_sum").combine_chunks()
    h = pc.take(layout.unit_strata, u)
    n_strata = len(layout.n_psu)
    cell = pc.add(pc.multiply(d.cast(pa.int64()), n_strata), h.cast(pa.int64()))
    # The domain's mean PSU total in the stratum, counting the stratum's PSUs that have no
    # row in the domain as zeros.
    cells = pa.table({"cell": cell, "t": total}).group_by("cell").aggregate([("t", "sum"), ("t", "count")])
    cell_keys = cells.column("cell").combine_chunks()
    means = []
    for key, t_sum, present in zip(cell_keys.to_pylist(), cells.column("t_sum").to_pylist(),
                                   cells.column("t_count").to_pylist()):
        n = layout.n_psu[key % n_strata]
        # A stratum with one PSU (or one in the domain, with domain_lonely) keeps its total
        # uncentred under lonely_psu="adjust".
        alone = n == 1 or (domain_lonely and present == 1)
        means.append(0.0 if (alone and lonely == "adjust") else t_sum / n)
    cell_mean = pa.array(means, pa.float64())
    at = pc.index_in(cell, value_set=cell_keys)
    deviation = pc.subtract(total, pc.take(cell_mean, at))
    squares = pa.table({"cell": cell, "s": pc.multiply(deviation, deviation)}).group_by("cell").aggregate(
        [("s", "sum")])
    ss = dict(zip(squares.column("cell").to_pylist(), squares.column("s_sum").to_pylist()))
    # per (domain, unit of the stage before): variance, strata present, lonely strata
    parts: dict[tuple[int, int], list[Any]] = {}
    for key, present, mean in zip(cell_keys.to_pylist(), cells.column("t_count").to_pylist(),
                                  cell_mean.to_pylist()):
        dom, stratum = divmod(key, n_strata)
        n = layout.n_psu[stratum]
        f = layout.f[stratum]
        part = parts.setdefault((dom, layout.parent_of[stratum]), [0.0, 0, 0, stratum])
        part[1] += 1
        if f < _CERTAIN:
            continue
        squares_sum = ss[key] + (n - present) * mean * mean
        if n > 1 and domain_lonely and present == 1 and lonely == "average":
            part[2] += 1  # the domain's lone PSU of the stratum: the others' average
        elif n > 1:
            part[0] += f * n / (n - 1) * squares_sum
        elif lonely == "adjust":
            part[0] += f * squares_sum
        elif lonely == "average":
            part[2] += 1
        # remove, certainty: a lone PSU adds nothing
    variance = [0.0] * n_domains
    for (dom, _), (value, strata_in, lonely_in, stratum) in parts.items():
        if lonely_in:
            ok = strata_in - lonely_in
            value = value * strata_in / ok if ok else math.nan
        if layout.weight is not None:
            value = layout.weight[stratum] * value
        variance[dom] += value
    return variance


class _Asked:
    """One statistic on one variable: its numerator column y, denominator column x (ratio),
    the category (proportion) and the per-row values."""

    def __init__(self, statistic: str, variable: str, category: Any, y: Any, x: Any = None,
                 names: tuple[str | None, str | None] = (None, None)) -> None:
        self.statistic = statistic
        self.variable = variable
        self.category = category
        self.y = y
        self.x = x
        #: the columns of y and x (None for a category's indicator)
        self.names = names


def _asked(table: Any, mean: list[str], total: list[str], proportion: list[str],
           ratio: list[tuple[str, str]]) -> list[_Asked]:
    pa = pyarrow()
    pc = _pc()
    asked = []
    for name in mean:
        asked.append(_Asked("mean", name, None, numeric_column(table, name, "mean"), names=(name, None)))
    read = {stat.variable: stat.y for stat in asked}  # a column both averaged and totalled is read once
    for name in total:
        asked.append(_Asked("total", name, None, read[name] if name in read else numeric_column(table, name, "total"),
                            names=(name, None)))
    for name in proportion:
        from quelm._frames import plain_column

        column = plain_column(_column(table, name, "proportion"))
        if column.null_count:
            raise missing_value("proportion", name, pc.index(pc.is_null(column), True).as_py())
        levels = pc.unique(column)
        levels = pc.take(levels, pc.sort_indices(levels)).to_pylist()
        for level in levels:
            indicator = pc.equal(column, pa.scalar(level, column.type)).cast(pa.float64())
            asked.append(_Asked("proportion", name, level, indicator))
    for num, den in ratio:
        y = numeric_column(table, num, "ratio")
        x = numeric_column(table, den, "ratio")
        asked.append(_Asked("ratio", f"{num}/{den}", None, y, x, names=(num, den)))
    return asked


def _design_rows(design: Design, domains: _Domains, stat: _Asked) -> list[tuple[float, float, float, int]]:
    """(estimate, variance, deff, n) per domain for a linearized design."""
    if design._grouped is not None:
        return _grouped_rows(design, domains, stat)
    pa = pyarrow()
    pc = _pc()
    w = design._w
    code = domains.code
    n_dom = domains.n
    # The domain's rows: a row of weight 0 (left out of a weighting) is no observation, as
    # R's survey counts sum(weights != 0).
    one = pc.not_equal(w, 0.0).cast(pa.float64())
    if stat.statistic == "ratio":
        W, Y, X, N = _sums(code, n_dom, [w, pc.multiply(w, stat.y), pc.multiply(w, stat.x), one])
        est = [y / x if x != 0 else math.nan for y, x in zip(Y, X)]
        # (y - R x) / X: the ratio's linearization; z = w times it.
        r = pc.divide(pc.subtract(stat.y, pc.multiply(_per_row(est, code), stat.x)), _per_row(X, code))
        z = pc.multiply(w, r)
        var = _linearized(design, code, n_dom, z)
        # deff as svytotal(r, deff=TRUE) on the domain
        (RW, RR) = _sums(code, n_dom, [z, pc.multiply(z, r)])
        deff = []
        for d in range(n_dom):
            rbar = RW[d] / W[d]
            unit = N[d] / (N[d] - 1) * (RR[d] / W[d] - rbar * rbar) if N[d] > 1 else math.nan
            deff.append(_deff(var[d], unit * W[d] * W[d], W[d], N[d]))
        return [(est[d], var[d], deff[d], int(N[d])) for d in range(n_dom)]
    W, Y, N = _sums(code, n_dom, [w, pc.multiply(w, stat.y), one])
    mean = [y / wt if wt else math.nan for y, wt in zip(Y, W)]
    centred = pc.subtract(stat.y, _per_row(mean, code))
    (S,) = _sums(code, n_dom, [pc.multiply(w, pc.multiply(centred, centred))])
    svyvar = [N[d] / (N[d] - 1) * S[d] / W[d] if N[d] > 1 else math.nan for d in range(n_dom)]
    if stat.statistic == "total":
        est = Y
        var = _linearized(design, code, n_dom, pc.multiply(w, stat.y))
        srs = [svyvar[d] * W[d] * W[d] for d in range(n_dom)]
    else:
        est = mean
        var = _linearized(design, code, n_dom, pc.divide(pc.multiply(w, centred), _per_row(W, code)))
        srs = svyvar
    return [(est[d], var[d], _deff(var[d], srs[d], W[d], N[d]), int(N[d])) for d in range(n_dom)]


def _grouped_rows(design: Design, domains: _Domains, stat: _Asked) -> list[tuple[float, float, float, int]]:
    """_design_rows for rows standing for groups of rows (quelm._design.Grouped): the same
    sums, each group's rows counted, its within-group squares added to the spread that deff
    needs, and each group's sum of z / w passed to a raking's projection."""
    import numpy as np

    pa = pyarrow()
    grouped = design._grouped
    w = design._w.to_numpy(zero_copy_only=False)
    code = domains.code.to_numpy(zero_copy_only=False).astype(np.int64)
    n_dom = domains.n
    # the factor of each group's weights over its design weights (0 for groups left out)
    factor = np.divide(w, grouped.dsum, out=np.zeros_like(w), where=grouped.dsum > 0)

    def sums(values: Any) -> Any:
        return np.bincount(code, weights=values, minlength=n_dom + 1)[:n_dom]

    def at(values: Any) -> Any:
        return np.append(values, 0.0)[code]

    y = stat.y.to_numpy(zero_copy_only=False)
    y_name, x_name = stat.names
    uy = grouped.total(y_name, y)
    N = sums(grouped.count * (w != 0))
    W = sums(w)
    Y = sums(w * y)
    with np.errstate(divide="ignore", invalid="ignore"):
        if stat.statistic == "ratio":
            x = stat.x.to_numpy(zero_copy_only=False)
            X = sums(w * x)
            est = np.where(X != 0, Y / np.where(X != 0, X, 1.0), np.nan)
            R, Xr = at(est), at(X)
            r = (y - R * x) / Xr
            z = w * r
            u = (uy - R * grouped.total(x_name, x)) / Xr
            within = (grouped.within(y_name, y_name) - 2 * R * grouped.within(y_name, x_name)
                      + R * R * grouped.within(x_name, x_name)) / (Xr * Xr)
            var = _linearized(design, domains.code, n_dom, pa.array(z), u)
            RW, RR = sums(z), sums(z * r + factor * within)
            out = []
            for d in range(n_dom):
                rbar = RW[d] / W[d]
                unit = N[d] / (N[d] - 1) * (RR[d] / W[d] - rbar * rbar) if N[d] > 1 else math.nan
                out.append((float(est[d]), var[d], _deff(var[d], unit * W[d] * W[d], W[d], N[d]), int(N[d])))
            return out
        mean = np.where(W != 0, Y / np.where(W != 0, W, 1.0), np.nan)
        centred = y - at(mean)
        S = sums(w * centred * centred + factor * grouped.within(y_name, y_name))
        svyvar = [N[d] / (N[d] - 1) * S[d] / W[d] if N[d] > 1 else math.nan for d in range(n_dom)]
        if stat.statistic == "total":
            est = Y
            var = _linearized(design, domains.code, n_dom, pa.array(w * y), uy)
            srs = [svyvar[d] * W[d] * W[d] for d in range(n_dom)]
        else:
            est = mean
            Wr = at(W)
            var = _linearized(design, domains.code, n_dom, pa.array(w * centred / Wr),
                              (uy - grouped.count * at(mean)) / Wr)
            srs = svyvar
    return [(float(est[d]), var[d], _deff(var[d], srs[d], W[d], N[d]), int(N[d])) for d in range(n_dom)]


def _deff(var: float, svyvar_scaled: float, population: float, n: float) -> float:
    """var over the variance under simple random sampling of n from `population` without
    replacement (svyvar_scaled: the estimator's variance per unit sampled, before / n)."""
    if population < n or n < 2 or not math.isfinite(svyvar_scaled):
        return math.nan
    srs = svyvar_scaled * (population - n) / (population * n)
    return var / srs if srs > 0 else math.nan


def _replicate_all(design: ReplicateDesign, domains: _Domains,
                   asked: list[_Asked]) -> list[list[tuple[float, float, float, int]]]:
    """(estimate, variance, deff, n) per domain for every statistic of a replicate design.

    Each replicate's estimate needs its weighted sums per domain. Replicates kept as
    factors (weight d * factor[r, pair] of each row's pair of PSU and weighting cell) get
    them from one pass over the rows per column: the sums of d * y per (pair, domain), then
    for all replicates one matrix product of the factors with those sums, and for the full
    sample (when its weights are d times a factor of the pair) one more row of factors.
    deff's spread of a variable takes one more pass. Replicates given as columns are summed
    column by column."""
    import numpy as np

    code = domains.code.to_numpy(zero_copy_only=False).astype(np.intp)
    n_dom = domains.n
    w = np.ascontiguousarray(design._w.to_numpy(zero_copy_only=False), dtype=np.float64)
    grouped = design._grouped
    rows = (w != 0).astype(np.float64) if grouped is None else grouped.count * (w != 0)
    count = np.bincount(code, weights=rows, minlength=n_dom + 1)[:n_dom]
    # rows standing for groups of rows: each group's factor of its weights over its design
    # weights, which scales its within-group squares
    factor = None if grouped is None else np.divide(w, grouped.dsum, out=np.zeros_like(w), where=grouped.dsum > 0)
    # The columns whose weighted sums make the statistics: per statistic its numerator and
    # its denominator (None for a total); the weights alone once.
    # A variable asked for several statistics (a mean and a total) is summed once.
    arrays: dict[int, Any] = {}
    values = [arrays.setdefault(id(stat.y), stat.y.to_numpy(zero_copy_only=False)) for stat in asked]
    below = [None if stat.statistic == "total" else
             stat.x.to_numpy(zero_copy_only=False) if stat.statistic == "ratio" else "w" for stat in asked]
    columns: list[Any] = ["w"]
    top_at: list[int] = []
    bottom_at: list[int | None] = []
    at: dict[int, int] = {}
    for y, x in zip(values, below):
        if id(y) not in at:
            at[id(y)] = len(columns)
            columns.append(y)
        top_at.append(at[id(y)])
        if x is None:
            bottom_at.append(None)
        elif isinstance(x, str):
            bottom_at.append(0)
        else:
            bottom_at.append(len(columns))
            columns.append(x)
    full, reps = _weighted_sums(design, code, n_dom, columns)  # per column: domains, replicates x domains
    spread_of: dict[int, Any] = {}  # a variable's weighted sum of squares around its domain means
    buffer = np.empty(len(w), dtype=np.float64) if grouped is None else None

    def shifted_squares(y: Any, Y: Any, W: Any) -> Any:
        """Per domain, the weighted sum of squares of y around its weighted mean (Y / W) in one
        pass: the sum of w (y - s)^2 less W (Y / W - s)^2, with s the weighted mean of all
        rows. When a domain's difference would lose more than four of the sixteen digits (its
        mean far from s, or far from 0 against the spread, so that the rounding of its sum
        counts), every domain is recomputed around its own mean."""
        total_w = float(W.sum())
        shift = float(Y.sum()) / total_w if total_w > 0 else 0.0
        np.subtract(y, shift, out=buffer)
        np.multiply(buffer, buffer, out=buffer)
        np.multiply(buffer, w, out=buffer)
        around = np.bincount(code, weights=buffer, minlength=n_dom + 1)[:n_dom]
        with np.errstate(divide="ignore", invalid="ignore"):
            offset = np.where(W != 0, Y - shift * W, 0.0)
            S = around - np.where(W != 0, offset * offset / np.where(W != 0, W, 1.0), 0.0)
        if np.any((around > 1e4 * S) | (np.abs(offset * Y) > 1e4 * np.abs(W) * S)):
            return squares(y, W, Y=Y)
        return S

    def squares(resid: Any, W: Any, within: Any = None, Y: Any = None) -> Any:
        """Per domain, the weighted sum of squares of ``resid`` around its weighted mean
        (plus, for groups of rows, their design-weighted squares ``within`` scaled); Y: the
        domains' weighted sums of ``resid`` when known."""
        if Y is None:
            Y = np.bincount(code, weights=w * resid, minlength=n_dom + 1)[:n_dom]
        mean = np.divide(Y, W, out=np.full(n_dom, np.nan), where=W != 0)
        centred = resid - np.append(mean, 0.0)[code]
        spread = w * (centred * centred)
        if factor is not None:
            spread = spread + factor * within
        return np.bincount(code, weights=spread, minlength=n_dom + 1)[:n_dom]

    out = []
    for stat, y, t, b in zip(asked, values, top_at, bottom_at):
        with np.errstate(divide="ignore", invalid="ignore"):
            if b is None:
                theta, theta_r = full[t], reps[t]
            else:
                theta = np.where(full[b] != 0, full[t] / np.where(full[b] != 0, full[b], 1.0), np.nan)
                theta_r = np.where(reps[b] != 0, reps[t] / np.where(reps[b] != 0, reps[b], 1.0), np.nan)
        var = _spread(design, theta, theta_r)
        # deff against simple random sampling of the domain's rows (svymean/svytotal deff=TRUE)
        if stat.statistic == "ratio":
            # (y - R x) / X: the ratio's linearization, whose total's deff is the ratio's
            x = stat.x.to_numpy(zero_copy_only=False)
            resid = (y - np.append(theta, 0.0)[code] * x) / np.append(full[cast(int, b)], 0.0)[code]
        else:
            resid = y
        W = full[0]
        y_name, x_name = stat.names
        if stat.statistic == "ratio":
            within = None
            if grouped is not None:
                R, X = np.append(theta, 0.0)[code], np.append(full[cast(int, b)], 0.0)[code]
                within = (grouped.within(y_name, y_name) - 2 * R * grouped.within(y_name, x_name)
                          + R * R * grouped.within(x_name, x_name)) / (X * X)
            S = squares(resid, W, within)
        else:
            if id(y) not in spread_of:
                spread_of[id(y)] = (shifted_squares(y, full[t], W) if grouped is None else
                                    squares(y, W, grouped.within(y_name, y_name), full[t]))
            S = spread_of[id(y)]
        rows = []
        for d in range(n_dom):
            svyvar = count[d] / (count[d] - 1) * S[d] / W[d] if count[d] > 1 else math.nan
            scaled = svyvar if stat.statistic in ("mean", "proportion") else svyvar * W[d] * W[d]
            rows.append((float(theta[d]), var[d], _deff(var[d], scaled, W[d], count[d]), int(count[d])))
        out.append(rows)
    return out


def _spread(design: ReplicateDesign, full: Any, reps: Any) -> list[float]:
    """Each domain's replicate variance: scale * sum_r rscales[r] (theta_r - centre)^2 over
    the replicates that give the domain an estimate (survey's svrVar leaves out the ones that
    give NA), centred at the full-sample estimate (mse) or the mean of the replicates."""
    import numpy as np

    reps = np.asarray(reps, dtype=np.float64).reshape(len(design.rscales), len(full))
    rscales = np.asarray(design.rscales, dtype=np.float64)[:, None]
    kept = ~np.isnan(reps)
    if design.mse:
        centre = np.asarray(full, dtype=np.float64)
    else:
        used = kept & (rscales > 0)
        n_used = used.sum(axis=0)
        with np.errstate(divide="ignore", invalid="ignore"):
            centre = np.where(n_used > 0, np.where(used, reps, 0.0).sum(axis=0) / n_used, np.nan)
    deviation = np.where(kept, reps - centre, 0.0)
    value = design.scale * (np.where(kept, rscales, 0.0) * deviation * deviation).sum(axis=0)
    if len(design.rscales):
        value = np.where(kept.any(axis=0), value, np.nan)
    return [float(v) for v in value]


def _weighted_sums(design: ReplicateDesign, code: Any, n_dom: int, columns: list[Any]) -> tuple[list[Any], list[Any]]:
    """For each column c ("w": the weights alone), its full-sample sum of w * c per domain and
    each replicate's sum of w_r * c per domain (replicates x domains).

    Replicates kept as factors weigh a row by d times a factor of its pair (of PSU and
    weighting cells); when the full-sample weights are d times a factor of the pair too (a
    design's replicates and their weightings), the full-sample sums come from the same sums
    of d * c per (domain, pair) as the replicates', one pass over the rows per column."""
    import numpy as np

    w = np.ascontiguousarray(design._w.to_numpy(zero_copy_only=False), dtype=np.float64)
    buffer = np.empty(len(w), dtype=np.float64)

    def by_domain(weights: Any, c: Any) -> Any:
        if not isinstance(c, str):
            weights = np.multiply(weights, c, out=buffer)
        return np.bincount(code, weights=weights, minlength=n_dom + 1)[:n_dom]

    factored = design._factored
    if factored is None:
        full = [by_domain(w, c) for c in columns]
        reps = [column.to_numpy(zero_copy_only=False) for column in design._reps]
        out = [np.array([by_domain(wr, c) for wr in reps], dtype=np.float64).reshape(len(reps), n_dom)
               for c in columns]
        return full, out
    d = np.ascontiguousarray(factored.d, dtype=np.float64)
    pair, pair_factors = factored.pairs()
    pairs = pair_factors.shape[1]
    along = _full_factors(design, w, d, pair, pairs)
    full = [] if along is not None else [by_domain(w, c) for c in columns]
    size = (n_dom + 1) * pairs
    if size <= max(4 * len(code), 1 << 24):
        # Dense sums of d * c per (pair, domain), column by column, times the factors:
        # (replicates x pairs) @ (pairs x domains).
        key = np.multiply(pair, n_dom + 1, dtype=np.intp)
        np.add(key, code, out=key)
        out = []
        for c in columns:
            weights = d if isinstance(c, str) else np.multiply(d, c, out=buffer)
            sums = np.bincount(key, weights=weights, minlength=size).reshape(pairs, n_dom + 1)
            out.append((pair_factors @ sums)[:, :n_dom])
            if along is not None:
                full.append((along @ sums)[:n_dom])
        return full, out
    # Sparse: only the (domain, pair) keys that occur, domain by domain.
    key = np.multiply(code, pairs, dtype=np.intp)
    np.add(key, pair, out=key)
    present, inverse = np.unique(key, return_inverse=True)
    sums = np.empty((len(present), len(columns)), dtype=np.float64)
    for j, c in enumerate(columns):
        weights = d if isinstance(c, str) else np.multiply(d, c, out=buffer)
        sums[:, j] = np.bincount(inverse, weights=weights, minlength=len(present))
    key_domain = present // pairs
    key_pair = present % pairs
    if along is not None:
        at = along[key_pair]
        full = [np.bincount(key_domain, weights=at * sums[:, j], minlength=n_dom + 1)[:n_dom]
                for j in range(len(columns))]
    bounds = np.searchsorted(key_domain, np.arange(n_dom + 1))
    result = np.zeros((len(columns), factored.count, n_dom), dtype=np.float64)
    for dom in range(n_dom):
        lo, hi = bounds[dom], bounds[dom + 1]
        if hi > lo:
            result[:, :, dom] = (pair_factors[:, key_pair[lo:hi]] @ sums[lo:hi]).T
    return full, [result[j] for j in range(len(columns))]


def _full_factors(design: ReplicateDesign, w: Any, d: Any, pair: Any, pairs: int) -> Any:
    """Each pair's factor of the full-sample weights over the design weights, when every row's
    full-sample weight is d times its pair's factor (to 1e-12 of itself); None otherwise.
    Found once per design."""
    import numpy as np

    found = design._full_factors
    if found is not None and found[0] is design._w:
        return found[1]
    W = np.bincount(pair, weights=w, minlength=pairs)
    D = np.bincount(pair, weights=d, minlength=pairs)
    factors: Any = np.divide(W, D, out=np.zeros_like(W), where=D != 0)
    block = 1 << 16
    for start in range(0, len(w), block):
        part = slice(start, start + block)
        if np.any(np.abs(factors[pair[part]] * d[part] - w[part]) > 1e-12 * np.abs(w[part])):
            factors = None
            break
    design._full_factors = (design._w, factors)
    return factors


def estimate(x: Design | ReplicateDesign | Weighting, *, mean: str | Sequence[str] | None = None,
             total: str | Sequence[str] | None = None, proportion: str | Sequence[str] | None = None,
             ratio: tuple[str, str] | Sequence[tuple[str, str]] | None = None,
             by: str | Sequence[str] | None = None, level: float = 0.95) -> Any:
    """Estimates with standard errors from a design or a replicate design, or from the
    result of quelm.rake or quelm.calibrate on one (its weighted design, ``.design``).

    mean, total, proportion: column names (proportion: each category of the column);
    ratio: a (numerator, denominator) pair of columns or a list of pairs; by: domain
    columns. Returns a table in the caller's frame type: the by columns, variable,
    category (proportions; null otherwise), statistic, estimate, se, ci_low, ci_high, deff
    and n (the domain's rows of weight other than 0), one row per domain, variable, category
    and statistic.
    """
    x = _design_of(x)
    if not isinstance(x, (Design, ReplicateDesign)):
        raise TypeError(f"x must be a quelm design (quelm.design(...) or .replicates(...)) or the result of "
                        f"weighting one, got {type(x).__name__}")
    check_level(level)
    # a replicate design's data without the replicate columns it keeps as factors
    table = x._data if isinstance(x, ReplicateDesign) else x.table
    asked = _asked(table, column_names(mean, "mean"), column_names(total, "total"), column_names(proportion, "proportion"),
                   _ratios(ratio))
    if not asked:
        raise ValueError("name at least one column in mean, total, proportion or ratio")
    by_names = column_names(by, "by")
    for name in by_names:
        _column(table, name, "by")
    domains = _Domains(table, by_names)
    z = NormalDist().inv_cdf(1 - (1 - level) / 2)
    records: list[dict[str, Any]] = []
    replicated = None
    if isinstance(x, ReplicateDesign):
        for stat in asked:
            if stat.statistic == "ratio":
                _check_denominators(x, domains, stat)
        replicated = _replicate_all(x, domains, asked)
    for i, stat in enumerate(asked):
        if replicated is not None:
            rows = replicated[i]
        else:
            if stat.statistic == "ratio":
                _check_denominators(x, domains, stat)
            rows = _design_rows(cast(Design, x), domains, stat)
        for values, (est, var, deff, n) in zip(domains.values, rows):
            se = math.sqrt(var) if var >= 0 else math.nan
            record = dict(zip(by_names, values))
            record.update(variable=stat.variable,
                          category=None if stat.category is None else str(stat.category),
                          statistic=stat.statistic, estimate=est, se=se, ci_low=est - z * se,
                          ci_high=est + z * se, deff=None if math.isnan(deff) else deff, n=n)
            records.append(record)
    return _out(x._kind, table, by_names, records)


def check_level(level: object) -> None:
    if not (isinstance(level, (int, float)) and 0 < level < 1):
        raise ValueError(f"level must be a number between 0 and 1, got {level!r}")


def _design_of(x: Any) -> Any:
    """The weighted design of a quelm.rake or quelm.calibrate result (which names itself in
    ``_weighting``); anything else as it is."""
    what = getattr(type(x), "_weighting", None)
    if what is None:
        return x
    if x.design is None:
        raise ValueError(f"x: this {what} result weighted a plain table, which has no design to give standard "
                         f"errors; weight a design instead: {what}(quelm.design(data, weights=..., strata=..., "
                         f"psu=..., fpc=...), ...), or one with replicate weights")
    return x.design


def _check_denominators(x: Design | ReplicateDesign, domains: _Domains, stat: _Asked) -> None:
    (totals,) = _sums(domains.code, domains.n, [_pc().multiply(x._w, stat.x)])
    for d, total in enumerate(totals):
        if total == 0:
            where = f" in the domain {dict(zip(domains.by, domains.values[d]))}" if domains.by else ""
            denominator = stat.variable.split("/", 1)[1]
            raise ValueError(f"ratio: column {denominator!r} has a weighted total of 0{where}, "
                             "so the ratio has no value")


def _out(kind: str, table: Any, by: list[str], records: list[dict[str, Any]]) -> Any:
    pa = pyarrow()
    fields = [table.schema.field(name) for name in by]
    fields = [pa.field(f.name, f.type.value_type if pa.types.is_dictionary(f.type) else f.type) for f in fields]
    fields += [pa.field("variable", pa.string()), pa.field("category", pa.string()),
               pa.field("statistic", pa.string())]
    fields += [pa.field(name, pa.float64()) for name in ("estimate", "se", "ci_low", "ci_high", "deff")]
    fields.append(pa.field("n", pa.int64()))
    return table_in_kind(kind, pa.Table.from_pylist(records, schema=pa.schema(fields)))
