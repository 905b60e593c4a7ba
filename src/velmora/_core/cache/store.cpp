// velmora._core.cache.store
#include <vm/vm.hpp>

namespace {

void exec(vm::Module&) {}

}  // namespace

VELMORA_MODULE(store, exec)
