"""The third-party browser files: pinned exactly, and installed with the package."""

import json
import re
from pathlib import Path

import pytest

import vonta_shared

WEB = Path(__file__).resolve().parents[2] / "web"
RESOURCES = Path(vonta_shared.__file__).resolve().parent / "resources"


def test_every_web_dependency_is_pinned_to_one_version_by_the_lockfile():
    declared = json.loads((WEB / "package.json").read_text())["dependencies"]
    locked = json.loads((WEB / "package-lock.json").read_text())["packages"]
    for name, version in declared.items():
        assert re.fullmatch(r"\d+\.\d+\.\d+", version), f"{name} is not pinned: {version}"
        assert locked[f"node_modules/{name}"]["version"] == version


@pytest.mark.parametrize(
    "name",
    [
        "_apidocs/swagger-ui-bundle.js",
        "_apidocs/swagger-ui.css",
        "_apidocs/index.html",
        "_apidocs/init.js",
        "_app/index.html",
        "_app/app.js",
        "_app/app.css",
        "_app/panels.js",
        "material.icons.css",
        "materialize.min.css",
        "materialize.min.js",
        "polyfill.min.js",
        "tex-mml-chtml.js",
    ],
)
def test_installed_resource_folder_holds_the_site_files(name):
    assert (RESOURCES / name).is_file()


def test_installed_swagger_ui_is_the_pinned_release():
    pinned = json.loads((WEB / "package.json").read_text())["dependencies"]["swagger-ui-dist"]
    bundle = (RESOURCES / "_apidocs" / "swagger-ui-bundle.js").read_text(errors="replace")
    assert f'PACKAGE_VERSION:"{pinned}"' in bundle
