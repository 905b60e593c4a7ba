// velmora._core.endpoints.registry
#include <vm/vm.hpp>

namespace {

void exec(vm::Module&) {}

}  // namespace

VELMORA_MODULE(registry, exec)
