"""The API description: paths in registration order, operation ids, route
descriptions, parameters and answer models."""
import pytest

from helpers import ROUTE_PATHS, ROUTES

DESCRIPTIONS = {
    ("get", "/name/new"): "Returns and easy to understand and discuss name slug. Generally unique\n"
                          "within a collection of a few thousand, but not guaranteed.",
    ("get", "/id/new"): "Returns alphanumeric non-sequential unique ID avoiding commonly\ntransposed characters.",
    ("get", "/hello/{name}"): "Say hello to confirm API communication.",
    ("get", "/data/upload/supported-types"): "Get a list of supported data types for upload.",
    ("get", "/data/{id}/columns"): "Get the columns of an uploaded dataframe by its id.",
    ("post", "/data/upload"): "Upload a data file that can be used in any Vontaro function as a\n"
                              "dataframe or series by reference.",
    ("get", "/log"): "Gets a filtered log.",
    ("get", "/"): None,
    ("get", "/me"): None,
}


@pytest.fixture(scope="module")
def spec(client):
    response = client.get("/openapi.json")
    assert response.status_code == 200
    assert response.headers["content-type"] == "text/javascript; charset=utf-8"
    return response.json()


def test_paths_in_registration_order(spec):
    assert [p for p in spec["paths"] if p in ROUTE_PATHS] == ROUTE_PATHS


@pytest.mark.parametrize("method, path, operation_id, tags", ROUTES)
def test_operation_ids_and_tags(spec, method, path, operation_id, tags):
    operation = spec["paths"][path][method]
    assert operation["operationId"] == operation_id
    assert operation["tags"] == tags


@pytest.mark.parametrize("key, description", DESCRIPTIONS.items())
def test_descriptions_are_the_handlers_docstrings(spec, key, description):
    method, path = key
    assert spec["paths"][path][method].get("description") == description


def test_upload_form_and_query_parameters(spec):
    operation = spec["paths"]["/data/upload"]["post"]
    assert [p["name"] for p in operation["parameters"]] == ["expires"]
    assert operation["parameters"][0]["in"] == "query"
    assert operation["parameters"][0]["required"] is False
    ref = operation["requestBody"]["content"]["multipart/form-data"]["schema"]["$ref"].split("/")[-1]
    form = spec["components"]["schemas"][ref]
    assert form["required"] == ["file"]
    assert form["properties"]["file"]["format"] == "binary"
    assert form["properties"]["file"]["description"] == "Supported file types: parquet, pickle, json"
    answer = operation["responses"]["200"]["content"]["application/json"]["schema"]["$ref"].split("/")[-1]
    assert list(spec["components"]["schemas"][answer]["properties"]) == [
        "id", "expires", "content_type", "filename", "extension", "uri", "rows", "cols", "column_names"]


def test_log_query_parameters_and_no_answer_model(spec):
    operation = spec["paths"]["/log"]["get"]
    assert [(p["name"], p["in"], p["required"]) for p in operation["parameters"]] == [
        ("vonta_id", "query", False), ("max_records", "query", False), ("for_display", "query", False)]
    assert operation["responses"]["200"]["content"]["application/json"]["schema"] == {}


def test_columns_answer_is_a_list_of_texts(spec):
    operation = spec["paths"]["/data/{id}/columns"]["get"]
    schema = operation["responses"]["200"]["content"]["application/json"]["schema"]
    assert schema["type"] == "array" and schema["items"] == {"type": "string"}
    assert [p["name"] for p in operation["parameters"]] == ["id"]


def test_package_surface(api):
    assert api.__all__ == ["app_redirect", "get_current_user", "get_db", "get_log", "get_name_slug", "get_new_id",
                           "say_hello", "data_upload", "data_upload_supported_types"]
    import vonta_shared.types as types

    assert api.get_new_id is types.get_new_id and api.get_name_slug is types.get_name_slug
    assert api.data_upload_supported_types.__module__ == "vonta_shared._api._data"
    assert api.get_log.__module__ == "vonta_shared._api._log"
    assert api._data.SUPPORTED_DATA_TYPE_EXTENSIONS == ["parquet", "pickle", "json"]
    for private in ("get_data_columns", "value_error_exception_handler", "SessionLocal"):
        assert private not in api.__all__
