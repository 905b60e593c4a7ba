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
#pragma once

#include "core.hpp"
#include "object.hpp"
#include "context.hpp"
#include "args.hpp"
#include "coro.hpp"
#include "function.hpp"
#include "classes.hpp"
#include "module.hpp"
