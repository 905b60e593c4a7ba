"""The transport at its edges: a request the HTTP client cannot build, the
client's errors outside its HTTP errors, a success whose body echoes the
API key, an interruption while a failure is cleaned of the key, and a
bucket whose class has another `observe`."""

from __future__ import annotations

import json
import pickle
import traceback

import httpx
import pytest

from velmora import exceptions as exc
from velmora._core.pacer import TokenBucket

KEY = "sk-test-ECHOED-5e1b"
TELL = "5e1b"
BASE = "http://api.test/v1"


class Handler:
    """A MockTransport handler that records the requests that reach it."""

    def __init__(self, answer):
        self.answer = answer
        self.seen: list[httpx.Request] = []

    def __call__(self, request: httpx.Request) -> httpx.Response:
        self.seen.append(request)
        return self.answer(request)


def everything_shown(error: BaseException) -> str:
    return "".join(traceback.format_exception(error)) + repr(error.args) + repr(vars(error))


@pytest.fixture
def on_mock(make):
    def build(answer, **settings):
        handler = Handler(answer)
        return make(BASE, api_key=KEY, transport=httpx.MockTransport(handler), **settings), handler

    return build


def ok(request):
    return httpx.Response(200, json={"data": []})


# --- requests the client cannot build -------------------------------------------------


@pytest.mark.parametrize(
    ("cursor", "length"),
    [("p" + "9" * 70_000, 70_001), ("p\ud800", 2)],
    ids=["too-long-for-a-url", "lone-surrogate"],
)
async def test_a_value_the_client_cannot_send_is_named_and_nothing_is_sent(on_mock, sleeps, cursor, length):
    t, handler = on_mock(ok, max_retries=3)
    with pytest.raises(exc.APIError) as info:
        await t.request("GET", "/funds/nav", params={"funds": "VESAF", "cursor": cursor})
    error = info.value
    assert f"`cursor` ({length} ký tự)" in str(error)
    assert "`funds`" not in str(error)
    assert isinstance(error.__cause__, (httpx.InvalidURL, UnicodeEncodeError))
    assert handler.seen == [] and sleeps.calls == []  # nothing sent, nothing retried
    assert t._last_failure is None and t._breaker._consecutive_failures == 0
    assert str(pickle.loads(pickle.dumps(error))) == str(error)
    # The request goes once the value can.
    assert await t.request("GET", "/funds/nav", params={"funds": "VESAF", "cursor": "p5"}) == {"data": []}


async def test_a_url_too_long_as_a_whole_is_refused_without_a_culprit(on_mock):
    t, handler = on_mock(ok)
    params = {f"k{i}": "x" * 20_000 for i in range(4)}  # each goes alone, not all together
    with pytest.raises(exc.APIError) as info:
        await t.request("GET", "/q", params=params)
    assert "URL" in str(info.value) and "`k" not in str(info.value)
    assert handler.seen == []


@pytest.mark.parametrize(
    ("failure", "expected"),
    [
        (httpx.InvalidURL("refused by the transport"), exc.ConnectionFailedError),
        (httpx.StreamConsumed(), exc.ConnectionFailedError),
        (ValueError("the handler's own"), ValueError),
    ],
    ids=["InvalidURL", "StreamConsumed", "not-the-client's"],
)
async def test_errors_while_sending_a_request_that_builds(on_mock, sleeps, failure, expected):
    def fail(request):
        raise failure

    t, handler = on_mock(fail, max_retries=1)
    with pytest.raises(expected) as info:
        await t.request("GET", "/q", params={"symbols": "HPG"})
    if expected is ValueError:  # not the HTTP client's: passes unchanged, never retried
        assert info.value is failure and len(handler.seen) == 1
    else:  # the client's own: a connection failure like its HTTP errors, retried
        assert info.value.__cause__ is failure and len(handler.seen) == 2


# --- a success that echoes the key ------------------------------------------------------


@pytest.mark.parametrize(
    ("body", "expected"),
    [
        (
            json.dumps({"data": [{"symbol": "FPT", "note": f"key {KEY}"}], "errors": {KEY: [KEY, 1]}}).encode(),
            {"data": [{"symbol": "FPT", "note": "key ***"}], "errors": {"***": ["***", 1]}},
        ),
        # The key spelt with JSON escapes, which the body's bytes do not show.
        (b'{"echo": "sk-test-ECHOED-5e1\\u0062", "n": 2}', {"echo": "***", "n": 2}),
        (json.dumps(f"{KEY}!").encode("utf-16"), "***!"),
        (b'{"data": [{"symbol": "HPG"}], "meta": {"cursor": "p5"}}', {"data": [{"symbol": "HPG"}], "meta": {"cursor": "p5"}}),
        # Vietnamese text escaped as ASCII JSON, beside the key spelt with
        # escapes of its own letters and beside the key as it is.
        (
            json.dumps({"ten": "Công ty Cổ phần", "echo": "".join(f"\\u{ord(c):04x}" for c in KEY)}).encode()
            .replace(b"\\\\u", b"\\u"),
            {"ten": "Công ty Cổ phần", "echo": "***"},
        ),
        (json.dumps({"ten": "Tập đoàn", "note": f"khóa {KEY}"}).encode(), {"ten": "Tập đoàn", "note": "khóa ***"}),
        (json.dumps({"ten": "Tập đoàn Hòa Phát"}).encode(), {"ten": "Tập đoàn Hòa Phát"}),
    ],
    ids=["key-in-texts-and-keys", "escaped", "utf-16", "no-echo", "vietnamese-and-escaped-key",
         "vietnamese-and-key", "vietnamese-no-echo"],
)
async def test_a_success_body_never_carries_the_key(on_mock, body, expected):
    t, _ = on_mock(lambda request: httpx.Response(200, content=body))
    assert await t.request("GET", "/q") == expected


# --- interruptions while the key is concealed ---------------------------------------------


class Stubborn(Exception):
    """A chained error whose arguments quote the key and refuse to be replaced."""

    def __init__(self, refusal: BaseException) -> None:
        super().__init__()
        self.refusal = refusal

    @property
    def args(self):
        return (f"sent with {KEY}",)

    @args.setter
    def args(self, value):
        raise self.refusal


@pytest.mark.parametrize("interruption", [KeyboardInterrupt, SystemExit])
async def test_an_interruption_while_concealing_the_key_goes_on(on_mock, interruption):
    def fail(request):
        raise httpx.ReadError("no answer", request=request) from Stubborn(interruption())

    t, _ = on_mock(fail, max_retries=0)
    with pytest.raises(interruption):
        await t.request("GET", "/q")


async def test_an_ordinary_refusal_to_conceal_is_passed_over(on_mock):
    def fail(request):
        raise httpx.ReadError("no answer", request=request) from Stubborn(TypeError("read-only"))

    t, _ = on_mock(fail, max_retries=0)
    with pytest.raises(exc.ConnectionFailedError) as info:
        await t.request("GET", "/q")
    assert type(info.value.__cause__.__cause__) is Stubborn
    assert TELL not in str(info.value)


# --- the bucket's observe --------------------------------------------------------------


async def test_a_class_level_replacement_of_observe_is_called(on_mock, monkeypatch):
    seen = []
    original = TokenBucket.observe

    def spy(self, headers):
        seen.append(dict(headers))
        return original(self, headers)

    monkeypatch.setattr(TokenBucket, "observe", spy)
    headers = {"X-Pacer-Limit": "100", "X-Pacer-Remaining": "99", "X-Pacer-Reset": "60"}
    t, _ = on_mock(lambda request: httpx.Response(200, json={}, headers=headers))
    await t.request("GET", "/q")
    assert [{k: v for k, v in h.items() if k.startswith("x-pacer")} for h in seen] == [
        {"x-pacer-limit": "100", "x-pacer-remaining": "99", "x-pacer-reset": "60"}
    ]
    assert t.rate_limit == {"limit": 100, "remaining": 99, "reset": 60}
