// Every heap allocation in the process, the module's included.
#pragma once

#include <atomic>

extern std::atomic<long> g_allocations;
