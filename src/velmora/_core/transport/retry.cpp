// velmora._core.transport.retry
//
// The retry policy of the HTTP transport: the decision table that chooses,
// after a failed attempt, between sleeping and raising; the jittered
// exponential backoff; the reading of the server's Retry-After header; and
// the circuit breaker that stops a transport from calling a backend that
// keeps failing.  The policy keeps no state between calls.
#include <vm/vm.hpp>

#include <cmath>
#include <span>

namespace {

using namespace vm::prelude;

// ---------------------------------------------------------------------------
// Module constants
// ---------------------------------------------------------------------------

constexpr int kRetryable[] = {429, 500, 502, 503, 504};     // another attempt may succeed
constexpr int kFatal[] = {400, 401, 403, 404, 409, 422, 426};  // another attempt cannot change it
constexpr int kRejected[] = {429};                            // the server did not carry the request out

struct StatusSet {
  const char* name;
  std::span<const int> statuses;
};

constexpr StatusSet kStatusSets[] = {
    {"RETRYABLE_STATUS", kRetryable},
    {"FATAL_STATUS", kFatal},
    {"REJECTED_STATUS", kRejected},
};

constexpr vm::Named<double> kBackoffConstants[] = {
    {"MAX_BACKOFF", 8.0},   // largest backoff cap, seconds
    {"BASE_BACKOFF", 0.25}, // backoff cap of attempt 0, seconds
};

// The power of two of an attempt is computed in floats only below this
// attempt number; from here on it lies beyond the float range.
constexpr long long kFirstUnrepresentablePower = 1024;
// Far enough below for 2 to that power to be 0.0 as a float.
constexpr long long kVanishingPower = -1100;

constexpr const char* kAttemptsUsedUp = "het so lan thu";
constexpr const char* kBudgetUsedUp = "het ngan sach thoi gian";
constexpr const char* kFatalTail = " tat dinh, thu lai vo ich";
constexpr const char* kNotRetryableTail = " khong nam trong dien thu lai";
constexpr const char* kNotIdempotent =
    "thao tac khong idempotent va server co the da xu ly request nay; goi lai la tao ra mot ban ghi thu hai";
constexpr const char* kServerDelay = "Retry-After cua server";
constexpr const char* kBackoff = "backoff";

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

Ref decision(bool retry, Handle delay, Handle reason) {
  return vm::call(vm::global("RetryDecision"_n), retry, delay, reason);
}
Ref no_retry(Handle reason) { return decision(false, vm::float_(0.0), reason); }

// ---------------------------------------------------------------------------
// Functions
// ---------------------------------------------------------------------------

// Full jitter: any delay from zero up to BASE_BACKOFF * 2**attempt, capped
// at MAX_BACKOFF.
Ref backoff_delay(Handle attempt, Handle rng) {
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(attempt.ptr(), &overflow);
  if (n == -1 && !overflow && PyErr_Occurred()) vm::throw_current();
  if (overflow) n = overflow > 0 ? kFirstUnrepresentablePower : kVanishingPower;
  double most = vm::global_double("MAX_BACKOFF"_n);
  double cap;
  if (n >= kFirstUnrepresentablePower) {
    cap = most;  // far past the cap: no need to compute the power
  } else {
    if (n < kVanishingPower) n = kVanishingPower;
    cap = vm::global_double("BASE_BACKOFF"_n) * std::ldexp(1.0, static_cast<int>(n));
    if (!(cap < most)) cap = most;
  }
  Ref source = vm::truthy(rng) ? rng.ref() : vm::global("random"_n);
  return vm::call_method(source, "uniform"_n, 0.0, cap);
}

// Seconds to wait from a Retry-After text (a number of seconds or an HTTP
// date), never negative; None when the header gives no usable value.
Ref parse_retry_after(Handle value, Handle now) {
  if (value.is_none() || vm::check_size(PyUnicode_GetLength(value.ptr())) == 0) return vm::none();
  Ref text = vm::call_method(value, "strip"_n);
  if (Ref number = Ref::steal(PyFloat_FromString(text.ptr()))) {
    double seconds = PyFloat_AsDouble(number.ptr());
    // An infinite or NaN wait would let the server stall the client for
    // ever: such a value counts as absent.
    if (!std::isfinite(seconds)) return vm::none();
    return vm::float_(seconds > 0.0 ? seconds : 0.0);
  }
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) vm::throw_current();
  PyErr_Clear();

  // A date that cannot be read, whatever the date parser or the date
  // arithmetic raises for it (a field too large for a C integer, a year out
  // of range), counts as absent.
  double at;
  try {
    Ref parse = vm::getattr(vm::getattr(vm::global("email"_n), "utils"_n), "parsedate_to_datetime"_n);
    Ref date = vm::call(parse, text);
    if (date.is_none()) return vm::none();
    if (vm::getattr(date, "tzinfo"_n).is_none()) {
      date = vm::call_with(vm::getattr(date, "replace"_n), vm::tuple(), vm::kwargs("tzinfo"_n, vm::global("UTC"_n)));
    }
    at = vm::as_double(vm::call_method(date, "timestamp"_n));
  } catch (Error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return vm::none();
  }
  Ref time = vm::import("time"_n);
  double reference = now.is_none() ? vm::as_double(vm::call_method(time, "time"_n)) : vm::as_double(now);
  double delta = at - reference;
  return vm::float_(delta > 0.0 ? delta : 0.0);
}

// Whether the failed attempt certainly had no effect on the server: a
// request that never left the client, or a status that proves a refusal.
bool _server_certainly_did_nothing(Handle status, bool request_sent) {
  if (status.is_none()) return !request_sent;
  return vm::contains(vm::global("REJECTED_STATUS"_n), status);
}

// After a failed attempt, whether to sleep and try again, and how long.
// The rows are tested in order; the first that matches decides.
Ref decide(Handle attempt, Handle max_retries, Handle status, Handle retry_after, Handle remaining_budget_arg,
           bool is_transport_error, bool idempotent, bool request_sent, Handle rng) {
  Ref remaining_budget = vm::float_(vm::as_double(remaining_budget_arg));

  if (vm::ge(attempt, max_retries)) return no_retry(vm::str(kAttemptsUsedUp));
  if (vm::as_double(remaining_budget) <= 0) return no_retry(vm::str(kBudgetUsedUp));
  if (!status.is_none() && vm::contains(vm::global("FATAL_STATUS"_n), status)) {
    return no_retry(vm::text("HTTP ", vm::format_value(status, ""), kFatalTail));
  }
  if (!is_transport_error && (status.is_none() || !vm::contains(vm::global("RETRYABLE_STATUS"_n), status))) {
    return no_retry(vm::text("HTTP ", vm::format_value(status, ""), kNotRetryableTail));
  }
  if (!idempotent) {
    Ref did_nothing = vm::call_with(vm::global("_server_certainly_did_nothing"_n), vm::tuple(status),
                                    vm::kwargs("request_sent"_n, request_sent));
    if (!vm::truthy(did_nothing)) return no_retry(vm::str(kNotIdempotent));
  }

  Ref server_delay = vm::call(vm::global("parse_retry_after"_n), retry_after);
  Ref delay = !server_delay.is_none()
                  ? server_delay
                  : vm::call_with(vm::global("backoff_delay"_n), vm::tuple(attempt), vm::kwargs("rng"_n, rng));
  if (vm::gt(delay, remaining_budget)) {
    return no_retry(vm::text("can cho ", vm::format_value(delay, ".1f"), "s nhung chi con ", vm::format_value(remaining_budget, ".1f"), "s"));
  }
  return decision(true, delay, vm::str(server_delay.is_none() ? kBackoff : kServerDelay));
}

// ---------------------------------------------------------------------------
// CircuitBreaker
// ---------------------------------------------------------------------------

namespace circuit_breaker {

// Closes the breaker and clears the count.
void record_success(Handle self) {
  vm::setattr(self, "_consecutive_failures"_n, vm::int_(0));
  vm::setattr(self, "_opened_at"_n, vm::none());
}

// Counts one failed attempt that ended at `now`.  A failure while open
// raises the count only: the opening time stays that of the failure that
// opened it.
void record_failure(Handle self, Handle now_arg) {
  double now = vm::as_double(now_arg);
  Ref count = vm::check(PyNumber_Add(vm::getattr(self, "_consecutive_failures"_n).ptr(), vm::int_(1).ptr()));
  vm::setattr(self, "_consecutive_failures"_n, count);
  if (vm::ge(count, vm::getattr(self, "threshold"_n)) && vm::getattr(self, "_opened_at"_n).is_none()) {
    vm::setattr(self, "_opened_at"_n, vm::float_(now));
  }
}

// Whether an attempt must be refused at `now`.  Once reset_after has
// passed since the opening, the breaker closes with its count one short of
// the threshold (half-open): one more failure opens it again.
bool is_open(Handle self, Handle now_arg) {
  Ref now = vm::float_(vm::as_double(now_arg));
  Ref opened_at = vm::getattr(self, "_opened_at"_n);
  if (opened_at.is_none()) return false;
  Ref elapsed = vm::check(PyNumber_Subtract(now.ptr(), opened_at.ptr()));
  if (vm::ge(elapsed, vm::getattr(self, "reset_after"_n))) {
    vm::setattr(self, "_opened_at"_n, vm::none());
    Ref threshold = vm::getattr(self, "threshold"_n);
    vm::setattr(self, "_consecutive_failures"_n, vm::check(PyNumber_Subtract(threshold.ptr(), vm::int_(1).ptr())));
    return false;
  }
  return true;
}

Ref make_class() {
  return vm::ClassBuilder("CircuitBreaker")
      .field("threshold", "int", vm::int_(5))
      .field("reset_after", "float", vm::float_(10.0))
      .field("_consecutive_failures", "int", vm::int_(0))
      .field("_opened_at", "float | None", vm::none())
      .method<is_open>("is_open(self, *, now: float {object}) -> bool")
      .method<record_failure>("record_failure(self, *, now: float {object}) -> None")
      .method<record_success>("record_success(self) -> None")
      .dataclass(vm::kwargs("slots"_n, true));
}

}  // namespace circuit_breaker

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

void exec(vm::Module& m) {
  m.import_modules({"email.utils", "random"});
  m.import_name("dataclasses", "dataclass");
  m.import_name("datetime", "UTC");

  for (const StatusSet& s : kStatusSets) {
    Ref statuses = vm::list();
    for (int status : s.statuses) vm::append(statuses, vm::int_(status));
    m.add(s.name, Handle(vm::check(PyFrozenSet_New(statuses.ptr()))));
  }
  m.add_all(kBackoffConstants);

  m.add("RetryDecision", vm::ClassBuilder("RetryDecision")
                             .field("retry", "bool")
                             .field("delay", "float", vm::float_(0.0))
                             .field("reason", "str", vm::str(""))
                             .dataclass(vm::kwargs("frozen"_n, true, "slots"_n, true)));

  // The jitter is returned as the random source gives it: the result is
  // declared float but not converted.
  m.def<backoff_delay>("backoff_delay(attempt: int, *, rng=None) -> float {object}");
  m.def<parse_retry_after>("parse_retry_after(value: str | None, *, now: float | None = None) -> float | None");
  m.def<_server_certainly_did_nothing>(
      "_server_certainly_did_nothing(status: int | None, *, request_sent: bool) -> bool");
  m.def<decide>(
      "decide(*, attempt: int, max_retries: int, status: int | None, retry_after: str | None = None, "
      "remaining_budget: float {object}, is_transport_error: bool = False, idempotent: bool = True, "
      "request_sent: bool = True, rng=None) -> RetryDecision");
  m.add("CircuitBreaker", circuit_breaker::make_class());
}

}  // namespace

VELMORA_MODULE(retry, exec, "Retry policy of the HTTP transport: retry decisions, backoff, Retry-After and the circuit breaker.")
