// Allocation failures on demand, for the whole test program: every operator new and, once
// installFailingXmlAllocator() ran, every allocation of libxml2 counts, and the one numbered
// `failingAllocation` (from 0, counted from the arming) fails.
//
// It replaces the global operator new and delete, so include it in one source file of a test
// program only, and arm it only around calls of the library: a failure armed while the test
// itself allocates fails the test.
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

// Runs `call` with allocation number `failing` made to fail; failureInjected tells afterwards
// whether the call came that far.
template <class Call>
auto withFailingAllocation(long failing, Call call) {
    failureInjected = false;
    allocationsLeft = failing;
    auto result = call();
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

// Not inlined, so that the compiler does not see free() meet a block of operator new.
[[gnu::noinline]] void operator delete(void* block) noexcept {
    std::free(block);
}

[[gnu::noinline]] void operator delete(void* block, size_t) noexcept {
    std::free(block);
}
