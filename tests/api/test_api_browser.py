"""Headless Chromium drives every panel of the web application against the
real server, at a desktop and at a phone width. Layout is measured in the
page (boxes, line boxes, scroll widths), never compared as pixels."""
import os
import re
import sqlite3
from pathlib import Path
from urllib.parse import urlsplit

import httpx
import pytest
from playwright.sync_api import expect, sync_playwright

from api_helpers import AUTH_PASSWORD, AUTH_USER, FRAME, as_csv, require

CHROMIUM = Path("/usr/bin/chromium")
DESKTOP, PHONE = 1366, 360
WIDTHS = pytest.mark.parametrize("width", [DESKTOP, PHONE])
NO_ANSWER = "The server did not answer. Check that it is running, then try again."


@pytest.fixture(scope="module")
def browser():
    require(CHROMIUM.exists(), str(CHROMIUM))
    args = ["--no-sandbox"] if os.geteuid() == 0 else []
    with sync_playwright() as p:
        browser = p.chromium.launch(executable_path=str(CHROMIUM), headless=True, args=args)
        yield browser
        browser.close()


@pytest.fixture
def open_app(browser, server):
    """Opens the application in a fresh context; after the test, the page has
    thrown nothing, logged no error of its own, opened no dialog and asked no
    other host. The browser's own "Failed to load resource" lines for the
    error answers a test asks for are not the page's errors."""
    pages = []

    def open_page(width=DESKTOP, **context_options):
        context = browser.new_context(viewport={"width": width, "height": 900}, **context_options)
        page = context.new_page()
        page.errors, page.requested, page.dialogs = [], [], []
        page.on("console", lambda m: page.errors.append(m.text)
                if m.type == "error" and not m.text.startswith("Failed to load resource") else None)
        page.on("pageerror", lambda e: page.errors.append(str(e)))
        page.on("request", lambda r: page.requested.append((r.method, r.url)))
        page.on("dialog", lambda d: (page.dialogs.append(d.message), d.dismiss()))
        page.goto(server.url + "/app/")
        expect(page.locator("#panels[data-panels-ready='true']")).to_have_count(1)
        pages.append(page)
        return page

    yield open_page
    here = urlsplit(server.url).netloc
    for page in pages:
        assert page.errors == []
        assert page.dialogs == []
        assert [u for _, u in page.requested if urlsplit(u).scheme in ("http", "https")
                and urlsplit(u).netloc != here] == []
        page.context.close()


@pytest.fixture
def page(open_app):
    return open_app()


def calls(page, method, path_start):
    return [u for m, u in page.requested if m == method and urlsplit(u).path.startswith(path_start)]


def blob_count(server):
    with sqlite3.connect(server.db_path) as db:
        return db.execute("SELECT COUNT(*) FROM blob").fetchone()[0]


def upload(page, path, expect_text="Stored as"):
    page.set_input_files("#upload-file", str(path))
    page.click("#upload-form button[type=submit]")
    expect(page.locator("#upload-out-status")).to_contain_text(expect_text, timeout=30000)


def csv_file(tmp_path, name="sales.csv"):
    path = tmp_path / name
    path.write_bytes(as_csv())
    return path


# ---------------------------------------------------------------- ids, upload, columns


def test_new_id_and_slug(page):
    page.click("#ids-new-id")
    expect(page.locator("#ids-value")).to_have_text(re.compile(r"^[2-9A-Z]{8,16}$"))
    page.click("#ids-new-slug")
    expect(page.locator("#ids-value")).to_have_text(re.compile(r"^[a-z]+(-[a-z]+)+$"))


@WIDTHS
def test_upload_shows_a_summary_and_fills_the_columns_panel(open_app, tmp_path, width):
    page = open_app(width)
    expect(page.locator("#upload-types")).to_have_text(
        "Accepted: parquet, pickle, json (the types the API advertises) and csv.")
    page.fill("#columns-id", "b-MISSING")
    page.click("#columns-form button[type=submit]")
    expect(page.locator("#columns-out-status")).to_contain_text("not found")

    data = csv_file(tmp_path, "sales <img src=x onerror=window.pwned=1>.csv")
    upload(page, data)
    blob_id = page.text_content("#upload-answer td[data-key=id]")
    assert page.text_content("#upload-out-status") == "Stored as " + blob_id
    assert page.text_content("#upload-answer td[data-key=filename]") == data.name
    assert page.text_content("#upload-answer td[data-key=rows]") == "3 rows \u00d7 3 columns"
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC", page.text_content("#upload-answer td[data-key=expires]"))
    assert page.locator("#upload-columns li").all_text_contents() == list(FRAME.columns)
    assert page.locator("#panels img").count() == 0  # shown as text, never as markup
    assert page.evaluate("window.pwned") is None

    # The columns panel looked the new id up; its earlier 404 is gone.
    expect(page.locator("#columns-list li")).to_have_text(list(FRAME.columns))
    assert page.input_value("#columns-id") == blob_id
    assert page.text_content("#columns-out-status") == "3 columns in " + blob_id
    assert page.evaluate("document.documentElement.scrollWidth") <= width


def test_upload_sends_one_request_and_shows_its_progress(open_app, server, tmp_path):
    page = open_app()
    big = tmp_path / "big.csv"
    big.write_text("n,double,label\n" + "".join(f"{i},{2 * i},row {i}\n" for i in range(120_000)))
    size = big.stat().st_size
    # About three seconds on the wire: long enough to see the bar move and
    # to try a second start while the first request runs.
    cdp = page.context.new_cdp_session(page)
    cdp.send("Network.enable")
    cdp.send("Network.emulateNetworkConditions",
             {"offline": False, "latency": 0, "downloadThroughput": -1, "uploadThroughput": size // 3})
    before = blob_count(server)
    page.set_input_files("#upload-file", str(big))
    page.click("#upload-form button[type=submit]")
    button = page.locator("#upload-form button[type=submit]")
    expect(button).to_be_disabled()
    expect(page.locator("#upload-progress")).to_be_visible()
    expect(page.locator("#upload-sent")).to_have_text(re.compile(r"^[1-9][\d.]* [KM]B of [\d.]+ MB sent$"))
    # The bar counts the bytes of the request body: the file and its form part.
    sent, total = (float(page.get_attribute("#upload-progress", a)) for a in ("value", "max"))
    assert 0 < sent < size < total < size + 1000
    # A second click, a script's click and a submit by the Enter key all
    # arrive while the first request runs.
    button.click(force=True)
    page.evaluate("document.querySelector('#upload-form button[type=submit]').click()")
    page.evaluate("document.getElementById('upload-form').requestSubmit()")
    expect(page.locator("#upload-out-status")).to_contain_text("Stored as", timeout=60000)
    expect(page.locator("#upload-progress")).to_be_hidden()
    expect(button).to_be_enabled()
    assert len(calls(page, "POST", "/data/upload")) == 1
    assert blob_count(server) == before + 1
    assert page.text_content("#upload-answer td[data-key=rows]") == "120000 rows \u00d7 3 columns"


@pytest.mark.parametrize("timezone, zone, picked, stored", [
    ("America/New_York", "local", "2031-01-15T10:00", "2031-01-15T15:00:00"),  # EST, UTC-5
    ("America/New_York", "local", "2031-07-15T10:00", "2031-07-15T14:00:00"),  # EDT, UTC-4
    ("Asia/Kolkata", "local", "2031-01-01T02:00", "2030-12-31T20:30:00"),
    ("America/New_York", "utc", "2031-01-15T10:00", "2031-01-15T10:00:00"),
])
def test_expiry_is_stored_as_the_utc_instant_picked(open_app, server, tmp_path, timezone, zone, picked, stored):
    page = open_app(timezone_id=timezone)
    expect(page.locator("#upload-expires-zone option").first).to_have_text(re.compile(r"^your time \(\w+/\w+\)$"))
    page.select_option("#upload-expires-zone", zone)
    page.fill("#upload-expires", picked)
    shown = stored.replace("T", " ")
    expect(page.locator("#upload-expires-utc")).to_have_text(f"Stored as {shown} UTC")
    upload(page, csv_file(tmp_path))
    assert page.text_content("#upload-answer td[data-key=expires]") == f"{shown} UTC"
    (query,) = calls(page, "POST", "/data/upload")
    assert urlsplit(query).query == "expires=" + stored.replace(":", "%3A")
    with sqlite3.connect(server.db_path) as db:
        (row,) = db.execute("SELECT expires FROM blob WHERE id = ?",
                            (page.text_content("#upload-answer td[data-key=id]"),)).fetchall()
    assert row[0].replace(" ", "T").startswith(stored)


def test_errors_are_plain_words_with_the_servers_message(page, server, tmp_path):
    bad = tmp_path / "notes.txt"
    bad.write_text("x")
    upload(page, bad, "did not store")
    assert page.text_content("#upload-out-status") == "The server did not store the file (400): Unsupported file type: txt"

    latin = tmp_path / "latin.csv"
    latin.write_bytes("name,city\nJos\u00e9,M\u00fcnchen\n".encode("latin-1"))
    told = httpx.post(server.url + "/data/upload", files={"file": (latin.name, latin.read_bytes())}).json()["message"]
    upload(page, latin, "did not store")
    assert page.text_content("#upload-out-status") == "The server did not store the file (400): " + told

    page.fill("#columns-id", "b-MISSING")
    page.click("#columns-form button[type=submit]")
    expect(page.locator("#columns-out-status")).to_have_text(
        "The server could not list the columns (404): Data with id b-MISSING not found")
    expect(page.locator("#columns-out-status")).to_have_class(re.compile("panel-error"))


@pytest.mark.parametrize("fill, submit, status, expected, forbidden", [
    ({"#columns-id": ""}, "#columns-form", "#columns-out-status", "Enter the id of stored data", "GET /data/.*/columns"),
    ({"#columns-id": "   "}, "#columns-form", "#columns-out-status", "Enter the id of stored data", "GET /data/.*/columns"),
    ({}, "#upload-form", "#upload-out-status", "Choose a file first.", "POST /data/upload"),
    ({"#me-username": "", "#me-password": "x"}, "#me-form", "#me-out-status", "Enter your user name.", "GET /me"),
    ({"#log-max-records": "-3"}, "#log-form", "#log-out-status", "Max. entries must be a whole number", "GET /log"),
])
def test_a_blank_or_bad_field_is_caught_before_any_request(page, fill, submit, status, expected, forbidden):
    for selector, value in fill.items():
        page.fill(selector, value)
    page.click(submit + " button[type=submit]")
    expect(page.locator(status)).to_contain_text(expected)
    expect(page.locator(status)).to_have_class(re.compile("panel-error"))
    assert [u for m, u in page.requested if re.fullmatch(forbidden, m + " " + urlsplit(u).path)] == []


# ---------------------------------------------------------------- stale messages and the connection


def test_a_dead_server_is_said_in_words_and_the_banner_leaves_when_it_answers(page, server):
    page.route("**/id/new", lambda route: route.abort())
    page.click("#ids-new-id")
    expect(page.locator("#ids-out-status")).to_have_text(NO_ANSWER)
    expect(page.locator("#status")).to_be_visible()
    expect(page.locator("#status")).to_contain_text("does not answer")
    page.unroute("**/id/new")
    page.click("#ids-new-id")
    expect(page.locator("#ids-value")).to_be_visible()
    expect(page.locator("#status")).to_be_hidden()
    assert page.text_content("#ids-out-status") == "New record id:"


def test_every_panel_clears_its_earlier_status_when_a_request_starts(page):
    page.route("**/log*", lambda route: route.fulfill(status=500, body=""))
    page.click("#log-form button[type=submit]")
    expect(page.locator("#log-out-status")).to_have_text(
        "The server could not read the log (500): the server failed on this request")
    page.unroute("**/log*")
    page.click("#log-form button[type=submit]")
    expect(page.locator("#log-out-status")).to_have_class("panel-status panel-ok")
    assert "500" not in page.text_content("#panel-log")


# ---------------------------------------------------------------- log table


def level_rows(server):
    rows = [(5, "VERBOSE"), (10, "DEBUG"), (20, "INFO"), (30, "WARNING"), (40, "ERROR"), (50, "CRITICAL"), (25, "25")]
    texts = ["short", "a rather long sentence " * 12, "x" * 300]
    with sqlite3.connect(server.db_path) as db:
        db.executemany(
            "INSERT OR REPLACE INTO log (id, datetime, text, log_level, vonta_id, for_display) VALUES (?,?,?,?,?,?)",
            [(f"table-{i}", f"1801-02-03 04:05:{i:02d}.123456", texts[i % 3], level, "EXP1-TRUE-VALUE", i % 2)
             for i, (level, _) in enumerate(rows)])
    return rows


# Per cell of the fixed columns: its text's line boxes all on one line, and
# nothing cut off. The text column: inside the table, and wrapped when long.
MEASURE = """
() => [...document.querySelectorAll('#log-table tr')].map(tr => [...tr.cells].map(cell => {
  const range = document.createRange();
  range.selectNodeContents(cell);
  const tops = new Set([...range.getClientRects()].filter(r => r.width > 0).map(r => Math.round(r.top)));
  return {key: cell.dataset.key || cell.className, lines: tops.size, cut: cell.scrollWidth > cell.clientWidth};
}))
"""


@WIDTHS
def test_the_log_reads_like_a_log(open_app, server, width):
    levels = level_rows(server)
    page = open_app(width)
    page.fill("#log-vonta-id", "EXP1-TRUE-VALUE")
    page.click("#log-form button[type=submit]")
    expect(page.locator("#log-table tbody tr")).to_have_count(len(levels))
    assert page.locator("#log-table th").all_text_contents() == ["Time (UTC)", "Level", "Record", "Display", "Text"]
    assert page.locator("td[data-key=log_level]").all_text_contents() == [name for _, name in levels]
    assert [page.locator("td[data-key=log_level]").nth(i).get_attribute("title") for i in range(len(levels))] == \
        [f"level {n}" for n, _ in levels]
    assert page.locator("td[data-key=datetime]").first.text_content() == "1801-02-03 04:05:00"
    assert page.locator("td[data-key=datetime]").first.get_attribute("title") == "1801-02-03T04:05:00.123456"
    assert page.locator("td[data-key=for_display]").all_text_contents()[:2] == ["no", "yes"]

    rows = page.evaluate(MEASURE)
    for row in rows:
        for cell in row[:4]:  # time, level, record, display; and their headers
            assert cell["lines"] == 1 and not cell["cut"], (width, cell)
    texts = [row[4]["lines"] for row in rows[1:]]
    assert texts[0] == 1 and texts[1] > 1 and texts[2] > 1  # the text column wraps, the long word too
    scroller = page.evaluate("(() => { const s = document.querySelector('.table-scroll');"
                             " return [s.scrollWidth, s.clientWidth]; })()")
    if width == PHONE:
        assert scroller[0] > scroller[1]  # the table scrolls inside its panel...
    assert page.evaluate("document.documentElement.scrollWidth") <= width  # ...the page does not


def test_query_the_log_with_filters(page, server):
    with sqlite3.connect(server.db_path) as db:
        db.executemany("INSERT INTO log (id, datetime, text, log_level, vonta_id, for_display) VALUES (?,?,?,?,?,?)",
                       [("browser-1", "1800-01-02 00:00:00.000000", "<i>second</i>", 20, "rec-browser", 1),
                        ("browser-2", "1800-01-01 00:00:00.000000", "first", 30, "rec-browser", 0)])
    page.fill("#log-vonta-id", "rec-browser")
    page.click("#log-form button[type=submit]")
    expect(page.locator("#log-table tbody tr")).to_have_count(2)
    assert page.locator("#log-table td[data-key=text]").all_text_contents() == ["first", "<i>second</i>"]
    assert page.text_content("#log-out-status") == "2 entries, oldest first"
    page.select_option("#log-for-display", "true")
    page.fill("#log-max-records", "1")
    page.click("#log-form button[type=submit]")
    expect(page.locator("#log-table tbody tr")).to_have_count(1)
    assert page.locator("#log-table td[data-key=text]").all_text_contents() == ["<i>second</i>"]
    assert page.text_content("#log-out-status") == "1 entry, oldest first (the limit: later entries are not shown)"
    page.fill("#log-vonta-id", "rec-nobody")
    page.click("#log-form button[type=submit]")
    expect(page.locator("#log-out-status")).to_have_text("No entries.")
    assert page.locator("#log-table").count() == 0


# ---------------------------------------------------------------- sign-in


def test_sign_in_shows_who_and_forgets_and_a_refusal_replaces_it(page):
    page.fill("#me-username", AUTH_USER)
    page.fill("#me-password", AUTH_PASSWORD)
    page.click("#me-form button[type=submit]")
    expect(page.locator("#me-user")).to_have_text(AUTH_USER)
    expect(page.locator("#bar-user")).to_have_text("Signed in as " + AUTH_USER)
    expect(page.locator("#me-form")).to_be_hidden()
    assert page.input_value("#me-password") == ""

    page.click("#me-forget")
    expect(page.locator("#me-out-status")).to_have_text("Credentials forgotten.")
    expect(page.locator("#bar-user")).to_be_hidden()
    assert page.input_value("#me-username") == ""

    page.fill("#me-username", AUTH_USER)
    page.fill("#me-password", "wrong")
    page.click("#me-form button[type=submit]")
    expect(page.locator("#me-out-status")).to_have_text("Sign-in refused (401): Incorrect email or password")
    expect(page.locator("#me-signed-in")).to_be_hidden()
    assert "Signed in" not in page.inner_text("body")
    assert len(calls(page, "GET", "/me")) == 2  # the refusal reached the page: no dialog held it


def test_a_refusal_right_away_opens_no_dialog(page):
    page.fill("#me-username", "mallory")
    page.fill("#me-password", "guess")
    page.click("#me-form button[type=submit]")
    expect(page.locator("#me-out-status")).to_have_text("Sign-in refused (401): Incorrect email or password")
    expect(page.locator("#me-form")).to_be_visible()


# ---------------------------------------------------------------- page as a whole


def test_content_security_policy_allows_no_inline_script_or_style(page, server):
    headers = httpx.get(server.url + "/app/").headers
    policies = headers.get_list("content-security-policy")
    policies.append(page.get_attribute("meta[http-equiv=Content-Security-Policy]", "content"))
    for policy in policies:
        assert "unsafe-inline" not in policy and "unsafe-eval" not in policy
        assert re.search(r"(^|;)\s*default-src 'self'", policy)
    # The browser holds to it: an inline style and an inline script the page
    # is handed do nothing.
    applied = page.evaluate("""() => {
        const style = document.createElement('style');
        style.textContent = 'body { outline: 7px solid red }';
        document.head.append(style);
        const script = document.createElement('script');
        script.textContent = 'window.ranInline = true';
        document.head.append(script);
        return [getComputedStyle(document.body).outlineStyle, window.ranInline === true];
    }""")
    assert applied == ["none", False]
    # The browser reports both refusals on the console; they are the test's own.
    for _ in range(100):
        if sum("Content Security Policy" in e for e in page.errors) >= 2:
            break
        page.wait_for_timeout(50)
    page.errors[:] = [e for e in page.errors if "Content Security Policy" not in e]


def test_desktop_rows_are_full_and_buttons_sit_on_their_inputs(page):
    page.set_viewport_size({"width": DESKTOP, "height": 900})
    boxes = page.evaluate("""() => {
        const host = document.getElementById('panels').getBoundingClientRect();
        const panels = [...document.querySelectorAll('#panels > .panel')].map(p => p.getBoundingClientRect());
        const forms = [...document.querySelectorAll('.panel-form:not(.panel-form-rows)')].map(f => {
            const b = f.querySelector('button[type=submit]').getBoundingClientRect();
            const inputs = [...f.querySelectorAll('input, select')].map(i => i.getBoundingClientRect());
            return {id: f.id, button: [b.top, b.bottom], inputs: inputs.map(i => [i.top, i.bottom])};
        });
        return {left: host.left, right: host.right, panels: panels.map(p => [p.left, p.right, p.top]), forms};
    }""")
    rows = {}
    for left, right, top in boxes["panels"]:
        rows.setdefault(round(top), []).append((left, right))
    assert len(boxes["panels"]) == 5 and len(rows) < 5  # narrow cards share rows
    for row in rows.values():
        assert min(left for left, _ in row) == pytest.approx(boxes["left"], abs=1)
        assert max(right for _, right in row) == pytest.approx(boxes["right"], abs=1)
    for form in boxes["forms"]:
        for top, bottom in form["inputs"]:
            if top == pytest.approx(form["button"][0], abs=40):  # the inputs on the button's line
                assert (top, bottom) == (pytest.approx(form["button"][0], abs=1), pytest.approx(form["button"][1], abs=1)), form
    assert page.title() == "Vontaro 3.0.6"
    assert page.text_content("h1") == "Vontaro"


def test_phone_width_keeps_every_panel_inside_the_screen(open_app):
    page = open_app(PHONE)
    assert page.evaluate("document.documentElement.scrollWidth") <= PHONE
    right = page.evaluate("Math.max(...[...document.querySelectorAll('#panels *')]"
                          ".filter(e => !e.closest('.table-scroll')).map(e => e.getBoundingClientRect().right))")
    assert right <= PHONE
