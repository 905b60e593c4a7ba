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

// Compile-time texts: `vm::interned<vm::wire::limit_header>()` is the
// interned str, `vm::wire::limit_header.s` the C string.
inline constexpr fixed_string limit_header = "X-Pacer-Limit";
inline constexpr fixed_string remaining_header = "X-Pacer-Remaining";
inline constexpr fixed_string reset_header = "X-Pacer-Reset";

inline constexpr Named<const char*> rate_limit_headers[] = {
    {limit_header.s, "limit"},
    {remaining_header.s, "remaining"},
    {reset_header.s, "reset"},
};

}  // namespace vm::wire
