// A thread lock held for a scope, as `with lock:` holds it.
//
//   vm::Locked held(vm::getattr(self, "_lock"_n));   // lock.acquire()
//   ...
//   held.release();     // optional: lock.release() now, its error raised
//
// Otherwise the destructor releases the lock on every way out; the error
// state of the moment is kept, and a failure of release() there is reported
// as unraisable (with the lock as its object).  A thread ended at exit while
// it holds the lock (see core.hpp) leaves it held: it has no GIL to call
// release() with, and the process is ending.  Any object with acquire()
// and release() will do (threading.Lock, RLock, ...).  Only for short
// sections that never suspend a coroutine.
#pragma once

#include "errors.hpp"

namespace vm {

class Locked {
 public:
  explicit Locked(Handle lock) : lock_(lock.ref()) {
    call_method(lock_, "acquire"_n);
    held_ = true;
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  ~Locked() {
    if (!held_ || !detail::holds_gil()) return;
    ErrorScope keep;
    PyObject* r = PyObject_CallMethodObjArgs(lock_.ptr(), "release"_n.ptr(), nullptr);
    if (r) Ref::steal(r);
    else PyErr_WriteUnraisable(lock_.ptr());
  }
  void release() {
    held_ = false;
    call_method(lock_, "release"_n);
  }
  bool held() const noexcept { return held_; }

 private:
  Ref lock_;
  bool held_ = false;
};

}  // namespace vm
