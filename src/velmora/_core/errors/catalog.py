"""The error catalogue: what the API's refusals mean to a user.

`build` makes (does not raise) the package error for a response whose status
is not a success; `build_symbol_error` describes one symbol that the server
refused to write into a watchlist.  Texts quote only what the server said,
trimmed, never what the client sent.
"""

from __future__ import annotations

import math
from typing import Any

from velmora.exceptions import (
    APIError,
    ConfigurationError,
    RateLimitError,
    ServerError,
    ValidationError,
)

__all__ = ["build", "build_symbol_error"]

_MAX_DETAIL = 300


def _clip(text: str) -> str:
    text = " ".join(text.split())
    return text if len(text) <= _MAX_DETAIL else text[: _MAX_DETAIL - 1] + "…"


def _detail(body: Any) -> str | None:
    """The server's own explanation, when the body carries one."""
    if isinstance(body, dict):
        for key in ("message", "detail", "error", "title"):
            value = body.get(key)
            if isinstance(value, str) and value.strip():
                return _clip(value)
            if isinstance(value, dict):
                inner = _detail(value)
                if inner:
                    return inner
    elif isinstance(body, str) and body.strip():
        return _clip(body)
    return None


def _seconds(retry_after_header: str | None) -> float | None:
    if retry_after_header is None:
        return None
    try:
        value = float(retry_after_header.strip())
    except ValueError:
        return None
    return value if math.isfinite(value) and value >= 0 else None


def build(
    *,
    status: int,
    body: Any,
    request_id: str | None,
    retry_after_header: str | None,
) -> Exception:
    """The package error for an API response with the non-success `status`."""
    detail = _detail(body)
    said = f": {detail}" if detail else ""
    ref = f" Mã yêu cầu: {request_id}." if request_id else ""
    if status == 401:
        return ConfigurationError(
            "API key bị từ chối (HTTP 401). Kiểm tra `VELMORA_API_KEY` hoặc "
            f"`velmora.client(api_key=...)`.{ref}",
            status_code=status,
            request_id=request_id,
        )
    if status == 403:
        return ConfigurationError(
            f"API key không có quyền truy cập dữ liệu này (HTTP 403){said}.{ref}",
            status_code=status,
            request_id=request_id,
        )
    if status == 429:
        wait = _seconds(retry_after_header)
        hint = f" Thử lại sau {wait:g} giây." if wait is not None else " Hãy thử lại sau ít phút."
        return RateLimitError(
            f"API báo vượt giới hạn tần suất (HTTP 429){said}.{hint}{ref}",
            retry_after=wait,
            status_code=status,
            request_id=request_id,
        )
    if status >= 500:
        return ServerError(
            f"Máy chủ API gặp lỗi (HTTP {status}){said}.{ref}",
            status_code=status,
            request_id=request_id,
        )
    if status == 404:
        return ValidationError(
            f"Không tìm thấy dữ liệu được yêu cầu (HTTP 404){said}.{ref}",
            status_code=status,
            request_id=request_id,
        )
    if 400 <= status < 500:
        return ValidationError(
            f"API từ chối yêu cầu (HTTP {status}){said}. Kiểm tra lại tham số của lời gọi.{ref}",
            status_code=status,
            request_id=request_id,
        )
    return APIError(
        f"API trả về trạng thái không mong đợi (HTTP {status}){said}.{ref}",
        status_code=status,
        request_id=request_id,
    )


_SYMBOL_REASONS = {
    "unknown_symbol": "mã không tồn tại",
    "not_found": "mã không tồn tại",
    "duplicate": "mã đã có trong danh mục",
    "already_exists": "mã đã có trong danh mục",
    "limit_exceeded": "danh mục đã đủ số mã tối đa",
    "not_allowed": "mã không được phép thêm vào danh mục",
}


def build_symbol_error(symbol: Any, error: Any) -> str:
    """Why the server refused to write `symbol` into a watchlist."""
    code = None
    detail = None
    if isinstance(error, dict):
        raw_code = error.get("code")
        code = raw_code if isinstance(raw_code, str) else None
        detail = _detail(error)
    elif isinstance(error, str):
        code = error
    reason = _SYMBOL_REASONS.get(code or "")
    if reason and detail and detail != code:
        return f"{reason} ({detail})"
    if reason:
        return reason
    if detail:
        return detail
    if code:
        return _clip(code)
    return "máy chủ từ chối mã này"
