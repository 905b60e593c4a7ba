// What the API says on the wire that more than one module reads: the
// response headers in which the server reports the client's request quota.
//
//   vm::wire::limit_header        "X-Pacer-Limit"       requests allowed in the window
//   vm::wire::remaining_header    "X-Pacer-Remaining"   requests left in it
//   vm::wire::reset_header        "X-Pacer-Reset"       when the window starts again
//   vm::wire::rate_limit_headers  the three, in that order, each with its key
//                                 ("limit", "remaining", "reset")
#pragma once

#include "core.hpp"

namespace vm::wire {

inline constexpr const char* limit_header = "X-Pacer-Limit";
inline constexpr const char* remaining_header = "X-Pacer-Remaining";
inline constexpr const char* reset_header = "X-Pacer-Reset";

inline constexpr Named<const char*> rate_limit_headers[] = {
    {limit_header, "limit"},
    {remaining_header, "remaining"},
    {reset_header, "reset"},
};

}  // namespace vm::wire
