"""The stubs that let editors and type checkers see the native package: generated from
the built package (scripts/gen_stubs.py), installed beside the shared object, true to
what the objects carry at run time."""
import importlib.util
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from helpers import missing

ROOT = Path(__file__).resolve().parents[2]
STUBS = ROOT / "stubs"
PACKAGE_DIR = Path(importlib.util.find_spec("vonta_shared").origin).parent
# A development build (build/dev/stage on PYTHONPATH) holds the shared object
# and no stubs: those are laid beside it only when the package is installed.
INSTALLED = PACKAGE_DIR.parent == Path(sysconfig.get_paths()["platlib"])


def mypy_env(**extra):
    """The environment for mypy: the installed stubs, or for a development
    build the committed ones (which the first test keeps equal to what this
    build generates), since mypy never reads stubs from PYTHONPATH."""
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    if not INSTALLED:
        env["MYPYPATH"] = str(STUBS)
    return {**env, **extra}


def pyi_tree(folder):
    return {p.relative_to(folder).as_posix(): p.read_text(encoding="utf-8")
            for p in sorted(folder.rglob("*")) if p.suffix == ".pyi" or p.name == "py.typed"}


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    out = tmp_path_factory.mktemp("stubs")
    subprocess.run([sys.executable, str(ROOT / "scripts" / "gen_stubs.py"), str(out)], check=True,
                   cwd=out, capture_output=True, text=True)
    return pyi_tree(out / "vonta_shared")


def test_committed_stubs_are_what_the_generator_makes_from_this_build(generated):
    committed = pyi_tree(STUBS / "vonta_shared")
    assert set(committed) == set(generated), "run scripts/gen_stubs.py and commit stubs/"
    stale = [name for name in committed if committed[name] != generated[name]]
    assert stale == [], "run scripts/gen_stubs.py and commit stubs/"


def test_stubs_and_marker_are_installed_beside_the_shared_object_and_as_a_stub_package(generated):
    if not INSTALLED:
        missing(f"an installed vonta_shared (this run imports a development build, {PACKAGE_DIR}, "
                "which has no stubs beside it)", ": run scripts/test.sh tests/core/test_stubs.py")
    installed = pyi_tree(PACKAGE_DIR)
    assert installed == generated
    assert pyi_tree(PACKAGE_DIR.parent / "vonta_shared-stubs") == generated
    for module in ("__init__.pyi", "const.pyi", "_config.pyi", "_utilities.pyi", "_db.pyi", "orm.pyi",
                   "_ui/__init__.pyi", "_app/__init__.pyi", "types/__init__.pyi", "types/_log_entry.pyi",
                   "_api/__init__.pyi", "_api/_data.pyi", "resources/__update.pyi", "py.typed"):
        assert module in installed


def test_stubtest_finds_no_difference_from_the_running_package(tmp_path):
    # Run outside the repository so that nothing but the installed package is imported.
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "vonta_shared", "--concise",
         "--mypy-config-file", str(STUBS / "mypy.ini"), "--allowlist", str(STUBS / "stubtest-allowlist.txt")],
        cwd=tmp_path, capture_output=True, text=True, env=mypy_env(MYPY_CACHE_DIR=str(tmp_path / "cache")),
        timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr


# How a user with strict settings checks a script of their own: libraries
# without type information (pandas, SQLAlchemy 1.4, requests) count as Any.
USER_MYPY_CONFIG = "[mypy]\nstrict = True\nignore_missing_imports = True\n"
DEV_STUBS_CONFIG = "[mypy-vonta_shared.*]\nignore_errors = True\n"


def test_a_typed_user_script_passes_mypy_against_the_installed_stubs(tmp_path):
    # Outside the repository, so that mypy finds only the installed stubs
    # (or, for a development build, the committed ones).
    script = tmp_path / "typed_user_script.py"
    script.write_text((Path(__file__).with_name("typed_user_script.py")).read_text(encoding="utf-8"), encoding="utf-8")
    # Errors inside stubs from MYPYPATH are reported as the user's own, where
    # those of an installed package are not: for a development build, silenced.
    (tmp_path / "mypy.ini").write_text(USER_MYPY_CONFIG + ("" if INSTALLED else DEV_STUBS_CONFIG))
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", "mypy.ini", "--cache-dir", str(tmp_path / "cache"),
         "--no-error-summary", script.name],
        cwd=tmp_path, capture_output=True, text=True, timeout=300,
        env={k: v for k, v in mypy_env().items() if k != "PYTHONPATH"})
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


def test_static_completion_shows_the_signature_of_a_record_class(tmp_path):
    # In a fresh interpreter, so that jedi's inspection subprocess ends with it.
    probe = (
        "import sys, jedi\n"
        "source = 'import vonta_shared.types\\nvonta_shared.types.LogEntry('\n"
        "script = jedi.Script(source, project=jedi.Project(sys.argv[1], environment_path=sys.prefix))\n"
        "for sig in script.get_signatures(line=2, column=len('vonta_shared.types.LogEntry(')):\n"
        "    print(sig.to_string())\n"
    )
    result = subprocess.run([sys.executable, "-c", probe, str(tmp_path)], cwd=tmp_path, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    shown = result.stdout.strip()
    assert shown.startswith("LogEntry(text: str, log_level: "), shown
    for param in ("vonta_id: str | None", "for_display: bool", "group: str | None", "mimetype: str"):
        assert param in shown


def test_package_says_in_one_line_what_it_is():
    import vonta_shared

    doc = vonta_shared.__doc__
    assert doc and "\n" not in doc.strip() and "Vontaro" in doc
