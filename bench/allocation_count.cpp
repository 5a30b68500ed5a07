// The replaced operator new and delete, out of line in a file of their own:
// inlined beside their callers, GCC takes the free() for a mismatch.
// The benchmark exports them, so they take the place of the C++ runtime's
// in the module too.
#include "allocation_count.h"

#include <cstdlib>
#include <new>

std::atomic<long> g_allocations{0};

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
