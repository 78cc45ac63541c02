#include "allocation_count.h"

#include <atomic>
#include <cstddef>

// glibc's own allocator under its internal names; operator new and everything else in the
// process end up in the replacements below, which pass every call on to these.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
}

namespace {

std::atomic<bool> counting{false};
std::atomic<long> counted{0};

void count() {
    if (counting.load(std::memory_order_relaxed)) {
        counted.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

extern "C" {

void* malloc(size_t size) noexcept {
    count();
    return __libc_malloc(size);
}

void* calloc(size_t count_, size_t size) noexcept {
    count();
    return __libc_calloc(count_, size);
}

void* realloc(void* block, size_t size) noexcept {
    count();
    return __libc_realloc(block, size);
}

void free(void* block) noexcept {
    __libc_free(block);
}

}  // extern "C"

namespace vemra_bench {

void startCountingAllocations() {
    counted.store(0, std::memory_order_relaxed);
    counting.store(true, std::memory_order_relaxed);
}

long allocationsCounted() {
    counting.store(false, std::memory_order_relaxed);
    return counted.load(std::memory_order_relaxed);
}

}  // namespace vemra_bench
