// Retrying what a network file system refuses with a stale file handle.
#pragma once

#include <cerrno>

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

}  // namespace Pellux::Util
