"""The doctor's checks of a weighting's data against its targets, on the occupied cells
(quelm._tally).

``GroupCheck`` runs the checks of one group's cells against its scheme: target categories
without rows, rows without a target, sparse categories, caps the targets cannot meet,
margins whose totals disagree and structural zeros. ``check_shares`` checks a scheme's
shares alone. quelm._doctor puts them together.

Shares are read as the raking reads them (quelm._rules): per margin, percentages when they
sum to more than 1.5; a category with a share of zero, or without rows, is never adjusted
(a share below zero is refused with the call).
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

from quelm._call import RakeCall
from quelm._findings import Finding, in_group, listed, pct, quoted
from quelm._rules import SUM_TOLERANCE, Category, category_text, lower_cap_room, margin_name, upper_cap_room
from quelm._tally import Cells, Count, GroupTally, TargetSet

#: A category needs weights this many times its share under the base weights: it is sparse.
SPARSE_FACTOR = 5.0
#: A category with fewer rows than this that needs weights at least FEW_ROWS_FACTOR times
#: its share is sparse too: its weight rests on a handful of respondents.
FEW_ROWS = 5
FEW_ROWS_FACTOR = 2.0
#: Margins covering every row whose totals differ by more than this disagree.
TOTALS_TOLERANCE = 1e-6


# ---------------------------------------------------------------------------------------
# Checks of the targets alone


def check_shares(target_set: TargetSet, group: Any, out: list[Finding]) -> None:
    where = "" if target_set.source is None else f"the scheme {target_set.source!r}: "
    # A share below 0 or not finite is an error of the call (quelm._rules.read_targets).
    for columns, shares, percent in target_set.margins:
        name = margin_name(columns)
        total = sum(s for _, s in shares)
        if shares and abs(total - 1.0) > SUM_TOLERANCE:
            read = (f"{100.0 * total:.6g} (read as percentages)" if percent
                    else f"{total:.6g} (read as proportions)")
            out.append(Finding(
                "warning", "share-sum",
                f"{where}the shares of margin '{name}' sum to {read}, not to "
                f"{'100' if percent else '1'}: the rows it adjusts get {pct(total)} of the weight; "
                f"scale them to sum to {'100' if percent else '1'}",
                name, None, group))


# ---------------------------------------------------------------------------------------
# Checks of one group's data against its targets


class GroupCheck(GroupTally):
    """The checks of one group's cells against its scheme; the findings go to ``out``."""

    def __init__(self, call: RakeCall, cells: Cells, group: Any, group_cells: list[dict[str, Any]],
                 target_set: TargetSet, out: list[Finding]):
        super().__init__(call, cells, group, group_cells, target_set)
        self.out = out
        self.where = in_group(group, call.by)
        self.missing: set[tuple[str, ...]] = set()

    def add(self, severity: str, code: str, message: str, margin: Sequence[str] | None = None,
            keys: Sequence[Any] | None = None) -> None:
        self.out.append(Finding(severity, code, self.where + message,
                                None if margin is None else margin_name(margin),
                                None if keys is None else category_text(keys), self.group))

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

    def check_keys(self, margin: tuple[str, ...], shares: Sequence[tuple[Category, float]]) -> None:
        name = margin_name(margin)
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
                         f"category {quoted(keys)} of margin '{name}' is {'a text' if isinstance(key, str) else 'a number'}, "
                         f"but '{column}' holds {holds}: write the key as "
                         f"{'a number' if holds == 'numbers' else 'a text'}", margin, keys)
                self.missing.add(margin)
                continue
            if share > 0 and (keys not in counts or counts[keys].rows == 0):
                self.missing.add(margin)
                if set(margin) & set(self.call.by):
                    continue  # the margin-is-group finding says it
                present = sorted((k for k in counts if k not in targeted and None not in k), key=str)
                hint = (f" (the data has {listed([quoted(k) for k in present])} without a target: a spelling?)"
                        if present else "")
                self.add("error", "missing-category",
                         f"no row carries category {quoted(keys)} of margin '{name}' (target {pct(share)}), so "
                         f"this margin cannot be met{hint}; drop the category and rescale the other shares, "
                         f"or merge it into a category that has rows", margin, keys)
                self.missing.add(margin)
        for keys, count in counts.items():
            target = dict(shares).get(keys)
            if None in keys:
                self.add("warning", "untargeted-category",
                         f"{count.rows:g} rows have a null in margin '{name}' and are raked without a category "
                         f"of it, so this margin never adjusts them; give the nulls a category of their own "
                         f"with a target, or leave them out (drop_nulls=True)", margin, None)
            elif target is None:
                self.add("warning", "untargeted-category",
                         f"{count.rows:g} rows ({pct(count.rows / self.n)}) carry category {quoted(keys)} of "
                         f"margin '{name}', which has no target: this margin never adjusts them; add a target "
                         f"for it or merge it into a category that has one", margin, keys)
            elif target == 0:
                self.add("warning", "zero-share",
                         f"category {quoted(keys)} of margin '{name}' has the share 0 but {count.rows:g} rows: "
                         f"the raking does not drive them to zero, it leaves them unadjusted; filter those "
                         f"rows out before raking if they should not count", margin, keys)

    def factor(self, count: Count, share: float) -> float:
        return share / (count.base / self.base_total) if count.base > 0 else math.inf

    def merge_hint(self, margin: tuple[str, ...], shares: Sequence[tuple[Category, float]],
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
            merged = Count(counts[keys].rows + counts[other].rows, counts[keys].base + counts[other].base)
            factor = self.factor(merged, share)
            if best is None or factor < best[1]:
                best = (other, factor)
        if best is None:
            return ""
        return (f"; merge it with its neighbour {quoted(best[0])} (together they need "
                f"{best[1]:.3g} times their share) or lower its target")

    def check_sparse(self, margin: tuple[str, ...], shares: Sequence[tuple[Category, float]]) -> None:
        name = margin_name(margin)
        counts = self.counts[margin]
        cap = self.call.max_cap
        for keys, share in self.active(margin, shares).items():
            count = counts[keys]
            factor = self.factor(count, share)
            if cap is not None and share > self.cap_room(cap) * count.rows / self.n:
                continue  # the cap finding says it
            if factor >= SPARSE_FACTOR or (count.rows < FEW_ROWS and factor >= FEW_ROWS_FACTOR):
                base = "under the base weights" if self.call.base_weight else "of the rows"
                self.add("warning", "sparse-category",
                         f"category {quoted(keys)} of margin '{name}' has {count.rows:g} rows "
                         f"({pct(count.base / self.base_total)} {base}) for a target of {pct(share)}: its "
                         f"weights must grow about {factor:.3g} times" + self.merge_hint(margin, shares, keys),
                         margin, keys)

    def cap_room(self, cap: float) -> float:
        return upper_cap_room(cap, self.call.cap_correction)

    def check_caps(self) -> None:
        low = self.call.min_cap
        high = self.call.max_cap
        if low is None and high is None:
            return
        for margin, shares, _ in self.target_set.margins:
            name = margin_name(margin)
            counts = self.counts[margin]
            for keys, share in self.active(margin, shares).items():
                row_share = counts[keys].rows / self.n
                if high is not None and share > self.cap_room(high) * row_share:
                    self.add("error", "cap-infeasible",
                             f"category {quoted(keys)} of margin '{name}' holds {pct(row_share)} of the rows "
                             f"for a target of {pct(share)}: with max_cap={high:g} its rows reach at most "
                             f"{pct(self.cap_room(high) * row_share)}; raise max_cap to at least "
                             f"{share / row_share:.3g}" + self.merge_hint(margin, shares, keys), margin, keys)
                if low is not None and share < lower_cap_room(low, self.call.cap_correction) * row_share:
                    self.add("error", "cap-infeasible",
                             f"category {quoted(keys)} of margin '{name}' holds {pct(row_share)} of the rows "
                             f"for a target of {pct(share)}: with min_cap={low:g} its rows keep at least "
                             f"{pct(low * row_share)}; lower min_cap to at most {share / row_share:.3g}",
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
                         f"margins '{margin_name(first)}' and '{margin_name(margin)}' both adjust every row "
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
                             f"all rows of category {quoted(keys)} of margin '{margin_name(a)}' (target "
                             f"{pct(a_active[keys])}) fall in categories of margin '{margin_name(b)}' that "
                             f"have a zero share or none ({listed([quoted(k) for k in places])}), while "
                             f"'{margin_name(b)}' gives {pct(sum(b_active.values()))} of the weight to its "
                             f"other categories: no weighting can meet both; give those categories of "
                             f"'{margin_name(b)}' their share, or merge {quoted(keys)} into a category of "
                             f"'{margin_name(a)}' that they share rows with", a, keys)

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
                shown = listed([quoted(k) for k in nested])
                self.add("error", "structural-zero",
                         f"all rows of {shown} of margin '{margin_name(a)}' (together {pct(need)}) lie in "
                         f"category {quoted(d)} of margin '{margin_name(b)}' (target {pct(d_share / b_total)}), "
                         f"so they cannot get more weight than it: no weighting can meet both; check the targets, "
                         f"or find the rows that the data lacks outside {quoted(d)}", a, nested[0])
