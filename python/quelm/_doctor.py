"""The doctor: findings about a weighting's data and targets, before or after the raking.

``quelm.check`` reads the columns a weighting uses once (one ``group_by`` over the group
columns, the margin columns and the weights, in pyarrow), so the checks run on the occupied
cells, not on the rows. Each finding says what is wrong and what to do about it. A trial
raking (or the finished one, for ``check(raked)``) adds what only a run can tell: which
margin and category a weighting that did not converge leaves furthest from its target, and
whether the caps, the iteration budget or a contradiction between margins holds it there.

Shares are read as the raking reads them: per margin, percentages when they sum to more
than 1.5; a category with a share of zero or less, or without rows, is never adjusted.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

from quelm._rake import Raked, _by_columns, _margins, _partition_key, _partition_types

#: A category needs weights this many times its share under the base weights: it is sparse.
SPARSE_FACTOR = 5.0
#: A category with fewer rows than this that needs weights at least FEW_ROWS_FACTOR times
#: its share is sparse too: its weight rests on a handful of respondents.
FEW_ROWS = 5
FEW_ROWS_FACTOR = 2.0
#: Shares that sum to within this of 1 sum to 1.
SUM_TOLERANCE = 1e-6
#: Margins covering every row whose totals differ by more than this disagree.
TOTALS_TOLERANCE = 1e-6
#: How many categories a message lists before it says "and N more".
LIST_AT_MOST = 3

SEVERITIES = ("error", "warning", "info")


@dataclass(frozen=True)
class Finding:
    """One finding of the doctor.

    ``severity`` is "error" (the weighting cannot do what it is asked), "warning" (it can,
    at a cost or not quite as asked) or "info". ``code`` names the kind of finding
    (``"missing-category"``, ``"structural-zero"``, ``"not-converged"``, ...; the list is in
    docs/doctor.md). ``margin`` is the margin's column name (a crossed margin's names joined
    by " x "), ``category`` the category's text (a crossed category's keys joined by " x "),
    ``group`` the group's value as ``Raked.results`` keys it (None without ``by``). The
    ``message`` says what is wrong and what to do.
    """

    severity: str
    code: str
    message: str
    margin: str | None = None
    category: str | None = None
    group: Any = None

    def __str__(self) -> str:
        return f"{self.severity}: {self.message}"


# ---------------------------------------------------------------------------------------
# Texts


def _margin_name(columns: Sequence[str]) -> str:
    return " x ".join(columns)


def _category_text(keys: Sequence[Any]) -> str:
    return " x ".join("null" if k is None else str(k) for k in keys)


def _quoted(keys: Sequence[Any]) -> str:
    return f'"{_category_text(keys)}"'


def _listed(items: Sequence[str]) -> str:
    shown = ", ".join(items[:LIST_AT_MOST])
    if len(items) > LIST_AT_MOST:
        shown += f" and {len(items) - LIST_AT_MOST} more"
    return shown


def _pct(share: float) -> str:
    return f"{100.0 * share:.3g}%"


def _group_text(group: Any, by_columns: Sequence[str]) -> str:
    if not by_columns:
        return ""
    values = group if len(by_columns) > 1 else (group,)
    return "in the group " + ", ".join(f"{c}={'null' if v is None else v}" for c, v in zip(by_columns, values)) + ": "


def _key_text(value: Any) -> str:
    """A group value or a scheme key as the schemes compare them."""
    if value is None:
        return "__null__"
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


# ---------------------------------------------------------------------------------------
# Reading the data


def _pyarrow() -> Any:
    try:
        import pyarrow
    except ImportError:
        raise ImportError("quelm.check reads the data with pyarrow: pip install pyarrow") from None
    return pyarrow


def _as_table(data: Any) -> Any:
    pa = _pyarrow()
    if isinstance(data, pa.Table):
        table = data
    elif isinstance(data, pa.RecordBatch):
        table = pa.Table.from_batches([data])
    elif type(data).__module__.split(".")[0] == "pandas":
        table = pa.Table.from_pandas(data, preserve_index=False)
    else:
        table = pa.table(data)
    # Text views (polars hands them out) as plain texts: pyarrow's take and group_by read those.
    for i, column in enumerate(table.schema):
        if pa.types.is_string_view(column.type):
            table = table.set_column(i, column.name, table.column(i).cast(pa.string()))
    return table


def _key_column(column: Any) -> tuple[Any, str]:
    """A margin column as the category keys the raking sees ("int", "text" or "other")."""
    pa = _pyarrow()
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


def _plain_column(column: Any) -> Any:
    pa = _pyarrow()
    if pa.types.is_dictionary(column.type):
        return column.cast(column.type.value_type)
    return column


# ---------------------------------------------------------------------------------------
# The call being checked


@dataclass
class _Call:
    data: Any
    targets: Any
    by: list[str]
    schemes: Any
    default_scheme: Any
    options: dict[str, Any]

    @property
    def base_weight(self) -> str | None:
        return self.options.get("base_weight")

    @property
    def frequency(self) -> str | None:
        return self.options.get("frequency")


_RAKE_OPTIONS = ("group_totals", "base_weight", "frequency", "min_cap", "max_cap", "max_iterations",
                 "convergence_threshold", "cap_correction", "drop_nulls", "total", "weight_column")


@dataclass
class _TargetSet:
    """One targets mapping, normalised: margins with their shares after the percent rule."""

    source: Any  # the scheme key, or None for targets / the default scheme
    margins: list[tuple[tuple[str, ...], list[tuple[tuple[Any, ...], float]], bool]]

    @classmethod
    def of(cls, targets: Any, argument: str, source: Any) -> _TargetSet:
        margins = []
        for columns, shares in _margins(targets, argument):
            total = sum(share for _, share in shares)
            percent = total > 1.5
            margins.append((columns, [(k, s / 100.0 if percent else s) for k, s in shares], percent))
        return cls(source, margins)

    def columns(self) -> list[str]:
        out: list[str] = []
        for columns, _, _ in self.margins:
            out.extend(c for c in columns if c not in out)
        return out


# ---------------------------------------------------------------------------------------
# Checks of the targets alone


def _check_shares(target_set: _TargetSet, group: Any, out: list[Finding]) -> None:
    where = "" if target_set.source is None else f"the scheme {target_set.source!r}: "
    for columns, shares, percent in target_set.margins:
        name = _margin_name(columns)
        for keys, share in shares:
            if share < 0 or math.isnan(share):
                out.append(Finding(
                    "error", "negative-share",
                    f"{where}category {_quoted(keys)} of margin '{name}' has the share {share:g}: the raking "
                    f"ignores it and never adjusts its rows; give it a share of 0 or more",
                    name, _category_text(keys), group))
        total = sum(s for _, s in shares)
        if shares and abs(total - 1.0) > SUM_TOLERANCE:
            read = (f"{100.0 * total:.6g} (read as percentages)" if percent
                    else f"{total:.6g} (read as proportions)")
            out.append(Finding(
                "warning", "share-sum",
                f"{where}the shares of margin '{name}' sum to {read}, not to "
                f"{'100' if percent else '1'}: the rows it adjusts get {_pct(total)} of the weight; "
                f"scale them to sum to {'100' if percent else '1'}",
                name, None, group))


# ---------------------------------------------------------------------------------------
# Cells


class _Cells:
    """The occupied cells of the weighting: one entry per distinct combination of group
    values and margin keys, with the rows (frequencies counted), their base weight and,
    after a run, their final weight."""

    def __init__(self, table: Any, call: _Call, columns: list[str], weight_column: str | None):
        pa = _pyarrow()
        import pyarrow.compute as pc

        self.columns = columns
        self.kinds: dict[str, str] = {}
        arrays: dict[str, Any] = {}
        for i, column in enumerate(call.by):
            arrays[f"g{i}"] = _plain_column(table.column(column))
        for i, column in enumerate(columns):
            arrays[f"k{i}"], self.kinds[column] = _key_column(table.column(column))
        n = table.num_rows
        frequency = (table.column(call.frequency).cast(pa.float64()) if call.frequency
                     else pa.chunked_array([pa.nulls(n, pa.float64()).fill_null(1.0)]))
        base = table.column(call.base_weight).cast(pa.float64()) if call.base_weight else None
        keep = pc.and_(pc.is_valid(frequency), pc.greater(frequency, 0.0))
        if base is not None:
            keep = pc.and_(keep, pc.and_(pc.is_valid(base), pc.greater(base, 0.0)))
        keep = pc.fill_null(keep, False)
        self.left_out_weight = n - pc.sum(keep.cast(pa.int64())).as_py() if n else 0
        arrays["f"] = frequency
        arrays["w"] = pc.multiply(frequency, base) if base is not None else frequency
        if weight_column is not None:
            final = table.column(weight_column).cast(pa.float64())
            arrays["v"] = pc.multiply(final, frequency)
        prepared = pa.table(arrays).filter(keep)
        keys = [name for name in arrays if name[0] in "gk"]
        sums = [(name, "sum") for name in ("f", "w", "v") if name in arrays]
        grouped = prepared.group_by(keys, use_threads=False).aggregate(sums) if keys else (
            prepared.group_by([], use_threads=False).aggregate(sums) if prepared.num_rows else None)
        self.rows: list[dict[str, Any]] = [] if grouped is None else grouped.to_pylist()
        self.by = call.by
        self.has_final = weight_column is not None

    def groups(self) -> dict[Any, list[dict[str, Any]]]:
        """The cells of each group, groups in the order of their first cell."""
        out: dict[Any, list[dict[str, Any]]] = {}
        for cell in self.rows:
            values = tuple(cell[f"g{i}"] for i in range(len(self.by)))
            key = None if not self.by else values[0] if len(self.by) == 1 else values
            out.setdefault(key, []).append(cell)
        return out

    def key(self, cell: dict[str, Any], columns: Sequence[str]) -> tuple[Any, ...]:
        return tuple(cell[f"k{self.columns.index(c)}"] for c in columns)


@dataclass
class _Count:
    rows: float = 0.0
    base: float = 0.0
    final: float = 0.0


# ---------------------------------------------------------------------------------------
# Checks of one group's data against its targets


class _GroupCheck:
    def __init__(self, call: _Call, cells: _Cells, group: Any, group_cells: list[dict[str, Any]],
                 target_set: _TargetSet, out: list[Finding]):
        self.call = call
        self.cells = cells
        self.group = group
        self.target_set = target_set
        self.out = out
        self.where = _group_text(group, call.by)
        columns = target_set.columns()
        drop = call.options.get("drop_nulls", True)
        self.cells_in = [c for c in group_cells
                         if not drop or all(c[f"k{cells.columns.index(col)}"] is not None for col in columns)]
        self.n = sum(c["f_sum"] for c in self.cells_in)
        self.base_total = sum(c["w_sum"] for c in self.cells_in)
        self.final_total = sum(c["v_sum"] or 0.0 for c in self.cells_in) if cells.has_final else 0.0
        self.counts: dict[tuple[str, ...], dict[tuple[Any, ...], _Count]] = {}
        for margin, _, _ in target_set.margins:
            per: dict[tuple[Any, ...], _Count] = {}
            for c in self.cells_in:
                count = per.setdefault(cells.key(c, margin), _Count())
                count.rows += c["f_sum"]
                count.base += c["w_sum"]
                if cells.has_final:
                    count.final += c["v_sum"] or 0.0
            self.counts[margin] = per
        self.missing: set[tuple[str, ...]] = set()

    def add(self, severity: str, code: str, message: str, margin: Sequence[str] | None = None,
            keys: Sequence[Any] | None = None) -> None:
        self.out.append(Finding(severity, code, self.where + message,
                                None if margin is None else _margin_name(margin),
                                None if keys is None else _category_text(keys), self.group))

    def active(self, margin: tuple[str, ...], shares: list[tuple[tuple[Any, ...], float]]) -> dict[tuple[Any, ...], float]:
        counts = self.counts[margin]
        return {k: s for k, s in shares if s > 0 and k in counts and counts[k].rows > 0}

    def run(self) -> None:
        if self.n == 0:
            return
        for margin, shares, _ in self.target_set.margins:
            self.check_keys(margin, shares)
        for margin, shares, _ in self.target_set.margins:
            self.check_sparse(margin, shares)
        self.check_caps()
        self.check_totals()
        self.check_structural_zeros()

    def check_keys(self, margin: tuple[str, ...], shares: list[tuple[tuple[Any, ...], float]]) -> None:
        name = _margin_name(margin)
        counts = self.counts[margin]
        kinds = [self.cells.kinds[c] for c in margin]
        targeted = {k for k, _ in shares}
        for keys, share in shares:
            wrong = [(c, k) for c, k, kind in zip(margin, keys, kinds)
                     if (kind == "int" and isinstance(k, str)) or (kind == "text" and not isinstance(k, str))]
            if wrong:
                column, key = wrong[0]
                holds = "numbers" if self.cells.kinds[column] == "int" else "texts"
                self.add("error", "key-type",
                         f"category {_quoted(keys)} of margin '{name}' is {'a text' if isinstance(key, str) else 'a number'}, "
                         f"but '{column}' holds {holds}: write the key as "
                         f"{'a number' if holds == 'numbers' else 'a text'}", margin, keys)
                self.missing.add(margin)
                continue
            if share > 0 and (keys not in counts or counts[keys].rows == 0):
                self.missing.add(margin)
                if set(margin) & set(self.call.by):
                    continue  # the margin-is-group finding says it
                present = sorted((k for k in counts if k not in targeted and None not in k), key=str)
                hint = (f" (the data has {_listed([_quoted(k) for k in present])} without a target: a spelling?)"
                        if present else "")
                self.add("error", "missing-category",
                         f"no row carries category {_quoted(keys)} of margin '{name}' (target {_pct(share)}), so "
                         f"this margin cannot be met{hint}; drop the category and rescale the other shares, "
                         f"or merge it into a category that has rows", margin, keys)
                self.missing.add(margin)
        for keys, count in counts.items():
            share = dict(shares).get(keys)
            if None in keys:
                self.add("warning", "untargeted-category",
                         f"{count.rows:g} rows have a null in margin '{name}' and are raked without a category "
                         f"of it, so this margin never adjusts them; give the nulls a category of their own "
                         f"with a target, or leave them out (drop_nulls=True)", margin, None)
            elif share is None:
                self.add("warning", "untargeted-category",
                         f"{count.rows:g} rows ({_pct(count.rows / self.n)}) carry category {_quoted(keys)} of "
                         f"margin '{name}', which has no target: this margin never adjusts them; add a target "
                         f"for it or merge it into a category that has one", margin, keys)
            elif share == 0:
                self.add("warning", "zero-share",
                         f"category {_quoted(keys)} of margin '{name}' has the share 0 but {count.rows:g} rows: "
                         f"the raking does not drive them to zero, it leaves them unadjusted; filter those "
                         f"rows out before raking if they should not count", margin, keys)

    def factor(self, count: _Count, share: float) -> float:
        return share / (count.base / self.base_total) if count.base > 0 else math.inf

    def merge_hint(self, margin: tuple[str, ...], shares: list[tuple[tuple[Any, ...], float]],
                   keys: tuple[Any, ...]) -> str:
        """The neighbour (in the order of the targets) to merge the category with, and what the
        merged category would need."""
        counts = self.counts[margin]
        order = [k for k, s in shares if s > 0 and k in counts]
        if keys not in order or len(order) < 3:
            return ""
        at = order.index(keys)
        best = None
        for other in (order[at - 1] if at > 0 else None, order[at + 1] if at + 1 < len(order) else None):
            if other is None:
                continue
            share = dict(shares)[keys] + dict(shares)[other]
            merged = _Count(counts[keys].rows + counts[other].rows, counts[keys].base + counts[other].base)
            factor = self.factor(merged, share)
            if best is None or factor < best[1]:
                best = (other, factor)
        if best is None:
            return ""
        return (f"; merge it with its neighbour {_quoted(best[0])} (together they need "
                f"{best[1]:.3g} times their share) or lower its target")

    def check_sparse(self, margin: tuple[str, ...], shares: list[tuple[tuple[Any, ...], float]]) -> None:
        name = _margin_name(margin)
        counts = self.counts[margin]
        cap = self.call.options.get("max_cap")
        for keys, share in self.active(margin, shares).items():
            count = counts[keys]
            factor = self.factor(count, share)
            if cap is not None and share > self.cap_room(cap) * count.rows / self.n:
                continue  # the cap finding says it
            if factor >= SPARSE_FACTOR or (count.rows < FEW_ROWS and factor >= FEW_ROWS_FACTOR):
                base = "under the base weights" if self.call.base_weight else "of the rows"
                self.add("warning", "sparse-category",
                         f"category {_quoted(keys)} of margin '{name}' has {count.rows:g} rows "
                         f"({_pct(count.base / self.base_total)} {base}) for a target of {_pct(share)}: its "
                         f"weights must grow about {factor:.3g} times" + self.merge_hint(margin, shares, keys),
                         margin, keys)

    def cap_room(self, cap: float) -> float:
        return cap + 0.0001 if self.call.options.get("cap_correction", True) else cap

    def check_caps(self) -> None:
        low = self.call.options.get("min_cap")
        high = self.call.options.get("max_cap")
        if low is None and high is None:
            return
        for margin, shares, _ in self.target_set.margins:
            name = _margin_name(margin)
            counts = self.counts[margin]
            for keys, share in self.active(margin, shares).items():
                row_share = counts[keys].rows / self.n
                if high is not None and share > self.cap_room(high) * row_share:
                    self.add("error", "cap-infeasible",
                             f"category {_quoted(keys)} of margin '{name}' holds {_pct(row_share)} of the rows "
                             f"for a target of {_pct(share)}: with max_cap={high:g} its rows reach at most "
                             f"{_pct(self.cap_room(high) * row_share)}; raise max_cap to at least "
                             f"{share / row_share:.3g}" + self.merge_hint(margin, shares, keys), margin, keys)
                if low is not None and share < (low - 0.0001 if self.call.options.get("cap_correction", True)
                                                else low) * row_share:
                    self.add("error", "cap-infeasible",
                             f"category {_quoted(keys)} of margin '{name}' holds {_pct(row_share)} of the rows "
                             f"for a target of {_pct(share)}: with min_cap={low:g} its rows keep at least "
                             f"{_pct(low * row_share)}; lower min_cap to at most {share / row_share:.3g}",
                             margin, keys)

    def check_totals(self) -> None:
        """Margins that adjust every row must ask for the same total weight."""
        covering = []
        for margin, shares, _ in self.target_set.margins:
            if margin in self.missing:
                continue
            active = self.active(margin, shares)
            if all(k in active for k in self.counts[margin]):
                covering.append((margin, sum(active.values())))
        for margin, total in covering[1:]:
            first, first_total = covering[0]
            if abs(total - first_total) > TOTALS_TOLERANCE:
                self.add("error", "totals-disagree",
                         f"margins '{_margin_name(first)}' and '{_margin_name(margin)}' both adjust every row "
                         f"but their shares sum to {first_total:.6g} and {total:.6g}: no weighting can meet "
                         f"both; make the shares of every margin sum to 1 (or 100)", margin)

    def check_structural_zeros(self) -> None:
        """A category of margin A whose rows all lie where margin B adjusts nothing (categories
        with a zero share or none), while B already hands out the weight that A leaves for them."""
        margins = self.target_set.margins
        for a, a_shares, _ in margins:
            if a in self.missing:
                continue
            a_active = self.active(a, a_shares)
            if not all(k in a_active for k in self.counts[a]):
                continue  # A does not fix the total weight
            a_total = sum(a_active.values())
            for b, b_shares, _ in margins:
                if b == a or b in self.missing:
                    continue
                b_active = self.active(b, b_shares)
                inside: dict[tuple[Any, ...], float] = {}
                outside: dict[tuple[Any, ...], set[tuple[Any, ...]]] = {}
                for cell in self.cells_in:
                    a_key = self.cells.key(cell, a)
                    b_key = self.cells.key(cell, b)
                    if b_key in b_active:
                        inside[a_key] = inside.get(a_key, 0.0) + cell["f_sum"]
                    else:
                        outside.setdefault(a_key, set()).add(b_key)
                self.check_nested(a, a_active, b, b_active)
                stranded = [k for k in a_active if inside.get(k, 0.0) == 0]
                need = sum(a_active[k] for k in stranded)
                room = a_total - sum(b_active.values())
                if not stranded or need <= room + TOTALS_TOLERANCE:
                    continue
                for keys in stranded:
                    places = sorted(outside.get(keys, set()), key=str)
                    self.add("error", "structural-zero",
                             f"all rows of category {_quoted(keys)} of margin '{_margin_name(a)}' (target "
                             f"{_pct(a_active[keys])}) fall in categories of margin '{_margin_name(b)}' that "
                             f"have a zero share or none ({_listed([_quoted(k) for k in places])}), while "
                             f"'{_margin_name(b)}' gives {_pct(sum(b_active.values()))} of the weight to its "
                             f"other categories: no weighting can meet both; give those categories of "
                             f"'{_margin_name(b)}' their share, or merge {_quoted(keys)} into a category of "
                             f"'{_margin_name(a)}' that they share rows with", a, keys)

    def check_nested(self, a: tuple[str, ...], a_active: dict[tuple[Any, ...], float], b: tuple[str, ...],
                     b_active: dict[tuple[Any, ...], float]) -> None:
        """Categories of A whose rows all lie in one category d of B cannot together get a
        larger share than d."""
        homes: dict[tuple[Any, ...], set[tuple[Any, ...]]] = {}
        for cell in self.cells_in:
            homes.setdefault(self.cells.key(cell, a), set()).add(self.cells.key(cell, b))
        a_total = sum(a_active.values())
        b_total = sum(b_active.values())
        if a_total <= 0 or b_total <= 0:
            return
        for d, d_share in b_active.items():
            nested = [k for k in a_active if homes.get(k) == {d}]
            need = sum(a_active[k] for k in nested) / a_total
            if nested and need > d_share / b_total + TOTALS_TOLERANCE:
                listed = _listed([_quoted(k) for k in nested])
                self.add("error", "structural-zero",
                         f"all rows of {listed} of margin '{_margin_name(a)}' (together {_pct(need)}) lie in "
                         f"category {_quoted(d)} of margin '{_margin_name(b)}' (target {_pct(d_share / b_total)}), "
                         f"so they cannot get more weight than it: no weighting can meet both; check the targets, "
                         f"or find the rows that the data lacks outside {_quoted(d)}", a, nested[0])

    def gaps(self) -> list[tuple[float, tuple[str, ...], tuple[Any, ...], float, float]]:
        """(|gap|, margin, category, weighted share, target) of every active category, on the
        final weights; largest first."""
        out = []
        if not self.final_total:
            return out
        for margin, shares, _ in self.target_set.margins:
            counts = self.counts[margin]
            for keys, share in self.active(margin, shares).items():
                weighted = counts[keys].final / self.final_total
                out.append((abs(weighted - share), margin, keys, weighted, share))
        out.sort(key=lambda g: -g[0])
        return out


# ---------------------------------------------------------------------------------------
# After the run


def _group_rows(table: Any, by: list[str], group: Any) -> Any:
    import pyarrow.compute as pc

    values = group if len(by) > 1 else (group,)
    mask = None
    for column, value in zip(by, values):
        data = _plain_column(table.column(column))
        test = pc.is_null(data) if value is None else pc.fill_null(pc.equal(data, value), False)
        mask = test if mask is None else pc.and_(mask, test)
    return table.filter(mask)


def _rake_alone(table: Any, targets: Mapping[Any, Any], call: _Call, **changes: Any) -> Any:
    """The RakeResult of raking ``table`` (one group's rows) to ``targets`` alone."""
    from quelm._rake import rake

    options = {k: call.options[k] for k in ("base_weight", "frequency", "min_cap", "max_cap", "max_iterations",
                                            "convergence_threshold", "cap_correction", "drop_nulls")
               if k in call.options}
    options.update(changes)
    options["weight_column"] = "__quelm_check_weight"
    return rake(table, targets, **options).results


def _targets_mapping(check: _GroupCheck, margins: Sequence[tuple[str, ...]]) -> dict[Any, Any]:
    """The group's targets for the given margins, without the categories that the group has no
    rows of (a grouped run ignores them; raked alone, a text key without rows is an error)."""
    out: dict[Any, Any] = {}
    for columns, shares, _ in check.target_set.margins:
        if columns in margins:
            counts = check.counts[columns]
            out[columns if len(columns) > 1 else columns[0]] = {
                (k if len(columns) > 1 else k[0]): s for k, s in shares if k in counts}
    return out


def _not_converged(check: _GroupCheck, result: Any, table: Any, out: list[Finding]) -> None:
    call = check.call
    gaps = check.gaps()
    if not gaps:
        return
    gap, margin, keys, weighted, share = gaps[0]
    name = _margin_name(margin)
    head = (f"the weighting did not converge ({'stalled' if result.stalled else 'ran out of iterations'} after "
            f"{result.iterations} iterations); the largest gap is category {_quoted(keys)} of margin '{name}', "
            f"weighted {_pct(weighted)} for a target of {_pct(share)}: ")
    rows = _group_rows(table, call.by, check.group) if call.by else table
    capped = call.options.get("min_cap") is not None or call.options.get("max_cap") is not None
    all_targets = _targets_mapping(check, [m for m, _, _ in check.target_set.margins])
    if capped:
        free = _rake_alone(rows, all_targets, call, min_cap=None, max_cap=None)
        if free.converged:
            check.add("error", "not-converged",
                      head + f"the caps hold it there, since without them the weighting converges (weights up "
                      f"to {free.weight_max:.3g} times the average, efficiency {free.efficiency:.0f}%); raise "
                      f"max_cap towards {free.weight_max:.3g}, loosen min_cap, or merge sparse categories",
                      margin, keys)
            return
        result = free
    if not result.stalled and result.iterations >= call.options.get("max_iterations", 1000):
        check.add("error", "not-converged",
                  head + f"it was still closing the gap when max_iterations ({result.iterations}) ran out; "
                  f"raise max_iterations", margin, keys)
        return
    if set(margin) & set(call.by):
        check.add("error", "not-converged", head + f"'{name}' is also a by column, so each group holds one of "
                  f"its categories and cannot meet its other targets; drop it from the targets", margin, keys)
        return
    partners = []
    for other, _, _ in check.target_set.margins:
        if other == margin:
            continue
        pair = _rake_alone(rows, _targets_mapping(check, [margin, other]), call,
                           min_cap=None, max_cap=None)
        if not pair.converged:
            partners.append(f"'{_margin_name(other)}'")
    if partners:
        cause = (f"margin '{name}' contradicts {_listed(partners)}: raked together, without caps, they do not "
                 f"converge either; look at the structural zeros and totals above, or cross-tabulate them")
    else:
        alone = _rake_alone(rows, _targets_mapping(check, [margin]), call, min_cap=None, max_cap=None)
        cause = ("the margin cannot be met even on its own; look at its categories above" if not alone.converged
                 else "the margins contradict each other as a whole (no two of them alone do); "
                      "cross-tabulate them to find empty cells")
    check.add("error", "not-converged", head + cause, margin, keys)


# ---------------------------------------------------------------------------------------
# The entry


def _call_of(raked: Raked) -> _Call:
    call = getattr(raked, "_call", None)
    if call is None:
        raise ValueError("this Raked holds no record of its call; check the data and targets with "
                         "quelm.check(data, targets, ...)")
    return call


def check(
    data: Any,
    targets: Any = None,
    *,
    by: str | Sequence[str] | None = None,
    schemes: Mapping[Any, Any] | None = None,
    default_scheme: Any = None,
    group_totals: Mapping[Any, float] | None = None,
    base_weight: str | None = None,
    frequency: str | None = None,
    min_cap: float | None = None,
    max_cap: float | None = None,
    max_iterations: int = 1000,
    convergence_threshold: float = 0.01,
    cap_correction: bool = True,
    drop_nulls: bool = True,
    total: float | None = None,
    weight_column: str = "weight",
    run: bool = True,
) -> list[Finding]:
    """Findings about a weighting: ``check(data, targets, ...)`` with the arguments of
    ``quelm.rake``, or ``check(raked)`` for a finished run (also ``raked.check()``).

    The checks of the data and targets come first: target categories that no row carries,
    rows whose category has no target, shares below zero or not summing to 1 (or 100),
    margins that adjust every row but ask for different totals, sparse categories that need
    extreme weights, structural zeros, caps that the targets cannot meet, and margins that
    are also ``by`` columns. Then, with ``run`` (the default), a trial raking with the same
    arguments (for ``check(raked)``, the finished run): for each group that did not
    converge, the category with the largest gap and what holds it there (the caps, the
    iteration budget, or a contradiction between margins, found by raking the margin with
    each other margin alone, without caps). A raking that fails gives an error finding with
    its message.

    Returns the findings in that order, group by group. Needs pyarrow.
    """
    raked = data if isinstance(data, Raked) else None
    if raked is not None:
        call = _call_of(raked)
    else:
        by_columns = _by_columns(by)
        if (targets is None) == (schemes is None):
            raise TypeError("give exactly one of targets and schemes")
        if schemes is not None and len(by_columns) != 1:
            raise TypeError("schemes need exactly one by column")
        options = dict(group_totals=group_totals, base_weight=base_weight, frequency=frequency, min_cap=min_cap,
                       max_cap=max_cap, max_iterations=max_iterations, convergence_threshold=convergence_threshold,
                       cap_correction=cap_correction, drop_nulls=drop_nulls, total=total,
                       weight_column=weight_column)
        call = _Call(data, targets, by_columns, schemes, default_scheme, options)
    return _check(call, raked, run)


def _check(call: _Call, raked: Raked | None, run: bool) -> list[Finding]:
    out: list[Finding] = []
    table = _as_table(call.data if raked is None else raked.table)
    names = set(table.column_names)

    sets: list[_TargetSet] = []
    if call.targets is not None:
        sets.append(_TargetSet.of(call.targets, "targets", None))
    else:
        sets.extend(_TargetSet.of(v, f"schemes[{k!r}]", k) for k, v in call.schemes.items())
    default = None if call.default_scheme is None else _TargetSet.of(call.default_scheme, "default_scheme", None)
    for target_set in sets + ([default] if default is not None else []):
        _check_shares(target_set, None if target_set.source is None else target_set.source, out)

    columns: list[str] = []
    for target_set in sets + ([default] if default is not None else []):
        columns.extend(c for c in target_set.columns() if c not in columns)
    missing = False
    for what, names_wanted in (("group column", call.by), ("margin column", columns),
                               ("base weight column", [call.base_weight] if call.base_weight else []),
                               ("frequency column", [call.frequency] if call.frequency else [])):
        for column in names_wanted:
            if column not in names:
                missing = True
                out.append(Finding("error", "missing-column",
                                   f"the {what} '{column}' is not in the data (columns: "
                                   f"{_listed([repr(c) for c in table.column_names])}); was it renamed?",
                                   column if what == "margin column" else None))
    if missing:
        return out

    for column in call.by:
        if column in columns:
            out.append(Finding(
                "error", "margin-is-group",
                f"'{column}' is a margin and also a by column: every group holds one value of it, so its "
                f"targets cannot be met inside any group and every group stalls; drop it from the targets, or "
                f"rake without by (or give each group its share with schemes and group_totals)", column))

    result_of: dict[Any, Any] | None = None
    weights: str | None = None
    if raked is not None:
        result_of = raked.results if isinstance(raked.results, dict) else {None: raked.results}
        weights = call.options.get("weight_column", "weight")
    elif run:
        from quelm._rake import rake

        try:
            trial = rake(table, call.targets, by=call.by or None, schemes=call.schemes,
                         default_scheme=call.default_scheme,
                         **{k: v for k, v in call.options.items()})
        except (ValueError, TypeError) as exc:
            out.append(Finding("error", "raking-failed", f"the raking fails: {exc}"))
        else:
            table = _as_table(trial.table)
            result_of = trial.results if isinstance(trial.results, dict) else {None: trial.results}
            weights = call.options.get("weight_column", "weight")
    if weights is not None and weights not in table.column_names:
        weights = None

    cells = _Cells(table, call, columns, weights)
    if cells.left_out_weight:
        reasons = " or ".join(f"'{c}'" for c in (call.base_weight, call.frequency) if c)
        out.append(Finding("info", "left-out",
                           f"{cells.left_out_weight} rows have a null or zero {reasons} and are left out"))
    # Group values and scheme keys as quelm.rake compares them: a group column of a type that
    # it widens (booleans, dates, ...) in its partition form, a text key read as its values.
    key_types = _partition_types(_pyarrow(), table.schema.field(call.by[0]).type) if call.schemes is not None else None

    def scheme_key(value: Any) -> str:
        return _key_text(_partition_key(_pyarrow(), value, key_types))

    by_scheme = {scheme_key(target_set.source): target_set for target_set in sets} if call.schemes is not None else {}
    checks = []
    for group, group_cells in cells.groups().items():
        if call.targets is not None:
            target_set = sets[0]
        else:
            target_set = by_scheme.get(scheme_key(group), default)
            if target_set is None:
                continue
        group_check = _GroupCheck(call, cells, group, group_cells, target_set, out)
        group_check.run()
        checks.append(group_check)
    if result_of is not None and weights is not None:
        for group_check in checks:
            result = result_of.get(group_check.group)
            if result is not None and result.n_valid > 0 and not result.converged:
                _not_converged(group_check, result, table, out)
    return out
