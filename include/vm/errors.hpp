// Keeping, chaining and reporting errors.
//
//   { vm::ErrorScope keep; ...calls that may raise and are reported... }
//       the error state of the caller is saved on entry and put back on
//       exit, whatever happened in between (for destructors and clean-up
//       code that runs while an error is set)
//   vm::set_context(later, earlier)
//       later.__context__ = earlier, as raising inside an `except` block that
//       caught `earlier` does (two vm::Error)
//   vm::raise_coded(cls, message, "VM_TA_INPUT")
//       raise cls(message, code="VM_TA_INPUT") (raise_coded_from: ... from e)
//   vm::debug_with_traceback(logger, message, error)
//       logger.debug(message, exc_info=error): the record carries the
//       exception and its traceback, as `exc_info=True` inside the handler
#pragma once

#include <utility>

#include "object.hpp"

namespace vm {

// On a thread without the GIL (one being ended at exit, see core.hpp) it
// does nothing at all.
class ErrorScope {
 public:
  ErrorScope() noexcept : active_(detail::holds_gil()) {
    if (active_) PyErr_Fetch(&type_, &value_, &tb_);
  }
  ~ErrorScope() {
    if (active_ && detail::holds_gil()) PyErr_Restore(type_, value_, tb_);
  }
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* tb_ = nullptr;
  bool active_;
};

// An error of the library, built from its message and its code, as
// `raise cls(message, code=code)` (and `... from cause`) raises it.
[[noreturn]] inline void raise_coded(Handle cls, Handle message, const char* code) {
  raise(call_with(cls, tuple(message), kwargs("code"_n, code)));
}
[[noreturn]] inline void raise_coded_from(Handle cls, Handle message, const char* code, Error& cause) {
  raise_from(call_with(cls, tuple(message), kwargs("code"_n, code)), cause);
}

inline void set_context(Error& later, Error& earlier) { set_context(later.value(), earlier.value()); }

template <class M>
void debug_with_traceback(Handle logger, M&& message, Error& error) {
  Ref debug = getattr(logger, "debug"_n);
  call_with(debug, tuple(std::forward<M>(message)), kwargs("exc_info"_n, error.value()));
}

}  // namespace vm
