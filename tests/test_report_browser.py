"""The HTML report of a grouped weighting as a browser renders it: headless Chromium takes a
screenshot (a PNG of the window's size that is not blank) and dumps the DOM, which holds
the title, a group's value and a category. Skipped where Chromium is not installed
(scripts/chromium.sh installs it from Debian)."""

import os
import shutil
import subprocess

import pyarrow.csv as pacsv
import pytest

Image = pytest.importorskip("PIL.Image")

import quelm

from test_report import SAMPLE

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="needs Chromium (scripts/chromium.sh installs it)")

WIDTH, HEIGHT = 1100, 1600


# The browser runs without the sanitizer runtime that the sanitizer builds preload into the
# test process (under it Chromium never comes up); the page it shows is still made by the
# sanitized quelm.
BROWSER_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.endswith("SAN_OPTIONS")}


def chromium(*args, tmp_path):
    done = subprocess.run([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                           f"--user-data-dir={tmp_path / 'profile'}", *args],
                          capture_output=True, text=True, timeout=180, env=BROWSER_ENV)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout


@pytest.fixture(scope="module")
def page(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("browser")
    survey = pacsv.read_csv(SAMPLE)
    raked = quelm.rake(survey, {"age_group": {"18-34": 0.3, "35-54": 0.35, "55+": 0.35},
                                "sex": {"female": 0.5, "male": 0.5}}, by="region", max_cap=1.4)
    path = tmp / "report.html"
    path.write_text(raked.to_html(title="Regional survey <weights>", source="sample_survey.csv"), encoding="utf-8")
    return path, tmp


def test_the_browser_draws_the_page(page):
    path, tmp = page
    shot = tmp / "report.png"
    chromium(f"--screenshot={shot}", f"--window-size={WIDTH},{HEIGHT}", path.as_uri(), tmp_path=tmp)
    image = Image.open(shot)
    assert image.format == "PNG" and image.size == (WIDTH, HEIGHT)
    gray = image.convert("L")
    # Not blank: dark text and lines on a light page, many shades (the pictures' colours),
    # and ink in the top band (the title and the tables) as well as further down.
    histogram = gray.histogram()
    assert sum(histogram[:100]) > 2000 and sum(histogram[200:]) > WIDTH * HEIGHT // 2
    assert len(image.convert("RGB").getcolors(maxcolors=1 << 20)) > 50
    for top in (0, HEIGHT // 2):
        band = gray.crop((0, top, WIDTH, top + 200))
        assert band.getextrema()[0] < 80


def test_the_rendered_dom_holds_the_title_the_groups_and_the_categories(page):
    path, tmp = page
    dom = chromium("--dump-dom", path.as_uri(), tmp_path=tmp)
    assert "<h1>Regional survey &lt;weights&gt;</h1>" in dom
    assert "<title>Regional survey &lt;weights&gt;</title>" in dom
    assert "sample_survey.csv" in dom
    for text in ("region='East'", "region='North'"):
        assert text.replace("'", "'") in dom or text.replace("'", "&#x27;") in dom
    assert "<td class=\"txt\">55+</td>" in dom and "<td class=\"txt\">female</td>" in dom
    assert dom.count("<img ") == 3
