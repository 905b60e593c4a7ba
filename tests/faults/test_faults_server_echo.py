"""What a server sends back reaches the user only through the library's own
texts, and never with the API key in them: a watchlist write whose refusal
quotes the key, and a page whose cursor the client cannot send back, run
end to end against the loopback API."""

from __future__ import annotations

import datetime
import logging
import pickle
import traceback
import warnings

import pytest
from loopback_api import ApiServer

from velmora import exceptions as exc

KEY = "vm-ECHO-4d2e8b"
TELL = "4d2e8b"  # what gives the key away, in any quoting

START = datetime.date(2024, 1, 2)
END = datetime.date(2024, 3, 29)


class EchoingApi(ApiServer):
    """The loopback API, refusing FPT in every watchlist write with a message
    that quotes the request's key, and handing out `cursor` (when set) as
    the cursor of the first page of fund NAVs."""

    cursor: str | None = None

    def _write(self, watchlist, requested, *, replace):
        envelope = super()._write(watchlist, requested, replace=replace)
        envelope.setdefault("errors", {})["FPT"] = {"code": "not_allowed", "message": f"key {self.api_key} lacks rights"}
        return envelope

    def _nav(self, query):
        envelope = super()._nav(query)
        if self.cursor is not None and envelope["meta"].get("next_cursor") and not query.get("cursor"):
            envelope["meta"]["next_cursor"] = self.cursor
        return envelope


class Records(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.texts: list[str] = []
        self.setFormatter(logging.Formatter("%(name)s %(levelname)s %(message)s"))

    def emit(self, record: logging.LogRecord) -> None:
        self.texts += [self.format(record), repr(record.args), repr(record.__dict__)]


@pytest.fixture
def records():
    """Every log record of the run, every logger at debug level."""
    handler = Records()
    names = ["", "httpx", "httpcore", "velmora", "asyncio"]
    levels = {name: logging.getLogger(name).level for name in names}
    for name in names:
        logging.getLogger(name).setLevel(logging.DEBUG)
    logging.getLogger().addHandler(handler)
    yield handler.texts
    logging.getLogger().removeHandler(handler)
    for name, level in levels.items():
        logging.getLogger(name).setLevel(level)


@pytest.fixture
def api():
    with EchoingApi(api_key=KEY, page_size=5) as server:
        yield server


def shown(error: BaseException) -> str:
    texts = ["".join(traceback.format_exception(error))]
    e: BaseException | None = error
    while e is not None:
        texts += [str(e), repr(e), repr(e.args), repr(getattr(e, "__dict__", {}))]
        e = e.__cause__ or e.__context__
    return "\n".join(texts)


def assert_clean(*texts: str | bytes) -> None:
    for text in texts:
        found = TELL in (text.decode("utf-8", "replace") if isinstance(text, bytes) else text).lower()
        assert not found, text


@pytest.mark.parametrize("operation", ["watchlist.add", "watchlist.replace"])
async def test_a_refusal_that_quotes_the_key_warns_without_it(api, open_session, dispatch, records, operation):
    token = await open_session(api.base_url, api_key=KEY)
    watchlist = await dispatch.awatchlist(token, "watchlist.create", name="Ngân hàng")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        written = await dispatch.awatchlist(token, operation, watchlist_id=watchlist["id"], symbols=["HPG", "FPT"])
    assert written == ["HPG", "FPT"]
    (warning,) = [w for w in caught if issubclass(w.category, exc.PartialDataWarning)]
    text = str(warning.message)
    assert "FPT: mã không được phép thêm vào danh mục (key *** lacks rights)" in text
    assert_clean(text, repr(warning.message), pickle.dumps(warning.message), *records)
    # The key did go out, in its header.
    assert all(r.headers.get("x-api-key") == KEY for r in api.requests)


def test_a_blocking_session_warns_without_the_key(api, dispatch, records, clean_velmora_environment):
    token = dispatch.new_session(api_key=KEY, base_url=api.base_url)
    try:
        watchlist = dispatch.watchlist(token, "watchlist.create", name="Thép")
        with pytest.warns(exc.PartialDataWarning) as caught:
            dispatch.watchlist(token, "watchlist.add", watchlist_id=watchlist["id"], symbols="HPG,FPT")
    finally:
        dispatch.close(token)
    (warning,) = caught
    assert "(key *** lacks rights)" in str(warning.message)
    assert_clean(str(warning.message), pickle.dumps(warning.message), *records)


async def test_a_cursor_the_client_cannot_send_back_is_the_servers_fault(api, open_session, dispatch, records):
    api.cursor = "p" + "9" * 70_000
    token = await open_session(api.base_url, api_key=KEY)
    with pytest.raises(exc.APIError) as info:
        await dispatch.afetch(token, "funds.nav", funds="VESAF", start=START, end=END)
    error = info.value
    assert not isinstance(error, exc.ValidationError)  # not the caller's arguments
    assert "`cursor` (70001 ký tự)" in str(error)
    assert str(error).endswith("Yêu cầu chưa được gửi đi.")
    assert str(pickle.loads(pickle.dumps(error))) == str(error)
    assert_clean(shown(error), pickle.dumps(error), *records)
    # The first page was asked for; the page the cursor names never was.
    asked = api.requests_to("/funds/nav")
    assert len(asked) == 1 and "cursor" not in asked[0].query
    # The session goes on: a server that pages as it should is followed.
    api.cursor = None
    table = await dispatch.afetch(token, "funds.nav", funds="VESAF", start=START, end=END)
    assert len(table) > 5
