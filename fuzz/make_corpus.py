"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/), in the byte formats
that the targets decode (fuzz/fuzz_import.cpp, fuzz/fuzz_layouts.cpp, fuzz/fuzz_cells.cpp).

import: record batches that pyarrow produces, read back from the C Data Interface
structures pyarrow exports (every buffer with the bytes its layout implies), plus a few
trees made by hand that pyarrow does not produce (nested dictionaries, a sliced batch, a
dictionary per batch). layouts: small raking runs, among them the edge cases of the
engine's iteration, caps and diagnostics. cells: runs with start weights and frequencies,
with and without caps.

Run with an interpreter that has pyarrow:  python fuzz/make_corpus.py
"""

from __future__ import annotations

import ctypes
import hashlib
import math
import pathlib
import struct
from dataclasses import dataclass, field

import pyarrow as pa

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"


# ---------------------------------------------------------------------------------------
# The import target's format


@dataclass
class S:
    """A schema node."""

    format: str
    name: str = ""
    flags: int = 2
    metadata: list[tuple[bytes, bytes]] | None = None
    children: list[S] = field(default_factory=list)
    dictionary: S | None = None


@dataclass
class A:
    """An array node; a buffer is bytes or None (a null pointer)."""

    length: int
    buffers: list[bytes | None]
    null_count: int = 0
    offset: int = 0
    children: list[A] = field(default_factory=list)
    dictionary: A | None = None


def varint(v: int) -> bytes:
    v &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def short(b: bytes, limit: int) -> bytes:
    b = b[: limit - 1]
    return bytes([len(b)]) + b


def encode_schema(s: S) -> bytes:
    out = bytearray([255])  # a format string of its own, not one of the target's table
    out += short(s.format.encode(), 32)
    out += short(s.name.encode(), 16)
    out.append(s.flags & 7)
    if s.metadata is None:
        out.append(0)
    else:
        pairs = s.metadata[:6]
        out.append(len(pairs) + 1)
        for k, v in pairs:
            out += short(k, 16) + short(v, 16)
    assert len(s.children) < 8
    out.append(len(s.children) | (0x80 if s.dictionary is not None else 0))
    for c in s.children:
        out += encode_schema(c)
    if s.dictionary is not None:
        out += encode_schema(s.dictionary)
    return bytes(out)


def encode_array(a: A) -> bytes:
    out = bytearray(varint(a.length))
    out += varint(0 if a.null_count < 0 else a.null_count + 1)
    out += varint(a.offset)
    assert len(a.buffers) < 16
    out.append(len(a.buffers))
    for b in a.buffers:
        if b is None:
            out.append(0)
        else:
            assert len(b) <= 4096, len(b)
            out.append(1)
            out += varint(len(b)) + b
    assert len(a.children) < 8
    out.append(len(a.children) | (0x80 if a.dictionary is not None else 0))
    for c in a.children:
        out += encode_array(c)
    if a.dictionary is not None:
        out += encode_array(a.dictionary)
    return bytes(out)


def import_input(schema: S, batches: list[A], misalign: bool = False, share: bool = False) -> bytes:
    """misalign: every buffer one byte past an allocation's start; share: buffers of equal
    bytes are one allocation (batches over one dictionary)."""
    assert 1 <= len(batches) <= 4
    control = (len(batches) - 1) | (4 if misalign else 0) | (8 if share else 0)
    return bytes([control]) + encode_schema(schema) + b"".join(encode_array(b) for b in batches)


# ---------------------------------------------------------------------------------------
# Reading pyarrow's C Data Interface export


class CSchema(ctypes.Structure):
    pass


class CArray(ctypes.Structure):
    pass


CSchema._fields_ = [
    ("format", ctypes.c_char_p),
    ("name", ctypes.c_char_p),
    ("metadata", ctypes.c_void_p),
    ("flags", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(CSchema))),
    ("dictionary", ctypes.POINTER(CSchema)),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(CSchema))),
    ("private_data", ctypes.c_void_p),
]
CArray._fields_ = [
    ("length", ctypes.c_int64),
    ("null_count", ctypes.c_int64),
    ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(CArray))),
    ("dictionary", ctypes.POINTER(CArray)),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(CArray))),
    ("private_data", ctypes.c_void_p),
]


def read_metadata(ptr: int | None) -> list[tuple[bytes, bytes]] | None:
    if not ptr:
        return None
    (n,) = struct.unpack("<i", ctypes.string_at(ptr, 4))
    at = ptr + 4
    pairs = []
    for _ in range(n):
        (kl,) = struct.unpack("<i", ctypes.string_at(at, 4))
        k = ctypes.string_at(at + 4, kl)
        at += 4 + kl
        (vl,) = struct.unpack("<i", ctypes.string_at(at, 4))
        v = ctypes.string_at(at + 4, vl)
        at += 4 + vl
        pairs.append((k, v))
    return pairs


def read_schema(c: CSchema) -> S:
    children = [read_schema(c.children[i].contents) for i in range(c.n_children)]
    dictionary = read_schema(c.dictionary.contents) if c.dictionary else None
    return S(c.format.decode(), (c.name or b"").decode(), c.flags, read_metadata(c.metadata), children, dictionary)


def layout(s: S) -> tuple[str, int]:
    """(layout, width) as the import target computes buffer sizes."""
    f = s.format
    if s.dictionary is not None:
        return "fixed", {"c": 1, "C": 1, "s": 2, "S": 2, "i": 4, "I": 4, "l": 8, "L": 8}[f]
    widths = {"c": 1, "C": 1, "s": 2, "S": 2, "e": 2, "i": 4, "I": 4, "f": 4, "l": 8, "L": 8, "g": 8,
              "tdD": 4, "tiM": 4, "tdm": 8, "tiD": 8, "tin": 16}
    if f in widths:
        return "fixed", widths[f]
    if f in ("n",):
        return "null", 0
    if f == "b":
        return "bool", 0
    if f in ("z", "u"):
        return "bin32", 0
    if f in ("Z", "U"):
        return "bin64", 0
    if f in ("vz", "vu"):
        return "view", 0
    if f.startswith("w:"):
        return "fixed", int(f[2:])
    if f.startswith("d:"):
        parts = f[2:].split(",")
        return "fixed", (int(parts[2]) if len(parts) == 3 else 128) // 8
    if f.startswith("tt"):
        return "fixed", 4 if f[2] in "sm" else 8
    if f.startswith("tD") or f.startswith("ts"):
        return "fixed", 8
    if f in ("+l", "+m"):
        return "list32", 0
    if f == "+L":
        return "list64", 0
    if f == "+vl":
        return "lview32", 0
    if f == "+vL":
        return "lview64", 0
    if f == "+s" or f.startswith("+w:"):
        return "validity", 0
    if f.startswith("+us:"):
        return "sunion", 0
    if f.startswith("+ud:"):
        return "dunion", 0
    if f == "+r":
        return "none", 0
    raise ValueError(f"format {f!r}")


def read_array(c: CArray, s: S) -> A:
    kind, width = layout(s)
    end = c.offset + c.length
    bits = (end + 7) // 8
    ptrs = [c.buffers[i] for i in range(c.n_buffers)]

    def grab(i: int, size: int) -> bytes | None:
        return None if not ptrs[i] else ctypes.string_at(ptrs[i], size)

    bufs: list[bytes | None] = []
    if kind in ("null", "none"):
        bufs = [grab(i, 0) for i in range(len(ptrs))]
    elif kind == "bool":
        bufs = [grab(0, bits), grab(1, bits)]
    elif kind == "fixed":
        bufs = [grab(0, bits), grab(1, end * width)]
    elif kind in ("bin32", "bin64", "list32", "list64"):
        w = 4 if kind.endswith("32") else 8
        offsets = grab(1, (end + 1) * w)
        bufs = [grab(0, bits), offsets]
        if kind.startswith("bin"):
            values = struct.unpack(f"<{end + 1}{'i' if w == 4 else 'q'}", offsets) if offsets else [0]
            bufs.append(grab(2, max([0, *values[c.offset:]])))
    elif kind == "view":
        n_data = len(ptrs) - 3
        sizes = grab(len(ptrs) - 1, 8 * n_data)
        declared = struct.unpack(f"<{n_data}q", sizes) if sizes else [0] * n_data
        bufs = [grab(0, bits), grab(1, end * 16)]
        bufs += [grab(2 + i, declared[i]) for i in range(n_data)]
        bufs.append(sizes)
    elif kind in ("lview32", "lview64"):
        w = 4 if kind.endswith("32") else 8
        bufs = [grab(0, bits), grab(1, end * w), grab(2, end * w)]
    elif kind == "validity":
        bufs = [grab(0, bits)]
    elif kind == "sunion":
        bufs = [grab(0, end)]
    elif kind == "dunion":
        bufs = [grab(0, end), grab(1, end * 4)]
    by_position = s.dictionary is not None or s.format in ("+s", "+r") or s.format[:4] in ("+us:", "+ud:")
    children = [read_array(c.children[i].contents, s.children[i if by_position else 0]) for i in range(c.n_children)]
    dictionary = read_array(c.dictionary.contents, s.dictionary) if c.dictionary else None
    return A(c.length, bufs, c.null_count, c.offset, children, dictionary)


def from_pyarrow(batches: list[pa.RecordBatch]) -> tuple[S, list[A]]:
    schema = None
    arrays = []
    for batch in batches:
        cs, ca = CSchema(), CArray()
        batch._export_to_c(ctypes.addressof(ca), ctypes.addressof(cs))
        s = read_schema(cs)
        schema = schema or s
        arrays.append(read_array(ca, s))
        ca.release(ctypes.pointer(ca))
        cs.release(ctypes.pointer(cs))
    assert schema is not None
    return schema, arrays


def table_seed(*batches: pa.RecordBatch, misalign: bool = False, share: bool = False) -> bytes:
    schema, arrays = from_pyarrow(list(batches))
    return import_input(schema, arrays, misalign, share)


def import_seeds() -> list[bytes]:
    b = pa.RecordBatch.from_pydict
    seeds = []
    texts = ["a", None, "bb", "a", "a long text of more than twelve bytes", "", "ccc", None]
    ints = [1, 2, None, 2, 3, 1, -5, 1]
    plain = b({
        "i8": pa.array(ints, pa.int8()), "i16": pa.array(ints, pa.int16()), "i32": pa.array(ints, pa.int32()),
        "i64": pa.array(ints, pa.int64()),
    })
    seeds.append(table_seed(plain))
    seeds.append(table_seed(plain.slice(2, 5), plain.slice(1, 3)))
    unsigned = b({
        "u8": pa.array([1, 2, None, 255, 0, 1, 2, 3], pa.uint8()), "u16": pa.array([1, 2, None, 65535, 0, 1, 2, 3], pa.uint16()),
        "u32": pa.array([1, None, 7, 2**32 - 1, 0, 1, 2, 3], pa.uint32()), "u64": pa.array([1, None, 7, 2**64 - 1, 0, 1, 2, 3], pa.uint64()),
    })
    seeds.append(table_seed(unsigned))
    floats = b({
        "f64": pa.array([1.5, None, -0.0, 0.0, float("nan"), float("inf"), 1e300, 2.0]),
        "f32": pa.array([1.5, None, 2.0, 0.0, 1.0, 3.0, 4.0, 5.0], pa.float32()),
        "f16": pa.array([1, 2, 3, 4, 5, 6, 7, 8], pa.int16()).view(pa.float16()),
        "bool": pa.array([True, False, None, True, True, False, False, True]),
    })
    seeds.append(table_seed(floats))
    seeds.append(table_seed(floats.slice(3, 4), floats.slice(1, 2), misalign=True))
    strings = b({
        "utf8": pa.array(texts), "large": pa.array(texts, pa.large_string()), "view": pa.array(texts, pa.string_view()),
        "binary": pa.array([t.encode() if t else None for t in texts]),
        "bview": pa.array([t.encode() if t else None for t in texts], pa.binary_view()),
    })
    seeds.append(table_seed(strings))
    seeds.append(table_seed(strings.slice(1, 6), strings.slice(4, 4)))
    seeds.append(table_seed(strings, misalign=True))
    for index in (pa.int8(), pa.int16(), pa.int32(), pa.int64(), pa.uint8(), pa.uint32(), pa.uint64()):
        d = pa.array(texts).dictionary_encode().cast(pa.dictionary(index, pa.string()))
        seeds.append(table_seed(b({"d": d, "i": pa.array(ints, pa.int32())})))
    d1 = pa.DictionaryArray.from_arrays(pa.array([0, 1, None, 1], pa.int8()), pa.array(["x", "y"]))
    d2 = pa.DictionaryArray.from_arrays(pa.array([1, 0, 2, 2], pa.int8()), pa.array(["y", None, "z"]))
    seeds.append(table_seed(b({"d": d1}), b({"d": d2})))
    d3 = pa.DictionaryArray.from_arrays(pa.array([0, 1, 0], pa.int32()), pa.array(["long text number one!", "y"], pa.large_string()))
    d4 = pa.DictionaryArray.from_arrays(pa.array([1, 1, 0], pa.int32()), pa.array(["q", "long text number one!"], pa.large_string()))
    seeds.append(table_seed(b({"d": d3}), b({"d": d4}), b({"d": d3.slice(1)})))
    seeds.append(table_seed(b({"d": d3}), b({"d": d3.slice(1)}), b({"d": d4}), b({"d": d4}), share=True))
    d5 = pa.DictionaryArray.from_arrays(pa.array([0, 1, 0], pa.uint16()), pa.array(["a view text longer than 12", "v"], pa.string_view()))
    seeds.append(table_seed(b({"d": d5}), b({"d": d5.slice(1, 2)})))
    d6 = pa.DictionaryArray.from_arrays(pa.array([0, 1, 1], pa.int8()), pa.array([10, 20], pa.int64()))
    d7 = pa.DictionaryArray.from_arrays(pa.array([1, 0], pa.int8()), pa.array([20, 30], pa.int64()))
    seeds.append(table_seed(b({"d": d6}), b({"d": d7})))
    nested = b({
        "list": pa.array([[1, 2], None, [], [3]], pa.list_(pa.int32())),
        "large_list": pa.array([[1], [2, 3], None, []], pa.large_list(pa.int64())),
        "fixed_list": pa.array([[1, 2], [3, 4], None, [5, 6]], pa.list_(pa.int16(), 2)),
        "struct": pa.array([{"a": 1, "b": "x"}, None, {"a": 3, "b": None}, {"a": 4, "b": "w"}]),
        "map": pa.array([[("k", 1)], None, [], [("a", 2), ("b", 3)]], pa.map_(pa.string(), pa.int32())),
    })
    seeds.append(table_seed(nested))
    seeds.append(table_seed(nested.slice(1, 3), nested.slice(0, 2)))
    list_views = b({
        "lv": pa.ListViewArray.from_arrays(pa.array([0, 2, 1, 0], pa.int32()), pa.array([2, 1, 0, 3], pa.int32()), pa.array([1, 2, 3])),
        "llv": pa.LargeListViewArray.from_arrays(pa.array([1, 0, 0, 2], pa.int64()), pa.array([1, 1, 0, 1], pa.int64()), pa.array(["a", "b", "c"])),
    })
    seeds.append(table_seed(list_views, list_views.slice(1, 2)))
    unions = b({
        "sparse": pa.UnionArray.from_sparse(pa.array([0, 1, 0, 1], pa.int8()), [pa.array([1, 2, 3, 4]), pa.array(["a", "b", "c", "d"])]),
        "dense": pa.UnionArray.from_dense(pa.array([0, 1, 1, 0], pa.int8()), pa.array([0, 0, 1, 1], pa.int32()), [pa.array([1.5, 2.5]), pa.array(["x", "y"])]),
    })
    seeds.append(table_seed(unions, unions.slice(2, 2)))
    ree = pa.RunEndEncodedArray.from_arrays(pa.array([2, 5, 6], pa.int32()), pa.array(["a", None, "c"]))
    ree16 = pa.RunEndEncodedArray.from_arrays(pa.array([1, 6], pa.int16()), pa.array([7, 8]))
    seeds.append(table_seed(b({"ree": ree, "ree16": ree16}), b({"ree": ree.slice(1, 3), "ree16": ree16.slice(2, 3)})))
    temporal = b({
        "ts": pa.array([1, 2, None], pa.timestamp("ns", "UTC")), "date": pa.array([1, 2, None], pa.date32()),
        "date64": pa.array([86400000, None, 0], pa.date64()), "t32": pa.array([1, 2, None], pa.time32("ms")),
        "t64": pa.array([1, 2, None], pa.time64("us")), "dur": pa.array([1, None, 3], pa.duration("s")),
    })
    seeds.append(table_seed(temporal))
    fixed = b({
        "mdn": pa.array([(1, 2, 3), None, (4, 5, 6)], pa.month_day_nano_interval()),
        "dec": pa.array([1, None, 3], pa.decimal128(10, 2)), "dec256": pa.array([1, 2, None], pa.decimal256(40, 3)),
        "fsb": pa.array([b"ab", None, b"cd"], pa.binary(2)), "null": pa.nulls(3),
    })
    seeds.append(table_seed(fixed, fixed.slice(1)))
    meta = pa.RecordBatch.from_arrays([pa.array([1, 2])], schema=pa.schema([pa.field("m", pa.int64(), metadata={"k": "v"})], metadata={"s": "t"}))
    seeds.append(table_seed(meta))
    seeds.append(table_seed(b({"x": pa.array([], pa.int32()), "t": pa.array([], pa.string())})))
    seeds.append(table_seed(pa.RecordBatch.from_arrays([], names=[])))
    big = b({"g": pa.array([i % 7 for i in range(600)], pa.int32()), "t": pa.array([f"v{i % 13}" for i in range(600)])})
    seeds.append(table_seed(big.slice(0, 300), big.slice(300)))

    # Trees pyarrow does not make.
    keys8 = lambda *ks: struct.pack(f"<{len(ks)}b", *ks)  # noqa: E731
    utf8 = lambda *ts: A(len(ts), [None, struct.pack(f"<{len(ts) + 1}i", *[sum(len(t) for t in ts[:i]) for i in range(len(ts) + 1)]), "".join(ts).encode()])  # noqa: E731
    nested_dict = S("c", "nd", dictionary=S("s", dictionary=S("u")))
    inner = A(3, [None, struct.pack("<3h", 1, 0, 1)], dictionary=utf8("x", "y"))
    seeds.append(import_input(S("+s", children=[nested_dict]), [A(4, [None], children=[A(4, [None, keys8(0, 2, 1, 0)], dictionary=inner)])]))
    inner2 = A(2, [None, struct.pack("<2h", 0, 0)], dictionary=utf8("z"))
    seeds.append(import_input(S("+s", children=[nested_dict]), [
        A(4, [None], children=[A(4, [None, keys8(0, 2, 1, 0)], dictionary=inner)]),
        A(2, [None], children=[A(2, [None, keys8(1, 0)], dictionary=inner2)]),
    ]))
    seeds.append(import_input(S("+s", children=[nested_dict]), [
        A(4, [None], children=[A(4, [None, keys8(0, 2, 1, 0)], dictionary=inner)]),
        A(2, [None], children=[A(2, [None, keys8(1, 0)], dictionary=inner)]),
        A(2, [None], children=[A(2, [None, keys8(1, 1)], dictionary=inner2)]),
    ], share=True))
    # A batch whose struct has an offset, and a column with one of its own.
    seeds.append(import_input(S("+s", children=[S("i", "a"), S("u", "b")]), [
        A(2, [None], offset=1, children=[A(4, [None, struct.pack("<4i", 1, 2, 3, 4)]), utf8("p", "q", "r")]),
    ]))
    # Offsets that need 32 bits only after concatenation: lists of nulls.
    half = 2**30 + 7
    list_of_nulls = S("+s", children=[S("+l", "l", children=[S("n")])])
    nulls_batch = A(1, [None], children=[A(1, [None, struct.pack("<2i", 0, half)], children=[A(half, [], null_count=half)])])
    seeds.append(import_input(list_of_nulls, [nulls_batch, nulls_batch]))
    # Run ends of 16 bits that the concatenated length outgrows.
    ree_schema = S("+s", children=[S("+r", "r", children=[S("s", "run_ends"), S("n", "values")])])
    ree_batch = A(20000, [None], children=[A(20000, [], children=[A(1, [None, struct.pack("<h", 20000)]), A(1, [], null_count=1)])])
    seeds.append(import_input(ree_schema, [ree_batch, ree_batch]))
    # Dense union offsets that need 32 bits only after concatenation.
    top = 2**31 - 2
    union_schema = S("+s", children=[S("+ud:0", "u", children=[S("n")])])
    union_batch = A(2, [None], children=[A(2, [bytes(2), struct.pack("<2i", 0, top)], children=[A(top + 1, [], null_count=top + 1)])])
    seeds.append(import_input(union_schema, [union_batch, union_batch]))
    # Views whose long value ends exactly at the end of its data buffer, and one byte beyond.
    def view_array(offset: int) -> A:
        data = b"thirteen byte"
        view = struct.pack("<i4sii", len(data), data[:4], 0, offset)
        return A(1, [None, view, data + b"x" * offset, struct.pack("<q", len(data) + offset - (offset > 0))])
    view_schema = S("+s", children=[S("vu", "v")])
    seeds.append(import_input(view_schema, [A(1, [None], children=[view_array(0)]), A(1, [None], children=[view_array(2)])]))
    return seeds


# ---------------------------------------------------------------------------------------
# The layouts target's format

PALETTE = [0.0, -0.0, 1.0, 0.5, 0.25, 0.75, 2.0, 50.0, 100.0, 1e-10, 1e-11, 1.5, 0.3, 1.0 / 3.0, 3.0, 0.01,
           1e-3, 0.9999, -1.0, 1e300, 5e-324, math.inf, -math.inf, math.nan, 10.0, 25.0, 0.1, 0.2, 0.4, 0.6]


def value(v: float) -> bytes:
    bits = struct.pack("<d", v)
    for i, p in enumerate(PALETTE):
        if struct.pack("<d", p) == bits:
            return bytes([i])
    return bytes([0xE0]) + bits


def layouts_input(columns: list[tuple[int, list[int]]], targets: list[tuple[int, dict[int, float]]],
                  min_cap: float | None = None, max_cap: float | None = None, correction: bool = False,
                  iterations: int = 12, threshold: float = 0.01) -> bytes:
    """columns: (number of categories k < 8, category index per row, k meaning none);
    codes are 0..k-1. targets: (column position, {category: share})."""
    n = len(columns[0][1])
    assert 1 <= len(columns) <= 8
    head = (len(columns) - 1) if len(columns) <= 4 else (len(columns) - 5) | 0x40
    out = bytearray([head | (0x80 if n > 256 else 0)]) + varint(n)
    for k, rows in columns:
        assert k < 8 and len(rows) == n
        out += bytes([0, k, 0, 0]) + varint(0) + bytes(rows)  # kind, k, codes 0.., index from bytes
    out.append(len(targets))
    for col, shares in targets:
        out += bytes([col, len(shares)])
        for cat, share in shares.items():
            # A column that is not there (col == len(columns)) takes its codes from the input.
            out += bytes([cat]) + (varint(cat) if col == len(columns) else b"") + value(share)
    opt = (1 if min_cap is not None else 0) | (2 if max_cap is not None else 0) | (4 if correction else 0)
    opt |= 8 if iterations == 0 else 0
    out.append(opt)
    if min_cap is not None:
        out += value(min_cap)
    if max_cap is not None:
        out += value(max_cap)
    if iterations:
        out.append(iterations - 1)
    out += value(threshold)
    return bytes(out)


def layouts_seeds() -> list[bytes]:
    seeds = []
    half = [0] * 50 + [1] * 50
    seeds.append(layouts_input([(2, half)], [(0, {0: 0.25, 1: 0.75})]))
    seeds.append(layouts_input([(2, [0] * 10 + [1] * 90)], [(0, {0: 0.5, 1: 0.5})]))
    seeds.append(layouts_input([(3, [0] * 10 + [1] * 80 + [2] * 10)], [(0, {0: 0.5, 1: 0.5})]))
    seeds.append(layouts_input([(2, [0] * 10 + [1] * 90)], [(0, {0: 0.5, 1: 0.5})], iterations=0))
    seeds.append(layouts_input([(2, [0] * 10 + [1] * 90)], [(0, {0: 0.5, 1: 0.5})], max_cap=0.0))
    seeds.append(layouts_input([(1, [0] * 100), (1, [0] * 100)], [(0, {0: 1.0}), (1, {0: 0.5})]))
    seeds.append(layouts_input([(2, half)], [(0, {0: 50.0, 1: 50.0})]))
    seeds.append(layouts_input([(2, half)], [(0, {0: 0.75, 1: 0.75})]))
    seeds.append(layouts_input([(2, half)], [(0, {0: 0.3, 1: 0.7})], min_cap=3.0, max_cap=2.0))
    seeds.append(layouts_input([(2, half)], [(0, {0: 0.3, 1: 0.7})], min_cap=0.5, max_cap=2.0, correction=True))
    seeds.append(layouts_input([(2, half)], [(0, {0: 0.3, 1: 0.7})], threshold=0.0))
    seeds.append(layouts_input([(2, half)], [(0, {0: math.nan, 1: 0.7})]))
    seeds.append(layouts_input([(2, half)], [(0, {0: 0.0, 1: 1e-11})]))
    seeds.append(layouts_input([(2, half)], [(1, {0: 0.5})]))  # a column that is not there
    seeds.append(layouts_input([(2, half)], []))
    rows = [(i * 7) % 5 for i in range(240)]
    other = [(i * 3) % 4 for i in range(240)]
    third = [(i // 7) % 3 for i in range(240)]
    seeds.append(layouts_input([(5, rows), (4, other), (3, third)],
                               [(0, {0: 0.1, 1: 0.2, 2: 0.3, 3: 0.4}), (1, {0: 0.25, 1: 0.25, 2: 0.5}), (2, {0: 0.2, 2: 0.8})]))
    seeds.append(layouts_input([(5, rows), (4, other), (3, third)],
                               [(1, {0: 30.0, 1: 20.0, 3: 50.0}), (0, {0: 0.5, 4: 0.5})], min_cap=0.5, max_cap=1.8))
    seeds.append(layouts_input([(4, other), (3, third)], [(0, {0: 0.4, 1: 0.3, 2: 0.3}), (1, {1: 0.5, 2: 0.5})],
                               max_cap=1.2, iterations=5))
    nones = [v if i % 5 else 5 for i, v in enumerate(rows)]
    seeds.append(layouts_input([(5, nones), (4, other)], [(0, {0: 0.2, 1: 0.2, 2: 0.2, 3: 0.2, 4: 0.2}), (1, {0: 1.0})]))
    big = [(i * 13) % 6 for i in range(1000)]
    big2 = [(i // 11) % 2 for i in range(1000)]
    seeds.append(layouts_input([(6, big), (2, big2)], [(0, {c: 1 / 6 for c in range(6)}), (1, {0: 0.7, 1: 0.3})],
                               min_cap=0.8, max_cap=1.25))
    # More than 256 cells (two-byte cell numbers): three columns of seven raked categories.
    combos = [(i % 7, (i // 7) % 7, (i // 49) % 7) for i in range(700)]
    sevens = [(7, [c[j] for c in combos]) for j in range(3)]
    seeds.append(layouts_input(sevens, [(j, {c: (c + 1) / 28 for c in range(7)}) for j in range(3)],
                               min_cap=0.6, max_cap=1.6))
    # Eight columns: the final sums of the columns after the first three go four at a time.
    eight = [(3, [(i * (j + 1) + j) % 4 for i in range(120)]) for j in range(8)]
    seeds.append(layouts_input(eight, [(j, {0: 0.3, 1: 0.3, 2: 0.4}) for j in range(8)]))
    return seeds


# ---------------------------------------------------------------------------------------
# The cells target's format

CELLS_ANY = [0.0, 1.0, 0.5, 0.25, 2.0, 50.0, 100.0, 1e-10, 1e-11, 1.5, 0.3, 1.0 / 3.0, 3.0, 0.01, 0.9999, -1.0,
             1e300, 5e-324, 10.0, 25.0, 0.1, 0.2, 0.4, 0.6, math.inf, math.nan]
CELLS_POSITIVE = [1.0, 0.5, 2.0, 3.7, 10.0, 0.01, 1e-6, 1e6, 1.0 / 3.0, 1.25, 0.8, 7.0]


def cells_value(v: float) -> bytes:
    bits = struct.pack("<d", v)
    for i, p in enumerate(CELLS_ANY):
        if struct.pack("<d", p) == bits:
            return bytes([i])
    return bytes([0xE0]) + bits


def cells_input(margins: list[tuple[list[float], list[int]]], start: list[float] | None = None,
                frequency: list[int] | None = None, min_cap: float | None = None, max_cap: float | None = None,
                correction: bool = False, iterations: int = 30, threshold: float = 0.01,
                by_start: bool = False) -> bytes:
    """margins: (shares of the categories, category per row; len(shares) meaning none).
    start: a start weight per row from CELLS_POSITIVE (None: all 1.0); frequency: 1 to 8
    per row (None: all 1)."""
    n = len(margins[0][1]) if margins else len(start or frequency or [])
    assert len(margins) <= 4
    head = (len(margins) - 1) | 4 if len(margins) == 4 else len(margins)
    out = bytearray([head]) + varint(n)
    for shares, rows in margins:
        assert len(shares) < 7 and len(rows) == n
        out.append(len(shares))
        for share in shares:
            out += cells_value(share)
        out.append(0)  # categories from the bytes that follow
        out += bytes(rows)
    out.append((1 if start is not None else 0) | (4 if frequency is not None else 0))
    for i in range(n):
        if start is not None:
            out.append(CELLS_POSITIVE.index(start[i]))
        if frequency is not None:
            out.append(frequency[i] - 1)
    opt = (1 if min_cap is not None else 0) | (2 if max_cap is not None else 0) | (4 if correction else 0)
    opt |= (8 if iterations == 0 else 0) | (16 if by_start else 0)
    out.append(opt)
    if min_cap is not None:
        out += cells_value(min_cap)
    if max_cap is not None:
        out += cells_value(max_cap)
    if iterations:
        out.append(iterations - 1)
    out += cells_value(threshold)
    return bytes(out)


def cells_seeds() -> list[bytes]:
    rows = [(i * 7) % 5 for i in range(120)]
    other = [(i * 3) % 4 for i in range(120)]
    start = [CELLS_POSITIVE[(i * 5) % 12] for i in range(120)]
    few = [[1.0, 2.0, 3.7, 0.5][i % 4] for i in range(120)]
    frequency = [1 + (i * 11) % 8 for i in range(120)]
    a = ([0.1, 0.2, 0.3, 0.25, 0.15], rows)
    b = ([0.25, 0.25, 0.5, 0.0], other)
    percent = ([30.0, 20.0, 50.0], [(i // 3) % 4 for i in range(120)])  # 3: no category
    return [
        cells_input([a, b]),
        cells_input([a, b], start=few),
        cells_input([a, b], start=start, frequency=frequency),
        cells_input([a, b, percent], frequency=frequency),
        cells_input([a, b], start=few, frequency=frequency, by_start=True),
        cells_input([a, b], start=few, min_cap=0.5, max_cap=1.8),
        cells_input([a, b, percent], start=start, frequency=frequency, min_cap=0.3, max_cap=3.0, correction=True),
        cells_input([a, b], start=start, max_cap=1.2, iterations=5),
        cells_input([a, b], start=few, iterations=0),
        cells_input([a, b], start=few, threshold=0.0, iterations=40),
        cells_input([], start=few, frequency=frequency),
        cells_input([([1.0], [0] * 50), ([0.5], [0] * 50)], start=few[:50]),
    ]


def write(target: str, seeds: list[bytes]) -> None:
    """Replaces the generated seeds of `target`; inputs that reproduced a fault (named
    regression-*) stay."""
    folder = ROOT / target
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        if not old.name.startswith("regression-"):
            old.unlink()
    for seed in seeds:
        (folder / hashlib.sha1(seed).hexdigest()).write_bytes(seed)


if __name__ == "__main__":
    write("import", import_seeds())
    write("layouts", layouts_seeds())
    write("cells", cells_seeds())
