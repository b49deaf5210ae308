"""The arguments of a weighting call, checked and normalised once.

quelm.rake, quelm.check, the cap search (quelm._cap), the plan of a raking on cells
(quelm._cells), quelm.duckdb.rake and quelm.spark.rake take the arguments of quelm.rake.
Each of them builds a ``RakeCall`` from its arguments first thing (``RakeCall.of``), which
raises the TypeError, ValueError or OverflowError that names the first bad argument, and
then works on the call alone. A ``RakeCall`` holds:

- the targets, the schemes and the default scheme as Schemes (quelm._rules.read_targets:
  keys as the engine reads them, margins deduplicated, shares as floats), the group totals
  as (group value, share) pairs; the scheme and group-total keys as the caller gave them
  (they are widened against the data's group column when the raking runs); each margin
  knows whether its shares are proportions, percentages or counts (``targets_are``, the
  rule in quelm._rules.margin_kind), and the count margins of each scheme have been
  checked to agree on one population (quelm._rules.scheme_population);
- the options as the native raking reads them: caps, total and convergence threshold as
  floats, the iteration budget as an int, the flags as bools, each converted as the native
  conversion converts it (and failing with its message, prefixed with the argument's name
  as the engine functions prefix it), then held to what a weighting can honour: caps that
  some weighting can meet (quelm._rules.check_caps), a total that is a positive finite
  number, a convergence threshold of 0 or more, an iteration budget from 0 to 2**64 - 1;
- the efficiency the cap search must reach (from ``efficiency`` or ``design_effect``), or
  None for a raking at the given caps.

A trial run with other options is ``call.with_(...)`` (the doctor's runs, each step of the
cap search, the raking of an engine's cells); the changes are taken as they are.

``WeightingCall`` holds what every weighting call has (the data, ``by``, ``base_weight``,
``frequency``, ``drop_nulls``, ``weight_column``); another kind of weighting extends it
with its own call object and its own ``of``, reusing the conversions here.
"""

from __future__ import annotations

import dataclasses
import math
import operator
from collections.abc import Mapping, Sequence
from typing import Any, Self, TypeAlias

from quelm._rules import (
    Continuous,
    GroupValue,
    Scheme,
    calibration_bounds,
    calibration_method,
    calibration_population,
    check_caps,
    native_scheme,
    read_group_totals,
    read_targets,
    read_totals,
    scheme_columns,
    scheme_population,
    targets_are_value,
)

#: The targets of quelm.rake: a column name, or a tuple of column names for a crossed
#: margin, -> category (a tuple of keys for a crossed margin) -> share.
RakeTargets: TypeAlias = Mapping[str | tuple[str, ...], Mapping[Any, float]]

_UINT64_MAX = 2**64 - 1

#: The default convergence_threshold of quelm.rake, quelm.check, the DuckDB and Spark paths
#: and the command line: a run stops when an iteration's largest gap, |weighted - target| /
#: (target + 1), falls below it. The weights then lie within about 20 times the threshold
#: (relative) of the fully converged ones on R survey's api samples, raked to up to five
#: margins (341 iterations at most), and well within on the bundled sample: 1e-10 leaves
#: them some 1e-9 from the converged weights, far inside 1e-6, while raking on cells makes
#: the extra iterations cheap. The engine functions keep their own default, 0.01.
CONVERGENCE_THRESHOLD = 1e-10
#: The default iteration budget: ample for that threshold (about 40 iterations per decade
#: of the gap on those samples), and what the engine functions use too.
MAX_ITERATIONS = 1000


# ---------------------------------------------------------------------------------------
# Conversions of single arguments


def by_columns(by: object) -> tuple[str, ...]:
    """``by`` (None, a column name or a sequence of them) as a tuple of column names."""
    if by is None:
        return ()
    if isinstance(by, str):
        return (by,)
    if isinstance(by, Sequence) and all(isinstance(c, str) for c in by):
        return tuple(by)
    raise TypeError(f"by must be a column name or a sequence of column names, not {by!r}")


def column_name(value: object, argument: str) -> str | None:
    """An optional column name (``base_weight``, ``frequency``)."""
    if value is not None and not isinstance(value, str):
        raise TypeError(f"{argument} must be a column name, not {type(value).__name__!r}")
    return value


def real(value: object) -> float:
    """A number as the native raking converts one: a float, or an object with __float__ or
    __index__ (a text is not a number)."""
    return math.ldexp(value, 0)  # type: ignore[arg-type]  # PyFloat_AsDouble, and its errors


def optional_real(value: object) -> float | None:
    return None if value is None else real(value)


def count(value: object, argument: str = "max_iterations") -> int:
    """A count as the native raking converts one: an integer (or an object with __index__);
    one below 0 or above 2**64 - 1 is a ValueError naming ``argument``."""
    number = operator.index(value)  # type: ignore[arg-type]
    if not 0 <= number <= _UINT64_MAX:
        raise ValueError(f"{argument} must be an integer from 0 to 2**64 - 1, not {number!r}")
    return number


def named(argument: str, convert: Any, value: object) -> Any:
    """``convert(value)``, with the argument's name before the message of the TypeError or
    OverflowError of the conversion (as the engine functions write it: "argument 'total':
    must be real number, not str"); an exception of another class, or of a subclass raised by
    the value's own hook, passes as it is."""
    try:
        return convert(value)
    except (TypeError, OverflowError) as exc:
        if type(exc) not in (TypeError, OverflowError):
            raise
        raise type(exc)(f"argument {argument!r}: {exc}") from None


def positive_total(value: float | None) -> float | None:
    """``total``: None, or a positive finite number (the weights' sum)."""
    if value is not None and not (math.isfinite(value) and value > 0.0):
        raise ValueError(f"total must be a positive finite number (the sum of the weights), not {value!r}")
    return value


def threshold(value: float) -> float:
    """``convergence_threshold``: 0 or more (infinity stops after the first iteration)."""
    if not value >= 0.0:
        raise ValueError(f"convergence_threshold must be 0 or more, not {value!r}")
    return value


def flag(value: object) -> bool:
    """A flag as the native raking converts one: True, False or a numpy bool."""
    if value is True or value is False:
        return value
    kind = type(value)
    if value is None:
        raise TypeError("'None' is not an instance of 'bool'")
    if kind.__module__ == "numpy" and kind.__name__ in ("bool_", "bool"):
        return bool(value)
    raise TypeError(f"'{kind.__qualname__}' object is not an instance of 'bool'")


def wanted_efficiency(efficiency: object, design_effect: object) -> float | None:
    """The Kish efficiency (0..1) that ``efficiency`` or ``design_effect`` asks for, or None
    when neither is given."""
    if efficiency is None and design_effect is None:
        return None
    if efficiency is not None and design_effect is not None:
        raise TypeError("give efficiency or design_effect, not both")
    if efficiency is not None:
        value = float(efficiency)  # type: ignore[arg-type]
        if not 0.0 < value < 1.0:
            raise ValueError(f"efficiency must lie between 0 and 1 (a Kish efficiency, 0.7 for 70%), not {value!r}")
        return value
    value = float(design_effect)  # type: ignore[arg-type]
    if not value > 1.0 or math.isinf(value):
        raise ValueError(f"design_effect must be greater than 1, not {value!r}")
    return 1.0 / value


# ---------------------------------------------------------------------------------------
# The call objects


@dataclasses.dataclass(frozen=True, kw_only=True, eq=False)
class WeightingCall:
    """What every weighting call holds: the data (any frame or Arrow producer; None for a
    plan that has no rows yet), the ``by`` columns, the base weight and frequency columns,
    whether rows with a null in a target column are left out, and the name of the weight
    column to write."""

    data: Any = None
    by: tuple[str, ...] = ()
    base_weight: str | None = None
    frequency: str | None = None
    drop_nulls: bool = True
    weight_column: str = "weight"

    def with_(self, **changes: Any) -> Self:
        """The same call with the given fields changed (taken as they are, unchecked)."""
        return dataclasses.replace(self, **changes)


@dataclasses.dataclass(frozen=True, kw_only=True, eq=False)
class RakeCall(WeightingCall):
    """The arguments of quelm.rake, checked and normalised (see the module docstring).

    ``targets`` (without ``by`` schemes), or ``schemes`` ((group value, Scheme) pairs in the
    caller's order) with ``default_scheme``; ``group_totals``: (group value, share) pairs;
    ``wanted_efficiency``: the efficiency the cap search must reach, None for no search.
    """

    targets: Scheme | None = None
    schemes: tuple[tuple[GroupValue, Scheme], ...] | None = None
    default_scheme: Scheme | None = None
    group_totals: tuple[tuple[GroupValue, float], ...] | None = None
    min_cap: float | None = None
    max_cap: float | None = None
    max_iterations: int = 1000
    convergence_threshold: float = 1e-10
    cap_correction: bool = True
    total: float | None = None
    wanted_efficiency: float | None = None
    #: Bounds (L, U) on each row's factor g = weight / base weight (bounded raking), or None.
    bounds: tuple[float, float] | None = None
    #: What the shares of the margins are (quelm._rules.TARGETS_ARE); each Margin holds its
    #: own reading.
    targets_are: str = "auto"
    #: The arguments as the caller gave them, by name (all but the data); what a cell plan
    #: shows of its call. with_() leaves them as they were.
    arguments: Mapping[str, Any] = dataclasses.field(default_factory=dict, repr=False)

    @classmethod
    def of(
        cls,
        data: Any,
        targets: object = None,
        *,
        by: object = None,
        schemes: object = None,
        default_scheme: object = None,
        group_totals: object = None,
        base_weight: object = None,
        frequency: object = None,
        min_cap: object = None,
        max_cap: object = None,
        max_iterations: object = 1000,
        convergence_threshold: object = 1e-10,
        cap_correction: object = True,
        drop_nulls: object = True,
        total: object = None,
        weight_column: object = "weight",
        efficiency: object = None,
        design_effect: object = None,
        targets_are: object = "auto",
        bounds: object = None,
    ) -> RakeCall:
        """Checks the arguments of quelm.rake (the same names and meanings) and returns them
        as a RakeCall. The first bad argument raises, in this order: the wanted efficiency
        and its max_cap, ``by``, which of targets, schemes, default_scheme and group_totals
        go together, the column names, the targets, schemes, default scheme and group
        totals, then the options in the order the native raking reads them (the caps as a
        pair once both are read)."""
        arguments = {name: value for name, value in locals().items() if name not in ("cls", "data")}
        wanted = wanted_efficiency(efficiency, design_effect)
        if wanted is not None and max_cap is not None:
            raise TypeError("max_cap cannot be combined with efficiency or design_effect (the search chooses it)")
        by_names = by_columns(by)
        if (targets is None) == (schemes is None):
            raise TypeError("give exactly one of targets and schemes")
        if schemes is not None and len(by_names) != 1:
            raise TypeError("schemes need exactly one by column")
        if default_scheme is not None and schemes is None:
            raise TypeError("default_scheme goes with schemes")
        if group_totals is not None and len(by_names) != 1:
            raise TypeError("group_totals need exactly one by column")
        base = column_name(base_weight, "base_weight")
        counts = column_name(frequency, "frequency")
        if not isinstance(weight_column, str):
            raise TypeError(f"weight_column must be a str, not {type(weight_column).__name__!r}")

        reading = targets_are_value(targets_are)
        margins = None if targets is None else read_targets(targets, "targets", reading)
        if margins is not None:
            scheme_population(margins, "targets")
        scheme_list = None
        if schemes is not None:
            if not isinstance(schemes, Mapping):
                raise TypeError(f"schemes must be a mapping, not {type(schemes).__name__!r}")
            scheme_list = tuple((key, read_targets(value, f"schemes[{key!r}]", reading))
                                for key, value in schemes.items())
            for key, scheme in scheme_list:
                scheme_population(scheme, f"schemes[{key!r}]")
        default = None if default_scheme is None else read_targets(default_scheme, "default_scheme", reading)
        if default is not None:
            scheme_population(default, "default_scheme")
        totals = None if group_totals is None else read_group_totals(group_totals)

        low = named("min_cap", optional_real, min_cap)
        high = named("max_cap", optional_real, max_cap)
        check_caps(low, high)
        limits = calibration_bounds("raking", bounds)
        if limits is not None and (low is not None or high is not None or wanted is not None):
            raise TypeError("bounds cannot be combined with min_cap, max_cap, efficiency or design_effect: the caps "
                            "bound the weights relative to their mean, bounds the factor g = weight / base weight")
        return cls(
            data=data, by=by_names, base_weight=base, frequency=counts, targets=margins, schemes=scheme_list,
            default_scheme=default, group_totals=totals, min_cap=low, max_cap=high,
            max_iterations=named("max_iterations", count, max_iterations),
            convergence_threshold=threshold(named("convergence_threshold", real, convergence_threshold)),
            cap_correction=named("cap_correction", flag, cap_correction),
            drop_nulls=named("drop_nulls", flag, drop_nulls),
            total=positive_total(named("total", optional_real, total)), weight_column=weight_column,
            wanted_efficiency=wanted, targets_are=reading, arguments=arguments, bounds=limits,
        )

    def every_scheme(self) -> list[Scheme]:
        """The targets, or every scheme and then the default scheme."""
        out = [] if self.targets is None else [self.targets]
        out += [margins for _, margins in self.schemes or ()]
        if self.default_scheme is not None:
            out.append(self.default_scheme)
        return out

    def margin_columns(self) -> list[str]:
        """The columns that the margins of every scheme name, each once, in order."""
        return scheme_columns(self.every_scheme())

    def population(self) -> float | None:
        """The population the weights sum to by the count margins: that of the targets; with
        schemes, the sum of every scheme's population when each scheme has one and there
        is no default scheme (each group then sums to its scheme's population); None
        otherwise (the counts then give shares alone)."""
        if self.targets is not None:
            return scheme_population(self.targets, "targets")
        if self.default_scheme is not None or not self.schemes:
            return None
        populations = [scheme_population(margins, "schemes") for _, margins in self.schemes]
        if any(p is None for p in populations):
            return None
        return math.fsum(p for p in populations if p is not None)

    def fixed_total(self) -> float | None:
        """The sum the weights are given whatever the base weights' scale: ``total``, or the
        population of the count margins; None when the weights keep the base weights' sum."""
        return self.total if self.total is not None else self.population()

    def native_arguments(self) -> tuple[Any, Any, Any, Any, float | None]:
        """(targets, schemes, default scheme, group totals, total) as the native raking reads
        them: the margins as their proportions (quelm._rules.Margin.native) and, when the
        count margins fix a population (``population``) and the caller gave no ``total``,
        that population as the total; with schemes and no group_totals, each group's share
        of it is its scheme's population. A ``total`` given wins over the counts."""
        schemes = None if self.schemes is None else tuple((key, native_scheme(m)) for key, m in self.schemes)
        totals: Any = self.group_totals
        total = self.total
        population = self.population() if total is None else None
        if population is not None:
            total = population
            if self.schemes is not None and totals is None:
                totals = tuple((key, scheme_population(m, "schemes") / population)  # type: ignore[operator]
                               for key, m in self.schemes)
        return native_scheme(self.targets), schemes, native_scheme(self.default_scheme), totals, total

    @property
    def capped(self) -> bool:
        return self.min_cap is not None or self.max_cap is not None


@dataclasses.dataclass(frozen=True, kw_only=True, eq=False)
class CalibrateCall(WeightingCall):
    """The arguments of quelm.calibrate, checked and normalised.

    ``margins``: the categorical totals as a Scheme (each margin knows whether it holds
    counts, proportions or percentages); ``continuous``: (numeric column, population total)
    pairs; ``population``: the population size, given or implied by the count margins
    (None: no intercept, unless a margin of shares asks for one); ``method`` and ``bounds``
    (L, U) on g; ``cluster``: the column whose values share one weight.
    """

    margins: Scheme = ()
    continuous: Continuous = ()
    population: float | None = None
    method: str = "linear"
    bounds: tuple[float, float] | None = None
    cluster: str | None = None
    max_iterations: int = 100
    tolerance: float = 1e-10
    totals_are: str = "auto"
    #: With schemes (one ``by`` column): (group value, the calibration of that group's rows)
    #: pairs, and the calibration of the groups without one (None: they keep their base
    #: weights). Each holds its own totals and the call's options, and no ``by``.
    schemes: tuple[tuple[GroupValue, CalibrateCall], ...] | None = None
    default_scheme: CalibrateCall | None = None

    @classmethod
    def of(
        cls,
        data: Any,
        totals: object = None,
        *,
        schemes: object = None,
        default_scheme: object = None,
        method: object = "linear",
        bounds: object = None,
        population: object = None,
        base_weight: object = None,
        frequency: object = None,
        by: object = None,
        cluster: object = None,
        max_iterations: object = 100,
        tolerance: object = 1e-10,
        drop_nulls: object = True,
        weight_column: object = "weight",
        totals_are: object = "auto",
    ) -> CalibrateCall:
        """Checks the arguments of quelm.calibrate (the same names and meanings) and returns
        them as a CalibrateCall; the first bad argument raises, in the order of the
        signature after the column names."""
        by_names = by_columns(by)
        if schemes is not None or default_scheme is not None:
            if totals is not None or schemes is None:
                raise TypeError("give totals, or schemes (with an optional default_scheme), not both")
            if len(by_names) != 1:
                raise TypeError("schemes need exactly one by column")
            if population is not None:
                raise TypeError("population goes with totals; with schemes each scheme's margins of counts give "
                                "its group's population")
            if not isinstance(schemes, Mapping):
                raise TypeError(f"schemes must be a mapping, not {type(schemes).__name__!r}")
            options = dict(method=method, bounds=bounds, base_weight=base_weight, frequency=frequency,
                           cluster=cluster, max_iterations=max_iterations, tolerance=tolerance,
                           drop_nulls=drop_nulls, weight_column=weight_column, totals_are=totals_are)

            def one(where: str, scheme: object) -> CalibrateCall:
                try:
                    return cls.of(data, scheme, **options)  # type: ignore[arg-type]
                except (TypeError, ValueError) as exc:
                    raise type(exc)(f"{where}: {exc}") from None

            pairs = tuple((key, one(f"schemes[{key!r}]", scheme)) for key, scheme in schemes.items())
            default = None if default_scheme is None else one("default_scheme", default_scheme)
            first = (pairs[0][1] if pairs else default) or one("schemes", {})
            return dataclasses.replace(first, by=by_names, schemes=pairs, default_scheme=default)
        if totals is None:
            raise TypeError("give totals (or schemes with one by column)")
        base = column_name(base_weight, "base_weight")
        counts = column_name(frequency, "frequency")
        households = column_name(cluster, "cluster")
        if not isinstance(weight_column, str):
            raise TypeError(f"weight_column must be a str, not {type(weight_column).__name__!r}")
        margins, continuous = read_totals(totals, targets_are_value(totals_are, "totals_are"))
        chosen = calibration_method(method)
        limits = calibration_bounds(chosen, bounds)
        size = calibration_population(margins, named("population", optional_real, population))
        budget = named("max_iterations", count, max_iterations)
        if budget < 1:
            raise ValueError(f"max_iterations must be 1 or more, not {budget!r}")
        stop = named("tolerance", real, tolerance)
        if not (math.isfinite(stop) and stop > 0.0):
            raise ValueError(f"tolerance must be a positive finite number, not {stop!r}")
        return cls(
            data=data, by=by_names, base_weight=base, frequency=counts, cluster=households,
            drop_nulls=named("drop_nulls", flag, drop_nulls), weight_column=weight_column,
            margins=margins, continuous=continuous, population=size, method=chosen, bounds=limits,
            max_iterations=budget, tolerance=stop, totals_are=str(totals_are),
        )

    def scheme_of(self) -> dict[Any, CalibrateCall]:
        """Each group value's scheme (the first, where a value is given twice); a key that
        cannot be a group value (not hashable) is a TypeError naming it."""
        out: dict[Any, CalibrateCall] = {}
        for key, scheme in self.schemes or ():
            try:
                out.setdefault(key, scheme)
            except TypeError:
                raise TypeError(f"schemes: the key {key!r} is not a group value") from None
        return out

    def margin_columns(self) -> list[str]:
        """The columns whose nulls leave a row out (with drop_nulls): those of the margins,
        the numeric totals and the cluster, each once, in order."""
        names = scheme_columns([self.margins]) + [name for name, _ in self.continuous]
        names += [self.cluster] if self.cluster is not None else []
        return list(dict.fromkeys(names))

    def native_margins(self) -> tuple[tuple[tuple[str, ...], tuple[Any, ...], bool], ...]:
        """The margins as the native calibration reads them: (columns, ((keys, value), ...),
        is_share). With a population known, every margin as counts of it; without one (only
        margins of shares), the shares as proportions, which the native calibration takes
        of each group's estimated population (its base weights' sum)."""
        out = []
        for margin in self.margins:
            if margin.counts:
                out.append((margin.columns, margin.shares, False))
            elif self.population is not None:
                out.append((margin.columns, tuple((k, s * self.population) for k, s in margin.proportions()), False))
            else:
                out.append((margin.columns, margin.proportions(), True))
        return tuple(out)
