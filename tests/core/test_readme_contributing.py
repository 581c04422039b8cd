"""CONTRIBUTING.md stays a map of the sources: every file under src/ has its
line in "Every source file", and the files its recipes name are there."""
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
GUIDE = ROOT / "CONTRIBUTING.md"


def section(title):
    text = GUIDE.read_text(encoding="utf-8")
    return text.split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]


def test_every_source_file_has_its_line_in_the_map():
    mapped = re.findall(r"^\| `([\w./]+)` \| \S", section("Every source file"), re.M)
    assert len(mapped) == len(set(mapped))
    sources = sorted(p.relative_to(ROOT / "src").as_posix() for p in (ROOT / "src").rglob("*") if p.is_file())
    assert [s for s in sources if s not in mapped] == []


def test_the_files_the_recipes_name_exist():
    recipes = section("Recipes")
    named = set(re.findall(r"`((?:tests|scripts)/[\w./]+)`", recipes))
    named |= {"src/vonta_shared/" + n for n in re.findall(r"`((?:_api|types)/[\w.]+\.cpp|\w+\.cpp)`", recipes)}
    named -= {"src/vonta_shared/_api/" + n for n in ("_name.cpp", "_count.cpp")}  # the recipe's new module
    assert len(named) > 10
    assert [n for n in sorted(named) if not (ROOT / n).exists()] == []
