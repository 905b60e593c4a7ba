"""The errors and warnings of velmora.

Every error is built from one message, its text, plus optional keywords that
callers may read back as attributes.  None of them derives from the HTTP
client's errors: a package error must never be taken for a transport
failure.
"""

from __future__ import annotations

__all__ = [
    "VelmoraError",
    "ConfigurationError",
    "ValidationError",
    "IndicatorError",
    "RateLimitError",
    "PacerError",
    "DailyQuotaExceededError",
    "TransportError",
    "ConnectionFailedError",
    "RequestTimeoutError",
    "TlsVerificationError",
    "APIError",
    "ServerError",
    "DecodingError",
    "DataError",
    "SchemaMismatchError",
    "VelmoraWarning",
    "DataQualityWarning",
    "PartialDataWarning",
]


class VelmoraError(Exception):
    """Base of every error that velmora raises itself."""

    def __init__(
        self,
        message: str,
        *,
        code: str | None = None,
        retry_after: float | None = None,
        resets_at: str | None = None,
        request_id: str | None = None,
        status_code: int | None = None,
    ) -> None:
        super().__init__(message)
        self.message = message
        self.code = code
        self.retry_after = retry_after
        self.resets_at = resets_at
        self.request_id = request_id
        self.status_code = status_code

    def __reduce__(self):
        keywords = {
            name: getattr(self, name)
            for name in ("code", "retry_after", "resets_at", "request_id", "status_code")
            if getattr(self, name) is not None
        }
        return (_rebuild, (type(self), self.message, keywords))


def _rebuild(cls, message, keywords):
    return cls(message, **keywords)


class ConfigurationError(VelmoraError):
    """The client's settings are missing or invalid."""


class ValidationError(VelmoraError):
    """An argument or a request was refused before or by the API."""


class IndicatorError(VelmoraError):
    """A technical-analysis function failed or is unavailable."""


class RateLimitError(VelmoraError):
    """A request cannot be sent within the rate limits."""


class PacerError(RateLimitError):
    """The wait for a rate-limit slot would exceed the request's budget."""


class DailyQuotaExceededError(RateLimitError):
    """The account's daily request quota is used up."""


class TransportError(VelmoraError):
    """The request did not get an answer from the API."""


class ConnectionFailedError(TransportError):
    """No connection to the API could be made or kept."""


class RequestTimeoutError(TransportError):
    """The API did not answer in time."""


class TlsVerificationError(ConnectionFailedError):
    """The API's TLS certificate could not be verified."""


class APIError(VelmoraError):
    """The API answered, but not with a usable result."""


class ServerError(APIError):
    """The API failed (status 5xx)."""


class DecodingError(APIError):
    """A successful response could not be decoded."""


class DataError(VelmoraError):
    """Data the library relies on is inconsistent."""


class SchemaMismatchError(DataError):
    """A response does not have the expected shape."""


class VelmoraWarning(UserWarning):
    """Base of velmora's warnings."""


class DataQualityWarning(VelmoraWarning):
    """A result is usable but incomplete (for example truncated pages)."""


class PartialDataWarning(VelmoraWarning):
    """Part of a request succeeded and part was refused."""
