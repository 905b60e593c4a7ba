"""A raw HTTP/1.1 server on loopback: each connection gets the bytes that
its `answer` makes of the request's API key (None: the connection is closed
without an answer; HANG: held open, unanswered, until the server stops), so
a test can send back what no well-behaved server would."""

from __future__ import annotations

import socket
import threading
from collections.abc import Callable

HANG = b""


class RawServer:
    def __init__(self, answer: Callable[[str], bytes | None]) -> None:
        self.answer = answer
        self.keys: list[str] = []  # the X-API-Key of each request, as it arrived
        self._stop = threading.Event()
        self._sock = socket.create_server(("127.0.0.1", 0))
        self._sock.settimeout(0.05)
        self.base_url = f"http://127.0.0.1:{self._sock.getsockname()[1]}/v1"
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except TimeoutError:
                continue
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn: socket.socket) -> None:
        with conn:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                head += chunk
            key = ""
            for line in head.split(b"\r\n\r\n")[0].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"x-api-key":
                    key = value.strip().decode("utf-8", "surrogateescape")
            self.keys.append(key)
            reply = self.answer(key)
            if reply is HANG:
                self._stop.wait(30)
            elif reply is not None:
                conn.sendall(reply)

    def close(self) -> None:
        self._stop.set()
        self._thread.join(5)
        self._sock.close()


def response(status: str, body: bytes, headers: dict[str, str] | None = None) -> bytes:
    """The bytes of a whole response that closes its connection."""
    lines = [f"HTTP/1.1 {status}", f"Content-Length: {len(body)}", "Connection: close"]
    lines += [f"{name}: {value}" for name, value in (headers or {}).items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8", "surrogateescape") + body
