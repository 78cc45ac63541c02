// Retrying what a network file system refuses with a stale file handle.
#pragma once

#include <cerrno>
#include <system_error>

namespace Pellux::Util {

// How often an operation that failed with ESTALE is tried in all. A stale handle (the file
// was replaced on the server since the client last looked) says nothing of the file the name
// leads to now; the next attempt makes the client look the name up afresh.
constexpr int staleHandleAttempts = 5;

// True for the errors that a fresh lookup of the name may mend.
inline bool isStaleHandle(int error) {
    return error == ESTALE;
}

// Runs `attempt`, which gives 0 on success or the system's error number, again while it
// fails with an error for which `mayMend(error)` holds, at most staleHandleAttempts times in
// all (EINTR does not count as an attempt). Gives the last attempt's result.
template <class Attempt, class MayMend>
int retryStaleHandle(Attempt&& attempt, MayMend&& mayMend) {
    for (int attempts = 1;;) {
        const int error = attempt();
        if (error == EINTR) {
            continue;
        }
        if (error == 0 || !mayMend(error) || attempts >= staleHandleAttempts) {
            return error;
        }
        ++attempts;
    }
}

template <class Attempt>
int retryStaleHandle(Attempt&& attempt) {
    return retryStaleHandle(attempt, isStaleHandle);
}

// The same for an `attempt` that throws std::system_error: run again while its error is a
// stale handle, at most staleHandleAttempts times in all; gives what the last attempt gives,
// or lets its exception pass.
template <class Attempt>
auto retryStaleHandleThrowing(Attempt&& attempt) -> decltype(attempt()) {
    for (int attempts = 1;; ++attempts) {
        try {
            return attempt();
        } catch (const std::system_error& failure) {
            if (failure.code() != std::error_code(ESTALE, std::generic_category()) ||
                attempts >= staleHandleAttempts) {
                throw;
            }
        }
    }
}

}  // namespace Pellux::Util
