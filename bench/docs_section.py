"""The one writer of the benchmark scripts' sections in docs/benchmarks.md and bench/notes.md."""

from __future__ import annotations

from pathlib import Path


def put_section(path: Path, text: str) -> None:
    """Replaces the section whose title is the first line of `text` (up to the next section
    of the same level), or appends it."""
    title = text.splitlines()[0]
    level = title.split(" ", 1)[0] + " "
    old = path.read_text(encoding="utf-8") if path.exists() else ""
    start = old.find(title + "\n")
    if start < 0:
        new = old.rstrip("\n") + "\n\n" + text.rstrip("\n") + "\n"
    else:
        end = old.find("\n" + level, start + len(title))
        new = old[:start] + text.rstrip("\n") + "\n" + ("" if end < 0 else old[end:])
    path.write_text(new, encoding="utf-8")
