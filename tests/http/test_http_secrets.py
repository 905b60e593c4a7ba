"""The API key goes out in its header and nowhere else: not in messages,
representations, log records or printed tracebacks of failed requests."""

from __future__ import annotations

import logging
import pickle
import traceback

import httpx
import pytest

from velmora import exceptions as exc

# Accepted by the key check (no white space), refused by the HTTP protocol
# layer, whose error quotes the header value.
KEY = "sk-live-SECRET\x00TAIL"


def everything_shown(error: BaseException) -> str:
    return "".join(traceback.format_exception(error)) + repr(error) + repr(error.__cause__)


async def test_key_refused_by_the_protocol_layer_is_not_shown(server, make, caplog, sleeps):
    caplog.set_level(logging.INFO)  # the HTTP client's request log
    server.script("/a", server.reply(200, {}))
    t = make(server.base_url, api_key=KEY, max_retries=1)
    with pytest.raises(exc.ConnectionFailedError) as info:
        await t.request("GET", "/a")
    e = info.value
    assert str(e).startswith(f"Không kết nối được tới {server.base_url}: ")
    assert "***" in str(e)
    assert isinstance(e.__cause__, httpx.LocalProtocolError)
    shown = everything_shown(e) + caplog.text + repr(t) + repr(t._config)
    assert "SECRET" not in shown
    # The remembered failure reappears behind an open breaker, still clean.
    for _ in range(2):
        with pytest.raises(exc.ConnectionFailedError):
            await t.request("GET", "/a")
    with pytest.raises(exc.ConnectionFailedError) as info:
        await t.request("GET", "/a")
    assert "tạm ngưng" in str(info.value)
    assert "SECRET" not in everything_shown(info.value)


@pytest.mark.parametrize(
    "quote",
    [
        lambda key: f"value {key} refused",
        lambda key: f"Illegal header value {key!r}",
        lambda key: f"Illegal header value {key.encode()!r}",
    ],
)
@pytest.mark.parametrize(
    "failure, cls",
    [
        (httpx.LocalProtocolError, exc.ConnectionFailedError),
        (httpx.ReadTimeout, exc.RequestTimeoutError),
        (httpx.ConnectError, exc.ConnectionFailedError),
    ],
)
async def test_client_errors_quoting_the_key_are_cleaned(make, quote, failure, cls):
    key = "sk-'SECRET\\x\x01\""

    def handler(request):
        error = failure(quote(key))
        error.__context__ = ValueError(quote(key))  # the lower error it came from
        raise error

    t = make("http://api.test/v1", api_key=key, transport=httpx.MockTransport(handler), max_retries=0)
    with pytest.raises(cls) as info:
        await t.request("GET", "/a")
    assert "SECRET" not in everything_shown(info.value)
    assert "SECRET" not in repr(info.value.__cause__.__context__)


def test_tls_error_text_is_cleaned(make):
    t = make("https://api.test/v1", api_key=KEY)
    error = t._connection_error(httpx.ConnectError(f"CERTIFICATE_VERIFY_FAILED for {KEY.encode()!r}"))
    assert isinstance(error, exc.TlsVerificationError)
    assert "SECRET" not in str(error) and "***" in str(error)


@pytest.mark.parametrize(
    "reply, cls",
    [
        ((503, {"message": "down"}), exc.ServerError),
        ((401, {"message": "who?"}), exc.ConfigurationError),
        ((429, {"message": "slow"}), exc.RateLimitError),
        ((200, b"<html>portal</html>"), exc.DecodingError),
    ],
)
async def test_request_id_echoing_the_key_is_concealed(server, make, api_key, reply, cls):
    # A server (or a proxy before it) that echoes the request's headers.
    status, body = reply
    server.script("/a", server.reply(status, body, {"X-Request-Id": f"req-{api_key}-7"}))
    t = make(server.base_url, max_retries=0)
    with pytest.raises(cls) as info:
        await t.request("GET", "/a")
    e = info.value
    assert e.request_id == "req-***-7"
    assert api_key not in everything_shown(e)
    pickled = pickle.dumps(e)
    assert api_key.encode() not in pickled
    again = pickle.loads(pickled)
    assert (type(again), again.request_id, str(again)) == (cls, "req-***-7", str(e))


class Unlinking(Exception):
    """Setting its arguments unlinks the cause of `owner` (which holds the
    only reference to that cause)."""

    owner: BaseException

    @property
    def args(self):
        return BaseException.args.__get__(self)

    @args.setter
    def args(self, value):
        self.owner.__cause__ = None
        BaseException.args.__set__(self, value)


class Recorded(Exception):
    """Records its arguments as it goes."""

    last_words: list = []

    def __del__(self):
        Recorded.last_words.append(self.args)


async def test_chain_cleaned_while_assignments_unlink_it(make, monkeypatch):
    key = "sk-chain-SECRET"
    monkeypatch.setattr(Recorded, "last_words", [])

    def handler(request):
        error = httpx.ReadError(f"read failed for {key}")
        error.__cause__ = Recorded(f"lower error quoting {key}")
        error.__context__ = Unlinking(f"context quoting {key}")
        error.__context__.owner = error
        raise error

    t = make("http://api.test/v1", api_key=key, transport=httpx.MockTransport(handler), max_retries=0)
    with pytest.raises(exc.ConnectionFailedError) as info:
        await t.request("GET", "/a")
    assert "SECRET" not in everything_shown(info.value)
    # The cause went once the context's assignment unlinked it: it was still
    # cleaned, because the walk held it until it had been cleaned.
    assert Recorded.last_words == [("lower error quoting ***",)]


class Uncopyable(httpx.Request):
    def __reduce_ex__(self, protocol):
        raise TypeError("not copied")


async def test_a_request_that_will_not_be_copied_is_not_kept(make):
    key = "sk-copy-SECRET"

    def handler(request):
        # The client sets its own request on the errors of sending: this one
        # is not one of those.
        held = Uncopyable(request.method, request.url, headers=request.headers)
        raise httpx.HTTPStatusError("no answer", request=held, response=httpx.Response(599))

    t = make("http://api.test/v1", api_key=key, transport=httpx.MockTransport(handler), max_retries=0)
    with pytest.raises(exc.ConnectionFailedError) as info:
        await t.request("GET", "/a")
    cause = info.value.__cause__
    assert type(cause) is httpx.HTTPStatusError and str(cause) == "no answer"
    assert cause._request is None
    assert b"SECRET" not in pickle.dumps(cause)
