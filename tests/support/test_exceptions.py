"""The package's errors and warnings."""

import pickle
import warnings

import httpx
import pytest

from velmora import exceptions as ex

ERRORS = [
    ex.ValidationError, ex.ConfigurationError, ex.IndicatorError, ex.PacerError, ex.DailyQuotaExceededError,
    ex.ConnectionFailedError, ex.RequestTimeoutError, ex.TlsVerificationError, ex.ServerError, ex.DecodingError,
    ex.SchemaMismatchError, ex.DataError,
]


@pytest.mark.parametrize("cls", ERRORS)
def test_errors_take_a_message_and_optional_keywords(cls):
    plain = cls("thông điệp")
    assert str(plain) == "thông điệp" and plain.args == ("thông điệp",)
    assert (plain.code, plain.retry_after, plain.resets_at, plain.request_id, plain.status_code) == (None,) * 5
    full = cls("m", code="VM_CONFIG", retry_after=1.5, resets_at="2025-01-02T00:00:00+07:00", request_id="r",
               status_code=503)
    assert str(full) == "m"
    assert (full.code, full.retry_after, full.resets_at, full.request_id, full.status_code) == (
        "VM_CONFIG", 1.5, "2025-01-02T00:00:00+07:00", "r", 503)
    assert not issubclass(cls, httpx.HTTPError)
    assert issubclass(cls, ex.VelmoraError)
    copy = pickle.loads(pickle.dumps(full))
    assert type(copy) is cls and str(copy) == "m" and copy.status_code == 503


def test_a_cause_can_be_attached():
    try:
        try:
            raise KeyError("k")
        except KeyError as e:
            raise ex.ConfigurationError("m", code="VM_CONFIG") from e
    except ex.ConfigurationError as e:
        assert isinstance(e.__cause__, KeyError)


@pytest.mark.parametrize("category", [ex.DataQualityWarning, ex.PartialDataWarning])
def test_warning_categories(category):
    with pytest.warns(category, match="^partial$"):
        warnings.warn("partial", category, stacklevel=1)
