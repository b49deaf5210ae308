"""What every part of the command line shares: the error it reports as one line with exit
status 1, an exception's message on one line, and the text of a group value."""

from __future__ import annotations


class CliError(Exception):
    """An error in the data, the targets or a file: reported as one line, exit status 1."""


def _one_line(exc: BaseException) -> str:
    """The message of `exc` on one line (its type's name when it has none)."""
    text = str(exc).strip() or type(exc).__name__
    return " ".join(text.split())


def _group_label(value: object) -> str:
    """A group value as text: "__null__" for the null group, the values of several group
    columns joined by "||", any other value as str() writes it. The command line states this
    rule here only (the summary's group names, the null group of a schemes or group totals
    table); it is the same rule as the rest of the package follows for group keys."""
    if value is None:
        return "__null__"
    if isinstance(value, tuple):
        return "||".join(_group_label(v) for v in value)
    return str(value)
