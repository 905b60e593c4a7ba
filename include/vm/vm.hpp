// The support layer of velmora's native modules: include this one header.
//
//   core.hpp      owning references, interned names, vm::Error
//   object.hpp    building, converting, calling Python objects
//   context.hpp   the module's namespace, look-ups at each use, imports
//   args.hpp      signatures and argument binding
//   coro.hpp      vm::Task and the await bridge
//   function.hpp  the native function type
//   classes.hpp   classes and dataclasses built at initialisation
//   module.hpp    VELMORA_MODULE and multi-phase initialisation
//   text.hpp      messages joined from pieces, joins of sequences
//   unpack.hpp    `a, b = obj` with the interpreter's errors
//   errors.hpp    saving the error state, chaining, logging with a traceback
//   sync.hpp      a thread lock held for a scope
//   async_with.hpp  `async with` from a C++ coroutine, and `with`
//   direct.hpp    a module calling its own functions without the call machinery
//   market.hpp    the market's time zone (UTC+7)
//   wire.hpp      the API's rate-limit header names
//   imports.hpp   `from module import a, b` at the moment of use
//   buffer.hpp    an object's memory through the buffer protocol
//
// A module opens its anonymous namespace with `using namespace vm::prelude;`:
// the names every module writes unqualified.
#pragma once

#include "core.hpp"
#include "object.hpp"
#include "context.hpp"
#include "args.hpp"
#include "coro.hpp"
#include "function.hpp"
#include "classes.hpp"
#include "module.hpp"
#include "text.hpp"
#include "unpack.hpp"
#include "errors.hpp"
#include "sync.hpp"
#include "async_with.hpp"
#include "direct.hpp"
#include "market.hpp"
#include "wire.hpp"
#include "imports.hpp"
#include "buffer.hpp"

namespace vm::prelude {
using vm::Error;
using vm::Handle;
using vm::Ref;
using vm::Task;
using namespace vm::literals;
}  // namespace vm::prelude
