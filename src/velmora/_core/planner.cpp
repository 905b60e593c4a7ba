// velmora._core.planner
#include <vm/vm.hpp>

namespace {

void exec(vm::Module&) {}

}  // namespace

VELMORA_MODULE(planner, exec)
