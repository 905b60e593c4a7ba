"""The per-user cache file of the trading calendar."""

from __future__ import annotations

import datetime as dt
import io
import json
import os
import stat
import sys
import tempfile
from pathlib import Path

import pytest

from velmora._core.calendar import trading

D = dt.date
NOW = 1735689600.5
READ_FAILED = "Cache lich giao dich khong doc duoc, bo qua."
WRITE_FAILED = "Khong ghi duoc cache lich giao dich, bo qua."


@pytest.fixture
def frozen_clock(monkeypatch):
    monkeypatch.setattr(trading, "_epoch_now", lambda: NOW)
    return NOW


@pytest.fixture
def write_file(cache_dir):
    """Writes the cache file with the given bytes (or JSON value)."""

    def write(content):
        cache_dir.mkdir(parents=True, exist_ok=True)
        if not isinstance(content, bytes):
            content = json.dumps(content).encode()
        (cache_dir / "calendar.json").write_bytes(content)

    return write


def payload(saved_at=NOW, sessions=("2025-01-02", "2025-01-03"), **members):
    return {"version": 1, "saved_at": saved_at, "sessions": list(sessions), **members}


# --- location ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "platform, env, expected",
    [
        ("linux", {"XDG_CACHE_HOME": "/srv/xdg"}, "/srv/xdg/velmora"),
        ("linux", {"XDG_CACHE_HOME": "relative/xdg"}, "relative/xdg/velmora"),
        ("linux", {"XDG_CACHE_HOME": ""}, "~/.cache/velmora"),
        ("linux", {}, "~/.cache/velmora"),
        ("freebsd14", {}, "~/.cache/velmora"),
        ("darwin", {"XDG_CACHE_HOME": "/srv/xdg"}, "~/Library/Caches/velmora"),
        ("win32", {"LOCALAPPDATA": "/srv/local", "XDG_CACHE_HOME": "/srv/xdg"}, "/srv/local/velmora"),
        ("win32", {"LOCALAPPDATA": ""}, "~/AppData/Local/velmora"),
        ("win32", {}, "~/AppData/Local/velmora"),
    ],
)
def test_cache_location(monkeypatch, isolated_env, platform, env, expected):
    monkeypatch.setattr(sys, "platform", platform)
    monkeypatch.delenv("XDG_CACHE_HOME", raising=False)
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    want = Path(expected.replace("~", str(isolated_env)))
    assert trading._cache_dir() == want
    assert trading.cache_path() == want / "calendar.json"
    assert isinstance(trading.cache_path(), Path)
    assert not want.exists()                                 # nothing created


def test_location_follows_the_environment_at_each_call(monkeypatch, tmp_path):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "a"))
    assert trading.cache_path() == tmp_path / "a" / "velmora" / "calendar.json"
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "b"))
    assert trading.cache_path() == tmp_path / "b" / "velmora" / "calendar.json"


# --- writing and reading back -----------------------------------------------------------


def test_save_writes_exact_bytes_private_file_and_reads_back(frozen_clock, cache_dir):
    assert trading.save_cached([D(2025, 1, 2), D(2025, 1, 3)]) is None
    path = cache_dir / "calendar.json"
    assert path.read_bytes() == (
        b'{"version":1,"saved_at":1735689600.5,"sessions":["2025-01-02","2025-01-03"]}'
    )
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert sorted(os.listdir(cache_dir)) == ["calendar.json"]
    assert trading.load_cached() == [D(2025, 1, 2), D(2025, 1, 3)]


def test_save_keeps_order_and_duplicates_and_reduces_datetimes(frozen_clock, cache_dir):
    trading.save_cached(iter([D(2025, 1, 3), dt.datetime(2025, 1, 2, 10, 0), D(2025, 1, 3)]))
    assert json.loads((cache_dir / "calendar.json").read_text())["sessions"] == [
        "2025-01-03", "2025-01-02", "2025-01-03"]
    assert trading.load_cached() == [D(2025, 1, 3), D(2025, 1, 2), D(2025, 1, 3)]


def test_empty_save_gives_empty_list(frozen_clock, cache_dir):
    trading.save_cached([])
    assert (cache_dir / "calendar.json").read_bytes() == b'{"version":1,"saved_at":1735689600.5,"sessions":[]}'
    assert trading.load_cached() == []


def test_save_replaces_the_previous_file(monkeypatch, cache_dir):
    monkeypatch.setattr(trading, "_epoch_now", lambda: 1.0)
    trading.save_cached([D(2025, 1, 2)])
    monkeypatch.setattr(trading, "_epoch_now", lambda: 2.25)
    trading.save_cached([D(2025, 1, 6)])
    assert (cache_dir / "calendar.json").read_bytes() == b'{"version":1,"saved_at":2.25,"sessions":["2025-01-06"]}'
    assert sorted(os.listdir(cache_dir)) == ["calendar.json"]


def test_cache_path_and_clock_are_looked_up_at_each_call(monkeypatch, tmp_path, cache_dir):
    target = tmp_path / "elsewhere" / "cal.json"
    monkeypatch.setattr(trading, "cache_path", lambda: target)
    monkeypatch.setattr(trading, "_epoch_now", lambda: 100.0)
    trading.save_cached([D(2025, 1, 2)])
    assert json.loads(target.read_text())["saved_at"] == 100.0
    assert not cache_dir.exists()
    assert trading.load_cached() == [D(2025, 1, 2)]
    monkeypatch.setattr(trading, "_epoch_now", lambda: 100.0 + 86400.5)
    assert trading.load_cached() is None


# --- freshness --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "age, max_age, fresh",
    [
        (86400, None, True),          # exactly one day old: still fresh
        (86401, None, False),
        (-3600, None, True),          # an hour in the future
        (-2 * 86400, None, False),    # two days in the future
        (0, 0, True),
        (0.5, 0, False),
        (-0.5, 0, False),
        (100, 100, True),             # an int maximum age is accepted
        (101, 100, False),
        (10**9, float("inf"), True),
        (0, float("nan"), False),     # a NaN maximum age makes every file stale
        (0, -1.0, False),
    ],
)
def test_freshness(monkeypatch, write_file, calendar_log, age, max_age, fresh):
    write_file(payload(saved_at=NOW - age))
    monkeypatch.setattr(trading, "_epoch_now", lambda: NOW)
    result = trading.load_cached() if max_age is None else trading.load_cached(max_age)
    assert result == ([D(2025, 1, 2), D(2025, 1, 3)] if fresh else None)
    assert calendar_log() == []


def test_default_max_age_and_argument_checking(monkeypatch):
    assert trading._DEFAULT_MAX_AGE_S == 86400.0
    assert trading.load_cached.__defaults__ == (86400.0,)
    touched = []
    monkeypatch.setattr(trading, "cache_path", lambda: touched.append(1))
    for bad in ("86400", None, [1]):
        with pytest.raises(TypeError, match="max_age_s"):
            trading.load_cached(bad)
    with pytest.raises(TypeError, match="max_age_s"):
        trading.load_cached(max_age_s="1")
    assert touched == []


# --- unusable files ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "content, logged",
    [
        (payload(version=2), False),
        ({"saved_at": NOW, "sessions": []}, False),                          # no version
        (payload(version="1"), False),
        ([payload()], False),                                                 # top-level array
        (payload() | {"sessions": {"a": "2025-01-02"}}, False),                # sessions as an object
        (payload() | {"sessions": "2025-01-02"}, False),                      # sessions as a string
        (payload(sessions=["2025-13-01"]), True),
        (payload(sessions=["2025-01-02", "02/01/2025"]), True),
        (payload(sessions=[None]), True),
        (payload(saved_at="yesterday"), True),
        (payload(saved_at=None), True),
        ({"version": 1, "sessions": []}, True),                               # no saved_at
        ({"version": 1, "saved_at": NOW}, True),                              # no sessions
        (b"{not json", True),
        (b"", True),
        (b'{"version":1,"saved_at":1735689600.5,"sessions":["\xff"]}', True),  # invalid UTF-8
        (b'{"version":1,"saved_at":NaN,"sessions":[]}', True),                # non-finite time stamps
        (b'{"version":1,"saved_at":Infinity,"sessions":[]}', True),
        (b'{"version":1,"saved_at":-Infinity,"sessions":[]}', True),
        (payload(saved_at="nan"), True),
        (payload(saved_at="inf"), True),
    ],
)
def test_unusable_file_gives_none(frozen_clock, write_file, calendar_log, content, logged):
    write_file(content)
    assert trading.load_cached() is None
    assert trading.load_cached(float("inf")) is None
    records = calendar_log()
    if logged:
        assert len(records) == 2                        # one per call
        record = records[0]
        assert record.levelname == "DEBUG" and record.getMessage() == READ_FAILED
        assert isinstance(record.exc_info[1], Exception)
    else:
        assert records == []


@pytest.mark.parametrize(
    "members",
    [
        {"version": 1.0},
        {"version": True},
        {"saved_at": str(NOW)},           # numeric text converts
        {"extra": "ignored"},
    ],
)
def test_accepted_variants(frozen_clock, write_file, calendar_log, members):
    write_file(payload(**members))
    assert trading.load_cached() == [D(2025, 1, 2), D(2025, 1, 3)]
    assert calendar_log() == []


def test_missing_file_is_silent(frozen_clock, cache_dir, calendar_log):
    assert trading.load_cached() is None
    cache_dir.mkdir(parents=True)
    assert trading.load_cached() is None
    assert calendar_log() == []


def test_unreadable_path_logs(frozen_clock, cache_dir, calendar_log):
    (cache_dir / "calendar.json").mkdir(parents=True)    # a directory in the file's place
    assert trading.load_cached() is None
    assert [r.getMessage() for r in calendar_log()] == [READ_FAILED]


def test_clock_failure_while_reading_is_logged(monkeypatch, write_file, calendar_log):
    write_file(payload())

    def broken():
        raise OSError("clock")

    monkeypatch.setattr(trading, "_epoch_now", broken)
    assert trading.load_cached() is None
    assert [r.getMessage() for r in calendar_log()] == [READ_FAILED]


def test_interrupt_while_reading_propagates(monkeypatch, write_file, calendar_log):
    write_file(payload())

    def interrupted():
        raise KeyboardInterrupt

    monkeypatch.setattr(trading, "_epoch_now", interrupted)
    with pytest.raises(KeyboardInterrupt):
        trading.load_cached()
    assert calendar_log() == []


# --- failures while writing ---------------------------------------------------------------


class OddDay:
    """A day whose text form cannot be written as JSON."""

    def isoformat(self):
        return object()


@pytest.mark.parametrize(
    "sessions, error",
    [
        ([D(2025, 1, 2), "2025-01-03"], AttributeError),
        (42, TypeError),
    ],
)
def test_payload_errors_propagate_before_touching_files(frozen_clock, tmp_path, sessions, error):
    with pytest.raises(error):
        trading.save_cached(sessions)
    assert not (tmp_path / "xdg").exists()


def test_clock_failure_while_saving_propagates(monkeypatch, tmp_path):
    def broken():
        raise OSError("clock")

    monkeypatch.setattr(trading, "_epoch_now", broken)
    with pytest.raises(OSError, match="clock"):
        trading.save_cached([D(2025, 1, 2)])
    assert not (tmp_path / "xdg").exists()


def _assert_one_write_record(records):
    assert len(records) == 1
    assert records[0].levelname == "DEBUG" and records[0].getMessage() == WRITE_FAILED
    assert isinstance(records[0].exc_info[1], Exception)


def test_uncreatable_directory_is_logged(frozen_clock, tmp_path, calendar_log):
    (tmp_path / "xdg").write_text("not a directory")
    assert trading.save_cached([D(2025, 1, 2)]) is None
    _assert_one_write_record(calendar_log())
    assert (tmp_path / "xdg").read_text() == "not a directory"


@pytest.mark.skipif(hasattr(os, "geteuid") and os.geteuid() == 0, reason="permissions do not bind root")
def test_read_only_directory_is_logged(frozen_clock, write_file, cache_dir, calendar_log):
    write_file(payload(sessions=["2024-12-31"]))
    before = (cache_dir / "calendar.json").read_bytes()
    cache_dir.chmod(0o500)
    try:
        assert trading.save_cached([D(2025, 1, 2)]) is None
    finally:
        cache_dir.chmod(0o700)
    _assert_one_write_record(calendar_log())
    assert sorted(os.listdir(cache_dir)) == ["calendar.json"]
    assert (cache_dir / "calendar.json").read_bytes() == before


@pytest.mark.parametrize("failure", ["create", "rename", "serialise"])
def test_failed_write_removes_temporary_and_keeps_previous_file(
    monkeypatch, frozen_clock, write_file, cache_dir, calendar_log, failure
):
    write_file(payload(sessions=["2024-12-31"]))
    before = (cache_dir / "calendar.json").read_bytes()
    sessions = [D(2025, 1, 2)]
    if failure == "create":                     # the directory refuses new files
        def refuse_create(**options):
            assert options == {"dir": str(cache_dir), "prefix": "._calendar-", "suffix": ".tmp"}
            raise PermissionError("read-only directory")

        monkeypatch.setattr(tempfile, "mkstemp", refuse_create)
    elif failure == "rename":
        def refuse(src, dst):
            assert Path(src).parent == cache_dir
            assert Path(src).name.startswith("._calendar-") and src.endswith(".tmp")
            assert stat.S_IMODE(os.stat(src).st_mode) == 0o600
            raise PermissionError("read-only")

        monkeypatch.setattr(os, "replace", refuse)
    else:
        sessions.append(OddDay())
    assert trading.save_cached(sessions) is None
    _assert_one_write_record(calendar_log())
    assert sorted(os.listdir(cache_dir)) == ["calendar.json"]
    assert (cache_dir / "calendar.json").read_bytes() == before


def test_interrupt_while_writing_propagates_after_clean_up(monkeypatch, frozen_clock, cache_dir, calendar_log):
    def interrupted(src, dst):
        raise KeyboardInterrupt

    monkeypatch.setattr(os, "replace", interrupted)
    with pytest.raises(KeyboardInterrupt):
        trading.save_cached([D(2025, 1, 2)])
    assert os.listdir(cache_dir) == []
    assert calendar_log() == []


class CloseFails(io.TextIOWrapper):
    """A text stream that closes, then raises `error`."""

    error: BaseException

    def close(self):
        super().close()
        raise self.error


def _raising(error, before=None):
    """A stand-in that calls `before` with its arguments, if given, then raises `error`."""

    def stand_in(*args, **kwargs):
        if before is not None:
            before(*args)
        raise error

    return stand_in


def _after_a_failure(stage, error, patch):
    """Makes the save fail at `stage`, then raise `error` while it cleans up
    after that failure: closing the descriptor the stream could not be opened
    on, closing the stream the payload could not be written to, or removing
    the temporary file that could not be moved.  Each clean-up does its work
    before it raises, so that nothing is left behind.  Returns the sessions
    to save and the failure the clean-up follows."""
    if stage == "open":
        patch.setattr(os, "fdopen", _raising(OSError("no stream")))
        patch.setattr(os, "close", _raising(error, before=os.close))
        return [D(2025, 1, 2)], OSError
    if stage == "write":
        stream = type("Stream", (CloseFails,), {"error": error})
        patch.setattr(os, "fdopen", lambda fd, mode, **options: stream(io.FileIO(fd, mode), **options))
        return [D(2025, 1, 2), OddDay()], TypeError
    patch.setattr(os, "replace", _raising(PermissionError("read-only")))
    patch.setattr(os, "unlink", _raising(error, before=os.unlink))
    return [D(2025, 1, 2)], None  # the move's failure was handled (logged) before the removal


@pytest.mark.parametrize("stage", ["open", "write", "remove"])
@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, OSError])
def test_clean_up_after_a_failed_write_swallows_ordinary_errors_only(
    monkeypatch, frozen_clock, write_file, cache_dir, calendar_log, stage, error
):
    write_file(payload(sessions=["2024-12-31"]))
    before = (cache_dir / "calendar.json").read_bytes()
    with monkeypatch.context() as patch:
        sessions, first_failure = _after_a_failure(stage, error("clean-up"), patch)
        if issubclass(error, Exception):
            assert trading.save_cached(sessions) is None
        else:
            with pytest.raises(error) as info:
                trading.save_cached(sessions)
    if issubclass(error, Exception):
        _assert_one_write_record(calendar_log())
    else:
        assert str(info.value) == "clean-up"
        if first_failure is None:
            assert info.value.__context__ is None
            _assert_one_write_record(calendar_log())
        else:
            assert isinstance(info.value.__context__, first_failure)
            assert calendar_log() == []
    assert sorted(os.listdir(cache_dir)) == ["calendar.json"]
    assert (cache_dir / "calendar.json").read_bytes() == before


def test_failed_clean_up_is_ignored(monkeypatch, frozen_clock, cache_dir, calendar_log):
    def refuse(*args):
        raise PermissionError("no")

    monkeypatch.setattr(os, "replace", refuse)
    monkeypatch.setattr(os, "unlink", refuse)
    assert trading.save_cached([D(2025, 1, 2)]) is None
    _assert_one_write_record(calendar_log())
