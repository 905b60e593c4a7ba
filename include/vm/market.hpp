// The market's time zone: UTC+7 all year (no daylight saving).
//
//   vm::market_utc_offset_seconds    25200
//   vm::market_utc_offset()          datetime.timedelta(seconds=25200)
//   vm::market_timezone()            datetime.timezone(that offset)
//   vm::market_timezone("ICT")       the same with a name for tzname()
#pragma once

#include "context.hpp"

namespace vm {

inline constexpr long long market_utc_offset_seconds = 7 * 3600;

inline Ref market_utc_offset() {
  return call_with(import_from("datetime"_n, "timedelta"_n), tuple(),
                   kwargs("seconds"_n, market_utc_offset_seconds));
}

inline Ref market_timezone(const char* name = nullptr) {
  Ref timezone = import_from("datetime"_n, "timezone"_n);
  return name ? call(timezone, market_utc_offset(), name) : call(timezone, market_utc_offset());
}

}  // namespace vm
