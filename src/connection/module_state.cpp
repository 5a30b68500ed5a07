/*
 * Keeps the shared state object private, reachable only through State().
 */
#include "connection/module_state.h"

namespace zarazoz::connection {

namespace {
ModuleState g_state;
}

ModuleState& State() noexcept { return g_state; }

}  // namespace zarazoz::connection
