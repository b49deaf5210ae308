"""Replicate weight factors per PSU for Design.replicates, one list per replicate.

jk1, jkn, brr and fay give survey's as.svrepdesign replicates in its order: JK1 drops each
PSU in turn (first-appearance order); JKn drops each PSU of each stratum (strata and PSUs in
first-appearance order, a stratum taken whole makes none, a lone PSU follows lonely_psu);
BRR and Fay half-samples come from the Hadamard matrix survey's hadamard() picks for the
number of strata (strata sorted by their text, the first-appearing PSU of a stratum is its
first half). hadamard() builds survey's matrices entry for entry: Sylvester doublings of the
2 x 2 matrix, Paley's construction on a prime p = 3 (mod 4), and the orders 28 and 36 with
their doublings (56, 72, 112, 144, ...): order 36 is the twin-prime matrix of 5 and 7 (a
row of ones over the 35 cyclic shifts of one row, closed by a column of zeros), order 28
the table that survey stores (taken as it is, 28 rows of 28 bits).

bootstrap and subbootstrap draw as survey's bootweights (n_h PSUs with replacement, or
without replacement from the stratum's PSUs repeated up to its population size when the
design has fpc) and subbootweights (Rao and Wu: n_h - 1 with replacement, rescaled by
n_h / (n_h - 1)), from ``random.Random(seed)`` using only ``random()``: stratum by stratum,
replicate by replicate, draw by draw, index = floor(u * size).

sdr: successive difference replication as in the American Community Survey: units in
first-appearance order (the data's sort order), unit k gets rows a_k = 1 + k mod (R - 1)
and a_{k+1} (a_n = a_0: circular) of an order-R Hadamard matrix H (+1/-1) and the factor
1 + 2^(-3/2) (H[a_k, r] - H[a_{k+1}, r]) in replicate r; the variance is 4/R times the sum
of squares around the full-sample estimate (default R = 80).
"""

from __future__ import annotations

import math
import os
import random
from typing import Any

# The design the factors are for: a quelm.Design (not imported here: it imports this module).
Design = Any

_BASE_ORDERS = (4, 16, 28, 36)


def _doubled(h: list[list[int]]) -> list[list[int]]:
    top = [row + row for row in h]
    bottom = [row + [1 - v for v in row] for row in h]
    return top + bottom


def sylvester(order: int) -> list[list[int]]:
    """The 0/1 Sylvester Hadamard matrix of a power-of-two order."""
    h = [[1]]
    while len(h) < order:
        h = _doubled(h)
    if len(h) != order:
        raise ValueError(f"no Sylvester Hadamard matrix of order {order}")
    return h


# survey's order-28 matrix, row by row, each row's 28 entries as the bits of one number
# (the first entry the highest bit).
_ORDER_28 = (
    0xfffffff, 0x9c71c78, 0x83cd378, 0x83b2e66, 0x9a0f8d6, 0x952c5ae, 0x8cd239e,
    0x58aa7f0, 0x45b59d4, 0x46cbcac, 0x561774a, 0x4b64e9a, 0x5959b26, 0x2d1eae8,
    0x3666b34, 0x2b3b51c, 0x31d74b2, 0x32f89ca, 0x2ced646, 0xea545e4, 0xf1632cc,
    0xf09ce1c, 0xe54ad52, 0xe6392b2, 0xe8a792a, 0xdffe000, 0xbf81f80, 0x7f8007e,
)


def _order_28() -> list[list[int]]:
    return [[(bits >> (27 - j)) & 1 for j in range(28)] for bits in _ORDER_28]


def _order_36() -> list[list[int]]:
    """The twin-prime matrix of 5 and 7 as survey stores it: a row of ones, then the 35
    cyclic shifts of the row that is 0 at y (mod 35) when 7 divides y or when y is prime to
    35 and the Legendre symbols (y | 5) and (y | 7) differ, each closed by a 0."""
    def legendre(y: int, p: int) -> int:
        return 1 if pow(y % p, (p - 1) // 2, p) == 1 else -1

    first = [0 if y % 7 == 0 or (y % 5 != 0 and legendre(y, 5) != legendre(y, 7)) else 1
             for y in range(35)]
    return [[1] * 36] + [first[r:] + first[:r] + [0] for r in range(35)]


def _base(order: int) -> list[list[int]]:
    """The matrix of one of the base orders 4, 16, 28, 36."""
    if order == 28:
        return _order_28()
    if order == 36:
        return _order_36()
    return sylvester(order)


def _doubled_to(h: list[list[int]], order: int) -> list[list[int]]:
    while len(h) < order:
        h = _doubled(h)
    return h


def _is_prime(p: int) -> bool:
    if p < 2:
        return False
    k = 2
    while k * k <= p:
        if p % k == 0:
            return False
        k += 1
    return True


_PALEY_PRIMES = [p for p in range(3, 7920) if p % 4 == 3 and _is_prime(p)]


def paley_prime(p: int) -> list[list[int]]:
    """The 0/1 Paley matrix of order p + 1 for a prime p = 3 (mod 4): a border of ones,
    inside 0 where (i + j) mod p is 0 or a quadratic residue, 1 elsewhere."""
    residues = {0} | {(i * i) % p for i in range(1, (p - 1) // 2 + 1)}
    inner = [[0 if (i + j) % p in residues else 1 for j in range(p)] for i in range(p)]
    return [[1] * (p + 1)] + [[1] + row for row in inner]


def _paley(n: int, nmax: int) -> list[list[int]] | None:
    ceiling = nn = n + 4 - (n % 4)
    if (n % 4) + 4 == (n % 8):
        while nn % 8 == 0:
            nn //= 2
        if nn - 1 in _PALEY_PRIMES:
            m = paley_prime(nn - 1)
            while nn < ceiling:
                m = _doubled(m)
                nn *= 2
            return m
    if n > _PALEY_PRIMES[-1]:
        return None
    p = min(q for q in _PALEY_PRIMES if q >= n)
    if p + 1 > ceiling + 4 and ceiling + 4 < nmax:
        return _paley(ceiling + 3, 2 * (ceiling + 3))
    if p > nmax:
        return None
    return paley_prime(p)


def hadamard(n: int) -> list[list[int]]:
    """The 0/1 Hadamard matrix that survey's hadamard(n) gives for n strata (order > n)."""
    m = n - (n % 4)
    precooked = [s for s in _BASE_ORDERS if m < s <= m + 4]
    if precooked:
        return _base(min(precooked))
    sizes = [s * 2 ** max(0, math.ceil(math.log2((n + 1) / s))) for s in _BASE_ORDERS]
    gaps = [s - n for s in sizes]
    best = gaps.index(min(gaps))
    h = None
    if sizes[best] - n > 4:
        h = _paley(n, sizes[best])
    if h is None:
        h = _doubled_to(_base(_BASE_ORDERS[best]), sizes[best])
    return h


def hadamard_of_order(order: int) -> list[list[int]]:
    """A 0/1 Hadamard matrix of the given order: Sylvester for a power of two, Paley for
    p + 1 with p a prime = 3 (mod 4), Paley doubled for 2^k (p + 1), else the order-28 or
    order-36 matrix doubled for 2^k 28 and 2^k 36."""
    if order >= 1 and order & (order - 1) == 0:
        return sylvester(order)
    base = order if order >= 1 else 1  # no matrix below order 1: refused below, not halved forever
    while base % 2 == 0 and base - 1 not in _PALEY_PRIMES and base not in (28, 36):
        base //= 2
    if base - 1 in _PALEY_PRIMES:
        return _doubled_to(paley_prime(base - 1), order)
    if base in (28, 36):
        return _doubled_to(_base(base), order)
    raise ValueError(f"replicates: quelm builds Hadamard matrices of order 2^k, 2^k (p + 1) for a "
                     f"prime p = 3 (mod 4), 2^k 28 or 2^k 36, not {order}")


def _units_by_stratum(design: Design) -> list[list[int]]:
    layout = design._layout
    out: list[list[int]] = [[] for _ in layout.n_psu]
    for u, h in enumerate(layout.unit_stratum):
        out[h].append(u)
    return out


def build(design: Design, method: str, *, replicates: int | None, fay_rho: float | None,
          seed: int | None) -> tuple[list[Any], float, list[float], dict[str, Any]]:
    """(factors per replicate per unit (a list of floats or a pyarrow array), scale,
    rscales, what else the replicates carry)."""
    layout = design._layout
    n_units = len(layout.unit_strata)
    if method in ("jk1", "jkn") and replicates is not None:
        raise ValueError(f"replicates: {method} makes one replicate per PSU; leave replicates out")
    if fay_rho is not None and method != "fay":
        raise ValueError(f"fay_rho goes with method='fay', not {method!r}")
    if seed is not None and method not in ("bootstrap", "subbootstrap"):
        raise ValueError(f"seed goes with the bootstrap methods, not {method!r}")
    if method == "jk1":
        if layout.has_strata:
            raise ValueError("method='jk1' is for an unstratified design; use 'jkn' with strata")
        return (*_jk1(layout, n_units), {})
    if method == "jkn":
        if not layout.has_strata:
            raise ValueError("method='jkn' needs strata; use 'jk1' or a bootstrap for an unstratified design")
        return (*_jkn(design, n_units), {})
    if method in ("brr", "fay"):
        rho = 0.0
        if method == "fay":
            rho = 0.5 if fay_rho is None else fay_rho
            if not (isinstance(rho, (int, float)) and 0 < rho < 1):
                raise ValueError(f"fay_rho must be a number between 0 and 1, got {fay_rho!r}")
        factors, scale, rscales = _brr(design, n_units, replicates, float(rho))
        return factors, scale, rscales, {"fay_rho": rho}
    if method in ("bootstrap", "subbootstrap"):
        count = 50 if replicates is None else replicates
        if not isinstance(count, int) or count < 2:
            raise ValueError(f"replicates must be an integer of at least 2, got {replicates!r}")
        if seed is None:
            seed = _default_seed()
        if not isinstance(seed, int):
            raise TypeError(f"seed must be an integer, got {type(seed).__name__}")
        factors, scale = _bootstrap(design, n_units, count, seed, method == "subbootstrap")
        return factors, scale, [1.0] * count, {"seed": seed}
    count = 80 if replicates is None else replicates
    if not isinstance(count, int) or count < 2:
        raise ValueError(f"replicates must be an integer of at least 2, got {replicates!r}")
    return (*_sdr(n_units, count), {})


def _jk1(layout: Any, n: int) -> tuple[list[list[float]], float, list[float]]:
    if n < 2:
        raise ValueError("method='jk1' needs at least 2 PSUs")
    f = layout.f[0]
    if f == 0:
        return [], 0.0, []
    factors = []
    for r in range(n):
        row = [n / (n - 1)] * n
        row[r] = 0.0
        factors.append(row)
    return factors, f * (n - 1) / n, [1.0] * n


def _jkn(design: Design, n_units: int) -> tuple[list[list[float]], float, list[float]]:
    layout = design._layout
    strata = _units_by_stratum(design)
    n_strata = len(strata)
    factors: list[list[float]] = []
    rscales: list[float] = []
    for h, units in enumerate(strata):
        n = len(units)
        f = layout.f[h]
        if f == 0:
            continue  # taken whole: no replicate
        if n == 1:
            lonely = design.lonely_psu
            if lonely == "fail":
                raise ValueError(f"strata: stratum {layout.strata_values[h]!r} has only one PSU")
            if lonely == "adjust":
                row = [n_strata / (n_strata - 1)] * n_units
                row[units[0]] = 0.0
                factors.append(row)
                rscales.append((n_strata - 1) / n_strata)
            continue
        for drop in units:
            row = [1.0] * n_units
            for u in units:
                row[u] = n / (n - 1)
            row[drop] = 0.0
            factors.append(row)
            rscales.append(f * (n - 1) / n)
    if not factors:
        raise ValueError("every stratum was taken whole: the sample is the population")
    scale = 1.0
    if len(factors) < n_units and design.lonely_psu == "average":
        scale = n_units / len(factors)
    return factors, scale, rscales


def _brr(design: Design, n_units: int, replicates: int | None,
         rho: float) -> tuple[list[list[float]], float, list[float]]:
    layout = design._layout
    if not layout.has_strata:
        raise ValueError("method='brr' and 'fay' need strata of 2 PSUs each")
    strata = _units_by_stratum(design)
    for h, units in enumerate(strata):
        if len(units) != 2:
            raise ValueError(f"strata: stratum {layout.strata_values[h]!r} has {len(units)} PSUs; "
                             "balanced repeated replication takes strata of exactly 2 PSUs")
    order = sorted(range(len(strata)), key=lambda h: str(layout.strata_values[h]))
    count = len(strata)
    if replicates is None:
        h01 = hadamard(count)
    else:
        if not isinstance(replicates, int) or replicates <= count:
            raise ValueError(f"replicates must be an integer above the number of strata ({count}), "
                             f"got {replicates!r}")
        h01 = hadamard_of_order(replicates)
    total = len(h01)
    factors = []
    for i in range(total):
        row = [1.0] * n_units
        for k, h in enumerate(order, 1):
            first, second = strata[h]
            if h01[k][i] == 1:
                row[first], row[second] = 2 - rho, rho
            else:
                row[first], row[second] = rho, 2 - rho
        factors.append(row)
    return factors, 1.0 / (total * (1 - rho) ** 2), [1.0] * total


def _bootstrap(design: Design, n_units: int, count: int, seed: int,
               rescaled: bool) -> tuple[list[list[float]], float]:
    layout = design._layout
    strata = _units_by_stratum(design)
    rng = random.Random(seed)
    factors = [[0.0] * n_units for _ in range(count)]
    for h, units in enumerate(strata):
        n = len(units)
        if rescaled and n < 2:
            raise ValueError(f"strata: stratum {layout.strata_values[h]!r} has only one PSU, which "
                             "method='subbootstrap' cannot resample")
        popsize = None if (rescaled or layout.popsize is None) else layout.popsize[h]
        for r in range(count):
            row = factors[r]
            if rescaled:
                for _ in range(n - 1):
                    row[units[_uniform_index(rng, n)]] += n / (n - 1)
            elif popsize is None or not math.isfinite(popsize):
                for _ in range(n):
                    row[units[_uniform_index(rng, n)]] += 1.0
            else:
                pool = int(popsize)
                # n draws without replacement from the stratum's PSUs repeated to `pool` items
                picked: dict[int, int] = {}
                for j in range(n):
                    k = j + _uniform_index(rng, pool - j)
                    here, there = picked.get(j, j), picked.get(k, k)
                    picked[j], picked[k] = there, here
                    row[units[there % n]] += 1.0
    if rescaled:
        return factors, 1.0 / (count - 1)
    harmonic = len(strata) / sum(1.0 / len(units) for units in strata)
    if harmonic <= 1:
        raise ValueError("method='bootstrap' needs strata of more than one PSU on average")
    return factors, harmonic / ((harmonic - 1) * (count - 1))


def _sdr(n_units: int, count: int) -> tuple[list[Any], float, list[float]]:
    import pyarrow as pa
    import pyarrow.compute as pc

    h01 = hadamard_of_order(count)
    c = 2.0 ** -1.5
    rows = [1 + k % (count - 1) for k in range(n_units)]
    first = pa.array(rows, pa.int32())
    second = pa.array(rows[1:] + rows[:1], pa.int32())
    factors = []
    for r in range(count):
        column = pa.array([c * (2 * h01[a][r] - 1) for a in range(count)], pa.float64())
        difference = pc.subtract(pc.take(column, first), pc.take(column, second))
        factors.append(pc.add(difference, 1.0))
    return factors, 4.0 / count, [1.0] * count

def _default_seed() -> int:
    return int.from_bytes(os.urandom(8), "little")


def _uniform_index(rng: random.Random, n: int) -> int:
    """An index in [0, n) from one call of rng.random(), whose sequence is stable."""
    return min(int(rng.random() * n), n - 1)


class Factored:
    """Replicate weights kept as factors instead of one column of rows per replicate.

    Replicate r weighs row i by ``d[i]`` times the product of its factors over ``stages``:
    each stage is (a code per row, a replicates x codes float64 matrix): the design's PSUs
    and their replicate factors, then for each weighting of the replicates the weighting's
    cells and each replicate's factor per cell. ``pairs()`` numbers the rows' distinct
    combinations of those codes and gives the same product per replicate and pair, which is
    what an estimate needs. A column of rows is computed only when asked for, with the same
    operations, so the same bits, as the products per pair.
    """

    __slots__ = ("_pairs", "d", "stages")

    def __init__(self, d: Any, stages: list[tuple[Any, Any]]) -> None:
        #: the design weights (float64, one per row)
        self.d = d
        self.stages = stages
        self._pairs: tuple[Any, Any] | None = None

    @property
    def count(self) -> int:
        return int(self.stages[0][1].shape[0])

    def pairs(self) -> tuple[Any, Any]:
        """(each row's pair code (int64), the replicates x pairs factors), made once."""
        if self._pairs is None:
            import numpy as np

            pair, factors = self.stages[0]
            for code, cell_factors in self.stages[1:]:
                pair, pair_cell, pair_old = dense_pairs(code, cell_factors.shape[1], pair, factors.shape[1])
                old_factors, factors = factors, np.empty((factors.shape[0], len(pair_old)), dtype=np.float64)
                for r in range(factors.shape[0]):  # row by row: the gathers stay in the caches
                    np.take(old_factors[r], pair_old, out=factors[r])
                    np.multiply(factors[r], np.take(cell_factors[r], pair_cell), out=factors[r])
            self._pairs = (pair, factors)
        return self._pairs

    def column(self, r: int) -> Any:
        """Replicate r's weights of the rows (a float64 numpy array)."""
        import numpy as np

        (unit, unit_factors), *cells = self.stages
        if not cells:
            return self.d * np.take(unit_factors[r], unit)
        # Gathers from the small tables of PSUs and cells, multiplied in the order of the
        # products per pair.
        out = np.take(unit_factors[r], unit)
        for code, factors in cells:
            np.multiply(out, np.take(factors[r], code), out=out)
        np.multiply(out, self.d, out=out)
        return out


def dense_pairs(code: Any, n_codes: int, old: Any, n_old: int) -> tuple[Any, Any, Any]:
    """Dense codes of the rows' (code, old) pairs: (each row's pair, each pair's code, each
    pair's old code)."""
    import numpy as np

    size = n_codes * n_old
    key = code * n_old + old
    if size <= max(4 * len(code), 1 << 20):
        present = np.bincount(key, minlength=size) > 0
        keys = np.flatnonzero(present)
        remap = np.cumsum(present) - 1
        return remap[key], keys // n_old, keys % n_old
    keys, pair = np.unique(key, return_inverse=True)
    return pair.astype(np.int64), keys // n_old, keys % n_old


class Later:
    """An attribute of a weighting's result that is filled on first read: the table and
    replicate_weights of a weighted replicate design, whose replicate columns are built only
    when one of them is read. The result's ``_later`` (when not None) fills them."""

    def __init__(self, slot: str) -> None:
        self.slot = slot

    def __get__(self, obj: Any, owner: Any = None) -> Any:
        if obj is None:
            return self
        fill = getattr(obj, "_later", None)
        if fill is not None:
            obj._later = None
            fill(obj)
        return getattr(obj, self.slot)

    def __set__(self, obj: Any, value: Any) -> None:
        setattr(obj, self.slot, value)
