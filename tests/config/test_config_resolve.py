"""resolve(): argument checks, where each setting comes from, conversions and
their errors."""

from __future__ import annotations

import decimal
import fractions
import inspect
import pathlib

import pytest

import velmora._core.config as vc
from velmora._core.config import Config
from velmora.exceptions import ConfigurationError

KEY = "vk_test_0123456789"
BASE = "https://api.velmora.invalid/v1"
PARAMETERS = (
    "api_key", "base_url", "timeout", "max_concurrency", "max_retries",
    "deadline", "locale", "profile", "ca_bundle", "transport",
)


class Text(str):
    pass


def test_signature_is_keyword_only_with_none_defaults():
    parameters = inspect.signature(vc.resolve).parameters.values()
    assert [(p.name, p.kind, p.default) for p in parameters] == [
        (name, inspect.Parameter.KEYWORD_ONLY, None) for name in PARAMETERS
    ]


def test_defaults_when_only_the_key_is_given(sandbox):
    record = vc.resolve(api_key=KEY)
    assert record == Config(KEY)
    assert (record.cache_max_entries, record.cache_max_bytes) == (512, 268435456)


# Per setting: (argument, result), (environment text, result),
# (TOML literal in the file, result), default.
SOURCES = {
    "base_url": (("https://arg/v1", "https://arg/v1"), (" https://env/v1/ ", "https://env/v1"),
                 ('"https://file/v1//"', "https://file/v1"), BASE),
    "timeout": ((5, 5.0), ("7.5", 7.5), ("12", 12.0), 30.0),
    "max_concurrency": ((2.7, 2), (" 3 ", 3), ("4.9", 4), 8),
    "max_retries": ((True, 1), ("0", 0), ("true", 1), 3),
    "deadline": ((90, 90.0), ("1e2", 100.0), ("45.5", 45.5), 60.0),
    "locale": (("vi", "vi"), (" vi-VN ", "vi-VN"), ("5", "5"), "en"),
    "ca_bundle": (("/arg.pem", "/arg.pem"), ("/env.pem", "/env.pem"), ("5", 5), None),
}
LEVELS = ["argument", "environment", "file", "default"]


@pytest.mark.parametrize("name", SOURCES)
@pytest.mark.parametrize("highest", LEVELS)
def test_each_setting_comes_from_the_first_source_that_has_it(sandbox, name, highest):
    (arg, from_arg), (env, from_env), (literal, from_file), default = SOURCES[name]
    level = LEVELS.index(highest)
    kwargs = {"api_key": KEY}
    if level <= 0:
        kwargs[name] = arg
    if level <= 1:
        sandbox.setenv(**{name: env})
    if level <= 2:
        sandbox.write(sandbox.local, f"[default]\n{name} = {literal}\n")
    expected = (from_arg, from_env, from_file, default)[level]
    value = getattr(vc.resolve(**kwargs), name)
    assert value == expected and type(value) is type(expected)


@pytest.mark.parametrize("blank", ["", "   ", "\t\n"])
def test_blank_environment_values_count_as_unset(sandbox, blank):
    sandbox.setenv(timeout=blank, locale=blank, api_key=blank)
    sandbox.write(sandbox.local, '[default]\nlocale = "vi"\napi_key = "file-key"\n')
    record = vc.resolve()
    assert (record.api_key, record.timeout, record.locale) == ("file-key", 30.0, "vi")


def test_file_entries_count_whatever_their_value(sandbox):
    sandbox.setenv(api_key=KEY)
    sandbox.write(sandbox.local, '[default]\nlocale = ""\nca_bundle = false\nmax_retries = 0\n')
    record = vc.resolve()
    assert (record.locale, record.ca_bundle, record.max_retries) == ("", False, 0)


def test_api_key_sources(sandbox):
    sandbox.write(sandbox.local, '[default]\napi_key = " from-file "\n')
    assert vc.resolve().api_key == "from-file"
    sandbox.setenv(api_key="  from-env  ")
    assert vc.resolve().api_key == "from-env"
    assert vc.resolve(api_key=" from-arg\t").api_key == "from-arg"


def test_empty_key_argument_does_not_fall_back(sandbox):
    sandbox.setenv(api_key=KEY)
    with pytest.raises(ConfigurationError) as info:
        vc.resolve(api_key="")
    assert str(info.value).startswith("Thiếu API key. Đã tìm theo thứ tự:\n")


def test_values_only_the_argument_or_the_defaults_can_set(sandbox):
    sandbox.setenv(api_key=KEY, transport="env", cache_max_entries="1", cache_max_bytes="1", profile="")
    sandbox.write(sandbox.local, '[default]\ntransport = "file"\ncache_max_entries = 1\ncache_max_bytes = 2\n')
    record = vc.resolve()
    assert (record.transport, record.cache_max_entries, record.cache_max_bytes) == (None, 512, 268435456)
    transport = object()
    assert vc.resolve(transport=transport).transport is transport


@pytest.mark.parametrize(
    ("kwargs", "field", "expected"),
    [
        ({"timeout": 5}, "timeout", 5.0),
        ({"timeout": fractions.Fraction(3, 2)}, "timeout", 1.5),
        ({"deadline": decimal.Decimal("2.5")}, "deadline", 2.5),
        ({"max_concurrency": decimal.Decimal("3.7")}, "max_concurrency", 3),
        ({"max_retries": -2.9}, "max_retries", -2),
        ({"max_concurrency": False}, "max_concurrency", 0),
    ],
)
def test_numeric_arguments_are_converted(sandbox, kwargs, field, expected):
    value = getattr(vc.resolve(api_key=KEY, **kwargs), field)
    assert value == expected and type(value) is type(expected)


@pytest.mark.parametrize(
    ("kwargs", "match"),
    [
        ({"timeout": "5"}, r"^Argument 'timeout' has incorrect type \(expected float, got str\)$"),
        ({"deadline": [1]}, r"'deadline'.*expected float, got list"),
        ({"max_retries": "3"}, r"'max_retries'.*expected int, got str"),
        ({"max_concurrency": 1j}, r"'max_concurrency'.*expected int, got complex"),
        ({"base_url": Text("https://x")}, r"'base_url'.*expected str, got Text"),
        ({"api_key": b"key"}, r"'api_key'.*expected str, got bytes"),
        ({"locale": 5}, r"'locale'.*expected str, got int"),
        ({"profile": 1}, r"'profile'.*expected str, got int"),
        ({"ca_bundle": pathlib.Path("/ca.pem")}, r"'ca_bundle'.*expected str, got PosixPath"),
        # conversions are checked before the exact types, each in parameter order
        ({"api_key": 1, "timeout": "x"}, r"'timeout'"),
        ({"api_key": 1, "deadline": "x"}, r"'deadline'"),
        ({"deadline": "x", "max_concurrency": "y"}, r"'max_concurrency'"),
        ({"ca_bundle": 1, "api_key": 2}, r"'api_key'"),
        ({"profile": 1, "locale": 2}, r"'locale'"),
        # the call must fit the signature
        ({"key": KEY}, r"^resolve\(\) got an unexpected keyword argument 'key'$"),
    ],
)
def test_wrong_argument_types_are_refused(sandbox, kwargs, match):
    with pytest.raises(TypeError, match=match):
        vc.resolve(**kwargs)


def test_positional_arguments_are_refused(sandbox):
    with pytest.raises(TypeError, match=r"^resolve\(\) takes 0 positional arguments but 1 was given$"):
        vc.resolve(KEY)


def test_float_overflow_of_an_argument_passes_unchanged(sandbox):
    with pytest.raises(OverflowError):
        vc.resolve(api_key=KEY, timeout=10**400)


# source, setting, raw value (environment text or TOML literal), message, cause
CONVERSION_ERRORS = [
    ("env", "max_concurrency", "8.5", "`max_concurrency` phải là int, nhận được '8.5'.", ValueError),
    ("env", "timeout", "fast", "`timeout` phải là float, nhận được 'fast'.", ValueError),
    ("env", "deadline", "  1,5 ", "`deadline` phải là float, nhận được '1,5'.", ValueError),
    ("file", "timeout", '"30s"', "`timeout` phải là float, nhận được '30s'.", ValueError),
    ("file", "max_retries", "[1]", "`max_retries` phải là int, nhận được [1].", TypeError),
    ("file", "max_concurrency", "nan", "`max_concurrency` phải là int, nhận được nan.", ValueError),
    ("file", "deadline", "1979-05-27",
     "`deadline` phải là float, nhận được datetime.date(1979, 5, 27).", TypeError),
    ("file", "timeout", "{ seconds = 3 }", "`timeout` phải là float, nhận được {'seconds': 3}.", TypeError),
]


@pytest.mark.parametrize(("source", "name", "raw", "message", "cause"), CONVERSION_ERRORS)
def test_unconvertible_values_raise_configuration_error(sandbox, source, name, raw, message, cause):
    sandbox.setenv(api_key=KEY)
    if source == "env":
        sandbox.setenv(**{name: raw})
    else:
        sandbox.write(sandbox.local, f"[default]\n{name} = {raw}\n")
    with pytest.raises(ConfigurationError) as info:
        vc.resolve()
    error = info.value
    assert (str(error), error.code) == (message, "VM_CONFIG")
    assert type(error.__cause__) is cause
    assert error.__suppress_context__


def test_infinite_integer_setting_passes_the_overflow_unchanged(sandbox):
    sandbox.write(sandbox.local, f'[default]\napi_key = "{KEY}"\nmax_retries = inf\n')
    with pytest.raises(OverflowError):
        vc.resolve()


@pytest.mark.parametrize(
    ("env", "message_start"),
    [
        ({"timeout": "x", "deadline": "y", "max_retries": "z"}, "`timeout`"),
        ({"max_retries": "z", "deadline": "y"}, "`max_retries`"),
        ({"api_key": "", "base_url": "ftp://x", "timeout": "x"}, "Thiếu API key."),
        ({"base_url": "ftp://x", "timeout": "x"}, "`base_url`"),
        ({"api_key": "a b", "base_url": "ftp://x"}, "API key chứa khoảng trắng."),
    ],
)
def test_the_first_failing_step_is_reported(sandbox, env, message_start):
    sandbox.setenv(**{"api_key": KEY, **env})
    with pytest.raises(ConfigurationError) as info:
        vc.resolve()
    assert str(info.value).startswith(message_start)


@pytest.mark.parametrize(("name", "literal", "type_name"), [("api_key", "12345", "int"), ("base_url", "[1]", "list")])
def test_non_text_key_or_url_from_the_file_is_a_type_error(sandbox, name, literal, type_name):
    if name != "api_key":
        sandbox.setenv(api_key=KEY)
    sandbox.write(sandbox.local, f"[default]\n{name} = {literal}\n")
    with pytest.raises(TypeError, match=rf"^Argument 'raw' has incorrect type \(expected str, got {type_name}\)$"):
        vc.resolve()


# --- profiles --------------------------------------------------------------------

PROFILE_FILE = """
[default]
api_key = "base-key"
timeout = 1
profile = "slow"

[profile.fast]
timeout = 5

[profile.slow]
timeout = 50
"""


@pytest.mark.parametrize(
    ("argument", "env", "timeout"),
    [
        (None, None, 1.0),  # the file's own `profile` key is not a profile choice
        ("fast", None, 5.0),
        ("fast", "slow", 5.0),
        ("", "slow", 50.0),
        (None, "  fast  ", 5.0),
        (None, "   ", 1.0),
    ],
)
def test_profile_from_argument_or_environment(sandbox, argument, env, timeout):
    sandbox.write(sandbox.local, PROFILE_FILE)
    if env is not None:
        sandbox.setenv(profile=env)
    assert vc.resolve(profile=argument).timeout == timeout


def test_settings_are_read_anew_on_every_call(sandbox):
    sandbox.setenv(api_key=KEY)
    sandbox.write(sandbox.local, "[default]\ntimeout = 1\n")
    assert vc.resolve().timeout == 1.0
    sandbox.write(sandbox.local, "[default]\ntimeout = 2\n")
    assert vc.resolve().timeout == 2.0
    sandbox.setenv(timeout="3")
    assert vc.resolve().timeout == 3.0
    sandbox.local.unlink()
    sandbox.monkeypatch.delenv("VELMORA_TIMEOUT")
    assert vc.resolve().timeout == 30.0


# --- names are looked up in the module at each use -----------------------------------


def test_rebound_constants_take_effect(sandbox):
    sandbox.monkeypatch.setattr(vc, "DEFAULT_TIMEOUT", 9.0)
    sandbox.monkeypatch.setattr(vc, "DEFAULT_BASE_URL", "http://localhost:1/v1/")
    sandbox.monkeypatch.setattr(vc, "_ENV_PREFIX", "OTHER_")
    sandbox.monkeypatch.setenv("OTHER_API_KEY", KEY)
    sandbox.monkeypatch.setenv("OTHER_MAX_RETRIES", "7")
    record = vc.resolve()
    assert (record.timeout, record.base_url, record.max_retries) == (9.0, "http://localhost:1/v1", 7)


def test_rebound_functions_take_effect(sandbox):
    calls = []
    sandbox.monkeypatch.setattr(vc, "_from_file", lambda profile: ({"locale": "vi", "api_key": KEY}, None))
    sandbox.monkeypatch.setattr(vc, "Config", lambda **fields: calls.append(fields) or "built")
    assert vc.resolve(profile="p") == "built"
    assert calls[0]["locale"] == "vi" and calls[0]["api_key"] == KEY


def endless():
    while True:
        yield {}


# What a rebound _from_file returns is unpacked as `settings, path = ...`:
# read item by item, so an endless iterator is refused at its third item.
@pytest.mark.parametrize(
    ("returned", "error", "message"),
    [
        (iter([{"api_key": KEY}, None]), None, None),
        (({},), ValueError, "not enough values to unpack (expected 2, got 1)"),
        (({}, None, None), ValueError, "too many values to unpack (expected 2)"),
        (endless(), ValueError, "too many values to unpack (expected 2)"),
        (5, TypeError, "'int' object is not iterable"),
    ],
    ids=["iterator", "short", "long", "endless", "not-iterable"],
)
def test_the_file_result_is_unpacked_as_a_pair(sandbox, returned, error, message):
    sandbox.monkeypatch.setattr(vc, "_from_file", lambda profile: returned)
    if error is None:
        assert vc.resolve().api_key == KEY
        return
    with pytest.raises(error) as caught:
        vc.resolve(api_key=KEY)
    assert str(caught.value) == message
