"""Whatever a server sends back, the API key shows nowhere: in no text,
attribute or pickle of the error a request ends with, nor of any exception
chained to it, and in no log record of any logger at debug level.  Each way
a server could make it show is taken end to end against a raw server on
loopback that quotes the key it was sent."""

from __future__ import annotations

import json
import logging
import pickle
import traceback

import pytest
from errorchain import chain
from rawserver import HANG, response

from velmora import exceptions as exc

KEY = "vmQZ7f3a9cXW2k8J"  # 16 characters, none of them common in a text
PIECE = 5  # the length of a piece of the key that gives it away


def pieces(text: str) -> list[str]:
    return [text[i : i + PIECE] for i in range(len(text) - PIECE + 1)]


def exposed(error: BaseException) -> list[str]:
    """Every text form, attribute and pickle of the error and of each
    exception of its chain."""
    texts = ["".join(traceback.format_exception(error))]
    for e in chain(error):
        texts += [str(e), repr(e), repr(e.args), repr(vars(e)) if hasattr(e, "__dict__") else ""]
        texts += [repr(getattr(e, name, None)) for name in ("object", "doc", "request", "__notes__")]
        request = getattr(e, "_request", None)
        if request is not None:
            texts.append(repr(request.headers.raw))
        texts.append(pickle.dumps(e).decode("latin-1"))
    return texts


def assert_hidden(*texts: str) -> None:
    for text in texts:
        shown = [piece for piece in pieces(KEY) if piece in text]
        assert not shown, (shown, text)


class Records(logging.Handler):
    """Every record of every logger, from debug up."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.records: list[logging.LogRecord] = []
        self.setFormatter(logging.Formatter("%(name)s %(levelname)s %(message)s"))

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)

    def texts(self) -> list[str]:
        return [t for r in self.records for t in (self.format(r), repr(r.args), repr(vars(r)))]


@pytest.fixture
def records():
    handler = Records()
    root = logging.getLogger()
    names = ["", "httpx", "httpcore"]
    levels = {name: logging.getLogger(name).level for name in names}
    for name in names:
        logging.getLogger(name).setLevel(logging.DEBUG)
    root.addHandler(handler)
    yield handler
    root.removeHandler(handler)
    for name, level in levels.items():
        logging.getLogger(name).setLevel(level)


async def failed(make, server, cls, **settings):
    t = make(server.base_url, api_key=KEY, max_retries=0, **settings)
    with pytest.raises(cls) as info:
        await t.request("GET", "/a")
    assert server.keys == [KEY]  # the key did go out, in its header
    return info.value


@pytest.mark.parametrize("field", ["message", "detail"])
async def test_a_message_quoting_the_key_at_the_clip_shows_no_piece_of_it(raw, make, records, field):
    # The catalogue clips the server's message at 300 characters: the key
    # starts 14 characters before the cut.
    def answer(key):
        body = json.dumps({field: "=" * 285 + key + " tail"}).encode()
        return response("503 Service Unavailable", body, {"Content-Type": "application/json"})

    error = await failed(make, raw(answer), exc.ServerError)
    assert str(error).startswith("Máy chủ API gặp lỗi (HTTP 503): " + "=" * 285 + "***")
    assert_hidden(*exposed(error), *records.texts())


@pytest.mark.parametrize(
    ("answer", "failure", "settings"),
    [
        (lambda key: None, "RemoteProtocolError", {}),  # closed without an answer
        (lambda key: HANG, "ReadTimeout", {"timeout": 0.2}),
        (lambda key: b"HTTP/1.1 200 OK\r\nContent-Length: nine\r\n\r\n", "RemoteProtocolError", {}),
    ],
)
async def test_the_request_of_a_transport_failure_does_not_carry_the_key(raw, make, records, answer, failure, settings):
    cls = exc.RequestTimeoutError if failure == "ReadTimeout" else exc.ConnectionFailedError
    error = await failed(make, raw(answer), cls, **settings)
    cause = error.__cause__
    # What a caller may rely on stays: the client's error, its class and
    # message, and its request, whose key header reads "***".
    assert type(cause).__name__ == failure
    assert str(cause) == str(pickle.loads(pickle.dumps(cause)))
    assert cause.request.headers["X-API-Key"] == "***"
    assert cause.request.method == "GET" and cause.request.url.path == "/v1/a"
    assert pickle.loads(pickle.dumps(cause)).request.headers["X-API-Key"] == "***"
    assert_hidden(*exposed(error), *records.texts())


async def test_the_request_of_a_refused_connection_does_not_carry_the_key(refused_url, make, records):
    t = make(refused_url, api_key=KEY, max_retries=0)
    with pytest.raises(exc.ConnectionFailedError) as info:
        await t.request("GET", "/a")
    assert info.value.__cause__.request.headers["X-API-Key"] == "***"
    assert_hidden(*exposed(info.value), *records.texts())


@pytest.mark.parametrize(
    ("body", "cause"),
    [
        (lambda key: f"<html>proxy login for {key}</html>".encode(), json.JSONDecodeError),
        # Not even UTF-8: the decoder's error keeps the bytes.
        (lambda key: b'{"note": "' + key.encode() + b' \xff"}', UnicodeDecodeError),
    ],
)
async def test_a_success_body_that_is_not_json_keeps_no_quotation_of_the_key(raw, make, records, body, cause):
    server = raw(lambda key: response("200 OK", body(key), {"Content-Type": "text/html"}))
    error = await failed(make, server, exc.DecodingError)
    assert type(error.__cause__) is cause
    assert_hidden(*exposed(error), *records.texts())


@pytest.mark.parametrize(
    "answer",
    [
        lambda key: response("200 OK", b"{}", {"X-Echo": f"seen {key}", "Content-Type": "application/json"}),
        lambda key: response(f"200 OK for {key}", b"{}", {"Content-Type": "application/json"}),
        lambda key: response("500 Internal Server Error", b"{}", {"X-Request-Id": f"r-{key}"}),
    ],
)
async def test_the_http_clients_records_of_a_response_do_not_show_the_key(raw, make, records, answer):
    server = raw(answer)
    t = make(server.base_url, api_key=KEY, max_retries=0)
    try:
        await t.request("GET", "/a")
    except exc.ServerError as e:
        assert_hidden(*exposed(e))
    assert server.keys == [KEY]
    # The HTTP client did log the response's headers, with the key concealed.
    headers = [r for r in records.records if r.getMessage().startswith("receive_response_headers.complete")]
    assert headers and "***" in headers[0].getMessage()
    assert_hidden(*records.texts())


async def test_records_of_other_texts_are_left_as_they_are(raw, make, records):
    server = raw(lambda key: response("200 OK", b"{}", {"X-Echo": "nothing secret"}))
    t = make(server.base_url, api_key=KEY, max_retries=0)
    await t.request("GET", "/a")
    (info,) = [r for r in records.records if r.name == "httpx"]
    assert info.args and info.getMessage() == f'HTTP Request: GET {server.base_url}/a "HTTP/1.1 200 OK"'
