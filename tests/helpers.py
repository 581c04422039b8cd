"""What the test areas share: the CI rule, the test servers, the route table
of the HTTP API and the tables of the schema."""
import os
import socket

import pytest

# Under CI every test must run (tests/conftest.py turns a skip into a failure).
IN_CI = os.environ.get("CI", "").strip().lower() in {"1", "true", "yes"}


def missing(what: str, hint: str = "") -> None:
    """A part the tests need is not there: a failure in CI, a skip elsewhere."""
    if IN_CI:
        pytest.fail(f"{what} is required in CI")
    pytest.skip(f"{what} is not available{hint}")


def free_port() -> int:
    """A port of 127.0.0.1 that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server_url(variable: str) -> str:
    """The URL of a test server from the environment variable `variable`."""
    url = os.environ.get(variable)
    if not url:
        missing(variable, " (start the servers with scripts/services.sh start)")
    return url


# Every route of the HTTP API once the route package has loaded, in
# registration order ("/time/utc" comes with the package root):
# (method, path, operation id, tags).
ROUTES = [
    ("get", "/time/utc", "utilities-get_system_date", ["utilities"]),
    ("get", "/name/new", "utilities-get_name_slug", ["utilities"]),
    ("get", "/id/new", "utilities-get_new_id", ["utilities"]),
    ("get", "/", "navigation-app_redirect", ["navigation"]),
    ("get", "/hello/{name}", "utilities-say_hello", ["utilities"]),
    ("get", "/me", "users-get_current_user", ["users"]),
    ("get", "/data/upload/supported-types", "data-data_upload_supported_types", ["data"]),
    ("get", "/data/{id}/columns", "data-get_data_columns", ["data"]),
    ("post", "/data/upload", "data-data_upload", ["data"]),
    ("get", "/log", "logging-get_log", ["logging"]),
]
ROUTE_PATHS = [path for _, path, _, _ in ROUTES]

# The schema, in declaration order: table -> (class, columns with the
# inherited ones, the table class it is joined to).
SCHEMA_TABLES = {
    "benchmark": ("Benchmark", 13, None),
    "blob": ("Blob", 13, None),
    "dataset": ("Dataset", 14, None),
    "disparity": ("Disparity", 27, None),
    "explanation": ("Explanation", 7, None),
    "feature_selection": ("FeatureSelection", 31, None),
    "hyperparameter_tuning": ("HyperparameterTuning", 23, None),
    "log": ("Log", 13, None),
    "model": ("Model", 60, None),
    "user": ("User", 10, None),
    "benchmark_test_result": ("BenchmarkTestResult", 16, None),
    "feature": ("Feature", 12, None),
    "feature_selection_journal": ("FeatureSelectionJournal", 22, None),
    "feature_selection_journal_perf": ("FeatureSelectionJournalPerf", 23, "FeatureSelectionJournal"),
    "hyperparameter": ("Hyperparameter", 16, None),
    "hyperparameter_tuning_evaluation_perf": ("HyperparameterTuningEvaluationPerf", 11, None),
    "hyperparameter_tuning_journal": ("HyperparameterTuningJournal", 15, None),
    "hyperparameter_tuning_journal_perf": ("HyperparameterTuningJournalPerf", 10, "HyperparameterTuningJournal"),
}
