#include "base/log/alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Only the threads that asked count, so that the test framework's own threads do not show up.
thread_local bool counting = false;
std::atomic<long> allocations{0};

}  // namespace

namespace base::log {

void CountAllocations(bool on) { counting = on; }
long Allocations() { return allocations.load(); }

}  // namespace base::log

// The replacements pair malloc with free; the compiler cannot see that they belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
