"""Sample designs over rows that an aggregating engine keeps (quelm.duckdb, quelm.spark).

A design's estimates, its replicate weights and their re-weighting read the rows only
through sums over the groups of rows that share every column read as a category: every
stage's strata, PSU and fpc columns, the weighting's margins and groups, the estimate's
domains and proportions. So the engine computes one compact table, a row per such group
in order of the group's first row in the data (so strata and PSUs come in the order of
their first appearance, as in memory, and the replicate factors are the same), with per
group (the names are ``Plan``'s):

    first   the position of its first row (the engine's order of the rows)
    n       its rows
    d       the sum of their design weights (1 per row without weights)
    s_i     sum(d * y_i)              for each numeric variable y_i of the estimate
    u_i     sum(y_i)
    a_i     sum(d * (y_i - shift_i))  shift_i: the variable's mean over all rows, so
    b_i     sum(d * (y_i - shift_i)^2)  that b_i - a_i^2 / d keeps its digits
    c_k     sum(d * (y - shift_y) * (x - shift_x))  for each ratio's pair (y, x)

and ``design_of`` makes the in-memory quelm Design over it (a quelm._design.Grouped), whose
estimates, replicates and weightings are those of the rows to rounding. The rows' own
checks (missing or bad values) are the engine's: ``checks`` lists them in the order in
which quelm.design and quelm.estimate make them, with the same messages.

A design without ``psu`` makes each row its own unit: no group stands for several rows, so
it is refused (ValueError naming psu). Weightings whose weights depend on more than the
sums per cell (caps, a cap search, continuous calibration totals, clusters) are refused
too, by ``refuse_rake`` and ``refuse_calibrate``.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from quelm._design import Design, Grouped, _stage_lists, check_lonely_psu, column_names

#: Names of the compact table's figures (no source column begins with them, checked).
PREFIX = "__quelm_"
FIRST = PREFIX + "first"
COUNT = PREFIX + "n"
DSUM = PREFIX + "d"


@dataclass(frozen=True)
class DesignColumns:
    """The design's columns as quelm.design reads them (one entry per stage)."""

    weights: str | None
    strata: list[str | None]
    psu: list[str]
    fpc: list[str | None]
    lonely_psu: str
    adjust_domain_lonely: bool = False
    ultimate_cluster: bool = False

    def columns(self) -> list[str]:
        """The columns read as categories, stage by stage."""
        out: list[str] = []
        for s, p, f in zip(self.strata, self.psu, self.fpc):
            out.extend(c for c in (s, p, f) if c is not None)
        return list(dict.fromkeys(out))

    def as_design(self) -> dict[str, Any]:
        """The keyword arguments of quelm.design for this design."""
        one = len(self.psu) == 1

        def stages(values: list[str | None]) -> Any:
            # a column per stage; None for none at any stage (a list's first stage has one)
            return values[0] if one or all(v is None for v in values) else values

        return dict(strata=stages(self.strata), psu=self.psu[0] if one else self.psu, fpc=stages(self.fpc),
                    lonely_psu=self.lonely_psu, adjust_domain_lonely=self.adjust_domain_lonely,
                    ultimate_cluster=self.ultimate_cluster)


def design_columns(weights: str | None, strata: Any, psu: Any, fpc: Any, lonely_psu: str, engine: str,
                   adjust_domain_lonely: bool = False, ultimate_cluster: bool = False) -> DesignColumns:
    """The design arguments checked as quelm.design checks them; a design without psu is
    refused (each row its own unit: the rows cannot be grouped)."""
    check_lonely_psu(lonely_psu, adjust_domain_lonely, ultimate_cluster)
    psus, stratas, fpcs = _stage_lists(psu, strata, fpc)
    if not psus:
        raise ValueError(f"psu: {engine} needs the design's PSU column: without one each row is its own unit, "
                         "and the rows cannot be summed by group (give psu=, or a column numbering the rows)")
    return DesignColumns(weights, stratas, psus, fpcs, lonely_psu, adjust_domain_lonely, ultimate_cluster)


@dataclass
class Plan:
    """What the engine sums for a design with a weighting's and an estimate's columns."""

    design: DesignColumns
    keys: list[str]
    variables: list[str]
    pairs: list[tuple[str, str]]
    #: (argument, column, what): the rows' checks in quelm's order; what is "positive"
    #: (a positive finite number), "finite", "numeric" (the type only) or "present" (no
    #: missing value)
    checks: list[tuple[str, str, str]] = field(default_factory=list)

    def sums(self, i: int) -> tuple[str, str, str, str]:
        """The names of variable i's figures s, u, a, b."""
        return (f"{PREFIX}s{i}", f"{PREFIX}u{i}", f"{PREFIX}a{i}", f"{PREFIX}b{i}")

    def product(self, k: int) -> str:
        return f"{PREFIX}c{k}"


def plan(design: DesignColumns, *, categories: Sequence[str] = (), mean: Any = None, total: Any = None,
         proportion: Any = None, ratio: Any = None, by: Any = None) -> Plan:
    """The plan for ``design`` with a weighting's category columns (``categories``: margins
    and groups) and an estimate's arguments (quelm.estimate's)."""
    from quelm._estimate import _ratios

    means, totals = column_names(mean, "mean"), column_names(total, "total")
    proportions, domains = column_names(proportion, "proportion"), column_names(by, "by")
    pairs = _ratios(ratio)
    keys = list(dict.fromkeys([*design.columns(), *categories, *domains, *proportions]))
    numeric = [*means, *totals, *(name for pair in pairs for name in pair)]
    variables = [name for name in dict.fromkeys(numeric) if name not in keys]
    checks: list[tuple[str, str, str]] = []
    if design.weights is not None:
        checks.append(("weights", design.weights, "positive"))
    checks.extend(("fpc", name, "positive") for name in design.fpc if name is not None)
    for s, p in zip(design.strata, design.psu):
        if s is not None:
            checks.append(("strata", s, "present"))
        checks.append(("psu", p, "present"))
    checks.extend(("mean", name, "finite") for name in means)
    checks.extend(("total", name, "finite") for name in totals)
    checks.extend(("proportion", name, "present") for name in proportions)
    for num, den in pairs:
        checks.extend((("ratio", num, "finite"), ("ratio", den, "finite")))
    # a by column may hold nulls (rows in no domain); it must exist
    checks.extend(("by", name, "exists") for name in domains)
    products = [(y, x) for y, x in dict.fromkeys(pairs) if y in variables and x in variables]
    return Plan(design, keys, variables, products, checks)


def design_of(p: Plan, compact: Any, kind: str = "pyarrow") -> Design:
    """The in-memory Design whose rows are the compact table's groups (in its order)."""
    import pyarrow as pa

    count = _array(compact, COUNT)
    dsum = _array(compact, DSUM)
    columns: dict[str, Any] = {name: compact.column(name) for name in p.keys}
    unweighted: dict[str, Any] = {}
    squares: dict[tuple[str, str], Any] = {}
    centred: dict[str, tuple[Any, Any]] = {}
    with np.errstate(divide="ignore", invalid="ignore"):
        for i, name in enumerate(p.variables):
            s, u, a, b = (_array(compact, n) for n in p.sums(i))
            columns[name] = pa.array(np.where(dsum > 0, s / dsum, 0.0))
            unweighted[name] = u
            squares[(name, name)] = np.maximum(b - a * a / dsum, 0.0)
            centred[name] = (a, dsum)
        for k, (y, x) in enumerate(p.pairs):
            if (y, x) in squares or y == x:
                continue
            squares[(y, x)] = _array(compact, p.product(k)) - centred[y][0] * centred[x][0] / dsum
    columns[DSUM] = pa.array(dsum)
    table = pa.table(columns)
    out = Design(table, weights=DSUM, **p.design.as_design())
    out._kind = kind
    out._grouped = Grouped(count, dsum, unweighted, squares)
    return out


def _array(table: Any, name: str) -> Any:
    import pyarrow as pa

    return table.column(name).combine_chunks().cast(pa.float64()).fill_null(0.0).to_numpy(zero_copy_only=False)


# -- weightings ---------------------------------------------------------------------------------


def refuse_rake(engine: str, min_cap: Any, max_cap: Any, efficiency: Any, design_effect: Any) -> None:
    """A raking of a design kept by an engine cannot take caps: a cap bounds each row's own
    weight, which the groups' sums do not give."""
    for name, value in (("min_cap", min_cap), ("max_cap", max_cap), ("efficiency", efficiency),
                        ("design_effect", design_effect)):
        if value is not None:
            raise ValueError(f"{name}: {engine}.rake of a design weights the groups of rows that share their "
                             f"categories, and a cap applies to each row's weight (got {value!r}); rake without "
                             "caps, use bounds=, or rake the design in memory with quelm.rake")


def refuse_calibrate(engine: str, call: Any) -> None:
    """A calibration of a design kept by an engine takes categorical margins only."""
    calls = [call] if call.schemes is None else [one for _, one in call.schemes]
    calls += [] if call.default_scheme is None else [call.default_scheme]
    continuous = [name for one in calls for name, _ in one.continuous]
    if continuous:
        argument = "totals" if call.schemes is None else "schemes"
        raise ValueError(f"{argument}: {engine}.calibrate of a design takes categorical margins only; the "
                         f"continuous total of {continuous[0]!r} needs each row's value, which the groups of rows "
                         "do not keep (calibrate the design in memory with quelm.calibrate)")
    if call.cluster is not None:
        raise ValueError(f"cluster: {engine}.calibrate of a design takes no cluster (got {call.cluster!r}); "
                         "its PSUs are the design's")


def categories_of_rake(call: Any) -> list[str]:
    return list(dict.fromkeys([*call.by, *call.margin_columns()]))


def categories_of_calibrate(call: Any) -> list[str]:
    calls = [call] if call.schemes is None else [one for _, one in call.schemes]
    calls += [] if call.default_scheme is None else [call.default_scheme]
    return list(dict.fromkeys([*call.by, *(name for one in calls for name in one.margin_columns())]))


# -- the designs an engine keeps ---------------------------------------------------------------


class Rows:
    """A design's rows as an engine holds them. An engine gives ``engine`` (its module's
    name, for messages), ``failures`` (one aggregate over the rows: per check of the plan,
    the position of its first row with a missing value and of its first bad value, None
    where there is none, and each variable's mean), ``value`` (a column's value, as a
    float, at a position), ``row`` (a position's row number in the data) and ``sums`` (the
    compact table, in any order); the rest is here."""

    engine = "quelm"
    #: the source's rows as the engine has them (a DuckDB relation, a Spark DataFrame)
    plain: Any
    columns: list[str]
    types: dict[str, Any]

    def setup(self, columns: list[str], types: dict[str, Any]) -> None:
        """The source's column names and Arrow types; names quelm's figures take are refused."""
        self.columns = columns
        self.types = types
        for name in columns:
            if name.startswith(PREFIX):
                raise ValueError(f"column {name!r}: names beginning {PREFIX!r} are quelm's own")

    def failures(self, plan: Plan) -> tuple[list[Any], list[Any]]:
        raise NotImplementedError

    def value(self, name: str, order: int) -> Any:
        raise NotImplementedError

    def row(self, order: int) -> int:
        raise NotImplementedError

    def sums(self, plan: Plan, shifts: list[float]) -> Any:
        raise NotImplementedError

    def check(self, plan: Plan) -> list[float]:
        """The checks of quelm.design and quelm.estimate on the rows, in their order and with
        their messages; returns each variable's mean over the rows (its shift)."""
        import pyarrow as pa

        from quelm._design import bad_value, missing_value, no_column, not_numeric

        for argument, name, what in plan.checks:
            if name not in self.columns:
                raise no_column(argument, name, self.columns)
            kind = self.types[name]
            if what in ("positive", "finite") and not (
                    pa.types.is_integer(kind) or pa.types.is_floating(kind) or pa.types.is_decimal(kind)
                    or pa.types.is_boolean(kind)):
                raise not_numeric(argument, name, kind)
        firsts, means = self.failures(plan)
        for (argument, name, what), (missing, bad) in zip(plan.checks, firsts):
            if what == "exists":
                continue
            if missing is not None:
                raise missing_value(argument, name, self.row(int(missing)))
            if bad is not None:
                raise bad_value(argument, name, self.value(name, int(bad)), self.row(int(bad)), what == "positive")
        return [float(v) if v is not None and np.isfinite(v) else 0.0 for v in means]

    def compact(self, plan: Plan) -> Any:
        """The compact table (a pyarrow Table), groups in order of their first row."""
        table = self.sums(plan, self.check(plan))
        return table.sort_by(FIRST)

    def design(self, plan: Plan) -> Design:
        """The in-memory design of the compact table; a row that its messages name is the
        data's (the first row of the group)."""
        import re

        compact = self.compact(plan)
        try:
            return design_of(plan, compact)
        except ValueError as exc:
            first = compact.column(FIRST).to_pylist()

            def row(match: Any) -> str:
                k = int(match.group(2))
                return f"{match.group(1)}{self.row(first[k]) if k < len(first) else k}"

            raise ValueError(re.sub(r"(\brows? )(\d+)", row, str(exc))) from None


class KeptDesign:
    """A sample design over rows that an engine keeps (quelm.duckdb.design,
    quelm.spark.design): nothing is read into memory but, per estimate or weighting, one
    table of sums per group of rows (quelm._grouped). ``weights``, ``strata``, ``psu``,
    ``fpc``, ``lonely_psu``, ``adjust_domain_lonely``, ``ultimate_cluster`` as quelm.design
    has them; ``relation``: the source's rows
    (a DuckDB relation or a Spark DataFrame)."""

    def __init__(self, rows: Rows, columns: DesignColumns) -> None:
        self._rows = rows
        self._columns = columns
        self.weights = columns.weights
        made = self._in_memory()
        self.strata, self.psu, self.fpc = made.strata, made.psu, made.fpc
        self.lonely_psu = columns.lonely_psu
        self.adjust_domain_lonely = columns.adjust_domain_lonely
        self.ultimate_cluster = columns.ultimate_cluster
        self._summary = (len(made._layout.n_psu), len(made._layout.unit_strata), int(made._grouped.count.sum()))

    @property
    def relation(self) -> Any:
        return self._rows.plain

    def _in_memory(self, categories: Sequence[str] = (), **estimate: Any) -> Any:
        """The in-memory design over the groups of rows that the categories (a weighting's)
        and the estimate's arguments need."""
        return self._rows.design(plan(self._columns, categories=categories, **estimate))

    def _replicated(self, method: str, replicates: int | None, made: Any) -> KeptReplicateDesign:
        return KeptReplicateDesign(self, method, replicates, made)

    def replicates(self, method: str, *, replicates: int | None = None, fay_rho: float | None = None,
                   seed: int | None = None, mse: bool = False) -> KeptReplicateDesign:
        """Replicate weights for this design, as quelm's Design.replicates makes them (the
        same replicates: strata and PSUs come in the order of their first row); they are
        never written, only their sums per group taken."""
        made = self._in_memory().replicates(method, replicates=replicates, fay_rho=fay_rho, seed=seed, mse=mse)
        return self._replicated(method, replicates, made)

    def __repr__(self) -> str:
        strata, psus, rows = self._summary
        return (f"<{type(self).__module__}.{type(self).__name__}: {rows} rows, {strata} strata, {psus} PSUs, "
                f"weights={self.weights!r}, lonely_psu={self.lonely_psu!r}>")


class KeptReplicateDesign:
    """A replicate design over rows that an engine keeps (``.replicates()`` of its design):
    ``method``, ``scale``, ``rscales``, ``mse``, ``fay_rho``, ``seed`` (the seed drawn
    when none was given, so that every estimate sees the same replicates) as quelm's
    ReplicateDesign has them."""

    def __init__(self, design: KeptDesign, method: str, replicates: int | None, made: Any) -> None:
        self._design = design
        self._replicates = replicates
        self.method, self.mse, self.fay_rho, self.seed = made.method, made.mse, made.fay_rho, made.seed
        self.scale, self.rscales = made.scale, list(made.rscales)
        self.weights = design.weights

    @property
    def relation(self) -> Any:
        return self._design.relation

    @property
    def _rows(self) -> Rows:
        return self._design._rows

    def _in_memory(self, categories: Sequence[str] = (), **estimate: Any) -> Any:
        inner = self._design._in_memory(categories, **estimate)
        return inner.replicates(self.method, replicates=self._replicates,
                                fay_rho=self.fay_rho if self.method == "fay" else None, seed=self.seed, mse=self.mse)

    def __repr__(self) -> str:
        return (f"<{type(self).__module__}.{type(self).__name__}: {self.method}, {len(self.rscales)} replicates, "
                f"scale={self.scale!r}, mse={self.mse}>")


class KeptWeightedDesign:
    """A design (or replicate design) that an engine keeps, weighted by the engine's rake
    or calibrate: the ``.design`` of their result. Its estimates weight the groups of rows
    in memory with the same call (quelm.rake or quelm.calibrate on the design), which
    re-weights every replicate and keeps the weighting's effect on the linearized
    variance."""

    def __init__(self, parent: KeptDesign | KeptReplicateDesign, function: Any, options: dict[str, Any],
                 categories: list[str]) -> None:
        self._parent = parent
        self._function = function
        self._options = options
        self._categories = categories
        self._done: Any = None

    @property
    def relation(self) -> Any:
        return self._parent.relation

    def _weighted(self, categories: Sequence[str] = (), **estimate: Any) -> Any:
        inner = self._parent._in_memory([*self._categories, *categories], **estimate)
        return self._function(inner, **self._options)

    def _in_memory(self, categories: Sequence[str] = (), **estimate: Any) -> Any:
        return self._weighted(categories, **estimate).design

    @property
    def replicates_not_converged(self) -> int:
        """Replicates whose weighting did not converge (0 for a plain design)."""
        if self._done is None:
            self._done = self._weighted()
        return int(self._done.replicates_not_converged)

    def __repr__(self) -> str:
        return f"<{type(self).__module__}.{type(self).__name__} of {self._parent!r}>"


def weighted(kind: type, parent: Any, function: str, options: dict[str, Any]) -> Any:
    """The weighted design (of class ``kind``) of ``parent`` weighted by quelm's ``function``
    ("rake" or "calibrate") with ``options``, checked as far as the groups require."""
    from quelm._call import CalibrateCall, RakeCall

    if function == "rake":
        from quelm._rake import rake

        return kind(parent, rake, options, categories_of_rake(RakeCall.of(None, **options)))
    from quelm._calibrate import calibrate

    return kind(parent, calibrate, options, categories_of_calibrate(CalibrateCall.of(None, **options)))


def kept_of(x: Any, engine: str, results: tuple[type, ...]) -> Any:
    """The kept design of x: a design, a replicate design, or a weighting's result."""
    if isinstance(x, results):
        done: Any = x
        if done.design is None:
            raise ValueError(f"x: this weighting weighted a plain table, which has no design to give standard "
                             f"errors; weight a design instead: {engine}.rake({engine}.design(source, "
                             "weights=..., strata=..., psu=..., fpc=...), ...)")
        return done.design
    if isinstance(x, (KeptDesign, KeptReplicateDesign, KeptWeightedDesign)):
        return x
    raise TypeError(f"x must be a {engine} design ({engine}.design(...) or .replicates(...)) or the result "
                    f"of weighting one, got {type(x).__name__}")


def estimate_kept(kept: Any, *, level: float, **asked: Any) -> Any:
    """quelm.estimate of a kept design: its in-memory design over the groups the estimate
    needs (a pyarrow Table)."""
    from quelm._estimate import check_level, estimate

    check_level(level)
    return estimate(kept._in_memory((), **asked), level=level, **asked)
