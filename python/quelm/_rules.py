"""The rule book of quelm's Python layer: what a category key, a margin, a share, a group
value and a cap mean, stated once. Every other module of the package imports these rules
rather than restating them; the native engine follows the same rules on its side
(src/engine/rules.hpp, src/arrow_adapter/group_keys.cpp).

- Category keys: an integer code (a float is truncated toward zero, saturating at the
  bounds of int64, NaN giving 0) or a text; the text "1" is not the integer 1. A key of a
  targets mapping is a text or a whole number: a float with a fraction, NaN or an infinity
  is refused (it would be truncated), a float with an integral value matches its integer.
- Margins: a column name, or a tuple of column names for a crossed margin, with its
  categories and their shares, normalised to a ``Margin``; a targets mapping becomes a
  ``Scheme`` (a tuple of margins) by ``read_targets``.
- Shares: proportions, percentages or counts of a population, per margin (``targets_are``
  and ``margin_kind`` below); the count margins of a scheme must agree on their population
  (``scheme_population``).
  A share is a finite number, 0 or more, and a margin needs a share above 0; a group's
  share in ``group_totals`` likewise (``read_group_totals``).
- Group values: a null group is ``NULL_GROUP``; the values of several ``by`` columns are
  joined by ``GROUP_JOIN``; the partition compares a group value by its text
  (``partition_text``) after the widening of the group column (``partition_type``,
  ``partition_key``).
- Caps: multiples of the mean weight, widened by ``CAP_CORRECTION`` with cap_correction;
  caps that no weighting can meet are refused (``check_caps``).
- Rows to weight: a weighting call that leaves no row to weight (an empty table, or every
  row of the groups with targets left out for a null or a zero) is an error that says why
  (``nothing_to_weight``); so are rows whose base weights times frequencies sum beyond the
  range of a double (``beyond_doubles``), and a raking whose weights a double cannot hold
  (``weights_beyond_doubles``).
- Calibration: ``totals`` are categorical margins (read as targets are) and numeric
  columns' population totals (``read_totals``); the population size is given or implied by
  the count margins, which must agree with it (``calibration_population``); the distance is
  one of ``CALIBRATION_METHODS`` and bounds on g = weight / base weight satisfy L < 1 < U
  (``calibration_bounds``).
"""

from __future__ import annotations

import math
import operator
from collections.abc import Iterable, Mapping, Sequence
from typing import Any, NamedTuple, TypeAlias

# ---------------------------------------------------------------------------------------
# Category keys

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1

#: A category key as the engine reads one: an integer code or a text.
Key: TypeAlias = int | str
#: A category of a margin: one key per column of the margin.
Category: TypeAlias = tuple[Key, ...]


def category_key(key: object) -> Key:
    """A key as the engine functions read one: an integer, a float truncated toward zero
    (saturating, NaN gives 0), or a text."""
    if isinstance(key, str):
        return key
    try:
        value = operator.index(key)  # type: ignore[arg-type]
    except TypeError:
        value = None
    if value is not None and INT64_MIN <= value <= INT64_MAX:
        return value
    try:
        number = float(key)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        raise TypeError(f"a category key must be an int, a float or a str, not {type(key).__name__!r}") from None
    if math.isnan(number):
        return 0
    if number >= 2.0**63:
        return INT64_MAX
    if number <= -(2.0**63):
        return INT64_MIN
    return int(number)


def target_key(key: object, where: str) -> Key:
    """A category key of a targets mapping (``where`` names its margin in the error): a text,
    an integer, or a float with an integral value (read as that integer). A float with a
    fraction, NaN or an infinity is a ValueError: truncated, it would stand for a category
    it does not name."""
    if not isinstance(key, str):
        try:
            operator.index(key)  # type: ignore[arg-type]
        except TypeError:
            try:
                number = float(key)  # type: ignore[arg-type]
            except (TypeError, ValueError):
                number = None  # category_key names the type
            if number is not None and not number.is_integer():
                raise ValueError(f"{where}: the category key {key!r} is not a whole number; the categories of a "
                                 f"numeric column are whole numbers (a float key must have an integral "
                                 f"value, 2.0 for 2)") from None
    return category_key(key)


def category_keys(column: Any) -> tuple[Any, str]:
    """A column of the data (a pyarrow ChunkedArray) as the category keys the raking reads
    from it, and their kind: "int" (integers and booleans as int64, floats truncated
    toward zero with NaN as 0), "text" (texts of any width as plain texts), or "other" (a
    type that holds no keys). A dictionary column is read as its values."""
    import pyarrow as pa
    import pyarrow.compute as pc

    kind = column.type
    if pa.types.is_dictionary(kind):
        column = column.cast(kind.value_type)
        kind = kind.value_type
    if pa.types.is_floating(kind):
        column = column.cast(pa.float64())
        truncated = pc.if_else(pc.is_nan(column), 0.0, pc.trunc(column))
        return pc.cast(truncated, pa.int64(), safe=False), "int"
    if pa.types.is_integer(kind) or pa.types.is_boolean(kind):
        return pc.cast(column, pa.int64(), safe=False), "int"
    if pa.types.is_string(kind) or pa.types.is_large_string(kind) or pa.types.is_string_view(kind):
        return column.cast(pa.string()), "text"
    return column, "other"


#: What joins the column names of a crossed margin, and the keys of a crossed category, in
#: the texts of the report and the doctor.
CROSS = " x "


def margin_name(columns: Sequence[str]) -> str:
    """A margin's name: its column, or a crossed margin's columns joined by " x "."""
    return CROSS.join(columns)


def category_text(keys: Sequence[Any]) -> str:
    """A category's text: its key, or a crossed category's keys joined by " x "; a null
    key is "null"."""
    if len(keys) == 1:  # most categories: no join (a report may name a hundred thousand)
        key = keys[0]
        return "null" if key is None else str(key)
    return CROSS.join("null" if k is None else str(k) for k in keys)


# ---------------------------------------------------------------------------------------
# Shares and margins

#: The shares of a margin that sum to more than this are not proportions.
PERCENT_ABOVE = 1.5
#: Shares that sum to within this of 1 sum to 1.
SUM_TOLERANCE = 1e-6
#: With targets_are="auto", a margin whose shares sum to more than PERCENT_ABOVE and lie
#: within PERCENT_BAND of 100 (90 to 110) is in percentages; any other sum above
#: PERCENT_ABOVE is counts of a population.
PERCENT_BAND = 10.0
#: The count margins of one scheme agree on their population when every total lies within
#: this much (relative) of the first one's: 1e-3, a population of 6,194 tolerates 6.
POPULATION_TOLERANCE = 1e-3

#: What the shares of a margin can be, as the caller says with ``targets_are``.
TARGETS_ARE = ("auto", "proportions", "percentages", "counts")


def targets_are_value(value: object, argument: str = "targets_are") -> str:
    """``targets_are`` checked: one of TARGETS_ARE."""
    if not isinstance(value, str):
        raise TypeError(f"{argument} must be a str, one of {', '.join(map(repr, TARGETS_ARE))}, "
                        f"not {type(value).__name__!r}")
    if value not in TARGETS_ARE:
        raise ValueError(f"{argument} must be one of {', '.join(map(repr, TARGETS_ARE))}, not {value!r}")
    return value


def margin_kind(total: float, targets_are: str = "auto") -> str:
    """What a margin's shares are ("proportions", "percentages" or "counts"), from their sum
    and what the caller says. The rule, with targets_are="auto": a sum up to 1.5 is
    proportions, a sum from 90 to 110 percentages, any other sum counts of a population
    whose size is the sum. The ambiguous sums (a population of about 100, counts summing
    to 1 or less) need the caller to say which."""
    if targets_are != "auto":
        return targets_are
    if not total > PERCENT_ABOVE:
        return "proportions"
    if abs(total - 100.0) <= PERCENT_BAND:
        return "percentages"
    return "counts"


def is_percent(shares: Iterable[float]) -> bool:
    """Whether a margin's shares are percentages under targets_are="auto"."""
    return margin_kind(sum(shares)) == "percentages"


def share_value(share: object, where: str) -> float:
    """A share of a targets mapping or of ``group_totals`` as a float (``where`` names it in
    the error): a finite number, 0 or more."""
    value = float(share)  # type: ignore[arg-type]
    if not (math.isfinite(value) and value >= 0.0):
        raise ValueError(f"{where} is {value!r}; a share is a finite number, 0 or more")
    return value


class _MarginPair(NamedTuple):
    columns: tuple[str, ...]
    shares: tuple[tuple[Category, float], ...]


class Margin(_MarginPair):
    """One margin of a targets mapping, normalised: its columns (one, or several for a
    crossed margin) and its categories (one key per column) with their shares as given,
    in the order given (a later key meaning the same category replaces the earlier share
    in the earlier position); ``kind`` tells what the shares are ("proportions",
    "percentages" or "counts", see margin_kind). A pair, as the native raking reads a
    margin; ``native()`` is the pair that the native raking reads as this margin's
    proportions."""

    kind: str

    def __new__(cls, columns: tuple[str, ...], shares: tuple[tuple[Category, float], ...],
                kind: str = "auto") -> Margin:
        self = super().__new__(cls, columns, shares)
        self.kind = margin_kind(math.fsum(s for _, s in shares), kind)
        return self

    def __getnewargs__(self) -> tuple[Any, ...]:
        return (self.columns, self.shares, self.kind)

    @property
    def name(self) -> str:
        return margin_name(self.columns)

    @property
    def percent(self) -> bool:
        """The shares are percentages."""
        return self.kind == "percentages"

    @property
    def counts(self) -> bool:
        """The shares are counts of a population."""
        return self.kind == "counts"

    @property
    def total(self) -> float:
        """The sum of the shares as given (a count margin's population)."""
        return math.fsum(s for _, s in self.shares)

    def proportions(self) -> tuple[tuple[Category, float], ...]:
        """The shares as proportions: percentages divided by 100, counts by their sum."""
        if self.kind == "percentages":
            return tuple((keys, share / 100.0) for keys, share in self.shares)
        if self.kind == "counts":
            total = self.total
            if not total > 0:
                return self.shares
            return tuple((keys, share / total) for keys, share in self.shares)
        return self.shares

    def native(self) -> tuple[tuple[str, ...], tuple[tuple[Category, float], ...]]:
        """The pair the native raking reads (its own rule: a sum above 1.5 is percentages)
        as this margin's proportions: the shares as given where that rule reads them so
        (the same bits as ever), their proportions otherwise."""
        if self.kind == ("percentages" if self.total > PERCENT_ABOVE else "proportions"):
            return self
        return _MarginPair(self.columns, self.proportions())


def native_scheme(margins: Scheme | None) -> Any:
    """A scheme as the native raking reads it (see Margin.native)."""
    return None if margins is None else tuple(m.native() for m in margins)


def population_text(value: float) -> str:
    """A count or population as text: whole numbers with thousands separators, others
    with up to six significant digits."""
    if float(value).is_integer() and abs(value) < 1e15:
        return f"{int(value):,}"
    return f"{value:,.6g}"


def scheme_population(margins: Scheme, argument: str) -> float | None:
    """The population of a scheme's count margins (the first one's total), None when it
    has none. Count margins whose totals differ by more than POPULATION_TOLERANCE
    (relative) raise a ValueError listing each with its total: no weights sum to both."""
    totals = [(m.name, m.total) for m in margins if m.counts]
    if not totals:
        return None
    first = totals[0][1]
    if not first > 0 or math.isinf(first):
        raise ValueError(f"{argument}: the counts of margin '{totals[0][0]}' sum to {first:g}; "
                         f"counts must sum to a positive population")
    if any(not abs(t - first) <= POPULATION_TOLERANCE * first for _, t in totals):
        listed = ", ".join(f"'{name}' {population_text(t)}" for name, t in totals)
        raise ValueError(f"{argument}: the margins in counts disagree on the population: {listed}; "
                         f"no weights sum to all of them (they may differ by {POPULATION_TOLERANCE:.1%} "
                         f"of the first); give every margin the same population")
    return first


#: A targets mapping, normalised: its margins in order, each column set once (a later
#: margin on the same columns replaces the earlier one in the earlier position).
Scheme: TypeAlias = tuple[Margin, ...]


def read_targets(targets: object, argument: str, targets_are: str = "auto", *, null_category: bool = False) -> Scheme:
    """A targets mapping (column name or tuple of column names -> {category: share}) as a
    Scheme, each margin's shares read as ``targets_are`` says (see margin_kind);
    ``argument`` names it in the errors. Shares declared proportions that sum to more than
    PERCENT_ABOVE are a ValueError. With ``null_category`` (calibration totals) the key
    None is the category of the rows with a null in that column."""
    if not isinstance(targets, Mapping):
        raise TypeError(f"{argument} must be a mapping, not {type(targets).__name__!r}")
    out: list[Margin] = []
    seen_columns: dict[tuple[str, ...], int] = {}
    for margin, shares in targets.items():
        if isinstance(margin, str):
            columns: tuple[str, ...] = (margin,)
            crossed = False
        elif isinstance(margin, tuple) and margin and all(isinstance(c, str) for c in margin):
            columns = margin
            crossed = True
            if len(set(columns)) != len(columns):
                raise ValueError(f"{argument}: the crossed margin {margin!r} names a column twice")
        else:
            raise TypeError(f"{argument}: a margin is a column name or a tuple of column names, not {margin!r}")
        if not isinstance(shares, Mapping):
            raise TypeError(f"{argument}[{margin!r}] must be a mapping, not {type(shares).__name__!r}")
        where = f"{argument}[{margin!r}]"
        categories: dict[Category, float] = {}
        for category, share in shares.items():
            if crossed:
                if not isinstance(category, tuple) or len(category) != len(columns):
                    raise TypeError(
                        f"{where}: a category of a crossed margin is a tuple of "
                        f"{len(columns)} keys, not {category!r}"
                    )
                keys = tuple(None if k is None and null_category else target_key(k, where)  # type: ignore[misc]
                             for k in category)
            else:
                keys = (None if category is None and null_category else target_key(category, where),)  # type: ignore[assignment]
            categories[keys] = share_value(share, f"{where}: the share of category {category!r}")
        if not any(share > 0.0 for share in categories.values()):
            raise ValueError(f"{where}: the shares sum to 0; a margin needs a category with a share above 0")
        entry = Margin(columns, tuple(categories.items()), targets_are)
        if targets_are == "proportions" and entry.total > PERCENT_ABOVE:
            raise ValueError(f"{argument}[{margin!r}]: the shares sum to {entry.total:g}, but targets_are says "
                             f"proportions (they sum to about 1); say 'percentages' or 'counts'")
        if columns in seen_columns:
            out[seen_columns[columns]] = entry
        else:
            seen_columns[columns] = len(out)
            out.append(entry)
    return tuple(out)


def read_group_totals(group_totals: object) -> tuple[tuple[Any, float], ...]:
    """``group_totals`` (group value -> the group's share of the weighted total) as (group
    value, share) pairs: each share a finite number, 0 or more, and not all of them 0."""
    if not isinstance(group_totals, Mapping):
        raise TypeError(f"group_totals must be a mapping, not {type(group_totals).__name__!r}")
    totals = tuple((key, share_value(share, f"group_totals[{key!r}]: the share"))
                   for key, share in group_totals.items())
    if totals and not any(share > 0.0 for _, share in totals):
        raise ValueError("group_totals: the shares sum to 0; every weight would be 0")
    return totals


def scheme_columns(schemes: Iterable[Scheme]) -> list[str]:
    """The columns the margins of the schemes name, each once, in order."""
    out: list[str] = []
    for margins in schemes:
        for margin in margins:
            out.extend(c for c in margin.columns if c not in out)
    return out


# ---------------------------------------------------------------------------------------
# Group values

#: A group value as the results and the schemes key it: a scalar for one ``by`` column, a
#: tuple for several, None for a null.
GroupValue: TypeAlias = Any

#: The text of the null group (in the schemes and group totals of the command line and of
#: rim_rake_by_scheme, and in the group labels).
NULL_GROUP = "__null__"
#: What joins the values of several ``by`` columns in a group's text.
GROUP_JOIN = "||"


def group_text(value: GroupValue) -> str:
    """A group value as text: NULL_GROUP for None, the values of several ``by`` columns
    (a tuple) joined by GROUP_JOIN, any other value as str() writes it."""
    if value is None:
        return NULL_GROUP
    if isinstance(value, tuple):
        return GROUP_JOIN.join(group_text(v) for v in value)
    return str(value)


def partition_text(value: GroupValue) -> str:
    """A group value or a scheme key as the partition compares them: NULL_GROUP for None,
    a text as it is, an integer (or a bool) in decimal, a float in its shortest decimal
    form (a whole float as an integer)."""
    if value is None:
        return NULL_GROUP
    if isinstance(value, str):
        return value
    if isinstance(value, bool):
        return str(int(value))
    if isinstance(value, int):
        return str(value)
    number = float(value)
    if math.isnan(number):
        return "NaN"
    if math.isinf(number):
        return "inf" if number > 0 else "-inf"
    if number.is_integer():
        return str(int(number))
    text = repr(number)
    if "e" in text:
        text = format(number, "f").rstrip("0")
    return text


# The group columns of quelm.rake. The native partition keys a group column by its text
# (src/arrow_adapter/group_keys.cpp): texts and dictionaries of texts as they are, 32- and
# 64-bit integers in decimal, doubles in their shortest form; the engine functions take
# those types only. quelm.rake takes a group column of any type whose values have such a
# form: before the partition it is widened, and put back in the table it returns, so the
# rows, their order, the groups and their order, and hence the weights to the bit, are
# those of the same groups given as an Int64 (or text) column, while the results are keyed
# by the column's own Python values. Booleans (as 0 and 1), integers of 8 and 16 bits,
# unsigned ones of up to 32 and dates, times, timestamps and durations (their counts of
# days or ticks) become integers; half and single floats doubles; dictionaries of
# anything but texts their values, widened in turn; anything else (UInt64 beyond the range
# of Int64, decimals, binaries) its text, as pyarrow casts it. The keys of `schemes` and
# `group_totals` are widened alike (see partition_key).


def partition_type(pa: Any, kind: Any) -> Any:
    """The type that a group column of the Arrow type `kind` is widened to for the
    partition, or None when the partition keys it as it is (``pa``: the pyarrow module)."""
    types = pa.types
    is_view = getattr(types, "is_string_view", lambda _: False)
    if types.is_string(kind) or types.is_large_string(kind) or is_view(kind):
        return None
    if types.is_dictionary(kind):
        value = kind.value_type
        if types.is_string(value) or types.is_large_string(value) or is_view(value):
            return None
        return partition_type(pa, value) or value
    if kind in (pa.int32(), pa.int64(), pa.float64()):
        return None
    if types.is_boolean(kind) or (types.is_integer(kind) and kind != pa.uint64()):
        return pa.int64()
    if types.is_floating(kind):
        return pa.float64()
    if types.is_date32(kind) or types.is_time32(kind):
        return pa.int32()
    if types.is_temporal(kind) and not types.is_interval(kind):
        return pa.int64()
    return pa.string()


#: (the type of a widened group column's values, its partition type).
PartitionTypes: TypeAlias = tuple[Any, Any]


def partition_types(pa: Any, kind: Any) -> PartitionTypes | None:
    """(the type of the values, the partition type) of a group column of the Arrow type
    `kind` that is widened, None for one that the partition keys as it is."""
    widened = partition_type(pa, kind)
    if widened is None:
        return None
    return (kind.value_type if pa.types.is_dictionary(kind) else kind), widened


def partition_key(pa: Any, key: object, types: PartitionTypes | None) -> object:
    """A group value of `schemes` or `group_totals` as the widened column (of value type
    and partition type `types`; None: not widened) holds it. A text is first read as the
    column's values are read from a CSV ("true", "2024-05-01"), the form in which the
    command line passes them. A value that does not convert stays as it is (it then
    matches no group, or the null group as NULL_GROUP)."""
    if types is None or key is None:
        return key
    value_type, widened = types
    try:
        value = pa.array([key]).cast(value_type) if isinstance(key, str) else pa.array([key], type=value_type)
        return value.cast(widened)[0].as_py()
    except (pa.ArrowException, TypeError, ValueError, OverflowError):
        return key


# ---------------------------------------------------------------------------------------
# Caps

#: With cap_correction, the caps (multiples of the mean weight of a group's raked rows)
#: are widened by this much: max_cap + CAP_CORRECTION, min_cap - CAP_CORRECTION.
CAP_CORRECTION = 0.0001


def upper_cap_room(max_cap: float, cap_correction: bool) -> float:
    """The largest multiple of the mean weight that a weight can reach under ``max_cap``."""
    return max_cap + CAP_CORRECTION if cap_correction else max_cap


def lower_cap_room(min_cap: float, cap_correction: bool) -> float:
    """The smallest multiple of the mean weight that a weight can fall to under ``min_cap``."""
    return min_cap - CAP_CORRECTION if cap_correction else min_cap


def check_caps(min_cap: float | None, max_cap: float | None) -> None:
    """Raises the ValueError of caps that no weighting can meet. The caps are multiples of
    the mean weight of a group's raked rows: the weights average 1 on that scale, so some
    weight is 1 or more (max_cap below 1 cannot hold it) and some weight is 1 or less
    (min_cap above 1 cannot lift it); a cap is a number, 0 or more; min_cap above max_cap
    leaves no room between them."""
    for name, cap in (("min_cap", min_cap), ("max_cap", max_cap)):
        if cap is not None and not cap >= 0.0:
            raise ValueError(f"{name} is {cap!r}; a cap is a multiple of the mean weight, a number 0 or more")
    if min_cap is not None and max_cap is not None and min_cap > max_cap:
        raise ValueError(f"min_cap={min_cap!r} is above max_cap={max_cap!r}: no weight can lie between them")
    if max_cap is not None and max_cap < 1.0:
        raise ValueError(f"max_cap={max_cap!r} cannot be met: the caps are multiples of the mean weight, and the "
                         f"weights cannot all stay below {max_cap!r} times their mean; max_cap must be 1 or more")
    if min_cap is not None and min_cap > 1.0:
        raise ValueError(f"min_cap={min_cap!r} cannot be met: the caps are multiples of the mean weight, and the "
                         f"weights cannot all reach {min_cap!r} times their mean; min_cap must be 1 or less")


# ---------------------------------------------------------------------------------------
# Rows to weight


#: The widest ratio of the largest to the smallest positive frequency that the raking
#: carries: on the scale where the largest is about 1, a frequency this much smaller is
#: still a normal double.
FREQUENCY_RANGE = 2.0**1000


def frequency_range_error(frequency: str, low: float | None, high: float | None) -> ValueError | None:
    """The error of positive frequencies from ``low`` to ``high`` that span more than
    FREQUENCY_RANGE (None when they do not): the raking would count the smallest as no
    respondents at all, and its weights would answer nothing (a row of 1e-300 respondents
    that must carry half of 1e300)."""
    if low is None or high is None or not math.isfinite(high) or not high > low * FREQUENCY_RANGE:
        return None
    return ValueError(f"the frequencies in column {frequency!r} range too widely (from {low:g} to {high:g}) "
                      f"for the raking to reach its targets in doubles; rescale or trim the column")


def check_frequency_range(frequency: str, frequencies: Any) -> None:
    """frequency_range_error of the positive values of a pyarrow array or column, raised."""
    import pyarrow.compute as pc

    values = pc.cast(frequencies, "float64")
    positive = pc.filter(values, pc.greater(values, 0.0))
    if len(positive) == 0:
        return
    bounds = pc.min_max(positive).as_py()
    error = frequency_range_error(frequency, bounds["min"], bounds["max"])
    if error is not None:
        raise error


def beyond_doubles(base_weight: str | None, frequency: str | None) -> ValueError:
    """The error of rows to weight whose base weights times frequencies sum beyond the range
    of a double (base weights and frequencies of 1e300 each): the raking starts from the
    base weights divided by their mean and ends scaled to that sum, neither of which a
    double then holds."""
    if base_weight is not None and frequency is not None:
        what = f"the base weights {base_weight!r} times the frequencies {frequency!r}"
    elif base_weight is not None:
        what = f"the base weights {base_weight!r}"
    else:
        what = f"the frequencies {frequency!r}"
    return ValueError(f"{what} of the rows to weight sum beyond the range of a double (inf), which the "
                      f"raking cannot scale from; scale them down")


def weights_beyond_doubles(group: str | None = None) -> ValueError:
    """The error of a raking whose weights a double cannot hold (a row that stands for 1e-300
    respondents and must carry a share of 1e300 of them): not an answer to write."""
    where = "" if group is None else f" of the group {group!r}"
    return ValueError(f"a weight{where} lies beyond the range of a double (inf or NaN): the base weights, "
                      f"frequencies and total span too many orders of magnitude for these targets (a row that "
                      f"stands for 1e-300 respondents and must carry a share of 1e300 of them); bring them "
                      f"closer together")


def weights_below_doubles(by: Sequence[str], group: Any, base_weight: str | None, frequency: str | None,
                          fixed_total: bool) -> ValueError:
    """The error of quelm.rake for a group whose smallest weight would come below the
    smallest double (a base weight of 1e-300 in a group scaled down by 1e-300): the rows'
    weights would be written as 0. ``fixed_total``: a total (or count targets) set the sum."""
    where = ""
    if by:
        values = group if len(by) > 1 else (group,)
        where = " in the group " + ", ".join(f"{name}='{partition_text(v)}'" for name, v in zip(by, values))
    rescale = ""
    if base_weight is not None:
        rescale = f" or rescale the base weights in column '{base_weight}'"
    if frequency is not None:
        rescale += (" and" if base_weight is not None else " or rescale") + f" the frequencies in column '{frequency}'"
    total = "; give another total=" if fixed_total else "; give total="
    return ValueError(f"the weights{where} would come below the smallest double (5e-324){total}{rescale}")


def left_out_where(targets: Sequence[str] = (), base_weight: str | None = None,
                   frequency: str | None = None) -> str:
    """Where the value that leaves rows out stands, as the error of ``nothing_to_weight``
    names it: "the target column 'sex'", "the base weight 'w' or the frequency 'n'", ..."""
    parts = []
    if targets:
        parts.append(f"the target column{'s' if len(targets) > 1 else ''} {', '.join(map(repr, targets))}")
    if base_weight is not None:
        parts.append(f"the base weight {base_weight!r}")
    if frequency is not None:
        parts.append(f"the frequency {frequency!r}")
    return " or ".join(parts)


def nothing_to_weight(left_out: Mapping[tuple[str, str], int]) -> ValueError:
    """The error of a weighting call that has no row to weight, to raise. ``left_out``: the
    rows of the groups with targets, each left out of the raking, by (what they hold: "a
    null" or "a 0", where: ``left_out_where``); empty for a table without rows.

    A call whose groups have no targets at all is not such a call: their rows keep their
    base weights. With ``by``, a group whose rows are all left out is "not raked" while
    another group rakes rows; the error is for a call in which no group rakes a row."""
    parts = [f"{rows} for {what} in {where}" for (what, where), rows in left_out.items() if rows]
    if not parts:
        return ValueError("there is no row to weight: the table has no rows")
    reasons = ", ".join(parts[:-1]) + " and " + parts[-1] if len(parts) > 1 else "".join(parts)
    return ValueError(f"there is no row to weight: every row is left out, {reasons}")


# ---------------------------------------------------------------------------------------
# Calibration: totals, distances and bounds on the adjustment factor g = weight / base weight

#: The distances of quelm.calibrate: linear (GREG), raking (multiplicative), logit.
CALIBRATION_METHODS = ("linear", "raking", "logit")

#: A continuous total: (numeric column, its population total).
Continuous: TypeAlias = tuple[tuple[str, float], ...]


def read_totals(totals: object, totals_are: str = "auto") -> tuple[Scheme, Continuous]:
    """The ``totals`` of quelm.calibrate split into its categorical margins (a column, or a
    tuple of columns, -> {category: count}; read as quelm.rake reads targets, so
    proportions and percentages are taken too) and its continuous totals (a column -> a
    number: the population total of that numeric column). A column is one or the other."""
    if not isinstance(totals, Mapping):
        raise TypeError(f"totals must be a mapping, not {type(totals).__name__!r}")
    categorical: dict[Any, Any] = {}
    continuous: list[tuple[str, float]] = []
    for key, value in totals.items():
        if isinstance(value, Mapping):
            categorical[key] = value
            continue
        if not isinstance(key, str):
            raise TypeError(f"totals[{key!r}]: a continuous total belongs to one column name, and a "
                            f"crossed margin maps its categories to counts")
        if isinstance(value, (bool, str, bytes)) or value is None:
            raise TypeError(f"totals[{key!r}] must be a mapping of categories to counts or a number "
                            f"(the column's population total), not {type(value).__name__!r}")
        try:
            number = float(value)  # type: ignore[arg-type]
        except (TypeError, ValueError):
            raise TypeError(f"totals[{key!r}] must be a mapping of categories to counts or a number "
                            f"(the column's population total), not {type(value).__name__!r}") from None
        if not math.isfinite(number):
            raise ValueError(f"totals[{key!r}] is {number!r}; a population total is a finite number")
        continuous.append((key, number))
    margins = read_targets(categorical, "totals", totals_are, null_category=True) if categorical else ()
    both = sorted({c for m in margins for c in m.columns} & {c for c, _ in continuous})
    if both:
        raise ValueError(f"totals: column '{both[0]}' is given both category totals and a numeric total; "
                         f"it is one or the other")
    if not margins and not continuous:
        raise ValueError("totals is empty: give a margin of category counts or a column's total")
    return margins, tuple(continuous)


def calibration_population(margins: Scheme, population: float | None) -> float | None:
    """The population size of a calibration (the total of its intercept): ``population``
    when given (it must agree with the count margins, as they must agree with each
    other), else that of the count margins; None when neither gives one."""
    implied = scheme_population(margins, "totals")
    for margin in margins:
        # Every calibrated row is in one of a margin's categories (a category without a
        # total is refused), so its totals add up to the population: shares must sum to 1.
        if not margin.counts and not abs(math.fsum(s for _, s in margin.proportions()) - 1.0) <= POPULATION_TOLERANCE:
            whole = "100" if margin.percent else "1"
            raise ValueError(f"totals: the shares of margin '{margin.name}' sum to {margin.total:g}, not {whole}: "
                             f"every calibrated row is in one of its categories, so no weights meet them and sum "
                             f"to the population; give shares that sum to {whole}, or counts (totals_are='counts' reads "
                             f"them so)")
    if population is None:
        return implied
    if not (math.isfinite(population) and population > 0.0):
        raise ValueError(f"population must be a positive finite number (the population size), not {population!r}")
    if implied is not None and not abs(implied - population) <= POPULATION_TOLERANCE * population:
        raise ValueError(f"population is {population_text(population)} but the margins in counts sum to "
                         f"{population_text(implied)}; no weights sum to both")
    return population


def calibration_method(method: object) -> str:
    """``method`` checked: one of CALIBRATION_METHODS."""
    if not isinstance(method, str):
        raise TypeError(f"method must be a str, one of {', '.join(map(repr, CALIBRATION_METHODS))}, "
                        f"not {type(method).__name__!r}")
    if method not in CALIBRATION_METHODS:
        raise ValueError(f"method must be one of {', '.join(map(repr, CALIBRATION_METHODS))}, not {method!r}")
    return method


def calibration_bounds(method: str, bounds: object) -> tuple[float, float] | None:
    """``bounds`` = (L, U) on g, checked: L < 1 < U (g = 1 keeps the base weight, and every
    calibration starts there), neither NaN; ``logit`` needs both, finite. None: unbounded
    (not for logit)."""
    if bounds is None:
        if method == "logit":
            raise ValueError("method 'logit' needs bounds=(L, U) with L < 1 < U, both finite")
        return None
    if isinstance(bounds, (str, bytes)) or not isinstance(bounds, Sequence) or len(bounds) != 2:
        raise TypeError(f"bounds must be a pair (L, U) of numbers, not {bounds!r}")
    try:
        low, high = float(bounds[0]), float(bounds[1])
    except (TypeError, ValueError):
        raise TypeError(f"bounds must be a pair (L, U) of numbers, not {bounds!r}") from None
    if math.isnan(low) or math.isnan(high) or not low < 1.0 < high:
        raise ValueError(f"bounds must satisfy L < 1 < U (g = 1 keeps a base weight), not ({low!r}, {high!r})")
    if method == "logit" and not (math.isfinite(low) and math.isfinite(high)):
        raise ValueError(f"method 'logit' needs finite bounds, not ({low!r}, {high!r})")
    return low, high
