"""A success body is searched for the key only where it can be: its bytes
show the key itself, or hold an escape that spells one of its characters.
Bodies of plain text, Vietnamese text (as UTF-8 or escaped) and text whose
HTML characters an encoder escaped are handed back as decoded, without a
walk; whatever can quote the key is walked and cleaned."""

from __future__ import annotations

import json

import httpx
import pytest

from velmora._core.config import Config
from velmora._core.transport import http as transport_http


class Key(str):
    """A key that counts how often its forms are worked out (its repr is
    one of them): only a body that is walked needs them."""

    reprs = 0

    def __repr__(self) -> str:
        type(self).reprs += 1
        return str.__repr__(self)


ROWS = [{"symbol": "FPT", "note": "Công ty Cổ phần FPT & <b>đối tác</b>"}]


def go_style(value) -> bytes:
    """JSON as Go's standard encoder writes it: &, < and > escaped."""
    text = json.dumps(value, ensure_ascii=False)
    return text.replace("&", "\\u0026").replace("<", "\\u003c").replace(">", "\\u003e").encode()


@pytest.fixture
async def answered(monkeypatch):
    """A transport with `key` whose every answer is `body`: the decoded
    body, and whether the key's forms were worked out for it."""
    made = []

    async def run(key: str, body: bytes):
        monkeypatch.setattr(Key, "reprs", 0)
        mock = httpx.MockTransport(lambda request: httpx.Response(200, content=body))
        t = transport_http.Transport(Config(Key(key), base_url="http://api.test/v1", transport=mock))
        made.append(t)
        payload = await t.request("GET", "/q")
        return payload, Key.reprs > 0

    yield run
    for t in made:
        await t.aclose()


@pytest.mark.parametrize(
    ("key", "body"),
    [
        ("sk-test-0123456789abcdef", json.dumps({"data": ROWS}, ensure_ascii=False).encode()),  # Vietnamese UTF-8
        ("sk-test-0123456789abcdef", json.dumps({"data": ROWS}).encode()),  # escaped as \u1ea7 ...
        ("sk-test-0123456789abcdef", go_style({"data": ROWS})),  # \u0026, \u003c, \u003e
        ("sk-test-0123456789abcdef", b'{"note": "line\\nbreak \\"quoted\\" a\\/b"}'),
        # A key with a slash is not spelt by an escape of another character.
        ("sk/test/0123456789", go_style({"data": ROWS})),
    ],
    ids=["utf-8", "escaped-vietnamese", "html-escaped", "short-escapes", "slash-key-html-escaped"],
)
async def test_a_body_whose_escapes_cannot_spell_the_key_is_not_walked(answered, key, body):
    payload, walked = await answered(key, body)
    assert payload == json.loads(body)
    assert not walked


@pytest.mark.parametrize(
    ("key", "body", "echo"),
    [
        # One letter of the key spelt by an escape.
        ("sk-test-0123456789abcdef", b'{"echo": "sk-test-0123456789abcde\\u0066"}', "***"),
        # An escape of a letter of the key, in a text that does not quote it.
        ("sk-test-0123456789abcdef", b'{"echo": "\\u0073ome text", "x": "\\u0026"}', "some text"),
        ("sk/test/0123456789", b'{"echo": "sk\\/test\\/0123456789"}', "***"),
        # A key with a quote: its repr's form carries a backslash.
        ("sk'test\"0123", json.dumps({"echo": "<sk\\'test\"0123>"}).encode(), "<***>"),
    ],
    ids=["ascii-escape", "letter-elsewhere", "slash", "repr-form"],
)
async def test_a_body_whose_escapes_can_spell_the_key_is_walked_and_cleaned(answered, key, body, echo):
    payload, walked = await answered(key, body)
    assert walked
    assert payload["echo"] == echo


async def test_a_walked_body_is_cleaned_in_place_in_its_own_order(monkeypatch, make):
    key = "sk-test-0123456789abcdef"
    inner = {"b": key, key: [key, {"c": f"x{key}"}], "a": 1}
    page = {"data": [inner, inner], "meta": inner}
    monkeypatch.setattr(transport_http, "_decode", lambda response: page)  # any decoder: always walked
    t = make("http://api.test/v1", api_key=key, transport=httpx.MockTransport(lambda r: httpx.Response(200)))
    payload = await t.request("GET", "/q")
    assert payload is page and payload["data"][0] is inner is payload["meta"]
    assert list(inner.items()) == [("b", "***"), ("***", ["***", {"c": "x***"}]), ("a", 1)]


class Emptying(str):
    """A text whose length, once asked, empties the dict that holds it: the
    walk must not lean on the dict to keep the entry's key alive."""

    holder: dict = {}

    def __len__(self) -> int:
        type(self).holder.clear()
        return str.__len__(self)


async def test_a_walked_dict_emptied_by_its_own_value_keeps_the_key_concealed(monkeypatch, make):
    key = "sk-test-0123456789abcdef"
    # The first key quotes the key; the second is held by the dict alone.
    page = {key: 1, "".join(["ec", "ho"]): Emptying(f"<{key}>")}
    monkeypatch.setattr(Emptying, "holder", page)
    monkeypatch.setattr(transport_http, "_decode", lambda response: page)
    t = make("http://api.test/v1", api_key=key, transport=httpx.MockTransport(lambda r: httpx.Response(200)))
    payload = await t.request("GET", "/q")
    assert payload is page
    assert key not in repr(payload)
