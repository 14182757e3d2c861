"""The gallery: `tessra gallery` writes a page that works opened from disk in a
real browser (search, filter by a block state, detail view, paging through
10,000 files) with no request leaving it, and data that cannot break out of
its script."""

import json
import os
import shutil
import time

import numpy as np
import pytest

import tessra
from test_catalog import BEACON, write_detailed
from test_cli import run, write_format

pytest.importorskip("pyarrow", reason="pyarrow is installed by scripts/test.sh (tessra[catalog])")

from tessra import gallery  # noqa: E402

SHOTS = os.environ.get("TESSRA_GALLERY_SHOTS")  # a folder to keep the screenshots in


def load_data(site):
    text = (site / gallery.DATA).read_text(encoding="utf-8")
    prefix = "window.TESSRA_GALLERY = "
    assert text.startswith(prefix) and text.endswith(";\n")
    return json.loads(text[len(prefix) : -2])


@pytest.fixture
def site(tmp_path):
    """A gallery of a few files: a beacon below the most common states, a
    failing file, and a name that tries to end the data's script."""
    builds = tmp_path / "builds"
    (builds / "more").mkdir(parents=True)
    write_detailed(builds / "lighthouse.litematic")
    write_format(builds / "more" / "box.schem", "sponge")
    write_format(builds / "old.schematic", "mcedit")
    (builds / "broken.nbt").write_bytes(b"\x1f\x8b not really")
    tessra.save_array(
        str(builds / "tricky.litematic"),
        ["minecraft:air", "minecraft:glass"],
        np.ones((1, 1, 1), dtype=np.uint8),
        format="litematic",
        metadata={"name": "</script><script>window.hacked = 1</script>", "author": "Bo\u2028b"},
    )
    out = tmp_path / "site"
    result = run("gallery", builds, "-o", out, "--top", "1")
    assert result.returncode == 0, result.stderr
    assert f"tessra: gallery written: {out / 'index.html'}" in result.stderr
    return out


def test_site_files_and_data(site):
    for name in gallery.PAGE_FILES + (gallery.DATA, gallery.TABLE, gallery.STATES):
        assert (site / name).is_file(), name
    assert "</script" not in (site / gallery.DATA).read_text(encoding="utf-8").split("=", 1)[1]
    data = load_data(site)
    files = {f["file"]: f for f in data["files"]}
    assert files["tricky.litematic"]["name"] == "</script><script>window.hacked = 1</script>"
    assert files["tricky.litematic"]["author"] == "Bo\u2028b"
    light = files["lighthouse.litematic"]
    # --top 1 lists only stone, yet the page knows of every state for its filter.
    assert [data["states"][i] for i, _ in light["top"]] == ["minecraft:stone"]
    assert BEACON in {data["states"][i] for i in light["states"]}
    assert light["block_entities"] == [["minecraft:chest", 2], ["minecraft:beacon", 1]]
    # Links lead from the page to the file.
    assert os.path.realpath(site / light["link"]) == os.path.realpath(light["path"])
    assert files["broken.nbt"]["error"] and files["broken.nbt"]["image"] is None


def test_pictures_switch_on_with_a_renderer(tmp_path, monkeypatch):
    """Without tessra.render there is no picture; with it, one per file."""
    pytest.importorskip("PIL", reason="Pillow draws the pictures")
    from tessra import cataloguing

    source = write_format(tmp_path / "box.schem", "sponge")
    out = tmp_path / "p.png"
    if getattr(tessra, "render", None) is None:
        assert not cataloguing.thumbnail(str(source), str(out)) and not out.exists()
        monkeypatch.setattr(tessra, "render", lambda s, view, size: np.full((size, size, 4), 200, np.uint8), raising=False)
    assert cataloguing.thumbnail(source.read_bytes(), str(out), size=32)
    from PIL import Image

    assert Image.open(out).size[0] > 0


# --- in a browser ---------------------------------------------------------------


def _browser():
    webdriver = pytest.importorskip("selenium.webdriver", reason="Selenium is installed by scripts/test.sh")
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    if not chromium or not driver:
        pytest.skip("Debian's chromium and chromium-driver are installed by scripts/test.sh")
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1200,900"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    return webdriver.Chrome(service=Service(driver), options=options)


@pytest.fixture(scope="module")
def browser():
    driver = _browser()
    yield driver
    driver.quit()


def requests_made(driver):
    """Every URL the page asked for since the log was last read."""
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    return urls


def wait_for(condition, seconds=10):
    end = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > end:
            raise AssertionError("the page did not get there in time")
        time.sleep(0.05)


def shoot(driver, path):
    driver.save_screenshot(str(path))
    if SHOTS:
        shutil.copy(path, os.path.join(SHOTS, path.name))


def test_page_searches_filters_and_shows_details(site, browser, tmp_path):
    from selenium.webdriver.common.by import By

    find = browser.find_element
    # Read in one go: the grid is drawn anew as the page updates.
    script = "return Array.from(document.querySelectorAll('.card .title'), e => e.textContent)"
    titles = lambda: browser.execute_script(script)  # noqa: E731
    requests_made(browser)
    browser.get((site / "index.html").as_uri())
    wait_for(lambda: len(titles()) == 5)
    assert find(By.ID, "count").text == "5 files"
    assert browser.execute_script("return window.hacked === undefined")
    # Sorted by name: metadata names first where there are, else file names.
    assert titles() == sorted(titles(), key=str.lower)

    find(By.ID, "search").send_keys("ana")  # the author of the lighthouse
    wait_for(lambda: titles() == ["Lighthouse"])
    find(By.ID, "search").clear()
    find(By.ID, "search").send_keys("box.sch")  # a file name
    wait_for(lambda: titles() == ["box.schem"])
    find(By.ID, "search").clear()
    find(By.ID, "state").send_keys("beacon")  # not among its listed states
    wait_for(lambda: titles() == ["Lighthouse"])
    assert find(By.ID, "count").text == "1 of 5 files"

    browser.find_element(By.CSS_SELECTOR, ".card").click()
    wait_for(lambda: find(By.ID, "detail").is_displayed())
    body = find(By.ID, "detail-body").text
    for text in ("Ana", "litematic", "2 × 2 × 2", "minecraft:beacon", "minecraft:chest", "minecraft:pig"):
        assert text in body, text
    link = find(By.CSS_SELECTOR, "#detail-body a").get_attribute("href")
    assert link.startswith("file://") and link.endswith("/builds/lighthouse.litematic")
    shoot(browser, tmp_path / "gallery-detail.png")
    find(By.ID, "close").click()
    wait_for(lambda: not find(By.ID, "detail").is_displayed())

    find(By.ID, "state").clear()
    find(By.ID, "sort").send_keys("block count")
    wait_for(lambda: len(titles()) == 5)
    find(By.ID, "order").click()
    # Most blocks first (17, 8, 5, 1), the file that does not read last.
    wait_for(lambda: titles()[0] == "box.schem")
    assert titles()[1:3] + titles()[4:] == ["Lighthouse", "old.schematic", "broken.nbt"]
    shoot(browser, tmp_path / "gallery-grid.png")

    urls = requests_made(browser)
    assert urls and all(u.startswith("file://") for u in urls), urls
    errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    assert not errors, errors


def test_page_pages_through_ten_thousand_files(tmp_path, browser):
    from selenium.webdriver.common.by import By

    site = tmp_path / "big"
    site.mkdir()
    for name in gallery.PAGE_FILES:
        shutil.copy(os.path.join(gallery._HERE, name), site / name)
    states = [f"minecraft:block_{i}" for i in range(400)]
    files = [
        {
            "path": f"/builds/b{i:05}.schem", "file": f"b{i:05}.schem", "link": f"b{i:05}.schem", "name": None,
            "author": None, "description": None, "created": None, "format": "sponge", "error": None,
            "size": 1000 + i, "mtime": "2026-01-01T00:00:00Z", "sha256": "0" * 64, "blocks": i,
            "distinct": 2, "data_version": 3465, "box": [0, 0, 0, 4, 4, 4], "top": [[i % 400, i]],
            "block_entities": [], "entities": [], "states": [i % 400, (i * 7) % 400], "image": None,
        }
        for i in range(10_000)
    ]  # fmt: skip
    (site / gallery.DATA).write_text(gallery.script({"version": 1, "states": states, "files": files}), encoding="utf-8")
    browser.get((site / "index.html").as_uri())
    find = browser.find_element
    wait_for(lambda: find(By.ID, "count").text == "10,000 files")
    script = "return Array.from(document.querySelectorAll('.card .title'), e => e.textContent)"
    cards = lambda: browser.execute_script(script)  # noqa: E731
    assert len(cards()) == 60 and find(By.ID, "page").text == "page 1 of 167"
    find(By.ID, "next").click()
    wait_for(lambda: cards()[0] == "b00060.schem")
    find(By.ID, "state").send_keys("block_399")
    # Files i with i % 400 == 399 or 7i % 400 == 399.
    expected = sum(1 for i in range(10_000) if 399 in (i % 400, (i * 7) % 400))
    wait_for(lambda: find(By.ID, "count").text == f"{expected} of 10,000 files")
    assert find(By.ID, "page").text == "page 1 of 1" and len(cards()) == expected
