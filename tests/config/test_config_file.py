"""The configuration file: candidate paths, which file is read, profiles and
reading errors."""

from __future__ import annotations

import io
import os
import pathlib
import sys
import tomllib
import types

import pytest

import velmora._core.config as vc
from velmora.exceptions import ConfigurationError
from childrun import describe, run_python


def on_platform(sandbox, platform: str) -> None:
    sandbox.monkeypatch.setattr(vc, "sys", types.SimpleNamespace(platform=platform))


class UnreadablePath(type(pathlib.Path())):
    """A path whose file exists but cannot be opened (as permissions would
    make it for an ordinary user)."""

    error: type[BaseException] = PermissionError

    def open(self, *args, **kwargs):
        raise self.error(13, "Permission denied", str(self))


# --- candidate paths -------------------------------------------------------------------


@pytest.mark.parametrize(
    ("platform", "env", "user_file"),
    [
        ("linux", {}, "{home}/.config/velmora/config.toml"),
        ("linux", {"XDG_CONFIG_HOME": ""}, "{home}/.config/velmora/config.toml"),
        ("linux", {"XDG_CONFIG_HOME": "/xdg/conf"}, "/xdg/conf/velmora/config.toml"),
        ("linux", {"XDG_CONFIG_HOME": "rel ative"}, "rel ative/velmora/config.toml"),
        ("linux", {"XDG_CONFIG_HOME": "~/ x "}, "~/ x /velmora/config.toml"),  # used as it is
        ("darwin", {"APPDATA": "/appdata"}, "{home}/.config/velmora/config.toml"),
        ("win32", {"APPDATA": "/appdata", "XDG_CONFIG_HOME": "/xdg"}, "/appdata/velmora/config.toml"),
        ("win32", {"APPDATA": ""}, None),
        ("win32", {}, None),
    ],
)
def test_candidate_paths_per_platform(sandbox, platform, env, user_file):
    on_platform(sandbox, platform)
    for name, value in env.items():
        sandbox.monkeypatch.setenv(name, value)
    expected = [sandbox.local]
    if user_file is not None:
        expected.append(pathlib.Path(user_file.format(home=sandbox.home)))
    for profile in (None, "fast"):
        paths = vc._config_paths(profile)
        assert type(paths) is list and paths == expected
        assert all(isinstance(p, pathlib.Path) for p in paths)
    assert vc._config_paths(None) is not vc._config_paths(None)


@pytest.mark.parametrize("function", [vc._config_paths, vc._from_file])
def test_profile_argument_must_be_text_or_none(function):
    with pytest.raises(TypeError, match=r"'profile'.*expected str, got bytes"):
        function(b"fast")


# --- which file is read ------------------------------------------------------------------


def test_no_file_anywhere(sandbox):
    assert vc._from_file(None) == ({}, None)
    assert vc._from_file("fast") == ({}, None)  # a profile is not an error without a file


def test_only_the_first_existing_file_is_read(sandbox):
    sandbox.write(sandbox.local, "[default]\ntimeout = 1\n")
    sandbox.write(sandbox.user, '[default]\napi_key = "user-key"\ntimeout = 2\n')
    assert vc._from_file(None) == ({"timeout": 1}, sandbox.local)
    sandbox.setenv(api_key="env-key")
    assert vc.resolve().timeout == 1.0


def test_a_directory_named_like_the_file_is_passed_over(sandbox):
    sandbox.local.mkdir()
    sandbox.write(sandbox.user, "[default]\ntimeout = 2\n")
    assert vc._from_file(None) == ({"timeout": 2}, sandbox.user)


def test_dangling_link_is_passed_over(sandbox):
    sandbox.local.symlink_to(sandbox.work / "gone.toml")
    assert vc._from_file(None) == ({}, None)


def test_the_per_user_file_of_windows(sandbox):
    on_platform(sandbox, "win32")
    appdata = sandbox.home / "AppData"
    sandbox.monkeypatch.setenv("APPDATA", str(appdata))
    path = sandbox.write(appdata / "velmora" / "config.toml", '[default]\nlocale = "vi"\n')
    assert vc._from_file(None) == ({"locale": "vi"}, path)


def test_unknown_keys_and_tables_are_kept_but_ignored(sandbox):
    sandbox.write(sandbox.local, '[default]\napi_key = "k"\nextra = 1\n[other]\ntimeout = 9\n')
    assert vc._from_file(None)[0] == {"api_key": "k", "extra": 1}
    assert vc.resolve().timeout == 30.0


# --- profiles -----------------------------------------------------------------------------

PROFILES = """
[default]
timeout = 1
max_retries = 2
locale = { a = 1, b = 2 }

[profile.fast]
timeout = 5
locale = { a = 3 }

[profile.bare]
"""


@pytest.mark.parametrize(
    ("profile", "settings"),
    [
        (None, {"timeout": 1, "max_retries": 2, "locale": {"a": 1, "b": 2}}),
        ("", {"timeout": 1, "max_retries": 2, "locale": {"a": 1, "b": 2}}),
        # a profile's value replaces the base value whole, one level deep
        ("fast", {"timeout": 5, "max_retries": 2, "locale": {"a": 3}}),
        ("bare", {"timeout": 1, "max_retries": 2, "locale": {"a": 1, "b": 2}}),
    ],
)
def test_profile_overlays_the_default_table(sandbox, profile, settings):
    sandbox.write(sandbox.local, PROFILES)
    assert vc._from_file(profile) == (settings, sandbox.local)


def test_profile_without_a_default_table(sandbox):
    sandbox.write(sandbox.local, "[profile.fast]\ntimeout = 5\n")
    assert vc._from_file("fast") == ({"timeout": 5}, sandbox.local)
    assert vc._from_file(None) == ({}, sandbox.local)


@pytest.mark.parametrize(
    ("content", "profile"),
    [
        ("[default]\ntimeout = 1\n", "fast"),  # no profile table at all
        (PROFILES, "slow"),
        (PROFILES, "Fast"),  # names are case-sensitive
        (PROFILES, " fast"),  # and an argument is not trimmed
        ("", "fast"),
    ],
)
def test_missing_profile(sandbox, content, profile):
    sandbox.write(sandbox.local, content)
    with pytest.raises(ConfigurationError) as info:
        vc._from_file(profile)
    error = info.value
    assert str(error) == f"Không có profile `{profile}` trong {sandbox.local}."
    assert error.code == "VM_CONFIG"
    assert error.__cause__ is None and error.__context__ is None


def test_missing_profile_through_resolve_names_the_used_file(sandbox):
    sandbox.write(sandbox.user, "[default]\n")
    sandbox.setenv(api_key="k", profile="fast")
    with pytest.raises(ConfigurationError, match=r"^Không có profile `fast` trong .*/config\.toml\.$"):
        vc.resolve()


@pytest.mark.parametrize(
    ("content", "profile", "error"),
    [
        ("default = 5\n", None, TypeError),
        ('default = "ab"\n', None, ValueError),
        ("profile = 5\n", "fast", AttributeError),
        ("[profile]\nfast = 3\n", "fast", TypeError),
        ('[profile]\nfast = "xy"\n', "fast", ValueError),
    ],
)
def test_tables_of_the_wrong_kind_pass_the_interpreter_error(sandbox, content, profile, error):
    sandbox.write(sandbox.local, content)
    with pytest.raises(error) as info:
        vc._from_file(profile)
    assert not isinstance(info.value, ConfigurationError)


# --- reading ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("content", "cause"),
    [
        ("[default]\ntimeout = = 3\n", tomllib.TOMLDecodeError),
        ("[default\n", tomllib.TOMLDecodeError),
        (b'[default]\nlocale = "\xff"\n', UnicodeDecodeError),
    ],
)
def test_unparsable_file(sandbox, content, cause):
    sandbox.write(sandbox.local, content)
    sandbox.setenv(api_key="k")
    with pytest.raises(ConfigurationError) as info:
        vc.resolve()
    error = info.value
    assert type(error.__cause__) is cause
    assert str(error) == f"Không đọc được file cấu hình {sandbox.local}: {error.__cause__}"
    assert error.code == "VM_CONFIG"


def test_load_toml_returns_the_document(sandbox):
    path = sandbox.write(sandbox.local, '[default]\ntimeout = 1.5\n[profile.a]\nlocale = "vi"\n')
    assert vc._load_toml(path) == {"default": {"timeout": 1.5}, "profile": {"a": {"locale": "vi"}}}


@pytest.mark.parametrize(
    "make",
    [
        lambda s: s.work / "missing.toml",
        lambda s: s.work,  # a directory
        lambda s: UnreadablePath(s.write(s.local, "[default]\n")),
    ],
    ids=["missing", "directory", "permission"],
)
def test_load_toml_unreadable_file_is_empty(sandbox, make):
    assert vc._load_toml(make(sandbox)) == {}


def test_load_toml_passes_interrupts_unchanged(sandbox):
    class Interrupted(UnreadablePath):
        error = KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        vc._load_toml(Interrupted(sandbox.write(sandbox.local, "[default]\n")))


class CloseFails(io.BufferedReader):
    """A binary stream that closes, then raises `close_error` if one is set."""

    close_error: BaseException | None = None

    def close(self):
        super().close()
        if self.close_error is not None:
            raise self.close_error


@pytest.mark.parametrize(
    ("content", "close_error", "outcome", "context"),
    [
        ("[default]\ntimeout = 1.5\n", None, {"default": {"timeout": 1.5}}, None),
        ("[default\n", None, ConfigurationError, None),
        ("[default]\ntimeout = 1.5\n", OSError("close failed"), {}, None),  # closing counts as reading
        ("[default\n", OSError("close failed"), {}, None),  # the close error replaces the parse error
        ("[default\n", KeyboardInterrupt(), KeyboardInterrupt, tomllib.TOMLDecodeError),
    ],
    ids=["parsed", "unparsable", "close fails", "close fails after a parse error", "interrupt while closing"],
)
def test_load_toml_closes_the_file_on_every_way_out(sandbox, content, close_error, outcome, context):
    seen = []

    class WatchedPath(type(pathlib.Path())):
        def open(self, mode="r", *args, **kwargs):
            assert mode == "rb"
            stream = type("Stream", (CloseFails,), {"close_error": close_error})(io.FileIO(self, mode))
            seen.append(stream)
            return stream

    path = WatchedPath(sandbox.write(sandbox.local, content))
    if isinstance(outcome, dict):
        assert vc._load_toml(path) == outcome
    else:
        with pytest.raises(outcome) as info:
            vc._load_toml(path)
        if context is not None:
            assert isinstance(info.value.__context__, context)
    assert len(seen) == 1 and seen[0].closed


def test_unreadable_file_still_counts_as_the_one_used(sandbox):
    sandbox.write(sandbox.local, '[default]\napi_key = "hidden"\n')
    sandbox.write(sandbox.user, '[default]\napi_key = "user-key"\n')
    sandbox.monkeypatch.setattr(vc, "Path", UnreadablePath)
    assert vc._from_file(None) == ({}, sandbox.local)
    with pytest.raises(ConfigurationError, match=r"^Không có profile `fast` trong "):
        vc._from_file("fast")
    with pytest.raises(ConfigurationError) as info:
        vc.resolve()
    assert f"3. file     {sandbox.local}  — có file, nhưng trong đó không có `api_key`\n" in str(info.value)
    sandbox.setenv(api_key="env-key")
    assert vc.resolve().api_key == "env-key"


@pytest.mark.skipif(os.name != "posix" or os.geteuid() == 0, reason="needs file permissions that bind")
def test_file_without_read_permission(sandbox):
    path = sandbox.write(sandbox.local, '[default]\napi_key = "hidden"\n')
    path.chmod(0)
    try:
        assert vc._from_file(None) == ({}, path)
    finally:
        path.chmod(0o600)


def test_toml_reader_is_imported_at_first_use(sandbox):
    sandbox.setenv(api_key="k")
    sandbox.monkeypatch.setitem(sys.modules, "tomllib", None)
    assert vc.resolve().api_key == "k"  # no file: nothing to parse
    sandbox.write(sandbox.local, "[default]\n")
    with pytest.raises(ImportError) as info:
        vc.resolve()
    assert not isinstance(info.value, ConfigurationError)


def test_importing_the_module_does_not_import_the_toml_reader():
    code = "import sys, velmora._core.config; print('tomllib' in sys.modules)"
    src = pathlib.Path(vc.__file__).parents[2]
    env = {**os.environ, "PYTHONPATH": str(src)}
    out = run_python(["-c", code], env=env)
    assert out.stdout.strip() == "False", describe(out)
