"""The one place where the command line turns the files of --targets, --schemes,
--default-scheme and --group-totals into the mappings that quelm.rake and the engine
functions take. A file is JSON or a long table (.csv, .parquet, .arrow, .xlsx: one row per
category, or per group); only what the file forms need is converted here: JSON's text keys
to integers for numeric columns, "a x b" crossed margins to tuples, long tables to the JSON
form, a null group to "__null__". A file that does not fit its form is a CliError naming the
file and the first bad value."""

from __future__ import annotations

import argparse
import json
import re
from pathlib import Path
from typing import Any, TypeAlias

from quelm.cli._base import CliError, _group_label
from quelm.cli._files import LONG_TABLE_EXTENSIONS, read_json, read_long_table

# Targets as quelm.rake takes them: {column, or a tuple of columns: {category: share}}.
Targets: TypeAlias = dict[Any, dict[Any, float]]

# A category key of a numeric target column, as JSON can only write it: a string of digits.
_INTEGER_KEY = re.compile(r"-?[0-9]+")

# What joins the columns of a crossed margin, and the keys of its categories, in the targets
# and in the report: "age_group x sex", "18-34 x female".
CROSS = " x "

# The columns of the margins table that `quelm rake --report margins.parquet` writes; a
# targets table may be that table, whose columns other than margin, category and target
# are left alone.
_REPORT_COLUMNS = ("margin", "category", "rows", "target", "unweighted", "base", "weighted", "gap", "weight_sum")


# ---------------------------------------------------------------------------------------
# The JSON form


def _is_share(value: object) -> bool:
    """Whether `value` is a share as JSON writes one: a number, not a boolean."""
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _numeric_columns(schema: Any) -> set[str]:
    """The columns of `schema` whose categories are numbers (integer or floating point)."""
    import pyarrow.types as types

    return {f.name for f in schema if types.is_integer(f.type) or types.is_floating(f.type)}


def parse_targets(raw: object, source: str, columns: set[str], numeric: set[str]) -> Targets:
    """A targets mapping from its JSON form: {column: {category: share}}. Keys of numeric
    columns must be whole numbers written as strings ("1", "-2") and become ints; keys of
    other columns stay text. A key that is not a column but joins columns with " x " is a
    crossed margin (see _crossed_margin)."""
    if not isinstance(raw, dict):
        raise CliError(f"{source}: expected an object of columns, each an object of category shares")
    targets: Targets = {}
    for column, shares in raw.items():
        if column not in columns and CROSS in column:
            margin, crossed = _crossed_margin(column, shares, source, columns, numeric)
            targets[margin] = crossed
            continue
        if column not in columns:
            raise CliError(f"{source}: column {column!r} is not in the input data")
        if not isinstance(shares, dict):
            raise CliError(f"{source}: column {column!r} must map categories to shares")
        category_shares: dict[Any, float] = {}
        for key, share in shares.items():
            if not _is_share(share):
                raise CliError(f"{source}: share of category {json.dumps(key)} in column {column!r} "
                               f"is not a number: {json.dumps(share)}")
            if column in numeric:
                if not _INTEGER_KEY.fullmatch(key):
                    raise CliError(f"{source}: column {column!r} holds numbers, but category "
                                   f"{json.dumps(key)} is not a whole number")
                category_shares[int(key)] = share
            else:
                category_shares[key] = share
        targets[column] = category_shares
    return targets


def _crossed_margin(name: str, shares: object, source: str, columns: set[str],
                    numeric: set[str]) -> tuple[tuple[str, ...], dict[tuple[Any, ...], float]]:
    """A crossed margin written as the report names it: "age_group x sex" mapping
    "18-34 x female" to a share, as quelm.rake takes it: ("age_group", "sex") mapping
    ("18-34", "female") to the share. Each part of a category is converted as its column's
    keys are in parse_targets."""
    parts = tuple(name.split(CROSS))
    for column in parts:
        if column not in columns:
            raise CliError(f"{source}: column {column!r} of the crossed margin {name!r} is not in the input data")
    if not isinstance(shares, dict):
        raise CliError(f"{source}: margin {name!r} must map categories to shares")
    out: dict[tuple[Any, ...], float] = {}
    for key, share in shares.items():
        if not _is_share(share):
            raise CliError(f"{source}: share of category {json.dumps(key)} in margin {name!r} "
                           f"is not a number: {json.dumps(share)}")
        pieces = key.split(CROSS)
        if len(pieces) != len(parts):
            raise CliError(f"{source}: category {json.dumps(key)} of the crossed margin {name!r} is not "
                           f"{len(parts)} categories joined by {CROSS!r}")
        keys: list[Any] = []
        for column, piece in zip(parts, pieces):
            if column in numeric:
                if not _INTEGER_KEY.fullmatch(piece):
                    raise CliError(f"{source}: column {column!r} holds numbers, but category "
                                   f"{json.dumps(piece)} of margin {name!r} is not a whole number")
                keys.append(int(piece))
            else:
                keys.append(piece)
        out[tuple(keys)] = share
    return parts, out


def has_crossed(*targets: Targets | None) -> bool:
    """Whether any of the targets holds a crossed margin (which only quelm.rake takes)."""
    return any(isinstance(margin, tuple) for t in targets if t is not None for margin in t)


def parse_group_totals(raw: object, source: str) -> dict[str, float]:
    """Group totals from their JSON form: {group value: share}."""
    if not isinstance(raw, dict):
        raise CliError(f"{source}: expected an object of group values and shares")
    for key, share in raw.items():
        if not _is_share(share):
            raise CliError(f"{source}: share of group {json.dumps(key)} is not a number: {json.dumps(share)}")
    return raw


# ---------------------------------------------------------------------------------------
# Long tables: one row per category (or per group)


def is_target_table(path: str) -> bool:
    """Whether the targets file `path` is a table (by its extension) rather than JSON."""
    return LONG_TABLE_EXTENSIONS.get(Path(path).suffix.lower()) is not None


def _category_text(value: object) -> str:
    """A category of a targets table as its JSON form writes it: whole numbers in digits."""
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return value if isinstance(value, str) else str(value)


def _share_of(value: object) -> float | None:
    """A share of a targets table as a number; None when it is not one."""
    if _is_share(value):
        return float(value)  # type: ignore[arg-type]
    if isinstance(value, str):
        try:
            return float(value)
        except ValueError:
            return None
    return None


def _group_key(value: object) -> object:
    """A group value of a schemes or group totals table as a key of their mapping: the null
    group by its text, as in the JSON form; any other value as read (quelm.rake compares the
    keys with the groups as texts)."""
    return _group_label(None) if value is None else value


def read_target_table(path: str, what: str, columns: set[str], by: str | None = None) -> dict[Any, Any]:
    """The targets in a long table (see read_long_table), one row per category: columns
    `margin`, `category` and `share` (or `target`, as in the margins table of the report,
    whose rows with a null target are left out), in the JSON form {margin: {category:
    share}} that parse_targets reads. With `by` (the --scheme-by column, which the table
    must hold) one such form per value of that column."""
    table = read_long_table(path, what, ["margin", "category"] + ([by] if by is not None else []))
    names = table.column_names
    share = "share" if "share" in names else "target"
    for needed in ("margin", "category", share):
        if needed not in names:
            raise CliError(f"{path}: a targets table needs the columns margin, category and share (or target); "
                           f"it has no column {needed!r}")
    if by is not None and by not in names:
        raise CliError(f"{path}: a schemes table needs the --scheme-by column {by!r}")
    groups = [n for n in names if n in columns and n not in (*_REPORT_COLUMNS, "share", by)]
    if groups:
        raise CliError(f"{path}: column {groups[0]!r} looks like a group column of a margins table; targets "
                       "per group in a table go to --schemes, with that column as --scheme-by (one group "
                       "column only)")
    per_group: dict[Any, dict[str, dict[str, float]]] = {}
    group_values = table.column(by).to_pylist() if by is not None else [None] * table.num_rows
    rows = zip(group_values, table.column("margin").to_pylist(), table.column("category").to_pylist(),
               table.column(share).to_pylist())
    for row, (group, margin, category, value) in enumerate(rows, start=1):
        if value is None and share == "target":
            continue  # a category of the data without a target
        if margin is None or category is None:
            raise CliError(f"{path}: row {row} has no {'margin' if margin is None else 'category'}")
        margin, category = _category_text(margin), _category_text(category)
        number = _share_of(value)
        if number is None:
            raise CliError(f"{path}: {share} of category {json.dumps(category)} in margin {margin!r} "
                           f"(row {row}) is not a number: {json.dumps(value)}")
        # Group values are matched as texts, a null as "__null__" (as in the JSON form).
        raw = per_group.setdefault(_group_key(group), {})
        shares = raw.setdefault(margin, {})
        if category in shares:
            raise CliError(f"{path}: category {json.dumps(category)} of margin {margin!r} appears twice "
                           f"(row {row})")
        shares[category] = number
    if by is not None:
        return per_group
    return next(iter(per_group.values()), {})


def read_group_totals(path: str, by: str) -> dict[Any, float]:
    """The group totals in the file `path`: JSON {group value: share}, or a long table (see
    read_long_table) with one row per group: the group column (named as the --scheme-by
    column `by`, or `group`) and `share` (or `total`, or `target`). A null group value is
    the null group, "__null__" as in the JSON form."""
    if not is_target_table(path):
        return parse_group_totals(read_json(path, "group totals"), path)
    table = read_long_table(path, "group totals", [by, "group"])
    names = table.column_names
    group = by if by in names else "group"
    share = next((name for name in ("share", "total", "target") if name in names), None)
    if group not in names or share is None:
        raise CliError(f"{path}: a group totals table needs the --scheme-by column {by!r} (or group) and a "
                       "share (or total, target) column")
    totals: dict[Any, float] = {}
    rows = zip(table.column(group).to_pylist(), table.column(share).to_pylist())
    for row, (value, number) in enumerate(rows, start=1):
        key = _group_key(value)
        if key in totals:
            raise CliError(f"{path}: group {json.dumps(str(key))} appears twice (row {row})")
        total = _share_of(number)
        if total is None:
            raise CliError(f"{path}: {share} of group {json.dumps(str(key))} (row {row}) is not a number: "
                           f"{json.dumps(number, default=str)}")
        totals[key] = total
    return totals


# ---------------------------------------------------------------------------------------
# The files the options name


def read_targets(path: str, what: str, columns: set[str], numeric: set[str]) -> Targets:
    """The targets in the file `path`: a long table (see read_target_table) when its
    extension is that of a table, else JSON."""
    raw = read_target_table(path, what, columns) if is_target_table(path) else read_json(path, what)
    return parse_targets(raw, path, columns, numeric)


def read_schemes(path: str, by: str, columns: set[str], numeric: set[str]) -> dict[Any, Targets]:
    """The schemes in the file `path`: JSON {group value: targets}, or a long table with the
    --scheme-by column `by` beside margin, category and share."""
    if is_target_table(path):
        raw = read_target_table(path, "schemes", columns, by)
    else:
        raw = read_json(path, "schemes")
        if not isinstance(raw, dict):
            raise CliError(f"{path}: expected an object of group values, each a targets object")
    return {group: parse_targets(value, f"{path} (group {group!r})", columns, numeric)
            for group, value in raw.items()}


def read_scheme_files(args: argparse.Namespace, columns: set[str],
                      numeric: set[str]) -> tuple[dict[Any, Targets], Targets | None, dict[Any, float] | None]:
    """The schemes, the default scheme and the group totals that --schemes,
    --default-scheme and --group-totals name (None for an option not given)."""
    schemes = read_schemes(args.schemes, args.scheme_by, columns, numeric)
    default = None
    if args.default_scheme is not None:
        default = read_targets(args.default_scheme, "default scheme", columns, numeric)
    totals = None
    if args.group_totals is not None:
        totals = read_group_totals(args.group_totals, args.scheme_by)
    return schemes, default, totals


def target_margins(path: str) -> list[str]:
    """The margin names in a targets file, as written (a crossed margin's joined by " x ")."""
    if is_target_table(path):
        return list(read_target_table(path, "targets", set()))
    raw = read_json(path, "targets")
    return list(raw) if isinstance(raw, dict) else []
