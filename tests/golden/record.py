"""Runs every golden case and writes tests/golden/golden.json: the pinned outcome of each call.

    python tests/golden/record.py               # record (pyarrow, numpy, pandas, polars, DuckDB needed)
    python tests/golden/record.py --also PY311  # the same, naming the 3.11 interpreter to record with
    python tests/golden/record.py --check       # compare this interpreter's outcomes with the file

Per case the file holds either the exception of a bad call (its type name and full message,
as text) or, for a good call, one SHA-256 digest per part of its outcome, each taken over a
canonical text that depends on no library's byte format:

- ``weights``: the weight column as float64 little-endian bytes, null slots zeroed, after a
  validity map of one byte per row (pandas, which has no nulls in float64, as its NaNs);
- ``table``: the returned table in the caller's frame type: its kind, column names, types and
  values row by row (floats as ``float.hex()``);
- ``results``: every RakeResult field, ``weight_ratio``, ``summary()`` and the repr (keyed by
  group, in order);
- ``margins``, ``diagnostics``: the report tables, canonical like ``table``;
- ``repr``, ``cap_choice``, ``raked_groups`` and, per kind of call, its own parts (the cell
  plan, the cells' table, the DuckDB rows, ...).

The findings of ``quelm.check`` and of ``raked.check()`` are kept as their text (severity,
code, margin, category, group and message), so that a diff of the file reads as a diff of
the messages. A part whose computation raises is pinned as that exception. The temporary
directory of a case shows as ``<tmp>``; nothing else is normalised.

Interpreter variants: Python 3.12 made the built-in sum() of floats compensated, and quelm's
Python layer adds up some figures with sum() (the misses of a cap choice, the shares the
doctor compares). Those figures can differ in their last bits between 3.11 and later
versions, and so can which of two tied categories a finding names. The weights, the results
and the report tables do not. A part that differs is stored as {"python3.11": ...,
"python3.12+": ...}, and the test compares the one of its interpreter; recording therefore
runs the cases on both sides (this interpreter, and the other through ``--also`` or the
clone's .venv/py3.11 or newest .venv/py3.1x). Messages are the same on both today.
"""

from __future__ import annotations

import argparse
import dataclasses
import datetime
import decimal
import hashlib
import json
import math
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any

if __package__ in (None, ""):
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from golden import cases as golden_cases  # noqa: E402

GOLDEN = Path(__file__).resolve().parent / "golden.json"
#: What the file says of itself.
ABOUT = ("The pinned outcomes of the calls of tests/golden/cases.py, written by tests/golden/record.py "
         "(see tests/golden/README.md); compared by tests/test_golden.py.")
#: Parts kept as text instead of a digest.
TEXT_PARTS = ("error", "message", "findings", "check")


# ---------------------------------------------------------------------------------------
# Canonical text


def value_text(value: Any) -> str:
    """One value as text that tells its type and its exact value."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return value.hex()
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, bytes):
        return "bytes:" + value.hex()
    if isinstance(value, (list, tuple)):
        inner = ", ".join(value_text(v) for v in value)
        return f"[{inner}]" if isinstance(value, list) else f"({inner})"
    if isinstance(value, dict):
        return "{" + ", ".join(f"{value_text(k)}: {value_text(v)}" for k, v in value.items()) + "}"
    if isinstance(value, decimal.Decimal):
        return f"Decimal({value})"
    if isinstance(value, (datetime.datetime, datetime.time)):
        # By the standard class (pyarrow hands out pandas Timestamps where pandas is
        # installed), with the offset, not the tzinfo object (zoneinfo, pytz, ... is the
        # library's choice) and the nanoseconds that a pandas Timestamp may carry.
        kind = "datetime" if isinstance(value, datetime.datetime) else "time"
        offset = value.utcoffset()
        text = datetime.datetime.isoformat(value.replace(tzinfo=None)) if kind == "datetime" else (
            value.replace(tzinfo=None).isoformat())
        nanosecond = getattr(value, "nanosecond", 0)
        return (f"{kind}({text}{'' if offset is None else f' offset {offset}'}"
                f"{f' ns {nanosecond}' if nanosecond else ''})")
    if isinstance(value, datetime.date):
        return f"date({value.isoformat()})"
    if isinstance(value, datetime.timedelta):
        return f"timedelta({value.days}, {value.seconds}, {value.microseconds})"
    if hasattr(value, "item") and type(value).__module__ == "numpy":
        return value_text(value.item())
    return f"{type(value).__name__}:{value!r}"


def _is_pandas(obj: Any, name: str) -> bool:
    return type(obj).__module__.split(".")[0] == "pandas" and type(obj).__name__ == name


def _is_polars(obj: Any, name: str) -> bool:
    return type(obj).__module__.split(".")[0] == "polars" and type(obj).__name__ == name


def table_text(table: Any) -> str:
    """A table of any frame type: its kind, columns, types and rows."""
    import pyarrow as pa

    if _is_pandas(table, "DataFrame"):
        names = [str(c) for c in table.columns]
        kinds = [str(t) for t in table.dtypes]
        columns = [table[c].tolist() for c in table.columns]
        head = ["kind pandas.DataFrame", "index " + value_text(table.index.tolist())]
    elif _is_polars(table, "DataFrame"):
        names = list(table.columns)
        kinds = [str(t) for t in table.dtypes]
        columns = [table.get_column(c).to_list() for c in names]
        head = ["kind polars.DataFrame"]
    else:
        kind = type(table).__name__
        if not isinstance(table, (pa.Table, pa.RecordBatch)):
            table = pa.table(table)
        names = list(table.column_names)
        kinds = [str(f.type) + ("" if f.nullable else " not null") for f in table.schema]
        columns = [table.column(i).to_pylist() for i in range(table.num_columns)]
        head = [f"kind {kind}"]
    lines = head + [f"column {value_text(n)}: {k}" for n, k in zip(names, kinds)]
    rows = len(columns[0]) if columns else 0
    lines.append(f"rows {rows}")
    for i in range(rows):
        lines.append(" | ".join(value_text(c[i]) for c in columns))
    return "\n".join(lines)


def weights_bytes(weights: Any) -> tuple[str, bytes]:
    """(a description, the bytes) of a weight column: one validity byte per row, then the
    float64 values little-endian with null slots zeroed."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc

    if _is_pandas(weights, "Series"):
        values = weights.to_numpy(dtype="float64")
        head = f"pandas.Series {weights.name!r} {weights.dtype} index {value_text(weights.index.tolist())}"
        return head, b"\x01" * len(values) + values.astype("<f8").tobytes()
    if _is_polars(weights, "Series"):
        head = f"polars.Series {weights.name!r} {weights.dtype}"
        array = weights.to_arrow()
    elif isinstance(weights, pa.ChunkedArray):
        head = "pyarrow.ChunkedArray"
        array = weights.combine_chunks()
    elif isinstance(weights, pa.Array):
        head = "pyarrow.Array"
        array = weights
    else:
        table = pa.table(weights)
        head = f"{type(weights).__name__} {table.column_names!r}"
        array = table.column(0).combine_chunks()
    head += f" {array.type}"
    array = array.cast(pa.float64())
    valid = bytes(1 if v else 0 for v in array.is_valid().to_pylist())
    values = np.asarray(pc.fill_null(array, 0.0).to_numpy(zero_copy_only=False), dtype="<f8")
    return head, valid + values.tobytes()


RESULT_FIELDS = ("n_valid", "iterations", "converged", "stalled", "max_target_gap", "efficiency", "weight_min",
                 "weight_max", "weight_ratio")
ROW_RESULT_FIELDS = ("written_range", "report_efficiency", "left_out")


def result_text(result: Any) -> str:
    """A RakeResult (or a cells' RowResult): every field, the summary and the repr."""
    fields = RESULT_FIELDS + (ROW_RESULT_FIELDS if type(result).__name__ == "RowResult" else ())
    parts = [f"{type(result).__name__}"]
    parts += [f"{name}={value_text(getattr(result, name))}" for name in fields]
    summary = result.summary()
    parts.append("summary=" + value_text({k: summary[k] for k in sorted(summary)}))
    parts.append("repr=" + repr(result))
    return " ".join(parts)


def results_text(results: Any) -> str:
    if isinstance(results, dict):
        return "\n".join(f"{value_text(k)} -> {result_text(v)}" for k, v in results.items())
    return result_text(results)


def finding_text(finding: Any) -> str:
    return (f"{finding.severity} {finding.code} margin={value_text(finding.margin)} "
            f"category={value_text(finding.category)} group={value_text(finding.group)}: {finding.message}")


def dataclass_text(obj: Any) -> str:
    if obj is None:
        return "null"
    return f"{type(obj).__name__}(" + ", ".join(
        f"{f.name}={value_text(_plain(getattr(obj, f.name)))}" for f in dataclasses.fields(obj)) + ")"


def _plain(value: Any) -> Any:
    if isinstance(value, dict) or (hasattr(value, "items") and hasattr(value, "keys")):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(_plain(v) for v in value)
    return value


# ---------------------------------------------------------------------------------------
# Outcomes


def _raised(exc: BaseException) -> str:
    return f"{type(exc).__name__}: {exc}"


def _part(out: dict[str, str], name: str, compute: Any) -> None:
    """out[name] = compute(), or the exception it raises."""
    try:
        out[name] = compute()
    except Exception as exc:  # pinned: a part that raises today
        out[name] = "raised " + _raised(exc)


def raked_texts(raked: Any, prefix: str = "") -> dict[str, str]:
    out: dict[str, str] = {}
    _part(out, prefix + "table", lambda: table_text(raked.table))
    _part(out, prefix + "weights", lambda: "\n".join(_hex_weights(raked.weights)))
    _part(out, prefix + "results", lambda: results_text(raked.results))
    _part(out, prefix + "raked_groups", lambda: value_text(raked.raked_groups))
    _part(out, prefix + "margins", lambda: table_text(raked.margins()))
    _part(out, prefix + "diagnostics", lambda: table_text(raked.diagnostics()))
    _part(out, prefix + "repr", lambda: repr(raked))
    _part(out, prefix + "cap_choice", lambda: dataclass_text(raked.cap_choice))
    _part(out, prefix + "check", lambda: "\n".join(finding_text(f) for f in raked.check()))
    return out


def _hex_weights(weights: Any) -> list[str]:
    head, data = weights_bytes(weights)
    return [head, hashlib.sha256(data).hexdigest()]


def texts_of(parts: dict[str, Any], tmp: Path) -> dict[str, str]:
    """The canonical texts of a good call's outcome."""
    out: dict[str, str] = {}
    for kind, obj in parts.items():
        if kind == "raked":
            out.update(raked_texts(obj))
        elif kind == "findings":
            out["findings"] = "\n".join(finding_text(f) for f in obj)
        elif kind == "raised":
            out["message"] = _raised(obj)
        elif kind == "engine":
            table, results = obj
            out["table"] = table_text(table)
            _part(out, "weights", lambda: "\n".join(_hex_weights(_last_column(table))))
            out["results"] = results_text(results)
        elif kind == "plan":
            out["plan"] = dataclass_text(obj) + f" columns={value_text(obj.columns)} group_keys={value_text(obj.group_keys)}"
        elif kind == "cell_frame":
            frame, frequency, base = obj
            out["cell_frame"] = table_text(frame) + f"\nfrequency {value_text(frequency)} base {value_text(base)}"
        elif kind == "cell_raking":
            from quelm import _cells

            out.update(raked_texts(obj.raked, "cells_"))
            out["figures"] = table_text(obj.figures)
            out["row_results"] = results_text(obj.results)
            out["rows"] = str(obj.rows)
            _part(out, "row_diagnostics", lambda: table_text(_cells.row_diagnostics(obj)))
        elif kind == "row_weights":
            out["weights"] = "\n".join(_hex_weights(obj))
        elif kind == "duckdb":
            result, rows, weight_column = obj
            out["table"] = table_text(rows)
            out["weights"] = "\n".join(_hex_weights(rows.column(weight_column)))
            out["results"] = results_text(result.results)
            out["raked_groups"] = value_text(result.raked_groups)
            _part(out, "margins", lambda: table_text(result.margins()))
            _part(out, "diagnostics", lambda: table_text(result.diagnostics()))
            out["repr"] = repr(result).replace(str(tmp), "<tmp>")
            out["cap_choice"] = dataclass_text(result.cap_choice)
            out["plan"] = dataclass_text(result.plan)
            out["cells_table"] = table_text(result.raked.table)
            out["cells_results"] = results_text(result.raked.results)
        elif kind == "returned":
            _part(out, "returned", lambda: f"{type(obj).__name__}: {obj!r}")
        else:
            raise AssertionError(f"unknown part {kind!r}")
    return {name: text.replace(str(tmp), "<tmp>") for name, text in out.items()}


def _last_column(table: Any) -> Any:
    import pyarrow as pa

    t = pa.table(table)
    return t.column(t.num_columns - 1)


def outcome(case: golden_cases.Case, tmp: Path) -> tuple[dict[str, Any], dict[str, str]]:
    """(the case's entry of the golden file, the canonical texts behind its digests)."""
    try:
        parts = case.run(tmp)
    except Exception as exc:  # a bad call: its exception is the outcome
        message = str(exc).replace(str(tmp), "<tmp>")
        entry = {"call": "raises", "error": type(exc).__name__, "message": message}
        return entry, {"error": type(exc).__name__, "message": message}
    texts = texts_of(parts, tmp)
    entry: dict[str, Any] = {"call": "returns"}
    for name, text in texts.items():
        if name in TEXT_PARTS:
            entry[name] = text.split("\n") if text else []
        else:
            entry[name] = hashlib.sha256(text.encode()).hexdigest()
    return entry, texts


def misfit(case: golden_cases.Case, entry: dict[str, Any]) -> str | None:
    """Why the outcome does not fit the case's kind (a good call that raised, a bad one that
    returned), or None."""
    if case.name.startswith("fault_"):
        return None
    if case.bad and entry["call"] != "raises":
        return "a bad call returned"
    if not case.bad and entry["call"] != "returns":
        return f"a good call raised {entry['error']}: {entry['message']}"
    return None


def record_all() -> dict[str, Any]:
    """{case name: entry} of every case on this interpreter."""
    recorded: dict[str, Any] = {}
    problems = []
    for case in golden_cases.all_cases():
        with tempfile.TemporaryDirectory(prefix="quelm-golden-") as tmp:
            entry, _ = outcome(case, Path(tmp))
        problem = misfit(case, entry)
        if problem is not None:
            problems.append(f"{case.name}: {problem}")
        recorded[case.name] = entry
    if problems:
        raise SystemExit("cases that do not behave as declared:\n  " + "\n  ".join(problems))
    return recorded


# ---------------------------------------------------------------------------------------
# Interpreter variants

#: The two sides of the line that Python 3.12 drew: since 3.12 the built-in sum() of floats
#: is compensated, so a figure that quelm's Python layer adds up with sum() (the misses of
#: a cap choice, the shares the doctor compares, and hence which of two tied categories a
#: finding names) can differ in its last bits between 3.11 and later versions.
VARIANTS = ("python3.11", "python3.12+")
VARIANT = VARIANTS[1] if sys.version_info >= (3, 12) else VARIANTS[0]


def is_variants(value: Any) -> bool:
    return isinstance(value, dict) and bool(value) and set(value) <= set(VARIANTS)


def pick(value: Any) -> Any:
    """The value of a part on this interpreter: a part that differs between the variants is
    stored as {variant: value}."""
    return value.get(VARIANT) if is_variants(value) else value


def merge(by_variant: dict[str, dict[str, Any]]) -> dict[str, Any]:
    """One entry per case from the entries of every variant: a part that is the same
    everywhere once, a part that differs as {variant: value}."""
    names = sorted(set().union(*(set(cases) for cases in by_variant.values())))
    out: dict[str, Any] = {}
    for name in names:
        entries = {variant: cases.get(name, {}) for variant, cases in by_variant.items()}
        parts = sorted(set().union(*(set(e) for e in entries.values())))
        merged: dict[str, Any] = {}
        for part in parts:
            values = {variant: entry.get(part) for variant, entry in entries.items()}
            first = next(iter(values.values()))
            merged[part] = first if all(v == first for v in values.values()) else dict(sorted(values.items()))
        out[name] = merged
    return out


def _other_interpreters(given: list[str]) -> list[str]:
    """The interpreters to record the other variant with: the given ones, or the virtual
    environments that scripts/venv.sh makes in the clone (.venv/pyX.Y)."""
    if given:
        return given
    root = Path(__file__).resolve().parents[2] / ".venv"
    found = sorted(root.glob("py3.*/bin/python"), key=lambda p: tuple(int(x) for x in p.parts[-3][2:].split(".")))
    wanted = [p for p in found if (p.parts[-3] == "py3.11") != (VARIANT == VARIANTS[0])]
    return [str(wanted[-1])] if wanted else []


def _emit_of(python: str) -> tuple[str, dict[str, Any], dict[str, str]]:
    done = subprocess.run([python, str(Path(__file__).resolve()), "--emit"], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{python} could not record:\n{done.stderr}")
    data = json.loads(done.stdout)
    return data["variant"], data["cases"], data["libraries"]


LIBRARIES = ("pyarrow", "numpy", "pandas", "polars", "duckdb")


def libraries() -> dict[str, str]:
    """The versions of the libraries the cases run on (kept with the file: a failure after an
    upgrade of one of them may be the library's)."""
    return {name: str(__import__(name).__version__) for name in LIBRARIES}


def dump(data: dict[str, Any]) -> str:
    return json.dumps(data, indent=1, sort_keys=True, ensure_ascii=False) + "\n"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--check", action="store_true",
                        help="compare this interpreter's outcomes with golden.json instead of writing it")
    parser.add_argument("--also", action="append", default=[], metavar="PYTHON",
                        help="an interpreter (with quelm and the test extras) of the other variant "
                             "(default: the clone's .venv/py3.11 or its newest .venv/py3.1x)")
    parser.add_argument("--emit", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--output", type=Path, default=GOLDEN, help="where to write (default: golden.json)")
    args = parser.parse_args(argv)
    versions = libraries()  # the golden file covers every case: record where all of them run
    here = record_all()
    if args.emit:
        sys.stdout.write(json.dumps({"variant": VARIANT, "cases": here, "libraries": versions}))
        return 0
    if args.check:
        recorded = json.loads(GOLDEN.read_text(encoding="utf-8"))["cases"]
        changed = [name for name in sorted(set(recorded) | set(here))
                   if {k: pick(v) for k, v in recorded.get(name, {}).items()} != here.get(name)]
        for name in changed:
            print(f"changed: {name}")
        if not changed:
            print(f"{GOLDEN.name}: every case as recorded ({VARIANT})")
        return 1 if changed else 0
    by_variant = {VARIANT: here}
    recorded_with = {VARIANT: versions}
    for python in _other_interpreters(args.also):
        variant, cases, other_versions = _emit_of(python)
        by_variant[variant] = cases
        recorded_with[variant] = other_versions
    missing = [v for v in VARIANTS if v not in by_variant]
    if missing:
        raise SystemExit(f"no interpreter of {', '.join(missing)} to record with: give one with --also PYTHON "
                         "(source scripts/pythons.sh and scripts/venv.sh: make_venv PYTHON '[test]')")
    text = dump({"about": ABOUT, "cases": merge(by_variant), "recorded_with": recorded_with})
    args.output.write_text(text, encoding="utf-8")
    counts = {"returns": 0, "raises": 0}
    for entry in json.loads(text)["cases"].values():
        counts[pick(entry["call"])] += 1
    split = sum(any(is_variants(v) for v in e.values()) for e in json.loads(text)["cases"].values())
    print(f"wrote {args.output}: {counts['returns']} calls that return, {counts['raises']} that raise; "
          f"{split} cases with parts per interpreter variant ({', '.join(sorted(by_variant))})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
