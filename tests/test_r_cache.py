"""The cache of R's answers (tests/r_cache.py): a second run of the same script on the same
inputs and arguments takes R's files from the cache, another input or argument runs R
anew, a damaged answer is never used but made again, and a failing script stores nothing.
Runs where Rscript is installed."""

import json

import pytest

from r_cache import needs_r, run_r

pytestmark = needs_r()

# A draw without a seed: two runs of R write different numbers, so equal files mean that
# the second came from the cache.
DRAW = r"""
args <- commandArgs(trailingOnly = TRUE)
work <- args[1]
given <- readLines(file.path(work, "in.txt"))
writeLines(c(given, args[-1], sprintf("%.17g", runif(1))), file.path(work, "draw.txt"))
dir.create(file.path(work, "sub"))
writeLines("nested", file.path(work, "sub", "more.txt"))
"""


@pytest.fixture
def cache(tmp_path, monkeypatch):
    folder = tmp_path / "cache"
    monkeypatch.setenv("QUELM_R_CACHE", str(folder))
    return folder


def _entries(cache):
    return sorted(p for p in cache.iterdir() if not p.name.startswith("."))


def _draw(tmp_path, name, text="a", *args):
    given = tmp_path / name / "in" / "in.txt"
    given.parent.mkdir(parents=True)
    given.write_text(text + "\n")
    out = run_r(DRAW, tmp_path / name / "out", *args, inputs=[given], packages=())
    assert sorted(p.name for p in out.rglob("*")) == ["draw.txt", "more.txt", "sub"]  # not the input
    assert (out / "sub" / "more.txt").read_text() == "nested\n"
    return (out / "draw.txt").read_text()


def test_the_same_call_comes_from_the_cache_and_another_runs_r(cache, tmp_path):
    first = _draw(tmp_path, "first", "a", "x")
    assert first.splitlines()[:2] == ["a", "x"]
    assert _draw(tmp_path, "again", "a", "x") == first
    assert len(_entries(cache)) == 1
    other_input = _draw(tmp_path, "input", "b", "x")
    other_argument = _draw(tmp_path, "argument", "a", "y")
    assert other_input.splitlines()[:2] == ["b", "x"] and other_argument.splitlines()[:2] == ["a", "y"]
    assert len({first, other_input, other_argument}) == 3
    assert len(_entries(cache)) == 3


@pytest.mark.parametrize("damage", ["changed", "missing", "manifest"])
def test_a_damaged_answer_is_made_again(cache, tmp_path, damage):
    first = _draw(tmp_path, "first")
    (entry,) = _entries(cache)
    stored = entry / "draw.txt"
    if damage == "changed":
        stored.write_text(first.replace("a", "b", 1))
    elif damage == "missing":
        stored.unlink()
    else:
        (entry / "MANIFEST.json").write_text(json.dumps({"draw.txt": "0" * 64})[:20])
    again = _draw(tmp_path, "again")
    assert again != first and again.splitlines()[0] == "a"
    assert _draw(tmp_path, "third") == again  # the new answer is stored whole
    assert _entries(cache) == [entry]


def test_a_failing_script_fails_the_test_and_stores_nothing(cache, tmp_path):
    with pytest.raises(pytest.fail.Exception, match="boom"):
        run_r('stop("boom")', tmp_path / "out", packages=())
    assert not cache.exists() or _entries(cache) == []


def test_off_runs_r_every_time(tmp_path, monkeypatch):
    monkeypatch.setenv("QUELM_R_CACHE", "off")
    assert _draw(tmp_path, "first") != _draw(tmp_path, "again")
