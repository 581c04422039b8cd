"""Headless Chromium drives every panel of the web application against the
real server."""
import os
from pathlib import Path

import pytest
from playwright.sync_api import expect, sync_playwright

from api_helpers import AUTH_PASSWORD, AUTH_USER, FRAME, as_csv, require

CHROMIUM = Path("/usr/bin/chromium")


@pytest.fixture(scope="module")
def page(server):
    require(CHROMIUM.exists(), str(CHROMIUM))
    args = ["--no-sandbox"] if os.geteuid() == 0 else []
    with sync_playwright() as p:
        browser = p.chromium.launch(executable_path=str(CHROMIUM), headless=True, args=args)
        try:
            tab = browser.new_page()
            tab.goto(server.url + "/app/")
            tab.wait_for_selector("#panels[data-panels-ready='true']")
            yield tab
        finally:
            browser.close()


def test_new_id_and_slug(page):
    page.click("#ids-new-id")
    page.wait_for_selector("#ids-value")
    assert 8 <= len(page.text_content("#ids-value")) <= 16
    page.click("#ids-new-slug")
    expect(page.locator("#ids-value")).to_contain_text("-")


def test_upload_a_csv_file_shows_its_columns_then_looks_them_up(page, tmp_path):
    data = tmp_path / "sales <img src=x onerror=window.pwned=1>.csv"
    data.write_bytes(as_csv())
    page.set_input_files("#upload-file", str(data))
    page.click("#upload-form button[type=submit]")
    page.wait_for_selector("#upload-columns li")
    assert page.locator("#upload-columns li").all_text_contents() == list(FRAME.columns)
    assert page.text_content("#upload-answer td[data-key=filename]") == data.name
    assert page.locator("#panels img").count() == 0  # shown as text, never as markup
    assert page.evaluate("window.pwned") is None
    assert page.text_content("#upload-types") == "Advertised types: parquet, pickle, json"

    page.click("#columns-form button[type=submit]")  # the id of the upload is filled in
    page.wait_for_selector("#columns-list li")
    assert page.locator("#columns-list li").all_text_contents() == list(FRAME.columns)


def test_upload_error_is_shown(page, tmp_path):
    bad = tmp_path / "notes.txt"
    bad.write_text("x")
    page.set_input_files("#upload-file", str(bad))
    page.click("#upload-form button[type=submit]")
    page.wait_for_selector("#upload-out-status.panel-error")
    assert page.text_content("#upload-out-status") == "400 Unsupported file type: txt"


def test_unknown_columns_id_shows_404(page):
    page.fill("#columns-id", "b-MISSING")
    page.click("#columns-form button[type=submit]")
    page.wait_for_selector("#columns-out-status.panel-error")
    assert page.text_content("#columns-out-status") == "404 Data with id b-MISSING not found"


def test_query_the_log_with_filters(page, server):
    import sqlite3

    with sqlite3.connect(server.db_path) as db:
        db.executemany("INSERT INTO log (id, datetime, text, log_level, vonta_id, for_display) VALUES (?,?,?,?,?,?)",
                       [("browser-1", "1800-01-02 00:00:00.000000", "<i>second</i>", 20, "rec-browser", 1),
                        ("browser-2", "1800-01-01 00:00:00.000000", "first", 30, "rec-browser", 0)])
    page.fill("#log-vonta-id", "rec-browser")
    page.click("#log-form button[type=submit]")
    page.wait_for_selector("#log-table tbody tr")
    assert page.locator("#log-table td[data-key=text]").all_text_contents() == ["first", "<i>second</i>"]
    page.select_option("#log-for-display", "true")
    page.fill("#log-max-records", "5")
    page.click("#log-form button[type=submit]")
    expect(page.locator("#log-table tbody tr")).to_have_count(1)
    assert page.locator("#log-table td[data-key=text]").all_text_contents() == ["<i>second</i>"]


@pytest.mark.parametrize("password, expected", [("wrong", "401 Incorrect email or password"), (AUTH_PASSWORD, None)])
def test_sign_in(page, password, expected):
    page.fill("#me-username", AUTH_USER)
    page.fill("#me-password", password)
    page.click("#me-form button[type=submit]")
    if expected is None:
        page.wait_for_selector("#me-user")
        assert page.text_content("#me-user") == AUTH_USER
    else:
        page.wait_for_selector("#me-out-status.panel-error")
        assert page.text_content("#me-out-status") == expected
