"""Record ids: format, agreement with the hashids library, fresh draws from the system's random source."""
import random
import re

import hashids
import pytest

from vonta_shared._utilities import Utilities

ALPHABET = "23456789ABCDEFGHIJKLMNPQRSTVWXYZ"
# The fixed encoder salt: ids already stored were made with it, so changing it
# would split the database into two id forms.
SALT = "3RT1U7N2LG7WI0OC 0JXHQJ4OUG3CN7MN LVJF8DL7O1M60OR1"
STOP = 9223372036854775807


def reference(n: int) -> str:
    return hashids.Hashids(min_length=8, alphabet=ALPHABET, salt=SALT).encode(n)


def test_salt_has_the_fixed_form():
    assert len(SALT) == 50
    assert re.fullmatch(r"[A-Z0-9]{16} [A-Z0-9]{16} [A-Z0-9]{16}", SALT)


def test_ids_are_short_texts_of_the_alphabet():
    ids = [Utilities.get_new_id() for _ in range(500)]
    for value in ids:
        assert isinstance(value, str)
        assert 8 <= len(value) <= 16
        assert set(value) <= set(ALPHABET), value
    assert len(set(ids)) == len(ids)


@pytest.mark.parametrize("n", [0, 1, 7, 31, 32, 2**31, 2**32 + 5, 10**15, 2**62, STOP - 2, STOP - 1])
def test_id_is_the_hashids_encoding_of_a_system_random_draw(monkeypatch, n):
    draws = []

    def randrange(self, start, stop):
        draws.append((type(self), start, stop))
        return n

    monkeypatch.setattr(random.SystemRandom, "randrange", randrange)
    made = Utilities.get_new_id()
    assert draws == [(random.SystemRandom, 0, STOP)]
    assert made == reference(n)
    assert 8 <= len(made) <= 16


def test_length_bounds_of_the_range(monkeypatch):
    lengths = {}
    for n in (0, STOP - 1):
        monkeypatch.setattr(random.SystemRandom, "randrange", lambda self, a, b: n)
        lengths[n] = len(Utilities.get_new_id())
    assert lengths == {0: 8, STOP - 1: 16}


def test_each_call_uses_a_new_random_source(monkeypatch):
    sources = []
    real = random.SystemRandom.randrange

    def randrange(self, start, stop):
        sources.append(self)
        return real(self, start, stop)

    monkeypatch.setattr(random.SystemRandom, "randrange", randrange)
    Utilities.get_new_id()
    Utilities.get_new_id()
    assert len(sources) == 2 and sources[0] is not sources[1]


def test_class_and_instance_give_the_same_kind_of_id():
    from fastapi import FastAPI

    instance = Utilities(FastAPI())
    assert isinstance(instance.get_new_id(), str)
    assert isinstance(Utilities.get_new_id(), str)
    assert isinstance(Utilities.__dict__["get_new_id"], staticmethod)


def test_ids_from_many_threads_at_once():
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(max_workers=8) as pool:
        ids = list(pool.map(lambda _: Utilities.get_new_id(), range(400)))
    assert len(set(ids)) == 400
    assert all(8 <= len(i) <= 16 and set(i) <= set(ALPHABET) for i in ids)
