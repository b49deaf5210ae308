"""What a weighting's table holds against its targets, read on the occupied cells: the
ground that the doctor's checks (quelm._doctor_checks) and the cap search's misses
(quelm._cap) both stand on.

``Cells`` reads the columns a weighting uses once (one pyarrow ``group_by`` over the group
columns, the margin keys and the weights) into its occupied cells, kept as columns.
``Schemes`` holds the call's schemes as proportions (``TargetSet``) and finds the scheme of
each group as quelm.rake finds it (a group column that the partition widens compared in its
widened form, a text key read as the column's values). ``Tally`` adds up the cells of every
group per margin and category (respondents, base weight, final weight) with pyarrow, all
groups at once, so the work grows with the cells and categories, not with their product;
``GroupTally`` is one group's view of it and measures the gaps a run left.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

from quelm._call import RakeCall
from quelm._frames import plain_column, pyarrow
from quelm._findings import pct
from quelm._rules import (Category, Scheme, category_keys, partition_key, partition_text, partition_types,
                          population_text)


def _pyarrow() -> Any:
    return pyarrow("quelm.check reads the data with pyarrow")


@dataclass
class TargetSet:
    """One scheme as the checks read it: per margin its columns, its shares as proportions
    (the percent rule applied) and whether they were given as percentages."""

    source: Any  # the scheme key, or None for the targets / the default scheme
    margins: list[tuple[tuple[str, ...], tuple[tuple[Category, float], ...], bool]]
    #: The population of each margin whose targets are counts.
    populations: dict[tuple[str, ...], float] = field(default_factory=dict)

    @classmethod
    def of(cls, margins: Scheme, source: Any) -> TargetSet:
        return cls(source, [(m.columns, m.proportions(), m.percent) for m in margins],
                   {m.columns: m.total for m in margins if getattr(m, "counts", False)})

    def target(self, margin: tuple[str, ...], share: float) -> str:
        """A target share of ``margin`` as the findings write it: a percentage, or for a
        margin in counts the count and its percentage ("4,421 (71.4%)")."""
        population = self.populations.get(margin)
        if population is None:
            return pct(share)
        return f"{population_text(share * population)} ({pct(share)})"

    def columns(self) -> list[str]:
        out: list[str] = []
        for columns, _, _ in self.margins:
            out.extend(c for c in columns if c not in out)
        return out

    def has(self, margin: tuple[str, ...]) -> bool:
        return any(columns == margin for columns, _, _ in self.margins)

    def shares(self, margin: tuple[str, ...]) -> tuple[tuple[Category, float], ...]:
        """The shares of ``margin`` (as proportions)."""
        return next(shares for columns, shares, _ in self.margins if columns == margin)


# ---------------------------------------------------------------------------------------
# Schemes


class Schemes:
    """The call's schemes as TargetSets: the targets, or every scheme (``sets``) and the
    default scheme (``default``)."""

    def __init__(self, call: RakeCall) -> None:
        self.call = call
        if call.targets is not None:
            self.sets = [TargetSet.of(call.targets, None)]
        else:
            self.sets = [TargetSet.of(margins, key) for key, margins in call.schemes or ()]
        self.default = None if call.default_scheme is None else TargetSet.of(call.default_scheme, None)

    def every(self) -> list[TargetSet]:
        return self.sets + ([self.default] if self.default is not None else [])

    def finder(self, table: Any) -> Callable[[Any], TargetSet | None]:
        """The function from a group value (as Cells reads it from ``table``, which holds the
        ``by`` columns) to its scheme, None for a group without one. A later scheme key
        that means the same group replaces an earlier one."""
        if self.call.targets is not None:
            return lambda group: self.sets[0]
        pa = _pyarrow()
        key_types = partition_types(pa, table.schema.field(self.call.by[0]).type)

        def scheme_key(value: Any) -> str:
            return partition_text(partition_key(pa, value, key_types))

        by_key = {scheme_key(target_set.source): target_set for target_set in self.sets}
        return lambda group: by_key.get(scheme_key(group), self.default)


# ---------------------------------------------------------------------------------------
# Cells


def _codes(pa: Any, pc: Any, arrays: Sequence[Any]) -> tuple[Any, list[tuple[Any, ...]]]:
    """Dense codes (int64, numbered in the order of first appearance) of the combinations of
    values in ``arrays`` (equal lengths), and the combination (a tuple) each code stands for;
    a null is a value of its own."""
    codes: Any = None
    keys: list[tuple[Any, ...]] = [()]
    for array in arrays:
        encoded = pc.dictionary_encode(array, null_encoding="encode")
        values = encoded.dictionary.to_pylist()
        indices = encoded.indices.cast(pa.int64())
        if codes is None:
            codes, keys = indices, [(v,) for v in values]
            continue
        width = len(values)
        combined = pc.dictionary_encode(pc.add(pc.multiply(codes, width), indices))
        keys = [keys[c // width] + (values[c % width],) for c in combined.dictionary.to_pylist()]
        codes = combined.indices.cast(pa.int64())
    return codes, keys


class Cells:
    """The occupied cells of the weighting: one entry per distinct combination of group
    values and margin keys, with the rows (frequencies counted), their base weight and,
    after a run, their final weight. Held as columns: ``table`` (``g0``.., ``k0``.., ``f_sum``,
    ``w_sum`` and ``v_sum``), each cell's group number ``group_code`` (groups numbered in the
    order of their first cell, their values in ``group_values``) and, per margin, each cell's
    category number (``margin_codes``)."""

    def __init__(self, table: Any, call: RakeCall, columns: list[str], weight_column: str | None):
        pa = _pyarrow()
        import pyarrow.compute as pc

        self.columns = columns
        self.kinds: dict[str, str] = {}
        arrays: dict[str, Any] = {}
        for i, column in enumerate(call.by):
            arrays[f"g{i}"] = plain_column(table.column(column))
        for i, column in enumerate(columns):
            arrays[f"k{i}"], self.kinds[column] = category_keys(table.column(column))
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
        self.by = call.by
        self.has_final = weight_column is not None
        self.table = None if grouped is None else pa.Table.from_batches(grouped.combine_chunks().to_batches())
        self.size = 0 if self.table is None else self.table.num_rows
        self.group_values: list[Any] = []
        self.group_code = pa.array([], pa.int64())
        if self.size:
            if self.by:
                self.group_code, values = _codes(pa, pc, [self._array(f"g{i}") for i in range(len(self.by))])
                self.group_values = [v[0] if len(self.by) == 1 else v for v in values]
            else:
                self.group_code = pa.nulls(self.size, pa.int64()).fill_null(0)
                self.group_values = [None]
        self._margins: dict[tuple[str, ...], tuple[Any, list[tuple[Any, ...]], dict[tuple[Any, ...], int]]] = {}

    def _array(self, name: str) -> Any:
        column = self.table.column(name)
        return column.chunk(0) if column.num_chunks == 1 else column.combine_chunks()

    def column(self, name: str) -> Any:
        """A column of the cells as one array."""
        return self._array(name)

    def margin_codes(self, margin: Sequence[str]) -> tuple[Any, list[tuple[Any, ...]], dict[tuple[Any, ...], int]]:
        """Each cell's category of ``margin`` as a number, the category of each number, and
        the number of each category."""
        margin = tuple(margin)
        if margin not in self._margins:
            import pyarrow.compute as pc

            codes, keys = _codes(_pyarrow(), pc, [self._array(f"k{self.columns.index(c)}") for c in margin])
            self._margins[margin] = (codes, keys, {k: i for i, k in enumerate(keys)})
        return self._margins[margin]


@dataclass(slots=True)
class Count:
    rows: float = 0.0
    base: float = 0.0
    final: float = 0.0


# ---------------------------------------------------------------------------------------
# Every group at once


class Tally:
    """The cells of every group against its scheme, added up column-wise: the cells the
    raking rakes (with drop_nulls, those without a null key in a margin of their group's
    scheme), per group their respondents, base weight and final weight (``totals``), per
    margin, group and category a Count (``counts``), the categories the raking adjusts
    (``active``), and what two margins say about each other (``homes``, ``stranded``,
    ``places``). Each is worked out for all groups at once, when first asked for.

    The sums are those of adding the cells one by one in their order, as a loop over the
    cells would: Python's ``sum`` of the cells' values for the totals, an Arrow hash sum
    (which adds in row order) for the counts."""

    def __init__(self, call: RakeCall, cells: Cells, scheme_of: Callable[[Any], TargetSet | None],
                 homes: bool = False):
        pa = _pyarrow()
        import pyarrow.compute as pc

        self.call = call
        self.cells = cells
        #: (group value, its scheme) of each group number.
        self.groups: list[tuple[Any, TargetSet | None]] = [(g, scheme_of(g)) for g in cells.group_values]
        #: The margins whose homes in each other the counts find in the same pass (with ``homes``):
        #: those of every scheme, in order.
        self._others: list[tuple[str, ...]] = []
        if homes:
            for _, target_set in self.groups:
                for columns, _, _ in target_set.margins if target_set is not None else ():
                    if columns not in self._others:
                        self._others.append(columns)
        self._homes_of: dict[tuple[str, ...], Any] = {}
        self._counts: dict[tuple[str, ...], dict[int, dict[tuple[Any, ...], Count]]] = {}
        self._active: dict[tuple[int, tuple[str, ...]], dict[tuple[Any, ...], float]] = {}
        self._inactive: dict[tuple[str, ...], Any] = {}
        self._pairs: dict[tuple[str, tuple[str, ...], tuple[str, ...]], Any] = {}
        self._totals: list[tuple[float, float, float]] = [(0, 0, 0)] * len(self.groups)
        if not cells.size:
            self.mask = None
            return
        # The cells each group rakes: one mask per scheme, on the cells of its groups.
        schemes: list[TargetSet] = []
        number: dict[int, int] = {}
        of_group = []
        for _, target_set in self.groups:
            if target_set is None:
                of_group.append(-1)
                continue
            if id(target_set) not in number:
                number[id(target_set)] = len(schemes)
                schemes.append(target_set)
            of_group.append(number[id(target_set)])
        scheme_code = pc.take(pa.array(of_group, pa.int64()), cells.group_code)
        mask = None
        for i, target_set in enumerate(schemes):
            test = pc.equal(scheme_code, i)
            if call.drop_nulls:
                for column in target_set.columns():
                    test = pc.and_(test, pc.is_valid(cells.column(f"k{cells.columns.index(column)}")))
            mask = test if mask is None else pc.or_(mask, test)
        self.mask = mask if mask is not None else pa.nulls(cells.size, pa.bool_()).fill_null(False)
        self.group_in = pc.filter(cells.group_code, self.mask)
        self.f_in = pc.filter(cells.column("f_sum"), self.mask)
        self.w_in = pc.filter(cells.column("w_sum"), self.mask)
        self.v_in = pc.filter(cells.column("v_sum"), self.mask) if cells.has_final else None
        self._add_totals(pa, pc)

    def _add_totals(self, pa: Any, pc: Any) -> None:
        values = [self.f_in, self.w_in] + ([pc.fill_null(self.v_in, 0.0)] if self.v_in is not None else [])
        if len(self.groups) > 1:
            order = pc.sort_indices(self.group_in)  # a stable sort: each group's cells stay in order
            values = [pc.take(v, order) for v in values]
        lists = [v.to_pylist() for v in values]
        sizes = dict(zip(*(c.to_pylist() for c in pc.value_counts(self.group_in).flatten())))
        start = 0
        for index in range(len(self.groups)):
            end = start + sizes.get(index, 0)
            f, w = sum(lists[0][start:end]), sum(lists[1][start:end])
            v = sum(lists[2][start:end]) if len(lists) > 2 else 0.0
            self._totals[index] = (f, w, v)
            start = end

    def totals(self, index: int) -> tuple[float, float, float]:
        """The respondents, base weight and final weight of the cells group ``index`` rakes."""
        return self._totals[index]

    def _keys_in(self, margin: tuple[str, ...]) -> tuple[Any, int]:
        """Per raked cell, group number times the margin's categories plus its category."""
        import pyarrow.compute as pc

        codes, keys, _ = self.cells.margin_codes(margin)
        width = max(len(keys), 1)
        return pc.add(pc.multiply(self.group_in, width), pc.filter(codes, self.mask)), width

    def counts(self, margin: tuple[str, ...]) -> dict[int, dict[tuple[Any, ...], Count]]:
        """Group number -> category of ``margin`` -> Count, categories in the order of their
        first cell."""
        if margin not in self._counts:
            pa = _pyarrow()
            keyed, width = self._keys_in(margin)
            _, keys, _ = self.cells.margin_codes(margin)
            columns = {"c": keyed, "f": self.f_in, "w": self.w_in}
            if self.v_in is not None:
                columns["v"] = self.v_in
            aggregates = [(name, "sum") for name in columns if name != "c"]
            if margin in self._others:
                # The other margins' smallest and largest code per category: homes() reads them.
                import pyarrow.compute as pc

                for i, other in enumerate(self._others):
                    if other != margin:
                        columns[f"b{i}"] = pc.filter(self.cells.margin_codes(other)[0], self.mask)
                        aggregates += [(f"b{i}", "min"), (f"b{i}", "max")]
            sums = pa.table(columns).group_by("c", use_threads=False).aggregate(aggregates)
            if margin in self._others:
                self._homes_of[margin] = sums
            out: dict[int, dict[tuple[Any, ...], Count]] = {}
            f, w = sums.column("f_sum").to_pylist(), sums.column("w_sum").to_pylist()
            v = sums.column("v_sum").to_pylist() if self.v_in is not None else [None] * len(f)
            per: dict[tuple[Any, ...], Count] = {}
            last = -1
            codes = sums.column("c").to_pylist()
            if len(self.groups) == 1:
                # One group: the codes are the categories' numbers.
                if codes:
                    out[0] = {keys[c]: Count(rows, base, final or 0.0) for c, rows, base, final in zip(codes, f, w, v)}
                self._counts[margin] = out
                return out
            for code, rows, base, final in zip(codes, f, w, v):
                group, category = divmod(code, width)
                if group != last:
                    per = out.setdefault(group, {})
                    last = group
                per[keys[category]] = Count(rows, base, final or 0.0)
            self._counts[margin] = out
        return self._counts[margin]

    def active(self, index: int, margin: tuple[str, ...]) -> dict[tuple[Any, ...], float]:
        """The categories of ``margin`` that group ``index``'s raking adjusts: a share above
        zero, and rows."""
        if (index, margin) not in self._active:
            target_set = self.groups[index][1]
            assert target_set is not None
            shares = target_set.shares(margin)
            counts = self.counts(margin).get(index, {})
            # Every category of counts has rows: its cells are those with a frequency above 0.
            self._active[index, margin] = {k: s for k, s in shares if s > 0 and k in counts}
        return self._active[index, margin]

    def _inactive_flags(self, b: tuple[str, ...]) -> Any:
        """Per raked cell, whether its category of ``b`` is one its group does not adjust
        (None when no group has one)."""
        if b not in self._inactive:
            pa = _pyarrow()
            import pyarrow.compute as pc

            _, keys, code_of = self.cells.margin_codes(b)
            width = max(len(keys), 1)
            inactive = []
            for index, counts in self.counts(b).items():
                target_set = self.groups[index][1]
                if target_set is None or not target_set.has(b):
                    continue
                active = self.active(index, b)
                if len(active) < len(counts):  # active holds categories of counts only
                    inactive.extend(index * width + code_of[k] for k in counts if k not in active)
            flags = None
            if inactive:
                keyed, _ = self._keys_in(b)
                flags = pc.is_in(keyed, value_set=pa.array(inactive, pa.int64()))
            self._inactive[b] = flags
        return self._inactive[b]

    def homes(self, a: tuple[str, ...], b: tuple[str, ...]) -> dict[int, dict[tuple[Any, ...], tuple[Any, ...]]]:
        """Group number -> category of ``a`` -> the one category of ``b`` that all its cells
        lie in (categories of ``a`` whose cells lie in several are left out)."""
        if ("homes", a, b) not in self._pairs:
            pa = _pyarrow()
            import pyarrow.compute as pc

            codes, b_keys, _ = self.cells.margin_codes(b)
            _, a_keys, _ = self.cells.margin_codes(a)
            width = max(len(a_keys), 1)
            if a in self._others and b in self._others:
                self.counts(a)
                found = self._homes_of[a]
                i = self._others.index(b)
                lowest, highest = f"b{i}_min", f"b{i}_max"
                found = pa.table({"a": found.column("c"), "b_min": found.column(lowest),
                                  "b_max": found.column(highest)})
            else:
                keyed, _ = self._keys_in(a)
                found = pa.table({"a": keyed, "b": pc.filter(codes, self.mask)}).group_by(
                    "a", use_threads=False).aggregate([("b", "min"), ("b", "max")])
            # One category of b when the smallest and the largest code of b agree.
            found = found.filter(pc.equal(found.column("b_min"), found.column("b_max")))
            out: dict[int, dict[tuple[Any, ...], tuple[Any, ...]]] = {}
            for code, home in zip(found.column("a").to_pylist(), found.column("b_min").to_pylist()):
                group, category = divmod(code, width)
                out.setdefault(group, {})[a_keys[category]] = b_keys[home]
            self._pairs["homes", a, b] = out
        result: dict[int, dict[tuple[Any, ...], tuple[Any, ...]]] = self._pairs["homes", a, b]
        return result

    def stranded(self, a: tuple[str, ...], b: tuple[str, ...]) -> dict[int, set[tuple[Any, ...]]]:
        """Group number -> the categories of ``a`` none of whose cells lie in a category of
        ``b`` that the group's raking adjusts."""
        if ("stranded", a, b) not in self._pairs:
            pa = _pyarrow()
            import pyarrow.compute as pc

            out: dict[int, set[tuple[Any, ...]]] = {}
            flags = self._inactive_flags(b)
            if flags is not None:
                keyed, width = self._keys_in(a)
                _, a_keys, _ = self.cells.margin_codes(a)
                found = pa.table({"a": keyed, "out": flags}).group_by("a", use_threads=False).aggregate(
                    [("out", "all")])
                found = found.filter(found.column("out_all"))
                for code in found.column("a").to_pylist():
                    group, category = divmod(code, width)
                    out.setdefault(group, set()).add(a_keys[category])
            self._pairs["stranded", a, b] = out
        result: dict[int, set[tuple[Any, ...]]] = self._pairs["stranded", a, b]
        return result

    def places(self, a: tuple[str, ...], b: tuple[str, ...]) -> dict[tuple[int, tuple[Any, ...]], set[tuple[Any, ...]]]:
        """(group number, stranded category of ``a``) -> the categories of ``b`` its cells lie in."""
        if ("places", a, b) not in self._pairs:
            pa = _pyarrow()
            import pyarrow.compute as pc

            keyed, width = self._keys_in(a)
            codes, b_keys, _ = self.cells.margin_codes(b)
            _, a_keys, a_code_of = self.cells.margin_codes(a)
            wanted = [group * width + a_code_of[k] for group, ks in self.stranded(a, b).items() for k in ks]
            out: dict[tuple[int, tuple[Any, ...]], set[tuple[Any, ...]]] = {}
            if wanted:
                both = pa.table({"a": keyed, "b": pc.filter(codes, self.mask)})
                both = both.filter(pc.is_in(keyed, value_set=pa.array(wanted, pa.int64())))
                pairs = both.group_by(["a", "b"], use_threads=False).aggregate([])
                for code, home in zip(pairs.column("a").to_pylist(), pairs.column("b").to_pylist()):
                    group, category = divmod(code, width)
                    out.setdefault((group, a_keys[category]), set()).add(b_keys[home])
            self._pairs["places", a, b] = out
        result: dict[tuple[int, tuple[Any, ...]], set[tuple[Any, ...]]] = self._pairs["places", a, b]
        return result


# ---------------------------------------------------------------------------------------
# One group


class GroupTally:
    """One group's cells against its scheme (group number ``index`` of a Tally): their
    respondents ``n``, base weight ``base_total`` and final weight ``final_total``, per
    margin and category a Count (``counts``), and the gaps a run left."""

    def __init__(self, tally: Tally, index: int):
        self.call = tally.call
        self.cells = tally.cells
        self.tally = tally
        self.index = index
        self.group, target_set = tally.groups[index]
        assert target_set is not None
        self.target_set = target_set
        self.n, self.base_total, self.final_total = tally.totals(index)
        self.counts: dict[tuple[str, ...], dict[tuple[Any, ...], Count]] = {
            margin: tally.counts(margin).get(index, {}) for margin, _, _ in target_set.margins}

    def active(self, margin: tuple[str, ...]) -> dict[tuple[Any, ...], float]:
        """The categories the raking adjusts: a share above zero, and rows."""
        return self.tally.active(self.index, margin)

    def gaps(self) -> list[tuple[float, tuple[str, ...], tuple[Any, ...], float, float]]:
        """(|gap|, margin, category, weighted share, target) of every active category, on the
        final weights; largest first."""
        out: list[tuple[float, tuple[str, ...], Category, float, float]] = []
        if not self.final_total:
            return out
        for margin, _, _ in self.target_set.margins:
            counts = self.counts[margin]
            for keys, share in self.active(margin).items():
                weighted = counts[keys].final / self.final_total
                out.append((abs(weighted - share), margin, keys, weighted, share))
        out.sort(key=lambda g: -g[0])
        return out
