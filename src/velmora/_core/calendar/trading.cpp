// velmora._core.calendar.trading
//
// The market's trading calendar in the fixed zone UTC+7: which days trade,
// which session was the last one completed, and whether the data of a date
// range is settled.  Inside the span of the loaded session dates the list
// alone decides; outside it, Monday to Friday trades except the built-in
// exchange holidays.  The session list is also kept between processes in a
// per-user cache file, read and written on a best-effort basis.
#include <vm/vm.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using namespace vm::prelude;

// Exchange holidays of the fallback rule, ascending, twelve a year.
constexpr const char* kFallbackHolidayIso[] = {
    "2024-01-01", "2024-02-08", "2024-02-09", "2024-02-12", "2024-02-13", "2024-02-14",
    "2024-04-18", "2024-04-29", "2024-04-30", "2024-05-01", "2024-09-02", "2024-09-03",
    "2025-01-01", "2025-01-27", "2025-01-28", "2025-01-29", "2025-01-30", "2025-01-31",
    "2025-04-07", "2025-04-30", "2025-05-01", "2025-05-02", "2025-09-01", "2025-09-02",
    "2026-01-01", "2026-01-02", "2026-02-16", "2026-02-17", "2026-02-18", "2026-02-19",
    "2026-02-20", "2026-04-27", "2026-04-30", "2026-05-01", "2026-09-02", "2026-09-03",
};

constexpr const char* kCacheUnreadable = "Cache lich giao dich khong doc duoc, bo qua.";
constexpr const char* kCacheUnwritable = "Khong ghi duoc cache lich giao dich, bo qua.";

// --- small helpers -------------------------------------------------------------

// `base / part`: a path inside `base`.
Ref subpath(Handle base, Handle part) { return vm::check(PyNumber_TrueDivide(base.ptr(), part.ptr())); }
Ref subpath(Handle base, const char* part) { return subpath(base, vm::str(part)); }

bool is_nonempty_str(Handle value) { return PyUnicode_Check(value.ptr()) && vm::len(value) > 0; }

// Whether the loaded span `range` (a (first, last) pair, or None) holds `day`,
// both bounds inclusive; the upper bound is compared only when the lower one holds.
bool span_covers(Handle range, Handle day) {
  if (range.is_none()) return false;
  auto [first, last] = vm::unpack_pair(range);
  return vm::le(first, day) && vm::le(day, last);
}

// --- module functions ----------------------------------------------------------

// A datetime becomes its date; any other value is returned unchanged.
Ref _as_date(Handle value) {
  if (vm::isinstance(value, vm::global("datetime"_n))) return vm::call_method(value, "date"_n);
  return value.ref();
}

// The current wall time, aware, in the market's zone.
Ref _default_now() { return vm::call_method(vm::global("datetime"_n), "now"_n, vm::global("VIETNAM_TZ"_n)); }

// Monday to Friday, except the built-in holidays.
bool _fallback_is_trading_day(Handle day) {
  Ref weekday = vm::call_method(day, "weekday"_n);
  if (!vm::lt(weekday, vm::int_(5))) return false;
  return !vm::contains(vm::global("FALLBACK_HOLIDAYS"_n), day);
}

// --- TradingCalendar -----------------------------------------------------------

namespace trading_calendar {

// The clock is kept as given, neither tested nor called; no dates are loaded.
void init(Handle self, Handle now) {
  vm::setattr(self, "_now"_n, now.is_none() ? vm::global("_default_now"_n) : now.ref());
  vm::setattr(self, "_sessions"_n, vm::frozenset());
  vm::setattr(self, "_range"_n, vm::none());
}

// Replaces the loaded dates.  The new set and its span
// are computed in full before the calendar changes, so a failed load (an
// element that cannot be iterated, converted, hashed or compared) leaves the
// calendar as it was.
void load(Handle self, Handle sessions) {
  Ref as_date = vm::global("_as_date"_n);
  Ref days = vm::set();
  for (Ref element : vm::iterate(sessions)) vm::set_add(days, vm::call(as_date, element));
  Ref loaded = vm::frozenset(days);
  Ref range = vm::none();
  Ref first;
  Ref last;
  for (Ref day : vm::iterate(loaded)) {
    if (!first) {
      first = day;
      last = day;
      continue;
    }
    if (vm::lt(day, first)) first = day;
    if (vm::gt(day, last)) last = day;
  }
  if (first) range = vm::tuple(first, last);
  vm::setattr(self, "_sessions"_n, loaded);
  vm::setattr(self, "_range"_n, range);
}

// "fallback" until dates are loaded, then "backend".
Ref source(Handle self) {
  return vm::getattr(self, "_range"_n).is_none() ? vm::str("fallback") : vm::str("backend");
}

// The loaded list decides inside its span, the fallback rule outside it.
bool is_trading_day(Handle self, Handle day) {
  Ref target = vm::call(vm::global("_as_date"_n), day);
  if (span_covers(vm::getattr(self, "_range"_n), target)) {
    return vm::contains(vm::getattr(self, "_sessions"_n), target);
  }
  return vm::truthy(vm::call(vm::global("_fallback_is_trading_day"_n), target));
}

// The last session whose close has passed; the clock is read once.
Ref last_completed_session(Handle self) {
  Ref moment = vm::call_method(self, "_now_vn"_n);
  return vm::call_method(self, "_last_completed"_n, moment);
}

// Whether no session can still add to a range ending on `end`.
bool is_settled(Handle self, Handle end) {
  if (end.is_none()) return false;
  Ref target = vm::call(vm::global("_as_date"_n), end);
  Ref moment = vm::call_method(self, "_now_vn"_n);
  Ref today = vm::call_method(moment, "date"_n);
  // Until the close of a holiday that only the built-in table declares,
  // nothing from today on counts as settled.
  if (vm::ge(target, today) &&
      vm::lt(vm::call_method(moment, "time"_n), vm::global("SESSION_CLOSE"_n)) &&
      vm::truthy(vm::call_method(self, "_today_is_unverified_holiday"_n, today))) {
    return false;
  }
  Ref last = vm::call_method(self, "_last_completed"_n, moment);
  Ref next_session = vm::call_method(self, "_step"_n, last, 1);
  return vm::lt(target, next_session);
}

// Today once its session has closed, else the nearest earlier trading day.
Ref _last_completed(Handle self, Handle moment) {
  Ref today = vm::call_method(moment, "date"_n);
  if (vm::truthy(vm::call_method(self, "is_trading_day"_n, today)) &&
      vm::ge(vm::call_method(moment, "time"_n), vm::global("SESSION_CLOSE"_n))) {
    return today;
  }
  return vm::call_method(self, "_step"_n, today, -1);
}

// A Monday to Friday without a session, outside the loaded span, so that
// only the built-in table closes it.
bool _today_is_unverified_holiday(Handle self, Handle today) {
  if (vm::truthy(vm::call_method(self, "is_trading_day"_n, today))) return false;
  if (vm::ge(vm::call_method(today, "weekday"_n), vm::int_(5))) return false;
  return !span_covers(vm::getattr(self, "_range"_n), today);
}

// The clock's value in the market's zone; a naive value is taken to be
// local wall time already.
Ref _now_vn(Handle self) {
  Ref moment = vm::call(vm::getattr(self, "_now"_n));
  Ref zone = vm::global("VIETNAM_TZ"_n);
  if (vm::getattr(moment, "tzinfo"_n).is_none()) {
    return vm::call_with(vm::getattr(moment, "replace"_n), vm::tuple(), vm::kwargs("tzinfo"_n, zone));
  }
  return vm::call_method(moment, "astimezone"_n, zone);
}

// The nearest trading day after (1) or before (-1) `day`, within
// _MAX_SCAN_DAYS days; `day` itself is not tested.
Ref _step(Handle self, Handle day, Handle direction) {
  Ref max_scan_days = vm::global("_MAX_SCAN_DAYS"_n);
  long long rounds = vm::as_longlong(max_scan_days);
  Ref delta = vm::call_with(vm::global("timedelta"_n), vm::tuple(), vm::kwargs("days"_n, direction));
  Ref is_trading = vm::getattr(self, "is_trading_day"_n);
  Ref cursor = day.ref();
  for (long long i = 0; i < rounds; ++i) {
    cursor = vm::check(PyNumber_Add(cursor.ptr(), delta.ptr()));
    if (vm::truthy(vm::call(is_trading, cursor))) return cursor;
  }
  Ref iso = vm::call_method(day, "isoformat"_n);
  vm::raise(vm::call(vm::global("DataError"_n), vm::text("Không tìm được phiên giao dịch nào trong ", max_scan_days,
                                                         " ngày quanh ", iso, ". Lịch giao dịch đang dùng có vẻ hỏng.")));
}

}  // namespace trading_calendar

// --- cache file ----------------------------------------------------------------

// The per-user cache directory of the platform, from the environment as it
// stands at this call.  Creates nothing.
Ref _cache_dir() {
  Ref platform = vm::getattr(vm::global("sys"_n), "platform"_n);
  Ref environ = vm::getattr(vm::global("os"_n), "environ"_n);
  Ref path = vm::global("Path"_n);
  Ref base;
  if (vm::equal(platform, vm::str("win32"))) {
    Ref local = vm::call_method(environ, "get"_n, "LOCALAPPDATA");
    base = is_nonempty_str(local) ? vm::call(path, local)
                                  : subpath(subpath(vm::call_method(path, "home"_n), "AppData"), "Local");
  } else if (vm::equal(platform, vm::str("darwin"))) {
    base = subpath(subpath(vm::call_method(path, "home"_n), "Library"), "Caches");
  } else {
    Ref xdg = vm::call_method(environ, "get"_n, "XDG_CACHE_HOME");
    base = is_nonempty_str(xdg) ? vm::call(path, xdg) : subpath(vm::call_method(path, "home"_n), ".cache");
  }
  return subpath(base, "velmora");
}

// The cache file inside the cache directory.  Creates nothing.
Ref cache_path() { return subpath(vm::call(vm::global("_cache_dir"_n)), vm::global("_CACHE_FILENAME"_n)); }

// The cached session dates, or None when there is no usable cache.  A missing file is silent; any other failure leaves one debug
// record.  A file whose time stamp is not finite cannot be trusted and counts
// as unreadable; a NaN maximum age makes every file stale.
Ref load_cached(double max_age_s) {
  try {
    Ref text = vm::call_with(vm::getattr(vm::call(vm::global("cache_path"_n)), "read_text"_n), vm::tuple(),
                             vm::kwargs("encoding"_n, "utf-8"));
    Ref data = vm::call_method(vm::global("json"_n), "loads"_n, text);
    if (!PyDict_Check(data.ptr())) return vm::none();
    Ref version = vm::dict_get(data, vm::str("version"));
    if (!vm::equal(version ? Handle(version) : Handle(Py_None), vm::global("_CACHE_VERSION"_n))) return vm::none();

    double now = vm::as_double(vm::call(vm::global("_epoch_now"_n)));
    double saved_at = vm::as_double(vm::check(PyNumber_Float(vm::getitem(data, vm::str("saved_at")).ptr())));
    if (!std::isfinite(saved_at)) {
      vm::raise(PyExc_ValueError, "%s%R", "`saved_at` của cache lịch giao dịch không phải số hữu hạn: ",
                vm::float_(saved_at).ptr());
    }
    if (!(std::fabs(now - saved_at) <= max_age_s)) return vm::none();

    Ref sessions = vm::getitem(data, vm::str("sessions"));
    if (!PyList_Check(sessions.ptr())) return vm::none();
    Ref fromisoformat = vm::getattr(vm::global("date"_n), "fromisoformat"_n);
    Ref days = vm::list();
    for (Ref element : vm::iterate(sessions)) vm::append(days, vm::call(fromisoformat, vm::str_of(element)));
    return days;
  } catch (vm::Error& e) {
    if (e.matches(PyExc_FileNotFoundError)) return vm::none();
    if (!e.matches(PyExc_Exception)) throw;
    vm::debug_with_traceback(vm::global("_log"_n), kCacheUnreadable, e);
    return vm::none();
  }
}

// os.fdopen(fd, "w", encoding="utf-8"); when that fails, the descriptor is
// closed (an ordinary error of closing it is ignored) and the failure goes on.
Ref open_descriptor(Handle os, Handle fd) {
  try {
    return vm::call_with(vm::getattr(os, "fdopen"_n), vm::tuple(fd, "w"), vm::kwargs("encoding"_n, "utf-8"));
  } catch (vm::Error& failure) {
    try {
      vm::call_method(os, "close"_n, fd);
    } catch (vm::Error& e) {
      if (!e.matches(PyExc_Exception)) {
        vm::set_context(e, failure);
        throw;
      }
    }
    throw;
  }
}

// The guarded part of save_cached: writes `payload` to a fresh temporary file
// beside the cache file and moves it over the cache file.  `temporary` holds
// the temporary file's path for as long as that file may need removing.
void write_cache(Handle payload, Ref& temporary) {
  Ref os = vm::global("os"_n);
  Ref path = vm::call(vm::global("cache_path"_n));
  Ref parent = vm::getattr(path, "parent"_n);
  vm::call_with(vm::getattr(parent, "mkdir"_n), vm::tuple(), vm::kwargs("parents"_n, true, "exist_ok"_n, true));
  Ref made = vm::call_with(vm::getattr(vm::global("tempfile"_n), "mkstemp"_n), vm::tuple(),
                           vm::kwargs("dir"_n, vm::str_of(parent), "prefix"_n, "._calendar-", "suffix"_n, ".tmp"));
  auto [fd, path_text] = vm::unpack_pair(made);
  temporary = std::move(path_text);

  vm::with(open_descriptor(os, fd), [&](Handle file) {
    Ref text = vm::call_with(vm::getattr(vm::global("json"_n), "dumps"_n), vm::tuple(payload),
                             vm::kwargs("separators"_n, vm::tuple(",", ":")));
    vm::call_method(file, "write"_n, text);
  });

  vm::call_method(os, "replace"_n, temporary, path);
  temporary.reset();
}

// Removes a temporary file left by an unfinished write, ignoring an OS error.
void remove_temporary(Ref& temporary) {
  if (!temporary) return;
  Ref path = std::move(temporary);
  try {
    vm::call_method(vm::global("os"_n), "unlink"_n, path);
  } catch (vm::Error& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
}

// Writes the session dates with the current time, atomically; failures on
// the file side leave one debug record and the previous file untouched.
// Only building the payload can raise.
void save_cached(Handle sessions) {
  Ref payload = vm::dict();
  vm::dict_set(payload, vm::str("version"), vm::global("_CACHE_VERSION"_n));
  vm::dict_set(payload, vm::str("saved_at"), vm::call(vm::global("_epoch_now"_n)));
  Ref as_date = vm::global("_as_date"_n);
  Ref texts = vm::list();
  for (Ref element : vm::iterate(sessions)) {
    vm::append(texts, vm::call_method(vm::call(as_date, element), "isoformat"_n));
  }
  vm::dict_set(payload, vm::str("sessions"), texts);

  Ref temporary;
  try {
    try {
      write_cache(payload, temporary);
    } catch (vm::Error& e) {
      if (!e.matches(PyExc_Exception)) throw;
      vm::debug_with_traceback(vm::global("_log"_n), kCacheUnwritable, e);
    }
  } catch (std::exception&) {
    // An interruption (or a failure to log) still takes the temporary file away.
    remove_temporary(temporary);
    throw;
  }
  remove_temporary(temporary);
}

// --- module --------------------------------------------------------------------

void exec(vm::Module& m) {
  m.import_modules({"json", "logging", "os", "sys", "tempfile"});
  m.import_names("datetime", {"date", "datetime", "time", "timedelta", "timezone"});
  m.import_name("pathlib", "Path");
  m.import_name("velmora.exceptions", "DataError");

  m.add("VIETNAM_TZ", vm::market_timezone("ICT"));
  m.add("SESSION_CLOSE", vm::call(vm::global("time"_n), 15, 0));
  m.add("_MAX_SCAN_DAYS", 60);

  Handle tuple_type = vm::type_object(&PyTuple_Type);
  Ref iso = vm::list();
  Ref holidays = vm::list();
  Ref fromisoformat = vm::getattr(vm::global("date"_n), "fromisoformat"_n);
  std::vector<long long> years;
  for (const char* holiday : kFallbackHolidayIso) {
    Ref text = vm::str(holiday);
    Ref day = vm::call(fromisoformat, text);
    years.push_back(vm::as_longlong(vm::getattr(day, "year"_n)));
    vm::append(holidays, day);
    vm::append(iso, text);
  }
  std::sort(years.begin(), years.end());
  years.erase(std::unique(years.begin(), years.end()), years.end());
  Ref fallback_years = vm::list();
  for (long long year : years) vm::append(fallback_years, vm::int_(year));
  m.add("_FALLBACK_HOLIDAY_ISO", vm::call(tuple_type, iso));
  m.add("FALLBACK_HOLIDAYS", vm::frozenset(holidays));
  m.add("FALLBACK_YEARS", vm::call(tuple_type, fallback_years));

  m.def<_as_date>("_as_date(value)");
  m.def<_default_now>("_default_now()");
  m.def<_fallback_is_trading_day>("_fallback_is_trading_day(day)");

  namespace tc = trading_calendar;
  m.add("TradingCalendar",
        vm::ClassBuilder("TradingCalendar")
            .method<tc::init>("__init__(self, *, now: Callable[[], datetime] | None = None) -> None")
            .method<tc::load>("load(self, sessions: Sequence[date]) -> None")
            .property<tc::source>("source(self) -> str")
            .method<tc::is_trading_day>("is_trading_day(self, day: date) -> bool")
            .method<tc::last_completed_session>("last_completed_session(self) -> date")
            .method<tc::is_settled>("is_settled(self, end: date | None) -> bool")
            .method<tc::_last_completed>("_last_completed(self, moment: datetime) -> date")
            .method<tc::_today_is_unverified_holiday>("_today_is_unverified_holiday(self, today: date) -> bool")
            .method<tc::_now_vn>("_now_vn(self) -> datetime")
            .method<tc::_step>("_step(self, day: date, direction: int) -> date")
            .make());

  m.add("_CACHE_FILENAME", "calendar.json");
  m.add("_CACHE_VERSION", 1);
  m.add("_DEFAULT_MAX_AGE_S", 86400.0);
  m.add("_log", vm::call_method(vm::global("logging"_n), "getLogger"_n, "velmora.calendar"));
  m.add("_epoch_now", vm::getattr(vm::import("time"_n), "time"_n));
  m.def<_cache_dir>("_cache_dir()");
  m.def<cache_path>("cache_path()");
  m.def<load_cached>("load_cached(max_age_s: {float} = _DEFAULT_MAX_AGE_S)");
  m.def<save_cached>("save_cached(sessions)");
}

}  // namespace

VELMORA_MODULE(trading, exec, "The market's trading calendar: trading days, the last completed session and settled ranges.")
