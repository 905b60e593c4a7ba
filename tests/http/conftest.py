"""Fixtures of the transport tests: a scripted HTTP server on loopback (plain
and over TLS with a test certificate authority), a recorder in place of the
retry sleeper, an injected monotonic clock, a spy on the retry policy and
the event loops the transport runs on."""

from __future__ import annotations

import http.server
import json as jsonlib
import socket
import ssl
import sys
import threading
import urllib.parse
from dataclasses import dataclass, field
from pathlib import Path

import anyio
import pytest
import trustme
from pytest_asyncio.plugin import PytestAsyncioFunction

sys.path.insert(0, str(Path(__file__).resolve().parent))

from rawserver import RawServer  # noqa: E402

from velmora._core.config import Config  # noqa: E402
from velmora._core.transport import http as transport_http  # noqa: E402

API_KEY = "sk-test-0123456789abcdef"


@dataclass
class Reply:
    """One scripted answer of the server."""

    status: int = 200
    body: object = None  # bytes as they are; anything else as JSON; None: empty
    headers: dict = field(default_factory=dict)
    hang: bool = False  # never answer (until the test ends)
    trickle: float | None = None  # send the headers, then one body byte per this many seconds (until the test ends)


@dataclass
class Seen:
    method: str
    path: str
    query: dict
    headers: dict
    body: bytes


class ScriptedServer:
    """Answers each path from its script: the replies are used in order and
    the last one repeats; an unknown path gets 404."""

    reply = Reply

    def __init__(self, tls_context: ssl.SSLContext | None = None) -> None:
        self.scripts: dict[str, list[Reply]] = {}
        self.seen: list[Seen] = []
        self.release = threading.Event()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                url = urllib.parse.urlsplit(self.path)
                owner.seen.append(
                    Seen(self.command, url.path, dict(urllib.parse.parse_qsl(url.query)), dict(self.headers), body)
                )
                script = owner.scripts.get(url.path) or [Reply(404, {"message": "no such path"})]
                reply = script.pop(0) if len(script) > 1 else script[0]
                if reply.hang:
                    owner.release.wait(5)
                    return
                if reply.trickle is not None:
                    self.send_response(reply.status)
                    self.send_header("Content-Length", "1000000")
                    self.end_headers()
                    while not owner.release.wait(reply.trickle):
                        self.wfile.write(b" ")
                    return
                if isinstance(reply.body, bytes) or reply.body is None:
                    payload = reply.body or b""
                else:
                    payload = jsonlib.dumps(reply.body).encode()
                self.send_response(reply.status)
                for name, value in reply.headers.items():
                    self.send_header(name, value)
                if reply.status != 204:
                    self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                if reply.status != 204:
                    self.wfile.write(payload)

            do_GET = do_POST = do_PUT = do_DELETE = _serve

            def log_message(self, *args):  # quiet
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):  # clients that hang up are expected
                pass

        self.httpd = Server(("127.0.0.1", 0), Handler)
        if tls_context is not None:
            self.httpd.socket = tls_context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        scheme = "https" if tls_context is not None else "http"
        self.base_url = f"{scheme}://127.0.0.1:{self.port}/v1"
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def script(self, path: str, *replies: Reply) -> None:
        self.scripts["/v1" + path] = list(replies)

    def paths(self) -> list[str]:
        return [s.path for s in self.seen]

    def close(self) -> None:
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def server():
    s = ScriptedServer()
    yield s
    s.close()


@pytest.fixture
def raw():
    """Starts raw servers (see rawserver) on the answers given; stops them at
    the end."""
    started: list[RawServer] = []

    def start(answer):
        server = RawServer(answer)
        started.append(server)
        return server

    yield start
    for server in started:
        server.close()


@pytest.fixture(scope="session")
def ca():
    return trustme.CA()


@pytest.fixture
def tls_server(ca):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ca.issue_cert("127.0.0.1").configure_cert(context)
    s = ScriptedServer(context)
    yield s
    s.close()


@pytest.fixture
def ca_bundle(ca, tmp_path):
    path = tmp_path / "ca.pem"
    ca.cert_pem.write_to_path(str(path))
    return str(path)



@pytest.fixture
def api_key():
    return API_KEY


@pytest.fixture
async def make():
    """Builds transports from Config keywords and closes them at the end."""
    made = []

    def build(base_url="http://127.0.0.1:9/v1", *, api_key=API_KEY, **settings):
        t = transport_http.Transport(Config(api_key, base_url=base_url, **settings))
        made.append(t)
        return t

    yield build
    for t in made:
        await t.aclose()


class Sleeps:
    """Stands in for anyio.sleep: records the delays and advances the
    injected clock, when there is one, instead of waiting."""

    def __init__(self) -> None:
        self.calls: list[float] = []
        self.clock = None

    async def __call__(self, delay: float) -> None:
        self.calls.append(delay)
        if self.clock is not None:
            self.clock.t += delay


@pytest.fixture
def sleeps(monkeypatch):
    s = Sleeps()
    monkeypatch.setattr(anyio, "sleep", s)
    return s


class Monotonic:
    """A monotonic clock that moves only when a test moves it."""

    def __init__(self) -> None:
        self.t = 1000.0

    def monotonic(self) -> float:
        return self.t


@pytest.fixture
def clock(monkeypatch, sleeps):
    c = Monotonic()
    sleeps.clock = c
    monkeypatch.setattr(transport_http, "time", c)
    return c


@pytest.fixture(params=["asyncio", "trio"])
def anyio_backend(request):
    """The event loops of the tests marked `anyio`."""
    return request.param


@pytest.hookimpl(hookwrapper=True)
def pytest_pycollect_makeitem(collector, name, obj):
    """Gives the tests marked `anyio` back to anyio's plugin, which runs each
    on the loop of its `anyio_backend`: the asyncio plugin's auto mode claims
    every coroutine test for its own loop, so without this a "trio" test
    would run on asyncio."""
    outcome = yield
    result = outcome.get_result()
    if not isinstance(result, list):
        return
    items = []
    for item in result:
        if isinstance(item, PytestAsyncioFunction) and item.get_closest_marker("anyio") is not None:
            plain = pytest.Function.from_parent(
                item.parent,
                name=item.name,
                callspec=getattr(item, "callspec", None),
                callobj=item.obj,
                fixtureinfo=item._fixtureinfo,
                keywords={k: v for k, v in item.keywords.items() if k != "asyncio"},
                originalname=item.originalname,
            )
            plain.own_markers = [m for m in item.own_markers if m.name != "asyncio"]
            item = plain
        items.append(item)
    outcome.force_result(items)
