"""The doctor's checks of a weighting's data against its targets, on the occupied cells
(quelm._tally).

``GroupCheck`` runs the checks of one group's cells against its scheme: target categories
without rows, rows without a target, sparse categories, caps the targets cannot meet,
margins whose totals disagree and structural zeros. ``check_shares`` checks a scheme's
shares alone. quelm._doctor puts them together.

Shares are read as the raking reads them (quelm._rules.margin_kind): per margin,
proportions, percentages or counts of a population, as proportions; a category with a share
of zero, or without rows, is never adjusted (a share below zero is refused with the call).
"""

from __future__ import annotations

import heapq
import math
from collections.abc import Sequence
from typing import Any

from quelm._call import RakeCall
from quelm._findings import LIST_AT_MOST, Finding, in_group, listed_quoted, pct, quoted
from quelm._rules import SUM_TOLERANCE, Category, category_text, lower_cap_room, margin_name, upper_cap_room
from quelm._tally import Count, GroupTally, Tally, TargetSet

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


class Neighbours:
    """A margin's categories in the order of their targets (those with a share and rows), to
    name the neighbour a category would best be merged with. Holds the margin's counts and
    shares, not the group's tally, so that a finding that writes its details later keeps
    little; a category's place is looked up by a scan for the first few asked about, then
    from an index of every category."""

    def __init__(self, counts: dict[tuple[Any, ...], Count], shares: Sequence[tuple[Category, float]],
                 base_total: float) -> None:
        self.counts = counts
        self.shares = shares
        self.base_total = base_total
        self._at_of: dict[tuple[Any, ...], int] | None = None
        self._scans = 0

    def _place(self, keys: tuple[Any, ...]) -> int | None:
        if self._at_of is None and self._scans < 2 * LIST_AT_MOST:
            self._scans += 1
            return next((i for i, (k, _) in enumerate(self.shares) if k == keys), None)
        if self._at_of is None:
            self._at_of = {}
            for i, (k, _) in enumerate(self.shares):
                self._at_of.setdefault(k, i)
        return self._at_of.get(keys)

    def _next(self, at: int, step: int) -> int | None:
        """The place of the nearest category from ``at`` (exclusive) in direction ``step``
        that has a share and rows."""
        shares, counts = self.shares, self.counts
        at += step
        while 0 <= at < len(shares):
            k, s = shares[at]
            if s > 0 and k in counts:
                return at
            at += step
        return None

    def best(self, keys: tuple[Any, ...]) -> tuple[tuple[Any, ...], float] | None:
        """The neighbour whose merge with ``keys`` needs the milder weights, and the factor
        the two merged need (None for a margin of fewer than three such categories)."""
        at = self._place(keys)
        if at is None or not (self.shares[at][1] > 0 and keys in self.counts):
            return None
        before, after = self._next(at, -1), self._next(at, 1)
        # Three categories at least: both neighbours, or one and another beyond it.
        if before is None and (after is None or self._next(after, 1) is None):
            return None
        if after is None and (before is None or self._next(before, -1) is None):
            return None
        best = None
        own_share, own_base = self.shares[at][1], self.counts[keys].base
        for place in (before, after):
            if place is None:
                continue
            other, other_share = self.shares[place]
            # The factor of the two merged: GroupCheck.factor of their pooled Count.
            share = own_share + other_share
            base = own_base + self.counts[other].base
            factor = share / (base / self.base_total) if base > 0 else math.inf
            if best is None or factor < best[1]:
                best = (other, factor)
        return best

    def hint(self, keys: tuple[Any, ...]) -> str:
        best = self.best(keys)
        if best is None:
            return ""
        return (f"; merge it with its neighbour {quoted(best[0])} (together they need "
                f"{best[1]:.3g} times their share) or lower its target")


class SparseText:
    """How the sparse categories of one margin of a group are written: a finding each, or a
    line of the margin's summary. Keeps what the texts need, not the group's tally."""

    def __init__(self, check: GroupCheck, margin: tuple[str, ...], shares: Sequence[tuple[Category, float]]) -> None:
        self.where, self.group = check.where, check.group
        self.margin = margin
        self.name = margin_name(margin)
        self.base_total = check.base_total
        self.base = "under the base weights" if check.call.base_weight else "of the rows"
        self.target_set = check.target_set
        self.neighbours = check.neighbours(margin, shares)

    def finding(self, factor: float, keys: tuple[Any, ...], share: float, count: Count) -> Finding:
        text = category_text(keys)
        return Finding(
            "warning", "sparse-category",
            f"{self.where}category \"{text}\" of margin '{self.name}' has {count.rows:g} rows "
            f"({pct(count.base / self.base_total)} {self.base}) for a target of "
            f"{self.target_set.target(self.margin, share)}: its weights must grow about {factor:.3g} times"
            + self.neighbours.hint(keys), self.name, text, self.group)

    def brief(self, factor: float, keys: tuple[Any, ...], share: float, count: Count) -> str:
        best = self.neighbours.best(keys)
        merged = "" if best is None else f"; with its neighbour {quoted(best[0])} {best[1]:.3g} times"
        return (f"{quoted(keys)} ({count.rows:g} rows, {pct(count.base / self.base_total)} {self.base}, target "
                f"{self.target_set.target(self.margin, share)}: {factor:.3g} times{merged})")


class GroupCheck(GroupTally):
    """The checks of one group's cells against its scheme; the findings go to ``out``.

    Every check takes time in proportion to the group's categories (and the Tally's column
    work in proportion to the cells), so a margin of many categories stays cheap."""

    def __init__(self, tally: Tally, index: int, out: list[Finding]):
        super().__init__(tally, index)
        self.out = out
        self.where = in_group(self.group, self.call.by)
        self.missing: set[tuple[str, ...]] = set()
        self._neighbours: dict[tuple[str, ...], Neighbours] = {}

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
        # The categories with a share above 0 and rows (every category of counts has rows).
        active = self.active(margin)
        given = shares
        share_of: dict[Any, float] = {}
        # The columns whose keys have a type to match: (position, column, holds numbers).
        typed = [(i, column, self.cells.kinds[column] == "int") for i, column in enumerate(margin)
                 if self.cells.kinds[column] in ("int", "text")]
        # Most margins have keys of the right types only and every target category in the
        # data: then one pass over the keys' types and one over the shares find that.
        if all(not any(isinstance(keys[i], str) == numbers for keys, _ in shares) for i, _, numbers in typed):
            typed = []
            # (the keys are distinct, so every share above 0 has rows when as many are active)
            if sum(1 for _, share in shares if share > 0) == len(active):
                shares = ()
        if shares:
            share_of = dict(given)
        hint: str | None = None
        for keys, share in shares:
            wrong = None
            for i, column, numbers in typed:
                if numbers == isinstance(keys[i], str):
                    wrong = (column, keys[i])
                    break
            if wrong is not None:
                column, key = wrong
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
                if hint is None:
                    present = sorted((k for k in counts if k not in share_of and None not in k), key=str)
                    hint = (f" (the data has {listed_quoted(present)} without a target: a spelling?)"
                            if present else "")
                self.add("error", "missing-category",
                         f"no row carries category {quoted(keys)} of margin '{name}' (target {self.target_set.target(margin, share)}), so "
                         f"this margin cannot be met{hint}; drop the category and rescale the other shares, "
                         f"or merge it into a category that has rows", margin, keys)
                self.missing.add(margin)
        # The categories with rows but without a share above 0, or with a null.
        odd = [(keys, count) for keys, count in counts.items() if keys not in active or None in keys]
        if odd and not share_of:
            share_of = dict(given)
        for keys, count in odd:
            target = share_of.get(keys)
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

    def neighbours(self, margin: tuple[str, ...], shares: Sequence[tuple[Category, float]]) -> Neighbours:
        if margin not in self._neighbours:
            self._neighbours[margin] = Neighbours(self.counts[margin], shares, self.base_total)
        return self._neighbours[margin]

    def merge_hint(self, margin: tuple[str, ...], shares: Sequence[tuple[Category, float]],
                   keys: tuple[Any, ...]) -> str:
        """The neighbour (in the order of the targets) to merge the category with, and what the
        merged category would need."""
        return self.neighbours(margin, shares).hint(keys)

    def check_sparse(self, margin: tuple[str, ...], shares: Sequence[tuple[Category, float]]) -> None:
        """Categories whose weights must grow SPARSE_FACTOR times or more (FEW_ROWS_FACTOR
        with fewer than FEW_ROWS rows): a finding each while a margin has at most
        LIST_AT_MOST of them, else one finding for the margin that names the worst few and
        writes the others when its details() are asked for."""
        counts = self.counts[margin]
        cap = self.call.max_cap
        room = None if cap is None else self.cap_room(cap)
        base_total = self.base_total
        n = self.n
        sparse: list[tuple[float, tuple[Any, ...], float, Count]] = []
        for keys, share in self.active(margin).items():
            count = counts[keys]
            factor = share / (count.base / base_total) if count.base > 0 else math.inf
            if factor < FEW_ROWS_FACTOR or (factor < SPARSE_FACTOR and count.rows >= FEW_ROWS):
                continue
            if room is not None and share > room * count.rows / n:
                continue  # the cap finding says it
            sparse.append((factor, keys, share, count))
        if not sparse:
            return
        text = SparseText(self, margin, shares)
        if len(sparse) <= LIST_AT_MOST:
            self.out.extend(text.finding(*item) for item in sparse)
            return
        worst = heapq.nlargest(LIST_AT_MOST, sparse, key=lambda item: item[0])
        name = margin_name(margin)
        named = "; ".join(text.brief(*item) for item in worst)
        self.out.append(Finding(
            "warning", "sparse-category",
            f"{self.where}{len(sparse):,} of the {len(counts):,} categories of margin '{name}' are sparse: their "
            f"weights must grow {SPARSE_FACTOR:g} times or more ({FEW_ROWS_FACTOR:g} times with fewer than "
            f"{FEW_ROWS} rows); the worst: {named}; merge sparse categories with a neighbour or lower their "
            f"targets (details() of this finding, or quelm check --detail, lists every one)",
            name, None, self.group, lambda: [text.finding(*item) for item in sparse]))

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
            for keys, share in self.active(margin).items():
                row_share = counts[keys].rows / self.n
                if high is not None and share > self.cap_room(high) * row_share:
                    self.add("error", "cap-infeasible",
                             f"category {quoted(keys)} of margin '{name}' holds {pct(row_share)} of the rows "
                             f"for a target of {self.target_set.target(margin, share)}: with max_cap={high:g} its rows reach at most "
                             f"{pct(self.cap_room(high) * row_share)}; raise max_cap to at least "
                             f"{share / row_share:.3g}" + self.merge_hint(margin, shares, keys), margin, keys)
                if low is not None and share < lower_cap_room(low, self.call.cap_correction) * row_share:
                    self.add("error", "cap-infeasible",
                             f"category {quoted(keys)} of margin '{name}' holds {pct(row_share)} of the rows "
                             f"for a target of {self.target_set.target(margin, share)}: with min_cap={low:g} its rows keep at least "
                             f"{pct(low * row_share)}; lower min_cap to at most {share / row_share:.3g}",
                             margin, keys)

    def covers(self, margin: tuple[str, ...]) -> bool:
        """Whether the raking adjusts every row of the margin: its active categories (a
        subset of the categories with rows) are all of them."""
        return len(self.active(margin)) == len(self.counts[margin])

    def check_totals(self) -> None:
        """Margins that adjust every row must ask for the same total weight."""
        covering = []
        for margin, _, _ in self.target_set.margins:
            if margin in self.missing:
                continue
            if self.covers(margin):
                covering.append((margin, sum(self.active(margin).values())))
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
        for a, _, _ in margins:
            if a in self.missing:
                continue
            a_active = self.active(a)
            if not self.covers(a):
                continue  # A does not fix the total weight
            a_total = sum(a_active.values())
            for b, _, _ in margins:
                if b == a or b in self.missing:
                    continue
                b_active = self.active(b)
                self.check_nested(a, a_active, b, b_active)
                out = self.tally.stranded(a, b).get(self.index)
                stranded = [k for k in a_active if k in out] if out else []
                need = sum(a_active[k] for k in stranded)
                b_total = sum(b_active.values())
                room = a_total - b_total
                if not stranded or need <= room + TOTALS_TOLERANCE:
                    continue
                places_of = self.tally.places(a, b)
                for keys in stranded:
                    places = sorted(places_of.get((self.index, keys), set()), key=str)
                    self.add("error", "structural-zero",
                             f"all rows of category {quoted(keys)} of margin '{margin_name(a)}' (target "
                             f"{pct(a_active[keys])}) fall in categories of margin '{margin_name(b)}' that "
                             f"have a zero share or none ({listed_quoted(places)}), while "
                             f"'{margin_name(b)}' gives {pct(b_total)} of the weight to its "
                             f"other categories: no weighting can meet both; give those categories of "
                             f"'{margin_name(b)}' their share, or merge {quoted(keys)} into a category of "
                             f"'{margin_name(a)}' that they share rows with", a, keys)

    def check_nested(self, a: tuple[str, ...], a_active: dict[tuple[Any, ...], float], b: tuple[str, ...],
                     b_active: dict[tuple[Any, ...], float]) -> None:
        """Categories of A whose rows all lie in one category d of B cannot together get a
        larger share than d."""
        a_total = sum(a_active.values())
        b_total = sum(b_active.values())
        if a_total <= 0 or b_total <= 0:
            return
        homes = self.tally.homes(a, b).get(self.index, {})
        # A first sum per category of B in the order of the homes; the categories of B whose
        # sum comes near their share are then added up again in the order of the targets,
        # as the finding lists them (the two sums differ by far less than the margin kept).
        rough: dict[tuple[Any, ...], float] = {}
        for k, home in homes.items():
            share = a_active.get(k)
            if share is not None:
                rough[home] = rough.get(home, 0.0) + share
        near = {d for d, d_share in b_active.items()
                if d in rough and rough[d] / a_total > d_share / b_total + TOTALS_TOLERANCE - 1e-9}
        if not near:
            return
        nested_in: dict[tuple[Any, ...], list[tuple[Any, ...]]] = {}
        for k in a_active:
            place = homes.get(k)
            if place is not None and place in near:
                nested_in.setdefault(place, []).append(k)
        for d, d_share in b_active.items():
            nested = nested_in.get(d)
            if not nested:
                continue
            need = sum(a_active[k] for k in nested) / a_total
            if need > d_share / b_total + TOTALS_TOLERANCE:
                shown = listed_quoted(nested)
                self.add("error", "structural-zero",
                         f"all rows of {shown} of margin '{margin_name(a)}' (together {pct(need)}) lie in "
                         f"category {quoted(d)} of margin '{margin_name(b)}' (target {self.target_set.target(b, d_share / b_total)}), "
                         f"so they cannot get more weight than it: no weighting can meet both; check the targets, "
                         f"or find the rows that the data lacks outside {quoted(d)}", a, nested[0])
