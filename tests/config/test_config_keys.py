"""The API key check, the base URL normalisation and the report of where a
missing key was looked for; the key never shows in any message."""

from __future__ import annotations

import pathlib
import sys
import types

import pytest

import velmora._core.config as vc
from velmora.exceptions import ConfigurationError

SHORT_MISSING = (
    "Thiếu API key. Truyền `velmora.client(api_key=...)` hoặc đặt biến môi trường `VELMORA_API_KEY`."
)
WHITESPACE = "API key chứa khoảng trắng. Kiểm tra lại lúc sao chép."


class Text(str):
    pass


def raised(call) -> ConfigurationError:
    with pytest.raises(ConfigurationError) as info:
        call()
    error = info.value
    assert error.code == "VM_CONFIG"
    assert error.__cause__ is None and error.__context__ is None
    return error


# --- validate_api_key ----------------------------------------------------------------


@pytest.mark.parametrize(
    ("raw", "key"),
    [
        ("k", "k"),
        ("a" * 128, "a" * 128),
        ("  " + "b" * 128 + "\t\n", "b" * 128),  # counted after stripping
        ("\u00a0\u3000key\u2028", "key"),
        ("!@#$%^&*()_+=-[]{}", "!@#$%^&*()_+=-[]{}"),
    ],
)
def test_valid_keys_are_returned_stripped(raw, key):
    assert vc.validate_api_key(raw) == key
    assert vc.validate_api_key(raw=raw, report="unused") == key


@pytest.mark.parametrize(
    ("raw", "report", "message"),
    [
        (None, None, SHORT_MISSING),
        ("", None, SHORT_MISSING),
        ("   ", None, SHORT_MISSING),
        ("\t\u00a0\n", "", SHORT_MISSING),
        (None, "the report", "the report"),
        (" ", "the report", "the report"),
        ("a" * 129, "the report", "API key dài bất thường (129 ký tự). Kiểm tra lại giá trị."),
        (" " + "é" * 300 + " ", None, "API key dài bất thường (300 ký tự). Kiểm tra lại giá trị."),
        ("a b" * 50, None, "API key dài bất thường (150 ký tự). Kiểm tra lại giá trị."),  # length first
        ("ab cd", None, WHITESPACE),
        ("ab\tcd", None, WHITESPACE),
        ("ab\u00a0cd", None, WHITESPACE),
        ("ab\u2029cd", None, WHITESPACE),
        ("ab\x1fcd", None, WHITESPACE),
    ],
)
def test_refused_keys(raw, report, message):
    error = raised(lambda: vc.validate_api_key(raw, report=report))
    assert str(error) == message


def test_longest_key_is_read_from_the_module(monkeypatch):
    monkeypatch.setattr(vc, "_MAX_KEY_LEN", 4)
    assert vc.validate_api_key("abcd") == "abcd"
    assert str(raised(lambda: vc.validate_api_key("abcde"))) == (
        "API key dài bất thường (5 ký tự). Kiểm tra lại giá trị."
    )


@pytest.mark.parametrize(
    ("call", "match"),
    [
        (lambda: vc.validate_api_key(Text("k")), r"'raw'.*expected str, got Text"),
        (lambda: vc.validate_api_key(123), r"'raw'.*expected str, got int"),
        (lambda: vc.validate_api_key("k", report=b"r"), r"'report'.*expected str, got bytes"),
        (lambda: vc.validate_api_key("k", "report"), r"takes 1 positional argument but 2 were given"),
        (lambda: vc._normalize_base_url(None), r"'raw'.*expected str, got NoneType"),
        (lambda: vc._normalize_base_url(Text("https://x")), r"'raw'.*expected str, got Text"),
    ],
)
def test_checks_refuse_wrong_types(call, match):
    with pytest.raises(TypeError, match=match):
        call()


# --- _normalize_base_url --------------------------------------------------------------


@pytest.mark.parametrize(
    ("raw", "url"),
    [
        ("  https://api.example.invalid/v1///  ", "https://api.example.invalid/v1"),
        ("http://127.0.0.1:8080", "http://127.0.0.1:8080"),
        ("https://h/v1?x=1/", "https://h/v1?x=1"),
        ("\thttp://h/ /", "http://h/ "),
    ],
)
def test_base_url_is_cleaned(raw, url):
    assert vc._normalize_base_url(raw) == url


@pytest.mark.parametrize(
    ("raw", "shown"),
    [
        ("", "''"),
        ("https://", "'https://'"),  # "https:" once the slashes are gone
        ("HTTP://h/v1", "'HTTP://h/v1'"),
        ("HTTPS://h", "'HTTPS://h'"),
        (" ftp://h/ ", "' ftp://h/ '"),  # quoted as received
        ("api.example.invalid/v1", "'api.example.invalid/v1'"),
    ],
)
def test_base_url_without_http_scheme_is_refused(raw, shown):
    error = raised(lambda: vc._normalize_base_url(raw))
    assert str(error) == f"`base_url` phải bắt đầu bằng http:// hoặc https://, nhận được {shown}."


# --- the missing-key report --------------------------------------------------------------

HEAD = [
    "Thiếu API key. Đã tìm theo thứ tự:",
    "  1. tham số  velmora.client(api_key=...)  — không truyền",
    "  2. env      VELMORA_API_KEY              — không đặt",
]
MISSING = "không tồn tại"
USED = "có file, nhưng trong đó không có `api_key`"
SHADOWED = "KHÔNG ĐƯỢC ĐỌC — file ở trên đã che nó"
NO_FILE_ADVICE = (
    'Đặt `VELMORA_API_KEY`, hoặc tạo một trong hai file trên với nội dung `[default]` và `api_key = "..."`.'
)


def report(candidates: list[tuple[pathlib.Path, str]], used: pathlib.Path | None) -> str:
    lines = list(HEAD)
    lines += [f"  {n}. file     {path}  — {state}" for n, (path, state) in enumerate(candidates, 3)]
    lines.append("")
    if used is None:
        lines.append(NO_FILE_ADVICE)
    else:
        lines.append(f"Đặt `VELMORA_API_KEY`, hoặc thêm `api_key` vào `[default]` của {used}.")
    return "\n".join(lines)


def test_report_text_with_a_known_working_and_home_directory(monkeypatch):
    class AppPath(type(pathlib.Path())):
        @classmethod
        def cwd(cls):
            return cls("/srv/app")

    monkeypatch.setattr(vc, "Path", AppPath)
    monkeypatch.setattr(vc, "sys", types.SimpleNamespace(platform="linux"))
    monkeypatch.delenv("XDG_CONFIG_HOME", raising=False)
    monkeypatch.setenv("HOME", "/root")
    assert vc._missing_key_report(None, None) == (
        "Thiếu API key. Đã tìm theo thứ tự:\n"
        "  1. tham số  velmora.client(api_key=...)  — không truyền\n"
        "  2. env      VELMORA_API_KEY              — không đặt\n"
        "  3. file     /srv/app/velmora.toml  — không tồn tại\n"
        "  4. file     /root/.config/velmora/config.toml  — không tồn tại\n"
        "\n"
        "Đặt `VELMORA_API_KEY`, hoặc tạo một trong hai file trên với nội dung `[default]` và `api_key = \"...\"`."
    )
    assert vc._missing_key_report("fast", pathlib.Path("/srv/app/velmora.toml")) == (
        "Thiếu API key. Đã tìm theo thứ tự:\n"
        "  1. tham số  velmora.client(api_key=...)  — không truyền\n"
        "  2. env      VELMORA_API_KEY              — không đặt\n"
        "  3. file     /srv/app/velmora.toml  — có file, nhưng trong đó không có `api_key`\n"
        "  4. file     /root/.config/velmora/config.toml  — KHÔNG ĐƯỢC ĐỌC — file ở trên đã che nó\n"
        "\n"
        "Đặt `VELMORA_API_KEY`, hoặc thêm `api_key` vào `[default]` của /srv/app/velmora.toml."
    )


def test_resolve_without_any_key_or_file(sandbox):
    error = raised(vc.resolve)
    assert str(error) == report([(sandbox.local, MISSING), (sandbox.user, MISSING)], None)


@pytest.mark.parametrize(
    ("files", "env", "states", "used"),
    [
        # the first candidate used: the later one is never read
        (["local"], {}, [USED, SHADOWED], "local"),
        (["local", "user"], {}, [USED, SHADOWED], "local"),
        # the first one missing, the second used
        (["user"], {}, [MISSING, USED], "user"),
        # a blank key argument or variable does not change the fixed lines
        (["user"], {"api_key": "  "}, [MISSING, USED], "user"),
    ],
)
def test_resolve_report_names_the_file_that_was_used(sandbox, files, env, states, used):
    for name in files:
        sandbox.write(getattr(sandbox, name), '[default]\napi_key = ""\n')
    sandbox.setenv(**env)
    error = raised(lambda: vc.resolve(api_key=" " if env else None))
    candidates = list(zip([sandbox.local, sandbox.user], states))
    assert str(error) == report(candidates, getattr(sandbox, used))


@pytest.mark.parametrize("appdata", [None, ""])
def test_report_on_windows_without_appdata_lists_one_file(sandbox, appdata):
    sandbox.monkeypatch.setattr(vc, "sys", types.SimpleNamespace(platform="win32"))
    if appdata is not None:
        sandbox.monkeypatch.setenv("APPDATA", appdata)
    assert str(raised(vc.resolve)) == report([(sandbox.local, MISSING)], None)


def test_report_on_windows_with_appdata(sandbox):
    sandbox.monkeypatch.setattr(vc, "sys", types.SimpleNamespace(platform="win32"))
    appdata = sandbox.home / "AppData" / "Roaming"
    sandbox.monkeypatch.setenv("APPDATA", str(appdata))
    user = sandbox.write(appdata / "velmora" / "config.toml", "[default]\ntimeout = 1\n")
    assert str(raised(vc.resolve)) == report([(sandbox.local, MISSING), (user, USED)], user)


@pytest.mark.skipif(sys.platform != "linux", reason="needs file names of arbitrary bytes")
def test_report_keeps_undecodable_path_characters(sandbox):
    odd = pathlib.Path(sandbox.work / "d\udcff")
    odd.mkdir()
    sandbox.monkeypatch.chdir(odd)
    text = vc._missing_key_report(None, None)
    assert f"  3. file     {odd / 'velmora.toml'}  — {MISSING}" in text.split("\n")


# --- the key never shows -------------------------------------------------------------------

SECRET = "sk-SECRET-7f3a9c"


def texts(error: BaseException):
    """Every text an exception and its chain show."""
    seen = error
    while seen is not None:
        yield str(seen)
        yield repr(seen)
        yield from (str(a) for a in seen.args)
        seen = seen.__cause__ or seen.__context__


@pytest.mark.parametrize(
    ("setup", "kwargs"),
    [
        ({"file": f'[default]\napi_key = "{SECRET}"\ntimeout = = 1\n'}, {}),
        ({"file": f'[default]\napi_key = "{SECRET}\x01"\n'}, {}),
        ({"file": f'[default]\napi_key = "{SECRET}"\n', "env": {"profile": "fast"}}, {}),
        ({"file": f'[default]\napi_key = "{SECRET}"\ntimeout = "x"\n'}, {}),
        ({"env": {"api_key": SECRET, "max_retries": "many"}}, {}),
        ({}, {"api_key": SECRET, "base_url": "ftp://x"}),
        ({}, {"api_key": SECRET * 10}),
        ({}, {"api_key": SECRET + " " + SECRET}),
        ({}, {"api_key": SECRET, "timeout": "slow"}),
        ({"file": f"[default]\napi_key = {len(SECRET)}\n"}, {}),
    ],
)
def test_key_is_never_part_of_a_message(sandbox, setup, kwargs):
    if "file" in setup:
        sandbox.write(sandbox.local, setup["file"])
    sandbox.setenv(**setup.get("env", {}))
    with pytest.raises((ConfigurationError, TypeError)) as info:
        vc.resolve(**kwargs)
    for text in texts(info.value):
        assert SECRET not in text and "SECRET" not in text


@pytest.mark.parametrize("raw", ["abc\x00def", "abc\x7fdef", "abc\u200bdef", "\x1bkey", "abc\u2011def", "abcđef"])
def test_keys_a_header_cannot_carry_are_refused_without_quoting_them(raw):
    with pytest.raises(ConfigurationError) as info:
        vc.validate_api_key(raw)
    assert str(info.value) == (
        "API key chứa ký tự không hợp lệ: chỉ dùng được chữ, số và ký hiệu ASCII in được. Kiểm tra lại lúc sao chép."
    )
    assert info.value.code == "VM_CONFIG"
    assert "abc" not in str(info.value)
