"""Product constants."""
import types
from urllib.parse import urlsplit

import vonta_shared.const as const


def test_identity_texts():
    assert const.PRODUCT_NAME == "Vontaro"
    assert const.PRODUCT_DESCRIPTION == "Vontaro Data Science Library"
    url = urlsplit(const.PRODUCT_URL)
    assert url.scheme == "https" and url.hostname.endswith("example.com")
    user, _, domain = const.SUPPORT_EMAIL.partition("@")
    assert user and domain.endswith("example.com")


def test_default_random_state_is_the_one_annotated_integer():
    assert const.DEFAULT_RANDOM_STATE == 41421
    assert type(const.DEFAULT_RANDOM_STATE) is int
    assert const.__annotations__ == {"DEFAULT_RANDOM_STATE": int}


def test_module_holds_nothing_but_the_constants():
    public = {k for k in vars(const) if not k.startswith("__")}
    assert public == {"PRODUCT_NAME", "PRODUCT_DESCRIPTION", "PRODUCT_URL", "SUPPORT_EMAIL", "DEFAULT_RANDOM_STATE"}
    assert not hasattr(const, "__all__")
    assert const.__doc__ is None
    assert not any(isinstance(v, (types.FunctionType, types.ModuleType)) for v in vars(const).values())
