"""Sample designs and replicate-weight designs, as R's survey package defines them.

``design(data, weights=, strata=, psu=, fpc=, lonely_psu=)`` is a stratified cluster design
(svydesign(id=~psu, strata=~strata, weights=~weights, fpc=~fpc, nest=TRUE)): PSUs are taken
as nested in their strata, no psu makes each row its own unit, fpc is a population count per
stratum or (when no value exceeds 1) a sampling fraction, and lonely_psu is one of
survey.lonely.psu's choices. Lists make a multi-stage design, one column per stage
(svydesign(id=~psu1+psu2, strata=~s1+s2, fpc=~f1+f2, nest=TRUE)): a stage's units are nested
in the units and strata of the stages before it, a later stage may have no strata (None) or
no fpc (None: sampled with replacement, so the stages after it add no variance).
``adjust_domain_lonely=`` and ``ultimate_cluster=`` are survey.adjust.domain.lonely and
survey.ultimate.cluster.
``design(..., replicate_weights=[...], scale=, rscales=, mse=)`` wraps given replicate-weight
columns (svrepdesign with combined weights).

``Design.replicates(method)`` builds replicate weights: "jk1", "jkn", "brr", "fay" with the
same replicates, in the same order, as survey's as.svrepdesign (BRR with survey's choice of
Hadamard matrix), "bootstrap" and "subbootstrap" as survey's bootweights and subbootweights
but drawn from Python's Mersenne Twister seeded by ``seed`` (only ``random()`` is used, whose
sequence Python keeps stable across versions), and "sdr", successive difference replication
as the American Community Survey uses it (variance 4/R times the sum of squares).

A design keeps its data as a pyarrow Table; the per-row work runs in pyarrow compute.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

from quelm._frames import as_table, frame_kind, pyarrow

LONELY_PSU = ("fail", "remove", "adjust", "average", "certainty")
METHODS = ("jk1", "jkn", "brr", "fay", "bootstrap", "subbootstrap", "sdr")

# Below this finite population correction, (N - n) / N, a stratum counts as taken whole.
_CERTAIN = 1e-7


def _stage_lists(psu: Any, strata: Any, fpc: Any) -> tuple[list[str], list[str | None], list[str | None]]:
    """psu, strata and fpc as lists of one entry per stage: a column name (or None for no
    psu) is one stage; a list names a column per stage, strata and fpc may be None at a
    stage, and a single strata or fpc column with a list of PSUs is the first stage's."""
    def listed(value: Any, argument: str, none_ok: bool) -> list[str | None] | None:
        if value is None or isinstance(value, str):
            return None
        if not isinstance(value, (list, tuple)):
            raise TypeError(f"{argument} must be a column name or a list of one column name per stage, "
                            f"got {value!r}")
        for i, item in enumerate(value, 1):
            if not (isinstance(item, str) or (none_ok and item is None and i > 1)):
                what = "a column name or None" if none_ok and i > 1 else "a column name"
                raise TypeError(f"{argument}: stage {i} must be {what}, got {item!r}")
        if not value:
            raise ValueError(f"{argument}: an empty list; give one column per stage")
        return list(value)

    psus = listed(psu, "psu", False)
    stratas = listed(strata, "strata", True)
    fpcs = listed(fpc, "fpc", True)
    stages = len(psus) if psus is not None else 1
    out_psu: list[str] = list(psus) if psus is not None else ([] if psu is None else [psu])  # type: ignore[arg-type]
    out = []
    for argument, value, given in (("strata", strata, stratas), ("fpc", fpc, fpcs)):
        if given is None:
            out.append([value] + [None] * (stages - 1))
        elif len(given) != stages:
            raise ValueError(f"{argument}: {len(given)} stages ({given!r}) for a design of {stages} "
                             f"stage{'s' if stages > 1 else ''} (psu: {psu!r}); give one entry per stage, "
                             "None for a stage without")
        else:
            out.append(given)
    return out_psu, out[0], out[1]


def column_names(value: str | Sequence[str] | None, argument: str) -> list[str]:
    """A column name or a list of them as a list (None: none); anything else a TypeError
    naming the argument."""
    if value is None:
        return []
    if isinstance(value, str):
        return [value]
    names = list(value)
    if not all(isinstance(name, str) for name in names):
        raise TypeError(f"{argument} must be a column name or a list of column names, got {value!r}")
    return names


def check_lonely_psu(lonely_psu: object, adjust_domain_lonely: object = False, ultimate_cluster: object = False) -> None:
    """The rules for lonely units and later stages, as quelm.design takes them."""
    if lonely_psu not in LONELY_PSU:
        raise ValueError(f"lonely_psu must be one of {LONELY_PSU}, got {lonely_psu!r}")
    for argument, value in (("adjust_domain_lonely", adjust_domain_lonely), ("ultimate_cluster", ultimate_cluster)):
        if not isinstance(value, bool):
            raise TypeError(f"{argument} must be True or False, got {value!r}")


def no_column(argument: str, name: str, columns: list[str]) -> ValueError:
    """The error of a design or an estimate naming a column the data lack."""
    return ValueError(f"{argument}: the data have no column {name!r} (columns: {columns})")


def missing_value(argument: str, name: str, row: int) -> ValueError:
    """The error of a design column's first missing value (row: its position in the data)."""
    return ValueError(f"{argument}: column {name!r} has a missing value in row {row}")


def not_numeric(argument: str, name: str, type_: Any) -> ValueError:
    return ValueError(f"{argument}: column {name!r} is not numeric (type {type_})")


def bad_value(argument: str, name: str, value: Any, row: int, positive: bool) -> ValueError:
    """The error of a numeric design column's first infinite or NaN (or, with `positive`,
    non-positive) value."""
    need = "a positive finite number" if positive else "a finite number"
    return ValueError(f"{argument}: column {name!r} has {value!r} in row {row}, which is not {need}")


def _column(table: Any, name: str, argument: str) -> Any:
    if name not in table.schema.names:
        raise no_column(argument, name, table.schema.names)
    from quelm._frames import plain_column

    return plain_column(table.column(name)).combine_chunks()


def _first_null(column: Any, argument: str, name: str) -> None:
    if column.null_count:
        pc = _pc()
        raise missing_value(argument, name, pc.index(pc.is_null(column), True).as_py())


def numeric_column(table: Any, name: str, argument: str, *, positive: bool = False) -> Any:
    """The column ``name`` as float64 values, or a ValueError naming it and its first
    missing, non-numeric, infinite (or, with `positive`, non-positive) value."""
    pa = pyarrow()
    pc = _pc()
    column = _column(table, name, argument)
    if not (pa.types.is_integer(column.type) or pa.types.is_floating(column.type)
            or pa.types.is_decimal(column.type) or pa.types.is_boolean(column.type)):
        raise not_numeric(argument, name, column.type)
    _first_null(column, argument, name)
    values = column.cast(pa.float64())
    bad = pc.invert(pc.is_finite(values))
    if positive:
        bad = pc.or_(bad, pc.less_equal(values, 0.0))
    if pc.any(bad).as_py():
        row = pc.index(bad, True).as_py()
        raise bad_value(argument, name, values[row].as_py(), row, positive)
    return values


def _codes(column: Any) -> tuple[Any, list[Any]]:
    """(int32 codes in order of first appearance, the distinct values in that order)."""
    encoded = column.dictionary_encode()
    return encoded.indices.cast(pyarrow().int32()), encoded.dictionary.to_pylist()


class _Layout:
    """Strata and PSUs of one stage of a design: per-row stratum and PSU codes (first
    appearance order, PSUs numbered across the design) and, per stratum, its PSU count and
    the finite population correction f = (N - n) / N (1 without fpc). At a later stage the
    strata are those of the column (if any) within each unit of the stage before (`parent`,
    its per-row unit codes) and the "PSUs" are that stage's units."""

    def __init__(self, table: Any, strata: str | None, psu: str | None, parent: Any = None,
                 stage: int = 1, names: Sequence[str] = ()) -> None:
        pa = pyarrow()
        pc = _pc()
        rows = table.num_rows
        self.stage = stage
        #: the columns that tell a stratum of this stage apart (for messages at later stages)
        self.names = [*names, *([strata] if strata else [])]
        if strata:
            column = _column(table, strata, "strata")
            _first_null(column, "strata", strata)
            self.stratum, self.strata_values = _codes(column)
            if parent is not None:
                key = pc.add(pc.multiply(parent.cast(pa.int64()), rows + 1), self.stratum.cast(pa.int64()))
                self.stratum, _ = _codes(key)
                self.strata_values = [None] * (pc.max(self.stratum).as_py() + 1 if rows else 0)
        elif parent is not None:
            self.stratum, _ = _codes(parent)
            self.strata_values = [None] * (pc.max(self.stratum).as_py() + 1 if rows else 0)
        else:
            self.stratum = pa.array([0] * rows, pa.int32()) if rows else pa.array([], pa.int32())
            self.strata_values = [None]
        self.has_strata = bool(strata)
        n_strata = len(self.strata_values)
        if psu:
            column = _column(table, psu, "psu")
            _first_null(column, "psu", psu)
            code, _ = _codes(column)
            key = pc.add(pc.multiply(self.stratum.cast(pa.int64()), rows + 1), code.cast(pa.int64()))
            self.unit, _ = _codes(key)
        else:
            self.unit = pa.array(range(rows), pa.int32())
        n_units = (pc.max(self.unit).as_py() + 1) if rows else 0
        # Each PSU's stratum (PSUs are nested in strata) and each stratum's PSU count.
        units = pa.table({"u": self.unit, "h": self.stratum}).group_by("u").aggregate([("h", "min")])
        # every code 0..n_units-1 occurs, so sorting by it indexes the strata by PSU
        self.unit_strata = pc.take(units.column("h_min"), pc.sort_indices(units.column("u"))).combine_chunks()
        counts = pc.value_counts(self.unit_strata) if n_units else []
        self.n_psu = [0] * n_strata
        for item in counts:
            self.n_psu[item["values"].as_py()] = item["counts"].as_py()
        self.popsize: list[float] | None = None
        self.f = [1.0] * n_strata
        self._table = table
        #: Later stages (stage 1 only): their layouts, in order.
        self.later: list[_Layout] = []
        #: At a later stage: each stratum's unit of the stage before, and the product of the
        #: sampling fractions n / N of the units it lies in at the stages before.
        self.parent_of: list[int] = [0] * n_strata
        self.weight: list[float] | None = None

    def name(self, h: int) -> str:
        """Stratum h as messages name it: its value at stage 1, else its first row and the
        values there of the columns that make it."""
        if self.stage == 1:
            return f"stratum {self.strata_values[h]!r}"
        pc = _pc()
        row = pc.index(pc.equal(self.stratum, h), True).as_py()
        values = ", ".join(f"{name}={self._table.column(name)[row].as_py()!r}" for name in self.names)
        return f"the stage {self.stage} stratum of row {row} ({values})"

    @property
    def unit_stratum(self) -> list[int]:
        """Each PSU's stratum code as a list (for the loops over PSUs of the replicates)."""
        return self.unit_strata.to_pylist()  # type: ignore[no-any-return]

    def read_fpc(self, fpc: str, values: Any, fractions: bool) -> None:
        """The population count of each stratum from the fpc column `fpc` (its float64
        `values`; sampling fractions when `fractions`)."""
        pa = pyarrow()
        pc = _pc()
        n_strata = len(self.n_psu)
        per = pa.table({"h": self.stratum, "v": values}).group_by("h").aggregate([("v", "min")])
        value_of = [math.nan] * n_strata
        for h, value in zip(per.column("h").to_pylist(), per.column("v_min").to_pylist()):
            value_of[h] = value
        differs = pc.not_equal(values, pc.take(pa.array(value_of, pa.float64()), self.stratum))
        if pc.any(differs).as_py():
            row = pc.index(differs, True).as_py()
            h = self.stratum[row].as_py()
            raise ValueError(f"fpc: column {fpc!r} varies within {self.name(h)}: "
                             f"{value_of[h]!r} and {values[row].as_py()!r} (row {row})")
        units = "PSUs" if self.stage == 1 else "units"
        popsize = []
        for h, value in enumerate(value_of):
            n = self.n_psu[h]
            size = n / value if fractions else value
            if size < n - 1e-9 * n:
                raise ValueError(f"fpc: column {fpc!r} gives {self.name(h)} a "
                                 f"population of {size!r} {units}, fewer than its {n} sampled {units}")
            popsize.append(size)
        self.popsize = popsize
        self.f = [(size - n) / size if math.isfinite(size) else 1.0 for size, n in zip(popsize, self.n_psu)]

    def fractions(self) -> list[float]:
        """Each unit's stage sampling fraction n / N (0 without fpc: sampled with replacement)."""
        if self.popsize is None:
            return [0.0] * len(self.unit_strata)
        per = [n / size for n, size in zip(self.n_psu, self.popsize)]
        return [per[h] for h in self.unit_stratum]


def _fpc_values(table: Any, fpcs: list[str | None]) -> tuple[list[Any], bool]:
    """Each stage's fpc column as float64 values (None where the stage has none) and whether
    they are sampling fractions: no value at any stage exceeds 1."""
    pc = _pc()
    values = [None if name is None else numeric_column(table, name, "fpc", positive=True) for name in fpcs]
    big = [(name, v, pc.greater(v, 1.0)) for name, v in zip(fpcs, values) if v is not None]
    small = [(name, v, pc.less(v, 1.0)) for name, v in zip(fpcs, values) if v is not None]
    big = [item for item in big if pc.any(item[2]).as_py()]
    small = [item for item in small if pc.any(item[2]).as_py()]
    if big and small:
        (low, low_v, low_at), (high, high_v, high_at) = small[0], big[0]
        row = pc.index(low_at, True).as_py()
        other = pc.index(high_at, True).as_py()
        if low == high:
            raise ValueError(f"fpc: column {low!r} mixes sampling fractions and population counts: "
                             f"{low_v[row].as_py()!r} in row {row}, {high_v[other].as_py()!r} in row {other}")
        raise ValueError(f"fpc: columns {low!r} and {high!r} mix sampling fractions and population counts: "
                         f"{low_v[row].as_py()!r} in row {row} of {low!r}, {high_v[other].as_py()!r} in row "
                         f"{other} of {high!r}; give every stage the one or the other")
    return values, not big


def _layouts(table: Any, psu: list[str], strata: list[str | None], fpc: list[str | None]) -> _Layout:
    """The stage-1 layout of a design, its later stages in ``.later``, fpc read at each stage."""
    values, fractions = _fpc_values(table, fpc)
    first = _Layout(table, strata[0], psu[0] if psu else None)
    if values[0] is not None:
        first.read_fpc(fpc[0], values[0], fractions)  # type: ignore[arg-type]
    previous = first
    names = [n for n in (strata[0], psu[0] if psu else None) if n]
    for k in range(1, len(strata)):
        layout = _Layout(table, strata[k], psu[k], parent=previous.unit, stage=k + 1, names=names)
        if values[k] is not None:
            layout.read_fpc(fpc[k], values[k], fractions)  # type: ignore[arg-type]
        # The unit of the stage before that each stratum lies in, and the product of the
        # sampling fractions above it.
        parent_table = pyarrow().table({"h": layout.stratum, "p": previous.unit})
        per = parent_table.group_by("h").aggregate([("p", "min")])
        parent_of = [0] * len(layout.n_psu)
        for h, p in zip(per.column("h").to_pylist(), per.column("p_min").to_pylist()):
            parent_of[h] = p
        layout.parent_of = parent_of
        fraction = previous.fractions()
        above = previous.weight
        unit_stratum = previous.unit_stratum
        layout.weight = [fraction[p] * (above[unit_stratum[p]] if above is not None else 1.0) for p in parent_of]
        names = [*names, *(n for n in (strata[k], psu[k]) if n)]
        # A stage is sampled within the units of the stage before only as far as every stage
        # above it has an fpc: without one the fractions above are 0 and it adds nothing.
        if all(name is not None for name in fpc[:k]):
            first.later.append(layout)
        previous = layout
    return first


class Grouped:
    """Rows that each stand for a group of the data's rows sharing every column read as a
    category (strata, PSUs, fpc, margins, domains, proportions), as an aggregating engine
    hands them over: per row ``count`` (the data's rows), ``dsum`` (their design weights'
    sum, the row's weight), and per numeric variable its unweighted sum (``unweighted``)
    and its design-weighted sums of squares and products around the group's weighted mean
    (``squares``, keyed by a pair of names; a variable's values in the table are its
    weighted means). A weighting multiplies a group's rows' weights by one factor, so the
    rows' weighted sums are the group's, and an estimate needs these figures besides."""

    def __init__(self, count: Any, dsum: Any, unweighted: dict[str, Any],
                 squares: dict[tuple[str, str], Any]) -> None:
        self.count = count
        self.dsum = dsum
        self.unweighted = unweighted
        self.squares = squares

    def total(self, name: str | None, values: Any) -> Any:
        """The unweighted sum over each group of the variable ``name`` whose per-group value
        (weighted mean, or a category's indicator) is ``values`` (a numpy array)."""
        if name is not None and name in self.unweighted:
            return self.unweighted[name]
        return self.count * values

    def within(self, a: str | None, b: str | None) -> Any:
        """The design-weighted sum of products within each group of the variables a and b
        around their group means (0 for a category's indicator, constant in a group)."""
        if a is None or b is None:
            return 0.0
        found = self.squares.get((a, b), self.squares.get((b, a)))
        return 0.0 if found is None else found


class Design:
    """A sample design over a table: weights, strata, PSUs and fpc, at one stage or several.

    ``.table`` (the data as a pyarrow Table), ``.weights`` (the weight column's name, or
    None for weights of 1), ``.strata`` and ``.psu`` (lists of the columns named: one per
    stage, strata None at a stage without; a one-stage design without strata has none),
    ``.fpc`` (the column, or a list of one per stage), ``.lonely_psu``,
    ``.adjust_domain_lonely``, ``.ultimate_cluster``; estimates
    come from ``quelm.estimate(design, ...)``, replicate weights from ``.replicates()``
    (built on the first stage's strata and PSUs).
    """

    #: rows standing for groups of rows (a Grouped), None for a table of the rows themselves
    _grouped: Any = None

    def __init__(self, data: Any, *, weights: str | None = None,
                 strata: str | Sequence[str | None] | None = None,
                 psu: str | Sequence[str] | None = None, fpc: str | Sequence[str | None] | None = None,
                 lonely_psu: str = "fail", adjust_domain_lonely: bool = False,
                 ultimate_cluster: bool = False) -> None:
        pa = pyarrow("quelm.design reads the data with pyarrow")
        check_lonely_psu(lonely_psu, adjust_domain_lonely, ultimate_cluster)
        psus, stratas, fpcs = _stage_lists(psu, strata, fpc)
        self._kind = frame_kind(data)
        self.table = as_table(data, "quelm.design reads the data with pyarrow")
        self.weights = weights
        if len(stratas) == 1:
            self.strata: list[Any] = [] if stratas[0] is None else [stratas[0]]
            self.fpc: Any = fpcs[0]
        else:
            self.strata = stratas
            self.fpc = fpcs
        self.psu = psus
        self.lonely_psu = lonely_psu
        self.adjust_domain_lonely = adjust_domain_lonely
        self.ultimate_cluster = ultimate_cluster
        if weights is None:
            self._w = pa.array([1.0] * self.table.num_rows, pa.float64())
        else:
            self._w = numeric_column(self.table, weights, "weights", positive=True)
        self._layout = _layouts(self.table, psus, stratas, fpcs)
        if ultimate_cluster:
            # The variance is the first stage's alone: the later stages add none.
            self._layout.later = []
        #: How a weighting of the design changes its linearized variance (quelm._adjust).
        self._adjust: list[Any] = []
        if lonely_psu == "fail":
            for layout in (self._layout, *self._layout.later):
                for h, n in enumerate(layout.n_psu):
                    if n == 1 and layout.f[h] >= _CERTAIN:
                        what = "PSU" if layout.stage == 1 else "unit"
                        raise ValueError(f"strata: {layout.name(h)} has only one {what} (lonely_psu='fail'; "
                                         "choose 'remove', 'adjust', 'average' or 'certainty')")

    def __repr__(self) -> str:
        layout = self._layout
        return (f"<quelm.Design: {self.table.num_rows} rows, {len(layout.n_psu)} strata, "
                f"{len(layout.unit_strata)} PSUs, weights={self.weights!r}, lonely_psu={self.lonely_psu!r}>")

    def replicates(self, method: str, *, replicates: int | None = None, fay_rho: float | None = None,
                   seed: int | None = None, mse: bool = False) -> ReplicateDesign:
        """Replicate weights for this design (see the module's docstring for the methods)."""
        from quelm import _replicates

        if method not in METHODS:
            raise ValueError(f"method must be one of {METHODS}, got {method!r}")
        factors, scale, rscales, info = _replicates.build(self, method, replicates=replicates,
                                                          fay_rho=fay_rho, seed=seed)
        import numpy as np

        from quelm._replicates import Factored

        unit_factors = np.empty((len(factors), len(self._layout.unit_strata)), dtype=np.float64)
        for r, factor in enumerate(factors):
            unit_factors[r] = factor if isinstance(factor, list) else factor.to_numpy(zero_copy_only=False)
        unit = self._layout.unit.to_numpy(zero_copy_only=False).astype(np.int64)
        d = self._w.to_numpy(zero_copy_only=False)
        # Each replicate's weights are the design weights times a factor per PSU: they are
        # kept so, and become columns only when asked for.
        out = ReplicateDesign._build(self._kind, self.table, self.weights, self._w,
                                     Factored(d, [(unit, unit_factors)]), scale, rscales, method, mse, info)
        out._grouped = self._grouped
        return out


class ReplicateDesign:
    """A design carried by replicate weights.

    ``.table``: the data with the full-sample weight column and one column per replicate;
    ``.weights``: the full-sample weight column's name ("design_weight", a column of 1s, for a
    design without weights); ``.columns``: the replicate weight
    columns' names; ``.scale``, ``.rscales``, ``.method``, ``.mse``: the variance is
    scale * sum_r rscales[r] * (theta_r - centre)^2, centred at the full-sample estimate
    with mse=True and at the mean of the replicates with rscales > 0 otherwise. ``.fay_rho``
    and ``.seed`` say how Fay and bootstrap replicates were made.
    """

    weights: str
    columns: list[str]
    scale: float
    rscales: list[float]
    method: str
    mse: bool
    fay_rho: float | None
    seed: int | None
    _kind: str
    _w: Any
    #: the data without replicate columns it does not already hold (the weight column
    #: included), what a weighting or an estimate reads
    _data: Any
    #: the replicate weights as columns (float64 pyarrow arrays, 0 for rows left out), or
    #: None when they are kept as factors (``_factored``, a quelm._replicates.Factored)
    _columns: list[Any] | None = None
    _factored: Any = None
    #: the table with the replicate columns, once built or given
    _table: Any = None
    #: rows a weighting left out (a numpy bool mask, or None): null in the table's columns
    _left_out: Any = None
    #: rows standing for groups of rows (a Grouped), None for a table of the rows themselves
    _grouped: Any = None
    #: (the full-sample weights, each pair's factor of them over the design weights or None),
    #: found by quelm.estimate when the replicates are kept as factors
    _full_factors: Any = None

    @property
    def table(self) -> Any:
        """The data with the full-sample weight column and one column per replicate (built
        on first use when the replicates are kept as factors)."""
        if self._table is None:
            pa = pyarrow()
            table = self._data
            # a row a weighting left out shows null, as in the weight column
            for r, name in enumerate(self.columns):
                table = table.append_column(name, pa.array(self._factored.column(r), mask=self._left_out))
            self._table = table
        return self._table

    @table.setter
    def table(self, value: Any) -> None:
        self._table = value

    @property
    def _reps(self) -> list[Any]:
        """Every replicate's weights as a float64 pyarrow array (0 for rows left out)."""
        if self._columns is not None:
            return self._columns
        pa = pyarrow()
        return [pa.array(self._factored.column(r)) for r in range(self._factored.count)]

    @classmethod
    def _build(cls, kind: str, data: Any, weights: str | None, w: Any, factored: Any, scale: float,
               rscales: Sequence[float], method: str, mse: bool, info: dict[str, Any]) -> ReplicateDesign:
        self = cls.__new__(cls)
        self._kind = kind
        name = weights if weights is not None else _fresh(data, "design_weight")
        table = data if weights is not None else data.append_column(name, w)
        names = []
        taken = set(table.schema.names)
        for i in range(1, factored.count + 1):
            rep = _fresh_of(taken, f"{name}_rep{i}")
            taken.add(rep)
            names.append(rep)
        self._data = table
        self.weights = name
        self.columns = names
        self.scale = float(scale)
        self.rscales = [float(r) for r in rscales]
        self.method = method
        self.mse = bool(mse)
        self.fay_rho = info.get("fay_rho")
        self.seed = info.get("seed")
        self._w = w
        self._factored = factored
        return self

    def __repr__(self) -> str:
        return (f"<quelm.ReplicateDesign: {self.method}, {len(self.columns)} replicates, "
                f"{self.table.num_rows} rows, scale={self.scale!r}, mse={self.mse}>")


def _fresh(table: Any, name: str) -> str:
    return _fresh_of(set(table.schema.names), name)


def _fresh_of(taken: set[str], name: str) -> str:
    candidate, k = name, 1
    while candidate in taken:
        k += 1
        candidate = f"{name}{k}"
    return candidate


def design(data: Any, *, weights: str | None = None, strata: str | Sequence[str | None] | None = None,
           psu: str | Sequence[str] | None = None, fpc: str | Sequence[str | None] | None = None,
           lonely_psu: str = "fail", adjust_domain_lonely: bool = False, ultimate_cluster: bool = False,
           replicate_weights: Sequence[str] | None = None, scale: float | None = None,
           rscales: Sequence[float] | None = None, mse: bool = False) -> Design | ReplicateDesign:
    """A sample design over `data` (any Arrow producer: pyarrow, pandas, polars, ...).

    Without replicate_weights: a design as survey's svydesign(id=~psu, strata=~strata,
    weights=~weights, fpc=~fpc) with nest=TRUE; lists of one column per stage for psu (and
    strata, fpc: None at a stage without) make a multi-stage design, svydesign(id=~psu1+psu2,
    strata=~s1+s2, fpc=~f1+f2, nest=TRUE); lonely_psu is what options(survey.lonely.psu) says
    for a stratum with one PSU (or one unit, at a later stage). adjust_domain_lonely=True
    (options(survey.adjust.domain.lonely = TRUE)) has a domain that holds only one of a
    stratum's PSUs treat it as lonely in that domain's variance: under lonely_psu="adjust"
    its total is not centred, under "average" the stratum gives the average of the others;
    the other choices are unchanged. ultimate_cluster=True (options(survey.ultimate.cluster
    = TRUE)) takes the variance from the first stage alone, whatever the later stages and
    their fpc (and a later stage's lone unit is then no lonely PSU).
    With replicate_weights (columns of full replicate weights, not factors): a replicate
    design as svrepdesign(..., combined.weights=TRUE, scale=, rscales=, mse=); scale is
    required, rscales default to 1.
    """
    if replicate_weights is None:
        if scale is not None or rscales is not None:
            raise ValueError("scale and rscales go with replicate_weights")
        return Design(data, weights=weights, strata=strata, psu=psu, fpc=fpc, lonely_psu=lonely_psu,
                      adjust_domain_lonely=adjust_domain_lonely, ultimate_cluster=ultimate_cluster)
    if strata is not None or psu is not None or fpc is not None:
        raise ValueError("a design given by replicate_weights takes no strata, psu or fpc: "
                         "the replicate weights carry them")
    if adjust_domain_lonely or ultimate_cluster:
        raise ValueError("adjust_domain_lonely and ultimate_cluster shape the variance over strata and PSUs; "
                         "a design given by replicate_weights has none")
    names = column_names(replicate_weights, "replicate_weights")
    if not names:
        raise ValueError("replicate_weights: give at least one column")
    if scale is None:
        raise ValueError("scale: a design given by replicate_weights needs its variance scale "
                         "(e.g. (R-1)/R for JK1, 1/R for BRR, 4/R for successive differences)")
    if not (isinstance(scale, (int, float)) and math.isfinite(scale) and scale > 0):
        raise ValueError(f"scale must be a positive number, got {scale!r}")
    kind = frame_kind(data)
    table = as_table(data, "quelm.design reads the data with pyarrow")
    pa = pyarrow()
    w = (numeric_column(table, weights, "weights", positive=True) if weights is not None
         else pa.array([1.0] * table.num_rows, pa.float64()))
    columns = []
    for name in names:
        column = numeric_column(table, name, "replicate_weights")
        if _pc().any(_pc().less(column, 0.0)).as_py():
            row = _pc().index(_pc().less(column, 0.0), True).as_py()
            raise ValueError(f"replicate_weights: column {name!r} has {column[row].as_py()!r} in row {row}, "
                             "a negative weight")
        columns.append(column)
    if rscales is None:
        rscales = [1.0] * len(names)
    rscales = list(rscales)
    if len(rscales) != len(names):
        raise ValueError(f"rscales: {len(rscales)} values for {len(names)} replicate weight columns")
    for i, value in enumerate(rscales):
        if not (isinstance(value, (int, float)) and math.isfinite(value) and value >= 0):
            raise ValueError(f"rscales: value {i} is {value!r}, not a non-negative number")
    out = ReplicateDesign.__new__(ReplicateDesign)
    out._kind = kind
    out._data = table if weights is not None else table.append_column(_fresh(table, "design_weight"), w)
    out.table = out._data
    out.weights = weights if weights is not None else out._data.schema.names[-1]
    out.columns = names
    out.scale = float(scale)
    out.rscales = [float(r) for r in rscales]
    out.method = "given"
    out.mse = bool(mse)
    out.fay_rho = None
    out.seed = None
    out._w = w
    out._columns = columns
    return out


def _pc() -> Any:
    """pyarrow.compute (a submodule that `import pyarrow` does not load)."""
    pyarrow()
    import pyarrow.compute as pc

    return pc
