"""Runs the R side of the cross-checks and keeps what it writes, so that R starts once per
answer on a machine: every later run (another interpreter, a sanitizer build, another clone)
takes R's files from the cache and still checks quelm against them.

    run_r(script, out, *args, inputs=(), packages=("survey",)) -> out

runs ``Rscript SCRIPT WORK ARGS...`` in a fresh folder WORK that holds copies of the input
files (under their own names) and copies every file the script writes there into the
folder ``out``. SCRIPT is an R file or R source text. ``needs_r(*packages)`` is the skip
mark for tests that need Rscript with those packages; ``r_available`` says the same.

An answer is keyed by the SHA-256 of the script's text, the input files' names and bytes,
the arguments, ``R --version`` and the name and version of every installed R package (the
packages that survey and sampling build on included). Answers live in $QUELM_R_CACHE
(default ${QUELM_CACHE:-~/.cache/quelm}/r); QUELM_R_CACHE=off runs R every time. An answer
is written to a temporary folder with a manifest of its files' hashes and renamed into place
once complete; one whose files do not match its manifest is never used: it is removed and
made again; while one process makes an answer, the others that need it wait for it (a lock
per key). Answers unused for 60 days are removed."""

import fcntl
import functools
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

_MANIFEST = "MANIFEST.json"
_KEEP_DAYS = 60

# One R call tells the version and what is installed: the package names and versions come
# from the libraries' DESCRIPTION files, without loading any package.
_PROBE = r"""
ip <- installed.packages(fields = character())
ip <- ip[order(ip[, "Package"], ip[, "LibPath"]), , drop = FALSE]
cat(paste(ip[, "Package"], ip[, "Version"]), sep = "\n")
"""


@functools.cache
def _probe():
    """(the text of `R --version` and the installed packages, {package: version}), or None
    where there is no Rscript or it does not run."""
    rscript = shutil.which("Rscript")
    if rscript is None:
        return None
    try:
        packages = subprocess.run([rscript, "-e", _PROBE], capture_output=True, text=True,
                                  timeout=300)
        r = shutil.which("R") or str(Path(rscript).with_name("R"))
        version = subprocess.run([r, "--version"], capture_output=True, text=True, timeout=300)
    except (OSError, subprocess.SubprocessError):
        return None
    if packages.returncode != 0 or version.returncode != 0:
        return None
    installed = {}
    for line in packages.stdout.splitlines():
        name, _, number = line.partition(" ")
        installed.setdefault(name, number)
    return version.stdout + packages.stdout, installed


def r_available(*packages):
    """Whether Rscript runs here and every one of the R packages is installed."""
    probe = _probe()
    return probe is not None and all(name in probe[1] for name in packages)


def needs_r(*packages):
    """Skips the test (or, as pytestmark, the module) unless Rscript with the packages is
    installed (scripts/r_survey.sh installs R with survey, sampling and haven)."""
    return pytest.mark.skipif(not r_available(*packages), reason=_missing(packages))


def _missing(packages):
    wanted = f" with the R packages {', '.join(packages)}" if packages else ""
    return f"needs Rscript{wanted} (scripts/r_survey.sh installs R with survey, sampling and haven)"


def cache_dir():
    """The folder of the answers, or None when caching is off."""
    chosen = os.environ.get("QUELM_R_CACHE")
    if chosen == "off":
        return None
    if chosen:
        return Path(chosen)
    return Path(os.environ.get("QUELM_CACHE") or Path.home() / ".cache" / "quelm") / "r"


def _sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def _key(text, args, inputs):
    digest = hashlib.sha256()

    def part(label, data):
        data = data if isinstance(data, bytes) else data.encode("utf-8")
        digest.update(f"{label} {len(data)}\n".encode("ascii"))
        digest.update(data)

    part("r", _probe()[0])
    part("script", text)
    for arg in args:
        part("arg", arg)
    for name, path in sorted(inputs.items()):
        part("input-name", name)
        part("input", Path(path).read_bytes())
    return digest.hexdigest()


def _files(folder):
    return sorted(p.relative_to(folder).as_posix() for p in folder.rglob("*") if p.is_file())


def _intact(entry):
    """Whether the answer in `entry` holds exactly the files of its manifest, each with its
    hash."""
    try:
        manifest = json.loads((entry / _MANIFEST).read_text(encoding="utf-8"))
        files = [name for name in _files(entry) if name != _MANIFEST]
        return isinstance(manifest, dict) and sorted(manifest) == files and all(
            _sha256(entry / name) == digest for name, digest in manifest.items())
    except (OSError, ValueError):
        return False


def _copy_out(entry, out):
    for name in _files(entry):
        if name == _MANIFEST:
            continue
        target = out / name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(entry / name, target)


def _prune(root):
    """Removes answers not used for _KEEP_DAYS days and temporary folders left by runs that
    were stopped (older than a day)."""
    now = time.time()
    for entry in root.iterdir():
        try:
            age = now - entry.stat().st_mtime
        except OSError:
            continue
        if (entry.name.startswith((".tmp-", ".lock-")) and age > 86400) or (
                not entry.name.startswith(".") and age > _KEEP_DAYS * 86400):
            shutil.rmtree(entry, ignore_errors=True)


def _run(script_file, work, args):
    done = subprocess.run(["Rscript", str(script_file), str(work), *map(str, args)],
                          cwd=work, capture_output=True, text=True)
    if done.returncode != 0:
        pytest.fail(f"Rscript {script_file.name} failed ({done.returncode}):\n{done.stderr[-4000:]}", pytrace=False)


def run_r(script, out, *args, inputs=(), packages=("survey",)):
    """Runs the R script (a path of an R file, or R source text) on copies of the input
    files and puts the files it writes into the folder `out` (made when missing), from the
    cache when R has given this answer before. The script is called as
    ``Rscript SCRIPT WORK ARGS...``, with WORK, the folder holding the inputs and receiving
    the outputs, as its working directory too. Fails the test when R fails; skips it where
    Rscript with the packages is missing."""
    if not r_available(*packages):
        pytest.skip(_missing(packages))
    text = Path(script).read_text(encoding="utf-8") if isinstance(script, Path) else script
    args = [str(a) for a in args]
    named = {Path(p).name: Path(p) for p in inputs}
    if len(named) != len(inputs):
        raise ValueError("run_r: the input files need distinct names")
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    root = cache_dir()
    key = _key(text, args, named)
    if root is None:
        return _answer(text, args, named, out, None)
    root.mkdir(parents=True, exist_ok=True)
    # One process at a time makes an answer: the others wait for it and read it.
    with open(root / f".lock-{key}", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return _answer(text, args, named, out, root / key)


def _answer(text, args, named, out, entry):
    if entry is not None and entry.is_dir():
        if _intact(entry):
            try:
                os.utime(entry)  # used: kept another _KEEP_DAYS days
            except OSError:
                pass
            _copy_out(entry, out)
            return out
        shutil.rmtree(entry, ignore_errors=True)
    root = entry.parent if entry is not None else None
    with tempfile.TemporaryDirectory(prefix=".tmp-", dir=root) as scratch:
        scratch = Path(scratch)
        script_file = scratch / "script.R"
        script_file.write_text(text, encoding="utf-8")
        work = scratch / "work"
        work.mkdir()
        for name, path in named.items():
            shutil.copyfile(path, work / name)
        _run(script_file, work, args)
        for name in named:  # the inputs are not part of the answer
            (work / name).unlink(missing_ok=True)
        if entry is None:
            _copy_out(work, out)
            return out
        manifest = {name: _sha256(work / name) for name in _files(work)}
        (work / _MANIFEST).write_text(json.dumps(manifest, indent=1, sort_keys=True), encoding="utf-8")
        try:
            work.rename(entry)
        except OSError:
            pass  # another process has just stored the same answer, or the cache is read-only
        _copy_out(entry if _intact(entry) else work, out)
    if os.environ.get("PYTEST_XDIST_WORKER") in (None, "gw0"):
        _prune(root)
    return out
