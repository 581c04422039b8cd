"""The API description lists every answer the routes give: generated requests
for every operation against the real server find no status that their
operation does not document, each error body has the fields of the model
documented for its status, and the documentation page shows them."""
import json
import os
from pathlib import Path

import httpx
import pytest
import schemathesis
from hypothesis import HealthCheck, settings
from schemathesis.checks import status_code_conformance

from api_helpers import require

CHROMIUM = Path("/usr/bin/chromium")

schemathesis.experimental.OPEN_API_3_1.enable()
schema = schemathesis.from_pytest_fixture("described_schema")

# The statuses each route documents beyond its answer (and 422, the
# framework's own for requests whose parameters do not validate).
ERRORS = {
    ("get", "/"): {"307"},
    ("get", "/me"): {"200", "401"},
    ("get", "/hello/{name}"): {"200", "422"},
    ("get", "/log"): {"200", "400", "422"},
    ("get", "/data/{id}/columns"): {"200", "400", "404", "422"},
    ("post", "/data/upload"): {"200", "400", "413", "422", "503"},
    ("get", "/data/upload/supported-types"): {"200"},
    ("get", "/id/new"): {"200"},
    ("get", "/name/new"): {"200"},
    ("get", "/time/utc"): {"200"},
}


@pytest.fixture(scope="module")
def description(server):
    return httpx.get(server.url + "/openapi.json").json()


@pytest.fixture(scope="module")
def described_schema(server):
    return schemathesis.from_uri(server.url + "/openapi.json", base_url=server.url)


def model_fields(description, answer):
    """The fields of the model documented for an answer, its $ref resolved."""
    content = answer.get("content", {}).get("application/json", {})
    ref = content.get("schema", {}).get("$ref")
    if ref is None:
        return None
    return set(description["components"]["schemas"][ref.split("/")[-1]]["properties"])


@pytest.mark.parametrize("key, statuses", ERRORS.items(), ids=lambda v: " ".join(v) if isinstance(v, tuple) else "")
def test_each_route_documents_its_error_answers(description, key, statuses):
    method, path = key
    assert set(description["paths"][path][method]["responses"]) == statuses


@pytest.mark.parametrize("status, fields", [("400", {"message"}), ("401", {"detail"}), ("404", {"detail"}),
                                            ("413", {"detail"}), ("503", {"detail"}), ("422", {"detail"})])
def test_error_answers_name_their_body_models(description, status, fields):
    for path, operations in description["paths"].items():
        for method, operation in operations.items():
            if status in operation["responses"]:
                answer = operation["responses"][status]
                assert answer["description"]
                assert model_fields(description, answer) == fields, (method, path, status)


def test_upload_documents_retry_after_on_503(description):
    answer = description["paths"]["/data/upload"]["post"]["responses"]["503"]
    assert answer["headers"]["Retry-After"]["schema"] == {"type": "integer"}


@schema.parametrize()
@settings(max_examples=40, deadline=None, database=None, suppress_health_check=list(HealthCheck))
def test_generated_requests_see_only_documented_answers(case, description):
    response = case.call(timeout=30, allow_redirects=False)
    case.validate_response(response, checks=(status_code_conformance,))
    answer = description["paths"][case.path][case.method.lower()]["responses"][str(response.status_code)]
    fields = model_fields(description, answer)
    if response.status_code >= 400 and fields is not None:
        assert set(json.loads(response.content)) == fields, response.content[:300]


def test_the_api_documentation_page_shows_the_error_answers(server):
    from playwright.sync_api import sync_playwright

    require(CHROMIUM.exists(), str(CHROMIUM))
    with sync_playwright() as p:
        browser = p.chromium.launch(executable_path=str(CHROMIUM), headless=True,
                                    args=["--no-sandbox"] if os.geteuid() == 0 else [])
        try:
            page = browser.new_page()
            page.goto(server.url + "/apidocs/")
            shown = {}
            for block_id, key in (("operations-data-data-data_upload", ("post", "/data/upload")),
                                  ("operations-users-users-get_current_user", ("get", "/me"))):
                page.locator(f"#{block_id} .opblock-summary").first.click(timeout=20000)
                rows = page.locator(f"#{block_id} tr.response")
                rows.first.wait_for(timeout=20000)
                shown[key] = {rows.nth(i).get_attribute("data-code") for i in range(rows.count())}
                if key[1] == "/data/upload":  # the example value of each error's body model
                    assert "Retry-After" in page.locator(f"#{block_id} tr.response[data-code='503']").inner_text()
                    assert '"detail": "string"' in page.locator(f"#{block_id} tr.response[data-code='413']").inner_text()
        finally:
            browser.close()
    assert shown == {key: ERRORS[key] for key in shown}
