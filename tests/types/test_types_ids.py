import random
import re

import pytest

from vonta_shared import types
from vonta_shared.types import _types_shared

from types_support import ID_FORM
LARGEST = 9223372036854775807 - 1


@pytest.fixture
def draw(monkeypatch):
    """Make the operating system's random source give chosen numbers."""
    numbers = []
    monkeypatch.setattr(random.SystemRandom, "randrange", lambda self, start, stop: numbers.pop(0))
    return numbers


def test_ids_have_the_record_form_and_no_order():
    ids = [types.get_new_id() for _ in range(1000)]
    assert all(ID_FORM.fullmatch(i) for i in ids)
    assert not set("01OU").intersection("".join(ids))
    assert len(set(ids)) == len(ids)
    assert ids != sorted(ids)


@pytest.mark.parametrize("number, length", [(0, 8), (1, 8), (2**40, None), (LARGEST, 16)])
def test_an_id_is_the_encoding_of_one_random_number(draw, number, length):
    draw.append(number)
    made = types.get_new_id()
    assert ID_FORM.fullmatch(made)
    if length is not None:
        assert len(made) == length
    # The utilities' id maker must give the very same text for the number.
    from vonta_shared._utilities import Utilities

    draw.append(number)
    assert Utilities.get_new_id() == made


def test_the_random_source_is_the_operating_systems(monkeypatch):
    random.seed(7)
    first = types.get_new_id()
    random.seed(7)
    assert types.get_new_id() != first


def test_name_slugs_are_lower_case_words_joined_by_hyphens():
    slugs = [types.get_name_slug() for _ in range(200)]
    assert all(re.fullmatch(r"[a-z0-9]+(-[a-z0-9]+)*", s) for s in slugs)


def test_slugs_come_from_the_modules_fake_name_generator(monkeypatch):
    monkeypatch.setattr(_types_shared.fake, "name", lambda: "Dr. Zoë  O'Brien Jr.")
    assert types.get_name_slug() == "dr-zoe-o-brien-jr"


def test_the_functions_look_like_plain_functions():
    import inspect

    for fn in (types.get_new_id, types.get_name_slug):
        assert fn.__module__ == "vonta_shared.types._types_shared"
        assert inspect.signature(fn).return_annotation is str
        assert not inspect.signature(fn).parameters

    assert inspect.cleandoc(types.get_new_id.__doc__) == (
        "Returns alphanumeric non-sequential unique ID avoiding commonly\ntransposed characters.")
    assert inspect.cleandoc(types.get_name_slug.__doc__) == (
        "Returns and easy to understand and discuss name slug. Generally unique\n"
        "within a collection of a few thousand, but not guaranteed.")


def test_slugs_and_ids_from_many_threads():
    import threading

    made = []

    def work():
        made.extend((types.get_name_slug(), types.get_new_id()) for _ in range(200))

    threads = [threading.Thread(target=work) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(made) == 1600
    assert all(re.fullmatch(r"[a-z0-9]+(-[a-z0-9]+)*", slug) and ID_FORM.fullmatch(i) for slug, i in made)
    assert len({i for _, i in made}) == 1600
