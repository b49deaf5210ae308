"""quelm's own exp and log1p, which the logit calibration's row loops use: within 1 ulp of
the C++ library's over wide ranges and at the extremes, and the same bits in a vectorised
loop as one value at a time (tests/native/elementary_check.cpp, compiled with the flags of
the native build)."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
CHECK = ROOT / "tests" / "native" / "elementary_check.cpp"


def _compiler() -> str | None:
    for name in (os.environ.get("CXX"), "c++", "g++", "clang++"):
        if name and shutil.which(name):
            return name
    return None


@pytest.fixture(scope="module")
def lines(tmp_path_factory: pytest.TempPathFactory) -> dict[tuple[str, str], dict[str, str]]:
    compiler = _compiler()
    if compiler is None:
        pytest.skip("no C++ compiler")
    exe = tmp_path_factory.mktemp("elementary") / "check"
    subprocess.run([compiler, "-std=c++20", "-O3", "-ffp-contract=off", "-fno-fast-math", "-fno-trapping-math",
                    f"-I{ROOT / 'src'}", str(CHECK), "-o", str(exe)], check=True, capture_output=True, text=True)
    out = subprocess.run([str(exe)], check=True, capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        name, label, *rest = line.split()
        found[(name, label)] = dict(zip(rest[::2], rest[1::2]))
    return found


@pytest.mark.parametrize(("name", "label", "at_least"), [
    ("exp", "wide", 1 << 20), ("exp", "unit", 1 << 20), ("exp", "negative", 1 << 20), ("exp", "subnormal", 1 << 18),
    ("exp", "overflow", 1 << 16), ("exp", "tiny", 3000), ("exp", "special", 12),
    ("log1p", "unit", 1 << 20), ("log1p", "scaled", 60000), ("log1p", "edges", 10000), ("log1p", "special", 4),
])
def test_within_one_ulp_and_same_bits_vectorised(lines, name, label, at_least):
    row = lines[(name, label)]
    assert int(row["values"]) >= at_least
    assert int(row["max_ulp"]) <= 1, f"{name} on {label}: {row['max_ulp']} ulp at {row['at']}"
    assert int(row["mismatched"]) == 0
