"""The transport's close, which a session's close awaits: requests in flight
are stopped (their connections closed as they unwind) before the client
closes, and a request made while it closes is refused before anything is
sent.  On every event loop the transport runs on."""

from __future__ import annotations

import anyio
import httpx
import pytest

from velmora._core.config import Config
from velmora._core.transport import http as transport_http
from velmora.exceptions import ConnectionFailedError

pytestmark = pytest.mark.anyio

# Only a guard against a hung test; the verdict never depends on it.
HANG = 60.0
BASE_URL = "http://api.test/v1"
STOPPED = f"Không kết nối được tới {BASE_URL}: transport đã đóng trong khi yêu cầu đang chạy; yêu cầu bị dừng."
REFUSED = f"Không kết nối được tới {BASE_URL}: transport đã đóng; yêu cầu không được gửi đi."


@pytest.fixture(params=["asyncio", "trio"])
def anyio_backend(request):
    return request.param


class Server:
    """A mock server that never answers: it counts the requests it got and
    the ones stopped under it, and may hold its stop until `let_go` is set."""

    def __init__(self, *, slow_stop: bool = False) -> None:
        self.got = 0
        self.stopped = 0
        self.slow_stop = slow_stop
        self.waiting = anyio.Event()
        self.let_go = anyio.Event()

    async def __call__(self, request: httpx.Request) -> httpx.Response:
        self.got += 1
        self.waiting.set()
        try:
            await anyio.sleep_forever()
        finally:
            self.stopped += 1
            if self.slow_stop:
                with anyio.CancelScope(shield=True):
                    await self.let_go.wait()
        raise AssertionError("unreachable")


def transport_of(server: Server) -> transport_http.Transport:
    return transport_http.Transport(Config("sk-test", base_url=BASE_URL, transport=httpx.MockTransport(server)))


async def outcome(t: transport_http.Transport, into: list) -> None:
    try:
        into.append(await t.request("GET", "/quote"))
    except Exception as error:  # noqa: BLE001 - the error is the verdict
        into.append(error)


async def test_close_stops_the_requests_in_flight_then_closes_the_client(anyio_backend):
    server = Server()
    t = transport_of(server)
    ended: list = []
    with anyio.fail_after(HANG):
        async with anyio.create_task_group() as tasks:
            for _ in range(3):
                tasks.start_soon(outcome, t, ended)
            while server.got < 3:
                await server.waiting.wait()
                server.waiting = anyio.Event()
            # Two closes at once: both end once the requests have.
            tasks.start_soon(t.aclose)
            await t.aclose()
    assert server.stopped == 3
    assert [type(e) for e in ended] == [ConnectionFailedError] * 3
    assert all(str(e) == STOPPED for e in ended)
    assert t._client.is_closed
    # Stopped by the close, not failed by the server.
    assert t._breaker._consecutive_failures == 0 and t._last_failure is None


async def test_a_request_made_while_the_transport_closes_is_not_sent(anyio_backend):
    server = Server(slow_stop=True)
    t = transport_of(server)
    first: list = []
    with anyio.fail_after(HANG):
        async with anyio.create_task_group() as tasks:
            tasks.start_soon(outcome, t, first)
            await server.waiting.wait()
            tasks.start_soon(t.aclose)
            # The close now waits for the first request to leave.
            await anyio.wait_all_tasks_blocked()
            assert not t._client.is_closed
            with pytest.raises(ConnectionFailedError) as refused:
                await t.request("GET", "/quote")
            assert str(refused.value) == REFUSED and server.got == 1
            server.let_go.set()
    assert [str(e) for e in first] == [STOPPED]
    assert t._client.is_closed
