"""The calls whose outcomes the golden file pins: a fixed, deterministic list of named cases.

Every case is one call (or a short chain of calls) of a front door of the weighting layer on
a small table built from a seed with ``random.Random``: ``quelm.rake`` with every option and
frame type, ``quelm.check``, the report of a ``Raked``, ``quelm._cells.plan_cells`` with the
cells it plans raked, ``quelm.duckdb.rake``, and the three engine functions as a control.

``Case.run(tmp)`` makes the call and returns its outcome as named parts (a ``Raked``, a list
of findings, an engine result, ...), which record.py turns into canonical text; a case with
``bad=True`` is a call that raises, and its exception is the outcome. ``needs`` names the
optional modules the case imports (it is skipped where one is missing). Cases whose names
begin with ``fault_`` pin behaviour that is known to be wrong today and is to be fixed: the
golden file then changes for them, and only for them.

The list is built the same way on every interpreter: its names and order never depend on
what is installed, and nothing here reads the clock or the environment.
"""

from __future__ import annotations

import collections
import datetime
import decimal
import fractions
import functools
import random
import types
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any


@dataclass(frozen=True)
class Case:
    """One pinned call: ``run(tmp)`` returns {part kind: object}; ``bad`` calls raise."""

    name: str
    run: Callable[[Path], dict[str, Any]]
    bad: bool = False
    needs: tuple[str, ...] = ()


# ---------------------------------------------------------------------------------------
# Tables


def _pick(rng: random.Random, i: int, values: list[Any], weights: list[float]) -> Any:
    """The first rows take every value once (so that small tables hold every category); the
    rest draw by the weights."""
    if i < len(values):
        return values[i]
    return rng.choices(values, weights)[0]


@functools.lru_cache(maxsize=64)
def survey(n: int = 300, seed: int = 1) -> Any:
    """A survey of n rows: margins (sex, age correlated with sex, edu, region, a float
    category column), base weights and frequencies (plain, and with nulls and zeros), a
    group code 0..2 (g, and g_n with nulls), margins with nulls (sex_n, age_n) and a row id."""
    import pyarrow as pa

    rng = random.Random(seed)
    cols: dict[str, list[Any]] = collections.defaultdict(list)
    for i in range(n):
        sex = _pick(rng, i, ["f", "m"], [0.6, 0.4])
        cols["id"].append(i)
        cols["sex"].append(sex)
        cols["age"].append(_pick(rng, i, [1, 2, 3, 4], [0.1, 0.3, 0.35, 0.25] if sex == "f" else [0.35, 0.3, 0.2, 0.15]))
        cols["edu"].append(_pick(rng, i, [1, 2, 3], [0.2, 0.5, 0.3]))
        cols["region"].append(_pick(rng, i, ["north", "south", "east", "west"], [0.4, 0.3, 0.2, 0.1]))
        cols["score"].append(_pick(rng, i, [1.0, 2.5, 3.75], [0.5, 0.3, 0.2]))
        cols["pw"].append(round(rng.uniform(0.5, 4.0), 3))
        cols["freq"].append(rng.randint(1, 4))
        cols["wave"].append(_pick(rng, i, [1, 2, 3], [0.3, 0.3, 0.4]))
        cols["g"].append(_pick(rng, i, [0, 1, 2], [0.5, 0.3, 0.2]))
        late = i >= 4
        cols["g_n"].append(None if late and rng.random() < 0.1 else cols["g"][-1])
        cols["sex_n"].append(None if late and rng.random() < 0.08 else sex)
        cols["age_n"].append(None if late and rng.random() < 0.08 else cols["age"][-1])
        draw = rng.random()
        cols["pw_n"].append(None if late and draw < 0.05 else 0.0 if late and draw < 0.1 else cols["pw"][-1])
        draw = rng.random()
        cols["freq_n"].append(None if late and draw < 0.05 else 0 if late and draw < 0.1 else cols["freq"][-1])
    kinds = {"id": pa.int64(), "sex": pa.string(), "age": pa.int64(), "edu": pa.int32(), "region": pa.string(),
             "score": pa.float64(), "pw": pa.float64(), "freq": pa.int64(), "wave": pa.int64(), "g": pa.int64(),
             "g_n": pa.int64(), "sex_n": pa.string(), "age_n": pa.int64(), "pw_n": pa.float64(),
             "freq_n": pa.int64()}
    return pa.table({name: pa.array(cols[name], kinds[name]) for name in kinds})


def _group_values() -> dict[str, tuple[Any, list[Any]]]:
    """Group column kinds: (Arrow type, the values of the group codes 0, 1, 2)."""
    import pyarrow as pa

    day = datetime.date
    moment = datetime.datetime
    utc = datetime.timezone.utc
    kinds: dict[str, tuple[Any, list[Any]]] = {
        "int8": (pa.int8(), [-3, 7, 100]),
        "int16": (pa.int16(), [-300, 7, 3000]),
        "int32": (pa.int32(), [-70000, 0, 70000]),
        "int64": (pa.int64(), [-(2**40), 0, 2**62]),
        "uint8": (pa.uint8(), [0, 7, 255]),
        "uint16": (pa.uint16(), [0, 7, 65535]),
        "uint32": (pa.uint32(), [0, 7, 2**32 - 1]),
        "uint64": (pa.uint64(), [0, 7, 2**40]),
        "uint64_big": (pa.uint64(), [1, 2**63, 2**64 - 1]),
        "bool": (pa.bool_(), [True, False, True]),
        "date32": (pa.date32(), [day(2024, 5, 1), day(1999, 12, 31), day(2024, 5, 2)]),
        "date64": (pa.date64(), [day(2024, 5, 1), day(1970, 1, 1), day(2030, 1, 1)]),
        "timestamp_s": (pa.timestamp("s"), [moment(2024, 5, 1, 8), moment(2024, 5, 1, 9), moment(1960, 1, 1)]),
        "timestamp_us_utc": (pa.timestamp("us", tz="UTC"),
                             [moment(2024, 5, 1, tzinfo=utc), moment(2024, 5, 1, 0, 0, 0, 5, tzinfo=utc),
                              moment(2000, 1, 1, tzinfo=utc)]),
        "timestamp_ns": (pa.timestamp("ns"), [moment(2024, 5, 1), moment(2024, 5, 2), moment(2024, 5, 3)]),
        "time32": (pa.time32("s"), [datetime.time(8), datetime.time(12, 30), datetime.time(23, 59, 59)]),
        "time64": (pa.time64("us"), [datetime.time(8), datetime.time(8, 0, 0, 1), datetime.time(0)]),
        "duration": (pa.duration("ms"), [datetime.timedelta(0), datetime.timedelta(seconds=1.5),
                                         datetime.timedelta(days=-2)]),
        "decimal": (pa.decimal128(6, 2), [decimal.Decimal("1.50"), decimal.Decimal("-2.25"),
                                          decimal.Decimal("1000.00")]),
        "float32": (pa.float32(), [0.5, -1.25, 3.0]),
        "float64": (pa.float64(), [0.1, 2.0, -7.5]),
        "string": (pa.string(), ["a", "b", "c"]),
        "large_string": (pa.large_string(), ["north", "south", "ümlaut"]),
        "string_view": (pa.string_view(), ["x", "y", "a much longer text than twelve bytes"]),
        "binary": (pa.binary(), [b"x", b"yy", b"zzz"]),
        "dict_string": (pa.dictionary(pa.int32(), pa.string()), ["c", "a", "b"]),
        "dict_int": (pa.dictionary(pa.int8(), pa.int64()), [10, 20, 30]),
        "dict_date": (pa.dictionary(pa.int16(), pa.date32()), [day(2024, 1, 1), day(2024, 1, 2), day(2024, 1, 3)]),
    }
    return kinds


GROUP_KINDS = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "uint64_big", "bool",
               "date32", "date64", "timestamp_s", "timestamp_us_utc", "timestamp_ns", "time32", "time64",
               "duration", "decimal", "float32", "float64", "string", "large_string", "string_view", "binary",
               "dict_string", "dict_int", "dict_date"]


def group_array(kind: str, codes: list[int | None]) -> Any:
    """A group column of the kind: code k -> the kind's k-th value, None -> null."""
    import pyarrow as pa

    arrow_type, values = _group_values()[kind]
    items = [None if c is None else values[c] for c in codes]
    if pa.types.is_dictionary(arrow_type):
        return pa.array(items, arrow_type.value_type).dictionary_encode().cast(arrow_type)
    return pa.array(items, arrow_type)


def with_group(table: Any, kind: str, nulls: bool = False, name: str = "grp") -> Any:
    codes = table.column("g_n" if nulls else "g").to_pylist()
    return table.append_column(name, group_array(kind, codes))


class Stream:
    """A producer that only offers the Arrow PyCapsule stream (neither pyarrow, pandas nor
    polars): quelm.rake hands such data back as an Arrow stream object."""

    def __init__(self, table: Any) -> None:
        self._table = table

    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        return self._table.__arrow_c_stream__(requested_schema)


FRAMES = ["table", "batch", "pandas", "polars", "stream"]
FRAME_NEEDS = {"pandas": ("pandas",), "polars": ("polars",)}


def frame(table: Any, kind: str) -> Any:
    """The pyarrow table as the frame type `kind`."""
    if kind == "table":
        return table
    if kind == "batch":
        return table.combine_chunks().to_batches()[0]
    if kind == "pandas":
        return table.to_pandas()
    if kind == "polars":
        import polars as pl

        return pl.from_arrow(table)
    if kind == "stream":
        return Stream(table)
    raise AssertionError(kind)


class FrozenMapping(Mapping):
    """A read-only Mapping that is not a dict."""

    def __init__(self, items: Any) -> None:
        self._items = dict(items)

    def __getitem__(self, key: Any) -> Any:
        return self._items[key]

    def __iter__(self) -> Iterator[Any]:
        return iter(self._items)

    def __len__(self) -> int:
        return len(self._items)


def codes(*counts: int) -> list[int]:
    """counts[i] rows of the code i + 1."""
    return [i + 1 for i, c in enumerate(counts) for _ in range(c)]


def crossed_rows(pairs: dict[tuple[int, int], int]) -> dict[str, list[int]]:
    """Columns a and b from {(a, b): rows}."""
    a: list[int] = []
    b: list[int] = []
    for (x, y), n in pairs.items():
        a += [x] * n
        b += [y] * n
    return {"a": a, "b": b}


# ---------------------------------------------------------------------------------------
# Targets

SEX = {"sex": {"f": 0.5, "m": 0.5}}
AGE = {"age": {1: 0.2, 2: 0.3, 3: 0.3, 4: 0.2}}
EDU = {"edu": {1: 0.3, 2: 0.4, 3: 0.3}}
REGION = {"region": {"north": 0.3, "south": 0.3, "east": 0.25, "west": 0.15}}
SEX_EDU = {("sex", "edu"): {("f", 1): 0.12, ("f", 2): 0.22, ("f", 3): 0.16,
                            ("m", 1): 0.14, ("m", 2): 0.2, ("m", 3): 0.16}}


def _targets() -> dict[str, Any]:
    return {
        "props": {**SEX, **AGE},
        "percent": {"sex": {"f": 52, "m": 48}, "age": {1: 20, 2: 30, 3: 30, 4: 20}},
        "four_margins": {**SEX, **AGE, **EDU, **REGION},
        "crossed": {**SEX_EDU, **AGE},
        "crossed_int_percent": {("age", "edu"): {(a, e): (10.0 if e == 2 else 7.5) for a in (1, 2, 3, 4)
                                                 for e in (1, 2, 3)}, **REGION},
        "float_keys": {"age": {1.0: 0.2, 2.9: 0.3, 3.5: 0.3, 4.2: 0.2}, **SEX},
        "float_column": {"score": {1: 0.3, 2: 0.4, 3: 0.3}, **SEX},
        "odd_keys": {"age": {True: 0.2, fractions.Fraction(5, 2): 0.3, decimal.Decimal("3.9"): 0.3, 4: 0.2}, **SEX},
        "mappingproxy": types.MappingProxyType({"sex": types.MappingProxyType({"f": 0.55, "m": 0.45}),
                                                "age": types.MappingProxyType(AGE["age"])}),
        "custom_mapping": FrozenMapping({"age": FrozenMapping(AGE["age"]), "edu": FrozenMapping(EDU["edu"])}),
        "ordered_reversed": collections.OrderedDict([("edu", EDU["edu"]), ("age", AGE["age"]), ("sex", SEX["sex"])]),
        "later_key_replaces": {"age": {1: 0.5, 2: 0.3, 3: 0.3, 4: 0.2, 1.5: 0.2}, **SEX},
        "partial": {"region": {"north": 0.5, "south": 0.5}, **AGE},
        "zero_share": {"age": {1: 0.0, 2: 0.4, 3: 0.3, 4: 0.3}, **SEX},
        "shares_off": {"sex": {"f": 0.6, "m": 0.5}, **EDU},
        "one_margin": dict(SEX),
        "empty": {},
    }


TARGETS = _targets()
#: The targets that quelm.rake refuses: keys that are floats with a fraction (2.9, 3.5,
#: Fraction(5, 2), Decimal("3.9"), 1.5), which it once truncated.
REFUSED_TARGETS = ("float_keys", "odd_keys", "later_key_replaces")


# ---------------------------------------------------------------------------------------
# Calls


def _rake(data: Callable[[], Any], targets: Any = None, **options: Any) -> Callable[[Path], dict[str, Any]]:
    def run(tmp: Path) -> dict[str, Any]:
        import quelm

        return {"raked": quelm.rake(data(), targets, **options)}

    return run


def _check(data: Callable[[], Any], targets: Any = None, **options: Any) -> Callable[[Path], dict[str, Any]]:
    def run(tmp: Path) -> dict[str, Any]:
        import quelm

        return {"findings": quelm.check(data(), targets, **options)}

    return run


def _needs(*frames: str) -> tuple[str, ...]:
    out: list[str] = []
    for kind in frames:
        out.extend(m for m in FRAME_NEEDS.get(kind, ()) if m not in out)
    return tuple(out)


def _table(n: int = 300, seed: int = 1, group: str | None = None, nulls: bool = False,
           as_frame: str = "table") -> Callable[[], Any]:
    def make() -> Any:
        table = survey(n, seed)
        if group is not None:
            table = with_group(table, group, nulls)
        return frame(table, as_frame)

    return make


def _rake_cases() -> list[Case]:
    out: list[Case] = []
    # Targets of every shape on every frame type.
    for key in TARGETS:
        for kind in FRAMES:
            out.append(Case(f"rake_targets_{key}_{kind}", _rake(_table(300, 2, as_frame=kind), TARGETS[key]),
                            bad=key in REFUSED_TARGETS, needs=_needs(kind)))
    for key in ("props", "four_margins", "crossed"):
        for n in (5, 60, 3000):
            if key == "crossed" and n == 5:
                continue  # five rows do not hold the six crossed cells
            out.append(Case(f"rake_size_{key}_n{n}", _rake(_table(n, 3), TARGETS[key])))

    # The options, one at a time and together.
    t = _table(600, 7)
    base = TARGETS["four_margins"]
    options: list[tuple[str, Any, dict[str, Any]]] = [
        ("base_weight", base, dict(base_weight="pw")),
        ("base_weight_nulls_zeros", base, dict(base_weight="pw_n")),
        ("frequency", base, dict(frequency="freq")),
        ("frequency_nulls_zeros", base, dict(frequency="freq_n")),
        ("base_and_frequency", base, dict(base_weight="pw", frequency="freq")),
        ("base_and_frequency_nulls", base, dict(base_weight="pw_n", frequency="freq_n")),
        ("base_weight_crossed", TARGETS["crossed"], dict(base_weight="pw")),
        ("min_cap", base, dict(min_cap=0.5)),
        ("max_cap", base, dict(max_cap=2.0)),
        ("min_and_max_cap", base, dict(min_cap=0.6, max_cap=1.8)),
        ("max_cap_tight", base, dict(max_cap=1.2)),
        ("min_cap_tight", base, dict(min_cap=0.9)),
        ("caps_base_weight", base, dict(base_weight="pw", min_cap=0.5, max_cap=2.0)),
        ("caps_frequency", base, dict(frequency="freq", min_cap=0.5, max_cap=2.0)),
        ("caps_base_nulls", base, dict(base_weight="pw_n", frequency="freq_n", max_cap=1.5)),
        ("no_cap_correction_max_cap", base, dict(max_cap=2.0, cap_correction=False)),
        ("no_cap_correction_caps", base, dict(min_cap=0.6, max_cap=1.8, cap_correction=False)),
        ("no_cap_correction_tight", base, dict(max_cap=1.2, cap_correction=False)),
        ("no_cap_correction_without_caps", base, dict(cap_correction=False)),
        ("max_iterations_0", base, dict(max_iterations=0)),
        ("max_iterations_1", base, dict(max_iterations=1)),
        ("max_iterations_2", base, dict(max_iterations=2)),
        ("max_iterations_3", base, dict(max_iterations=3)),
        ("max_iterations_5_crossed", TARGETS["crossed"], dict(max_iterations=5)),
        ("max_iterations_2_caps", base, dict(max_iterations=2, max_cap=1.5)),
        ("max_iterations_0_by", base, dict(max_iterations=0, by="wave")),
        ("convergence_threshold_loose", base, dict(convergence_threshold=0.1)),
        ("convergence_threshold_1e-4", base, dict(convergence_threshold=1e-4)),
        ("convergence_threshold_1e-9", base, dict(convergence_threshold=1e-9)),
        ("convergence_threshold_0", base, dict(convergence_threshold=0.0)),
        ("drop_nulls_true", {"sex_n": SEX["sex"], "age_n": AGE["age"]}, dict(drop_nulls=True)),
        ("drop_nulls_false", {"sex_n": SEX["sex"], "age_n": AGE["age"]}, dict(drop_nulls=False)),
        ("drop_nulls_false_base", {"sex_n": SEX["sex"], "age_n": AGE["age"]}, dict(drop_nulls=False, base_weight="pw")),
        ("drop_nulls_false_by", {"sex_n": SEX["sex"]}, dict(drop_nulls=False, by="region")),
        ("drop_nulls_true_crossed", {("sex_n", "age_n"): {(s, a): 0.125 for s in "fm" for a in (1, 2, 3, 4)}},
         dict(drop_nulls=True)),
        ("total_1000", base, dict(total=1000.0)),
        ("total_1", base, dict(total=1.0)),
        ("total_0", base, dict(total=0.0)),
        ("total_base_weight", base, dict(total=5e6, base_weight="pw")),
        ("total_by", base, dict(total=600.0, by="region")),
        ("total_frequency", base, dict(total=100.0, frequency="freq")),
        ("weight_column_w", base, dict(weight_column="w")),
        ("weight_column_space", base, dict(weight_column="final weight")),
        ("weight_column_unicode", base, dict(weight_column="Gewicht_ü")),
        ("kitchen_sink", base, dict(by="wave", base_weight="pw_n", frequency="freq_n", min_cap=0.4, max_cap=2.5,
                                    total=10000.0, convergence_threshold=1e-5, max_iterations=200,
                                    weight_column="w")),
        ("kitchen_sink_no_correction", TARGETS["crossed"],
         dict(by=["g_n"], base_weight="pw", min_cap=0.5, max_cap=1.6, cap_correction=False, drop_nulls=False)),
    ]
    for name, targets, opts in options:
        # A total of 0 is refused (a total is a positive finite number).
        out.append(Case(f"rake_option_{name}", _rake(t, targets, **opts), bad=name == "total_0"))

    # Group columns of every type, with and without nulls.
    for kind in GROUP_KINDS:
        for nulls in (False, True):
            out.append(Case(f"rake_by_{kind}{'_nulls' if nulls else ''}",
                            _rake(_table(240, 4, kind, nulls), TARGETS["props"], by="grp")))
    # Several group columns, and group columns in the other frame types.
    several: list[tuple[str, Callable[[], Any], Any, dict[str, Any]]] = [
        ("region_wave", _table(400, 5), TARGETS["props"], dict(by=["region", "wave"])),
        ("tuple_of_names", _table(400, 5), TARGETS["props"], dict(by=("wave", "g_n"))),
        ("int8_and_bool", lambda: with_group(with_group(survey(400, 5), "int8"), "bool", True, "flag"),
         TARGETS["props"], dict(by=["grp", "flag"])),
        ("date_and_decimal", lambda: with_group(with_group(survey(400, 5), "date32", True), "decimal", False, "dec"),
         TARGETS["crossed"], dict(by=["dec", "grp"], base_weight="pw")),
        ("three_columns", lambda: with_group(survey(600, 5), "dict_string"), EDU,
         dict(by=["region", "grp", "g_n"], frequency="freq")),
        ("margin_is_group", _table(300, 5), {**REGION, **SEX}, dict(by="region")),
        ("single_name_in_list", _table(300, 5), TARGETS["props"], dict(by=["region"])),
        ("empty_list", _table(300, 5), TARGETS["props"], dict(by=[])),
    ]
    for name, data, targets, opts in several:
        out.append(Case(f"rake_by_{name}", _rake(data, targets, **opts)))
    for kind, group in (("polars", "string"), ("polars", "int64"), ("polars", "date32"), ("pandas", "string"),
                        ("pandas", "bool"), ("pandas", "int8"), ("batch", "date32"), ("stream", "int16"),
                        ("stream", "dict_string")):
        out.append(Case(f"rake_by_{group}_{kind}", _rake(_table(240, 6, group, False, kind), TARGETS["props"],
                                                          by="grp"), needs=_needs(kind)))
    out.append(Case("rake_by_polars_two_columns", _rake(_table(300, 6, "int32", True, "polars"), TARGETS["crossed"],
                                                         by=["grp", "region"], base_weight="pw_n"),
                    needs=("polars",)))
    out.append(Case("rake_by_pandas_nulls", _rake(_table(300, 6, None, False, "pandas"), TARGETS["props"],
                                                   by="g_n", frequency="freq"), needs=("pandas",)))
    return out


def _scheme_cases() -> list[Case]:
    out: list[Case] = []
    north = {**SEX, **AGE}
    south = {"sex": {"f": 60, "m": 40}, **EDU}
    crossed = dict(SEX_EDU)
    t = _table(500, 8)
    rows: list[tuple[str, Callable[[], Any], dict[str, Any], tuple[str, ...]]] = [
        ("string", t, dict(by="region", schemes={"north": north, "south": south}), ()),
        ("string_default", t, dict(by="region", schemes={"north": north, "south": south}, default_scheme=EDU), ()),
        ("string_default_totals", t, dict(by="region", schemes={"north": north, "south": crossed},
                                          default_scheme=SEX,
                                          group_totals={"north": 0.4, "south": 0.3, "east": 0.2, "west": 0.1}), ()),
        ("totals_percent_partial", t, dict(by="region", schemes={"north": north}, default_scheme=AGE,
                                           group_totals={"north": 40, "west": 20}), ()),
        ("totals_and_total", t, dict(by="region", schemes={"north": north, "south": south}, default_scheme=SEX,
                                     group_totals={"north": 0.5, "south": 0.5}, total=2000.0), ()),
        ("base_weight_frequency", t, dict(by="region", schemes={"north": north, "east": south}, default_scheme=EDU,
                                          base_weight="pw_n", frequency="freq_n"), ()),
        ("caps", t, dict(by="region", schemes={"north": north, "south": south}, default_scheme=AGE,
                         min_cap=0.5, max_cap=1.7), ()),
        ("default_only", t, dict(by="region", schemes={}, default_scheme=north), ()),
        ("unknown_key_ignored", t, dict(by="region", schemes={"nowhere": north, "south": south}), ()),
        ("int_keys", t, dict(by="wave", schemes={1: north, 2: south}, default_scheme=EDU), ()),
        ("int_keys_float_and_text", t, dict(by="wave", schemes={1.0: north, "2": south},
                                            group_totals={1: 0.2, 2.0: 0.3, "3": 0.5}, default_scheme=SEX), ()),
        ("nulls_none_key", t, dict(by="g_n", schemes={None: north, 0: south}, default_scheme=SEX), ()),
        ("nulls_text_key", t, dict(by="g_n", schemes={"__null__": south, 1: north},
                                   group_totals={None: 0.1, 0: 0.5, 1: 0.2, 2: 0.2}), ()),
        ("max_iterations_1", t, dict(by="region", schemes={"north": crossed, "south": north}, max_iterations=1), ()),
        ("weight_column", t, dict(by="wave", schemes={1: north}, default_scheme=south, weight_column="w"), ()),
    ]
    typed: list[tuple[str, str, dict[Any, Any], dict[Any, Any] | None]] = [
        ("date32", "date32", {datetime.date(2024, 5, 1): north, datetime.date(1999, 12, 31): south},
         {datetime.date(2024, 5, 1): 0.6, datetime.date(1999, 12, 31): 0.2, datetime.date(2024, 5, 2): 0.2}),
        ("date32_text_keys", "date32", {"2024-05-01": north, "1999-12-31": south}, {"2024-05-02": 0.5}),
        ("bool", "bool", {True: north, False: south}, {True: 0.7, False: 0.3}),
        ("bool_text_keys", "bool", {"true": north, "false": south}, None),
        ("int8", "int8", {-3: north, 100: south}, {7: 0.25}),
        ("uint64_big", "uint64_big", {2**63: north, 2**64 - 1: south}, None),
        ("decimal", "decimal", {decimal.Decimal("1.50"): north, "-2.25": south}, None),
        ("timestamp_utc", "timestamp_us_utc",
         {datetime.datetime(2024, 5, 1, tzinfo=datetime.timezone.utc): north}, None),
        ("dict_string", "dict_string", {"a": north, "c": south}, {"a": 1, "b": 1, "c": 2}),
        ("large_string", "large_string", {"ümlaut": north, "north": south}, None),
        ("float64", "float64", {0.1: north, 2: south}, {-7.5: 0.5}),
    ]
    for name, kind, schemes, totals in typed:
        opts: dict[str, Any] = dict(by="grp", schemes=schemes, default_scheme=SEX)
        if totals is not None:
            opts["group_totals"] = totals
        rows.append((name, _table(360, 9, kind, True), opts, ()))
    for kind in ("pandas", "polars", "stream"):
        rows.append((f"frame_{kind}", _table(360, 9, None, False, kind),
                     dict(by="region", schemes={"north": north, "south": south}, default_scheme=EDU,
                          group_totals={"north": 0.4, "south": 0.3, "east": 0.2, "west": 0.1}), _needs(kind)))
    rows.append(("targets_with_group_totals", t, dict(by="region", group_totals={"north": 0.4, "south": 0.6}), ()))
    for name, data, opts, needs in rows:
        targets = None if "schemes" in opts else north
        out.append(Case(f"scheme_{name}", _rake(data, targets, **opts), needs=needs))
    return out


def _cap_search_cases() -> list[Case]:
    t = _table(500, 10)
    base = TARGETS["four_margins"]
    rows: list[tuple[str, Any, dict[str, Any]]] = [
        ("efficiency_0_95", base, dict(efficiency=0.95)),
        ("efficiency_0_9", base, dict(efficiency=0.9)),
        ("efficiency_0_8", TARGETS["crossed"], dict(efficiency=0.8)),
        ("efficiency_no_cap_needed", base, dict(efficiency=0.1)),
        ("design_effect_1_05", base, dict(design_effect=1.05)),
        ("design_effect_1_5", base, dict(design_effect=1.5)),
        ("efficiency_base_weight", base, dict(efficiency=0.6, base_weight="pw")),
        ("efficiency_frequency_nulls", base, dict(efficiency=0.92, frequency="freq_n", base_weight="pw_n")),
        ("efficiency_min_cap", base, dict(efficiency=0.93, min_cap=0.7)),
        ("efficiency_by", base, dict(efficiency=0.9, by="wave")),
        ("efficiency_by_two", TARGETS["props"], dict(efficiency=0.95, by=["wave", "g_n"])),
        ("efficiency_schemes", None, dict(efficiency=0.85, by="region", schemes={"north": {**SEX, **AGE, **EDU},
                                                                                   "south": SEX},
                                          default_scheme=AGE, group_totals={"north": 0.5, "south": 0.5})),
        ("efficiency_total_weight_column", base, dict(efficiency=0.9, total=100.0, weight_column="w")),
        ("efficiency_no_correction", base, dict(efficiency=0.9, cap_correction=False, max_iterations=50)),
        ("design_effect_percent", TARGETS["percent"], dict(design_effect=1.02)),
    ]
    return [Case(f"cap_{name}", _rake(t, targets, **opts)) for name, targets, opts in rows]


HALF = {1: 0.5, 2: 0.5}


def _doctor_tables() -> list[tuple[str, dict[str, list[Any]], Any, dict[str, Any]]]:
    """Tables that raise findings of many codes: (name, columns, targets, options)."""
    region = ["n"] * 30 + ["s"] * 70
    return [
        ("clean", {"a": codes(50, 50), "b": codes(30, 70)}, {"a": HALF, "b": {1: 0.4, 2: 0.6}}, {}),
        ("missing_int_category", {"a": codes(50, 50)}, {"a": {1: 0.4, 2: 0.4, 3: 0.2}}, {}),
        ("missing_text_category", {"a": ["x"] * 5 + ["y"] * 5 + ["z"]}, {"a": {"x": 0.4, "y": 0.4, "Z": 0.2}}, {}),
        ("untargeted_category", {"a": codes(40, 40, 20)}, {"a": HALF}, {}),
        ("nulls_untargeted", {"a": codes(40, 40) + [None] * 5}, {"a": HALF}, {"drop_nulls": False}),
        ("zero_share", {"a": codes(40, 40, 20)}, {"a": {1: 0.5, 2: 0.5, 3: 0.0}}, {}),
        ("negative_share", {"a": codes(40, 40, 20)}, {"a": {1: 0.6, 2: 0.5, 3: -0.1}}, {}),
        ("share_sum", {"a": codes(50, 50)}, {"a": {1: 0.5, 2: 0.4}}, {}),
        ("share_sum_percent", {"a": codes(50, 50)}, {"a": {1: 50, 2: 45}}, {}),
        ("totals_disagree", {"a": codes(50, 50), "b": codes(30, 70)}, {"a": HALF, "b": {1: 0.5, 2: 0.4}}, {}),
        ("sparse", {"a": codes(3, 47, 50)}, {"a": {1: 0.2, 2: 0.3, 3: 0.5}}, {}),
        ("sparse_base_weight", {"a": codes(20, 80), "pw": [0.1] * 20 + [1.0] * 80}, {"a": {1: 0.3, 2: 0.7}},
         {"base_weight": "pw"}),
        ("sparse_many", {"a": codes(2, 2, 2, 2, 92)}, {"a": {1: 0.2, 2: 0.2, 3: 0.2, 4: 0.2, 5: 0.2}}, {}),
        ("structural_zero_share", crossed_rows({(1, 1): 10, (2, 1): 10, (2, 2): 80}),
         {"a": {1: 0.2, 2: 0.8}, "b": {1: 0.0, 2: 1.0}}, {}),
        ("structural_zero_none", crossed_rows({(1, 1): 10, (2, 1): 10, (2, 2): 80}),
         {"a": {1: 0.2, 2: 0.8}, "b": {2: 1.0}}, {}),
        ("structural_zero_nested", crossed_rows({(1, 1): 10, (2, 1): 10, (2, 2): 80}),
         {"a": {1: 0.5, 2: 0.5}, "b": {1: 0.3, 2: 0.7}}, {}),
        ("cap_infeasible_max", {"a": codes(10, 90)}, {"a": HALF}, {"max_cap": 3.0}),
        ("cap_infeasible_min", {"a": codes(50, 50)}, {"a": {1: 0.1, 2: 0.9}}, {"min_cap": 0.5}),
        ("cap_infeasible_no_correction", {"a": codes(20, 80)}, {"a": HALF}, {"max_cap": 2.5, "cap_correction": False}),
        ("margin_is_group", {"region": region, "a": codes(50, 50)}, {"region": {"n": 0.5, "s": 0.5}, "a": HALF},
         {"by": "region"}),
        ("key_type_text", {"a": codes(50, 50)}, {"a": {"1": 0.5, "2": 0.5}}, {}),
        ("key_type_number", {"a": ["x"] * 50 + ["y"] * 50}, {"a": {1: 0.5, 2: 0.5}}, {}),
        ("missing_margin_column", {"age": codes(50, 50)}, {"a": HALF}, {}),
        ("missing_group_column", {"a": codes(50, 50)}, {"a": HALF}, {"by": "region"}),
        ("missing_weight_columns", {"a": codes(50, 50)}, {"a": HALF}, {"base_weight": "pw", "frequency": "n"}),
        ("not_converged_caps", {"a": codes(10, 90)}, {"a": HALF}, {"max_cap": 3.0}),
        ("not_converged_iterations", {"a": codes(10, 30, 60), "b": codes(70, 20, 10)},
         {"a": {1: 0.3, 2: 0.3, 3: 0.4}, "b": {1: 0.2, 2: 0.4, 3: 0.4}}, {"max_iterations": 1}),
        ("not_converged_contradiction", crossed_rows({(1, 1): 30, (2, 2): 70}),
         {"a": {1: 0.5, 2: 0.5}, "b": {1: 0.2, 2: 0.8}}, {}),
        ("left_out", {"a": codes(50, 50), "pw": [1.0, 0.0, None, 2.0] * 25, "n": [1, 2, 0, 1] * 25},
         {"a": HALF}, {"base_weight": "pw", "frequency": "n"}),
        ("nothing_to_weight", {"a": codes(50, 50), "n": [0] * 100}, {"a": HALF}, {"frequency": "n"}),
        ("by_groups", {"region": region, "a": codes(10, 90), "b": codes(50, 50)},
         {"a": {1: 0.3, 2: 0.7}, "b": {1: 0.5, 2: 0.5, 3: 0.0}}, {"by": "region", "max_cap": 2.0}),
        ("schemes", {"region": region + ["w"] * 10, "a": codes(40, 60, 10)},
         None, {"by": "region", "schemes": {"n": {"a": {1: 0.5, 2: 0.5}}, "s": {"a": {1: 0.5, 2: 0.5, 3: 0.0}}},
                "default_scheme": {"a": {3: 1.0, 4: 0.1}}}),
        ("crossed", crossed_rows({(1, 1): 20, (1, 2): 30, (2, 1): 40, (2, 2): 10}),
         {("a", "b"): {(1, 1): 0.25, (1, 2): 0.25, (2, 1): 0.25, (2, 2): 0.2, (3, 3): 0.05}}, {"max_cap": 2.0}),
    ]


def _check_cases() -> list[Case]:
    calls: list[Case] = []
    for name, columns, targets, options in _doctor_tables():
        def data(columns: dict[str, list[Any]] = columns) -> Any:
            import pyarrow as pa

            return pa.table(columns)

        for run in (True, False):
            # A negative share is refused with the call, by quelm.check as by quelm.rake.
            calls.append(Case(f"check_{name}{'' if run else '_norun'}", _check(data, targets, run=run, **options),
                              bad=name == "negative_share"))
    t = _table(400, 11)
    more: list[tuple[str, Callable[[], Any], Any, dict[str, Any], tuple[str, ...]]] = [
        ("survey_caps", t, TARGETS["four_margins"], dict(max_cap=1.3, base_weight="pw_n", frequency="freq_n"), ()),
        ("survey_by_date", _table(400, 11, "date32", True), TARGETS["crossed"], dict(by="grp", max_cap=1.5), ()),
        ("survey_schemes_bool", _table(400, 11, "bool"), None,
         dict(by="grp", schemes={True: TARGETS["props"], "false": {**SEX, "edu": {1: 0.1, 2: 0.1, 3: 0.1}}}), ()),
        ("survey_pandas", _table(200, 11, None, False, "pandas"), TARGETS["partial"], dict(by="wave"), ("pandas",)),
        ("survey_polars", _table(200, 11, None, False, "polars"), TARGETS["zero_share"], dict(max_iterations=2),
         ("polars",)),
        ("survey_batch_nulls", _table(200, 11, None, False, "batch"), {"sex_n": SEX["sex"], "age_n": AGE["age"]},
         dict(drop_nulls=False, frequency="freq_n"), ()),
    ]
    for name, data, targets, opts, needs in more:
        calls.append(Case(f"check_{name}", _check(data, targets, **opts), needs=needs))
    return calls


def _fault_cases() -> list[Case]:
    """Calls whose handling is known to be wrong today (pinned so that the fix shows)."""
    days = _table(300, 12, "date32")
    t = _table(200, 12)
    first_day = datetime.date(2024, 5, 1)
    out = [
        Case("fault_efficiency_date32_scheme",
             _rake(days, None, by="grp", schemes={first_day: TARGETS["props"]}, efficiency=0.8), bad=True),
    ]
    # Usage errors that quelm.rake rejects with a TypeError, given to quelm.check.
    usage: list[tuple[str, dict[str, Any]]] = [
        ("default_scheme", dict(default_scheme=TARGETS["props"])),
        ("group_totals_without_by", dict(group_totals={"north": 1.0})),
        ("base_weight_not_str", dict(base_weight=3)),
        ("weight_column_not_str", dict(weight_column=7)),
        ("max_iterations_text", dict(max_iterations="5")),
    ]
    for name, opts in usage:
        for run in (True, False):
            out.append(Case(f"fault_check_usage_error_{name}{'' if run else '_norun'}",
                            _check_any(t, TARGETS["props"], run=run, **opts)))
    return out


def _check_any(data: Callable[[], Any], targets: Any, **options: Any) -> Callable[[Path], dict[str, Any]]:
    """quelm.check whose outcome may be findings or an exception: both are pinned."""
    call = _check(data, targets, **options)

    def run(tmp: Path) -> dict[str, Any]:
        try:
            return call(tmp)
        except Exception as exc:  # pinned as the outcome of the call
            return {"raised": exc}

    return run


# ---------------------------------------------------------------------------------------
# Raking on cells


def engine_cells(plan: Any, table: Any) -> Any:
    """The cell table that an aggregating engine computes for the plan (what quelm._cells
    asks for), counted in row order in Python: per (keys, state) the rows, respondents, sums
    of base weight x frequency and of its square, and the extreme base weights."""
    import math

    import pyarrow as pa

    from quelm import _cells

    n = table.num_rows
    keys = [table.column(k).to_pylist() for k in plan.keys]
    base = table.column(plan.base_weight).cast(pa.float64()).to_pylist() if plan.base_weight else [1.0] * n
    freq = table.column(plan.frequency).cast(pa.float64()).to_pylist() if plan.frequency else [1.0] * n

    def bad(value: Any) -> bool:
        return value is not None and (value < 0 or math.isnan(value) or math.isinf(value))

    cells: dict[tuple[Any, ...], list[Any]] = {}
    for i in range(n):
        b, f = base[i], freq[i]
        if plan.state is None:
            state = None
        elif plan.base_weight and bad(b):
            state = _cells.STATE_BAD_BASE
        elif plan.frequency and bad(f):
            state = _cells.STATE_BAD_FREQUENCY
        elif b is None or f is None:
            state = _cells.STATE_NULL
        elif b == 0 or f == 0:
            state = _cells.STATE_ZERO
        else:
            state = _cells.STATE_RAKED
        key = tuple(k[i] for k in keys) + ((state,) if plan.state is not None else ())
        cell = cells.setdefault(key, [0.0, 0.0, 0.0, 0.0, None, None])
        cell[0] += 1.0
        cell[1] += 1.0 if f is None else f
        if b is not None and f is not None:
            cell[2] += b * f
            cell[3] += b * b * f
        if b is not None:
            cell[4] = b if cell[4] is None else min(cell[4], b)
            cell[5] = b if cell[5] is None else max(cell[5], b)
    columns: dict[str, Any] = {}
    for j, name in enumerate(plan.keys):
        columns[name] = pa.array([k[j] for k in cells], table.schema.field(name).type)
    if plan.state is not None:
        columns[plan.state] = pa.array([k[-1] for k in cells], pa.int8())
    columns[plan.rows] = pa.array([c[0] for c in cells.values()], pa.float64())
    if plan.respondents is not None:
        columns[plan.respondents] = pa.array([c[1] for c in cells.values()], pa.float64())
    if plan.base_sum is not None:
        columns[plan.base_sum] = pa.array([c[2] for c in cells.values()], pa.float64())
        columns[plan.base_square] = pa.array([c[3] for c in cells.values()], pa.float64())
        columns[plan.base_min] = pa.array([c[4] for c in cells.values()], pa.float64())
        columns[plan.base_max] = pa.array([c[5] for c in cells.values()], pa.float64())
    # The engine hands the cells over in reverse: quelm sorts them itself.
    return pa.table(columns).take(list(range(len(cells) - 1, -1, -1)))


def row_weights(plan: Any, table: Any, figures: Any) -> Any:
    """The weight of every row, joined from the figures on (keys, state)."""
    import pyarrow as pa

    figure_of = {}
    names = list(plan.group_keys)
    columns = [figures.column(k).to_pylist() for k in names]
    for i, figure in enumerate(figures.column(plan.figure).to_pylist()):
        figure_of[tuple(c[i] for c in columns)] = figure
    out = []
    keys = [table.column(k).to_pylist() for k in plan.keys]
    base = table.column(plan.base_weight).cast(pa.float64()).to_pylist() if plan.base_weight else None
    freq = table.column(plan.frequency).cast(pa.float64()).to_pylist() if plan.frequency else None
    for i in range(table.num_rows):
        key = tuple(k[i] for k in keys)
        if plan.state is not None:
            b = base[i] if base is not None else 1.0
            f = freq[i] if freq is not None else 1.0
            state = 2 if b is None or f is None else 1 if b == 0 or f == 0 else 0
            key += (state,)
        figure = figure_of[key]
        if figure is not None and plan.times_base:
            figure = base[i] * figure  # type: ignore[index]
        out.append(figure)
    return pa.array(out, pa.float64())


def _cells_case(data: Callable[[], Any], targets: Any = None, **options: Any) -> Callable[[Path], dict[str, Any]]:
    def run(tmp: Path) -> dict[str, Any]:
        from quelm import _cells

        table = data()
        plan = _cells.plan_cells(table.column_names, targets, **options)
        cells = engine_cells(plan, table)
        frame, frequency, base = _cells.cell_frame(plan, cells)
        raking = _cells.rake_on_cells(plan, cells)
        return {"plan": plan, "cell_frame": (frame, frequency, base), "cell_raking": raking,
                "row_weights": row_weights(plan, table, raking.figures)}

    return run


def _cells_cases() -> list[Case]:
    t = _table(500, 13)
    base = TARGETS["four_margins"]
    rows: list[tuple[str, Any, dict[str, Any]]] = [
        ("plain", base, {}),
        ("base_weight", base, dict(base_weight="pw")),
        ("frequency", base, dict(frequency="freq")),
        ("base_frequency_nulls", base, dict(base_weight="pw_n", frequency="freq_n")),
        ("caps_base_weight", base, dict(base_weight="pw", min_cap=0.5, max_cap=1.8)),
        ("caps_frequency", base, dict(frequency="freq_n", max_cap=1.5, cap_correction=False)),
        ("by_two", TARGETS["crossed"], dict(by=["region", "g_n"], base_weight="pw")),
        ("schemes", None, dict(by="region", schemes={"north": {**SEX, **AGE, **EDU}, "south": SEX}, default_scheme=AGE,
                               group_totals={"north": 0.6, "south": 0.2}, base_weight="pw_n")),
        ("keep_nulls", {"sex_n": SEX["sex"], "age_n": AGE["age"]}, dict(drop_nulls=False, frequency="freq")),
        ("total_weight_column", base, dict(total=1e4, weight_column="w", base_weight="pw")),
        ("efficiency", base, dict(efficiency=0.9, base_weight="pw", by="wave")),
        ("max_iterations_2", TARGETS["crossed"], dict(max_iterations=2, frequency="freq")),
    ]
    return [Case(f"cells_{name}", _cells_case(t, targets, **opts)) for name, targets, opts in rows]


# ---------------------------------------------------------------------------------------
# DuckDB


def _duckdb_case(data: Callable[[], Any], source: str, targets: Any = None,
                 **options: Any) -> Callable[[Path], dict[str, Any]]:
    def run(tmp: Path) -> dict[str, Any]:
        import duckdb
        import pyarrow.csv as pacsv
        import pyarrow.parquet as pq

        import quelm.duckdb

        table = data()
        connection = duckdb.connect()
        connection.execute("SET threads = 1")
        try:
            extra: dict[str, Any] = {}
            if source == "relation":
                src: Any = connection.from_arrow(table)
            elif source == "parquet":
                src = str(tmp / "survey.parquet")
                pq.write_table(table, src)
                extra["connection"] = connection
            elif source == "csv":
                src = str(tmp / "survey.csv")
                pacsv.write_csv(table, src)
                extra["connection"] = connection
            else:
                raise AssertionError(source)
            if options.pop("to_file", False):
                extra["output"] = str(tmp / "weighted.parquet")
            out = quelm.duckdb.rake(src, targets, **options, **extra)
            if out.relation is not None:
                rows = out.relation.order("id").to_arrow_table()
            else:
                rows = pq.read_table(out.output).sort_by("id")
            return {"duckdb": (out, rows, options.get("weight_column", "weight"))}
        finally:
            connection.close()

    return run


def _duckdb_cases() -> list[Case]:
    t = _table(400, 14)
    days = _table(300, 14, "date32", True)
    base = TARGETS["four_margins"]
    rows: list[tuple[str, Callable[[], Any], str, Any, dict[str, Any]]] = [
        ("relation_plain", t, "relation", base, {}),
        ("relation_base_weight", t, "relation", base, dict(base_weight="pw")),
        ("relation_base_frequency_nulls", t, "relation", base, dict(base_weight="pw_n", frequency="freq_n")),
        ("relation_caps", t, "relation", base, dict(base_weight="pw", min_cap=0.5, max_cap=1.8)),
        ("relation_crossed_by", t, "relation", TARGETS["crossed"], dict(by=["region", "g_n"], frequency="freq")),
        ("relation_schemes", t, "relation", None,
         dict(by="region", schemes={"north": {**SEX, **AGE, **EDU}, "south": SEX}, default_scheme=AGE,
              group_totals={"north": 0.5, "south": 0.3}, base_weight="pw")),
        ("relation_keep_nulls", t, "relation", {"sex_n": SEX["sex"], "age_n": AGE["age"]}, dict(drop_nulls=False)),
        ("relation_efficiency", t, "relation", base, dict(efficiency=0.9, base_weight="pw")),
        ("relation_date_group", days, "relation", TARGETS["props"], dict(by="grp", total=1000.0)),
        ("relation_weight_column", t, "relation", TARGETS["percent"], dict(weight_column="w", max_iterations=3)),
        ("parquet_plain", t, "parquet", base, {}),
        ("parquet_base_frequency", t, "parquet", base, dict(base_weight="pw_n", frequency="freq", max_cap=2.0)),
        ("parquet_to_parquet", t, "parquet", TARGETS["crossed"], dict(by="wave", base_weight="pw", to_file=True)),
        ("csv_plain", t, "csv", base, dict(frequency="freq")),
        ("csv_schemes", t, "csv", None, dict(by="wave", schemes={1: base, 2: SEX}, default_scheme=EDU)),
    ]
    return [Case(f"duckdb_{name}", _duckdb_case(data, source, targets, **opts), needs=("duckdb",))
            for name, data, source, targets, opts in rows]


# ---------------------------------------------------------------------------------------
# The engine functions (a control: their behaviour is fixed)


def _engine_case(function: str, data: Callable[[], Any], *args: Any, **kwargs: Any) -> Callable[[Path], dict[str, Any]]:
    def run(tmp: Path) -> dict[str, Any]:
        import quelm

        return {"engine": getattr(quelm, function)(data(), *args, **kwargs)}

    return run


def _engine_cases() -> list[Case]:
    t = _table(400, 15)
    text_keys = {"sex": SEX["sex"], "age": AGE["age"], "edu": EDU["edu"]}
    rows: list[tuple[str, str, tuple[Any, ...], dict[str, Any]]] = [
        ("rim_rake", "rim_rake", (["sex", "age", "edu"], text_keys), {}),
        ("rim_rake_percent", "rim_rake", (["sex", "age"], TARGETS["percent"]), {}),
        ("rim_rake_caps", "rim_rake", (["sex", "age", "edu"], text_keys), dict(min_cap=0.6, max_cap=1.5)),
        ("rim_rake_no_correction", "rim_rake", (["sex", "age", "edu"], text_keys),
         dict(max_cap=1.3, cap_correction=False)),
        ("rim_rake_keep_nulls", "rim_rake", (["sex_n", "age_n"], {"sex_n": SEX["sex"], "age_n": AGE["age"]}),
         dict(drop_nulls=False, total=50.0)),
        ("rim_rake_drop_nulls", "rim_rake", (["sex_n", "age_n"], {"sex_n": SEX["sex"], "age_n": AGE["age"]}), {}),
        ("rim_rake_max_iterations_1", "rim_rake", (["sex", "age", "edu"], text_keys),
         dict(max_iterations=1, weight_column="w")),
        ("rim_rake_threshold_0", "rim_rake", (["sex", "age"], TARGETS["props"]), dict(convergence_threshold=0.0)),
        ("grouped_one", "rim_rake_grouped", (["sex", "age"], TARGETS["props"], ["region"]), {}),
        ("grouped_two", "rim_rake_grouped", (["sex", "edu"], {**SEX, **EDU}, ["wave", "g_n"]),
         dict(max_cap=2.0, total=100.0)),
        ("grouped_max_iterations_0", "rim_rake_grouped", (["age"], AGE, ["region"]), dict(max_iterations=0)),
        ("by_scheme", "rim_rake_by_scheme", ("region", {"north": TARGETS["props"], "south": EDU}), {}),
        ("by_scheme_default_totals", "rim_rake_by_scheme",
         ("wave", {1: TARGETS["props"], "2": EDU}, SEX), dict(group_totals={1: 0.5, 2: 0.3, 3.0: 0.2}, total=300.0)),
        ("by_scheme_nulls", "rim_rake_by_scheme", ("g_n", {"__null__": SEX, 0: AGE}),
         dict(min_cap=0.5, max_cap=2.0)),
    ]
    return [Case(f"engine_{name}", _engine_case(function, t, *args, **kwargs))
            for name, function, args, kwargs in rows]


# ---------------------------------------------------------------------------------------
# Bad calls


def _raises(call: Callable[[], Any]) -> Callable[[Path], dict[str, Any]]:
    def run(tmp: Path) -> dict[str, Any]:
        return {"returned": call()}

    return run


def _bad_cases() -> tuple[list[Case], list[Case]]:
    """(the bad calls, the odd calls that are accepted today)."""
    calls: list[Case] = []
    edge: list[Case] = []

    def rake_bad(name: str, data: Callable[[], Any], targets: Any = None, **options: Any) -> None:
        def call() -> Any:
            import quelm

            return quelm.rake(data(), targets, **options)

        calls.append(Case(f"bad_rake_{name}", _raises(call), bad=True))

    t = _table(60, 16)
    props = TARGETS["props"]

    def column(name: str, values: list[Any], arrow_type: Any = None) -> Callable[[], Any]:
        """The survey with a column of the values repeated (``arrow_type``: a pyarrow type, or
        the name of its factory: "float64")."""
        def make() -> Any:
            import pyarrow as pa

            table = survey(60, 16)
            kind = getattr(pa, arrow_type)() if isinstance(arrow_type, str) else arrow_type
            return table.append_column(name, pa.array(values * (60 // len(values)), kind))

        return make

    rake_bad("targets_not_mapping", t, [("sex", {"f": 0.5})])
    rake_bad("margin_not_str", t, {5: {1: 0.5}})
    rake_bad("margin_empty_tuple", t, {(): {(): 1.0}})
    rake_bad("shares_not_mapping", t, {"sex": [0.5, 0.5]})
    rake_bad("crossed_category_not_tuple", t, {("sex", "edu"): {"f": 0.5}})
    rake_bad("crossed_category_wrong_length", t, {("sex", "edu"): {("f", 1, 2): 0.5}})
    rake_bad("crossed_column_twice", t, {("sex", "sex"): {("f", "f"): 1.0}})
    rake_bad("category_key_tuple", t, {"age": {(1, 2): 0.5}})
    rake_bad("category_key_none", t, {"age": {None: 0.5, 1: 0.5}})
    rake_bad("share_text", t, {"sex": {"f": "half", "m": 0.5}})
    rake_bad("share_none", t, {"sex": {"f": None, "m": 0.5}})
    rake_bad("targets_and_schemes", t, props, by="region", schemes={"north": props})
    rake_bad("neither_targets_nor_schemes", t, None)
    rake_bad("schemes_two_by", t, None, by=["region", "wave"], schemes={"north": props})
    rake_bad("schemes_without_by", t, None, schemes={"north": props})
    rake_bad("default_scheme_without_schemes", t, props, default_scheme=SEX)
    rake_bad("group_totals_without_by", t, props, group_totals={"north": 1.0})
    rake_bad("base_weight_not_str", t, props, base_weight=1)
    rake_bad("frequency_not_str", t, props, frequency=["freq"])
    rake_bad("weight_column_not_str", t, props, weight_column=None)
    rake_bad("by_not_names", t, props, by=5)
    rake_bad("by_list_with_int", t, props, by=["region", 3])
    rake_bad("missing_margin_column", t, {"gender": {"f": 0.5, "m": 0.5}})
    rake_bad("missing_by_column", t, props, by="country")
    rake_bad("missing_base_weight_column", t, props, base_weight="design")
    rake_bad("missing_frequency_column", t, props, frequency="count")
    rake_bad("unknown_text_category", t, {"sex": {"f": 0.4, "m": 0.4, "d": 0.2}})
    rake_bad("text_key_numeric_column", t, {"age": {"1": 0.5, "2": 0.5}})
    rake_bad("number_key_text_column", t, {"sex": {1: 0.5, 2: 0.5}})
    rake_bad("negative_base_weight", column("bw", [1.0, -0.5, 2.0]), props, base_weight="bw")
    rake_bad("nan_base_weight", column("bw", [1.0, 2.0, float("nan")]), props, base_weight="bw")
    rake_bad("inf_base_weight", column("bw", [float("inf"), 1.0, 2.0]), props, base_weight="bw")
    rake_bad("negative_frequency", column("n", [1, 2, -1]), props, frequency="n")
    rake_bad("nan_frequency", column("n", [1.0, float("nan"), 2.0]), props, frequency="n")
    rake_bad("inf_frequency", column("n", [1.0, 2.0, float("-inf")]), props, frequency="n")
    rake_bad("text_base_weight", column("bw", ["1", "2", "3"]), props, base_weight="bw")
    rake_bad("max_iterations_negative", t, props, max_iterations=-1)
    rake_bad("max_iterations_text", t, props, max_iterations="10")
    rake_bad("max_iterations_float", t, props, max_iterations=2.5)
    rake_bad("min_cap_text", t, props, min_cap="0.5")
    rake_bad("weight_column_exists", t, props, weight_column="pw")
    rake_bad("data_not_arrow", lambda: [{"sex": "f", "age": 1}], props)
    rake_bad("margin_column_date", column("day", [datetime.date(2024, 1, 1)], None), {"day": {1: 1.0}})
    rake_bad("by_column_list_type", column("tags", [[1, 2], [3]]), props, by="tags")
    rake_bad("efficiency_above_one", t, props, efficiency=1.5)
    rake_bad("efficiency_and_design_effect", t, props, efficiency=0.8, design_effect=1.2)
    rake_bad("design_effect_below_one", t, props, design_effect=0.9)
    rake_bad("efficiency_with_max_cap", t, props, efficiency=0.8, max_cap=2.0)
    # The north scheme targets a region its group lacks: refused before any cap is tried.
    rake_bad("efficiency_scheme_missing_category", t, None, efficiency=0.92, by="region",
             schemes={"north": TARGETS["four_margins"], "south": SEX}, default_scheme=AGE,
             group_totals={"north": 0.5, "south": 0.5})
    rake_bad("schemes_not_mapping", t, None, by="region", schemes=[("north", props)])
    rake_bad("scheme_not_mapping", t, None, by="region", schemes={"north": [("sex", 1)]})
    rake_bad("default_scheme_not_mapping", t, None, by="region", schemes={"north": props}, default_scheme="sex")
    rake_bad("group_totals_not_mapping", t, props, by="region", group_totals=[("north", 0.5)])
    rake_bad("group_totals_text_share", t, None, by="region", schemes={"north": props},
             group_totals={"north": "half"})
    rake_bad("unexpected_keyword", t, props, weights="pw")
    # What no weighting can honour.
    rake_bad("share_nan", t, {"sex": {"f": float("nan"), "m": 0.5}})
    rake_bad("share_infinite", t, {"sex": {"f": float("inf"), "m": 0.5}})
    rake_bad("share_negative", t, {"sex": {"f": -0.2, "m": 1.2}})
    rake_bad("shares_all_zero", t, {"sex": {"f": 0.0, "m": 0.0}, **AGE})
    rake_bad("scheme_share_negative", t, None, by="region", schemes={"north": {"sex": {"f": -1.0, "m": 2.0}}})
    rake_bad("default_scheme_share_nan", t, None, by="region", schemes={"north": props},
             default_scheme={"sex": {"f": float("nan"), "m": 0.5}})
    rake_bad("group_totals_nan", t, None, by="region", schemes={"north": props}, group_totals={"north": float("nan")})
    rake_bad("group_totals_all_zero", t, None, by="region", schemes={"north": props},
             group_totals={"north": 0.0, "south": 0.0})
    rake_bad("category_key_fraction", t, {"age": {1.7: 0.5, 2: 0.5}})
    rake_bad("category_key_nan", t, {"age": {float("nan"): 0.5, 2: 0.5}})
    rake_bad("min_cap_above_one", t, props, min_cap=3.0)
    rake_bad("min_cap_above_max_cap", t, props, min_cap=3.0, max_cap=2.0)
    rake_bad("total_zero", t, props, total=0.0)
    rake_bad("total_infinite", t, props, total=float("inf"))
    rake_bad("max_iterations_beyond_64_bits", t, props, max_iterations=2**64)
    rake_bad("no_rows", lambda: survey(60, 16).slice(0, 0), props)
    rake_bad("no_rows_by", lambda: survey(60, 16).slice(0, 0), props, by="region")
    rake_bad("frequencies_all_zero", column("zero", [0]), props, frequency="zero")
    rake_bad("base_weights_all_zero", column("zero", [0.0]), props, base_weight="zero")
    rake_bad("base_weights_all_null", column("none", [None], "float64"), props, base_weight="none")
    rake_bad("target_column_all_null", column("none", [None], "int64"), {"none": {1: 1.0}})

    def positional_option() -> Any:
        import quelm

        return quelm.rake(t(), props, "region")  # type: ignore[misc]

    calls.append(Case("bad_rake_positional_option", _raises(positional_option), bad=True))

    def rake_edge(name: str, data: Callable[[], Any], targets: Any = None, refused: bool = False,
                  **options: Any) -> None:
        """Odd arguments: those that quelm.rake accepts, with the outcome pinned as it is, and
        (``refused``) those that it once accepted and now refuses, with the error pinned."""
        edge.append(Case(f"rake_edge_{name}", _rake(data, targets, **options), bad=refused))

    rake_edge("null_base_weight_keep_nulls", t, props, base_weight="pw_n", drop_nulls=False)
    rake_edge("convergence_threshold_negative", t, props, True, convergence_threshold=-0.1)
    rake_edge("convergence_threshold_nan", t, props, True, convergence_threshold=float("nan"))
    rake_edge("min_cap_above_max_cap", t, props, True, min_cap=2.0, max_cap=1.5)
    rake_edge("max_cap_below_one", t, props, True, max_cap=0.5)
    rake_edge("min_cap_negative", t, props, True, min_cap=-1.0)
    rake_edge("total_negative", t, props, True, total=-5.0)
    rake_edge("total_nan", t, props, True, total=float("nan"))
    rake_edge("weight_column_empty", t, props, weight_column="")
    rake_edge("group_totals_negative", t, None, True, by="region", schemes={"north": props},
              group_totals={"north": -0.5, "south": 1.0})
    edge.append(Case("engine_edge_by_scheme_negative_totals",
                     _engine_case("rim_rake_by_scheme", t, "region", {"north": SEX}, None,
                                  group_totals={"north": -1.0})))

    def check_bad(name: str, data: Callable[[], Any], targets: Any = None, **options: Any) -> None:
        def call() -> Any:
            import quelm

            return quelm.check(data(), targets, **options)

        calls.append(Case(f"bad_check_{name}", _raises(call), bad=True))

    check_bad("neither_targets_nor_schemes", t)
    check_bad("schemes_two_by", t, None, by=["region", "wave"], schemes={"north": props})
    check_bad("targets_not_mapping", t, ["sex"])
    check_bad("by_not_names", t, props, by=3.5)
    check_bad("raked_without_record", lambda: _bare_raked(), None)
    check_bad("share_nan", t, {"sex": {"f": float("nan"), "m": 0.5}}, run=False)
    check_bad("max_cap_below_one", t, props, max_cap=0.5)
    check_bad("total_negative", t, props, total=-1.0, run=False)

    def duckdb_bad(name: str, source: Callable[[Path], Any], targets: Any = props, **options: Any) -> None:
        def run(tmp: Path) -> dict[str, Any]:
            import duckdb
            import pyarrow.parquet as pq

            import quelm.duckdb

            connection = duckdb.connect()
            try:
                pq.write_table(survey(60, 17).append_column(
                    "label", survey(60, 17).column("sex")), str(tmp / "s.parquet"))
                src = source(tmp)
                if src == "relation":
                    src = connection.read_parquet(str(tmp / "s.parquet"))
                return {"returned": quelm.duckdb.rake(src, targets, **options)}
            finally:
                connection.close()

        calls.append(Case(f"bad_duckdb_{name}", run, bad=True, needs=("duckdb",)))

    duckdb_bad("missing_file", lambda tmp: str(tmp / "nothing.parquet"))
    duckdb_bad("glob_without_match", lambda tmp: str(tmp / "none_*.parquet"))
    duckdb_bad("directory", lambda tmp: str(tmp))
    duckdb_bad("unknown_suffix", lambda tmp: _touch(tmp / "survey.xlsx"))
    duckdb_bad("mixed_formats", lambda tmp: [str(tmp / "s.parquet"), _touch(tmp / "more.csv")])
    duckdb_bad("empty_list", lambda tmp: [])
    duckdb_bad("source_not_path", lambda tmp: 42)
    duckdb_bad("missing_column", lambda tmp: "relation", {"gender": {"f": 0.5}})
    duckdb_bad("text_base_weight", lambda tmp: "relation", props, base_weight="label")
    duckdb_bad("null_base_weight_keep_nulls", lambda tmp: "relation", props, base_weight="pw_n", drop_nulls=False)
    duckdb_bad("output_directory_missing", lambda tmp: "relation", props, output="/nonexistent-dir/w.parquet")
    duckdb_bad("weight_column_exists", lambda tmp: "relation", props, weight_column="pw")
    duckdb_bad("negative_base_weight", lambda tmp: _negative_weights(tmp), props, base_weight="pw")
    duckdb_bad("share_negative", lambda tmp: "relation", {"sex": {"f": -0.2, "m": 1.2}})
    duckdb_bad("frequencies_all_zero", lambda tmp: _zero_frequencies(tmp), props, frequency="n")
    duckdb_bad("no_rows", lambda tmp: _no_rows(tmp), props, base_weight="pw")

    def cells_bad(name: str, columns: list[str], targets: Any = props, **options: Any) -> None:
        def call() -> Any:
            from quelm import _cells

            return _cells.plan_cells(columns, targets, **options)

        calls.append(Case(f"bad_cells_{name}", _raises(call), bad=True))

    cells_bad("missing_column", ["sex"])
    cells_bad("weight_column_present", ["sex", "age", "weight"])
    cells_bad("default_scheme_without_schemes", ["sex", "age"], props, default_scheme=SEX)

    def engine_bad(name: str, function: str, *args: Any, **kwargs: Any) -> None:
        def call() -> Any:
            import quelm

            return getattr(quelm, function)(survey(60, 18), *args, **kwargs)

        calls.append(Case(f"bad_engine_{name}", _raises(call), bad=True))

    engine_bad("rim_rake_missing_column", "rim_rake", ["gender"], {"gender": {"f": 0.5}})
    engine_bad("rim_rake_targets_not_dict", "rim_rake", ["sex"], [("sex", 1)])
    engine_bad("grouped_missing_group", "rim_rake_grouped", ["sex"], SEX, ["country"])
    engine_bad("by_scheme_unknown_column", "rim_rake_by_scheme", "country", {"north": SEX})
    engine_bad("grouped_targets_not_dict", "rim_rake_grouped", ["sex"], {"sex": [0.5]}, ["region"])
    return calls, edge


def _touch(path: Path) -> str:
    path.write_bytes(b"")
    return str(path)


def _negative_weights(tmp: Path) -> str:
    import pyarrow as pa
    import pyarrow.parquet as pq

    table = survey(60, 17)
    pw = table.column("pw").to_pylist()
    pw[17] = -2.0
    path = tmp / "negative.parquet"
    pq.write_table(table.set_column(table.schema.get_field_index("pw"), "pw", pa.array(pw)), str(path))
    return str(path)


def _zero_frequencies(tmp: Path) -> str:
    import pyarrow as pa
    import pyarrow.parquet as pq

    path = tmp / "zero.parquet"
    pq.write_table(survey(60, 17).append_column("n", pa.array([0] * 60)), str(path))
    return str(path)


def _no_rows(tmp: Path) -> str:
    import pyarrow.parquet as pq

    path = tmp / "empty.parquet"
    pq.write_table(survey(60, 17).slice(0, 0), str(path))
    return str(path)


def _bare_raked() -> Any:
    """A Raked made without quelm.rake (no record of its call)."""
    import quelm

    raked = quelm.rake(survey(30, 19), TARGETS["props"])
    return quelm.Raked(raked.table, raked.weights, raked.results, None, 30)


# ---------------------------------------------------------------------------------------
# The list


def all_cases() -> list[Case]:
    """Every case, in a fixed order, names unique."""
    bad, edge = _bad_cases()
    out = (_rake_cases() + edge + _scheme_cases() + _cap_search_cases() + _check_cases() + _fault_cases()
           + _cells_cases() + _duckdb_cases() + _engine_cases() + bad)
    names = [c.name for c in out]
    if len(set(names)) != len(names):
        raise AssertionError(f"duplicate case names: {sorted({n for n in names if names.count(n) > 1})}")
    return out
