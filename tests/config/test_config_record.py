"""The settings record: dataclass shape, immutability, equality, text form
and with_limits."""

from __future__ import annotations

import dataclasses

import pytest

import velmora._core.config as vc
from velmora._core.config import Config

BASE = "https://api.velmora.invalid/v1"

# name, annotation text, default
FIELDS = [
    ("api_key", "str", dataclasses.MISSING),
    ("base_url", "str", BASE),
    ("timeout", "float", 30.0),
    ("max_concurrency", "int", 8),
    ("max_retries", "int", 3),
    ("deadline", "float", 60.0),
    ("locale", "str", "en"),
    ("cache_max_entries", "int", 512),
    ("cache_max_bytes", "int", 268435456),
    ("ca_bundle", "str | None", None),
    ("transport", "Any", None),
]
NAMES = tuple(name for name, _, _ in FIELDS)


def values(record: Config) -> tuple:
    return tuple(getattr(record, name) for name in NAMES)


def test_module_constants():
    assert vc.DEFAULT_BASE_URL == BASE
    assert vc.DEFAULT_BASE_URL.startswith("https://") and not vc.DEFAULT_BASE_URL.endswith("/")
    constants = (vc.DEFAULT_TIMEOUT, vc.DEFAULT_MAX_CONCURRENCY, vc.DEFAULT_MAX_RETRIES, vc.DEFAULT_DEADLINE)
    assert constants == (30.0, 8, 3, 60.0)
    assert [type(c) for c in constants] == [float, int, int, float]
    assert (vc._ENV_PREFIX, vc._MAX_KEY_LEN) == ("VELMORA_", 128)


def test_config_is_a_frozen_slotted_dataclass():
    assert dataclasses.is_dataclass(Config)
    assert Config.__dataclass_params__.frozen
    assert Config.__bases__ == (object,)
    assert (Config.__module__, Config.__qualname__) == ("velmora._core.config", "Config")
    assert Config.__annotations__ == {name: annotation for name, annotation, _ in FIELDS}
    assert [(f.name, f.default) for f in dataclasses.fields(Config)] == [(n, d) for n, _, d in FIELDS]
    assert Config.__slots__ == NAMES
    assert Config.__match_args__ == NAMES
    assert not hasattr(Config("k"), "__dict__")


def test_constructor_stores_what_it_is_given():
    given = (" k ", "ftp://x/", "5", 2.5, None, 0, 7, -1, "x", 5, object)
    assert values(Config(*given)) == given
    assert values(Config(**dict(zip(NAMES, given)))) == given
    assert values(Config("k")) == ("k",) + tuple(d for _, _, d in FIELDS[1:])
    with pytest.raises(TypeError):
        Config()


@pytest.mark.parametrize(
    "change",
    [
        lambda r: setattr(r, "timeout", 1.0),
        lambda r: setattr(r, "api_key", "other"),
        lambda r: delattr(r, "base_url"),
        lambda r: setattr(r, "extra", 1),
    ],
    ids=["assign", "assign-key", "delete", "new-attribute"],
)
def test_record_cannot_change(change):
    record = Config("k")
    with pytest.raises(dataclasses.FrozenInstanceError):
        change(record)
    assert values(record) == values(Config("k"))


def test_equality_and_hash_cover_every_field():
    a, b = Config("k"), Config("k")
    assert a == b and a is not b
    assert hash(a) == hash(b) == hash(values(a))
    assert a != Config("other-key")
    assert a != Config("k", transport=object())
    assert a != values(a)
    assert Config("k").__eq__(values(a)) is NotImplemented
    with pytest.raises(TypeError):
        hash(Config("k", transport=[]))


def test_pattern_matching_by_position():
    match Config("k", "https://h/v1", 5.0):
        case Config(key, url, timeout, concurrency):
            assert (key, url, timeout, concurrency) == ("k", "https://h/v1", 5.0, 8)
        case _:
            pytest.fail("no match")


def test_dataclass_helpers_work():
    record = Config("k", ca_bundle="/ca.pem")
    assert dataclasses.replace(record, timeout=1.0) == Config("k", timeout=1.0, ca_bundle="/ca.pem")
    assert dataclasses.asdict(record) == dict(zip(NAMES, values(record)))


def test_text_form_shows_every_field_but_the_key():
    record = Config("sk-live-0123456789", "u")
    expected = (
        "Config(base_url='u', timeout=30.0, max_concurrency=8, max_retries=3, deadline=60.0, "
        "locale='en', cache_max_entries=512, cache_max_bytes=268435456, ca_bundle=None, transport=None)"
    )
    assert repr(record) == str(record) == f"{record}" == expected
    assert "0123456789" not in repr([record, {"c": record}])


# --- with_limits ---------------------------------------------------------------


@pytest.mark.parametrize(
    ("limit", "expected"),
    [
        (16, 8),  # a larger limit never raises the concurrency
        (8, 8),
        (4, 4),
        (0, 0),
        (-2, -2),  # no lower bound
        (3.9, 3),
        (True, 1),
    ],
)
def test_with_limits_takes_the_smaller_concurrency(limit, expected):
    record = Config("k", ca_bundle="/ca.pem")
    lowered = record.with_limits(max_concurrency=limit)
    assert lowered is not record
    assert type(lowered.max_concurrency) is int
    assert lowered == dataclasses.replace(record, max_concurrency=expected)
    assert record.max_concurrency == 8


def test_with_limits_without_a_limit_returns_the_record_itself():
    record = Config("k")
    assert record.with_limits() is record
    assert record.with_limits(max_concurrency=None) is record


@pytest.mark.parametrize(
    ("call", "match"),
    [
        (lambda r: r.with_limits(4), "takes 1 positional argument but 2 were given"),
        (lambda r: r.with_limits(max_concurrency="4"), r"'max_concurrency'.*expected int, got str"),
        (lambda r: r.with_limits(limit=4), "unexpected keyword argument 'limit'"),
    ],
)
def test_with_limits_refuses_bad_arguments(call, match):
    with pytest.raises(TypeError, match=match):
        call(Config("k"))


def test_with_limits_declaration():
    method = Config.with_limits
    assert method.__qualname__ == "Config.with_limits"
    assert method.__annotations__ == {"max_concurrency": "int | None", "return": "Config"}
    assert method.__kwdefaults__ == {"max_concurrency": None}
