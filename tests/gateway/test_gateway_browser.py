"""The status page in a real browser: headless Chromium (through
chromedriver) loads the page of qm900-gateway's test build with scripted
readers against a private mosquitto. Every reader shows; a reader added by a
reload shows too, and its scheduled tag is in the live feed within 2 s of
its arrival. Screenshots of the page (desktop and phone width) are kept in
build/artifacts/. Chromium reaches nothing but loopback.
"""
import os
import re
import shutil
import signal
import time
from pathlib import Path

import pytest

from test_gateway_mqtt import Broker, Gateway, now_ms, wait_until, write_script

CHROMIUM = os.environ.get("QM900_CHROMIUM") or shutil.which("chromium")
CHROMEDRIVER = os.environ.get("QM900_CHROMEDRIVER") or shutil.which("chromedriver")
ARTIFACTS = Path(os.environ.get("QM900_ARTIFACTS") or Path(__file__).parents[2] / "build" / "artifacts")

webdriver = pytest.importorskip("selenium.webdriver", reason="needs python3-selenium")
if not CHROMIUM or not CHROMEDRIVER:
    pytest.skip("needs chromium and chromedriver (Debian: chromium chromium-driver)", allow_module_level=True)

from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

LATE_EPC = "E2801160600002084F6A1C2B"
HOSTILE = "x<img src=x onerror=document.title='pwned'>"


@pytest.fixture
def browser(tmp_path):
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for arg in ["--headless=new", f"--user-data-dir={tmp_path / 'chromium-profile'}", "--window-size=1280,900",
                "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run", "--no-default-browser-check",
                "--disable-extensions", "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-default-apps", "--password-store=basic", "--use-mock-keychain",
                # No name resolves to anything outside this machine.
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1"]:
        opts.add_argument(arg)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")  # Chromium refuses to run as root with its sandbox
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(executable_path=CHROMEDRIVER, log_path=str(tmp_path / "chromedriver.log"))
    driver = webdriver.Chrome(service=service, options=opts)
    driver.set_page_load_timeout(30)
    yield driver
    driver.quit()


# Read in one go inside the page: its rows are rebuilt with every status.
TABLE_JS = """
const out = [];
for (const tr of document.querySelectorAll(arguments[0] + ' tbody tr')) {
  const cells = {};
  for (const td of tr.querySelectorAll('td')) cells[td.getAttribute('data-label')] = td.textContent;
  cells['_reader'] = tr.getAttribute('data-reader');
  out.push(cells);
}
return out;
"""


def table(browser, selector):
    return browser.execute_script(TABLE_JS, selector)


def reader_config(name, script):
    return f'[[reader]]\nname = "{name}"\ndevice = "script:{script}"\ndepart_after_ms = 1000\n'


def test_page_shows_every_reader_and_the_live_feed(browser, tmp_path):
    broker = Broker(tmp_path)
    broker.start()
    dock = write_script(tmp_path / "dock.script", [(50, "+E2000000000000000000D0C1"), (60, "+E2000000000000000000D0C2")])
    shelf = write_script(tmp_path / "shelf.script", [(0, "offline")])
    hostile = write_script(tmp_path / f"{HOSTILE}.script", [])
    gw = Gateway(tmp_path, broker.port, {})
    http = '\n[http]\nlisten = "127.0.0.1:0"\n'
    base = gw.config.read_text()
    readers = reader_config("dock-door", dock) + reader_config("shelf-2", shelf) + reader_config("gate-3", hostile)
    gw.config.write_text(base + readers + http)
    try:
        gw.start()
        match = wait_until("the status page's address",
                           lambda: re.search(r"status page on http://(127\.0\.0\.1:\d+)/", gw.log()), 10)
        url = f"http://{match.group(1)}/"
        browser.get(url)

        def rows():
            return {r["_reader"]: r for r in table(browser, "#readers")}

        wait_until("every reader on the page", lambda: set(rows()) == {"dock-door", "shelf-2", "gate-3"}, 15)
        wait_until("the live feed connected", lambda: browser.find_element(By.ID, "feedstate").text == "live", 10)

        def cells(reader):
            return rows()[reader]

        wait_until("dock-door's two tags", lambda: cells("dock-door")["Tags now"] == "2", 10)
        assert cells("dock-door")["State"].startswith("online")
        assert cells("shelf-2")["State"].startswith("offline")
        assert "the device went away" in cells("shelf-2")["State"]
        # Data is shown as text, never taken for markup.
        assert HOSTILE in cells("gate-3")["Device"]
        assert browser.find_elements(By.TAG_NAME, "img") == []
        assert browser.title != "pwned"
        wait_until("the broker connected on the page",
                   lambda: browser.find_element(By.ID, "brokertext").text.startswith("connected"), 10)

        # A reader added by a reload, whose tag arrives at a known moment.
        arrive_at = now_ms() + 1500
        late = write_script(tmp_path / "late.script", [(0, f"+{LATE_EPC}")], start_ms=arrive_at)
        gw.config.write_text(base + readers + reader_config("late-4", late) + http)
        gw.signal(signal.SIGHUP)
        wait_until("the added reader on the page", lambda: "late-4" in rows(), 10)

        def late_row():
            for tds in table(browser, "#feed"):
                if tds.get("EPC") == LATE_EPC and tds.get("Event") == "arrive":
                    return tds
            return None

        row = None
        while row is None and now_ms() < arrive_at + 2000:
            row = late_row()
            if row is None:
                time.sleep(0.02)
        seen_ms = now_ms()
        assert row is not None, f"the tag was not in the live feed 2 s after its arrival (now {seen_ms - arrive_at} ms)"
        assert row["Reader"] == "late-4"
        print(f"tag in the page's live feed {seen_ms - arrive_at} ms after its scheduled arrival")

        # No script error, no refused resource (the policy admits the page's own script and style).
        problems = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
        assert problems == [], problems

        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        assert browser.save_screenshot(str(ARTIFACTS / "gateway-status.png"))
        # A phone's width: the tables turn into one card per row.
        browser.set_window_size(412, 915)
        wait_until("the narrow layout",
                   lambda: browser.execute_script(
                       "return getComputedStyle(document.querySelector('#readers thead')).display") == "none", 5)
        assert browser.save_screenshot(str(ARTIFACTS / "gateway-status-phone.png"))
        gw.stop()
    finally:
        if gw.proc and gw.proc.poll() is None:
            gw.kill()
        broker.stop()
