"""The status page in a real browser: headless Chromium (through
chromedriver) loads the page of qm900-gateway's test build with scripted
readers against a private mosquitto, the browser's time zone set to
Asia/Kolkata (UTC+05:30, no daylight saving) so that shown dates can be
checked. Every reader shows with who answered, its field with dwell times
and its offline/online changes; the banner follows the broker, the readers
and the spool; the live feed filters; a phone gets compact rows. Screenshots
(desktop and phone width) are kept in build/artifacts/. Chromium reaches
nothing but loopback.
"""
import base64
import os
import re
import shutil
import signal
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest

from test_gateway_mqtt import Gateway, now_ms, wait_until, write_script
# broker, gateways: the web tests' fixtures, used by name.
from test_gateway_http import API_SCHEMA, Web, broker, gateways  # noqa: F401
from test_gateway_store import StoreGateway, small_disk  # noqa: F401 (a fixture, used by name)

CHROMIUM = os.environ.get("QM900_CHROMIUM") or shutil.which("chromium")
CHROMEDRIVER = os.environ.get("QM900_CHROMEDRIVER") or shutil.which("chromedriver")
ARTIFACTS = Path(os.environ.get("QM900_ARTIFACTS") or Path(__file__).parents[2] / "build" / "artifacts")

webdriver = pytest.importorskip("selenium.webdriver", reason="needs python3-selenium")
if not CHROMIUM or not CHROMEDRIVER:
    pytest.skip("needs chromium and chromedriver (Debian: chromium chromium-driver)", allow_module_level=True)

from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

import jsonschema  # noqa: E402

LATE_EPC = "E2801160600002084F6A1C2B"
HOSTILE = "x<img src=x onerror=document.title='pwned'>"
ZONE = timezone(timedelta(hours=5, minutes=30))
DASH = "\u2014"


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
    driver.execute_cdp_cmd("Emulation.setTimezoneOverride", {"timezoneId": "Asia/Kolkata"})
    yield driver
    driver.quit()


# Read in one go inside the page: its parts are redrawn with every status.
PAGE_JS = """
const text = (e) => (e ? e.textContent : null);
const rows = (sel) => Array.from(document.querySelectorAll(sel)).map(
  (tr) => Array.from(tr.cells).map((c) => c.textContent));
const readers = {};
for (const a of document.querySelectorAll('#readers article[data-reader]')) {
  const name = a.getAttribute('data-reader');
  const facts = {};
  for (const d of a.querySelectorAll('[data-fact]')) facts[d.getAttribute('data-fact')] = text(d.querySelector('dd'));
  const q = (s) => '#readers article[data-reader="' + CSS.escape(name) + '"] ' + s;
  readers[name] = {head: text(a.querySelector('.rhead')), error: text(a.querySelector('.err')), facts,
                   tags_summary: text(a.querySelector('details.tags summary')),
                   tags: rows(q('details.tags tbody tr')), changes: rows(q('details.changes tbody tr'))};
}
const feed = Array.from(document.querySelectorAll('#feed tbody tr')).map((tr) => {
  const o = {};
  for (const k of ['time', 'reader', 'event', 'epc', 'details']) o[k] = text(tr.querySelector('td.' + k));
  return o;
});
const banner = document.getElementById('alerts');
return {readers, feed, alerts: banner.hidden ? [] : Array.from(banner.querySelectorAll('li')).map(
          (li) => [li.getAttribute('data-kind'), li.textContent]),
        facts: Object.fromEntries(['uptime', 'started', 'starts', 'version', 'zone', 'updated', 'feedstate']
          .map((id) => [id, text(document.getElementById(id))]))};
"""


def page(browser):
    return browser.execute_script(PAGE_JS)


def reader_config(name, script):
    return f'[[reader]]\nname = "{name}"\ndevice = "script:{script}"\ndepart_after_ms = 1000\n'


def shown_date(iso):
    """An /api/status time as the page shows it in UTC+05:30."""
    t = datetime.strptime(iso, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).astimezone(ZONE)
    return t.strftime("%Y-%m-%d %H:%M:%S") + " UTC+05:30"


def span_text(seconds):
    """A duration as the page writes it (its span())."""
    ms = round(seconds * 1000)
    if ms < 1000:
        return f"{ms} ms"
    if ms < 10000:
        return f"{ms / 1000:.1f} s"
    s = ms // 1000
    return f"{s} s" if s < 60 else f"{s // 60} min {s % 60} s"


def no_console_errors(browser):
    # No script error, no refused resource (the policy admits the page's own script and style).
    problems = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    assert problems == [], problems


def screenshot(browser, name):
    """The whole page, beyond the window's height, into build/artifacts/."""
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    size = browser.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
    shot = browser.execute_cdp_cmd("Page.captureScreenshot", {
        "format": "png", "captureBeyondViewport": True,
        "clip": {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}})
    (ARTIFACTS / name).write_bytes(base64.b64decode(shot["data"]))


def open_page(browser, gw):
    web = Web(gw)
    browser.get(web.base + "/")
    wait_until("the live feed connected", lambda: page(browser)["facts"]["feedstate"] == "live", 15)
    return web


def test_readers_with_identity_field_changes_and_the_live_feed(browser, broker, gateways, tmp_path):
    dock = write_script(tmp_path / "dock.script", [(50, "+E2000000000000000000D0C1"), (60, "+E2000000000000000000D0C2")])
    shelf = write_script(tmp_path / "shelf.script", [(0, "offline")])
    flaky = write_script(tmp_path / "flaky.script", [(300, "offline"), (800, "online")])
    hostile = write_script(tmp_path / f"{HOSTILE}.script", [])
    gw = Gateway(tmp_path, broker.port, {})
    http = '\n[http]\nlisten = "127.0.0.1:0"\n'
    base = gw.config.read_text()
    readers = (reader_config("dock-door", dock) + reader_config("shelf-2", shelf) + reader_config("flaky", flaky) +
               reader_config("gate-3", hostile))
    gw.config.write_text(base + readers + http)
    gateways.append(gw)
    gw.start()
    web = open_page(browser, gw)
    wait_until("every reader on the page",
               lambda: set(page(browser)["readers"]) == {"dock-door", "shelf-2", "flaky", "gate-3"}, 15)
    wait_until("dock-door's two tags", lambda: page(browser)["readers"]["dock-door"]["facts"]["tags"] == "2", 10)
    wait_until("flaky back online",
               lambda: [len(r["changes"]) for r in web.status()["readers"] if r["name"] == "flaky"] == [3], 10)
    time.sleep(1.2)  # a status update after it on the page
    status = web.status()
    api = {r["name"]: r for r in status["readers"]}
    shown = page(browser)
    cards = shown["readers"]

    # Who answered: address, firmware, the device the URI reached.
    dock_card = cards["dock-door"]
    assert dock_card["head"].startswith("dock-door online since " + shown_date(api["dock-door"]["since"]))
    assert dock_card["facts"]["address"] == "0"
    assert dock_card["facts"]["firmware"] == "1.5"
    assert dock_card["facts"]["resolved"] == str(dock)
    assert re.fullmatch(r"[0-9.]+ m?s ago", dock_card["facts"]["last-read"]), dock_card["facts"]
    # The field: EPC, a dwell that counts on, and a place for the decoded item.
    assert [t[0] for t in dock_card["tags"]] == ["E2000000000000000000D0C2", "E2000000000000000000D0C1"]
    assert all(re.fullmatch(r"[0-9.]+ s", t[1]) for t in dock_card["tags"]), dock_card["tags"]
    assert [t[3] for t in dock_card["tags"]] == [DASH, DASH]
    assert dock_card["tags_summary"] == "Tags in the field: 2"
    dwell = lambda: float(page(browser)["readers"]["dock-door"]["tags"][0][1].split()[0])  # noqa: E731
    first = dwell()
    wait_until("the dwell time to count on", lambda: dwell() >= first + 1, 5)

    # Offline: no rates (a dash, not 0/s), the reason, the banner.
    shelf_card = cards["shelf-2"]
    assert shelf_card["head"].startswith("shelf-2 offline since ")
    assert shelf_card["error"] == "the device went away"
    assert (shelf_card["facts"]["rounds"], shelf_card["facts"]["reads"]) == (DASH, DASH)
    assert shelf_card["facts"]["last-read"] == "never"
    assert ["reader-offline", "reader shelf-2 offline: the device went away · since " +
            shown_date(api["shelf-2"]["since"])] in [[k, t.rsplit(" (", 1)[0]] for k, t in shown["alerts"]]
    assert [k for k, _ in shown["alerts"]] == ["reader-offline"]

    # Changes, newest first, each with how long it lasted.
    changes = api["flaky"]["changes"]
    assert [c["state"] for c in changes] == ["online", "offline", "online"]
    rows = cards["flaky"]["changes"]
    assert [r[0] for r in rows] == ["online", "offline", "online"]
    assert rows[1][1] == shown_date(changes[1]["at"])
    assert rows[1][2] == span_text(changes[1]["lasted_s"])
    assert rows[1][3] == "the device went away"
    assert rows[0][2].startswith("ongoing · ")
    assert cards["flaky"]["facts"]["outages"] == "1"

    # The gateway: uptime, starts, version, the zone of every date.
    facts = shown["facts"]
    assert facts["started"] == shown_date(status["started"])
    assert facts["starts"] == "1" and facts["version"] == status["version"]
    assert re.fullmatch(r"[0-9.]+ s", facts["uptime"]), facts
    assert facts["zone"] in ("Asia/Kolkata (UTC+05:30)", "Asia/Calcutta (UTC+05:30)")  # ICU's older name

    # Data is shown as text, never taken for markup.
    assert cards["gate-3"]["facts"]["device"] == f"script:{hostile}"
    assert browser.find_elements(By.TAG_NAME, "img") == []
    assert browser.title != "pwned"

    # A reader added by a reload, whose tag arrives at a known moment.
    arrive_at = now_ms() + 1500
    late = write_script(tmp_path / "late.script", [(0, f"+{LATE_EPC}")], start_ms=arrive_at)
    gw.config.write_text(base + readers + reader_config("late-4", late) + http)
    gw.signal(signal.SIGHUP)
    wait_until("the added reader on the page", lambda: "late-4" in page(browser)["readers"], 10)

    def late_row():
        for row in page(browser)["feed"]:
            if row["epc"] == LATE_EPC and row["event"] == "arrive":
                return row
        return None

    row = None
    while row is None and now_ms() < arrive_at + 2000:
        row = late_row()
        if row is None:
            time.sleep(0.02)
    seen_ms = now_ms()
    assert row is not None, f"the tag was not in the live feed 2 s after its arrival (now {seen_ms - arrive_at} ms)"
    assert row["reader"] == "late-4"
    print(f"tag in the page's live feed {seen_ms - arrive_at} ms after its scheduled arrival")
    no_console_errors(browser)

    screenshot(browser, "gateway-status.png")
    # A phone's width: one column of cards, and each event of the live
    # feed in at most two short lines, nothing wider than the screen.
    browser.set_window_size(412, 915)
    wait_until("the narrow layout",
               lambda: browser.execute_script(
                   "return getComputedStyle(document.querySelector('#feed thead')).display") == "none", 5)
    layout = browser.execute_script("""
        const line = parseFloat(getComputedStyle(document.body).lineHeight);
        const rows = Array.from(document.querySelectorAll('#feed tbody tr'));
        return {line, heights: rows.map((tr) => tr.getBoundingClientRect().height),
                scroll: document.documentElement.scrollWidth, width: window.innerWidth};""")
    assert len(layout["heights"]) >= 5
    assert max(layout["heights"]) <= 2.5 * layout["line"] + 8, layout
    assert layout["scroll"] <= layout["width"], layout
    screenshot(browser, "gateway-status-phone.png")
    gw.stop()


def test_live_feed_filters_by_reader_event_and_epc_prefix(browser, broker, gateways, tmp_path):
    # Half a second between the two readers' events: the feed is newest first
    # by arrival, and two readers' arrivals 30 ms apart may come either way
    # round on a loaded machine.
    a = write_script(tmp_path / "a.script", [(100, "+E2801160AAAA0001"), (1100, "+E2801160BBBB0002"),
                                              (2100, "-E2801160AAAA0001")])
    b = write_script(tmp_path / "b.script", [(600, "+3000AAAA0003"), (1600, "offline")])
    gw = Gateway(tmp_path, broker.port, {"a": a, "b": b}, extra_mqtt='\n[http]\nlisten = "127.0.0.1:0"\n')
    gateways.append(gw)
    gw.start()
    open_page(browser, gw)
    # Every event of both scripts: two reader-online, four arrivals and
    # departures, b's reader-offline.
    wait_until("all events in the feed", lambda: len(page(browser)["feed"]) == 7, 15)

    def shown():
        return [(r["reader"], r["event"], r["epc"]) for r in page(browser)["feed"]]

    reader, kind, epc = Select(browser.find_element(By.ID, "f-reader")), \
        Select(browser.find_element(By.ID, "f-kind")), browser.find_element(By.ID, "f-epc")
    cases = [
        # (reader, event, EPC prefix typed) -> (reader, event, EPC) shown, newest first
        (("b", "", ""), [("b", "reader-offline", ""), ("b", "arrive", "3000AAAA0003"), ("b", "reader-online", "")]),
        (("", "arrive", ""), [("a", "arrive", "E2801160BBBB0002"), ("b", "arrive", "3000AAAA0003"),
                              ("a", "arrive", "E2801160AAAA0001")]),
        (("", "", "e280 1160 a"), [("a", "depart", "E2801160AAAA0001"), ("a", "arrive", "E2801160AAAA0001")]),
        (("a", "arrive", "E2801160"), [("a", "arrive", "E2801160BBBB0002"), ("a", "arrive", "E2801160AAAA0001")]),
        (("", "", "E28O"), []),  # not hex: nothing matches, and the page says why
        (("", "", ""), None),
    ]
    for (r, k, prefix), want in cases:
        reader.select_by_value(r)
        kind.select_by_value(k)
        epc.clear()
        if prefix:
            epc.send_keys(prefix)
        got = shown()
        if want is None:
            assert len(got) == 7
        else:
            assert got == want, (r, k, prefix)
    epc.send_keys("E28O")
    assert browser.find_element(By.ID, "f-count").text == "EPC prefix: hex digits only"
    epc.clear()

    # A filter holds for events that come later: a reader added by a
    # reload brings one tag that matches and one that does not.
    epc.send_keys("E2")
    c = write_script(tmp_path / "c.script", [(0, "+E2801160CCCC0005"), (0, "+3000CCCC0006")])
    gw.config.write_text(gw.config.read_text() + f'[[reader]]\nname = "c"\ndevice = "script:{c}"\n')
    gw.signal(signal.SIGHUP)
    wait_until("c's matching tag", lambda: ("c", "arrive", "E2801160CCCC0005") in shown(), 10)
    assert [e for _, _, e in shown()] == ["E2801160CCCC0005", "E2801160AAAA0001", "E2801160BBBB0002",
                                          "E2801160AAAA0001"]
    epc.clear()
    wait_until("c's other tag, kept meanwhile", lambda: ("c", "arrive", "3000CCCC0006") in shown(), 5)
    no_console_errors(browser)
    gw.stop()


def test_banner_follows_the_broker_and_the_spool(browser, broker, gateways, tmp_path):
    """The broker goes away, 130 tags arrive into a 64 KiB spool (over half
    of it), the broker comes back and takes them: the banner says each, then
    is gone. 130 tags are more than the page lists: it says so."""
    idle = write_script(tmp_path / "idle.script", [])
    gw = Gateway(tmp_path, broker.port, {"idle": idle},
                 extra_mqtt='spool_limit = "64KiB"\n\n[http]\nlisten = "127.0.0.1:0"\n')
    gateways.append(gw)
    gw.start()
    web = open_page(browser, gw)

    def kinds():
        return [k for k, _ in page(browser)["alerts"]]

    wait_until("all well", lambda: web.status()["broker"]["connected"] and kinds() == [], 10)
    assert browser.find_element(By.ID, "alerts").is_displayed() is False
    broker.stop()
    wait_until("the broker alert", lambda: kinds() == ["broker-disconnected"], 10)
    assert "1 disconnect since start" in browser.find_element(By.ID, "brokertext").text
    alert = page(browser)["alerts"][0][1]
    assert alert.startswith(f"broker tcp://127.0.0.1:{broker.port} not connected"), alert
    assert "since " in alert and "UTC+05:30" in alert, alert
    assert browser.find_element(By.ID, "alerts").is_displayed()

    # While the broker is away, a reader (added by a reload) brings 130 tags.
    a = write_script(tmp_path / "a.script", [(0, f"+E2000000000000000000{i:04X}") for i in range(130)])
    gw.config.write_text(gw.config.read_text() + f'[[reader]]\nname = "a"\ndevice = "script:{a}"\n')
    gw.signal(signal.SIGHUP)
    wait_until("the spool alert", lambda: kinds() == ["broker-disconnected", "spool-half-full"], 15)
    status = web.status()
    assert status["spool"]["bytes"] > status["spool"]["limit"] / 2
    jsonschema.validate(status, API_SCHEMA)
    assert len(status["readers"][0]["tags"]) == 50 and status["readers"][0]["tags_present"] == 130
    wait_until("the card of a", lambda: "a" in page(browser)["readers"], 5)
    card = page(browser)["readers"]["a"]
    assert card["tags_summary"] == "Tags in the field: 130 (the 50 newest shown)"
    assert len(card["tags"]) == 50
    screenshot(browser, "gateway-status-alerts.png")

    broker.start()
    wait_until("the banner gone", lambda: kinds() == [], 20)
    assert web.status()["spool"]["events"] == 0
    no_console_errors(browser)
    gw.stop()


def test_banner_tells_events_held_only_in_memory(browser, broker, gateways, tmp_path, small_disk):
    disk = small_disk(1 << 20)
    disk.fill()
    start = now_ms() + 3000
    a = write_script(tmp_path / "a.script", [(0, "+E2000000000000000000AB01")], start_ms=start)
    gw = StoreGateway(tmp_path, broker.port, {"a": a}, spool=disk.path / "spool", http=True)
    gateways.append(gw)
    gw.start()
    web = open_page(browser, gw)
    wait_until("the at-risk alert", lambda: "events-at-risk" in [k for k, _ in page(browser)["alerts"]], 15)
    assert web.status()["spool"]["at_risk"] >= 1
    text = dict(page(browser)["alerts"])["events-at-risk"]
    assert re.fullmatch(r"the disk takes no events: [1-9][0-9]* held only in memory, which a crash now loses",
                        text), text
    disk.empty()
    wait_until("the alert gone", lambda: page(browser)["alerts"] == [], 20)
    no_console_errors(browser)
    gw.stop()
