"""Generated requests for every operation of /openapi.json against the real
server: no answer may be a server error."""
import pytest
import schemathesis
from hypothesis import HealthCheck, settings
from schemathesis.checks import not_a_server_error

# The framework describes its API as OpenAPI 3.1.
schemathesis.experimental.OPEN_API_3_1.enable()
schema = schemathesis.from_pytest_fixture("served_schema")


@pytest.fixture(scope="module")
def served_schema(server):
    return schemathesis.from_uri(server.url + "/openapi.json", base_url=server.url)


@schema.parametrize()
@settings(max_examples=25, deadline=None, database=None, suppress_health_check=list(HealthCheck))
def test_no_operation_answers_a_server_error(case):
    response = case.call(timeout=30)
    case.validate_response(response, checks=(not_a_server_error,))
