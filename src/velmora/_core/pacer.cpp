// velmora._core.pacer
//
// The token bucket that paces the requests of one transport against the
// server's daily request quota, the errors it raises when a request cannot
// go out within the caller's time budget, and the readers of the server's
// rate-limit headers and of the account limits.
//
// Every count and time of a bucket is an instance attribute holding a float;
// times are wall-clock epoch seconds.  One thread lock per bucket guards the
// fields; it is held only for short sections that never suspend, and the
// sleep of `acquire` comes after its release.
#include <vm/vm.hpp>

#include <cmath>
#include <optional>

namespace {

using namespace vm::prelude;

// ---------------------------------------------------------------------------
// Module constants
// ---------------------------------------------------------------------------

constexpr vm::Named<double> kFloatConstants[] = {
    {"RESET_EPOCH_THRESHOLD", 1e9},  // reset values at or above are absolute epoch seconds
    {"WINDOW_SECONDS", 86400.0},     // one quota window
    {"MAX_CAPACITY", 16.0},          // bound of a capacity derived from the account's concurrency
    {"DEFAULT_CAPACITY", 16.0},
    {"DEFAULT_MAX_WAIT", 60.0},      // allowed wait when acquire gets no budget
    {"_MIN_HORIZON", 0.001},         // smallest time to the reset used as a divisor
    {"_EXHAUSTED_RESET_FLOOR", 5.0}, // least distance of the reset of an exhausted window
};

// The server's rate-limit headers, under the names `observe` reads them by.
constexpr vm::Named<const char*> kHeaderNames[] = {
    {"_LIMIT_HEADER", vm::wire::limit_header.s},
    {"_REMAINING_HEADER", vm::wire::remaining_header.s},
    {"_RESET_HEADER", vm::wire::reset_header.s},
};

// The pieces of the two error messages.
constexpr const char* kPacing1 = "Client đang tự rải đều hạn mức: cần chờ ";
constexpr const char* kPacing2 = "s trước request kế tiếp, nhưng lời gọi này chỉ còn ";
constexpr const char* kPacing3 = "s ngân sách thời gian. Còn ";
constexpr const char* kPacing4 = " request cho tới ";
constexpr const char* kPacing5 = ". Hãy giảm số mã mỗi lời gọi, hoặc tăng `deadline=` khi tạo client.";
constexpr const char* kQuota1 = "Đã dùng hết hạn mức request trong ngày. Hạn mức được đặt lại lúc ";
constexpr const char* kQuota2 = " — còn ";
constexpr const char* kQuota3 = " nữa, trong khi lời gọi này chỉ còn ";
constexpr const char* kQuota4 = "s ngân sách thời gian.";
constexpr const char* kSecondsUnit = "s";
constexpr const char* kMinutesUnit = " phút";

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

// The larger and the smaller of two numbers as the interpreter's max() and
// min() take them: a NaN operand yields the value named first.
double larger(double a, double b) { return b > a ? b : a; }
double smaller(double a, double b) { return b < a ? b : a; }

// a / b, refusing a zero divisor as the interpreter does.
double divide(double a, double b) {
  if (b == 0.0) vm::raise(PyExc_ZeroDivisionError, "float division by zero");
  return a / b;
}

// The float fields of a bucket.
double field(Handle self, Handle name) { return vm::as_double(vm::getattr(self, name)); }
void set_field(Handle self, Handle name, double value) { vm::setattr(self, name, vm::float_(value)); }

// format(value, spec), the interpreter's own formatting of a float.
Ref format_float(double value, const char* spec) { return vm::format_value(vm::float_(value), spec); }

bool is_type_or_value_error(const Error& e) {
  return e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError);
}

// A float or None, as the binding's "float | None" passes it.
std::optional<double> optional_float(Handle value) {
  if (value.is_none()) return std::nullopt;
  return vm::as_double(value);
}

// The admitted requests that the server may not have counted yet, in the
// bucket's `_uncounted` list: the send time of each (the moment of its
// admission plus its wait), a float, in the order of the send times.
class Uncounted {
 public:
  explicit Uncounted(Handle self) : list_(vm::getattr(self, "_uncounted"_n)) {
    if (!vm::is_list(list_)) {
      Ref got = vm::type_name(list_.type());
      vm::raise(PyExc_TypeError, "_uncounted must be a list, not %U", got.ptr());
    }
  }

  Py_ssize_t size() const { return vm::len(list_); }
  double send_at(Py_ssize_t i) const { return vm::as_double(vm::getitem(list_, vm::int_(i))); }

  // Lists a request admitted to go out at `send_at`, after those that go
  // out no later.
  void add(double send_at) {
    vm::check_int(PyList_Insert(list_.ptr(), after(send_at), vm::float_(send_at).ptr()));
  }

  // Entries [from, to) are no longer listed.
  void drop(Py_ssize_t from, Py_ssize_t to) {
    if (to > from) vm::check_int(PyList_SetSlice(list_.ptr(), from, to, nullptr));
  }

  // How many listed requests go out before `moment`.
  Py_ssize_t before(double moment) const {
    return partition([moment](double send_at) { return send_at < moment; });
  }

  // How many have gone out by `now` (send time at or before it).
  Py_ssize_t sent(double now) const { return after(now); }

  // Takes out the request admitted to go out at `send_at` and returns its
  // send time.  When an answer to another request already took its entry in
  // its stead (answers are not told apart), the entry nearest before it is
  // taken, else the first.  Nothing when none is listed.
  std::optional<double> take(double send_at) {
    Py_ssize_t n = size();
    if (n == 0) return std::nullopt;
    Py_ssize_t i = before(send_at);
    if (i == n || this->send_at(i) != send_at) i = i > 0 ? i - 1 : 0;
    double taken = this->send_at(i);
    drop(i, i + 1);
    return taken;
  }

  // One response observed at `now` answers one of the requests already sent.
  // Which one does not change how many are still on their way; the youngest
  // is taken, so that a request that never gets an answer (it failed or was
  // cancelled) stays the oldest listed until a window turn finds it stale.
  void settle(double now) {
    Py_ssize_t n = sent(now);
    if (n > 0) drop(n - 1, n);
  }

 private:
  Py_ssize_t after(double moment) const {
    return partition([moment](double send_at) { return send_at <= moment; });
  }

  // The number of leading entries whose send time satisfies `test` (a test
  // that holds for a prefix of the list), by binary search.
  template <class Test>
  Py_ssize_t partition(Test test) const {
    Py_ssize_t lo = 0, hi = size();
    while (lo < hi) {
      Py_ssize_t mid = lo + (hi - lo) / 2;
      if (test(send_at(mid))) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  Ref list_;
};

// ---------------------------------------------------------------------------
// Limit sources: module functions
// ---------------------------------------------------------------------------

// A finite float read from any value (a number or a numeric text), or None.
Ref _as_float(Handle raw) {
  if (raw.is_none() || vm::is_bool(raw)) return vm::none();
  double value;
  if (vm::is_float(raw)) {
    value = vm::as_double(raw);  // its text form reads back as the same number
  } else {
    try {
      Ref text = PyUnicode_Check(raw.ptr()) ? raw.ref() : vm::str_of(raw);
      text = vm::call_method(text, "strip"_n);
      value = vm::as_double(vm::check(PyNumber_Float(text.ptr())));
    } catch (Error& e) {
      if (!is_type_or_value_error(e)) throw;
      return vm::none();
    }
  }
  if (!std::isfinite(value)) return vm::none();
  return vm::float_(value);
}

// The header's text: the mapping's own lookup first, then a scan of its
// items in any letter case; the first match wins.  The declared result
// refuses anything but a str or None.
Ref _header(Handle headers, Handle name) {
  Ref value = vm::call_method(headers, "get"_n, name);
  if (!value.is_none()) return value;
  Ref lowered = vm::call_method(name, "lower"_n);
  Ref items = vm::call_method(headers, "items"_n);
  for (Ref& item : vm::iterate(items)) {
    auto [key, val] = vm::unpack_pair(item);
    if (vm::equal(vm::call_method(key, "lower"_n), lowered)) return val;
  }
  return vm::none();
}

// The end of the window from a reset header: seconds from now, or an
// absolute epoch time from RESET_EPOCH_THRESHOLD up; zero or less is now.
Ref parse_reset(Handle raw, Handle now_arg) {
  double now = vm::as_double(now_arg);
  Ref value = vm::call(vm::global("_as_float"_n), raw);
  if (value.is_none()) return value;
  double v = vm::as_double(value);
  if (v <= 0) return vm::float_(now);
  if (v >= vm::global_double("RESET_EPOCH_THRESHOLD"_n)) return vm::float_(v);
  return vm::float_(now + v);
}

// Epoch seconds of an ISO 8601 text; a trailing Z means UTC, no zone UTC+7.
Ref parse_resets_at(Handle raw) {
  if (!PyUnicode_Check(raw.ptr())) return vm::none();
  Ref text = vm::call_method(raw, "strip"_n);
  Py_ssize_t n = vm::len(text);
  if (n == 0) return vm::none();
  Py_UCS4 last = PyUnicode_ReadChar(text.ptr(), n - 1);
  if (last == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) vm::throw_current();
  if (last == 'Z' || last == 'z') {
    Ref head = vm::check(PyUnicode_Substring(text.ptr(), 0, n - 1));
    text = vm::text(head, "+00:00");
  }
  Ref moment;
  try {
    moment = vm::call_method(vm::global("datetime"_n), "fromisoformat"_n, text);
  } catch (Error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return vm::none();
  }
  if (vm::getattr(moment, "tzinfo"_n).is_none()) {
    moment = vm::call_with(vm::getattr(moment, "replace"_n), vm::tuple(), vm::kwargs("tzinfo"_n, vm::global("VN_TZ"_n)));
  }
  return vm::call_method(moment, "timestamp"_n);
}

// Whole seconds below 90 seconds, whole minutes from 90 seconds up.
Ref _duration_text(double seconds) {
  if (seconds < 90) return vm::text(format_float(seconds, ".0f"), kSecondsUnit);
  return vm::text(format_float(seconds / 60, ".0f"), kMinutesUnit);
}

// ---------------------------------------------------------------------------
// TokenBucket
// ---------------------------------------------------------------------------

namespace token_bucket {

double now_of(Handle self) { return vm::as_double(vm::call(vm::getattr(self, "_clock"_n))); }

// The window's quota, or the capacity while it is not known.
double window_limit(Handle self) {
  double limit = field(self, "_limit"_n);
  return limit > 0 ? limit : field(self, "_capacity"_n);
}

// The requests still to go out spread evenly over the time left: those
// left in the window and, before them, those admitted ahead of the refill
// (the tokens' debt).  Leaving the waiting ones out would space each
// further caller wider than the one before, past the window's end when as
// many wait as are left.  A window that ends within a millisecond, or has
// ended, counts as ending in one millisecond.
double _rate_at(Handle self, double now) {
  double horizon = larger(field(self, "_reset_at"_n) - now, vm::global_double("_MIN_HORIZON"_n));
  double waiting = larger(0.0, -field(self, "_tokens"_n));
  return divide(larger(field(self, "_remaining"_n), 0.0) + waiting, horizon);
}

// The most requests a window to come admits: its quota, at least one.
double window_quota(Handle self) { return larger(window_limit(self), 1.0); }

// The even spacing of the next window: its quota over one window.
double _next_window_rate(Handle self) {
  return divide(window_quota(self), vm::global_double("WINDOW_SECONDS"_n));
}

struct Projection {
  double remaining, reset_at, tokens;
};

// (remaining, reset_at, tokens) as they stand at `now`, nothing changed.
Projection projected(Handle self, double now) {
  double reset_at = field(self, "_reset_at"_n);
  double capacity = field(self, "_capacity"_n);
  if (now >= reset_at) {
    // The window has ended: a new one starts now, holding what was not
    // already admitted against it (admissions beyond its quota are the
    // following windows').
    double limit = window_limit(self);
    double pending = smaller(field(self, "_pending_next_window"_n), window_quota(self));
    return {larger(0.0, limit - pending), now + vm::global_double("WINDOW_SECONDS"_n), capacity - pending};
  }
  double elapsed = larger(0.0, now - field(self, "_updated_at"_n));  // a clock that went back refills nothing
  double tokens = smaller(capacity, field(self, "_tokens"_n) + elapsed * _rate_at(self, now));
  return {field(self, "_remaining"_n), reset_at, tokens};
}

// The bucket as it would stand at `now`, as (remaining, reset_at, tokens).
Ref _projected(Handle self, double now) {
  Projection p = projected(self, now);
  return vm::tuple(p.remaining, p.reset_at, p.tokens);
}

// The bucket's window turns at `now`.  The requests admitted against the
// next window are the new one's, up to its quota; those beyond it stay
// admitted against the windows after it.  A request listed as sent at or
// before the previous turn has gone a whole window without an answer: it is
// taken as lost and no longer listed.  The attempts that ended without an
// answer ended in the window gone by: the server counted them there if at
// all, never in the new one.
void turn(Handle self, Uncounted& uncounted, double now) {
  double pending = field(self, "_pending_next_window"_n);
  set_field(self, "_pending_next_window"_n, larger(0.0, pending - window_quota(self)));
  uncounted.drop(0, uncounted.sent(field(self, "_turned_at"_n)));
  set_field(self, "_turned_at"_n, now);
  set_field(self, "_unanswered"_n, 0.0);
}

// Commits the projection at `now`: the refill, and a new window when the
// current one has ended.
void _advance(Handle self, double now) {
  bool rolled = now >= field(self, "_reset_at"_n);
  double pending = field(self, "_pending_next_window"_n);
  Projection p = projected(self, now);
  set_field(self, "_remaining"_n, p.remaining);
  set_field(self, "_reset_at"_n, p.reset_at);
  set_field(self, "_tokens"_n, p.tokens);
  if (rolled) {
    // The requests admitted against the next window are the new window's
    // (the projection took them off its remaining requests).  Those
    // admitted against the old one that are still listed, on their way or
    // still to go out, may reach the server after its window has turned:
    // they count against the new window too, until their answers say
    // otherwise.
    Uncounted uncounted(self);
    turn(self, uncounted, now);
    double carried = larger(0.0, static_cast<double>(uncounted.size()) - pending);
    set_field(self, "_allowance"_n, p.remaining - carried);
  }
  set_field(self, "_updated_at"_n, now);
}

// The end of the current window in UTC+7, ISO 8601 to the whole second.
Ref _reset_text(Handle self) {
  Ref datetime = vm::global("datetime"_n);
  Ref from_timestamp = vm::getattr(datetime, "fromtimestamp"_n);
  Ref moment;
  try {
    moment = vm::call_with(from_timestamp, vm::tuple(vm::getattr(self, "_reset_at"_n)),
                           vm::kwargs("tz"_n, vm::global("VN_TZ"_n)));
  } catch (Error& e) {
    // A reset beyond the calendar's range (only an injected clock gets
    // there) reads as the latest time the calendar can show.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError) && !e.matches(PyExc_OSError)) throw;
    moment = vm::call_with(vm::getattr(vm::getattr(datetime, "max"_n), "replace"_n), vm::tuple(),
                           vm::kwargs("tzinfo"_n, vm::global("VN_TZ"_n)));
  }
  return vm::call_with(vm::getattr(moment, "isoformat"_n), vm::tuple(), vm::kwargs("timespec"_n, "seconds"));
}

// The error of a request whose wait is longer than the time budget of its call.
Ref _pacing_error(Handle self, double wait, double budget) {
  Ref wait_text = format_float(wait, ".1f");
  Ref budget_text = format_float(budget, ".1f");
  Ref remaining_text = format_float(field(self, "_remaining"_n), ".0f");
  Ref reset = _reset_text(self);
  Ref message = vm::text(kPacing1, wait_text, kPacing2, budget_text, kPacing3, remaining_text, kPacing4, reset, kPacing5);
  return vm::call_with(vm::global("PacerError"_n), vm::tuple(message), vm::kwargs("retry_after"_n, wait));
}

// The current window is used up and ends further away than the allowed wait.
[[noreturn]] void raise_daily_quota_error(Handle self, double wait, double budget) {
  Ref reset = _reset_text(self);
  Ref duration = vm::call(vm::global("_duration_text"_n), wait);
  Ref budget_text = format_float(budget, ".0f");
  Ref message = vm::text(kQuota1, reset, kQuota2, duration, kQuota3, budget_text, kQuota4);
  Ref resets_at = _reset_text(self);
  vm::raise(vm::call_with(vm::global("DailyQuotaExceededError"_n), vm::tuple(message),
                          vm::kwargs("resets_at"_n, resets_at)));
}

// Admits one request against the next window: up to the capacity go out
// right at the reset, each one beyond waits one more step of the next
// window's even spacing.  A window admits no more than its quota: once the
// next one is full, the request goes to the window after it.
double _reserve_next_window(Handle self, double now, double budget) {
  double wait = larger(0.0, field(self, "_reset_at"_n) - now);
  if (wait > budget) raise_daily_quota_error(self, wait, budget);
  double pending = field(self, "_pending_next_window"_n) + 1.0;
  set_field(self, "_pending_next_window"_n, pending);
  double limit = window_quota(self);
  double later = std::floor((pending - 1.0) / limit);  // windows after the next one
  double overflow = pending - later * limit - field(self, "_capacity"_n);
  if (later > 0 || overflow > 0) {
    wait += later * vm::global_double("WINDOW_SECONDS"_n) + larger(0.0, divide(overflow, _next_window_rate(self)));
    if (wait > budget) {
      set_field(self, "_pending_next_window"_n, field(self, "_pending_next_window"_n) - 1.0);
      vm::raise(_pacing_error(self, wait, budget));
    }
  }
  Uncounted(self).add(now + wait);
  return wait;
}

// Takes one request and returns the wait before it may go out; a wait
// longer than the budget undoes the reservation and raises the pacing error.
// The current window admits a request only while the server has requests
// left and they are not all promised to requests admitted before (the
// allowance); otherwise it goes to the next window.
struct Admission {
  double wait, send_at;
};

Admission reserve(Handle self, double budget) {
  double now = now_of(self);
  _advance(self, now);
  auto next_window = [&]() -> Admission {
    double wait = _reserve_next_window(self, now, budget);
    return {wait, now + wait};
  };
  if (field(self, "_remaining"_n) <= 0 || field(self, "_allowance"_n) <= 0) return next_window();
  double wait = 0.0;
  set_field(self, "_remaining"_n, field(self, "_remaining"_n) - 1.0);
  set_field(self, "_allowance"_n, field(self, "_allowance"_n) - 1.0);
  double tokens = field(self, "_tokens"_n) - 1.0;
  set_field(self, "_tokens"_n, tokens);
  if (tokens < 0) {
    double rate = _rate_at(self, now);
    // No refill is left when this took the last request of the window: the
    // debt is then cleared by the window's end, so the request waits for it.
    wait = rate > 0.0 ? -tokens / rate : larger(0.0, field(self, "_reset_at"_n) - now);
  }
  auto undo = [&] {
    set_field(self, "_remaining"_n, field(self, "_remaining"_n) + 1.0);
    set_field(self, "_allowance"_n, field(self, "_allowance"_n) + 1.0);
    set_field(self, "_tokens"_n, field(self, "_tokens"_n) + 1.0);
  };
  if (wait > budget) {
    undo();
    vm::raise(_pacing_error(self, wait, budget));
  }
  // A request that would go out once the window has ended reaches the
  // server in the next one, and is admitted against it.
  if (wait > 0 && now + wait >= field(self, "_reset_at"_n)) {
    undo();
    return next_window();
  }
  Uncounted(self).add(now + wait);
  return {wait, now + wait};
}

double _reserve(Handle self, double budget) { return reserve(self, budget).wait; }

// Sleeps through the injected sleep, or anyio's.
Task _sleep_for(Handle self, double seconds) {
  Ref sleep = vm::getattr(self, "_sleep"_n);
  if (!sleep.is_none()) {
    co_await vm::call(sleep, seconds);
    co_return vm::none();
  }
  Ref anyio = vm::import("anyio"_n);
  co_await vm::call_method(anyio, "sleep"_n, seconds);
  co_return vm::none();
}

// An admitted request whose attempt ended without an answer, taken out of
// those the server has not counted yet.  One that never reached the server
// is released at once: its place in the current window and its token, or
// its admission against a later window, are free again.  One that may have
// reached it is no longer on its way but still counts, until the next
// answer reports whether the server counted it, and at most until the
// window turns.
void release(Handle self, double send_at, bool sent) {
  double now = now_of(self);
  _advance(self, now);
  Uncounted uncounted(self);
  std::optional<double> taken = uncounted.take(send_at);
  if (!taken) return;
  bool later_window = *taken >= field(self, "_reset_at"_n);
  if (sent) {
    // Only a clock that stood still sends a request before its time; it
    // stays on its way in its window.
    if (later_window) uncounted.add(*taken);
    else set_field(self, "_unanswered"_n, field(self, "_unanswered"_n) + 1.0);
    return;
  }
  if (later_window) {
    set_field(self, "_pending_next_window"_n, larger(0.0, field(self, "_pending_next_window"_n) - 1.0));
    return;
  }
  double allowance = field(self, "_allowance"_n) + 1.0;
  set_field(self, "_allowance"_n, allowance);
  if (field(self, "_remaining"_n) < allowance) set_field(self, "_remaining"_n, allowance);
  set_field(self, "_tokens"_n, smaller(field(self, "_capacity"_n), field(self, "_tokens"_n) + 1.0));
}

// The attempt of the request admitted for `ticket` ended without an
// answer; `sent` when it may have reached the server.
void _release(Handle self, double ticket, bool sent) {
  vm::Locked held(vm::getattr(self, "_lock"_n));
  release(self, ticket, sent);
  held.release();
}

// Reserves when the coroutine first runs, under the lock; sleeps after
// releasing it, so callers reserve in arrival order and sleep in parallel.
// Returns the time the request was admitted to go out at, which marks it
// among those the server has not counted yet (the ticket its sender hands
// `_release`), or None while the bucket counts nothing.  A request whose
// sleep fails or is cancelled never goes out: it is released.
Task _admit(Handle self, Handle budget) {
  double allowed = budget.is_none() ? field(self, "_max_wait"_n) : larger(0.0, vm::as_double(budget));
  Admission admitted{0.0, 0.0};
  {
    vm::Locked held(vm::getattr(self, "_lock"_n));
    if (!vm::truthy(vm::getattr(self, "_known"_n))) {
      held.release();
      co_return vm::none();
    }
    admitted = reserve(self, allowed);
    held.release();
  }
  if (admitted.wait > 0) {
    try {
      co_await _sleep_for(self, admitted.wait);
    } catch (Error&) {
      _release(self, admitted.send_at, false);
      throw;
    }
  }
  co_return vm::float_(admitted.send_at);
}

// Waits until the request may go out, as `_admit`, without handing out
// its mark.
Task acquire(Handle self, Handle budget) {
  co_await _admit(self, budget);
  co_return vm::none();
}

// _apply with its values converted.
void apply(Handle self, double now, std::optional<double> limit, std::optional<double> remaining,
           std::optional<double> reset_at) {
  _advance(self, now);
  if (limit && *limit >= 0) set_field(self, "_limit"_n, *limit);
  if (reset_at) {
    double r = *reset_at;
    if (now > r) r = now;
    double window = vm::global_double("WINDOW_SECONDS"_n);
    double furthest = now + 2 * window;
    if (furthest < r) r = furthest;
    // A reset more than half a window beyond the one the bucket had: the
    // server's window has turned, and the requests admitted against the
    // next window are the current one's (listed, they count against it as
    // requests the server has not counted yet).
    if (r > field(self, "_reset_at"_n) + window / 2) {
      Uncounted uncounted(self);
      turn(self, uncounted, now);
    }
    set_field(self, "_reset_at"_n, r);
  }
  if (!remaining) return;  // without a remaining count the bucket learns nothing more
  double left = *remaining > 0.0 ? *remaining : 0.0;
  set_field(self, "_remaining"_n, left);
  if (left < field(self, "_tokens"_n)) set_field(self, "_tokens"_n, left);  // the burst never exceeds what is left
  vm::setattr(self, "_known"_n, vm::boolean(true));
  if (left <= 0) {
    // An exhausted window ends no sooner than the floor after the report.
    double floor = now + vm::global_double("_EXHAUSTED_RESET_FLOOR"_n);
    if (field(self, "_reset_at"_n) < floor) set_field(self, "_reset_at"_n, floor);
  }
  // The reported count leaves out the listed requests that go out before
  // the reset, and may leave out the attempts that ended without an answer:
  // the server has not counted them yet.
  double unreported = static_cast<double>(Uncounted(self).before(field(self, "_reset_at"_n)));
  set_field(self, "_allowance"_n, left - unreported - field(self, "_unanswered"_n));
}

// Applies limits read at `now`; each is None or a float.
void _apply(Handle self, Handle now, Handle limit, Handle remaining, Handle reset_at) {
  apply(self, vm::as_double(now), optional_float(limit), optional_float(remaining), optional_float(reset_at));
}

// The text of the header named by a module constant, or None.
Ref read_header(Handle headers, Handle constant_name) {
  return vm::call(vm::global("_header"_n), headers, vm::global(constant_name));
}

// Whether a response that reports a window ending at `reset_at` answers
// from the window before the bucket's current one: a request sent before
// the bucket's window turned is still listed, and the window the response
// reports ends within half a window of that turn.
bool answers_from_window_before(Handle self, Uncounted& uncounted, Handle reset_at) {
  if (reset_at.is_none() || uncounted.size() == 0) return false;
  double turned = field(self, "_turned_at"_n);
  if (uncounted.send_at(0) > turned) return false;
  return vm::as_double(reset_at) < turned + vm::global_double("WINDOW_SECONDS"_n) / 2;
}

// One response's rate-limit header texts (each a str or None), read at
// `now`.  A window that has ended turns first.  A response from the window
// before the current one answers a request that went out before the turn:
// that request no longer counts against the current window, and the limits
// it reports are those of a window gone by.  Any other response answers one
// request on its way, and its count tells whether the server counted the
// attempts that ended without an answer before it; then its limits are
// applied.
void absorb_texts(Handle self, double now, Handle limit_text, Handle remaining_text, Handle reset_text) {
  Ref limit = vm::call(vm::global("_as_float"_n), limit_text);
  Ref remaining = vm::call(vm::global("_as_float"_n), remaining_text);
  Ref reset_at = vm::call_with(vm::global("parse_reset"_n), vm::tuple(reset_text), vm::kwargs("now"_n, now));
  _advance(self, now);
  Uncounted uncounted(self);
  if (answers_from_window_before(self, uncounted, reset_at)) {
    uncounted.drop(0, 1);
    set_field(self, "_allowance"_n, field(self, "_allowance"_n) + 1.0);
    return;
  }
  uncounted.settle(now);
  set_field(self, "_unanswered"_n, 0.0);
  _apply(self, vm::float_(now), limit, remaining, reset_at);
}

// Learns from the rate-limit headers of one response.
void observe(Handle self, Handle headers) {
  vm::Locked held(vm::getattr(self, "_lock"_n));
  double now = now_of(self);
  Ref limit = read_header(headers, "_LIMIT_HEADER"_n);
  Ref remaining = read_header(headers, "_REMAINING_HEADER"_n);
  Ref reset = read_header(headers, "_RESET_HEADER"_n);
  absorb_texts(self, now, limit, remaining, reset);
  held.release();
}

// What `observe` does with a response whose three rate-limit headers its
// caller has already read (by the mapping's own lookup, which must ignore
// letter case): the transport reads them once for itself and the bucket.
void _observe_texts(Handle self, Handle limit, Handle remaining, Handle reset) {
  vm::Locked held(vm::getattr(self, "_lock"_n));
  double now = now_of(self);
  absorb_texts(self, now, limit, remaining, reset);
  held.release();
}

// Learns from the account limits: the burst capacity from its concurrency,
// and the day's quota, what is left of it and when it resets.
void seed(Handle self, Handle limits) {
  vm::Locked held(vm::getattr(self, "_lock"_n));
  double now = now_of(self);
  Ref concurrency = vm::call(vm::global("_as_float"_n), vm::call_method(limits, "get"_n, "max_concurrency"));
  if (!concurrency.is_none()) {
    double n = vm::as_double(concurrency);
    if (n > 0) {
      // Twice the account's concurrency, within [1, MAX_CAPACITY]; changed
      // before the refill is committed, so no more tokens than it are kept.
      double capacity = 2.0 * n;
      double most = vm::global_double("MAX_CAPACITY"_n);
      if (most < capacity) capacity = most;
      if (!(capacity > 1.0)) capacity = 1.0;
      set_field(self, "_capacity"_n, capacity);
      if (capacity < field(self, "_tokens"_n)) set_field(self, "_tokens"_n, capacity);
    }
  }
  Ref limit = vm::call(vm::global("_as_float"_n), vm::call_method(limits, "get"_n, "requests_per_day"));
  Ref remaining = vm::call(vm::global("_as_float"_n), vm::call_method(limits, "get"_n, "requests_remaining"));
  Ref reset_at = vm::call(vm::global("parse_resets_at"_n), vm::call_method(limits, "get"_n, "resets_at"));
  _apply(self, vm::float_(now), limit, remaining, reset_at);
  held.release();
}

// A bucket that knows nothing of the server yet: full to its capacity, with
// a window that ends one day from now.
void init(Handle self, Handle clock, Handle sleep, Handle capacity, Handle max_wait) {
  Ref clock_fn = vm::truthy(clock) ? clock.ref() : vm::getattr(vm::global("time"_n), "time"_n);
  vm::setattr(self, "_clock"_n, clock_fn);
  vm::setattr(self, "_sleep"_n, sleep);
  vm::setattr(self, "_lock"_n, vm::call(vm::getattr(vm::global("threading"_n), "Lock"_n)));
  double burst = (!capacity.is_none() && vm::truthy(capacity)) ? larger(1.0, vm::as_double(capacity))
                                                               : vm::global_double("DEFAULT_CAPACITY"_n);
  set_field(self, "_capacity"_n, burst);
  double wait = vm::as_double(max_wait);
  set_field(self, "_max_wait"_n, wait > 0 ? wait : 0.0);
  double now = now_of(self);
  vm::setattr(self, "_known"_n, vm::boolean(false));
  set_field(self, "_limit"_n, 0.0);
  set_field(self, "_remaining"_n, 0.0);
  set_field(self, "_tokens"_n, burst);
  set_field(self, "_reset_at"_n, now + vm::global_double("WINDOW_SECONDS"_n));
  set_field(self, "_updated_at"_n, now);
  set_field(self, "_pending_next_window"_n, 0.0);
  set_field(self, "_allowance"_n, 0.0);
  vm::setattr(self, "_uncounted"_n, vm::list());
  set_field(self, "_unanswered"_n, 0.0);
  // No window has turned yet: every request listed belongs to the first.
  set_field(self, "_turned_at"_n, -HUGE_VAL);
}

// The bucket as it stands now, nothing committed.
Ref state(Handle self) {
  vm::Locked held(vm::getattr(self, "_lock"_n));
  double now = now_of(self);
  Projection p = projected(self, now);
  double capacity = field(self, "_capacity"_n);
  double known = vm::truthy(vm::getattr(self, "_known"_n)) ? 1.0 : 0.0;
  double limit = field(self, "_limit"_n);
  double rate = divide(larger(p.remaining, 0.0), larger(p.reset_at - now, vm::global_double("_MIN_HORIZON"_n)));
  held.release();
  Ref d = vm::dict();
  vm::dict_set(d, "known"_n, vm::float_(known));
  vm::dict_set(d, "limit"_n, vm::float_(limit));
  vm::dict_set(d, "remaining"_n, vm::float_(p.remaining));
  vm::dict_set(d, "tokens"_n, vm::float_(smaller(capacity, p.tokens)));
  vm::dict_set(d, "capacity"_n, vm::float_(capacity));
  vm::dict_set(d, "reset_at"_n, vm::float_(p.reset_at));
  vm::dict_set(d, "reset_in"_n, vm::float_(larger(0.0, p.reset_at - now)));
  vm::dict_set(d, "rate"_n, vm::float_(rate));
  return d;
}

Ref make_class() {
  return vm::ClassBuilder("TokenBucket")
      .method<init>(
          "__init__(self, *, clock: Callable[[], float] | None = None, "
          "sleep: Callable[[float], Awaitable[None]] | None = None, capacity: float | None = None, "
          "max_wait: float {object} = DEFAULT_MAX_WAIT) -> None")
      .method<seed>("seed(self, limits: Mapping[str, Any]) -> None")
      .method<observe>("observe(self, headers: Mapping[str, str]) -> None")
      .method<_observe_texts>(
          "_observe_texts(self, limit: str | None, remaining: str | None, reset: str | None) -> None")
      .method<_apply>(
          "_apply(self, now: float {object}, *, limit: float | None, remaining: float | None, "
          "reset_at: float | None) -> None")
      .method<acquire>("async acquire(self, *, budget: float | None = None) -> None")
      .method<_admit>("async _admit(self, *, budget: float | None = None) -> float | None")
      .method<_release>("_release(self, ticket: float, *, sent: bool) -> None")
      .method<_reserve>("_reserve(self, budget: float) -> float")
      .method<_reserve_next_window>("_reserve_next_window(self, now: float, budget: float) -> float")
      .method<_next_window_rate>("_next_window_rate(self) -> float")
      .method<_pacing_error>("_pacing_error(self, wait: float, budget: float) -> PacerError")
      .method<_sleep_for>("async _sleep_for(self, seconds: float) -> None")
      .method<_rate_at>("_rate_at(self, now: float) -> float")
      .method<_projected>("_projected(self, now: float) -> tuple[float, float, float]")
      .method<_advance>("_advance(self, now: float) -> None")
      .method<_reset_text>("_reset_text(self) -> str")
      .property<state>("state(self) -> dict[str, float]")
      .make();
}

}  // namespace token_bucket

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

void exec(vm::Module& m) {
  m.import_modules({"threading", "time"});
  m.import_names("datetime", {"datetime", "timedelta", "timezone"});
  m.import_names("velmora.exceptions", {"DailyQuotaExceededError", "PacerError"});

  m.add_all(kFloatConstants);
  m.add_all(kHeaderNames);
  m.add("VN_TZ", vm::market_timezone());

  m.def<_as_float>("_as_float(raw) -> float | None");
  m.def<_header>("_header(headers, name: str) -> str | None");
  m.def<parse_reset>("parse_reset(raw, *, now: float {object}) -> float | None");
  m.def<parse_resets_at>("parse_resets_at(raw) -> float | None");
  m.def<_duration_text>("_duration_text(seconds: float) -> str");
  m.add("TokenBucket", token_bucket::make_class());
}

}  // namespace

VELMORA_MODULE(pacer, exec, "Token bucket that paces requests against the daily quota, and readers of the server's limits.")
