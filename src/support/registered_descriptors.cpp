#include "support/registered_descriptors.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <vector>

namespace Pellux::Util {
namespace {

constexpr int firstDescriptorAboveStandardStreams = 3;

// Set when the registry is destroyed at exit (or when the library is unloaded): a module the
// host never destroyed may still close its lock files after that, without the registry.
std::atomic<bool> registryGone{false};
std::atomic<unsigned long> forkGeneration{0};

struct Registry {
    ~Registry() { registryGone.store(true); }

    // Held across each open and its registration, and across fork (prepare to parent or
    // child), so that no descriptor reaches a child unregistered.
    std::mutex guard;
    std::vector<int> descriptors;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

void beforeFork() {
    if (!registryGone.load()) {
        registry().guard.lock();
    }
}

void afterForkInParent() {
    if (!registryGone.load()) {
        registry().guard.unlock();
    }
}

void afterForkInChild() {
    forkGeneration.fetch_add(1, std::memory_order_relaxed);
    if (registryGone.load()) {
        return;
    }
    Registry& state = registry();
    // The parent keeps its descriptors of these open files, and with them its locks: closing
    // ours releases nothing of the parent's.
    for (const int descriptor : state.descriptors) {
        ::close(descriptor);
    }
    state.descriptors.clear();
    state.guard.unlock();
}

void watchForks() {
    static std::once_flag registered;
    std::call_once(registered,
                   [] { pthread_atfork(beforeFork, afterForkInParent, afterForkInChild); });
}

int aboveStandardStreams(int descriptor) {
    if (descriptor < 0 || descriptor >= firstDescriptorAboveStandardStreams) {
        return descriptor;
    }
    const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, firstDescriptorAboveStandardStreams);
    const int error = errno;
    ::close(descriptor);
    errno = error;
    return moved;
}

template <class Make>
int registered(Make make) {
    watchForks();
    if (registryGone.load()) {
        return aboveStandardStreams(make());
    }
    Registry& state = registry();
    std::lock_guard<std::mutex> held(state.guard);
    try {
        state.descriptors.reserve(state.descriptors.size() + 1);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    const int descriptor = aboveStandardStreams(make());
    if (descriptor >= 0) {
        state.descriptors.push_back(descriptor);
    }
    return descriptor;
}

}  // namespace

int openLockDescriptor(const std::string& path, int flags, int mode) {
    return registered([&] {
        int descriptor;
        do {
            descriptor = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        } while (descriptor < 0 && errno == EINTR);
        return descriptor;
    });
}

int makeRegisteredDescriptor(int (*make)()) {
    return registered(make);
}

void closeLockDescriptor(int descriptor) {
    if (registryGone.load()) {
        ::close(descriptor);
        return;
    }
    Registry& state = registry();
    std::lock_guard<std::mutex> held(state.guard);
    auto registered = std::find(state.descriptors.begin(), state.descriptors.end(), descriptor);
    if (registered != state.descriptors.end()) {
        state.descriptors.erase(registered);
    }
    // A close interrupted by a signal has still closed the descriptor on Linux: no retry.
    ::close(descriptor);
}

unsigned long lockForkGeneration() {
    return forkGeneration.load(std::memory_order_relaxed);
}

}  // namespace Pellux::Util
