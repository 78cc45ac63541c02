// Allocation failures on demand, for the whole test program: every operator new and, once
// installFailingXmlAllocator() ran, every allocation of libxml2 counts. After
// armAllocationFailure(n), the allocations made inside calls wrapped in
// underAllocationFailure() are counted across those calls, and the one numbered n (from 0)
// fails; the test's own allocations between the calls do not count.
//
// It replaces the global operator new and delete, so include it in one source file of a test
// program only.
#pragma once

#include <libxml/xmlmemory.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace vemra_test {

inline std::atomic<long> allocationsLeft{-1};  // -1: no failure armed
inline std::atomic<bool> failureInjected{false};

inline bool allocationFails() {
    long left = allocationsLeft.load(std::memory_order_relaxed);
    if (left < 0) {
        return false;
    }
    if (left == 0) {
        allocationsLeft.store(-1, std::memory_order_relaxed);
        failureInjected.store(true, std::memory_order_relaxed);
        return true;
    }
    allocationsLeft.store(left - 1, std::memory_order_relaxed);
    return false;
}

// How many counted allocations may still succeed before one fails; -1 once it failed.
inline long allocationsBeforeFailure = -1;

inline void armAllocationFailure(long failing) {
    failureInjected = false;
    allocationsBeforeFailure = failing;
}

// Runs `call` (a call of the library) with its allocations counted.
template <class Call>
auto underAllocationFailure(Call call) {
    allocationsLeft = allocationsBeforeFailure;
    auto result = call();
    allocationsBeforeFailure = allocationsLeft;
    allocationsLeft = -1;
    return result;
}

// Under LeakSanitizer: true when no memory allocated so far is unreachable. A forked child
// ends with _exit, before the sanitizer's own check, so it asks here.
inline bool leaksNothing() {
#if defined(__SANITIZE_ADDRESS__)
    return __lsan_do_recoverable_leak_check() == 0;
#else
    return true;
#endif
}

inline void installFailingXmlAllocator() {
    xmlMemSetup([](void* block) { std::free(block); },
                [](size_t size) { return allocationFails() ? nullptr : std::malloc(size); },
                [](void* block, size_t size) {
                    return allocationFails() ? nullptr : std::realloc(block, size);
                },
                [](const char* text) { return allocationFails() ? nullptr : strdup(text); });
}

}  // namespace vemra_test

void* operator new(size_t size) {
    void* block = vemra_test::allocationFails() ? nullptr : std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

// The standard library's own form calls the one above; a sanitizer's would not count, and
// would hand out blocks that the delete below does not take.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return vemra_test::allocationFails() ? nullptr : std::malloc(size == 0 ? 1 : size);
}

// Not inlined, so that the compiler does not see free() meet a block of operator new.
[[gnu::noinline]] void operator delete(void* block) noexcept {
    std::free(block);
}

[[gnu::noinline]] void operator delete(void* block, size_t) noexcept {
    std::free(block);
}
