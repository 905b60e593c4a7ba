// velmora._core.watchlist
#include <vm/vm.hpp>

namespace {

void exec(vm::Module&) {}

}  // namespace

VELMORA_MODULE(watchlist, exec)
