// velmora._core.config
#include <vm/vm.hpp>

namespace {

void exec(vm::Module&) {}

}  // namespace

VELMORA_MODULE(config, exec)
