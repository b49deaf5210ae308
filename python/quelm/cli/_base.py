"""What every part of the command line shares: the error it reports as one line with exit
status 1, an exception's message on one line, and the text of a group value."""

from __future__ import annotations

from quelm._rules import group_text


class CliError(Exception):
    """An error in the data, the targets or a file: reported as one line, exit status 1."""


def _one_line(exc: BaseException) -> str:
    """The message of `exc` on one line (its type's name when it has none)."""
    text = str(exc).strip() or type(exc).__name__
    return " ".join(text.split())


def _group_label(value: object) -> str:
    """A group value as text, by the package's one rule (quelm._rules.group_text)."""
    return group_text(value)
