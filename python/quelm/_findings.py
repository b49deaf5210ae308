"""The doctor's findings and how they are worded: ``Finding`` (severity, code, message and
where: margin, category, group; a finding that summarises many categories of a margin
hands out one finding per category on demand) and the small texts every check writes with
(a quoted category, a shortened list, a share as a percentage, the group a finding is
about).
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

from quelm._rules import category_text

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

    A finding about many categories of one margin at once (more than a few sparse
    categories) has ``category`` None, names the worst few in its message and hands out
    one finding per category with ``details()``.
    """

    severity: str
    code: str
    message: str
    margin: str | None = None
    category: str | None = None
    group: Any = None
    #: Makes the per-category findings of a summary (None for a finding about one thing).
    _details: Callable[[], list[Finding]] | None = field(default=None, repr=False, compare=False)

    def __str__(self) -> str:
        return f"{self.severity}: {self.message}"

    def details(self) -> list[Finding]:
        """The findings this one summarises, one per category, in the order of the targets
        (written when asked for); an empty list for a finding about one thing."""
        return [] if self._details is None else self._details()


def quoted(keys: Sequence[Any]) -> str:
    """A category's text in double quotes."""
    return f'"{category_text(keys)}"'


def listed(items: Sequence[str]) -> str:
    """The first LIST_AT_MOST items joined by commas, and how many more there are."""
    shown = ", ".join(items[:LIST_AT_MOST])
    if len(items) > LIST_AT_MOST:
        shown += f" and {len(items) - LIST_AT_MOST} more"
    return shown


def listed_quoted(keys: Sequence[Sequence[Any]]) -> str:
    """``listed`` of the categories in double quotes, quoting only those it shows."""
    shown = ", ".join(quoted(k) for k in keys[:LIST_AT_MOST])
    if len(keys) > LIST_AT_MOST:
        shown += f" and {len(keys) - LIST_AT_MOST} more"
    return shown


def pct(share: float) -> str:
    """A proportion as a percentage with three significant digits."""
    return f"{100.0 * share:.3g}%"


def in_group(group: Any, by_columns: Sequence[str]) -> str:
    """The opening of a finding about one group ("in the group region=n: "); empty
    without ``by``."""
    if not by_columns:
        return ""
    values = group if len(by_columns) > 1 else (group,)
    return "in the group " + ", ".join(f"{c}={'null' if v is None else v}" for c, v in zip(by_columns, values)) + ": "
