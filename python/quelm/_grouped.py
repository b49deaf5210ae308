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

from quelm._design import LONELY_PSU, Design, Grouped, _stage_lists

#: Names of the compact table's figures (no source column begins with them, checked).
PREFIX = "__quelm_"
FIRST = PREFIX + "first"
COUNT = PREFIX + "n"
DSUM = PREFIX + "d"


@dataclass(frozen=True)
class Spec:
    """The design's columns as quelm.design reads them (one entry per stage)."""

    weights: str | None
    strata: list[str | None]
    psu: list[str]
    fpc: list[str | None]
    lonely_psu: str

    def columns(self) -> list[str]:
        """The columns read as categories, stage by stage."""
        out: list[str] = []
        for s, p, f in zip(self.strata, self.psu, self.fpc):
            out.extend(c for c in (s, p, f) if c is not None)
        return list(dict.fromkeys(out))

    def as_design(self) -> dict[str, Any]:
        """The keyword arguments of quelm.design for this design."""
        one = len(self.psu) == 1
        return dict(strata=self.strata[0] if one else self.strata, psu=self.psu[0] if one else self.psu,
                    fpc=self.fpc[0] if one else self.fpc, lonely_psu=self.lonely_psu)


def spec(weights: str | None, strata: Any, psu: Any, fpc: Any, lonely_psu: str, engine: str) -> Spec:
    """The design arguments checked as quelm.design checks them; a design without psu is
    refused (each row its own unit: the rows cannot be grouped)."""
    if lonely_psu not in LONELY_PSU:
        raise ValueError(f"lonely_psu must be one of {LONELY_PSU}, got {lonely_psu!r}")
    if weights is not None and not isinstance(weights, str):
        raise TypeError(f"weights must be a column name, got {weights!r}")
    psus, stratas, fpcs = _stage_lists(psu, strata, fpc)
    if not psus:
        raise ValueError(f"psu: {engine} needs the design's PSU column: without one each row is its own unit, "
                         "and the rows cannot be summed by group (give psu=, or a column numbering the rows)")
    return Spec(weights, stratas, psus, fpcs, lonely_psu)


@dataclass
class Plan:
    """What the engine sums for a design with a weighting's and an estimate's columns."""

    spec: Spec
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


def _names(value: Any, argument: str) -> list[str]:
    if value is None:
        return []
    if isinstance(value, str):
        return [value]
    out = list(value)
    if not all(isinstance(v, str) for v in out):
        raise TypeError(f"{argument} must be a column name or a list of column names, got {value!r}")
    return out


def plan(design: Spec, *, categories: Sequence[str] = (), mean: Any = None, total: Any = None,
         proportion: Any = None, ratio: Any = None, by: Any = None) -> Plan:
    """The plan for ``design`` with a weighting's category columns (``categories``: margins
    and groups) and an estimate's arguments (quelm.estimate's)."""
    from quelm._estimate import _ratios

    means, totals = _names(mean, "mean"), _names(total, "total")
    proportions, domains = _names(proportion, "proportion"), _names(by, "by")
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
    out = Design(table, weights=DSUM, **p.spec.as_design())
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
