"""The error catalogue used for API refusals."""

import pytest

from velmora._core.errors import catalog
from velmora.exceptions import ConfigurationError, RateLimitError, ServerError, ValidationError


@pytest.mark.parametrize(
    "status, body, cls, needle",
    [
        (400, {"message": "bad date"}, ValidationError, "HTTP 400): bad date"),
        (404, None, ValidationError, "HTTP 404"),
        (422, {"error": {"message": "symbols   too\nmany"}}, ValidationError, "symbols too many"),
        (401, {"message": "nope"}, ConfigurationError, "VELMORA_API_KEY"),
        (403, "forbidden", ConfigurationError, "forbidden"),
        (429, {}, RateLimitError, "HTTP 429"),
        (500, {"detail": "db down"}, ServerError, "db down"),
        (503, b"binary", ServerError, "HTTP 503"),
    ],
)
def test_build_makes_the_fitting_error(status, body, cls, needle):
    error = catalog.build(status=status, body=body, request_id="req-1", retry_after_header=None)
    assert type(error) is cls
    assert needle in str(error)
    assert error.status_code == status and error.request_id == "req-1"
    assert "req-1" in str(error)


@pytest.mark.parametrize("header, seconds", [("7", 7.0), (" 1.5 ", 1.5), ("soon", None), ("inf", None), ("-1", None), (None, None)])
def test_rate_limit_keeps_a_usable_retry_after(header, seconds):
    error = catalog.build(status=429, body=None, request_id=None, retry_after_header=header)
    assert error.retry_after == seconds


def test_long_server_texts_are_clipped():
    error = catalog.build(status=500, body={"message": "x" * 5000}, request_id=None, retry_after_header=None)
    assert len(str(error)) < 400


@pytest.mark.parametrize(
    "error, text",
    [
        ({"code": "unknown_symbol"}, "mã không tồn tại"),
        ({"code": "duplicate", "message": "HPG is there"}, "mã đã có trong danh mục (HPG is there)"),
        ("limit_exceeded", "danh mục đã đủ số mã tối đa"),
        ({"message": "custom reason"}, "custom reason"),
        ("weird_code", "weird_code"),
        (None, "máy chủ từ chối mã này"),
        (42, "máy chủ từ chối mã này"),
    ],
)
def test_symbol_error_texts(error, text):
    assert catalog.build_symbol_error("HPG", error) == text
