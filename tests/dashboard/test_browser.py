"""The dashboard in a real browser: Debian's chromium, driven by Selenium
through Debian's chromedriver (named explicitly, so nothing is downloaded).

Skipped only on a machine without chromium and outside CI; with CI set, a
missing browser fails the test.
"""

import os
import re
import json
import subprocess
import sys
from pathlib import Path

import pytest
from dashboard_store import HOSTILE

CHROMIUM = Path("/usr/bin/chromium")
CHROMEDRIVER = Path("/usr/bin/chromedriver")
WAIT = 30

pytestmark = pytest.mark.browser

if not (CHROMIUM.exists() and CHROMEDRIVER.exists()) and not os.environ.get("CI"):
    pytest.skip("needs Debian's chromium and chromium-driver (apt-get install chromium chromium-driver)",
                allow_module_level=True)
if not os.environ.get("CI"):
    pytest.importorskip("selenium", reason="needs selenium (the test extra)")
    pytest.importorskip("starlette", reason="needs the dashboard extra")

from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import NoAlertPresentException  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


@pytest.fixture
def dashboard_url(tmp_path):
    """The demo store, plus a hostile memory, served on a free port."""
    yield from serve(tmp_path)


@pytest.fixture
def writable_dashboard_url(tmp_path):
    """As dashboard_url, served with --allow-writes."""
    yield from serve(tmp_path, "--allow-writes")


def serve(tmp_path, *options):
    db = tmp_path / "demo.db"
    quenlith = [sys.executable, "-m", "quenlith"]
    subprocess.run([*quenlith, "demo", "--db", str(db), "-o", str(tmp_path / "report.svg")], cwd=tmp_path,
                   check=True, capture_output=True, timeout=120)
    subprocess.run([*quenlith, "--db", str(db), "record", "web", "observation", HOSTILE], cwd=tmp_path, check=True,
                   capture_output=True)
    server = subprocess.Popen([*quenlith, "dashboard", "--db", str(db), "--policy", "coding", "--port", "0",
                               *options],
                              cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        match = re.search(r"http://127\.0\.0\.1:\d+/", line)
        assert match, line + server.stderr.read()
        yield match.group(0), db
    finally:
        server.terminate()
        server.wait(timeout=WAIT)


@pytest.fixture
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = str(CHROMIUM)
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1600,1200",
                     "--disable-gpu", "--no-first-run"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # A sanitizer run preloads its runtime into the test's interpreter; the browser must not inherit it.
    env = {key: value for key, value in os.environ.items() if not key.startswith(("LD_PRELOAD", "ASAN_", "UBSAN_"))}
    service = Service(executable_path=str(CHROMEDRIVER), env=env)
    driver = webdriver.Chrome(options=options, service=service)
    try:
        yield driver
    finally:
        driver.quit()


def image_drawn(driver, element_id):
    return driver.execute_script(
        "const image = document.getElementById(arguments[0]);"
        "return image.complete && image.naturalWidth > 0 && !image.hidden;", element_id)


def rows(driver):
    return driver.find_elements(By.CSS_SELECTOR, "#rows tr")


def search(driver, text):
    box = driver.find_element(By.ID, "search")
    box.clear()
    box.send_keys(text)
    previous = driver.find_element(By.ID, "list-status").text
    driver.find_element(By.CSS_SELECTOR, "#filters button[type=submit]").click()
    WebDriverWait(driver, WAIT).until(lambda d: d.find_element(By.ID, "list-status").text != previous)


def test_the_dashboard_shows_the_demo_store_in_a_browser(dashboard_url, browser, tmp_path):
    url, db = dashboard_url
    counts = json.loads(subprocess.run([sys.executable, "-m", "quenlith", "--db", str(db), "inspect", "--json"],
                                       cwd=tmp_path, check=True, capture_output=True, text=True).stdout)
    browser.get(url)
    try:
        check_the_page(browser, counts)
    finally:
        # Kept beside the test's store, for a look after a failure.
        browser.save_screenshot(str(tmp_path / "dashboard.png"))


def check_the_page(browser, counts):
    WebDriverWait(browser, WAIT).until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready"))

    # Charts drawn; tier counts filled in.
    WebDriverWait(browser, WAIT).until(lambda d: image_drawn(d, "timeline-chart") and image_drawn(d, "histogram-chart"))
    assert browser.find_element(By.ID, "count-events").text == f"{counts['total_events']:,}"
    assert browser.find_element(By.ID, "count-cold").text == f"{counts['cold']:,}"
    assert rows(browser)

    # A search returns the expected memory.
    search(browser, "flaky test")
    first = rows(browser)[0]
    assert "flaky: test_export_large times out on CI" in first.text

    # Its detail opens, with the decay curve and the three dates.
    first.click()
    WebDriverWait(browser, WAIT).until(lambda d: d.find_element(By.ID, "detail").is_displayed())
    assert browser.find_element(By.ID, "detail-content").text == "flaky: test_export_large times out on CI"
    WebDriverWait(browser, WAIT).until(lambda d: image_drawn(d, "decay-chart"))
    crossings = [item.text for item in browser.find_elements(By.CSS_SELECTOR, "#crossings li")]
    assert [text.split(" ")[1] for text in crossings[:3]] == ["warm", "cold", "forgotten"]
    browser.find_element(By.ID, "close-detail").click()

    # The hostile memory is shown as text and runs nothing.
    search(browser, "pwned")
    cells = browser.find_elements(By.CSS_SELECTOR, "#rows td.content")
    assert [cell.text for cell in cells] == [HOSTILE]
    assert browser.find_elements(By.CSS_SELECTOR, "#rows script, #rows img") == []
    assert browser.execute_script("return window.__pwned === undefined")
    with pytest.raises(NoAlertPresentException):
        browser.switch_to.alert.text  # noqa: B018

    # Another policy: the counts change, the store does not.
    browser.find_element(By.CSS_SELECTOR, "#policy option[value=knowledge]").click()
    WebDriverWait(browser, WAIT).until(lambda d: d.find_element(By.ID, "what-if").is_displayed())

    errors = [entry for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]
    assert errors == []


def test_the_charts_fill_the_width_and_counts_read_as_words(dashboard_url, browser, tmp_path):
    url, _ = dashboard_url
    browser.set_window_size(1400, 1000)
    browser.get(url)
    try:
        WebDriverWait(browser, WAIT).until(lambda d: image_drawn(d, "timeline-chart") and image_drawn(d, "histogram-chart"))
        # The charts of the first row, side by side or alone, take (nearly) the whole width of their section.
        boxes = browser.execute_script(
            "const section = document.getElementById('charts').getBoundingClientRect();"
            "const charts = ['timeline-chart', 'histogram-chart'].map("
            "  (id) => document.getElementById(id).getBoundingClientRect());"
            "return [section.width, charts.map((box) => [box.top, box.width])];")
        width, charts = boxes
        first_row = [chart_width for top, chart_width in charts if abs(top - charts[0][0]) < 1]
        assert sum(first_row) >= 0.9 * width, boxes

        # A memory recorded once: "1 event", not "1 events".
        search(browser, "pwned")
        rows(browser)[0].click()
        WebDriverWait(browser, WAIT).until(lambda d: d.find_element(By.ID, "detail").is_displayed())
        fields = browser.find_element(By.ID, "detail-fields").text
        assert "this content from this source: 1 event)" in fields, fields
    finally:
        browser.save_screenshot(str(tmp_path / "dashboard-1400.png"))


def test_delete_and_redact_ask_first_and_then_forget(writable_dashboard_url, browser, tmp_path):
    url, _ = writable_dashboard_url
    browser.get(url)
    try:
        WebDriverWait(browser, WAIT).until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready"))

        # Redact, declined: nothing changes; accepted: the text is replaced.
        search(browser, "pwned")
        rows(browser)[0].click()
        WebDriverWait(browser, WAIT).until(lambda d: d.find_element(By.ID, "detail").is_displayed())
        browser.find_element(By.ID, "redact").click()
        browser.switch_to.alert.dismiss()
        assert browser.find_element(By.ID, "detail-content").text == HOSTILE
        browser.find_element(By.ID, "redact").click()
        browser.switch_to.alert.accept()
        WebDriverWait(browser, WAIT).until(lambda d: d.find_element(By.ID, "detail-content").text == "[redacted]")
        assert browser.execute_script("return window.__pwned === undefined")

        browser.find_element(By.ID, "close-detail").click()
        search(browser, "redacted")
        assert [cell.text for cell in browser.find_elements(By.CSS_SELECTOR, "#rows td.content")] == ["[redacted]"]
        rows(browser)[0].click()
        WebDriverWait(browser, WAIT).until(lambda d: d.find_element(By.ID, "detail").is_displayed())

        # Delete, accepted: the detail closes and the listing no longer holds it.
        browser.find_element(By.ID, "delete").click()
        browser.switch_to.alert.accept()
        WebDriverWait(browser, WAIT).until(lambda d: not d.find_element(By.ID, "detail").is_displayed())
        WebDriverWait(browser, WAIT).until(lambda d: d.find_element(By.ID, "list-status").text == "no memories match")

        errors = [entry for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]
        assert errors == []
    finally:
        browser.save_screenshot(str(tmp_path / "dashboard-forget.png"))
