"""The transport's HTTP client and its handling of single responses: request
headers, timeouts, redirects, TLS verification with a CA bundle, the
rate-limit headers, response bodies and the mapping of client errors."""

from __future__ import annotations

import json
import ssl
import warnings

import httpx
import pytest

from velmora import exceptions as exc
from velmora._core.transport import http as transport_http

TLS_HINT = (
    "\n\n  Thường gặp khi máy bạn có proxy kiểm tra TLS hoặc phần mềm diệt virus chặn giữa kết nối."
    "\n  Trỏ tới CA bundle của tổ chức bạn:"
    "\n      velmora.client(ca_bundle='/duong/dan/ca.pem')"
    "\n      hoặc đặt biến môi trường VELMORA_CA_BUNDLE"
)
NOT_JSON = "Server trả về dữ liệu không phải JSON hợp lệ. Kiểm tra xem có proxy nào chèn giữa không."


def test_new_transport_starts_empty(make):
    t = make()
    assert type(t).__mro__ == (transport_http.Transport, object)
    assert list(vars(t)) == ["_config", "_breaker", "_client", "rate_limit", "bucket", "_last_failure"]
    assert t.rate_limit == {} and t._last_failure is None
    assert t._breaker == transport_http.CircuitBreaker()
    assert t.bucket.state["known"] == 0.0


async def test_every_request_carries_the_fixed_headers(server, make, api_key):
    server.script("/ping", server.reply(200, {"ok": True}))
    t = make(server.base_url)
    assert await t.request("GET", "/ping", params={"symbols": "VNM,FPT", "n": 2}) == {"ok": True}
    (seen,) = server.seen
    assert (seen.method, seen.path, seen.query) == ("GET", "/v1/ping", {"symbols": "VNM,FPT", "n": "2"})
    headers = {k.lower(): v for k, v in seen.headers.items()}
    assert headers["x-api-key"] == api_key
    assert headers["user-agent"] == f"velmora/{transport_http.__version__} python-httpx/{httpx.__version__}"
    assert headers["accept"] == "application/json"
    assert headers["accept-encoding"] == "gzip"
    assert headers["x-velmora-contract-major"] == "1"


async def test_json_body_is_sent(server, make):
    server.script("/watchlists", server.reply(201, {"id": 7}))
    t = make(server.base_url)
    assert await t.request("POST", "/watchlists", json={"name": "Ngân hàng"}, idempotent=False) == {"id": 7}
    assert server.seen[0].method == "POST"
    assert json.loads(server.seen[0].body) == {"name": "Ngân hàng"}


def test_timeouts_connect_fixed_others_from_settings(make):
    t = make(timeout=2.5)
    assert t._client.timeout == httpx.Timeout(2.5, connect=10.0)


async def test_redirect_is_not_followed(server, make, decisions):
    server.script("/old", server.reply(302, b"", {"Location": "/v1/new"}))
    server.script("/new", server.reply(200, {"moved": True}))
    t = make(server.base_url)
    with pytest.raises(exc.APIError) as info:
        await t.request("GET", "/old")
    assert info.value.status_code == 302
    assert server.paths() == ["/v1/old"]
    assert decisions[0][1].retry is False


# --- TLS --------------------------------------------------------------------------


async def test_https_with_ca_bundle_verifies_the_server(tls_server, ca_bundle, make):
    tls_server.script("/ping", tls_server.reply(200, [1, 2]))
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a path handed to httpx as it is would be deprecated
        t = make(tls_server.base_url, ca_bundle=ca_bundle)
    assert await t.request("GET", "/ping") == [1, 2]


@pytest.mark.parametrize("ca_bundle", [None, ""])
async def test_without_ca_bundle_the_standard_verification_refuses_a_test_ca(tls_server, make, ca_bundle, sleeps):
    t = make(tls_server.base_url, ca_bundle=ca_bundle)
    with pytest.raises(exc.TlsVerificationError):
        await t.request("GET", "/ping")
    assert tls_server.seen == [] and sleeps.calls == []


def test_bundle_path_becomes_an_ssl_context(make, monkeypatch, tmp_path, ca_bundle):
    made = []
    real = ssl.create_default_context

    def spy(**kw):
        made.append(kw)
        return real(**kw)

    monkeypatch.setattr(ssl, "create_default_context", spy)
    make(ca_bundle=ca_bundle)
    directory = tmp_path / "certs"
    directory.mkdir()
    make(ca_bundle=str(directory))
    assert made == [{"cafile": ca_bundle}, {"capath": str(directory)}]


def test_unreadable_bundle_fails_construction(tmp_path, api_key):
    config = transport_http.Config(api_key, base_url="https://127.0.0.1:9/v1", ca_bundle=str(tmp_path / "none.pem"))
    with pytest.raises(FileNotFoundError):
        transport_http.Transport(config)


# --- rate-limit headers -----------------------------------------------------------


async def test_rate_limit_headers_are_learned_by_rate_limit_and_bucket(server, make):
    headers = {"X-Pacer-Limit": "1000", "X-Pacer-Remaining": "640", "X-Pacer-Reset": "3600"}
    server.script("/a", server.reply(200, {}, headers), server.reply(200, {}))
    t = make(server.base_url)
    await t.request("GET", "/a")
    assert t.rate_limit == {"limit": 1000, "remaining": 640, "reset": 3600}
    assert t.bucket.state["remaining"] == 640.0
    # The next attempt is paced by what the bucket learned; a response
    # without the headers changes neither.
    await t.request("GET", "/a")
    assert t.rate_limit == {"limit": 1000, "remaining": 640, "reset": 3600}
    state = t.bucket.state
    assert (state["known"], state["limit"], state["remaining"]) == (1.0, 1000.0, 639.0)
    assert 3590 < state["reset_in"] <= 3600


@pytest.mark.parametrize(
    "headers, expected",
    [
        ({"X-Pacer-Limit": " 100 ", "X-Pacer-Remaining": "7.5"}, {"limit": 100, "remaining": 5, "reset": 9}),
        ({"X-Pacer-Remaining": "-3", "X-Pacer-Reset": "+12"}, {"limit": 1, "remaining": -3, "reset": 12}),
        ({"X-Pacer-Limit": "", "X-Pacer-Reset": "soon"}, {"limit": 1, "remaining": 5, "reset": 9}),
        ({}, {"limit": 1, "remaining": 5, "reset": 9}),
    ],
)
def test_absorb_headers_keeps_entries_that_do_not_parse(make, headers, expected):
    t = make()
    t.rate_limit.update(limit=1, remaining=5, reset=9)
    seen = []
    t.bucket.observe = seen.append
    response = httpx.Response(200, headers=headers)
    t._absorb_headers(response)
    assert t.rate_limit == expected
    assert seen == [response.headers]


def test_absorb_headers_on_a_new_transport_sets_only_what_parses(make):
    t = make()
    t._absorb_headers(httpx.Response(200, headers={"X-Pacer-Limit": " 100 ", "X-Pacer-Remaining": "7.5"}))
    assert t.rate_limit == {"limit": 100}


# --- bodies -----------------------------------------------------------------------


@pytest.mark.parametrize("body", [b'{"a": [1, 2]}', b"[1]", b'"text"', b"3.5", b"true", b"null"])
def test_decode_returns_any_json_value(body):
    assert transport_http._decode(httpx.Response(200, content=body)) == httpx.Response(200, content=body).json()


def test_decode_of_204_does_not_parse_the_body():
    assert transport_http._decode(httpx.Response(204, content=b"<not json>")) is None


@pytest.mark.parametrize("request_id", ["req-42", None])
@pytest.mark.parametrize("body", [b"<html>proxy</html>", b"\xff\xfe\xfa"])
def test_decode_of_a_body_that_is_not_json(body, request_id):
    headers = {"X-Request-Id": request_id} if request_id else {}
    with pytest.raises(exc.DecodingError) as info:
        transport_http._decode(httpx.Response(200, content=body, headers=headers))
    e = info.value
    assert (str(e), e.status_code, e.request_id) == (NOT_JSON, 200, request_id)
    assert isinstance(e.__cause__, ValueError)


@pytest.mark.parametrize("body, expected", [(b'{"message": "x"}', {"message": "x"}), (b"Bad gateway", "Bad gateway")])
def test_safe_json_falls_back_to_text(body, expected):
    assert transport_http._safe_json(httpx.Response(502, content=body)) == expected


class Undecodable:
    """A response whose decoder fails with `error`."""

    headers = {"X-Request-Id": "r-7"}
    text = "<body>"

    def __init__(self, error, status_code=200):
        self.error = error
        self.status_code = status_code

    def json(self):
        raise self.error


DECODER_FAILURES = [RecursionError("maximum recursion depth exceeded"), KeyError("boom"), OverflowError("big")]


@pytest.mark.parametrize("error", DECODER_FAILURES, ids=lambda e: type(e).__name__)
def test_body_the_decoder_fails_on_for_any_reason(error):
    with pytest.raises(exc.DecodingError) as info:
        transport_http._decode(Undecodable(error))
    assert (str(info.value), info.value.status_code, info.value.request_id) == (NOT_JSON, 200, "r-7")
    assert info.value.__cause__ is error
    assert transport_http._safe_json(Undecodable(error, 503)) == "<body>"


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(1)], ids=lambda e: type(e).__name__)
def test_body_helpers_let_what_is_not_an_error_through(error):
    for helper in (transport_http._decode, transport_http._safe_json):
        with pytest.raises(type(error)):
            helper(Undecodable(error))


# --- client errors ----------------------------------------------------------------


class FakeSSLError(Exception):
    pass


@pytest.mark.parametrize(
    "error",
    [
        httpx.ConnectError("[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed"),
        FakeSSLError("handshake"),
        ssl.SSLError(1, "bad record"),
    ],
)
def test_connection_error_recognises_tls_failures(make, error):
    t = make("https://api.example.vn/v1")
    result = t._connection_error(error)
    assert type(result) is exc.TlsVerificationError
    assert str(result) == (
        "Xác thực chứng chỉ TLS thất bại khi nối tới https://api.example.vn/v1.\n  Nguyên nhân gốc: "
        + str(error)
        + TLS_HINT
    )


@pytest.mark.parametrize(
    "error", [httpx.ConnectError("All connection attempts failed"), httpx.ReadError("certificate_verify_failed")]
)
def test_connection_error_for_other_client_errors(make, error):
    t = make("https://api.example.vn/v1")
    result = t._connection_error(error)
    assert type(result) is exc.ConnectionFailedError
    assert str(result) == "Không kết nối được tới https://api.example.vn/v1: " + str(error)


@pytest.mark.parametrize("value", [None, "text", KeyboardInterrupt()])
def test_connection_error_refuses_what_is_not_an_exception(make, value):
    with pytest.raises(TypeError, match="'exc'.*expected Exception"):
        make()._connection_error(value)


# --- closing ----------------------------------------------------------------------


async def test_aclose_closes_the_client_only(server, make):
    server.script("/a", server.reply(200, {}, {"X-Pacer-Limit": "10"}))
    t = make(server.base_url)
    await t.request("GET", "/a")
    assert await t.aclose() is None
    assert t._client.is_closed
    assert t.rate_limit == {"limit": 10} and t._breaker._consecutive_failures == 0
    with pytest.raises(RuntimeError):  # what the closed client raises passes unchanged
        await t.request("GET", "/a")
    assert t._breaker._consecutive_failures == 0 and t._last_failure is None
