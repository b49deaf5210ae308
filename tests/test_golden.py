"""The golden harness: every call of tests/golden/cases.py gives, to the bit, the outcome that
tests/golden/golden.json recorded (weights, results, report tables, reprs, findings, cap
choices, and the type and message of every error).

A failure names the case and the parts that differ; for a message or a finding it shows the
recorded and the new text. A change that is meant re-records the file with
``python tests/golden/record.py`` and explains every changed case (tests/golden/README.md).
"""

import difflib
import json

import pytest
from golden import cases, record

CASES = cases.all_cases()
GOLDEN = json.loads(record.GOLDEN.read_text(encoding="utf-8"))
RECORDED = GOLDEN["cases"]
#: How much of a part's new canonical text a failure shows.
SHOWN = 3000


def test_the_file_holds_exactly_the_cases():
    names = [case.name for case in CASES]
    assert sorted(set(names) - set(RECORDED)) == [], "cases never recorded: run tests/golden/record.py"
    assert sorted(set(RECORDED) - set(names)) == [], "recorded cases that no longer exist"


def _differences(expected, got, texts):
    """The readable differences between a recorded entry and a new one."""
    out = []
    for part in sorted(set(expected) | set(got)):
        old, new = expected.get(part), got.get(part)
        if old == new:
            continue
        if old is None or new is None:
            out.append(f"part {part!r}: recorded {old!r}, now {new!r}")
        elif isinstance(old, list) or isinstance(new, list):
            diff = difflib.unified_diff(old, new, "recorded", "now", lineterm="", n=1)
            out.append(f"part {part!r} differs:\n" + "\n".join(diff))
        elif part in record.TEXT_PARTS:
            out.append(f"part {part!r} differs:\n  recorded: {old}\n  now:      {new}")
        else:
            text = texts.get(part, "")
            shown = text if len(text) <= SHOWN else text[:SHOWN] + f"\n... ({len(text) - SHOWN} more characters)"
            out.append(f"part {part!r} differs (digest {old[:12]} recorded, {new[:12]} now); now:\n{shown}")
    return out


@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_golden(case, tmp_path):
    for module in case.needs:
        pytest.importorskip(module)
    assert case.name in RECORDED, f"{case.name} was never recorded: run tests/golden/record.py"
    # A part that differs between interpreter variants is compared with this one's.
    expected = {part: record.pick(value) for part, value in RECORDED[case.name].items()}
    got, texts = record.outcome(case, tmp_path)
    differences = _differences(expected, got, texts)
    if differences:
        changed = sorted(part for part in set(expected) | set(got) if expected.get(part) != got.get(part))
        pytest.fail(f"{case.name}: the parts {', '.join(changed)} differ from the recorded outcome\n"
                    + "\n".join(differences + _library_note()), pytrace=False)


def _library_note():
    """A note when the libraries differ from those the file was recorded with."""
    import importlib.util

    then = GOLDEN.get("recorded_with", {}).get(record.VARIANT, {})
    now = {name: str(__import__(name).__version__) for name in then if importlib.util.find_spec(name)}
    changed = [f"{name} {then[name]} -> {now[name]}" for name in now if now[name] != then[name]]
    return [f"(recorded with other library versions: {', '.join(changed)})"] if changed else []
