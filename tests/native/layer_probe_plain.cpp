// A module made without a docstring: its __doc__ stays None.
#include <vm/vm.hpp>

namespace {
void exec(vm::Module& m) { m.add("MARK", 1); }
}  // namespace

VELMORA_MODULE(_layer_probe_plain, exec)
