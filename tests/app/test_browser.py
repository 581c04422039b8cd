"""The two static sites in headless Chromium, served by the package's server:
what the pages show, that the console stays clean, and that no request
leaves the machine."""

import os
import re
from urllib.parse import urlsplit

import httpx
import pytest

from app_helpers import chromium_path, missing

try:
    from playwright.sync_api import expect, sync_playwright
except ImportError:  # pragma: no cover - the test extra installs it
    sync_playwright = None


@pytest.fixture(scope="module")
def browser():
    if sync_playwright is None:
        missing("playwright")
    path = chromium_path()
    args = ["--headless=new", "--disable-gpu", "--disable-dev-shm-usage"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    with sync_playwright() as p:
        browser = p.chromium.launch(executable_path=path, args=args)
        yield browser
        browser.close()


@pytest.fixture
def page(browser, probe_server):
    """A page that records its console errors and every URL it requests."""
    context = browser.new_context()
    page = context.new_page()
    page.errors, page.requested = [], []
    page.on("console", lambda m: page.errors.append(m.text) if m.type == "error" else None)
    page.on("pageerror", lambda e: page.errors.append(str(e)))
    page.on("request", lambda r: page.requested.append(r.url))
    yield page
    context.close()


def only_this_server(requested, root):
    here = urlsplit(root).netloc
    return [u for u in requested if urlsplit(u).scheme in ("http", "https") and urlsplit(u).netloc != here]


def test_web_application_home(page, probe_server):
    page.goto(probe_server + "/app")
    expect(page.locator("#product-version")).to_have_text("3.0.6")
    expect(page.locator("#server-time")).to_have_text(re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$"))
    assert page.text_content("#product-name") == "Vontaro"
    assert page.text_content("#product-title") == "Vontaro"  # the product's name, not the API's title
    assert page.text_content("#footer-title") == "Vontaro REST API"
    assert page.text_content("#product-description") == "Vontaro Data Science Library"
    assert page.title() == "Vontaro 3.0.6"
    assert page.get_attribute("#docs-link", "href") == "/apidocs/"
    assert page.is_hidden("#status")
    assert page.locator("main#panels").count() == 1
    assert page.errors == []
    assert only_this_server(page.requested, probe_server) == []


def test_web_application_fits_a_phone(page, probe_server):
    page.set_viewport_size({"width": 360, "height": 740})
    page.goto(probe_server + "/app/")
    expect(page.locator("#product-version")).to_have_text("3.0.6")
    width = page.evaluate("document.documentElement.scrollWidth")
    assert width <= 360
    assert page.errors == []


def test_server_data_is_shown_as_text(page, probe_server):
    page.goto(probe_server + "/app/")
    expect(page.locator("#product-version")).to_have_text("3.0.6")
    # Nothing the server sent became markup: the fields hold text nodes only.
    kinds = page.evaluate(
        "['product-name','product-title','product-description','product-version','server-time']"
        ".map(id => [...document.getElementById(id).childNodes].every(n => n.nodeType === Node.TEXT_NODE))"
    )
    assert kinds == [True] * 5


def test_api_documentation_lists_the_operations(page, probe_server):
    page.goto(probe_server + "/apidocs")
    page.wait_for_selector(".opblock-summary-path", timeout=20000)
    # An operation with two tags is listed under each of them.
    shown = set(
        (m.strip().lower(), p.strip())
        for m, p in zip(
            page.locator(".opblock-summary-method").all_text_contents(),
            page.locator(".opblock-summary-path").all_text_contents(),
        )
    )
    spec = httpx.get(probe_server + "/openapi.json", timeout=10).json()
    assert shown == {(method, path) for path, item in spec["paths"].items() for method in item}
    assert ("get", "/time/utc") in shown
    assert page.locator(".info .title").first.text_content().startswith("Vontaro REST API")
    assert re.search(r"3\.0\.6", page.locator(".info").first.text_content())
    assert page.errors == []
    assert only_this_server(page.requested, probe_server) == []
    assert any(u.endswith("/openapi.json") for u in page.requested)


@pytest.fixture
def hostile_server():
    """The web application in front of an API whose texts are markup."""
    from fastapi import FastAPI

    from vonta_shared._app import App
    from vonta_shared._config import Config

    from app_helpers import free_port

    api = FastAPI(title='<img src=x onerror="window.pwned=1"> REST API', version="<b>9</b>", description="<i>d</i>")

    @api.get("/time/utc", tags=["utilities"])
    def get_system_date():
        return '<img src=y onerror="window.pwned=2">'

    config = Config()
    config.APP_HOST, config.APP_PORT = "127.0.0.1", free_port()
    app = App(api, config)
    app.start()
    yield app.root_url()
    app.stop()


def test_markup_from_the_server_stays_text(browser, hostile_server):
    page = browser.new_page()
    try:
        page.goto(hostile_server + "/app/")
        expect(page.locator("#product-version")).to_have_text("<b>9</b>")
        expect(page.locator("#server-time")).to_have_text(re.compile(r"^<img"))
        assert page.text_content("#product-name") == '<img src=x onerror="window.pwned=1">'
        assert page.text_content("#product-description") == "<i>d</i>"
        assert page.locator("img, b, i").count() == 0
        assert page.evaluate("window.pwned") is None
    finally:
        page.close()
